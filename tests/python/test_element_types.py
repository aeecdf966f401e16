"""Containers whose element, key or value type on the wire is not the
declared one: the field holding them is dropped whole, the fields after it
are kept, and nothing is misread. (JSON documents carry their values as
such, so their containers read leniently instead; see test_json_documents.)"""

import pytest

import korvane

IDL = "struct Inner { 1: i32 a }\n" + "".join(
    f"struct {name} {{ 1: {t} f, 2: i32 next }}\n" for name, t in [
        ("Ints", "list<i32>"), ("Longs", "list<i64>"), ("Texts", "list<string>"),
        ("Nested", "list<list<i32>>"), ("NestedTexts", "list<list<string>>"),
        ("ByInt", "map<i32, string>"), ("ByLong", "map<i64, string>"),
        ("ToInt", "map<string, i32>"), ("ToInner", "map<string, Inner>"),
        ("Inners", "list<Inner>"), ("InnerMaps", "list<map<string, Inner>>"),
    ])

# (written as, value, read as): each read must drop `f` and keep `next`.
CASES = [
    ("Ints", [1, 2], "Longs"),
    ("Longs", [1 << 40], "Ints"),
    ("Texts", ["abcd", "efgh"], "Ints"),
    ("Nested", [[], [1, 2, 3]], "NestedTexts"),  # the second inner list mismatches
    ("ByInt", {1: "x", 2: "y"}, "ByLong"),
    ("ToInt", {"k": 5}, "ToInner"),
    ("Inners", [{"a": 1}], "Texts"),
    ("InnerMaps", [{}, {"k": {"a": 1}}], "Nested"),
]
BINARY_COMPACT = [korvane.ProtocolType.Binary, korvane.ProtocolType.Compact]


@pytest.fixture(scope="module")
def parser():
    p = korvane.ThriftParser()
    p.parse(IDL)
    return p


@pytest.mark.parametrize("proto", BINARY_COMPACT, ids=["binary", "compact"])
def test_mismatched_elements_drop_the_field(parser, proto):
    failures = []
    for wire, value, declared in CASES:
        raw = parser.get_struct(wire).serialize_with_protocol({"f": value, "next": 7}, proto)
        got = parser.get_struct(declared).deserialize_with_protocol(raw, proto)
        if (got.f, got.next) != (None, 7):
            failures.append((wire, declared, got.f, got.next))
    assert failures == []


@pytest.mark.parametrize("proto", BINARY_COMPACT, ids=["binary", "compact"])
def test_empty_containers_match_any_types(parser, proto):
    for wire, declared, empty in [("Ints", "Texts", []), ("ByInt", "ToInner", {}), ("Nested", "NestedTexts", [[]])]:
        raw = parser.get_struct(wire).serialize_with_protocol({"f": empty, "next": 7}, proto)
        got = parser.get_struct(declared).deserialize_with_protocol(raw, proto)
        assert (got.f, got.next) == (empty, 7), (wire, declared)
