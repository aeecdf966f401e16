"""Every value is written under its declared type: struct values of another
definition are converted field by field or refused, empty containers carry
their declared element types, and nothing nests deeper than the readers go."""

import pytest

import korvane

IDL = """
struct Money { 1: i64 cents, 2: string note }
struct LegacyMoney { 1: i32 cents = 1234, 2: string note = "old" }
struct TextMoney { 1: string cents }
struct Order { 1: Money price, 2: i32 qty }
struct Empties { 1: list<i32> tags = [], 2: map<string, double> rates = {}, 3: set<i64> ids = [] }
struct Node { 1: Node next, 2: map<string, Node> named }
"""


@pytest.fixture(scope="module")
def schema():
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    return {n: parser.get_struct(n) for n in ("Money", "LegacyMoney", "TextMoney", "Order", "Empties", "Node")}


def round_trip(struct, value, proto):
    return struct.deserialize_with_protocol(struct.serialize_with_protocol(value, proto), proto)


@pytest.mark.parametrize("price, cents", [
    (lambda s: s["LegacyMoney"](), 1234),  # IDL defaults, held natively
    (lambda s: s["LegacyMoney"](cents=-5), -5),  # assigned from Python
    (lambda s: s["LegacyMoney"].deserialize(s["LegacyMoney"].serialize({"cents": 7})), 7),  # decoded
    (lambda s: {"cents": 9}, 9),
])
def test_a_struct_of_another_definition_is_converted(schema, proto, price, cents):
    got = round_trip(schema["Order"], schema["Order"](price=price(schema), qty=3), proto)
    assert (got.price.cents, got.qty) == (cents, 3)


def test_a_struct_that_cannot_be_converted_is_refused(schema, proto):
    order = schema["Order"](price=schema["TextMoney"](cents="12"), qty=3)
    with pytest.raises(TypeError) as caught:
        schema["Order"].serialize_with_protocol(order, proto)
    assert "price.cents" in "".join(getattr(caught.value, "__notes__", ["price.cents"]))


def test_an_instance_decoded_with_an_old_definition_is_written_with_the_new(parse, proto):
    before = parse("struct S { 1: i32 a, 2: list<i16> l, 3: i16 d, 4: i32 b }").get_struct("S")
    after = parse("struct S { 1: i64 a, 2: list<i64> l, 3: double d, 4: i32 b }").get_struct("S")
    value = {"a": 5, "l": [1, 2], "d": 3, "b": 7}
    decoded = before.deserialize_with_protocol(before.serialize_with_protocol(value, proto), proto)
    assert round_trip(after, decoded, proto).to_dict() == {"a": 5, "l": [1, 2], "d": 3.0, "b": 7}


@pytest.mark.parametrize("old, new, value, exc", [
    ("string", "i64", "x", TypeError),
    ("binary", "string", b"x", TypeError),
    ("list<string>", "list<i32>", ["x"], TypeError),
    ("i64", "i8", 300, OverflowError),
])
def test_a_changed_definition_that_cannot_be_converted_is_refused(parse, proto, old, new, value, exc):
    before = parse(f"struct S {{ 1: {old} a }}").get_struct("S")
    after = parse(f"struct S {{ 1: {new} a }}").get_struct("S")
    decoded = before.deserialize_with_protocol(before.serialize_with_protocol({"a": value}, proto), proto)
    with pytest.raises(exc) as caught:
        after.serialize_with_protocol(decoded, proto)
    assert getattr(caught.value, "__notes__", ["field path: a"])[0].startswith("field path: a")


EMPTIES_BINARY = bytes.fromhex("0f0001 08 00000000  0d0002 0b 04 00000000  0e0003 0a 00000000  00")


@pytest.mark.parametrize("make", [
    lambda s: s["Empties"](),  # IDL defaults
    lambda s: s["Empties"].deserialize_with_protocol(b'{"payload": {"tags": [], "rates": {}, "ids": []}}',
                                                     korvane.ProtocolType.JSON),
    lambda s: {"tags": [], "rates": {}, "ids": []},
], ids=["defaults", "json payload", "python"])
def test_empty_containers_carry_their_declared_types(schema, make):
    assert schema["Empties"].serialize(make(schema)) == EMPTIES_BINARY
    text = schema["Empties"].serialize_with_protocol(make(schema), korvane.ProtocolType.JSON)
    assert text == b'{"1":["lst",["i32",0]],"2":["map",["str","dbl",0,{}]],"3":["set",["i64",0]]}'


def nest(node, levels, via_map):
    """A Node with `levels` levels below it: structs in `next`, or maps of structs in `named`."""
    value = node()
    for _ in range(levels // 2 if via_map else levels):
        value = node(named={"k": value}) if via_map else node(next=value)
    return value


@pytest.mark.parametrize("via_map", [False, True], ids=["structs", "maps"])
def test_values_nest_as_deep_as_the_readers_go_and_no_deeper(schema, proto, via_map):
    node = schema["Node"]
    top = nest(node, 64, via_map)
    decoded = round_trip(node, top, proto)
    for value in (top, decoded):  # a decoded value goes out the same way, copied from its input or not
        assert node.serialize_with_protocol(value, proto) == node.serialize_with_protocol(top, proto)
        with pytest.raises(ValueError, match="^Nesting depth limit of 64 exceeded$") as caught:
            node.serialize_with_protocol(node(next=value), proto)
        notes = getattr(caught.value, "__notes__", None)
        step = "named['k']." if via_map else "next."
        assert notes is None or notes[0].startswith("field path: next." + step * 5)
