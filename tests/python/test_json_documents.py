import math
import struct

import pytest

import korvane
from korvane import ProtocolType
from peers import STOP, ScriptedPeer, field, i32

JSON = ProtocolType.JSON

IDL = """
enum Kind { A = 1 }
struct Inner { 1: i32 a = 5, 2: string s }
struct Doc {
  1: bool b, 2: byte i8, 3: i32 i32, 4: i64 i64, 5: double d, 6: string s, 7: binary bin,
  8: list<i32> li, 9: map<i32, string> m, 10: Inner inner, 11: map<bool, double> flags,
  12: i32 dflt = 42, 13: map<double, i64> dm
}
"""


@pytest.fixture(scope="module")
def doc():
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    return parser.get_struct("Doc")


def read(doc, text):
    raw = text.encode() if isinstance(text, str) else text
    return doc.deserialize_with_protocol(raw, JSON)


def test_payload_shape_reads_by_name(doc):
    got = read(doc, '{"payload": {"b": 1, "i8": -128, "i32": "12", "i64": "-9", "d": "NaN", "s": "five",'
                    ' "bin": "aGk=", "li": [1, 2], "m": {"1": "x", "-2": "y"}, "inner": {"s": "q"},'
                    ' "flags": {"true": 1.5, "0": 2}, "dflt": null, "unknown": 1}}')
    assert math.isnan(got.d)
    assert got.to_dict() == {
        "b": True, "i8": -128, "i32": 12, "i64": -9, "d": got.d, "s": "five", "bin": b"hi", "li": [1, 2],
        "m": {1: "x", -2: "y"}, "inner": got.inner, "flags": {True: 1.5, False: 2.0}, "dflt": 42, "dm": None,
    }
    assert got.inner.to_dict() == {"a": 5, "s": "q"}  # nested defaults too; null counts as absent


def test_payload_binary_falls_back_to_the_texts_bytes(doc):
    assert read(doc, '{"payload": {"bin": "not base64!"}}').bin == b"not base64!"


@pytest.mark.parametrize("payload", ['{"i32": 1.5}', '{"i64": "1x"}', '{"i8": true}', '{"i64": 18446744073709551615}'])
def test_payload_shape_integer_errors(doc, payload):
    with pytest.raises(ValueError, match="^expected JSON integer$"):
        read(doc, '{"payload": %s}' % payload)


def test_protocol_shape_reads_by_id(doc):
    got = read(doc, '{"1":["tf",1],"3":["i32",-12],"4":["i64","12"],"5":["dbl","Infinity"],"6":["str","7"],'
                    '"8":["lst",["i32",2,1,2]],"9":["map",["i32","str",2,{"7":"x","-8":"z"}]],'
                    '"10":["rec",{"2":["str","in"],"99":["i32",1]}],"13":["map",["dbl","i64",1,{"2.5":"3"}]],'
                    '"11":["map",["str","str",0,{}]],"12":["str","changed type"]}')
    assert got.to_dict() == {
        "b": True, "i8": None, "i32": -12, "i64": 12, "d": float("inf"), "s": "7", "bin": None, "li": [1, 2],
        "m": {7: "x", -8: "z"}, "inner": got.inner, "flags": {}, "dflt": None, "dm": {2.5: 3},
    }
    assert got.inner.to_dict() == {"a": None, "s": "in"}


# Values that do not fit their declared type, in the three shapes JSON is
# read in: the payload document (bare values by field name), the protocol's
# document (by field id) and an RPC reply read by the protocol's reader.
# Each is an error, never a wrapped number, a zero or an empty string.
BAD_VALUES = [
    # declared type, [type name, value] as the protocol writes it, bare payload value
    ("byte", '["i8",300]', '300'),
    ("i32", '["i32",4294967297]', '4294967297'),
    ("i32", '["i32","abc"]', '"abc"'),
    ("i32", '["i32",1.5]', '1.5'),
    ("i64", '["i64",18446744073709551615]', '18446744073709551615'),
    ("bool", '["tf",2]', '2'),
    ("double", '["dbl","abc"]', '"abc"'),
    ("double", '["dbl",[]]', '[]'),
    ("string", '["str",7]', '7'),
    ("binary", '["str",7]', '7'),
    ("list<i32>", '["lst",["i32",5,1]]', None),  # the count says 5, one is there
    ("list<i32>", '["lst",["i32",0,1]]', None),
    ("list<i32>", '["lst",["str",1,"a"]]', '["a"]'),  # elements of another type
    ("list<i32>", '["lst",["i32",1,null]]', '[null]'),
    ("list<i32>", '["lst",["i32",1,"1"]]', '3'),
    ("map<i32, string>", '["map",["i32","str",1,{"x":"a"}]]', '{"x": "a"}'),  # a key that is no i32
    ("map<i32, string>", '["map",["i32","str",2,{"1":"a"}]]', '[]'),
    ("map<bool, string>", '["map",["tf","str",1,{"maybe":"a"}]]', '{"maybe": "a"}'),
    ("map<string, i32>", '["map",["str","str",1,{"k":"a"}]]', '{"k": "a"}'),
    ("Inner", '["rec",{"1":["i32",1e3]}]', '3'),
]


def bad_value_struct(type_name):
    parser = korvane.ThriftParser()
    parser.parse("struct Inner { 1: i32 a }\nstruct Holder { 1: %s f, 2: i32 after }\n"
                 "service S { %s get() }" % (type_name, type_name))
    return parser


@pytest.mark.parametrize("type_name, tagged, bare", BAD_VALUES)
def test_values_that_do_not_fit_are_errors_in_every_shape(type_name, tagged, bare):
    parser = bad_value_struct(type_name)
    holder = parser.get_struct("Holder")
    with pytest.raises(OSError, match="^Read error: ") as caught:
        holder.deserialize_with_protocol(b'{"1":%s,"2":["i32",7]}' % tagged.encode(), JSON)
    assert getattr(caught.value, "__notes__", ["field path: f"])[0].startswith("field path: f")
    if bare is not None:
        # A string where an integer belongs keeps its ValueError "expected JSON integer".
        with pytest.raises((OSError, ValueError)) as caught:
            holder.deserialize_with_protocol(b'{"payload": {"f": %s, "after": 7}}' % bare.encode(), JSON)
        assert "Read error: " in str(caught.value) or str(caught.value) == "expected JSON integer"
    # An RPC reply carrying the same value.
    body = b'{"0":%s}' % tagged.encode()
    reply = b'[1,"get",2,0,%s]' % body
    with ScriptedPeer([struct.pack(">i", len(reply)) + reply]) as peer:
        client = korvane.ThriftClient(parser.get_service("S"), "127.0.0.1", peer.port, protocol=JSON)
        client.set_parser(parser)
        with client, pytest.raises(OSError):
            client.call("get")


@pytest.mark.parametrize("text", [
    '{"a": 1, "b": "x"}',  # field names without "payload"
    '{"payload": 5}',
    '{"1": ["i32", 1], "name": ["str", "x"]}',
])
def test_a_document_of_neither_shape_is_refused(doc, text):
    with pytest.raises(ValueError, match="^JSON document is neither of the accepted shapes: "):
        read(doc, text)


@pytest.mark.parametrize("text, exc, message", [
    ('[1, 2]', TypeError, "Expected JSON object for struct"),
    ('{"8":["lst",{}]}', TypeError, "Expected JSON array"),
    ('{"9":["map",{}]}', TypeError, "Expected JSON array for map"),
    ('{"9":["map",["i32"]]}', TypeError, "Map array too short"),
    ('{"9":["map",["i32","str",1,[]]]}', TypeError, "Expected JSON object in map"),
    ('{"10":["rec",[]]}', TypeError, "Expected JSON object for struct"),
    ('{"7":["str","aGk"]}', ValueError, None),
    ('{"payload": {}} {}', OSError, None),
    ('{"1":', OSError, None),
    (b'{"6":["str","\xff"]}', OSError, None),
    ("[" * 200 + "]" * 200, OSError, None),
])
def test_protocol_shape_errors(doc, text, exc, message):
    with pytest.raises(exc) as info:
        read(doc, text)
    if message:
        assert str(info.value) == message
    elif exc is OSError:
        assert str(info.value).startswith("JSON parse error: ")
    elif exc is ValueError:
        assert str(info.value).startswith("Base64 error: ")


def test_unknown_struct_in_protocol_shape(parse):
    holder = parse("struct H { 1: Missing m }").get_struct("H")
    with pytest.raises(ValueError, match="^Unknown struct: Missing$"):
        holder.deserialize_with_protocol(b'{"1":["rec",{}]}', JSON)


@pytest.mark.parametrize("body", [b'{"payload": {"i32": 3}}', b'{"3":["i32",3]}'])
def test_length_prefix(doc, body):
    assert read(doc, struct.pack(">I", len(body)) + body).i32 == 3
    with pytest.raises(OSError, match="^JSON parse error: "):
        read(doc, struct.pack(">I", len(body) + 1) + body)


def test_writer_output_reads_back(doc):
    data = {"b": False, "i64": -(2 ** 63), "d": float("-inf"), "bin": b"\x00\x01", "m": {1: "a"},
            "inner": {"a": 1}, "flags": {True: 0.5}}
    raw = doc.serialize_with_protocol(data, JSON)
    assert b'"4":["i64","-9223372036854775808"]' in raw and b'"5":["dbl","-Infinity"]' in raw
    got = read(doc, raw)
    assert (got.b, got.i64, got.d, got.bin, got.m, got.inner.a, got.flags) == (
        False, -(2 ** 63), float("-inf"), b"\x00\x01", {1: "a"}, 1, {True: 0.5})


KEYED = """
struct Inner { 1: i32 a }
struct Keyed {
  1: map<binary, i32> by_bytes, 2: map<double, list<double>> by_double, 3: list<map<binary, binary>> nested,
}
"""


def test_non_finite_doubles_and_binary_keys_round_trip(parse, proto):
    keyed = parse(KEYED).get_struct("Keyed")
    inf = float("inf")
    data = {"by_bytes": {b"\x00\xff": 1, b"": 2, b"AP8=": 3},
            "by_double": {inf: [-inf, 1.5], -inf: [inf], 0.5: [float("nan")]},
            "nested": [{b"\xfe": b"\x00"}]}
    got = keyed.deserialize_with_protocol(keyed.serialize_with_protocol(data, proto), proto)
    nan_list = got.by_double.pop(0.5)
    assert len(nan_list) == 1 and math.isnan(nan_list[0])
    del data["by_double"][0.5]
    assert got.to_dict() == data
    if proto == JSON:  # NaN also as a key, read back as one
        raw = keyed.serialize_with_protocol({"by_double": {float("nan"): []}}, JSON)
        assert raw == b'{"2":["map",["dbl","lst",1,{"NaN":["dbl",0]}]]}'
        assert all(math.isnan(k) for k in read(keyed, raw).by_double)


@pytest.mark.parametrize("idl, value", [
    ("map<Inner, i32>", {}),
    ("map<list<i32>, i32>", {}),
    ("map<set<i32>, i32>", {}),
    ("list<map<map<i32, i32>, i32>>", [{}]),
])
def test_json_refuses_maps_keyed_by_structs_or_containers(parse, idl, value):
    parser = parse(f"struct Inner {{ 1: i32 a }}\nstruct Holder {{ 1: i32 before, 2: {idl} odd }}")
    holder = parser.get_struct("Holder")
    with pytest.raises(TypeError, match=f"^Field 'odd': {NO_JSON_FORM}$"):
        holder.serialize_with_protocol({"before": 1, "odd": value}, JSON)


NO_JSON_FORM = "a map keyed by structs, lists, sets or maps has no JSON form"


def test_json_refuses_such_maps_held_natively(parse):
    # Decoded from Binary, the map keeps its list keys natively (Python
    # cannot hash them); writing it as JSON is refused, not mangled.
    parser = parse("struct Inner { 1: map<list<i32>, i32> odd }\nstruct Outer { 1: Inner inner }")
    outer = parser.get_struct("Outer")
    odd = bytes([15, 8]) + i32(1) + bytes([8]) + i32(1) + i32(5) + i32(9)  # {[5]: 9}
    native = outer.deserialize(field(12, 1, field(13, 1, odd) + STOP) + STOP)
    with pytest.raises(TypeError, match=f"^Field 'odd': {NO_JSON_FORM}$"):  # the innermost field
        outer.serialize_with_protocol(native, JSON)


@pytest.mark.parametrize("text", [
    '{"1":["map",["rec","i32",1,{"{}":1}]]}',
    '{"payload": {"keyed": {"{}": 1}}}',
])
def test_json_reader_gives_no_text_for_struct_keys(parse, text):
    holder = parse("struct Inner { 1: i32 a }\nstruct Holder { 1: map<Inner, i32> keyed }").get_struct("Holder")
    with pytest.raises(TypeError, match="^JSON map keys cannot be read as structs, lists, sets or maps$"):
        read(holder, text).keyed


@pytest.mark.parametrize("text, expected", [
    ('{"1":["map",["str","i32",2,{"AP8=":1,"":2}]]}', {b"\x00\xff": 1, b"": 2}),
    ('{"payload": {"by_bytes": {"AP8=": 1, "not Base64": 2}}}', {b"\x00\xff": 1, b"not Base64": 2}),
])
def test_binary_keys_read_as_bytes(parse, text, expected):
    assert read(parse(KEYED).get_struct("Keyed"), text).by_bytes == expected


def test_narrower_struct_ignores_unknown_fields(parse, proto):
    wide = parse("struct Inner { 1: string s, 2: binary b }\n"
                 "struct S { 1: i32 a, 2: string extra, 3: list<string> names, 4: map<string, Inner> inners,"
                 " 5: binary blob, 6: Inner inner, 7: i32 z }").get_struct("S")
    narrow = parse("struct S { 1: i32 a, 7: i32 z }").get_struct("S")
    inner = {"s": "x\u00e9", "b": b"\xff\x00"}
    raw = wide.serialize_with_protocol({"a": 1, "extra": "hello, not Base64", "names": ["a", "b!"],
                                        "inners": {"k": inner}, "blob": b"\xff", "inner": inner, "z": 7}, proto)
    assert narrow.deserialize_with_protocol(raw, proto).to_dict() == {"a": 1, "z": 7}
