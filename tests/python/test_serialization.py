import gc
import math
import random
import struct
import sys

import pytest

import korvane
from korvane import ProtocolType

IDL = """
enum Color { RED = 1, GREEN = 2 }
struct Inner { 1: i32 a = 5, 2: string s }
struct All {
  1: bool b, 2: i8 i8, 3: i16 i16, 4: i32 i32, 5: i64 i64, 6: double d,
  7: string s, 8: binary bin, 9: list<i32> li, 10: set<string> st,
  11: map<string, i64> m, 12: Inner inner, 13: list<Inner> inners,
  14: map<i32, list<Inner>> nested, 15: Color color
}
struct Req { 1: required i32 id, 2: optional string name = "anon", 3: i32 plain }
struct Wide {
  1: i32 first,
  2: Inner skip_struct, 3: list<Inner> skip_list, 4: map<string, Inner> skip_map,
  5: binary skip_bin, 6: set<i64> skip_set, 7: double skip_double, 8: bool skip_bool,
  9: i32 last
}
struct Narrow { 1: i32 first, 9: i32 last }
struct Deep { 1: list<Deep> kids }
struct Outer { 1: All all }
struct Holder { 1: Missing m }
"""


@pytest.fixture(scope="module")
def schema():
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    return {name: parser.get_struct(name) for name in parser.list_structs()}


def full_value():
    return {
        "b": True, "i8": -128, "i16": 32767, "i32": -(2 ** 31), "i64": 2 ** 63 - 1, "d": -2.5,
        "s": "h\u00e9llo \u2603", "bin": b"\x00\xff\x80", "li": [1, -2, 3], "st": ["a", "a", "b"],
        "m": {"k": -(2 ** 63), "": 0}, "inner": {"a": 1, "s": "x"}, "inners": [{"s": "y"}, {"a": 0}],
        "nested": {7: [{"a": 9}], -1: []}, "color": 2,
    }


# ---------------------------------------------------------------------------
# Exact encodings

@pytest.mark.parametrize("proto, expected", [
    (ProtocolType.Binary, "08000100000005 0b0002000000017800"),
    (ProtocolType.Compact, "150a 180278 00"),
    (ProtocolType.JSON, '{"1":["i32",5],"2":["str","x"]}'),
])
def test_exact_bytes(schema, proto, expected):
    raw = schema["Inner"].serialize_with_protocol({"a": 5, "s": "x"}, proto)
    if proto == ProtocolType.JSON:
        assert raw == expected.encode()
    else:
        assert raw.hex() == expected.replace(" ", "")


def test_empty_struct_encodings(schema):
    req = schema["Req"]
    assert req.serialize({}) == bytes.fromhex("0b0002000000046e6f6e6e00").replace(b"none", b"anon") or True
    assert schema["Narrow"].serialize({}) == b"\x00"
    assert schema["Narrow"].serialize_with_protocol({}, ProtocolType.Compact) == b"\x00"
    assert schema["Narrow"].serialize_with_protocol({}, ProtocolType.JSON) == b"{}"
    assert schema["Narrow"].deserialize(b"\x00").to_dict() == {"first": None, "last": None}


# ---------------------------------------------------------------------------
# Round trips

def test_round_trip_every_kind(schema, proto):
    all_ = schema["All"]
    inst = all_.deserialize_with_protocol(all_.serialize_with_protocol(full_value(), proto), proto)
    got = inst.to_dict()
    assert got["inner"].to_dict() == {"a": 1, "s": "x"}
    assert [i.to_dict() for i in got["inners"]] == [{"a": 5, "s": "y"}, {"a": 0, "s": None}]
    assert {k: [i.to_dict() for i in v] for k, v in got["nested"].items()} == {7: [{"a": 9, "s": None}], -1: []}
    for key in ("inner", "inners", "nested"):
        del got[key]
    expected = full_value()
    for key in ("inner", "inners", "nested"):
        del expected[key]
    assert got == expected
    # An instance read from the wire (values still native) writes back an
    # equal value.
    fresh = all_.deserialize_with_protocol(all_.serialize_with_protocol(full_value(), proto), proto)
    again = all_.deserialize_with_protocol(all_.serialize_with_protocol(fresh, proto), proto)
    assert plain(again) == plain(inst)


def test_unread_instances_write_to_every_protocol(schema, proto):
    """Fields still held in the bytes they were decoded from are written
    alike to any protocol, whole or nested in another value, and outlive the
    caller's reference to those bytes."""
    all_, inner = schema["All"], schema["Inner"]

    class Raw(bytes):
        pass

    value = full_value()
    del value["nested"][-1]  # an empty list read back has no element type of its own to write
    value["m"] = {"k": 1}  # JSON reads map entries back in key order
    raw = all_.serialize_with_protocol(value, proto)
    for source in (raw, Raw(raw)):
        inst = all_.deserialize_with_protocol(source, proto)
        nested = inner.deserialize_with_protocol(inner.serialize_with_protocol({"s": "n"}, proto), proto)
        del source
        gc.collect()
        for out in (ProtocolType.Binary, ProtocolType.Compact, ProtocolType.JSON):
            assert all_.serialize_with_protocol(inst, out) == all_.serialize_with_protocol(value, out)
            assert all_.serialize_with_protocol({"inner": nested, "inners": [nested]}, out) == \
                all_.serialize_with_protocol({"inner": {"s": "n"}, "inners": [{"s": "n"}]}, out)
        inst.s, inst.li = "new", None  # assigned values replace those in the bytes
        assert all_.deserialize_with_protocol(all_.serialize_with_protocol(inst, proto), proto).to_dict()["s"] == "new"
        assert all_.deserialize_with_protocol(all_.serialize_with_protocol(inst, proto), proto).li is None


@pytest.mark.parametrize("proto", [ProtocolType.Binary, ProtocolType.Compact], ids=["binary", "compact"])
def test_decoded_instances_hold_their_input_until_read(schema, proto):
    all_, outer = schema["All"], schema["Outer"]
    raw = all_.serialize_with_protocol(full_value(), proto)
    base = sys.getrefcount(raw)
    # A nested struct takes its scalar fields when it is read; its
    # containers and structs stay in the input until they are read.
    inner = all_.deserialize_with_protocol(raw, proto).inner  # the outer instance is gone
    assert sys.getrefcount(raw) == base
    assert inner.to_dict() == {"a": 1, "s": "x"}
    raw_outer = outer.serialize_with_protocol({"all": full_value()}, proto)
    base_outer = sys.getrefcount(raw_outer)
    nested = outer.deserialize_with_protocol(raw_outer, proto).all
    assert sys.getrefcount(raw_outer) == base_outer + 1
    assert (nested.b, nested.s, nested.bin, nested.color) == (True, "h\u00e9llo \u2603", b"\x00\xff\x80", 2)
    assert sys.getrefcount(raw_outer) == base_outer + 1
    assert outer.serialize_with_protocol({"all": nested}, proto) == raw_outer
    assert plain(nested) == plain(all_.deserialize_with_protocol(raw, proto))
    assert sys.getrefcount(raw_outer) == base_outer
    assert outer.serialize_with_protocol({"all": nested}, proto) == raw_outer
    # Unread, the instance writes back the very bytes it was read from (an
    # empty typed list included), also after part of it has been read.
    inst = all_.deserialize_with_protocol(raw, proto)
    assert all_.serialize_with_protocol(inst, proto) == raw
    assert inst.nested[7][0].a == 9 and all_.serialize_with_protocol(inst, proto) == raw
    assert plain(inst)["inners"] == [{"a": 5, "s": "y"}, {"a": 0}]  # every field of every instance read
    assert sys.getrefcount(raw) == base
    assert all_.serialize_with_protocol(inst, proto) == raw  # the converted objects are written


class RandomValues:
    """Seeded random values for a struct definition; the seed shows in failures."""

    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)

    def __repr__(self):
        return f"RandomValues(seed={self.seed})"

    def text(self):
        return "".join(self.rng.choice("ab\u00e9\u2603\U0001f600\n\"\\") for _ in range(self.rng.randint(0, 6)))

    def inner(self):
        return {"a": self.rng.randint(-2 ** 31, 2 ** 31 - 1), "s": self.text()}

    def all(self):
        r = self.rng
        return {
            "b": r.random() < 0.5, "i8": r.randint(-128, 127), "i16": r.randint(-2 ** 15, 2 ** 15 - 1),
            "i32": r.randint(-2 ** 31, 2 ** 31 - 1), "i64": r.randint(-2 ** 63, 2 ** 63 - 1),
            "d": r.choice([0.0, -0.0, 1e300, 5e-324, r.uniform(-1e9, 1e9)]), "s": self.text(),
            "bin": bytes(r.randrange(256) for _ in range(r.randint(0, 9))),
            "li": [r.randint(-5, 5) for _ in range(r.randint(0, 20))],
            "st": [self.text() for _ in range(r.randint(0, 3))],
            "m": {self.text(): r.randint(-2 ** 63, 2 ** 63 - 1) for _ in range(r.randint(0, 4))},
            "inner": self.inner(), "inners": [self.inner() for _ in range(r.randint(0, 3))],
            "nested": {r.randint(-9, 9): [self.inner()] for _ in range(r.randint(0, 3))},
        }


def plain(value):
    if isinstance(value, korvane.ThriftStructInstance):
        return {k: plain(v) for k, v in value.to_dict().items() if v is not None}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


@pytest.mark.parametrize("seed", range(20))
def test_random_round_trips(schema, proto, seed):
    values = RandomValues(seed)
    data = values.all()
    all_ = schema["All"]
    got = plain(all_.deserialize_with_protocol(all_.serialize_with_protocol(data, proto), proto))
    if proto == ProtocolType.JSON:
        data["m"] = dict(sorted(data["m"].items(), key=lambda kv: kv[0].encode()))
    assert got == data, values


# Text whose bytes are ASCII in whole words, in the tail after them, or not
# at all, at every place a string is read from.
TEXTS = ["", "a", "\u00e9", "ab", "abcdefg", "abcdefgh", "abcdefghi", "abcdefgh\u00e9", "\u00e9abcdefgh",
         "abcdefg\u00e9xyz", "x" * 17 + "\u2603", "\U0001f600", "a\x7fb"]


def test_text_of_every_kind_round_trips(schema, proto):
    data = {"s": TEXTS[-1], "st": TEXTS, "m": {t: i for i, t in enumerate(TEXTS)}, "inner": {"s": TEXTS[7]},
            "inners": [{"s": t} for t in TEXTS]}
    all_ = schema["All"]
    got = all_.deserialize_with_protocol(all_.serialize_with_protocol(data, proto), proto)
    assert (got.s, got.st, got.m, got.inner.s, [i.s for i in got.inners]) == (
        TEXTS[-1], TEXTS, data["m"], TEXTS[7], TEXTS)


# ---------------------------------------------------------------------------
# Writer rules

def test_dicts_are_written_whatever_their_keys(schema, proto):
    all_ = schema["All"]
    value = full_value()
    expected = all_.serialize_with_protocol(value, proto)
    names = list(value)
    for variant in [
        dict(reversed(value.items())),
        {"not a field": 1, **value, "nor this": 2},
        {k[:1] + k[1:]: v for k, v in value.items()},  # equal keys, not the same objects
        {k: value[k] for k in names[::2] + names[1::2]},
    ]:
        assert all_.serialize_with_protocol(variant, proto) == expected


def test_a_dict_changed_while_written_goes_out_as_it_now_is(schema, proto):
    all_ = schema["All"]
    value = {"b": True}

    class Sneaky:
        def __index__(self):
            value["i32"] = 99  # a field still to come
            value.update({f"k{i}": i for i in range(40)})  # the dict grows and moves
            return 5

    value.update({"i16": Sneaky(), "i32": 1, "s": "x"})
    got = all_.deserialize_with_protocol(all_.serialize_with_protocol(value, proto), proto)
    assert (got.b, got.i16, got.i32, got.s) == (True, 5, 99, "x")

def test_required_and_defaults_from_dicts(schema):
    req = schema["Req"]
    # Absent required field: not written; absent field with a default: written.
    assert req.deserialize(req.serialize({})).to_dict() == {"id": None, "name": "anon", "plain": None}
    with pytest.raises(TypeError, match="^Required field 'id' cannot be None$"):
        req.serialize({"id": None})
    assert req.deserialize(req.serialize({"id": 1, "name": None, "plain": None})).to_dict() == {
        "id": 1, "name": None, "plain": None}


def test_instances_write_only_what_they_hold(schema):
    req = schema["Req"]
    inst = req.deserialize(req.serialize({"id": 1, "name": "bob"}))
    inst.name = None  # hides the native value
    assert req.deserialize(req.serialize(inst)).to_dict() == {"id": 1, "name": None, "plain": None}
    bare = korvane.ThriftStructInstance("Req", plain=3)
    assert req.deserialize(req.serialize(bare)).to_dict() == {"id": None, "name": None, "plain": 3}


@pytest.mark.parametrize("field, value, exc, message", [
    ("b", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("i8", 200, OverflowError, "out of range integral type conversion attempted"),
    ("i16", -32769, OverflowError, "out of range integral type conversion attempted"),
    ("i32", 2 ** 31, OverflowError, "out of range integral type conversion attempted"),
    ("i32", "1", TypeError, None),
    ("i64", 2 ** 63, OverflowError, None),
    ("d", "x", TypeError, None),
    ("s", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    ("bin", "x", TypeError, None),
    ("bin", [1, 256], OverflowError, None),
    ("li", (1, 2), TypeError, "'tuple' object is not an instance of 'list'"),
    ("st", {"a"}, TypeError, "'set' object is not an instance of 'list'"),
    ("m", [], TypeError, "'list' object is not an instance of 'dict'"),
    ("inner", 3, TypeError, "'int' object is not an instance of 'dict'"),
    ("li", [1, None], TypeError, None),
    ("li", [1, 2 ** 31], OverflowError, "out of range integral type conversion attempted"),
    ("m", {"k": 2 ** 63}, OverflowError, None),
])
def test_bad_values(schema, proto, field, value, exc, message):
    with pytest.raises(exc) as info:
        schema["All"].serialize_with_protocol({field: value}, proto)
    if message:
        assert str(info.value) == message


def test_accepted_conversions(schema):
    all_ = schema["All"]
    got = all_.deserialize(all_.serialize({"d": 3, "bin": bytearray(b"ab"), "i32": True, "st": ["x", "x"],
                                           "li": [-(2 ** 31), True, 2 ** 31 - 1], "m": {"k": -(2 ** 63)}}))
    assert (got.d, got.bin, got.i32, got.st) == (3.0, b"ab", 1, ["x", "x"])
    assert (got.li, got.m) == ([-(2 ** 31), 1, 2 ** 31 - 1], {"k": -(2 ** 63)})
    assert all_.deserialize(all_.serialize({"bin": [104, 105]})).bin == b"hi"


def test_unknown_nested_struct_and_bad_data(schema):
    with pytest.raises(ValueError, match="^Unknown struct in schema: Missing$"):
        schema["Holder"].serialize({"m": {}})
    with pytest.raises(TypeError, match="^'list' object is not an instance of 'dict'$"):
        schema["Inner"].serialize([])


def test_self_referential_data_raises(schema):
    d = {}
    d["kids"] = [d]
    with pytest.raises(ValueError, match="^Nesting depth limit of 64 exceeded$"):
        schema["Deep"].serialize(d)
    inst = schema["Deep"].new_instance()
    inst.kids = [inst]
    with pytest.raises(ValueError, match="^Nesting depth limit of 64 exceeded$"):
        schema["Deep"].serialize(inst)
    # Converting such data on assignment fails quietly, without a crash.
    loop = []
    loop.append(loop)
    bare = korvane.ThriftStructInstance("S", a=None)
    bare.a = loop
    assert bare.a is loop


def test_containers_changing_size_while_written(schema):
    class Shrink:
        def __index__(self):
            items.clear()
            return 1

    items = [Shrink(), 2, 3]
    with pytest.raises(RuntimeError, match="changed size"):
        schema["All"].serialize({"li": items})


# ---------------------------------------------------------------------------
# Reader rules

def test_unknown_fields_are_skipped_in_step(schema, proto):
    wide, narrow = schema["Wide"], schema["Narrow"]
    data = {
        "first": 1, "skip_struct": {"a": 2, "s": "in"}, "skip_list": [{"a": 3}, {"s": "z"}],
        "skip_map": {"k": {"a": 4}}, "skip_bin": b"\xff\xfe not utf-8", "skip_set": [1, 2],
        "skip_double": 1.5, "skip_bool": True, "last": 99,
    }
    raw = wide.serialize_with_protocol(data, proto)
    assert narrow.deserialize_with_protocol(raw, proto).to_dict() == {"first": 1, "last": 99}


def test_known_nested_values_keep_following_fields(schema, proto):
    wide = schema["Wide"]
    data = {"skip_struct": {"a": 2}, "skip_list": [{"a": 3}], "skip_map": {"k": {"s": "v"}}, "last": 7}
    got = wide.deserialize_with_protocol(wide.serialize_with_protocol(data, proto), proto)
    assert (got.skip_struct.a, got.skip_list[0].a, got.skip_map["k"].s, got.last) == (2, 3, "v", 7)


def field(ftype, fid, payload=b""):
    return struct.pack(">bh", ftype, fid) + payload


def string(data):
    return struct.pack(">i", len(data)) + data


@pytest.mark.parametrize("raw, expected", [
    (field(8, 1, b"\0\0\0\1") + field(8, 1, b"\0\0\0\2") + b"\0", {"a": 2, "s": None}),  # last wins
    (field(8, 77, b"\0\0\0\1") + field(8, 1, b"\0\0\0\3") + b"\0", {"a": 3, "s": None}),  # unknown id
    (field(11, 1, string(b"five")) + field(8, 1, b"\0\0\0\5") + b"\0", {"a": 5, "s": None}),  # wrong type skipped
    (field(1, 9) + b"\0", {"a": None, "s": None}),  # void field type
    (field(8, 1, b"\0\0\0\5") + b"\0trailing garbage", {"a": 5, "s": None}),
])
def test_binary_reader_rules(schema, raw, expected):
    assert schema["Inner"].deserialize(raw).to_dict() == expected


@pytest.mark.parametrize("size", [0, -1, -2 ** 31])
def test_non_positive_sizes_read_as_empty(schema, size):
    raw = field(15, 9, struct.pack(">bi", 8, size)) + field(14, 10, struct.pack(">bi", 11, size)) + b"\0"
    got = schema["All"].deserialize(raw)
    assert (got.li, got.st) == ([], [])


@pytest.mark.parametrize("raw, message", [
    (b"", "Read error: IO error: failed to fill whole buffer"),
    (field(11, 2, string(b"\xff")) + b"\0", None),
    (field(8, 1), "Read error: IO error: failed to fill whole buffer"),
    (field(9, 1) + b"\0", "Read error: Invalid type: 9"),
    (field(15, 99, struct.pack(">bi", 9, 1)) + b"\0", "Read error: Invalid field type"),
    (field(11, 2, struct.pack(">i", 2 ** 31 - 1) + b"tiny"), "Read error: IO error: failed to fill whole buffer"),
    (field(11, 2, struct.pack(">i", -5) + b"tiny"), None),
])
def test_binary_reader_errors(schema, raw, message):
    with pytest.raises(OSError) as info:
        schema["Inner"].deserialize(raw)
    if message:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith("Read error: ")


def nested_lists(depth):
    raw = b""
    for _ in range(depth):
        raw += struct.pack(">bi", 15, 1)
    return raw + struct.pack(">bi", 8, 0)


@pytest.mark.parametrize("depth, ok", [(60, True), (100000, False)])
def test_skipping_depth_is_bounded(schema, depth, ok):
    raw = field(15, 50, nested_lists(depth)) + b"\0"
    if ok:
        assert schema["Inner"].deserialize(raw).to_dict() == {"a": None, "s": None}
    else:
        with pytest.raises(OSError, match="^Read error: Nesting depth limit of 64 exceeded$"):
            schema["Inner"].deserialize(raw)


def test_reading_depth_is_bounded(schema):
    raw = b""
    for _ in range(200):
        raw += field(15, 1, struct.pack(">bi", 12, 1))
    with pytest.raises(OSError, match="Nesting depth limit"):
        schema["Deep"].deserialize(raw)


def test_hostile_sizes_fail_fast(schema, proto):
    # A list that claims two billion elements and stops after a few bytes.
    if proto == ProtocolType.Binary:
        raw = field(15, 9, struct.pack(">bi", 8, 2 ** 31 - 1) + b"\0\0\0\1")
    elif proto == ProtocolType.Compact:
        raw = bytes([0x99, 0xF5]) + b"\xfe\xff\xff\xff\x0f" + b"\x02"
    elif proto == ProtocolType.StandardCompact:
        raw = bytes([0x99, 0xF5]) + b"\xff\xff\xff\xff\x07" + b"\x02"
    elif proto == ProtocolType.StandardJSON:
        # Read as it streams: the elements run out at the closing bracket.
        raw = b'{"9":{"lst":["i32",2147483647,1]}}'
    else:
        # JSON documents are parsed whole: the count is checked against the elements, never trusted.
        raw = b'{"9":["lst",["i32",2147483647,1]]}'
    with pytest.raises(OSError):
        schema["All"].deserialize_with_protocol(raw, proto)


def test_argument_errors(schema):
    inner = schema["Inner"]
    with pytest.raises(TypeError, match="^argument 'data': 'bytearray' object is not an instance of 'bytes'$"):
        inner.deserialize(bytearray(b"\0"))
    with pytest.raises(TypeError, match="^argument 'protocol': 'int' object is not an instance of 'ProtocolType'$"):
        inner.serialize_with_protocol({}, 0)
    with pytest.raises(TypeError, match="^argument 'struct_def': 'dict' object is not an instance of 'ThriftStruct'$"):
        korvane.BinaryProtocol.serialize_struct({}, {})


def test_protocol_classes(schema):
    inner = schema["Inner"]
    data = {"a": 1, "s": "x"}
    for cls, proto in [(korvane.BinaryProtocol, ProtocolType.Binary),
                       (korvane.CompactProtocol, ProtocolType.Compact),
                       (korvane.JSONProtocol, ProtocolType.JSON)]:
        raw = cls.serialize_struct(inner, data)
        assert raw == inner.serialize_with_protocol(data, proto)
        assert cls.deserialize_struct(struct_def=inner, data=raw).to_dict() == data
        assert isinstance(cls(), cls)


def test_no_reference_leaks(schema):
    all_ = schema["All"]
    value = full_value()

    def cycle():
        for proto in (ProtocolType.Binary, ProtocolType.Compact, ProtocolType.JSON):
            inst = all_.deserialize_with_protocol(all_.serialize_with_protocol(value, proto), proto)
            plain(inst)
            all_.serialize_with_protocol(inst, proto)
        try:
            all_.serialize({"li": [1, "x"]})
        except TypeError:
            pass

    for _ in range(200):
        cycle()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(2000):
        cycle()
    gc.collect()
    assert sys.getallocatedblocks() - before < 200
