"""ThriftServer dispatch: raw requests on the server's socket and the exact
reply bytes, every transport and protocol with plain and async handlers."""

import asyncio
import gc
import select
import threading
import time

import pytest

import korvane
from peers import CALL, EXCEPTION, ONEWAY, REPLY, STOP, app_exception_body, field, frame, i32, message, string
from server_harness import Serving, closed_by_peer, read_frame

IDL = """
include "errors.thrift"
exception NotFound { 1: string message }
exception Detailed { 1: string reason, 2: i32 code }
struct Point { 1: i32 x, 2: i32 y }
service Calc {
  i32 add(1: i32 a, 2: i32 b),
  void ping(),
  i32 fail(1: string kind) throws (1: NotFound nf, 2: Detailed detailed),
  i32 afail(1: string kind) throws (1: NotFound nf, 2: Detailed detailed),
  i32 included() throws (5: errors.NotFound nf),
  i32 unhandled(),
  Point echo(1: Point p),
  Point aecho(1: Point p),
  i32 ainspect(1: i32 a),
  oneway void fire(1: i32 a),
}
"""


class NotFound(Exception):
    pass


class Detailed(Exception):
    def __init__(self, reason, code):
        super().__init__(reason)
        self.reason, self.code = reason, code


def failing(kind):
    if kind == "nf":
        raise NotFound("missing")
    if kind == "detailed":
        raise Detailed("why", 7)
    if kind == "value":
        raise ValueError("boom")
    return "not an int" if kind == "wrong" else None


async def afailing(kind):
    await asyncio.sleep(0)
    return failing(kind)


def fire(a):
    if a < 0:
        raise ValueError("one-way handlers may fail")


def included():
    raise NotFound("from an included file")


async def aecho(p):
    await asyncio.sleep(0.001)
    return p


async def ainspect(a):
    # What a coroutine handler relies on: a task of its own (named after the
    # method), sleeps and timeouts. A negative `a` times out; 0 fails before
    # the first await.
    task = asyncio.current_task()
    assert task.get_name() == "ainspect"
    if a == 0:
        raise NotFound("at once")
    if hasattr(asyncio, "timeout"):
        async with asyncio.timeout(5):
            await asyncio.sleep(0)
    value = await asyncio.wait_for(asyncio.sleep(0 if a >= 0 else 5, result=a), 0.05)
    assert asyncio.current_task() is task
    return value


HANDLERS = {
    "add": lambda a, b: a + b if b is not None else -a,
    "ping": lambda: 42,  # void: the value is ignored
    "fail": failing,
    "afail": afailing,
    "included": included,
    "echo": lambda p: p,
    "aecho": aecho,
    "ainspect": ainspect,
    "fire": fire,
}


@pytest.fixture(scope="module")
def parser():
    p = korvane.ThriftParser()
    p.parse(IDL)
    return p


@pytest.fixture(scope="module")
def served(parser):
    with Serving(parser, "Calc", HANDLERS) as srv:
        yield srv


def i32_args(*values):
    return b"".join(field(8, i + 1, i32(v)) for i, v in enumerate(values)) + STOP


def str_arg(text):
    return field(11, 1, string(text)) + STOP


def reply(name, seq, result):
    return frame(message(name, REPLY, seq, result + STOP))


def app_error(name, seq, text, type_):
    return frame(message(name, EXCEPTION, seq, app_exception_body(text, type_)))


POINT = field(8, 1, i32(3)) + field(8, 2, i32(-4)) + STOP
TYPE_ERROR = "TypeError: 'str' object cannot be interpreted as an integer"

CASES = [
    ("call", message("add", CALL, 1, i32_args(2, 3)), reply("add", 1, field(8, 0, i32(5)))),
    ("missing argument is None", message("add", CALL, 2, i32_args(9)), reply("add", 2, field(8, 0, i32(-9)))),
    ("void ignores the value", message("ping", CALL, 3, STOP), reply("ping", 3, b"")),
    ("struct round trip", message("echo", CALL, 4, field(12, 1, POINT) + STOP), reply("echo", 4, field(12, 0, POINT))),
    ("async struct", message("aecho", CALL, 5, field(12, 1, POINT) + STOP), reply("aecho", 5, field(12, 0, POINT))),
    ("unknown method", message("nope", CALL, 6, STOP), app_error("nope", 6, "Unknown method: nope", 1)),
    ("no handler", message("unhandled", CALL, 7, STOP),
     app_error("unhandled", 7, "No handler registered for: unhandled", 1)),
    ("handler raised", message("fail", CALL, 8, str_arg("value")), app_error("fail", 8, "ValueError: boom", 6)),
    ("wrong return type", message("fail", CALL, 9, str_arg("wrong")), app_error("fail", 9, TYPE_ERROR, 6)),
    ("None for i32", message("fail", CALL, 10, str_arg("none")),
     app_error("fail", 10, "TypeError: 'NoneType' object cannot be interpreted as an integer", 6)),
    # A one-field exception without that attribute carries the display text.
    ("declared", message("fail", CALL, 11, str_arg("nf")),
     reply("fail", 11, field(12, 1, field(11, 1, string("NotFound: missing")) + STOP))),
    ("declared with fields", message("fail", CALL, 12, str_arg("detailed")),
     reply("fail", 12, field(12, 2, field(11, 1, string("why")) + field(8, 2, i32(7)) + STOP))),
    ("declared from an included file", message("included", CALL, 13, STOP),
     reply("included", 13, field(12, 5, field(11, 1, string("NotFound: from an included file")) + STOP))),
    # Raised inside the coroutine: matched like a plain handler's.
    ("async declared", message("afail", CALL, 14, str_arg("nf")),
     reply("afail", 14, field(12, 1, field(11, 1, string("NotFound: missing")) + STOP))),
    ("async declared with fields", message("afail", CALL, 15, str_arg("detailed")),
     reply("afail", 15, field(12, 2, field(11, 1, string("why")) + field(8, 2, i32(7)) + STOP))),
    ("async raised", message("afail", CALL, 16, str_arg("value")), app_error("afail", 16, "ValueError: boom", 6)),
    ("async wrong type", message("afail", CALL, 17, str_arg("wrong")), app_error("afail", 17, TYPE_ERROR, 6)),
    ("async task and timeouts", message("ainspect", CALL, 19, i32_args(7)), reply("ainspect", 19, field(8, 0, i32(7)))),
    ("async timed out", message("ainspect", CALL, 20, i32_args(-1)), app_error("ainspect", 20, "TimeoutError: ", 6)),
    ("async declared before awaiting", message("ainspect", CALL, 21, i32_args(0)),
     app_error("ainspect", 21, "NotFound: at once", 6)),
    # The message type is only tested for one-way: a Reply is dispatched too.
    ("reply-typed request", message("add", REPLY, 18, i32_args(1, 1)), reply("add", 18, field(8, 0, i32(2)))),
    ("negative sequence number", message("add", CALL, -5, i32_args(1, 2)), reply("add", -5, field(8, 0, i32(3)))),
]


@pytest.mark.parametrize("request_bytes, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_reply_bytes(served, request_bytes, expected):
    with served.connect() as sock:
        sock.sendall(frame(request_bytes))
        assert read_frame(sock) == expected


def test_failed_async_calls_leave_no_task_unretrieved(served, caplog):
    with served.connect() as sock:
        for seq in range(3):
            sock.sendall(frame(message("afail", CALL, seq, str_arg("value"))))
            assert read_frame(sock) == app_error("afail", seq, "ValueError: boom", 6)
        # Answered after the failed calls' tasks have ended on the same loop.
        sock.sendall(frame(message("aecho", CALL, 3, field(12, 1, POINT) + STOP)))
        assert read_frame(sock) == reply("aecho", 3, field(12, 0, POINT))
    gc.collect()
    assert "never retrieved" not in caplog.text


@pytest.mark.parametrize("debug", [False, True], ids=["", "debug loop"])
def test_work_a_finished_coroutine_leaves_on_its_loop_runs(parser, debug):
    # A coroutine that returns without waiting may leave its loop a callback,
    # a timer or a task. The loop runs them with no later call to wake it, also
    # once a handler has put it in debug mode.
    done = {kind: threading.Event() for kind in ("soon", "later", "task")}

    async def leave(kind):
        loop = asyncio.get_running_loop()
        if kind == "debug":
            loop.set_debug(True)
        elif kind == "soon":
            loop.call_soon(done[kind].set)
        elif kind == "later":
            loop.call_later(0.01, done[kind].set)
        else:
            loop.create_task(asyncio.sleep(0.01)).add_done_callback(lambda _: done[kind].set())
        return 1

    with Serving(parser, "Calc", {**HANDLERS, "fail": leave}, workers=1) as srv, srv.connect() as sock:
        for seq, kind in enumerate((["debug"] if debug else []) + list(done)):
            sock.sendall(frame(message("fail", CALL, seq, str_arg(kind))))
            assert read_frame(sock) == reply("fail", seq, field(8, 0, i32(1)))
            if kind in done:
                assert done[kind].wait(5), kind


def test_a_coroutine_holding_its_loop_holds_up_only_coroutine_calls(parser):
    # After its first wait a coroutine blocks its loop's thread. Meanwhile a
    # plain call is answered, and a coroutine call waits for the loop.
    async def hold(kind):
        await asyncio.sleep(0)
        if kind == "hold":
            time.sleep(0.5)
        return len(kind)

    with Serving(parser, "Calc", {**HANDLERS, "fail": hold}, workers=1) as srv, \
            srv.connect() as held, srv.connect() as other:
        held.sendall(frame(message("fail", CALL, 1, str_arg("hold"))))
        time.sleep(0.1)
        other.sendall(frame(message("add", CALL, 2, i32_args(1, 2))))
        assert read_frame(other) == reply("add", 2, field(8, 0, i32(3)))
        other.sendall(frame(message("fail", CALL, 3, str_arg("next"))))
        assert select.select([held], [], [], 0)[0] == []  # still holding the loop
        assert read_frame(held) == reply("fail", 1, field(8, 0, i32(4)))
        assert read_frame(other) == reply("fail", 3, field(8, 0, i32(4)))


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_a_task_factory_that_fails_answers_the_call(parser):
    # A loop that refuses new attributes and a task factory that raises:
    # the factory's error answers the call, and the server goes on.
    class Loop(asyncio.SelectorEventLoop):
        def __setattr__(self, name, value):
            if name == "call_soon":
                raise AttributeError(name)
            super().__setattr__(name, value)

    class Policy(asyncio.DefaultEventLoopPolicy):
        def new_event_loop(self):
            loop = Loop()
            loop.set_task_factory(lambda loop, coro, **kw: coro.close() or (_ for _ in ()).throw(
                RuntimeError("no tasks")))
            return loop

    before = asyncio.get_event_loop_policy()
    asyncio.set_event_loop_policy(Policy())
    try:
        with Serving(parser, "Calc", HANDLERS, workers=1) as srv, srv.connect() as sock:
            for seq in range(2):
                sock.sendall(frame(message("afail", CALL, seq, str_arg("value"))))
                assert read_frame(sock) == app_error("afail", seq, "RuntimeError: no tasks", 6)
            sock.sendall(frame(message("add", CALL, 2, i32_args(1, 2))))
            assert read_frame(sock) == reply("add", 2, field(8, 0, i32(3)))
    finally:
        asyncio.set_event_loop_policy(before)


def test_one_way_calls_are_never_answered(served):
    with served.connect() as sock:
        sock.sendall(frame(message("fire", ONEWAY, 1, i32_args(1)))
                     + frame(message("fire", ONEWAY, 2, i32_args(-1)))  # its handler raises
                     + frame(message("unhandled", ONEWAY, 3, STOP))  # no handler
                     + frame(message("nope", ONEWAY, 4, STOP))  # no such method
                     + frame(message("add", CALL, 5, i32_args(1, 2))))
        assert read_frame(sock) == reply("add", 5, field(8, 0, i32(3)))


def test_back_to_back_requests_are_answered_in_order(served):
    # An async call first: a later, quicker reply must not overtake it.
    exchange = [
        (message("aecho", CALL, 1, field(12, 1, POINT) + STOP), reply("aecho", 1, field(12, 0, POINT))),
        (message("add", CALL, 2, i32_args(1, 1)), reply("add", 2, field(8, 0, i32(2)))),
        (message("nope", CALL, 3, STOP), app_error("nope", 3, "Unknown method: nope", 1)),
        (message("afail", CALL, 4, str_arg("value")), app_error("afail", 4, "ValueError: boom", 6)),
    ]
    with served.connect() as sock:
        sock.sendall(b"".join(frame(request) for request, _ in exchange))
        assert [read_frame(sock) for _ in exchange] == [expected for _, expected in exchange]


@pytest.mark.parametrize("data", [
    b"\x00\x00\x00\x00",  # a zero-length frame ends the connection
    b"\xff\xff\xff\xff",  # so does a negative length
    frame(message("add", CALL, 1, field(8, 1, i32(2)))),  # ends inside the argument struct
    frame(b"\x80\x01\x00\x01\x00\x00"),  # ends inside the header
    frame(b"garbage that is no message"),
])
def test_bad_requests_close_the_connection_without_reply(served, data):
    with served.connect() as sock:
        sock.sendall(data)
        assert closed_by_peer(sock)
    with served.connect() as sock:  # the server goes on
        sock.sendall(frame(message("add", CALL, 1, i32_args(1, 2))))
        assert read_frame(sock) == reply("add", 1, field(8, 0, i32(3)))


def test_a_blocking_handler_holds_up_only_its_own_call(parser):
    release = threading.Event()

    def slow(kind):
        release.wait(5)  # releases the interpreter lock while it waits
        return 1

    with Serving(parser, "Calc", {**HANDLERS, "fail": slow}, workers=2) as srv:
        with srv.connect() as blocked, srv.connect() as other:
            blocked.sendall(frame(message("fail", CALL, 1, str_arg("x"))))
            time.sleep(0.05)
            start = time.monotonic()
            for seq in range(20):
                other.sendall(frame(message("add", CALL, seq, i32_args(seq, 1))))
                assert read_frame(other) == reply("add", seq, field(8, 0, i32(seq + 1)))
            assert time.monotonic() - start < 2
            release.set()
            assert read_frame(blocked) == reply("fail", 1, field(8, 0, i32(1)))


# --- every transport and protocol, through ThriftClient -------------------------

Framed, Buffered = korvane.TransportType.Framed, korvane.TransportType.Buffered
Binary, Compact, JSON = korvane.ProtocolType.Binary, korvane.ProtocolType.Compact, korvane.ProtocolType.JSON
PAIRS = [(Framed, Binary), (Framed, Compact), (Framed, JSON), (Buffered, Binary), (Buffered, JSON)]


@pytest.mark.parametrize("transport, protocol", PAIRS, ids=lambda v: repr(v).split(".")[1])
def test_client_round_trips(parser, transport, protocol):
    with Serving(parser, "Calc", HANDLERS, transport=transport, protocol=protocol) as srv:
        client = korvane.ThriftClient(parser.get_service("Calc"), "127.0.0.1", srv.port, transport=transport,
                                      protocol=protocol)
        client.set_parser(parser)
        with client:
            assert client.call("add", a=40, b=2) == 42
            point = client.call("aecho", p={"x": 1, "y": -2})  # async handler
            assert (point.x, point.y) == (1, -2)
            assert (client.call("echo", p={"x": 5, "y": 6}).x) == 5
            assert client.call("ping") is None
            client.call("fire", a=1)  # one-way: no reply expected
            for method in ("fail", "afail"):
                with pytest.raises(RuntimeError, match="NotFound: missing"):
                    client.call(method, kind="nf")
                with pytest.raises(korvane.ThriftApplicationException) as raised:
                    client.call(method, kind="value")
                assert (raised.value.type_, raised.value.message) == (6, "ValueError: boom")
            with pytest.raises(korvane.ThriftApplicationException, match="No handler registered for: unhandled"):
                client.call("unhandled")
            assert client.call("add", a=1, b=1) == 2  # the connection is still in step


def test_buffered_compact_is_refused(parser):
    with Serving(parser, "Calc", HANDLERS, transport=Buffered, protocol=Compact) as srv:
        with srv.connect() as sock:
            sock.sendall(b"\x82\x21\x01\x03add\x00")
            assert closed_by_peer(sock)
