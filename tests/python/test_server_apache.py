"""Apache Thrift's Python client (classes generated at test time) calling
ThriftServer, framed and buffered, with the Binary, standard Compact and
standard JSON protocols."""

import asyncio

import pytest

import korvane
from peers import generate_apache
from server_harness import Serving

IDL = """
exception NotFound { 1: string message }
struct Point { 1: i32 x, 2: i32 y, 3: list<string> tags }
service Geo {
  i32 add(1: i32 a, 2: i32 b),
  Point echo(1: Point p),
  Point aecho(1: Point p),
  i32 find(1: string key) throws (1: NotFound nf),
  i32 afind(1: string key) throws (1: NotFound nf),
  oneway void fire(1: i32 a),
  i32 missing(),
}
"""
# The server's service lacks `missing`: the Apache client can still call it.
SERVER_IDL = IDL.replace("  i32 missing(),\n", "")


class NotFound(Exception):
    pass


def find(key):
    raise NotFound(f"no {key}")


async def afind(key):
    await asyncio.sleep(0)
    raise NotFound(f"no {key}")


async def aecho(p):
    return p


HANDLERS = {"add": lambda a, b: a + b, "echo": lambda p: p, "aecho": aecho, "find": find, "afind": afind,
            "fire": lambda a: None}


@pytest.fixture(scope="module")
def apache(tmp_path_factory):
    return generate_apache(IDL, tmp_path_factory.mktemp("apache_server_peer"), "server_peer")


def apache_protocols():
    from thrift.protocol import TBinaryProtocol, TCompactProtocol, TJSONProtocol

    Protocol = korvane.ProtocolType
    return {
        "binary-pure": (Protocol.Binary, TBinaryProtocol.TBinaryProtocol),
        "binary-accelerated": (Protocol.Binary, TBinaryProtocol.TBinaryProtocolAccelerated),
        "std-compact-pure": (Protocol.StandardCompact, TCompactProtocol.TCompactProtocol),
        "std-compact-accelerated": (Protocol.StandardCompact, TCompactProtocol.TCompactProtocolAccelerated),
        "std-json": (Protocol.StandardJSON, TJSONProtocol.TJSONProtocol),
    }


@pytest.mark.parametrize("framed", [True, False], ids=["framed", "buffered"])
@pytest.mark.parametrize("peer_protocol", list(apache_protocols()))
def test_apache_client_calls_thrift_server(parse, apache, framed, peer_protocol):
    from thrift.Thrift import TApplicationException
    from thrift.transport import TSocket, TTransport

    ttypes, geo = apache
    ours, theirs = apache_protocols()[peer_protocol]
    transport_type = korvane.TransportType.Framed if framed else korvane.TransportType.Buffered
    with Serving(parse(SERVER_IDL), "Geo", HANDLERS, transport=transport_type, protocol=ours) as srv:
        sock = TSocket.TSocket("127.0.0.1", srv.port)
        sock.setTimeout(5000)
        transport = TTransport.TFramedTransport(sock) if framed else TTransport.TBufferedTransport(sock)
        protocol = theirs(transport)
        client = geo.Client(protocol)
        transport.open()
        try:
            assert client.add(40, 2) == 42
            point = ttypes.Point(x=1, y=-2, tags=["a", "ü"])
            assert client.echo(point) == point
            assert client.aecho(point) == point
            for call in (client.find, client.afind):
                with pytest.raises(ttypes.NotFound) as raised:
                    call("k")
                assert raised.value.message == "NotFound: no k"
            client.fire(1)
            with pytest.raises(TApplicationException) as raised:
                client.missing()
            assert (raised.value.type, raised.value.message) == (1, "Unknown method: missing")
            assert client.add(1, 1) == 2
        finally:
            transport.close()
