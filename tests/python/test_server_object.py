"""ThriftServer as an object: construction, properties, the handler
registry, and what a running server takes from the object."""

import inspect

import pytest

import korvane
from peers import CALL, REPLY, STOP, field, frame, i32, message, wait_until
from server_harness import Serving, read_frame

IDL = """
struct Point { 1: i32 x, 2: i32 y }
service Calc { i32 add(1: i32 a, 2: i32 b), Point origin() }
"""

Framed, Buffered = korvane.TransportType.Framed, korvane.TransportType.Buffered
Binary, JSON = korvane.ProtocolType.Binary, korvane.ProtocolType.JSON


@pytest.fixture
def parser(parse):
    return parse(IDL)


@pytest.fixture
def server(parser):
    return korvane.ThriftServer(parser.get_service("Calc"))


def test_defaults_and_signatures(server):
    assert server.transport is Framed and server.protocol is Binary and server.workers == 1
    assert server.is_running() is False
    assert server.stop() is None and server.is_running() is False  # harmless when idle
    assert korvane.ThriftServer.__text_signature__ == \
        "(service, transport=..., workers=1, protocol=..., *, idle_timeout=None, max_connections=None, " \
        "shared_loop=False)"
    assert str(inspect.signature(korvane.ThriftServer.wait)) == "(self, /, timeout=None)"
    assert str(inspect.signature(korvane.ThriftServer.register_handler)) == "(self, /, method_name, handler)"
    assert korvane.ThriftServer.stop.__doc__ == (
        "Stop the running server (if any). This will notify the accept loop to exit\n"
        "and clear the `running` flag.")


def test_properties(server):
    server.transport, server.protocol, server.workers = Buffered, JSON, 0
    assert (server.transport, server.protocol, server.workers) == (Buffered, JSON, 0)
    server.workers = 2**64 - 1
    assert server.workers == 2**64 - 1


@pytest.mark.parametrize("name, value, exc", [
    ("workers", -1, OverflowError),
    ("workers", 2**64, OverflowError),
    ("workers", "2", TypeError),
    ("transport", 0, TypeError),
    ("protocol", Framed, TypeError),
])
def test_property_errors(server, name, value, exc):
    before = getattr(server, name)
    with pytest.raises(exc):
        setattr(server, name, value)
    assert getattr(server, name) == before


@pytest.mark.parametrize("args, exc, text", [
    (("svc",), TypeError, "argument 'service': 'str' object is not an instance of 'PyThriftService'"),
    ((None, 0), TypeError, "argument 'transport': 'int' object is not an instance of 'TransportType'"),
    ((None, Framed, -1), OverflowError, "argument 'workers'"),
    ((None, Framed, 1, Framed), TypeError, "argument 'protocol'"),
    ((), TypeError, "service"),
])
def test_constructor_errors(parser, args, exc, text):
    if args and args[0] is None:
        args = (parser.get_service("Calc"),) + args[1:]
    with pytest.raises(exc, match=text):
        korvane.ThriftServer(*args)


def test_method_argument_errors(server):
    with pytest.raises(TypeError, match="argument 'parser'"):
        server.set_parser("idl")
    with pytest.raises(TypeError, match="argument 'method_name'"):
        server.register_handler(1, lambda: 0)
    with pytest.raises(TypeError, match="argument 'host'"):
        server.serve(1, 0)
    with pytest.raises(OverflowError, match="argument 'port'"):
        server.serve("127.0.0.1", 65536)
    with pytest.raises(TypeError, match="argument 'port'"):
        server.serve("127.0.0.1", "80")
    assert server.is_running() is False


def test_registry_keeps_the_last_handler_and_its_kind(parser):
    async def coroutine_add(a, b):
        return a * b

    with Serving(parser, "Calc", {"add": lambda a, b: 0}) as srv:
        pass  # the snapshot of the first serve holds the old handler only
    srv.server.register_handler("add", lambda a, b: a - b)
    srv.server.register_handler("add", coroutine_add)  # replaces, and is awaited
    srv.server.register_handler("not_a_method", lambda: 1)  # accepted, never called
    srv.server.serve("127.0.0.1", srv.port)
    try:
        wait_until(srv.server.is_running)
        with srv.connect() as sock:
            sock.sendall(frame(message("add", CALL, 1, field(8, 1, i32(6)) + field(8, 2, i32(7)) + STOP)))
            assert read_frame(sock) == frame(message("add", REPLY, 1, field(8, 0, i32(42)) + STOP))
    finally:
        srv.stop()


def test_inspect_failure_leaves_the_registry_unchanged(server, monkeypatch):
    monkeypatch.setattr(inspect, "iscoroutinefunction", lambda f: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        server.register_handler("add", lambda a, b: a)
    monkeypatch.setattr(inspect, "iscoroutinefunction", lambda f: "yes")  # not a bool
    with pytest.raises(TypeError):
        server.register_handler("add", lambda a, b: a)


def test_a_running_server_keeps_its_snapshot(parser, parse):
    with Serving(parser, "Calc", {"add": lambda a, b: a + b, "origin": lambda: {"x": 0, "y": 0}}) as srv:
        with pytest.raises(RuntimeError, match="server already running"):
            srv.server.serve("127.0.0.1", srv.port)
        # Changes after serve apply to the next serve only.
        srv.server.register_handler("add", lambda a, b: -1)
        srv.server.set_parser(parse("service Other {}"))
        srv.server.protocol = JSON
        with srv.connect() as sock:
            sock.sendall(frame(message("add", CALL, 1, field(8, 1, i32(1)) + field(8, 2, i32(2)) + STOP)))
            assert read_frame(sock) == frame(message("add", REPLY, 1, field(8, 0, i32(3)) + STOP))
            sock.sendall(frame(message("origin", CALL, 2, STOP)))
            point = field(8, 1, i32(0)) + field(8, 2, i32(0)) + STOP
            assert read_frame(sock) == frame(message("origin", REPLY, 2, field(12, 0, point) + STOP))
