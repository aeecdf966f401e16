"""ThriftServer under real use: workers that serve whichever connection is
ready, a handler calling its own server, prompt stops with calls in flight,
serve() that reports a failed bind, the bound port, the frame limit, and the
server's output going through sys.stdout, sys.stderr and logging."""

import asyncio
import errno
import gc
import logging
import re
import socket
import threading
import time
import weakref

import pytest

import korvane
from peers import CALL, REPLY, STOP, field, frame, i32, message, string, wait_until
from server_harness import Serving, closed_by_peer, read_frame, run_child, thread_names

IDL = """
service Calc {
  i32 add(1: i32 a, 2: i32 b),
  i32 nested(1: i32 a),
  i32 slow(1: i32 hundredths),
  i32 aslow(1: i32 hundredths),
  i32 fail(),
}
"""


@pytest.fixture
def parser(parse):
    return parse(IDL)


def call(name, seq, *args):
    body = b"".join(field(8, i + 1, i32(v)) for i, v in enumerate(args)) + STOP
    return frame(message(name, CALL, seq, body))


def result(name, seq, value):
    return frame(message(name, REPLY, seq, field(8, 0, i32(value)) + STOP))


def sleeping(hundredths):
    time.sleep(hundredths / 100)
    return hundredths


async def asleeping(hundredths):
    await asyncio.sleep(hundredths / 100)
    return hundredths


def test_a_handler_can_call_its_own_server(parser):
    box = {}

    def nested(a):
        client = korvane.ThriftClient(parser.get_service("Calc"), "127.0.0.1", box["port"])
        with client:
            return client.call("add", a=a, b=1) * 10

    with Serving(parser, "Calc", {"add": lambda a, b: a + b, "nested": nested}, workers=2) as srv:
        box["port"] = srv.port
        with srv.connect() as sock:
            sock.sendall(call("nested", 1, 4))
            assert read_frame(sock) == result("nested", 1, 50)


def test_a_fresh_connection_does_not_wait_behind_a_busy_worker(parser):
    with Serving(parser, "Calc", {"add": lambda a, b: a + b, "slow": sleeping}, workers=2) as srv:
        # Connections made before the busy one, so that a round-robin
        # dealing would put the fresh one behind it.
        with srv.connect() as busy, srv.connect() as fresh:
            busy.sendall(call("slow", 1, 150))
            time.sleep(0.1)
            start = time.monotonic()
            fresh.sendall(call("add", 2, 1, 2))
            assert read_frame(fresh) == result("add", 2, 3)
            assert time.monotonic() - start < 1.0
            assert read_frame(busy) == result("slow", 1, 150)


def eof_within(sock, seconds):
    """True when the peer closes `sock` within `seconds` (without a reply)."""
    sock.settimeout(seconds)
    try:
        return closed_by_peer(sock)
    except socket.timeout:
        return False


@pytest.mark.parametrize("slow", ["slow", "aslow"])
def test_stop_with_a_stuck_handler_and_an_idle_client(parser, slow):
    handlers = {"add": lambda a, b: a + b, "slow": sleeping, "aslow": asleeping}
    srv = Serving(parser, "Calc", handlers, workers=2)
    with srv:
        with srv.connect() as idle, srv.connect() as stuck:
            idle.sendall(call("add", 1, 1, 1))
            assert read_frame(idle) == result("add", 1, 2)
            stuck.sendall(call(slow, 2, 400))  # four seconds
            time.sleep(0.1)
            start = time.monotonic()
            srv.server.stop()
            assert time.monotonic() - start < 0.5
            assert eof_within(idle, 0.5)
            assert eof_within(stuck, 2.0)  # after the grace period, before the handler returns
            with pytest.raises(OSError):
                socket.create_connection(("127.0.0.1", srv.port), timeout=1).close()


STUCK_CHILD = f"""
import logging, sys, threading, time, korvane
logging.basicConfig(stream=sys.stderr, format="%(name)s %(levelname)s %(message)s")
parser = korvane.ThriftParser()
parser.parse({IDL!r})
released = threading.Event()

def stuck(hundredths):
    released.wait()  # a plain handler that does not return
    print("handler returned", flush=True)
    return 1

server = korvane.ThriftServer(parser.get_service("Calc"), workers=2)
server.register_handler("slow", stuck)
server.register_handler("add", lambda a, b: a + b)
server.serve("127.0.0.1", 0)
client = korvane.ThriftClient(parser.get_service("Calc"), "127.0.0.1", server.port, timeout=30)
client.open()


def stuck_call():
    try:
        client.call("slow", hundredths=1)
    except OSError:
        pass  # the connection ends with the stop


threading.Thread(target=stuck_call, daemon=True).start()
time.sleep(0.3)
"""

# How the script ends once its handler is stuck: whatever it does, it ends
# within bounds and says which handler was left running.
STUCK_ENDINGS = {
    "stop and wait": """
start = time.monotonic()
server.stop()
print("stopped", server.wait(10), round(time.monotonic() - start), flush=True)
server.serve("127.0.0.1", 0)  # the object serves again
other = korvane.ThriftClient(parser.get_service("Calc"), "127.0.0.1", server.port, timeout=5)
other.open()
print("sum", other.call("add", a=1, b=2), flush=True)
other.close()
server.stop()
""",
    "exit while serving": "print('exiting', flush=True)",
    "the handler returns later": """
server.stop()
print("stopped", server.wait(10), flush=True)
released.set()
time.sleep(0.5)
""",
}


@pytest.mark.parametrize("ending", STUCK_ENDINGS)
def test_a_plain_handler_that_never_returns_is_left_behind(ending):
    out, err, rc = run_child(STUCK_CHILD + STUCK_ENDINGS[ending], timeout=40)
    assert rc == 0, err
    assert re.search(r"korvane\.server WARNING .*'slow'", err), err
    if ending == "stop and wait":
        stopped = re.search(r"stopped True (\d+)", out)
        assert stopped and int(stopped.group(1)) <= 5, out
        assert "sum 3" in out
    if ending == "the handler returns later":
        assert "stopped True" in out and "handler returned" in out


def test_an_async_handler_that_blocks_its_first_step_is_left_behind():
    # Its first step runs on the worker that read the call (or, when the
    # loop's thread was busy at that moment, on that thread).
    child = STUCK_CHILD.replace("def stuck(hundredths):", "async def stuck(hundredths):")
    out, err, rc = run_child(child + STUCK_ENDINGS["stop and wait"], timeout=40)
    assert rc == 0, err
    assert re.search(r"korvane\.server WARNING .*('slow'|loop thread still busy)", err), err
    assert "stopped True" in out and "sum 3" in out


@pytest.mark.parametrize("slow", ["slow", "aslow"])
def test_a_call_in_flight_at_stop_gets_its_reply(parser, slow, caplog):
    srv = Serving(parser, "Calc", {"slow": sleeping, "aslow": asleeping}, workers=2)
    with srv:
        with srv.connect() as sock:
            sock.sendall(call(slow, 1, 50))
            time.sleep(0.1)
            srv.server.stop()
            assert read_frame(sock) == result(slow, 1, 50)
            assert eof_within(sock, 1.0)  # no further call is taken
    gc.collect()
    assert "Task was destroyed" not in caplog.text


def test_async_handlers_cut_off_by_stop_are_cancelled_and_awaited(parser, caplog):
    events = []

    async def aslow(hundredths):
        try:
            await asyncio.sleep(hundredths)
        except asyncio.CancelledError:
            events.append("cancelled")
            raise
        finally:
            events.append("finally")
        return hundredths

    gc.collect()
    with Serving(parser, "Calc", {"aslow": aslow}, workers=2) as srv:
        with srv.connect() as sock:
            sock.sendall(call("aslow", 1, 30))
            time.sleep(0.1)
            srv.server.stop()
            assert eof_within(sock, 3.0)
    gc.collect()
    assert events == ["cancelled", "finally"]
    assert "Task was destroyed" not in caplog.text
    assert not caplog.records  # a cancellation by the server is no handler failure


@pytest.mark.parametrize("host, errno_", [
    ("no-such-host.invalid", None),  # resolution fails
    ("127.0.0.1", errno.EADDRINUSE),
])
def test_serve_raises_when_it_cannot_bind(parser, host, errno_, capsys):
    server = korvane.ThriftServer(parser.get_service("Calc"))
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        with pytest.raises(OSError) as raised:
            server.serve(host, port)
    assert str(raised.value).split("] ")[-1].startswith(f"bind error on {host}:{port}: ")
    assert raised.value.errno == errno_
    assert not server.is_running() and server.port == 0
    out, err = capsys.readouterr()
    assert err == "" and "listening on" not in out  # no banner for a server that never listened
    # The object is usable afterwards.
    server.serve("127.0.0.1", 0)
    try:
        assert server.is_running() and server.port != 0
    finally:
        server.stop()


@pytest.mark.parametrize("host, shown", [
    ("127.0.0.1", "127.0.0.1"),
    ("::1", "[::1]"),
    ("localhost", None),  # the address it resolved to
])
def test_the_banner_shows_the_bound_address(parser, capsys, host, shown):
    server = korvane.ThriftServer(parser.get_service("Calc"), workers=2)
    try:
        server.serve(host, 0)
    except OSError:
        pytest.skip(f"{host} cannot be bound here")
    try:
        out, port = capsys.readouterr().out, server.port
    finally:
        server.stop()
    [banner] = [line for line in out.splitlines() if line.startswith("ThriftServer")]
    address = banner.rsplit(" ", 1)[-1]
    assert banner.startswith("ThriftServer (Framed, 2 workers) listening on ")
    assert address in [f"{host}:{port}" for host in ([shown] if shown else ["127.0.0.1", "[::1]"])]


def test_port_follows_the_listener(parser):
    server = korvane.ThriftServer(parser.get_service("Calc"))
    server.register_handler("add", lambda a, b: a + b)
    assert server.port == 0
    with pytest.raises(AttributeError):
        server.port = 1
    server.serve("127.0.0.1", 0)
    port = server.port
    assert server.is_running() and port != 0
    with pytest.raises(RuntimeError, match="server already running"):
        server.serve("127.0.0.1", 0)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(call("add", 1, 2, 3))
        assert read_frame(sock) == result("add", 1, 5)
    server.stop()
    assert server.port == 0 and not server.is_running()


def test_stop_then_serve_on_one_port(parser):
    baseline = len(thread_names())
    server = korvane.ThriftServer(parser.get_service("Calc"), workers=2)
    server.register_handler("add", lambda a, b: a + b)
    server.serve("127.0.0.1", 0)
    port = server.port
    for seq in range(10):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
            sock.sendall(call("add", seq, seq, 1))
            assert read_frame(sock) == result("add", seq, seq + 1)
            server.stop()  # with a connection still open
        server.serve("127.0.0.1", port)
        assert server.is_running() and server.port == port
    server.stop()
    wait_until(lambda: len(thread_names()) <= baseline)


def test_a_second_serve_while_the_first_starts_is_refused(parser):
    server = korvane.ThriftServer(parser.get_service("Calc"))
    outcomes = []

    def start():
        try:
            server.serve("localhost", 0)  # resolving takes a moment
            outcomes.append("served")
        except RuntimeError as error:
            outcomes.append(str(error))

    threads = [threading.Thread(target=start) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    try:
        assert sorted(outcomes) == ["served", "server already running"]
        assert server.is_running()
    finally:
        server.stop()


def test_handlers_are_released_soon_after_stop(parser):
    class Captured:
        pass

    captured = Captured()
    ref = weakref.ref(captured)
    server = korvane.ThriftServer(parser.get_service("Calc"))
    server.register_handler("add", lambda a, b, c=captured: a + b)
    del captured
    server.serve("127.0.0.1", 0)
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
        sock.sendall(call("add", 1, 1, 1))
        read_frame(sock)
    server.register_handler("add", lambda a, b: 0)  # only the stopped server holds it now
    server.stop()
    deadline = time.monotonic() + 1.0
    while ref() is not None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert ref() is None


def test_many_connects_are_accepted_quickly(parser):
    with Serving(parser, "Calc", {"add": lambda a, b: a + b}, workers=2) as srv:
        start = time.monotonic()
        for _ in range(3000):
            socket.create_connection(("127.0.0.1", srv.port), timeout=5).close()
        # Without drops a connect takes microseconds; one SYN retry is 1 s.
        assert time.monotonic() - start < 10
        held = [socket.create_connection(("127.0.0.1", srv.port), timeout=5) for _ in range(400)]
        for sock in held:
            sock.close()
        with srv.connect() as sock:
            sock.sendall(call("add", 1, 1, 2))
            assert read_frame(sock) == result("add", 1, 3)


def server_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "korvane.server" and r.levelno == logging.WARNING]


def test_frame_limit(parser, caplog):
    caplog.set_level(logging.WARNING, logger="korvane.server")
    with Serving(parser, "Calc", {"add": lambda a, b: a + b}, workers=2) as srv:
        assert srv.server.max_frame_size == 16 * 1024 * 1024
        for announced in (0x7FFFFFFF, 16 * 1024 * 1024 + 1):
            with srv.connect() as sock:
                sock.sendall(i32(announced) + bytes(1000))
                assert closed_by_peer(sock)
        with srv.connect() as sock:
            sock.sendall(call("add", 1, 1, 2))
            assert read_frame(sock) == result("add", 1, 3)
    # The second, of the same kind within a second, is counted in a last
    # line when the server stops (logged itself if a second has passed).
    first, last = server_warnings(caplog)
    assert first.startswith(f"connection error: frame of {0x7FFFFFFF} bytes from 127.0.0.1:")
    assert last.replace("1 more of this kind not logged, the last: ", "").startswith(
        f"connection error: frame of {16 * 1024 * 1024 + 1} bytes from 127.0.0.1:")
    for line in (first, last):
        assert line.endswith(" exceeds max_frame_size of 16777216 bytes")


def test_connection_errors_are_logged_once_a_second_per_kind(parser, caplog):
    caplog.set_level(logging.WARNING, logger="korvane.server")
    with Serving(parser, "Calc", {"add": lambda a, b: a + b}, workers=2) as srv:
        for data in [b"\x12\x34\x56\x78" * 3] * 30 + [frame(message("add", CALL, 1, b"\x07\x00\x01"))] * 20:
            with srv.connect() as sock:
                sock.sendall(frame(data) if len(data) == 12 else data)  # bad versions, then bad field types
                assert closed_by_peer(sock)
        time.sleep(1.1)
        with srv.connect() as sock:  # a second later, logged at once with the count
            sock.sendall(frame(b"\x12\x34\x56\x78" * 3))
            assert closed_by_peer(sock)
    lines = server_warnings(caplog)
    # Each error is logged or counted exactly once, in a line per second
    # and kind at most (more lines only when the run took seconds).
    counted = {"Bad version: 0x12345678": 0, "Invalid type: 7": 0}
    for line in lines:
        held = re.fullmatch(r"connection error: (\d+) more of this kind not logged, the last: (.*)", line)
        if held:
            counted[held[2]] += int(held[1])
            continue
        logged = re.fullmatch(r"connection error: (.*?)( \(and (\d+) more of this kind not logged since the last\))?",
                              line)
        counted[logged[1]] += 1 + int(logged[3] or 0)
    assert counted == {"Bad version: 0x12345678": 31, "Invalid type: 7": 20}
    assert lines[0] == "connection error: Bad version: 0x12345678"
    assert any("(and " in line for line in lines) and len(lines) < 10


def test_max_frame_size_applies_to_the_next_serve(parser):
    server = korvane.ThriftServer(parser.get_service("Calc"))
    server.register_handler("add", lambda a, b: a + b)
    request = call("add", 1, 1, 2)
    server.max_frame_size = len(request) - 4
    assert server.max_frame_size == len(request) - 4
    server.serve("127.0.0.1", 0)
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as sock:
            sock.sendall(request + request)  # exactly at the limit, two in one read
            assert read_frame(sock) == result("add", 1, 3)
            assert read_frame(sock) == result("add", 1, 3)
            sock.sendall(frame(message("add", CALL, 4, field(11, 9, string("x" * 20)) + STOP)))  # larger
            assert closed_by_peer(sock)
    finally:
        server.stop()


@pytest.mark.parametrize("value, exc", [
    (0, ValueError), (-1, ValueError), (-2**70, ValueError), (2**64, OverflowError),
    ("1", TypeError), (1.0, TypeError), (None, TypeError),
])
def test_max_frame_size_rejects(parser, value, exc):
    server = korvane.ThriftServer(parser.get_service("Calc"))
    with pytest.raises(exc):
        server.max_frame_size = value
    assert server.max_frame_size == 16 * 1024 * 1024
    server.max_frame_size = 2**64 - 1  # no limit
    assert server.max_frame_size == 2**64 - 1


def test_output_goes_through_sys_streams_and_logging(parser, capsys, caplog):
    def fail():
        raise ValueError("deliberate")

    caplog.set_level(logging.WARNING, logger="korvane.server")
    with Serving(parser, "Calc", {"fail": fail}, workers=3) as srv:
        with srv.connect() as sock:
            sock.sendall(call("fail", 1))
            read_frame(sock)
        with srv.connect() as sock:
            sock.sendall(frame(b"\x80\x01\x00\x01"))  # ends inside the header
            sock.shutdown(socket.SHUT_WR)
            assert closed_by_peer(sock)
        with srv.connect() as sock:
            sock.sendall(frame(message("add", CALL, 1, b"\x07\x00\x01")))  # bad field type
            assert closed_by_peer(sock)
    out, err = capsys.readouterr()
    # An earlier test's server may still be printing its last line when
    # this one starts: only what follows this server's banner is its own.
    banner = f"ThriftServer (Framed, 3 workers) listening on 127.0.0.1:{srv.port}\n"
    assert out[out.index(banner):] == banner + "shutdown requested\n"
    assert err == ""
    [record, warning] = [r for r in caplog.records if r.name == "korvane.server"]
    assert warning.levelno == logging.WARNING and warning.getMessage() == "connection error: Invalid type: 7"
    assert record.levelno == logging.ERROR and "'fail'" in record.getMessage()
    assert record.exc_info[0] is ValueError and "deliberate" in caplog.text and "Traceback" in caplog.text


def test_async_calls_without_a_loop_fail_alone_and_retry(parse, monkeypatch, capsys):
    parser = parse("service S { i32 add(1: i32 a, 2: i32 b), i32 aadd(1: i32 a, 2: i32 b) }")

    async def aadd(a, b):
        return a + b

    def no_loop():
        raise RuntimeError("no loops today")

    monkeypatch.setattr(asyncio, "new_event_loop", no_loop)
    with Serving(parser, "S", {"add": lambda a, b: a + b, "aadd": aadd}) as srv:
        client = korvane.ThriftClient(parser.get_service("S"), "127.0.0.1", srv.port)
        with client:
            assert client.call("add", a=1, b=2) == 3
            with pytest.raises(korvane.ThriftApplicationException) as raised:
                client.call("aadd", a=1, b=2)
            assert (raised.value.type_, raised.value.message) == (6, "RuntimeError: no loops today")
            monkeypatch.undo()
            assert client.call("aadd", a=1, b=2) == 3  # the loop is made on demand
    assert "python asyncio worker init error: RuntimeError: no loops today" in capsys.readouterr().err
