"""ThriftClient against Apache Thrift's Python server (TThreadedServer;
Binary, standard Compact and standard JSON; framed and buffered), with
classes generated at test time from the same IDL."""

import pytest

import korvane
from peers import ApacheServer, generate_apache, quiet_apache_logs

APACHE_IDL = """
enum Color { RED = 1, GREEN = 2 }
struct Inner { 1: string label, 2: list<i32> values }
struct Everything {
  1: bool flag, 2: byte small, 3: i16 medium, 4: i32 number, 5: i64 big, 6: double ratio,
  7: string text, 8: binary blob, 9: list<string> names, 10: set<i64> ids,
  11: map<string, Inner> by_name, 12: Inner inner, 13: list<list<i32>> grid, 14: Color color,
  15: map<i32, list<Inner>> nested
}
exception NotFound { 1: string key, 2: i32 code }
exception Invalid { 1: string reason }
service Interop {
  Everything echo(1: Everything value),
  i64 add(1: i32 a, 2: i64 b),
  string lookup(1: string key) throws (1: NotFound missing, 2: Invalid invalid),
  void fail(1: string text),
  oneway void record(1: string note),
  list<string> recorded(),
  map<string, set<i32>> groups(1: map<string, list<i32>> input),
}
"""
# The client's IDL also has a method the server does not know.
CLIENT_IDL = APACHE_IDL.replace("service Interop {", "service Interop {\n  void missing(),")

EVERYTHING = {
    "flag": True, "small": -128, "medium": -32768, "number": 2**31 - 1, "big": -(2**63), "ratio": -0.1,
    "text": "héllo \"wörld\" 😀", "blob": bytes(range(256)), "names": ["a", "", "c"], "ids": [2**40],
    "by_name": {"k": {"label": "in map", "values": [1]}}, "inner": {"label": "nested", "values": [-1, 0, 1]},
    "grid": [[1, 2], [], [3]], "color": 2, "nested": {7: [{"label": "deep", "values": []}]},
}


class Handler:
    def __init__(self, ttypes):
        self.ttypes = ttypes
        self.notes = []
        self.received = None

    def echo(self, value):
        self.received = value
        return value

    def add(self, a, b):
        return a + b

    def lookup(self, key):
        if key == "":
            raise self.ttypes.Invalid(reason="empty key")
        if key != "known":
            raise self.ttypes.NotFound(key=key, code=404)
        return "value of " + key

    def fail(self, text):
        raise ValueError(text)

    def record(self, note):
        self.notes.append(note)

    def recorded(self):
        return self.notes

    def groups(self, input):
        return {k: set(v) for k, v in input.items()}


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    quiet_apache_logs()
    return generate_apache(APACHE_IDL, tmp_path_factory.mktemp("apache"), "client_interop")


PROTOCOLS = {
    "binary": korvane.ProtocolType.Binary,
    "std-compact": korvane.ProtocolType.StandardCompact,
    "std-json": korvane.ProtocolType.StandardJSON,
}


@pytest.fixture(scope="module", params=[(t, p) for p in PROTOCOLS for t in ("framed", "buffered")],
                ids=lambda param: "-".join(param))
def server(request, generated):
    ttypes, service = generated
    handler = Handler(ttypes)
    framing, protocol = request.param
    with ApacheServer(service, handler, framed=framing == "framed", protocol=PROTOCOLS[protocol]) as running:
        running.handler = handler
        running.transport = korvane.TransportType.Framed if framing == "framed" else korvane.TransportType.Buffered
        running.protocol = PROTOCOLS[protocol]
        yield running


@pytest.fixture
def client(server, parse):
    parser = parse(CLIENT_IDL)
    client = korvane.ThriftClient(parser.get_service("Interop"), "127.0.0.1", server.port, server.transport,
                                  server.protocol)
    client.set_parser(parser)
    with client:
        yield client


def plain(value):
    """Struct instances as dicts, all the way down."""
    if isinstance(value, korvane.ThriftStructInstance):
        return {k: plain(v) for k, v in value.to_dict().items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def test_every_value_kind_round_trips(client, server, generated):
    ttypes, _ = generated
    assert plain(client.call("echo", value=EVERYTHING)) == EVERYTHING
    # What the server decoded, in Apache's own classes.
    Inner = ttypes.Inner
    assert server.handler.received == ttypes.Everything(
        flag=True, small=-128, medium=-32768, number=2**31 - 1, big=-(2**63), ratio=-0.1,
        text="héllo \"wörld\" 😀", blob=bytes(range(256)), names=["a", "", "c"], ids={2**40},
        by_name={"k": Inner(label="in map", values=[1])}, inner=Inner(label="nested", values=[-1, 0, 1]),
        grid=[[1, 2], [], [3]], color=2, nested={7: [Inner(label="deep", values=[])]})
    partial = client.call("echo", value={"text": "only"})
    assert partial.text == "only" and partial.inner is None and partial.flag is None


def test_scalars_and_containers(client):
    assert client.call("add", a=-(2**31), b=2**62) == 2**62 - 2**31
    groups = client.call("groups", input={"x": [3, 1, 3], "y": []})
    assert {k: sorted(v) for k, v in groups.items()} == {"x": [1, 3], "y": []}


@pytest.mark.parametrize("key, expected", [
    ("known", "value of known"),
    ("other", "Service exception 'missing' (field 1): \"NotFound(key='other', code=404)\""),
    ("", "Service exception 'invalid' (field 2): \"Invalid(reason='empty key')\""),
])
def test_declared_exceptions(client, key, expected):
    try:
        assert client.call("lookup", key=key) == expected
    except RuntimeError as error:
        assert str(error) == expected


@pytest.mark.parametrize("method, kwargs, type_, text", [
    ("fail", {"text": "boom"}, 6, "Internal error"),
    ("missing", {}, 1, "Unknown function missing"),
])
def test_application_exceptions(client, method, kwargs, type_, text):
    with pytest.raises(korvane.ThriftApplicationException) as info:
        client.call(method, **kwargs)
    assert (info.value.type_, info.value.message) == (type_, text)
    assert client.call("add", a=1, b=1) == 2  # the connection is still in step


def test_oneway_calls(client, server):
    server.handler.notes.clear()
    assert client.call("record", note="first") is None
    assert client.call("record", note="second") is None
    # The server handles one connection in order: the reply comes after both.
    assert client.call("recorded") == ["first", "second"]
