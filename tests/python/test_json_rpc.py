"""The JSON protocol over RPC: a newer client against an older server, and
values that JSON numbers cannot hold."""

import math

import pytest

import korvane
from server_harness import Serving

JSON = korvane.ProtocolType.JSON
TRANSPORTS = [korvane.TransportType.Framed, korvane.TransportType.Buffered]

INNER = "struct Inner { 1: string s, 2: binary b, 3: list<string> names }\n"
# The server knows `greet(1: string name)`; newer clients send more.
OLD = INNER + "service Greeter { string greet(1: string name), double echo(1: double d) }"
NEW = INNER + """service Greeter {
  string greet(1: string name, 2: string extra, 3: list<string> tags, 4: map<string, Inner> inners,
               5: Inner inner, 6: binary blob),
  double echo(1: double d),
}"""


def greet(name):
    return f"hello {name}"


@pytest.mark.parametrize("transport", TRANSPORTS, ids=["framed", "buffered"])
def test_newer_client_reaches_older_server(parse, transport):
    old, new = parse(OLD), parse(NEW)
    inner = {"s": "caf\u00e9 \"quoted\"", "b": b"\xff\x00", "names": ["x", ""]}
    with Serving(old, "Greeter", {"greet": greet, "echo": lambda d: d}, transport=transport,
                 protocol=JSON) as srv:
        client = korvane.ThriftClient(new.get_service("Greeter"), "127.0.0.1", srv.port,
                                      transport=transport, protocol=JSON)
        client.set_parser(new)
        with client:
            # Each unknown argument alone, then all of them: every string
            # skipped must be taken as it stands, never decoded as Base64.
            extras = [{"extra": "not Base64!"}, {"tags": ["a", "b c", ""]}, {"inners": {"k": inner}},
                      {"inner": inner}, {"blob": b"\x00\xff"}]
            extras.append({k: v for extra in extras for k, v in extra.items()})
            for extra in extras:
                assert client.call("greet", name="ann", **extra) == "hello ann", extra
            for value in (math.inf, -math.inf, 1.5e-300):
                assert client.call("echo", d=value) == value
            assert math.isnan(client.call("echo", d=math.nan))
