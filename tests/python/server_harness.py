"""Helpers for the ThriftServer tests: a server on a free 127.0.0.1 port that
is stopped, and whose threads have ended, when the block ends; raw framed
sockets; a child-process runner that captures the server's own lines."""

import os
import socket
import struct
import subprocess
import sys
import textwrap
import time

import korvane
from peers import TIMEOUT, wait_until

PYTHON = sys.executable  # children run the interpreter (and module build) under test
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    # The banner shows the port given to serve(), so tests pick one first.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def thread_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # ended meanwhile
    return names


def loop_threads():
    # "korvane-python-loop" as the kernel keeps it: its first 15 bytes.
    return thread_names().count("korvane-python-")


class Serving:
    """`with Serving(parser, "Svc", handlers, ...) as srv:` serves on srv.port."""

    def __init__(self, parser, service, handlers, transport=korvane.TransportType.Framed,
                 protocol=korvane.ProtocolType.Binary, workers=2):
        self.baseline = len(thread_names())
        self.server = korvane.ThriftServer(parser.get_service(service), transport=transport,
                                           workers=workers, protocol=protocol)
        self.server.set_parser(parser)
        for name, handler in handlers.items():
            self.server.register_handler(name, handler)
        self.port = 0

    def __enter__(self):
        self.server.serve("127.0.0.1", self.port)  # returns once the listener is bound
        assert self.server.is_running()
        self.port = self.server.port
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.server.stop()
        assert not self.server.is_running()
        # Every worker, blocking-pool and loop thread ends.
        wait_until(lambda: len(thread_names()) <= self.baseline)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def read_frame(sock):
    (length,) = struct.unpack(">i", recv_exactly(sock, 4))
    return struct.pack(">i", length) + recv_exactly(sock, length)


def closed_by_peer(sock):
    """True when the peer closed without sending anything more."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def run_child(body, timeout=30, stdin=None):
    """Runs `body` (Python source) in a child interpreter with korvane and the
    test helpers importable; returns (stdout, stderr, returncode)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + sys.path)
    proc = subprocess.run([PYTHON, "-c", textwrap.dedent(body)], env=env, capture_output=True, text=True,
                          timeout=timeout, input=stdin)
    return proc.stdout, proc.stderr, proc.returncode


def wait_for(predicate, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True
