"""Several services on one port, named "service:method" on the wire, as
Apache's TMultiplexedProtocol and TMultiplexedProcessor do it: korvane's
client and server against Apache's, both directions."""

import asyncio
import logging

import pytest

import korvane
from peers import ApacheServer, generate_apache, quiet_apache_logs
from server_harness import Serving

IDL = """
service Calc { i32 add(1: i32 a, 2: i32 b) }
service Echo { string echo(1: string s), oneway void drop(1: string s) }
"""
PROTOCOLS = [korvane.ProtocolType.Binary, korvane.ProtocolType.StandardCompact, korvane.ProtocolType.StandardJSON]
IDS = ["binary", "std-compact", "std-json"]


@pytest.fixture(scope="module")
def apache(tmp_path_factory):
    quiet_apache_logs()
    import importlib

    _, calc = generate_apache(IDL, tmp_path_factory.mktemp("mux"), "mux_peer")
    return calc, importlib.import_module("mux_peer.Echo")  # a submodule of the package now imported


class EchoHandler:
    def __init__(self):
        self.dropped = []

    def echo(self, s):
        return s.upper()

    def drop(self, s):
        self.dropped.append(s)


class CalcHandler:
    def add(self, a, b):
        return a + b


@pytest.fixture
def korvane_server(parse):
    """Calc as the server's own service, Echo added under "Echo" and Calc
    again under "Calc2"."""
    parser = parse(IDL)

    def _serve(protocol, transport):
        srv = Serving(parser, "Calc", {"add": lambda a, b: a + b}, transport=transport, protocol=protocol)
        srv.server.add_service("Echo", parser.get_service("Echo"))
        srv.server.add_service("Calc2", parser.get_service("Calc"))
        srv.server.register_handler("Echo:echo", lambda s: s.upper())
        srv.server.register_handler("Calc2:add", lambda a, b: a * b)
        return srv

    return _serve


@pytest.mark.parametrize("framed", [True, False], ids=["framed", "buffered"])
@pytest.mark.parametrize("protocol", PROTOCOLS, ids=IDS)
def test_apache_multiplexed_client_calls_thrift_server(apache, korvane_server, protocol, framed):
    from thrift.protocol import TMultiplexedProtocol
    from thrift.Thrift import TApplicationException
    from thrift.transport import TSocket, TTransport

    from peers import apache_protocol_factory

    calc, echo = apache
    transport_type = korvane.TransportType.Framed if framed else korvane.TransportType.Buffered
    with korvane_server(protocol, transport_type) as srv:
        sock = TSocket.TSocket("127.0.0.1", srv.port)
        sock.setTimeout(5000)
        transport = TTransport.TFramedTransport(sock) if framed else TTransport.TBufferedTransport(sock)
        wire = apache_protocol_factory(protocol).getProtocol(transport)
        transport.open()
        try:
            assert echo.Client(TMultiplexedProtocol.TMultiplexedProtocol(wire, "Echo")).echo("hi") == "HI"
            assert calc.Client(TMultiplexedProtocol.TMultiplexedProtocol(wire, "Calc2")).add(6, 7) == 42
            assert calc.Client(wire).add(6, 7) == 13  # no prefix: the server's own service
            with pytest.raises(TApplicationException) as raised:
                echo.Client(TMultiplexedProtocol.TMultiplexedProtocol(wire, "Nope")).echo("x")
            assert (raised.value.type, raised.value.message) == (1, "Unknown service: Nope")
            assert calc.Client(wire).add(1, 1) == 2  # still in step
        finally:
            transport.close()


@pytest.mark.parametrize("framed", [True, False], ids=["framed", "buffered"])
@pytest.mark.parametrize("protocol", PROTOCOLS, ids=IDS)
def test_client_calls_apache_multiplexed_processor(parse, apache, protocol, framed):
    from thrift.TMultiplexedProcessor import TMultiplexedProcessor

    calc, echo = apache
    processor = TMultiplexedProcessor()
    echo_handler = EchoHandler()
    processor.registerProcessor("Echo", echo.Processor(echo_handler))
    processor.registerProcessor("Calc", calc.Processor(CalcHandler()))
    parser = parse(IDL)
    transport = korvane.TransportType.Framed if framed else korvane.TransportType.Buffered
    with ApacheServer(None, None, framed=framed, protocol=protocol, processor=processor) as server:
        client = korvane.ThriftClient(parser.get_service("Echo"), "127.0.0.1", server.port, transport, protocol,
                                      service_name="Echo")
        other = korvane.ThriftClient(parser.get_service("Calc"), "127.0.0.1", server.port, transport, protocol)
        other.service_name = "Calc"
        with client, other:
            assert client.service_name == "Echo"
            assert client.call("echo", s="hi") == "HI"
            assert client.call("drop", s="gone") is None
            assert other.call("add", a=2, b=3) == 5
            assert client.call("echo", s="again") == "AGAIN"
        assert echo_handler.dropped == ["gone"]


def test_unknown_service_and_method_names(korvane_server, parse):
    parser = parse(IDL)
    with korvane_server(korvane.ProtocolType.Binary, korvane.TransportType.Framed) as srv:
        client = korvane.ThriftClient(parser.get_service("Echo"), "127.0.0.1", srv.port, service_name="Nope")
        with client:
            with pytest.raises(korvane.ThriftApplicationException) as raised:
                client.call("echo", s="x")
            assert (raised.value.type_, raised.value.message) == (1, "Unknown service: Nope")
            # The reply carries the bare name, which answers the call; the
            # connection stays in step.
            client.service_name = "Echo"
            assert client.call("echo", s="x") == "X"
            client.service_name = "Calc2"
            with pytest.raises(korvane.ThriftApplicationException) as raised:
                client.call("echo", s="x")
            assert (raised.value.type_, raised.value.message) == (1, "Unknown method: Calc2:echo")
            client.service_name = None
            with pytest.raises(korvane.ThriftApplicationException) as raised:
                client.call("echo", s="x")
            assert raised.value.message == "Unknown method: echo"


@pytest.mark.parametrize("value, error", [
    ("", ValueError), (3, TypeError),
])
def test_service_name_values(parse, value, error):
    parser = parse(IDL)
    with pytest.raises(error):
        korvane.ThriftClient(parser.get_service("Echo"), "127.0.0.1", 1, service_name=value)
    client = korvane.ThriftClient(parser.get_service("Echo"), "127.0.0.1", 1)
    assert client.service_name is None
    with pytest.raises(error):
        client.service_name = value
    server = korvane.ThriftServer(parser.get_service("Calc"))
    with pytest.raises(ValueError):
        server.add_service("a:b", parser.get_service("Echo"))


@pytest.mark.parametrize("framed", [True, False], ids=["framed", "buffered"])
@pytest.mark.parametrize("protocol", PROTOCOLS, ids=IDS)
def test_unknown_service_at_apache_multiplexed_processor(parse, apache, protocol, framed):
    # Apache's Python processor raises instead of answering and its server
    # drops the connection: the call fails at once with the end of input,
    # not after the time limit, and the client is left closed.
    from thrift.TMultiplexedProcessor import TMultiplexedProcessor

    _, echo = apache
    processor = TMultiplexedProcessor()
    processor.registerProcessor("Echo", echo.Processor(EchoHandler()))
    parser = parse(IDL)
    transport = korvane.TransportType.Framed if framed else korvane.TransportType.Buffered
    with ApacheServer(None, None, framed=framed, protocol=protocol, processor=processor) as server:
        with korvane.ThriftClient(parser.get_service("Echo"), "127.0.0.1", server.port, transport, protocol,
                                  timeout=20, service_name="Nope") as client:
            with pytest.raises(OSError, match="failed to fill whole buffer|early eof|unexpected end of file") as raised:
                client.call("echo", s="x")
            assert not isinstance(raised.value, TimeoutError)
            assert not client.is_open()


def test_failed_handler_is_logged_under_its_service_name(parse, caplog):
    # Two services with a method of the same name: the log says which one failed.
    def fail(**kwargs):
        raise ValueError("no")

    async def fail_later(**kwargs):
        await asyncio.sleep(0)
        raise ValueError("no")

    parser = parse(IDL)
    with Serving(parser, "Calc", {"add": fail}) as srv:
        srv.server.stop()
        srv.server.add_service("Calc2", parser.get_service("Calc"))
        srv.server.add_service("Echo", parser.get_service("Echo"))
        srv.server.register_handler("Calc2:add", fail)
        srv.server.register_handler("Echo:echo", fail_later)
        srv.server.serve("127.0.0.1", 0)
        calls = [("Calc", None, "add", dict(a=1, b=2)), ("Calc", "Calc2", "add", dict(a=1, b=2)),
                 ("Echo", "Echo", "echo", dict(s="x"))]
        with caplog.at_level(logging.ERROR, logger="korvane.server"):
            for service, name, method, arguments in calls:
                with korvane.ThriftClient(parser.get_service(service), "127.0.0.1", srv.server.port, timeout=5,
                                          service_name=name) as client:
                    with pytest.raises(korvane.ThriftApplicationException, match="ValueError: no"):
                        client.call(method, **arguments)
    logged = [r.getMessage() for r in caplog.records if r.name == "korvane.server" and r.levelno == logging.ERROR]
    assert logged == ["handler for 'add' failed", "handler for 'Calc2:add' failed", "handler for 'Echo:echo' failed"]
