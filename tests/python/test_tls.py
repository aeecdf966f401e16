"""TLS for ThriftClient and ThriftServer, configured with ssl.SSLContext:
verification outcomes, calls in every transport and protocol, the
handshake bounded by the client's timeout, failures logged once by the
server, and Apache's Python TSSLSocket/TSSLServerSocket as peers both ways."""

import asyncio
import logging
import os
import socket
import ssl
import time

import pytest

import korvane
from peers import ApacheServer, generate_apache, quiet_apache_logs, wait_until
from server_harness import Serving
from tls_certs import client_context, server_context

IDL = "service Calc { i32 add(1: i32 a, 2: i32 b), string echo(1: string s) }"
HANDLERS = {"add": lambda a, b: a + b, "echo": lambda s: s}
LOGGER = "korvane.server"


class Handler:
    def add(self, a, b):
        return a + b

    def echo(self, s):
        return s


def serve_tls(srv, context, **options):
    srv.server.stop()
    for name, value in options.items():
        setattr(srv.server, name, value)
    srv.server.serve("127.0.0.1", 0, ssl_context=context)
    srv.port = srv.server.port


def tls_client(parser, port, context, host="localhost", **kwargs):
    return korvane.ThriftClient(parser.get_service("Calc"), host, port, ssl_context=context, timeout=5, **kwargs)


def handshake_warnings(caplog):
    return [r for r in caplog.records if r.name == LOGGER and "TLS handshake with 127.0.0.1:" in r.getMessage()]


# (client context, server context, host to connect, expected: None for a
# verified connection, else the exception class and a part of its text)
CASES = {
    "verified": (dict(), dict(), "localhost", None),
    "verified-ip-address": (dict(), dict(), "127.0.0.1", None),
    "client-cert-given": (dict(with_client_cert=True), dict(require_client_cert=True), "localhost", None),
    "wrong-host-name": (dict(), dict(name="other_host"), "localhost",
                        (ssl.SSLCertVerificationError, "Hostname mismatch")),
    "unknown-ca": (dict(), dict(name="rogue_server"), "localhost",
                   (ssl.SSLCertVerificationError, "unable to get local issuer certificate")),
    "expired": (dict(), dict(name="expired"), "localhost", (ssl.SSLCertVerificationError, "certificate has expired")),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_verification_outcomes(parse, certs, caplog, case):
    client_options, server_options, host, expected = case
    caplog.set_level(logging.INFO, logger=LOGGER)
    parser = parse(IDL)
    with Serving(parser, "Calc", HANDLERS) as srv:
        serve_tls(srv, server_context(certs, **server_options))
        client = tls_client(parser, srv.port, client_context(certs, **client_options), host=host)
        if expected is None:
            with client:
                assert client.call("add", a=40, b=2) == 42
            assert not handshake_warnings(caplog)
            return
        error, text = expected
        with pytest.raises(error, match=text) as raised:
            client.open()
        assert raised.value.verify_message and not client.is_open()
        # The server saw the client's alert, said so once, and goes on.
        wait_until(lambda: handshake_warnings(caplog))
        assert len(handshake_warnings(caplog)) == 1 and handshake_warnings(caplog)[0].levelno == logging.WARNING
        trusting = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        trusting.check_hostname, trusting.verify_mode = False, ssl.CERT_NONE
        with tls_client(parser, srv.port, trusting) as unverified:
            assert unverified.call("add", a=1, b=1) == 2


def test_client_certificate_required_and_missing(parse, certs, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    parser = parse(IDL)
    with Serving(parser, "Calc", HANDLERS) as srv:
        serve_tls(srv, server_context(certs, require_client_cert=True))
        client = tls_client(parser, srv.port, client_context(certs))
        # With TLS 1.3 the client learns of the refusal at its first read.
        with pytest.raises(OSError) as raised:
            client.open()
            client.call("add", a=1, b=2)
        assert not client.is_open()
        wait_until(lambda: handshake_warnings(caplog))
        (line,) = handshake_warnings(caplog)
        assert "certificate" in line.getMessage()
        assert isinstance(raised.value, ssl.SSLError)


class CorruptRecordPeer:
    """A TLS server that reads the first request and answers with a
    record that fails its integrity check."""

    def __init__(self, certs):
        import threading
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.context = server_context(certs)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        raw, _ = self.listener.accept()
        with self.context.wrap_socket(raw, server_side=True) as tls:
            tls.recv(65536)
            with socket.socket(fileno=os.dup(tls.fileno())) as plain:
                plain.sendall(b"\x17\x03\x03\x00\x20" + b"\x01" * 32)  # application data, 32 bytes
                plain.recv(1)  # until the client gives up

    def stop(self):
        self.listener.close()
        self.thread.join(5)


def call_over_tls(parser, port, context, kind):
    """The outcome of a call on a connection that TLS ends: (the error, is_open after)."""
    if kind == "blocking":
        client = tls_client(parser, port, context)
        client.open()
        time.sleep(0.3)  # a refusal after the handshake has arrived by now
        with pytest.raises(OSError) as raised:
            client.call("add", a=1, b=2)
        return raised.value, client.is_open()

    async def run():
        client = korvane.AsyncThriftClient(parser.get_service("Calc"), "localhost", port, ssl_context=context,
                                           timeout=5)
        await client.open()
        await asyncio.sleep(0.3)
        try:
            with pytest.raises(OSError) as raised:
                await client.call("add", a=1, b=2)
            return raised.value, client.is_open()
        finally:
            await client.close()

    return asyncio.run(run())


# (the server's refusal or fault, the ssl reason the call's error carries, more of its text)
TLS_CALL_FAILURES = {
    "client certificate required": ("TLSV13_ALERT_CERTIFICATE_REQUIRED", "load_cert_chain"),
    "corrupt record": ("BAD_RECORD_MAC", ""),
}


@pytest.mark.parametrize("kind", ["blocking", "async"])
@pytest.mark.parametrize("case", TLS_CALL_FAILURES)
def test_tls_failures_after_the_handshake_raise_ssl_errors(parse, certs, case, kind):
    reason, hint = TLS_CALL_FAILURES[case]
    parser = parse(IDL)
    # TLS 1.3: the server checks the client's certificate after the
    # client's handshake is over, so the refusal shows at the first call.
    context = client_context(certs)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    if case == "corrupt record":
        peer = CorruptRecordPeer(certs)
        try:
            error, still_open = call_over_tls(parser, peer.port, context, kind)
        finally:
            peer.stop()
        port = peer.port
    else:
        with Serving(parser, "Calc", HANDLERS) as srv:
            serve_tls(srv, server_context(certs, require_client_cert=True))
            error, still_open = call_over_tls(parser, srv.port, context, kind)
            port = srv.port
    assert isinstance(error, ssl.SSLError), repr(error)
    assert reason in error.reason and reason in str(error)
    assert f"call of 'add' to localhost:{port}" in str(error) and hint in str(error)
    assert not still_open


COMBINATIONS = [(t, p) for t in (korvane.TransportType.Framed, korvane.TransportType.Buffered)
                for p in (korvane.ProtocolType.Binary, korvane.ProtocolType.Compact, korvane.ProtocolType.JSON)
                if not (t == korvane.TransportType.Buffered and p == korvane.ProtocolType.Compact)]


@pytest.mark.parametrize("transport, protocol", COMBINATIONS, ids=lambda v: str(v).split(".")[-1])
def test_calls_in_every_transport_and_protocol(parse, certs, transport, protocol):
    parser = parse(IDL)
    with Serving(parser, "Calc", HANDLERS, transport=transport, protocol=protocol) as srv:
        serve_tls(srv, server_context(certs))
        with tls_client(parser, srv.port, client_context(certs), transport=transport, protocol=protocol) as client:
            assert client.call("add", a=2, b=3) == 5
            big = "ü" * 150_000  # many TLS records each way
            assert client.call("echo", s=big) == big
            assert client.call("add", a=-1, b=1) == 0


def test_handshake_bounded_by_timeout_and_idle_timeout(parse, certs, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    parser = parse(IDL)
    # A peer that accepts and never answers the ClientHello.
    with socket.socket() as mute:
        mute.bind(("127.0.0.1", 0))
        mute.listen()
        client = tls_client(parser, mute.getsockname()[1], client_context(certs))
        client.timeout = 0.3
        with pytest.raises(TimeoutError):
            client.open()
        assert not client.is_open()
    # A peer that connects to a TLS server and never starts the handshake.
    with Serving(parser, "Calc", HANDLERS) as srv:
        serve_tls(srv, server_context(certs), idle_timeout=0.3)
        silent = srv.connect()
        silent.settimeout(5)
        assert silent.recv(1) == b""  # closed by the server
        silent.close()
        wait_until(lambda: handshake_warnings(caplog))
        assert "timed out" in handshake_warnings(caplog)[0].getMessage()


def test_argument_checks(parse, certs):
    parser = parse(IDL)
    service = parser.get_service("Calc")
    with pytest.raises(TypeError, match="ssl_context"):
        korvane.ThriftClient(service, "localhost", 1, ssl_context="yes")
    with pytest.raises(ValueError, match="server_hostname"):
        korvane.ThriftClient(service, "localhost", 1, server_hostname="localhost")
    server = korvane.ThriftServer(service)
    with pytest.raises(TypeError, match="ssl_context"):
        server.serve("127.0.0.1", 0, ssl_context=object())
    with pytest.raises(ssl.SSLError, match="PROTOCOL_TLS_CLIENT"):  # a context made for clients cannot serve
        server.serve("127.0.0.1", 0, ssl_context=client_context(certs))
    assert not server.is_running()
    # check_hostname needs a name: a Unix socket client must give one.
    client = korvane.ThriftClient(service, "", 0, unix_socket="/nonexistent", ssl_context=client_context(certs))
    with pytest.raises(ValueError, match="server_hostname"):
        client.open()


@pytest.fixture(scope="module")
def apache(tmp_path_factory):
    return generate_apache(IDL, tmp_path_factory.mktemp("apache_tls_peer"), "tls_peer")


@pytest.mark.filterwarnings("ignore:ssl.match_hostname:DeprecationWarning")
def test_apache_tls_client_calls_thrift_server(parse, certs, apache):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TSSLSocket, TTransport

    _, calc = apache
    parser = parse(IDL)
    with Serving(parser, "Calc", HANDLERS) as srv:
        serve_tls(srv, server_context(certs, require_client_cert=True))
        sock = TSSLSocket.TSSLSocket("localhost", srv.port, ssl_context=client_context(certs, with_client_cert=True))
        sock.setTimeout(5000)
        transport = TTransport.TFramedTransport(sock)
        transport.open()
        try:
            client = calc.Client(TBinaryProtocol.TBinaryProtocol(transport))
            assert client.add(20, 22) == 42
            assert client.echo("x" * 100_000) == "x" * 100_000
        finally:
            transport.close()


def test_thrift_client_calls_apache_tls_server(parse, certs, apache):
    from thrift.transport import TSSLSocket

    quiet_apache_logs()
    _, calc = apache
    listener = TSSLSocket.TSSLServerSocket("127.0.0.1", 0, ssl_context=server_context(certs))
    with ApacheServer(calc, Handler(), server_socket=listener) as peer:
        with tls_client(parse(IDL), peer.port, client_context(certs)) as client:
            assert client.call("add", a=1, b=2) == 3
            assert client.call("echo", s="y" * 100_000) == "y" * 100_000
