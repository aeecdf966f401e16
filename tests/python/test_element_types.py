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


# The same over RPC: the server's IDL says what goes on the wire, the
# caller's what it expects. A result has no field to drop it from, so a
# mismatch is a read error naming where; an argument is dropped as a field
# is, and the handler sees it missing.
SERVER_IDL = """
struct Inner { 1: i32 a }
service Svc {
  list<string> ints(), map<string, string> counts(), list<list<string>> grid(),
  list<i32> inners(), Inner inner(), set<i64> small(),
  list<i32> take(1: list<i32> xs, 2: map<string, i32> m, 3: i32 next),
}
"""
CLIENT_IDL = """
struct Inner { 1: i32 a }
struct Holder { 1: list<i32> a }
service Svc {
  list<i32> ints(), map<string, i32> counts(), list<list<i32>> grid(),
  list<Inner> inners(), Holder inner(), set<i32> small(),
  list<i32> take(1: list<string> xs, 2: map<string, string> m, 3: i32 next),
}
"""
SERVER_HANDLERS = {
    "ints": lambda: ["abcd", "efgh"],
    "counts": lambda: {"k": "v"},
    "grid": lambda: [[], ["abcd"]],
    "inners": lambda: [5],
    "inner": lambda: {"a": 3},
    "small": lambda: [1 << 40],
    "take": lambda xs, m, next: [len(xs) if xs is not None else -1, -1 if m is None else len(m), next],
}
# (method, the error's text, its path note); None: the read succeeds
RESULT_CASES = [
    ("ints", "Read error: list<string> where list<i32> is declared", None),
    ("counts", "Read error: map<string, string> where map<string, i32> is declared", None),
    ("grid", "Read error: list<string> where list<i32> is declared", "field path: [1]"),
    ("inners", "Read error: list<i32> where list<Inner> is declared", None),
    ("small", "Read error: set<i64> where set<i32> is declared", None),
]


@pytest.fixture(scope="module")
def rpc_parsers():
    server, client = korvane.ThriftParser(), korvane.ThriftParser()
    server.parse(SERVER_IDL)
    client.parse(CLIENT_IDL)
    return server, client


def call_both_clients(client_parser, port, protocol, method, **kwargs):
    """(blocking outcome, async outcome): the result, or (type, text, notes)."""
    import asyncio

    def outcome(call):
        try:
            return call()
        except OSError as error:
            return type(error), str(error), getattr(error, "__notes__", None)

    service = client_parser.get_service("Svc")
    blocking = korvane.ThriftClient(service, "127.0.0.1", port, korvane.TransportType.Framed, protocol)
    blocking.set_parser(client_parser)
    blocking.open()
    try:
        first = outcome(lambda: blocking.call(method, **kwargs))
    finally:
        blocking.close()

    async def run():
        client = korvane.AsyncThriftClient(service, "127.0.0.1", port, korvane.TransportType.Framed, protocol)
        client.set_parser(client_parser)
        await client.open()
        try:
            try:
                return await asyncio.wait_for(client.call(method, **kwargs), 10)
            except OSError as error:
                return type(error), str(error), getattr(error, "__notes__", None)
        finally:
            await client.close()

    return first, asyncio.run(run())


# Korvane's JSON forms carry each value's kind and fail on it regardless.
@pytest.mark.parametrize("proto", [korvane.ProtocolType.Binary, korvane.ProtocolType.Compact,
                                   korvane.ProtocolType.StandardCompact], ids=["binary", "compact", "std-compact"])
def test_mismatched_elements_in_rpc(rpc_parsers, proto):
    import sys

    from server_harness import Serving
    server_parser, client_parser = rpc_parsers
    with Serving(server_parser, "Svc", SERVER_HANDLERS, protocol=proto) as srv:
        failures = []
        for method, text, note in RESULT_CASES:
            expected = (OSError, text, [note] if note and sys.version_info >= (3, 11) else None)
            got = call_both_clients(client_parser, srv.port, proto, method)
            if got != (expected, expected):
                failures.append((method, got))
        # A struct's field is dropped as in any struct read.
        got = call_both_clients(client_parser, srv.port, proto, "inner")
        assert [(value.a if not isinstance(value, tuple) else value) for value in got] == [None, None]
        # Arguments are dropped, the others kept.
        got = call_both_clients(client_parser, srv.port, proto, "take", xs=["a", "b"], m={"k": "v"}, next=7)
        assert got == ([-1, -1, 7], [-1, -1, 7])
        assert failures == []
