"""ThriftClient and ThriftServer over Unix domain sockets: calls both ways,
the socket file's life (stale, in use, not a socket, removed by stop(),
permissions from the umask), and Apache's Python TSocket/TServerSocket as
peers."""

import os
import pathlib
import socket
import stat

import pytest

import korvane
from peers import ApacheServer, generate_apache
from server_harness import Serving

IDL = "service Calc { i32 add(1: i32 a, 2: i32 b), string echo(1: string s) }"
HANDLERS = {"add": lambda a, b: a + b, "echo": lambda s: s}


class Handler:
    def add(self, a, b):
        return a + b

    def echo(self, s):
        return s


@pytest.fixture
def sock_path(tmp_path):
    return tmp_path / "calc.sock"


def unix_client(parser, path, **kwargs):
    return korvane.ThriftClient(parser.get_service("Calc"), "", 0, unix_socket=path, timeout=5, **kwargs)


@pytest.mark.parametrize("as_type", [str, pathlib.Path, os.fsencode], ids=["str", "pathlike", "bytes"])
@pytest.mark.parametrize("transport", [korvane.TransportType.Framed, korvane.TransportType.Buffered])
def test_calls_over_unix_socket(parse, sock_path, as_type, transport):
    parser = parse(IDL)
    with Serving(parser, "Calc", HANDLERS, transport=transport) as srv:
        srv.server.stop()
        srv.server.serve("", 0, unix_socket=as_type(sock_path))
        assert srv.server.is_running() and srv.server.port == 0
        assert stat.S_ISSOCK(os.lstat(sock_path).st_mode)
        with unix_client(parser, as_type(sock_path), transport=transport) as client:
            assert client.call("add", a=40, b=2) == 42
            assert client.call("echo", s="x" * 100_000) == "x" * 100_000
    assert not sock_path.exists()  # removed by stop()


def serve_unix(parser, path):
    server = korvane.ThriftServer(parser.get_service("Calc"))
    for name, handler in HANDLERS.items():
        server.register_handler(name, handler)
    server.serve("", 0, unix_socket=path)
    return server


def test_socket_file_left_by_a_dead_server_is_replaced(parse, sock_path):
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(sock_path))
    stale.close()  # the file stays, nothing listens
    parser = parse(IDL)
    server = serve_unix(parser, sock_path)
    try:
        with unix_client(parser, sock_path) as client:
            assert client.call("add", a=1, b=2) == 3
    finally:
        server.stop()
    assert not sock_path.exists()


def test_path_of_a_live_server_or_a_plain_file_is_refused_and_kept(parse, sock_path, tmp_path):
    parser = parse(IDL)
    live = serve_unix(parser, sock_path)
    try:
        with pytest.raises(OSError) as raised:
            serve_unix(parser, sock_path)
        assert raised.value.errno == 98 and "Address already in use" in str(raised.value)
        with unix_client(parser, sock_path) as client:  # the first server still answers
            assert client.call("add", a=2, b=2) == 4
    finally:
        live.stop()

    plain = tmp_path / "notes.txt"
    plain.write_text("keep me")
    with pytest.raises(OSError) as raised:
        serve_unix(parser, plain)
    assert str(plain) in str(raised.value) and "not a socket" in str(raised.value)
    assert plain.read_text() == "keep me"


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_socket_file_permissions_follow_the_umask(parse, sock_path, umask):
    parser = parse(IDL)
    old = os.umask(umask)
    try:
        server = serve_unix(parser, sock_path)
    finally:
        os.umask(old)
    try:
        assert stat.S_IMODE(os.lstat(sock_path).st_mode) == 0o777 & ~umask
    finally:
        server.stop()


def test_client_errors_name_the_path(parse, sock_path):
    parser = parse(IDL)
    client = unix_client(parser, sock_path)
    with pytest.raises(OSError) as raised:
        client.open()
    assert str(raised.value).startswith(f"connect to {sock_path}: ")
    assert not client.is_open()
    with pytest.raises(TypeError):
        unix_client(parser, 3)
    with pytest.raises(ValueError):
        unix_client(parser, "a\0b")


@pytest.fixture(scope="module")
def apache(tmp_path_factory):
    return generate_apache(IDL, tmp_path_factory.mktemp("apache_unix_peer"), "unix_peer")


def test_apache_unix_client_and_server(parse, apache, sock_path, tmp_path):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSocket, TTransport

    _, calc = apache
    parser = parse(IDL)
    server = serve_unix(parser, sock_path)
    try:
        sock = TSocket.TSocket(unix_socket=str(sock_path))
        sock.setTimeout(5000)
        transport = TTransport.TFramedTransport(sock)
        transport.open()
        try:
            assert calc.Client(TBinaryProtocol.TBinaryProtocol(transport)).add(20, 22) == 42
        finally:
            transport.close()
    finally:
        server.stop()

    apache_path = str(tmp_path / "apache.sock")
    with ApacheServer(calc, Handler(), server_socket=TSocket.TServerSocket(unix_socket=apache_path)):
        with unix_client(parser, apache_path) as client:
            assert client.call("echo", s="über") == "über"
