"""ThriftServer's idle_timeout and max_connections: argument checks, idle and
slow peers closed (and logged once) while a busy handler is not, and new
connections held back at the limit until one ends."""

import logging
import socket
import threading
import time

import pytest

import korvane
from peers import CALL, REPLY, frame, i32, message, wait_until
from server_harness import Serving

IDL = "service Svc { i32 add(1: i32 a, 2: i32 b), void nap(1: double seconds) }"
HANDLERS = {"add": lambda a, b: a + b, "nap": lambda seconds: time.sleep(seconds)}
LOGGER = "korvane.server"


def add_request(seq):
    body = bytes([8]) + (1).to_bytes(2, "big") + i32(20) + bytes([8]) + (2).to_bytes(2, "big") + i32(22) + b"\0"
    return frame(message("add", CALL, seq, body))


@pytest.mark.parametrize("name, value, error", [
    ("idle_timeout", "1", TypeError), ("idle_timeout", True, TypeError), ("idle_timeout", 0, ValueError),
    ("idle_timeout", -1.5, ValueError), ("idle_timeout", float("nan"), ValueError),
    ("max_connections", 1.0, TypeError), ("max_connections", True, TypeError), ("max_connections", "2", TypeError),
    ("max_connections", 0, ValueError), ("max_connections", -3, ValueError),
])
def test_invalid_limits_are_refused(parse, name, value, error):
    service = parse(IDL).get_service("Svc")
    with pytest.raises(error, match=name):
        korvane.ThriftServer(service, **{name: value})
    server = korvane.ThriftServer(service)
    with pytest.raises(error, match=name):
        setattr(server, name, value)
    assert getattr(server, name) is None


def test_limits_read_back(parse):
    server = korvane.ThriftServer(parse(IDL).get_service("Svc"), idle_timeout=2, max_connections=8)
    assert (server.idle_timeout, server.max_connections) == (2.0, 8)
    server.idle_timeout, server.max_connections = 0.25, None
    assert (server.idle_timeout, server.max_connections) == (0.25, None)
    with pytest.raises(TypeError):
        korvane.ThriftServer(parse(IDL).get_service("Svc"), "Framed", 1, None, 2.0)  # keyword-only


def closed_within(sock, seconds):
    """Reads until the server closes; returns the seconds it took, or None."""
    start = time.monotonic()
    sock.settimeout(seconds)
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return None
    except ConnectionResetError:
        pass
    return time.monotonic() - start


def test_idle_and_slow_peers_are_closed_busy_handler_is_not(parse, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with Serving(parse(IDL), "Svc", HANDLERS) as srv:
        srv.server.stop()
        srv.server.idle_timeout = 0.3
        srv.server.serve("127.0.0.1", 0)
        srv.port = srv.server.port

        silent = srv.connect()  # says nothing at all
        slow = srv.connect()  # sends a request one byte at a time, too slowly
        request = add_request(1)
        stop_dripping = threading.Event()

        def drip():
            for byte in request:
                if stop_dripping.wait(0.1):
                    return
                try:
                    slow.send(bytes([byte]))
                except OSError:
                    return

        dripper = threading.Thread(target=drip)
        dripper.start()
        try:
            # A handler that runs longer than idle_timeout still gets its reply.
            client = korvane.ThriftClient(parse(IDL).get_service("Svc"), "127.0.0.1", srv.port, timeout=10)
            with client:
                client.call("nap", seconds=0.8)
                assert client.call("add", a=1, b=2) == 3
            for sock in (silent, slow):
                took = closed_within(sock, 5)
                assert took is not None and took < 3
        finally:
            stop_dripping.set()
            dripper.join()
            silent.close()
            slow.close()
        wait_until(lambda: len([r for r in caplog.records if r.name == LOGGER]) >= 2)
        closings = [r for r in caplog.records if r.name == LOGGER and "idle_timeout" in r.getMessage()]
        assert len(closings) == 2 and all(r.levelno == logging.INFO for r in closings)
        assert all("closed connection from 127.0.0.1:" in r.getMessage() for r in closings)


def test_max_connections_holds_new_ones_back_until_one_ends(parse, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    parser = parse(IDL)
    with Serving(parser, "Svc", HANDLERS) as srv:
        srv.server.stop()
        srv.server.max_connections = 1
        srv.server.serve("127.0.0.1", 0)
        srv.port = srv.server.port

        first = korvane.ThriftClient(parser.get_service("Svc"), "127.0.0.1", srv.port, timeout=5)
        first.open()
        assert first.call("add", a=1, b=1) == 2
        second = srv.connect()  # waits in the backlog: no reply yet
        second.sendall(add_request(7))
        second.settimeout(0.5)
        with pytest.raises(socket.timeout):
            second.recv(1)
        first.close()  # room again: the waiting connection is served
        second.settimeout(5)
        reply = second.recv(4096)
        assert reply[4:8] == i32(-0x7FFF0000 | REPLY) and reply.endswith(i32(42) + b"\0")
        second.close()
        limit_lines = [r for r in caplog.records if "max_connections (1) reached" in r.getMessage()]
        assert len(limit_lines) >= 1 and limit_lines[0].levelno == logging.INFO
