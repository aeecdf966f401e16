"""async def handlers under real use: tasks held until they are done, a
context of its own for every call, awaitables whatever returned them, a
loop a handler puts in debug mode, tasks that ignore cancellation, forked
children, calls back into the server, and one loop shared by all calls."""

import asyncio
import contextvars
import functools
import gc
import threading
import time
import weakref

import pytest

import korvane
from server_harness import Serving

IDL = "service Calc { i32 add(1: i32 a, 2: i32 b), i32 probe(1: i32 a) }"

VAR = contextvars.ContextVar("VAR", default="unset")


@pytest.fixture
def parser(parse):
    return parse(IDL)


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
