"""Data written under one schema and read under another: a field whose type
changed is skipped like an unknown field, and the fields after it are kept."""

import pytest

import korvane
from conftest import PROTOCOL_IDS, PROTOCOLS
from server_harness import Serving

# One sample value per wire type; string and binary share one.
SAMPLES = {
    "bool": True, "i8": -3, "i16": 300, "i32": 70000, "i64": 2 ** 40, "double": 1.5, "string": "text",
    "list<i32>": [1, 2], "set<string>": ["a"], "map<i32, string>": {1: "x"}, "Inner": {"a": 9},
}
NAMES = {t: f"T{i}" for i, t in enumerate(SAMPLES)}
IDL = "struct Inner { 1: i32 a }\n" + "".join(
    f"struct {NAMES[t]} {{ 1: {t} f, 2: i32 next }}\n" for t in SAMPLES)
PAIRS = [(w, d) for w in SAMPLES for d in SAMPLES if w != d]


@pytest.fixture(scope="module")
def structs():
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    return {t: parser.get_struct(n) for t, n in NAMES.items()}


@pytest.mark.parametrize("proto", PROTOCOLS, ids=PROTOCOL_IDS)
def test_changed_field_type_is_skipped(structs, proto):
    failures = []
    for wire, declared in PAIRS:
        raw = structs[wire].serialize_with_protocol({"f": SAMPLES[wire], "next": 7}, proto)
        got = structs[declared].deserialize_with_protocol(raw, proto)
        if (got.f, got.next) != (None, 7):
            failures.append((wire, declared, got.f, got.next))
    assert failures == []


def test_skipped_field_is_not_written_back(structs, proto):
    raw = structs["i32"].serialize_with_protocol({"f": 5, "next": 7}, proto)
    again = structs["i64"].serialize_with_protocol(structs["i64"].deserialize_with_protocol(raw, proto), proto)
    assert structs["i32"].deserialize_with_protocol(again, proto).to_dict() == {"f": None, "next": 7}


def test_server_skips_an_argument_whose_type_changed(proto):
    old, new = korvane.ThriftParser(), korvane.ThriftParser()
    old.parse("service S { string show(1: i32 count, 2: string label) }")
    new.parse("service S { string show(1: i64 count, 2: string label) }")
    handlers = {"show": lambda count, label: f"{count!r} {label}"}
    with Serving(old, "S", handlers, protocol=proto) as srv:
        client = korvane.ThriftClient(new.get_service("S"), "127.0.0.1", srv.port, protocol=proto)
        client.set_parser(new)
        with client:
            assert client.call("show", count=2 ** 40, label="kept") == "None kept"
