"""async def handlers under real use: tasks held until they are done, a
context of its own for every call, awaitables whatever returned them, a
loop a handler puts in debug mode, tasks that ignore cancellation, forked
children, calls back into the server, and one loop shared by all calls."""

import asyncio
import contextvars
import functools
import gc
import logging
import os
import signal
import subprocess
import sys
import threading
import time
import weakref

import pytest

import korvane
from server_harness import HERE, PYTHON, Serving, run_child

IDL = "service Calc { i32 add(1: i32 a, 2: i32 b), i32 probe(1: i32 a) }"

VAR = contextvars.ContextVar("VAR", default="unset")


@pytest.fixture
def parser(parse):
    return parse(IDL)


def child_env():
    return {**os.environ, "PYTHONPATH": os.pathsep.join([HERE] + sys.path)}


def client_for(parser, srv):
    client = korvane.ThriftClient(parser.get_service("Calc"), "127.0.0.1", srv.port, timeout=10)
    client.open()
    return client


def test_a_task_waiting_on_what_only_it_holds_survives_a_collection(parser):
    # The event is reachable only through the waiting task: a garbage
    # collection during the wait must not destroy the task.
    waiting = weakref.WeakSet()

    async def probe(a):
        event = asyncio.Event()
        waiting.add(event)
        await event.wait()
        return a

    def release():
        while not waiting:
            time.sleep(0.005)
        gc.collect()
        for event in list(waiting):
            event._loop.call_soon_threadsafe(event.set)

    with Serving(parser, "Calc", {"probe": probe}, workers=2) as srv, client_for(parser, srv) as client:
        for a in range(3):
            helper = threading.Thread(target=release)
            helper.start()
            assert client.call("probe", a=a) == a
            helper.join()
            waiting.clear()


def test_every_call_runs_in_a_fresh_copy_of_the_serve_context(parser):
    # A value set before serve() is seen by every call; what a call sets is
    # seen by no other call, plain or async, before or after an await.
    def add(a, b):
        seen = VAR.get()
        VAR.set(f"left by add {a}")
        return len(seen)

    async def probe(a):
        if a:
            await asyncio.sleep(0)
        seen = VAR.get()
        VAR.set(f"left by probe {a}")
        return len(seen)

    token = VAR.set("serve")
    try:
        with Serving(parser, "Calc", {"add": add, "probe": probe}, workers=1) as srv:
            VAR.set("changed after serve")
            with client_for(parser, srv) as client:
                for _ in range(3):
                    assert client.call("add", a=1, b=0) == len("serve")
                    assert client.call("probe", a=0) == len("serve")
                    assert client.call("probe", a=1) == len("serve")
    finally:
        VAR.reset(token)


def test_a_plain_handler_sees_no_running_loop_after_a_coroutine_call(parser):
    # One worker serves both kinds in turn: a plain handler may run a loop
    # of its own, whatever coroutine call came before it.
    async def probe(a):
        return a + (asyncio.get_running_loop() is not None)

    async def double(b):
        return 2 * b

    def add(a, b):
        return asyncio.run(double(b)) + a

    with Serving(parser, "Calc", {"add": add, "probe": probe}, workers=1) as srv, \
            client_for(parser, srv) as client:
        for a in range(3):
            assert client.call("probe", a=a) == a + 1
            assert client.call("add", a=a, b=5) == a + 10


def test_a_failure_is_logged_in_the_context_the_handler_left(parser):
    # A log filter that reads a context variable sees what the failing
    # handler set, whether it failed at once or after waiting.
    seen = []

    class Record(logging.Filter):
        def filter(self, record):
            seen.append(VAR.get())
            return False

    async def probe(a):
        VAR.set(f"request {a}")
        if a:
            await asyncio.sleep(0.001)
        raise ValueError(a)

    logger = logging.getLogger("korvane.server")
    record = Record()
    logger.addFilter(record)
    try:
        with Serving(parser, "Calc", {"probe": probe}, workers=1) as srv, client_for(parser, srv) as client:
            for a in (0, 1):
                with pytest.raises(korvane.ThriftApplicationException):
                    client.call("probe", a=a)
    finally:
        logger.removeFilter(record)
    assert seen == ["request 0", "request 1"]


class AsyncCallable:
    async def __call__(self, a):
        await asyncio.sleep(0)
        return a + 100


def returns_coroutine(function):
    @functools.wraps(function)
    def wrapper(**kwargs):
        return function(**kwargs)
    return wrapper


@returns_coroutine
async def decorated(a):
    await asyncio.sleep(0)
    return a + 200


async def later(a):
    return a + 300


@pytest.mark.parametrize("handler, offset", [
    (AsyncCallable(), 100),
    (decorated, 200),
    (lambda a: later(a), 300),
    (lambda a: asyncio.sleep(0.001, result=a + 400), 400),
], ids=["async __call__", "decorator", "lambda", "asyncio.sleep"])
def test_a_returned_awaitable_is_awaited(parser, handler, offset):
    with Serving(parser, "Calc", {"probe": handler}, workers=1) as srv, client_for(parser, srv) as client:
        for a in range(2):
            assert client.call("probe", a=a) == a + offset


def test_a_handler_may_switch_its_loop_to_debug_mode(parser):
    async def probe(a):
        asyncio.get_running_loop().set_debug(bool(a))
        await asyncio.sleep(0.001)
        return a

    with Serving(parser, "Calc", {"probe": probe}, workers=1) as srv, client_for(parser, srv) as client:
        for a in (1, 1, 0, 1, 0):
            assert client.call("probe", a=a) == a


CHILD = f"""
import asyncio, os, signal, sys, threading, time, korvane
parser = korvane.ThriftParser()
parser.parse({IDL!r})
service = parser.get_service("Calc")

async def probe(a):
    # Ignores cancellation: only abandoning it ends the server.
    while True:
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            pass

server = korvane.ThriftServer(service, workers=2)
server.register_handler("probe", probe)
server.register_handler("add", lambda a, b: a + b)
server.serve("127.0.0.1", 0)
started = threading.Event()

def stuck_call():
    client = korvane.ThriftClient(service, "127.0.0.1", server.port, timeout=30)
    client.open()
    started.set()
    try:
        client.call("probe", a=1)
    except Exception as error:
        print("stuck call ended:", type(error).__name__, flush=True)

threading.Thread(target=stuck_call, daemon=True).start()
started.wait()
time.sleep(0.2)
"""


def test_a_task_that_ignores_cancellation_is_abandoned_by_stop():
    out, err, rc = run_child(CHILD + """
start = time.monotonic()
server.stop()
assert server.wait(10)
print("stopped after", time.monotonic() - start)
""", timeout=30)
    assert rc == 0, err
    assert float(out.split("stopped after ")[1]) < 6, out
    assert "abandoned 1 task" in err and "Task was destroyed" not in err


def test_ctrl_c_ends_a_process_whose_task_ignores_cancellation():
    proc = subprocess.Popen([PYTHON, "-c", CHILD + """
try:
    print("serving", flush=True)
    server.wait()
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""], env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while proc.stdout.readline() != "serving\n":
            pass
        # The line comes just before wait(); a Ctrl-C before wait() is an
        # ordinary KeyboardInterrupt, so give the child time to get there.
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert "received Ctrl+C, shutting down" in out and "interrupted" in out
    assert "abandoned 1 task" in err


def test_a_forked_child_leaves_the_running_server_alone():
    out, err, rc = run_child(CHILD + """
pid = os.fork()
if pid == 0:
    # The child has no server: it neither sees nor stops the parent's, and
    # exits normally, at-exit hooks and all.
    print("child sees running:", server.is_running(), server.port, flush=True)
    server.stop()
    assert server.wait(0)
    sys.exit(7)
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    time.sleep(0.05)
else:
    os.kill(pid, signal.SIGKILL)
print("child exit:", os.waitstatus_to_exitcode(status) if done else "hung")
with korvane.ThriftClient(service, "127.0.0.1", server.port, timeout=5) as client:
    print("parent still serves:", client.call("add", a=2, b=3))
server.stop()
""", timeout=40)
    assert rc == 0, err
    assert "child sees running: False 0" in out
    assert "child exit: 7" in out and "parent still serves: 5" in out


def test_wait_returns_when_the_server_stops_or_the_time_is_up(parser):
    server = korvane.ThriftServer(parser.get_service("Calc"))
    assert server.wait() is True  # never served
    server.serve("127.0.0.1", 0)
    start = time.monotonic()
    assert server.wait(timeout=0.2) is False
    assert 0.15 < time.monotonic() - start < 2
    threading.Timer(0.2, server.stop).start()
    assert server.wait() is True
    assert not server.is_running()
    with pytest.raises(TypeError):
        server.wait("1")


def test_an_async_handler_may_call_its_own_server_after_an_await():
    out, err, rc = run_child(f"""
import asyncio, korvane
parser = korvane.ThriftParser()
parser.parse({IDL!r})
service = parser.get_service("Calc")

async def add(a, b):
    await asyncio.sleep(0)
    return a + b

async def probe(a):
    await asyncio.sleep(0)
    # A blocking call back into this server, from the loop's own thread.
    with korvane.ThriftClient(service, "127.0.0.1", server.port, timeout=5) as client:
        return client.call("add", a=a, b=1)

server = korvane.ThriftServer(service, workers=2)
server.register_handler("add", add)
server.register_handler("probe", probe)
server.serve("127.0.0.1", 0)
with korvane.ThriftClient(service, "127.0.0.1", server.port, timeout=10) as client:
    print(sum(client.call("probe", a=a) == a + 1 for a in range(50)))
server.stop()
""", timeout=120)
    assert rc == 0, err
    assert out.splitlines()[1] == "50"


@pytest.mark.parametrize("shared", [True, False])
def test_a_shared_loop_runs_every_call_so_loop_bound_objects_can_be_shared(parser, shared):
    loops, state = set(), {}

    async def probe(a):
        loops.add(id(asyncio.get_running_loop()))
        lock = state.setdefault("lock", asyncio.Lock())
        async with lock:
            state["inside"] = state.get("inside", 0) + 1
            await asyncio.sleep(0.005)
            inside, state["inside"] = state["inside"], state["inside"] - 1
        return inside

    def calls(results):
        with client_for(parser, srv) as client:
            for a in range(10):
                try:
                    results.append(client.call("probe", a=a))
                except korvane.ThriftApplicationException as error:
                    results.append(error.message)

    server_kwargs = {"shared_loop": True} if shared else {}
    srv = Serving(parser, "Calc", {"probe": probe}, workers=3)
    srv.server = korvane.ThriftServer(parser.get_service("Calc"), workers=3, **server_kwargs)
    srv.server.register_handler("probe", probe)
    with srv:
        results = []
        threads = [threading.Thread(target=calls, args=(results,)) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    if shared:
        assert len(loops) == 1 and results == [1] * 60
    else:
        assert len(loops) > 1  # per-worker loops: a lock bound to one would fail on another
    with pytest.raises(TypeError):
        korvane.ThriftServer(parser.get_service("Calc"), shared_loop=1)
    with pytest.raises(TypeError):
        korvane.ThriftServer(parser.get_service("Calc"), None, 1, None, None, None, True)
