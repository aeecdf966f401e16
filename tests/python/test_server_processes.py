"""Several server processes on one port: serve(reuse_port=True) and
korvane.serve_processes, whose supervisor runs in a child interpreter of
its own session, so that Ctrl+C can go to its whole process group."""

import collections
import errno
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import korvane
from peers import wait_until
from server_harness import HERE, PYTHON, Serving, thread_names

IDL = "service Who { i32 pid() }"
TIMEOUT = 30

SUPERVISOR = """
import logging, os, sys, threading, korvane
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")
parser = korvane.ThriftParser()
parser.parse({idl!r})

def serving():
    server = korvane.ThriftServer(parser.get_service("Who"))
    server.register_handler("pid", os.getpid)
    return server

def failing():
    raise ValueError("no configuration")

def stopping_itself():
    server = serving()
    threading.Timer(0.5, server.stop).start()
    return server

def not_a_server():
    return 42

try:
    korvane.serve_processes({factory}, "127.0.0.1", {port}, {processes})
    print("returned", flush=True)
except Exception as e:
    print("raised", type(e).__name__, e, flush=True)
try:
    os.waitpid(-1, os.WNOHANG)
    print("children left")
except ChildProcessError:
    print("no children")
"""


@pytest.fixture
def shared_port():
    # A port held for the test: bound with SO_REUSEPORT but not listening, so
    # the servers can bind it too and no connection is ever queued here.
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


def state_of(pid):
    """The process state letter, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return sorted(found)


def gone(pid):
    return state_of(pid) in (None, "Z")


class Supervisor:
    """serve_processes in a child interpreter that leads its own session."""

    def __init__(self, tmp_path, port, processes=2, factory="serving"):
        self.processes = processes
        self.port = port
        self.out_path, self.err_path = tmp_path / "out", tmp_path / "err"
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
        script = SUPERVISOR.format(idl=IDL, factory=factory, port=port, processes=processes)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([PYTHON, "-c", textwrap.dedent(script)], env=env, stdout=out, stderr=err,
                                         start_new_session=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def err(self):
        return self.err_path.read_text()

    def verdict(self):
        """The supervisor's own lines, without those of the servers."""
        return [line for line in self.out_path.read_text().splitlines()
                if line.startswith(("returned", "raised", "no children", "children left"))]

    def wait_ready(self):
        line = f"INFO {self.processes} server processes listening on 127.0.0.1:{self.port}"
        wait_until(lambda: line in self.err() or self.proc.poll() is not None, timeout=TIMEOUT)
        assert line in self.err(), self.err()
        children = children_of(self.proc.pid)
        assert len(children) == self.processes
        return children

    def finish(self):
        return self.proc.wait(timeout=TIMEOUT)


def call_pids(port, connections=200):
    """The pid that answered each of `connections` new connections."""
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    service = parser.get_service("Who")
    answered = collections.Counter()
    for _ in range(connections):
        client = korvane.ThriftClient(service, "127.0.0.1", port)
        client.open()
        try:
            answered[client.call("pid")] += 1
        finally:
            client.close()
    return answered


@pytest.mark.parametrize("stop", ["SIGTERM to the supervisor", "Ctrl+C to the process group"])
def test_processes_share_the_port_and_all_stop(tmp_path, shared_port, stop):
    with Supervisor(tmp_path, shared_port, processes=2) as supervisor:
        children = supervisor.wait_ready()
        answered = call_pids(shared_port)
        # Every process took some of the connections, and only they did.
        assert sorted(answered) == children and min(answered.values()) > 0, answered
        if stop.startswith("SIGTERM"):
            os.kill(supervisor.proc.pid, signal.SIGTERM)
        else:
            os.killpg(supervisor.proc.pid, signal.SIGINT)
        assert supervisor.finish() == 0, supervisor.err()
        assert supervisor.verdict() == ["returned", "no children"], supervisor.err()
        # Every child ended by itself with status 0: nothing was reported.
        assert "WARNING" not in supervisor.err() and "ERROR" not in supervisor.err(), supervisor.err()
        assert all(gone(pid) for pid in children)


@pytest.mark.parametrize("factory, report, logged", [
    ("serving", "was killed by signal 9 (SIGKILL)", None),
    ("failing", "exited with status 1", "ValueError: no configuration"),
    ("not_a_server", "exited with status 1", "TypeError: factory() must return a ThriftServer, not 'int'"),
    ("stopping_itself", "exited with status 0", None),  # stopped, but not by the supervisor
])
def test_a_child_that_ends_is_reported_and_the_others_stop(tmp_path, shared_port, factory, report, logged):
    with Supervisor(tmp_path, shared_port, processes=2, factory=factory) as supervisor:
        if factory == "serving":
            children = supervisor.wait_ready()
            os.kill(children[0], signal.SIGKILL)
        assert supervisor.finish() == 0, supervisor.err()
        err = supervisor.err()
        first, rest = supervisor.verdict()
        assert first.startswith("raised RuntimeError server process ") and first.endswith(report), err
        pid = int(first.split()[4])
        assert f"ERROR server process {pid} {report}; stopping the other server processes" in err
        if factory == "serving":
            assert pid == children[0]
        if logged:
            assert f"ERROR server process {pid} failed" in err and logged in err
        assert rest == "no children"


def test_children_stop_when_the_supervisor_is_killed(tmp_path, shared_port):
    with Supervisor(tmp_path, shared_port, processes=2) as supervisor:
        children = supervisor.wait_ready()
        os.kill(supervisor.proc.pid, signal.SIGKILL)
        supervisor.proc.wait(timeout=TIMEOUT)
        wait_until(lambda: all(gone(pid) for pid in children), timeout=TIMEOUT)


@pytest.mark.parametrize("args, error, text", [
    ((42, "127.0.0.1", 9090, 2), TypeError, "argument 'factory': 'int' object is not callable"),
    ((list, b"127.0.0.1", 9090, 2), TypeError, "argument 'host'"),
    ((list, "127.0.0.1", 0, 2), ValueError, "argument 'port': the processes need a port given in advance"),
    ((list, "127.0.0.1", 70000, 2), OverflowError, "argument 'port'"),
    ((list, "127.0.0.1", 9090, 0), ValueError, "argument 'processes': must be at least 1"),
    ((list, "127.0.0.1", 9090, -1), OverflowError, "argument 'processes'"),
])
def test_serve_processes_arguments(args, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        korvane.serve_processes(*args)


def test_serve_processes_refuses_to_fork_a_running_server(parse):
    parser = parse(IDL)
    with Serving(parser, "Who", {"pid": os.getpid}):
        with pytest.raises(RuntimeError, match="must start before any server runs in this process"):
            korvane.serve_processes(list, "127.0.0.1", 9090, 2)


def test_reuse_port_lets_servers_share_a_port(parse, shared_port):
    parser = parse(IDL)
    baseline = len(thread_names())
    first = korvane.ThriftServer(parser.get_service("Who"))
    second = korvane.ThriftServer(parser.get_service("Who"))
    try:
        first.serve("127.0.0.1", shared_port, reuse_port=True)
        second.serve("127.0.0.1", shared_port, reuse_port=True)
        assert first.port == second.port == shared_port
        third = korvane.ThriftServer(parser.get_service("Who"))
        # Without it the port is taken.
        with pytest.raises(OSError, match=f"bind error on 127.0.0.1:{shared_port}") as raised:
            third.serve("127.0.0.1", shared_port)
        assert raised.value.errno == errno.EADDRINUSE
        with pytest.raises(TypeError, match="argument 'reuse_port': 'int' object is not an instance of 'bool'"):
            third.serve("127.0.0.1", shared_port, reuse_port=1)
        with pytest.raises(TypeError, match="takes 2 positional arguments"):
            third.serve("127.0.0.1", shared_port, True)
        with pytest.raises(ValueError, match="argument 'reuse_port': applies to TCP ports, not to a Unix socket"):
            third.serve("127.0.0.1", 0, unix_socket="/tmp/unused.sock", reuse_port=True)
    finally:
        first.stop()
        second.stop()
        wait_until(lambda: len(thread_names()) <= baseline)
