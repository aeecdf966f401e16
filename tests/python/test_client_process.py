"""ThriftClient cases that need a process of their own: interpreter exit
while threads are inside call(), Ctrl-C, and the descriptors a client
holds."""

import os
import subprocess
import sys
import textwrap

PYTHON = sys.executable  # children run the interpreter (and module build) under test
HERE = os.path.dirname(os.path.abspath(__file__))

# A child's prelude: an answering peer on a daemon thread that echoes each
# request's name and sequence id with the i32 result 1, and a factory of
# clients on it.
PRELUDE = """
import os, signal, socket, struct, sys, threading, time
import korvane
from peers import REPLY, STOP, field, frame, i32, message

parser = korvane.ThriftParser()
parser.parse("service S { i32 add(1: i32 a), i32 wait() }")

def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError
        data += chunk
    return data

def answer(conn, silent):
    with conn:
        try:
            while True:
                (length,) = struct.unpack(">i", recv_exactly(conn, 4))
                request = recv_exactly(conn, length)
                (name_length,) = struct.unpack(">i", request[4:8])
                name = request[8:8 + name_length].decode()
                (seq,) = struct.unpack(">i", request[8 + name_length:12 + name_length])
                if not silent:
                    conn.sendall(frame(message(name, REPLY, seq, field(8, 0, i32(1)) + STOP)))
        except (ConnectionError, OSError):
            pass

def start_peer(silent=False):
    listener = socket.create_server(("127.0.0.1", 0))
    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=answer, args=(conn, silent), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]

def new_client(port):
    client = korvane.ThriftClient(parser.get_service("S"), "127.0.0.1", port)
    client.open()
    return client
"""


def run_child(body, timeout=60):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([HERE] + sys.path)}
    proc = subprocess.run([PYTHON, "-c", PRELUDE + textwrap.dedent(body)], env=env, capture_output=True, text=True,
                          timeout=timeout)
    return proc.stdout, proc.stderr, proc.returncode


def test_exit_while_daemon_threads_are_calling():
    # Threads that wait for the interpreter lock when exit begins would be
    # ended inside our frames; the process must end with its own status.
    body = """
    port = start_peer()
    calls = [0]
    def loop():
        client = new_client(port)
        while True:
            assert client.call("add", a=1) == 1
            calls[0] += 1
    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    while calls[0] < 200:
        time.sleep(0.001)
    """
    for _ in range(20):
        out, err, rc = run_child(body)
        assert (rc, err) == (0, "")


def test_ctrl_c_ends_a_call_to_a_silent_peer():
    # SIGINT to the process interrupts the wait itself; SIGINT that lands on
    # another thread is noticed between the slices of the wait.
    body = """
    port = start_peer(silent=True)
    client = new_client(port)
    for target in ("process", "other thread"):
        client.open()
        def interrupt():
            time.sleep(0.2)
            if target == "process":
                os.kill(os.getpid(), signal.SIGINT)
            else:
                signal.pthread_kill(threading.get_ident(), signal.SIGINT)
        helper = threading.Thread(target=interrupt)
        helper.start()
        started = time.monotonic()
        try:
            client.call("wait")
        except KeyboardInterrupt:
            print(target, time.monotonic() - started < 5, client.is_open())
        helper.join()
    """
    out, err, rc = run_child(body)
    assert (out, err, rc) == ("process True False\nother thread True False\n", "", 0)


def test_one_close_on_exec_descriptor_per_client():
    body = """
    port = start_peer(silent=True)
    def fds():
        # The listing's own descriptor is gone once it has been read.
        return {int(fd) for fd in os.listdir("/proc/self/fd") if os.path.exists(f"/proc/self/fd/{fd}")}
    def ports(fd):
        try:
            with socket.fromfd(fd, socket.AF_INET, socket.SOCK_STREAM) as s:
                return s.getsockname()[1], s.getpeername()[1]
        except OSError:
            return None, None
    before = fds()
    clients = [korvane.ThriftClient(parser.get_service("S"), "127.0.0.1", port) for _ in range(10)]
    assert fds() == before  # nothing until open()
    for client in clients:
        client.open()
    added = fds() - before
    ours = [fd for fd in added if ports(fd)[1] == port]
    peers_ends = [fd for fd in added if ports(fd)[0] == port]
    print(len(ours), len(added) - len(peers_ends), any(os.get_inheritable(fd) for fd in ours))
    for client in clients:
        client.close()
    print(sum(ports(fd)[1] == port for fd in fds()))
    """
    out, err, rc = run_child(body)
    assert (out, err, rc) == ("10 10 False\n0\n", "", 0)


# A peer whose add() answers with its argument, so that a reply meant for
# another process or call shows.
ECHO = """
import gc
def echo(conn):
    with conn:
        try:
            while True:
                (length,) = struct.unpack(">i", recv_exactly(conn, 4))
                request = recv_exactly(conn, length)
                (name_length,) = struct.unpack(">i", request[4:8])
                at = 8 + name_length
                (seq,) = struct.unpack(">i", request[at:at + 4])
                (a,) = struct.unpack(">i", request[at + 7:at + 11])
                conn.sendall(frame(message("add", REPLY, seq, field(8, 0, i32(a)) + STOP)))
        except (ConnectionError, OSError):
            pass

def start_echo():
    listener = socket.create_server(("127.0.0.1", 0))
    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=echo, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]
"""


def test_a_forked_child_leaves_the_parents_connection_alone():
    # The child finds its inherited client closed and may reopen it; the
    # parent goes on calling on its connection meanwhile and after the child
    # has ended, whether the child called, dropped its client or just exited.
    body = ECHO + textwrap.dedent("""
    import warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running, from 3.12 on
    port = start_echo()
    client = new_client(port)
    assert client.call("add", a=-1) == -1
    children = {}
    for how in ("calls", "drops", "exits"):
        pid = os.fork()
        if pid == 0:
            if how == "calls":
                ok = not client.is_open()
                try:
                    client.call("add", a=1)
                    ok = False
                except OSError as error:
                    ok = ok and "not open" in str(error)
                client.open()
                ok = ok and all(client.call("add", a=i) == i for i in range(300))
                client.close()
                os._exit(0 if ok else 1)
            if how == "drops":
                del client
                gc.collect()
                os._exit(0)
            sys.exit(0)  # the interpreter's own exit, client and all
        children[how] = pid
    wrong = sum(client.call("add", a=1000 + i) != 1000 + i for i in range(300))
    statuses = {how: os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for how, pid in children.items()}
    print(wrong, statuses, client.call("add", a=7), client.is_open())
    """)
    out, err, rc = run_child(body)
    assert (out, err, rc) == ("0 {'calls': 0, 'drops': 0, 'exits': 0} 7 True\n", "", 0)


def test_a_signal_handler_calling_the_busy_client_fails_at_once():
    # The interrupted call holds the client's turn on this thread; waiting
    # for it would never end.
    body = """
    port = start_peer(silent=True)
    client = new_client(port)
    client.timeout = 10
    def handler(signum, frame):
        try:
            client.call("add", a=1)
        except RuntimeError as error:
            print("handler:", error)
        raise KeyboardInterrupt
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    started = time.monotonic()
    try:
        client.call("wait")
    except KeyboardInterrupt:
        print("ended", time.monotonic() - started < 5)
    """
    out, err, rc = run_child(body, timeout=30)
    assert (out, err, rc) == (
        "handler: ThriftClient is already in a call on this thread (a signal handler cannot call the client "
        "whose call it interrupted)\nended True\n", "", 0)
