"""ThriftClient and ThriftServer against Apache Thrift's C++ library (the
apache_cpp_peer program the test build makes from tests/peer): Binary,
standard Compact and standard JSON, framed and buffered, plain and
multiplexed."""

import subprocess
from pathlib import Path

import pytest

import korvane
from peers import plain, wait_until
from server_harness import Serving

IDL_PATH = Path(__file__).resolve().parents[1] / "peer" / "peer.thrift"
PEER = Path(korvane.__file__).resolve().parent / "apache_cpp_peer"
TIMEOUT = 30

PROTOCOLS = {
    "binary": korvane.ProtocolType.Binary,
    "compact": korvane.ProtocolType.StandardCompact,
    "json": korvane.ProtocolType.StandardJSON,
}
TRANSPORTS = {"framed": korvane.TransportType.Framed, "buffered": korvane.TransportType.Buffered}
WIRES = [(p, t) for p in PROTOCOLS for t in TRANSPORTS]
WIRE_IDS = [f"{p}-{t}" for p, t in WIRES]
# Multiplexing is a matter of names, not of the wire: the standard forms only.
MUX_WIRES = [("compact", "framed"), ("json", "buffered")]

# The value apache_cpp_peer's client sends (and expects back).
EVERYTHING = {
    "flag": True, "small": -128, "medium": -32768, "number": 2**31 - 1, "big": -(2**63), "ratio": -0.1,
    "text": "héllo \"wörld\" 😀 \\ / \n", "blob": bytes(range(256)), "names": ["a", "", "c"], "ids": [2**40],
    "by_name": {"k": {"label": "in map", "flags": []}}, "inner": {"label": "nested", "flags": [True, False, True]},
    "color": 2, "grid": [[1, 2], [], [-3]],
}


@pytest.fixture(scope="module")
def parser():
    assert PEER.exists(), f"{PEER} is missing: build the apache_cpp_peer target"
    parser = korvane.ThriftParser()
    parser.parse(IDL_PATH.read_text())
    return parser


class CppServer:
    """apache_cpp_peer serving on a free port until the block ends."""

    def __init__(self, protocol, transport, mux=False):
        argv = [str(PEER), "serve", protocol, transport] + (["mux"] if mux else [])
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("port "), f"apache_cpp_peer did not start: {line!r}"
        self.port = int(line.split()[1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(TIMEOUT)
        finally:
            self.proc.kill()
        self.proc.stdout.close()


def client_for(parser, port, protocol, transport, **kwargs):
    client = korvane.ThriftClient(parser.get_service("Peer"), "127.0.0.1", port, TRANSPORTS[transport],
                                  PROTOCOLS[protocol], timeout=TIMEOUT, **kwargs)
    client.set_parser(parser)
    return client


def exercise(client):
    """The calls of every client test: each kind of value, a declared
    exception, one-way calls and the connection still in step after them."""
    assert plain(client.call("echo", value=EVERYTHING)) == EVERYTHING
    assert plain(client.call("echo", value={"text": "only"})) == {"text": "only"}
    assert client.call("add", a=-(2**31), b=2**62) == 2**62 - 2**31
    assert client.call("lookup", key="known") == "value of known"
    with pytest.raises(RuntimeError, match="NotFound"):
        client.call("lookup", key="other")
    assert client.call("record", note="first") is None
    assert client.call("record", note="second") is None
    # One connection is served in order: the reply comes after both.
    assert client.call("recorded") == ["first", "second"]


@pytest.mark.parametrize("protocol, transport", WIRES, ids=WIRE_IDS)
def test_client_calls_cpp_server(parser, protocol, transport):
    with CppServer(protocol, transport) as server:
        with client_for(parser, server.port, protocol, transport) as client:
            exercise(client)


class NotFound(Exception):
    """Sent as the declared exception of that name, its field from the attribute."""

    def __init__(self, key):
        super().__init__(key)
        self.key = key


def serving(parser, protocol, transport, service_name=None):
    """korvane's server with the Peer service, as its own or added under
    `service_name`; the one-way notes land in the returned list."""
    notes = []

    def lookup(key):
        if key != "known":
            raise NotFound(key)
        return "value of " + key

    handlers = {"echo": lambda value: value, "add": lambda a, b: a + b, "lookup": lookup,
                "record": lambda note: notes.append(note), "recorded": lambda: list(notes)}
    if service_name is None:
        srv = Serving(parser, "Peer", handlers, transport=TRANSPORTS[transport], protocol=PROTOCOLS[protocol])
    else:
        srv = Serving(parser, "Peer", {}, transport=TRANSPORTS[transport], protocol=PROTOCOLS[protocol])
        srv.server.add_service(service_name, parser.get_service("Peer"))
        for name, handler in handlers.items():
            srv.server.register_handler(f"{service_name}:{name}", handler)
    return srv, notes


def run_cpp_client(port, protocol, transport, mux=False):
    argv = [str(PEER), "call", str(port), protocol, transport] + (["mux"] if mux else [])
    out = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT)
    assert (out.returncode, out.stdout, out.stderr) == (0, "ok\n", "")


@pytest.mark.parametrize("protocol, transport", WIRES, ids=WIRE_IDS)
def test_cpp_client_calls_server(parser, protocol, transport):
    srv, notes = serving(parser, protocol, transport)
    with srv:
        run_cpp_client(srv.port, protocol, transport)
        # The one-way calls need no reply; the server may end them after the client left.
        wait_until(lambda: len(notes) == 2)
        assert notes == ["first", "second"]


@pytest.mark.parametrize("protocol, transport", MUX_WIRES, ids=[f"{p}-{t}" for p, t in MUX_WIRES])
def test_multiplexed_both_ways(parser, protocol, transport):
    # korvane's client through Apache's TMultiplexedProcessor, which answers
    # an unknown service with a protocol-error exception named like the call.
    with CppServer(protocol, transport, mux=True) as server:
        with client_for(parser, server.port, protocol, transport, service_name="Peer") as client:
            exercise(client)
        with client_for(parser, server.port, protocol, transport, service_name="Nope") as client:
            with pytest.raises(korvane.ThriftApplicationException) as raised:
                client.call("add", a=1, b=2)
            assert raised.value.type_ == 7
            assert raised.value.message.startswith("TMultiplexedProcessor: Unknown service: Nope.")
    # Apache's TMultiplexedProtocol client against korvane's added service;
    # it checks that "Nope" is refused as an unknown method naming it.
    srv, notes = serving(parser, protocol, transport, service_name="Peer")
    with srv:
        run_cpp_client(srv.port, protocol, transport, mux=True)
        wait_until(lambda: len(notes) == 2)
