"""The server in a child interpreter where it must own the process: its
own lines, Ctrl+C, exit, running out of descriptors, memory under
oversized frames; and its threads, repeated serve/stop, stop at awkward
moments, hostile connections, and the signal mask its handlers see."""

import os
import random
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import korvane
from peers import CALL, REPLY, STOP, field, frame, i32, message, wait_until
from server_harness import (PYTHON, Serving, closed_by_peer, free_port, loop_threads, read_frame, run_child,
                            thread_names)

IDL = "service Calc { i32 add(1: i32 a, 2: i32 b) }"

CHILD_PRELUDE = f"""
import socket, sys, time, korvane
from peers import wait_until
parser = korvane.ThriftParser()
parser.parse({IDL!r})
service = parser.get_service("Calc")
"""


def add_request(seq, a, b):
    return frame(message("add", CALL, seq, field(8, 1, i32(a)) + field(8, 2, i32(b)) + STOP))


def add_reply(seq, value):
    return frame(message("add", REPLY, seq, field(8, 0, i32(value)) + STOP))


@pytest.fixture
def parser(parse):
    return parse(IDL)


def test_banner_and_shutdown_lines():
    port = free_port()
    out, err, rc = run_child(CHILD_PRELUDE + f"""
server = korvane.ThriftServer(service, workers=3)
server.serve("127.0.0.1", {port})
wait_until(server.is_running)
# A client that connects and closes without sending anything: no output.
socket.create_connection(("127.0.0.1", {port})).close()
# Nor does one that sends a zero-length frame.
with socket.create_connection(("127.0.0.1", {port})) as s:
    s.sendall(bytes(4))
    assert s.recv(1) == b""
server.stop()
assert not server.is_running()
""")
    assert (out, err, rc) == (f"ThriftServer (Framed, 3 workers) listening on 127.0.0.1:{port}\nshutdown requested\n",
                              "", 0)


def test_automatic_worker_count_is_at_least_two():
    out, _, rc = run_child(CHILD_PRELUDE + """
server = korvane.ThriftServer(service, transport=korvane.TransportType.Buffered, workers=0)
server.serve("127.0.0.1", 0)  # the banner shows the port bound
print(server.port)
server.stop()
""")
    first, port = out.splitlines()[:2]
    count = int(first.split(", ")[1].split()[0])
    assert rc == 0 and count >= 2 and count <= max(2, len(os.sched_getaffinity(0)))
    assert first == f"ThriftServer (Buffered, {count} workers) listening on 127.0.0.1:{port}"


def test_connection_errors_are_printed_unless_quiet():
    port = free_port()
    out, err, rc = run_child(CHILD_PRELUDE + f"""
from peers import CALL, field, frame, i32, message
Buffered, Compact = korvane.TransportType.Buffered, korvane.ProtocolType.Compact
server = korvane.ThriftServer(service, transport=Buffered, protocol=Compact)
server.serve("127.0.0.1", {port})
wait_until(server.is_running)
with socket.create_connection(("127.0.0.1", {port})) as s:
    s.sendall(b"\\x82")
    assert s.recv(1) == b""
server.stop()
wait_until(lambda: len(__import__("os").listdir("/proc/self/task")) == 1)
server.transport = korvane.TransportType.Framed
server.protocol = korvane.ProtocolType.Binary
server.serve("127.0.0.1", {port})
wait_until(server.is_running)
for data in [
    frame(message("add", CALL, 1, field(8, 1, i32(2)))),  # ends inside the arguments: printed
    frame(message("add", CALL, 1, b"\\x07\\x00\\x01")),  # bad field type: printed
    b"\\x00\\x00\\x01\\x00" + b"x" * 10,  # input ends inside a frame: quiet
]:
    with socket.create_connection(("127.0.0.1", {port})) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        assert s.recv(1) == b""
server.stop()
""")
    assert rc == 0, err
    assert err.splitlines() == [
        "connection error: buffered RPC transport currently supports Binary and JSON protocols",
        "connection error: IO error: failed to fill whole buffer",
        "connection error: Invalid type: 7",
    ]


def test_ctrl_c_stops_the_server():
    port = free_port()
    child = subprocess.Popen([PYTHON, "-c", CHILD_PRELUDE + f"""
server = korvane.ThriftServer(service)
server.serve("127.0.0.1", {port})
wait_until(server.is_running)
try:
    print("ready", flush=True)
    time.sleep(30)
except KeyboardInterrupt:
    pass  # the interpreter sees Ctrl+C as well
wait_until(lambda: not server.is_running())
"""], env={**os.environ, "PYTHONPATH": os.pathsep.join([os.path.dirname(__file__)] + __import__("sys").path)},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().endswith(f"listening on 127.0.0.1:{port}\n")
        assert child.stdout.readline() == "ready\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert (out, err, child.returncode) == ("received Ctrl+C, shutting down\n", "", 0)


def test_exit_stops_a_server_nobody_stopped():
    port = free_port()
    out, err, rc = run_child(CHILD_PRELUDE + f"""
import gc
from peers import CALL, REPLY, STOP, field, frame, i32, message
server = korvane.ThriftServer(service)
server.register_handler("add", lambda a, b: a + b)
server.serve("127.0.0.1", {port})
wait_until(server.is_running)
del server
gc.collect()  # releasing the object does not stop the server
client = socket.create_connection(("127.0.0.1", {port}))
client.sendall(frame(message("add", CALL, 1, field(8, 1, i32(2)) + field(8, 2, i32(3)) + STOP)))
assert client.recv(100)[-5:] == bytes([0, 0, 0, 5, 0])
""")
    assert (err, rc) == ("", 0)
    assert out.splitlines()[1:] == ["shutdown requested"]


def test_loop_threads_follow_the_runtime(parser):
    async def add(a, b):
        return a + b

    assert loop_threads() == 0
    with Serving(parser, "Calc", {"add": add}, workers=2) as srv:
        wait_until(lambda: loop_threads() == 2)  # one per worker, once the hooks have run
        with srv.connect() as sock:
            sock.sendall(add_request(1, 1, 2))
            assert read_frame(sock) == add_reply(1, 3)
        # The coroutine function is called on the worker: no other thread is started.
        assert loop_threads() == 2
    assert loop_threads() == 0


def test_stop_at_awkward_moments(parser):
    baseline = len(thread_names())
    server = korvane.ThriftServer(parser.get_service("Calc"))
    port = free_port()
    server.stop()  # a stop with nothing running does not affect a later serve
    server.serve("127.0.0.1", port)
    wait_until(server.is_running)
    server.stop()
    wait_until(lambda: len(thread_names()) == baseline)
    # Stopped before the listener is bound (resolving "localhost" takes a while).
    for host in ("localhost", "127.0.0.1"):
        server.serve(host, port)
        server.stop()
        wait_until(lambda: len(thread_names()) == baseline)
        assert not server.is_running()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5)


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def test_repeated_serve_and_stop_leave_nothing_behind(parser):
    async def add(a, b):
        return a + b

    server = korvane.ThriftServer(parser.get_service("Calc"), workers=2)
    server.register_handler("add", add)
    port = free_port()
    baseline = len(thread_names())

    def cycle(seq):
        server.serve("127.0.0.1", port)
        wait_until(server.is_running)
        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
            sock.sendall(add_request(seq, seq, 1))
            assert read_frame(sock) == add_reply(seq, seq + 1)
        server.stop()
        wait_until(lambda: len(thread_names()) == baseline)

    for seq in range(10):  # warm-up: imports, allocator pools
        cycle(seq)
    before = rss_kib()
    for seq in range(100):
        cycle(seq)
    assert len(thread_names()) == baseline
    assert rss_kib() - before < 4096


def hostile(port, rng):
    """One misbehaving connection."""
    kind = rng.randrange(5)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        if kind == 0:  # garbage
            sock.sendall(rng.randbytes(rng.randrange(1, 200)))
        elif kind == 1:  # a frame cut short
            sock.sendall(add_request(1, 1, 1)[:rng.randrange(1, 20)])
        elif kind == 2:  # a huge announced length, then silence
            sock.sendall(b"\x7f\xff\xff\xff" + rng.randbytes(100))
        elif kind == 3:  # abrupt close with RST
            sock.sendall(add_request(1, 1, 1)[:10])
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        else:  # an arguments struct that never ends
            sock.sendall(frame(message("add", CALL, 1, field(12, 1, b"\x0c\x00\x01" * 100))))
        if kind != 3:
            sock.shutdown(socket.SHUT_WR)
            try:
                sock.recv(100)
            except OSError:
                pass


def test_hostile_connections_do_not_disturb_the_others(parser):
    rng = random.Random(1234)
    count = int(os.environ.get("KORVANE_HOSTILE", "1000"))
    with Serving(parser, "Calc", {"add": lambda a, b: a + b}, workers=2) as srv:
        failures = []

        def well_behaved():
            try:
                with srv.connect() as sock:
                    for seq in range(200):
                        sock.sendall(add_request(seq, seq, 2))
                        assert read_frame(sock) == add_reply(seq, seq + 2)
            except Exception as error:  # reported below
                failures.append(error)

        before = rss_kib()
        good = [threading.Thread(target=well_behaved) for _ in range(2)]
        for t in good:
            t.start()
        # Connections that announce 2 GiB, send a little and hold on.
        holding = [srv.connect() for _ in range(50)]
        for sock in holding:
            sock.sendall(b"\x7f\xff\xff\xff" + bytes(65536))
        for _ in range(count):
            hostile(srv.port, rng)
        for t in good:
            t.join(30)
        assert not failures
        assert rss_kib() - before < 64 * 1024  # nothing was reserved for the announced lengths
        for sock in holding:
            sock.close()
        with srv.connect() as sock:
            sock.sendall(add_request(7, 40, 2))
            assert read_frame(sock) == add_reply(7, 42)


class ChildServer:
    """A server in a child interpreter, driven over its stdin: each line
    is a Python expression whose value the child prints back."""

    def __init__(self, setup=""):
        body = CHILD_PRELUDE + textwrap.dedent(setup) + """
import resource
def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
server = korvane.ThriftServer(service, workers=2)
server.register_handler("add", lambda a, b: a + b)
server.serve("127.0.0.1", 0)
print(server.port, flush=True)
for line in sys.stdin:
    print(repr(eval(line)), flush=True)
server.stop()
"""
        self.proc = subprocess.Popen(
            [PYTHON, "-c", body], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join([os.path.dirname(__file__)] + sys.path)})
        banner = self.proc.stdout.readline()
        assert banner.startswith("ThriftServer"), banner + self.proc.stderr.read()
        self.port = int(self.proc.stdout.readline())

    def ask(self, expression):
        self.proc.stdin.write(expression + "\n")
        self.proc.stdin.flush()
        return eval(self.proc.stdout.readline())

    def finish(self):
        """Stops the child (its stdin ends); returns its stderr."""
        try:
            _, err = self.proc.communicate(timeout=30)
        finally:
            self.proc.kill()
        assert self.proc.returncode == 0, err
        return err

    def add(self, seq):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as sock:
            sock.sendall(add_request(seq, seq, 1))
            return read_frame(sock) == add_reply(seq, seq + 1)


def send_ignoring_close(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass  # the server closed first


def test_oversized_frames_allocate_nothing():
    child = ChildServer()
    before = child.ask("rss_kib()")
    # A 2 GiB announcement, and a complete 64 MiB frame, against the 16 MiB default.
    for data in (b"\x7f\xff\xff\xff" + bytes(65536), struct.pack(">i", 64 << 20) + bytes(64 << 20)):
        with socket.create_connection(("127.0.0.1", child.port), timeout=5) as sock:
            send_ignoring_close(sock, data)
            assert closed_by_peer(sock)
    assert child.ask("rss_kib()") - before < 50 * 1024
    assert child.add(1)
    lines = child.finish().splitlines()
    assert len(lines) == 2 and all("exceeds max_frame_size of 16777216 bytes" in line for line in lines)


def test_out_of_descriptors_backs_off_and_recovers():
    # The child may hold a few dozen descriptors: the interpreter's own, the
    # listener, the workers' and loops' wake-up descriptors.
    child = ChildServer()
    limit = child.ask("len(__import__('os').listdir('/proc/self/fd')) + 8")
    child.ask(f"resource.setrlimit(resource.RLIMIT_NOFILE, ({limit}, {limit}))")
    clients = [socket.create_connection(("127.0.0.1", child.port), timeout=5) for _ in range(3 * limit)]
    try:
        cpu = child.ask("cpu_seconds()")
        time.sleep(2)
        assert child.ask("cpu_seconds()") - cpu < 0.5  # no busy retrying
    finally:
        for sock in clients:
            sock.close()
    # Once descriptors are free again the server serves.
    deadline = time.monotonic() + 10
    while True:
        try:
            if child.add(7):
                break
        except OSError:
            pass
        assert time.monotonic() < deadline
    errors = child.finish().splitlines()
    assert errors and set(errors) == {"accept error: Too many open files"}
    assert len(errors) <= 4  # once a second at most


def test_child_processes_of_handlers_have_no_blocked_signals(parse):
    parser = parse("service Probe { string sigblk(), string asigblk() }")

    def status_line(output):
        return next(line for line in output.splitlines() if line.startswith("SigBlk:"))

    def sigblk():
        return status_line(subprocess.run(["cat", "/proc/self/status"], capture_output=True, text=True).stdout)

    async def asigblk():
        import asyncio
        proc = await asyncio.create_subprocess_exec("cat", "/proc/self/status", stdout=subprocess.PIPE)
        out, _ = await proc.communicate()
        return status_line(out.decode())

    with Serving(parser, "Probe", {"sigblk": sigblk, "asigblk": asigblk}) as srv:
        client = korvane.ThriftClient(parser.get_service("Probe"), "127.0.0.1", srv.port)
        with client:
            for method in ("sigblk", "asigblk"):
                assert client.call(method) == "SigBlk:\t0000000000000000"


def test_system_exit_in_an_async_handler_ends_only_its_call():
    out, err, rc = run_child(CHILD_PRELUDE + """
async def add(a, b):
    if a < 0:
        raise SystemExit(3)
    return a + b
server = korvane.ThriftServer(service)
server.register_handler("add", add)
server.serve("127.0.0.1", 0)
client = korvane.ThriftClient(service, "127.0.0.1", server.port)
with client:
    for _ in range(2):
        try:
            client.call("add", a=-1, b=0)
        except korvane.ThriftApplicationException as error:
            print(error.type_, error.message)
        print(client.call("add", a=1, b=2))
server.stop()
""", timeout=30)
    assert rc == 0, err
    assert out.splitlines()[1:] == ["6 SystemExit: 3", "3", "6 SystemExit: 3", "3", "shutdown requested"]
