"""The standard Compact and JSON protocols byte for byte against Apache
Thrift's Python library (pure, and C-accelerated where it exists), both
ways."""

import math

import pytest

import korvane
from korvane import ProtocolType

import apache_thrift
from peers import plain

IDL = """
enum Color { RED = 1, GREEN = 2 }
struct Inner { 1: i32 a, 2: bool b, 300: string far }
struct Row {
  1: bool t, 2: bool f, 3: byte tiny, 4: i16 small, 5: i32 medium, 6: i64 large, 7: double ratio,
  8: string text, 9: binary blob, 10: list<i32> numbers, 11: set<string> names,
  12: map<string, i64> counts, 13: Inner inner, 14: list<Inner> inners, 15: Color color,
  16: list<bool> bools, 17: map<i32, list<bool>> flags, 18: list<list<Inner>> grid,
  30: i32 after_gap, 31: bool next_to_gap, 1000: i64 far, 1001: bool far_flag,
  20: map<bool, double> by_flag, 21: set<byte> bytes_set,
}
"""

# Each row: korvane's value and the keyword arguments of Apache's Row
# (None where they are the same). Sets and maps have at most one element,
# or their iteration order could differ between the two libraries.
CASES = [
    ("empty", {}),
    ("bools", {"t": True, "f": False}),
    ("numbers", {"tiny": -128, "small": -32768, "medium": -(2 ** 31), "large": -(2 ** 63)}),
    ("maxima", {"tiny": 127, "small": 32767, "medium": 2 ** 31 - 1, "large": 2 ** 63 - 1}),
    ("doubles", {"ratio": -1.5e-300}),
    ("double bits", {"ratio": 0.1}),
    ("text", {"text": "na\u00efve \u2603 \U0001f600 \"q\" \\ / \n\t\r\b\f"}),
    ("blob", {"blob": bytes(range(256))}),
    ("empty containers", {"numbers": [], "names": [], "counts": {}, "inners": [], "bools": [], "flags": {}}),
    ("long list", {"numbers": list(range(-20, 20))}),
    ("numbers by their size in memory", {"numbers": [0, 1, -1, 2 ** 30 - 1, 2 ** 30, 1 - 2 ** 30, -(2 ** 30),
                                                      2 ** 31 - 1, -(2 ** 31)], "counts": {"k": 2 ** 30}}),
    ("one-element set and map", {"names": ["x"], "counts": {"k": -1}, "bytes_set": [-3]}),
    ("nested struct", {"inner": {"a": -5, "b": False, "far": "long header inside"}}),
    ("list of structs", {"inners": [{"a": 1}, {"b": True}, {}, {"far": "z"}]}),
    ("bools in containers", {"bools": [True, False, True] * 6, "flags": {7: [False, True]}}),
    ("nested containers", {"grid": [[{"a": 1}], [], [{"b": False}, {"a": 2}]]}),
    ("enum", {"color": 2}),
    ("gaps", {"t": True, "after_gap": 9, "next_to_gap": False, "far": -1, "far_flag": True}),
    ("bool keys", {"by_flag": {True: 2.5}}),
]


def apache_kwargs(t, value):
    def convert(name, v):
        if name == "inner":
            return t.Inner(**v)
        if name == "inners":
            return [t.Inner(**x) for x in v]
        if name == "grid":
            return [[t.Inner(**x) for x in row] for row in v]
        if name in ("names", "bytes_set"):
            return set(v)
        return v

    return {name: convert(name, v) for name, v in value.items()}


@pytest.fixture(scope="module")
def peer(tmp_path_factory):
    ttypes, _ = apache_thrift.generate(IDL, tmp_path_factory.mktemp("gen"), "stdbytes")
    return ttypes


@pytest.fixture(scope="module")
def row():
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    return parser.get_struct("Row")


def apache_factories():
    from thrift.protocol import TCompactProtocol, TJSONProtocol

    return {
        "compact-pure": (ProtocolType.StandardCompact, TCompactProtocol.TCompactProtocol),
        "compact-accelerated": (ProtocolType.StandardCompact, TCompactProtocol.TCompactProtocolAccelerated),
        "json": (ProtocolType.StandardJSON, TJSONProtocol.TJSONProtocol),
    }


FACTORIES = list(apache_factories())


def apache_encode(factory, obj):
    from thrift.transport import TTransport

    buf = TTransport.TMemoryBuffer()
    obj.write(factory(buf))
    return buf.getvalue()


def apache_decode(factory, cls, data):
    from thrift.transport import TTransport

    obj = cls()
    obj.read(factory(TTransport.TMemoryBuffer(data)))
    return obj


@pytest.mark.parametrize("factory", FACTORIES)
@pytest.mark.parametrize("name, value", CASES, ids=[c[0] for c in CASES])
def test_same_bytes_both_ways(peer, row, factory, name, value):
    protocol, apache = apache_factories()[factory]
    ours = row.serialize_with_protocol(value, protocol)
    theirs = apache_encode(apache, peer.Row(**apache_kwargs(peer, value)))
    assert ours == theirs
    assert apache_decode(apache, peer.Row, ours) == peer.Row(**apache_kwargs(peer, value))
    assert plain(row.deserialize_with_protocol(theirs, protocol)) == plain(row.new_instance_from_dict(value))


def test_protocol_class_matches_protocol_type(row):
    value = {"medium": 5, "inner": {"far": "x"}}
    data = korvane.StandardCompactProtocol.serialize_struct(row, value)
    assert data == row.serialize_with_protocol(value, ProtocolType.StandardCompact)
    assert korvane.StandardCompactProtocol.deserialize_struct(row, data).medium == 5


@pytest.mark.parametrize("data, expected", [
    # A reader takes 1 as true and 0 or 2 as false in a container.
    # (Field 16 is reached by the long header: nibble, then the zigzag id.)
    (bytes([0x09, 0x20, 0x31, 0x01, 0x00, 0x02, 0x00]), [True, False, False]),
    # An element nibble of 2 also means bool.
    (bytes([0x09, 0x20, 0x12, 0x01, 0x00]), [True]),
])
def test_reader_leniency(row, data, expected):
    assert row.deserialize_with_protocol(data, ProtocolType.StandardCompact).bools == expected


@pytest.mark.parametrize("data, text", [
    # A length above 2^31 - 1 is refused, not taken as negative or wrapped.
    (bytes([0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F]), "exceeds 2147483647"),
    (bytes([0xA9, 0xF5, 0x80, 0x80, 0x80, 0x80, 0x08]), "exceeds 2147483647"),
    # A string longer than the input: end of input before any allocation.
    (bytes([0x88, 0xFF, 0xFF, 0xFF, 0x07, 0x61]), "failed to fill whole buffer"),
])
def test_hostile_lengths(row, data, text):
    with pytest.raises(OSError, match=text):
        row.deserialize_with_protocol(data, ProtocolType.StandardCompact)


def test_special_doubles_round_trip(peer, row):
    from thrift.protocol import TCompactProtocol

    for x in (math.inf, -math.inf, -0.0, 5e-324):
        data = row.serialize_with_protocol({"ratio": x}, ProtocolType.StandardCompact)
        assert apache_decode(TCompactProtocol.TCompactProtocolAccelerated, peer.Row, data).ratio == x
    nan = row.serialize_with_protocol({"ratio": math.nan}, ProtocolType.StandardCompact)
    assert math.isnan(row.deserialize_with_protocol(nan, ProtocolType.StandardCompact).ratio)


# --- standard JSON text -----------------------------------------------------------------------


def std_json(row, text):
    return row.deserialize_with_protocol(text.encode(), ProtocolType.StandardJSON)


@pytest.mark.parametrize("text, field, expected", [
    # Every JSON escape, surrogate pairs included.
    (r'{"8":{"str":"\"\\\/\b\f\n\r\t\u00e9\u2603\ud83d\ude00"}}', "text", "\"\\/\b\f\n\r\t\u00e9\u2603\U0001f600"),
    # Base64 with and without its padding.
    ('{"9":{"str":"YWI="}}', "blob", b"ab"),
    ('{"9":{"str":"YWI"}}', "blob", b"ab"),
    # Blanks between tokens, as any JSON writer may put them.
    ('{ "5" : { "i32" : -7 } ,\n "1":{"tf":1} }', "medium", -7),
    ('{"7":{"dbl":"NaN"}}', "ratio", "nan"),
    ('{"7":{"dbl":"-Infinity"}}', "ratio", -math.inf),
    ('{"7":{"dbl":1E2}}', "ratio", 100.0),
    ('{"20":{"map":["tf","dbl",1,{"0":"Infinity"}]}}', "by_flag", {False: math.inf}),
])
def test_json_reader_accepts(row, text, field, expected):
    got = getattr(std_json(row, text), field)
    if expected == "nan":
        assert math.isnan(got)
    else:
        assert got == expected


@pytest.mark.parametrize("text, message", [
    ('{"8":{"str":"\\ud83d"}}', "high surrogate without a low one"),
    ('{"8":{"str":"\\ude00"}}', "low surrogate without a high one"),
    ('{"8":{"str":"a\x01"}}', "unescaped control character"),
    ('{"3":{"i8":128}}', "number out of range for i8"),
    ('{"5":{"i32":1.5}}', "expected an integer"),
    ('{"5":{"i32":1}"6":{"i64":2}}', "expected ','"),
    ('{"5":{"i33":1}}', "unknown type tag"),
    ('{"10":{"lst":["i32",-1]}}', "number out of range for size"),
    ('{"5":{"i32":1}', "failed to fill whole buffer"),
])
def test_json_reader_refuses(row, text, message):
    with pytest.raises(OSError, match=message):
        std_json(row, text)


def test_json_writes_what_every_reader_takes(peer, row):
    # Control characters go out escaped (Apache's Python writer would put
    # them raw, which is not JSON); the infinities and NaN as their names.
    from thrift.protocol import TJSONProtocol

    data = row.serialize_with_protocol({"text": "a\x01\x1f", "ratio": -math.inf}, ProtocolType.StandardJSON)
    assert data == b'{"7":{"dbl":"-Infinity"},"8":{"str":"a\\u0001\\u001f"}}'
    got = apache_decode(TJSONProtocol.TJSONProtocol, peer.Row, data)
    assert (got.text, got.ratio) == ("a\x01\x1f", -math.inf)
    nan = row.serialize_with_protocol({"ratio": math.nan}, ProtocolType.StandardJSON)
    assert nan == b'{"7":{"dbl":"NaN"}}'
    assert math.isnan(apache_decode(TJSONProtocol.TJSONProtocol, peer.Row, nan).ratio)
    assert korvane.StandardJSONProtocol.serialize_struct(row, {"medium": 1}) == b'{"5":{"i32":1}}'
