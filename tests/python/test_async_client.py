"""AsyncThriftClient: pipelined calls on one connection against korvane's
server, a scripted asyncio peer that answers out of order, late, twice or
not at all, and Apache Thrift's Python server."""

import array
import asyncio
import os
import pathlib
import re
import socket
import ssl
import subprocess
import struct
import threading
import time

import pytest

import korvane
from peers import REPLY, STOP, ApacheServer, ScriptedPeer, field, generate_apache, i32, message, string
from server_harness import Serving, run_child

IDL = """
exception Oops { 1: string why, 2: i32 code }
struct Point { 1: i32 x, 2: i32 y }
service Calc {
  i32 add(1: i32 a, 2: i32 b),
  string echo(1: string text),
  Point flip(1: Point p),
  void fail(1: string why) throws (1: Oops oops),
  oneway void note(1: string text),
  list<i32> numbers(1: i32 count),
  i32 slow(1: i32 value, 2: double seconds),
  i32 relay(1: i32 port, 2: i32 value),
  i32 count(1: list<Point> points),
}
struct Points { 1: list<Point> points }
struct Numbers { 1: list<i32> numbers }
"""


def run(coro, timeout=30, loop_factory=None):
    async def limited():
        return await asyncio.wait_for(coro, timeout)

    if loop_factory is None:
        return asyncio.run(limited())
    loop = loop_factory()
    try:
        return loop.run_until_complete(limited())
    finally:
        loop.close()


@pytest.fixture(scope="module")
def parser():
    p = korvane.ThriftParser()
    p.parse(IDL)
    return p


def client_for(parser, port, **options):
    client = korvane.AsyncThriftClient(parser.get_service("Calc"), "127.0.0.1", port, **options)
    client.set_parser(parser)
    return client


class Failure(Exception):
    pass


async def slow(value, seconds):
    await asyncio.sleep(seconds)
    return value


def fail(why):
    raise Failure(why)


HANDLERS = {
    "add": lambda a, b: a + b,
    "echo": lambda text: text,
    "flip": lambda p: {"x": p.y, "y": p.x},
    "fail": fail,
    "note": lambda text: None,
    "numbers": lambda count: list(range(count)),
    "slow": slow,
}


@pytest.fixture(scope="module")
def korvane_server(parser):
    with Serving(parser, "Calc", HANDLERS, workers=2) as srv:
        yield srv


# --- against korvane's server -----------------------------------------------


@pytest.mark.parametrize("transport", [korvane.TransportType.Framed, korvane.TransportType.Buffered])
def test_replies_values_and_errors_as_the_blocking_client(parser, proto, transport):
    if transport == korvane.TransportType.Buffered and proto is korvane.ProtocolType.Compact:
        # Only one-way calls can go that way; a two-way call sends nothing.
        async def refused():
            async with scripted(lambda requests, writer: requests.reader.read(1)) as port:
                async with client_for(parser, port, transport=transport, protocol=proto) as client:
                    with pytest.raises(OSError, match="buffered RPC transport currently supports"):
                        await client.call("add", a=1, b=2)
                    assert client.in_flight == 0
                    assert await client.call("note", text="x") is None

        return run(refused())
    handlers = dict(HANDLERS, fail=lambda why: (_ for _ in ()).throw(Failure(why)))
    with Serving(parser, "Calc", handlers, transport=transport, protocol=proto) as srv:

        async def main():
            async with client_for(parser, srv.port, transport=transport, protocol=proto) as client:
                assert client.is_open()
                assert await client.call("add", a=2, b=40) == 42
                assert await client.call("echo", text="héllo") == "héllo"
                flipped = await client.call("flip", p={"x": 1, "y": 2})
                assert (flipped.x, flipped.y) == (2, 1)
                assert await client.call("note", text="x") is None
                with pytest.raises(korvane.ThriftApplicationException) as info:
                    await client.call("fail", why="bad")
                assert "bad" in info.value.message and info.value.type_ == 6
                with pytest.raises(ValueError, match="Unknown method: nope"):
                    await client.call("nope")
                # Still in step after all of that.
                assert await client.call("add", a=1, b=1) == 2
            assert not client.is_open()

        run(main())


def test_declared_exception_carries_name_field_id_and_value(parser):
    peer_reply = field(12, 1, field(11, 1, string("no")) + field(8, 2, i32(7)) + STOP) + STOP

    async def script(requests, writer):
        name, seq = await requests.next()
        writer.write(reply(name, seq, peer_reply))

    async def main():
        async with scripted(script) as port, client_for(parser, port) as client:
            with pytest.raises(RuntimeError) as info:
                await client.call("fail", why="x")
            assert (info.value.name, info.value.field_id) == ("oops", 1)
            assert (info.value.value.why, info.value.value.code) == ("no", 7)

    run(main())


def test_thousand_concurrent_calls_on_one_connection(parser, korvane_server, proto):
    with Serving(parser, "Calc", HANDLERS, protocol=proto) as srv:

        async def main():
            async with client_for(parser, srv.port, protocol=proto) as client:
                results = await asyncio.gather(*(client.call("add", a=i, b=i * 3) for i in range(1000)))
                assert results == [i * 4 for i in range(1000)]
                texts = await asyncio.gather(*(client.call("echo", text=str(i) * (i % 50)) for i in range(1000)))
                assert texts == [str(i) * (i % 50) for i in range(1000)]
                assert client.in_flight == 0

        run(main())


def test_cancelling_in_the_middle_of_a_burst_keeps_the_connection_in_step(parser, korvane_server):
    async def main():
        async with client_for(parser, korvane_server.port) as client:
            calls = [asyncio.ensure_future(client.call("slow", value=i, seconds=0.001 * (i % 5)))
                     for i in range(300)]
            await asyncio.sleep(0)
            for i in range(0, 300, 3):
                calls[i].cancel()
            outcomes = await asyncio.gather(*calls, return_exceptions=True)
            for i, outcome in enumerate(outcomes):
                if i % 3 == 0:
                    assert isinstance(outcome, asyncio.CancelledError)
                else:
                    assert outcome == i
            # The cancelled calls' replies were read and dropped.
            results = await asyncio.gather(*(client.call("add", a=i, b=1) for i in range(200)))
            assert results == [i + 1 for i in range(200)]
            assert client.is_open() and client.in_flight == 0

    run(main())


def test_another_event_loop_implementation(parser, korvane_server):
    uvloop = pytest.importorskip("uvloop")

    async def main():
        async with client_for(parser, korvane_server.port, timeout=5) as client:
            results = await asyncio.gather(*(client.call("add", a=i, b=1) for i in range(1000)))
            assert results == [i + 1 for i in range(1000)]
            calls = [asyncio.ensure_future(client.call("slow", value=i, seconds=0.001)) for i in range(50)]
            await asyncio.sleep(0)
            for call in calls[::2]:
                call.cancel()
            outcomes = await asyncio.gather(*calls, return_exceptions=True)
            assert outcomes[1::2] == list(range(1, 50, 2))
            assert len(await client.call("numbers", count=100_000)) == 100_000  # decoded off the loop
            assert await client.call("echo", text="after") == "after"

    run(main(), loop_factory=uvloop.new_event_loop)


def test_calls_are_coroutines_that_start_when_awaited(parser, korvane_server):
    async def main():
        async with client_for(parser, korvane_server.port) as client:
            never = client.call("add", a=1, b=1)
            task = asyncio.create_task(client.call("add", a=2, b=3))
            assert await task == 5
            assert client.in_flight == 0
            never.close()  # never sent
            with pytest.raises(RuntimeError, match="reuse"):
                await never
            once = client.call("echo", text="x")
            assert await once == "x"
            with pytest.raises(RuntimeError, match="reuse"):
                await once

    run(main())


def test_a_client_inherited_through_fork_is_closed_in_the_child(parser, korvane_server):
    out, err, code = run_child(f"""
        import asyncio, os, korvane
        p = korvane.ThriftParser()
        p.parse({IDL!r})

        async def main():
            client = korvane.AsyncThriftClient(p.get_service("Calc"), "127.0.0.1", {korvane_server.port})
            await client.open()
            pid = os.fork()
            if pid == 0:
                ok = not client.is_open()
                try:
                    await client.call("add", a=1, b=2)
                    ok = False
                except OSError as error:
                    ok = ok and "not open" in str(error)
                os._exit(0 if ok else 3)
            _, status = os.waitpid(pid, 0)
            print("child", os.waitstatus_to_exitcode(status))
            print("parent", await client.call("add", a=1, b=2), client.is_open())
            await client.close()

        asyncio.run(main())
        """)
    assert code == 0, err
    assert out.split("\n")[:2] == ["child 0", "parent 3 True"]


def test_usage_errors(parser, korvane_server):
    client = client_for(parser, korvane_server.port)

    async def not_open():
        with pytest.raises(OSError, match="AsyncThriftClient is not open; call await client.open"):
            await client.call("add", a=1, b=2)
        # An argument that cannot be encoded is reported first.
        with pytest.raises(TypeError, match="not an instance of .str."):
            await client.call("echo", text=5)
        with pytest.raises(TypeError):
            client.call()
        await client.close()  # closing a closed client does nothing

    run(not_open())

    async def opened():
        await client.open()

    run(opened())
    # The connection belongs to the first loop, closed by now.
    with pytest.raises(RuntimeError, match="event loop"):
        run(opened())
    with pytest.raises(RuntimeError, match="event loop"):
        run(client.call("add", a=1, b=2))

    with pytest.raises(OSError, match="^connect to 127.0.0.1:1: "):
        run(client_for(parser, 1).open())
    with pytest.raises(ValueError, match="server_hostname"):
        client_for(parser, 1, server_hostname="x")
    with pytest.raises(TypeError, match="ssl_context"):
        client_for(parser, 1, ssl_context=object())


@pytest.mark.parametrize("ending", ["timeout", "cancel"])
def test_a_connect_that_hangs_leaves_the_client_closed_and_reusable(parser, ending):
    # A listener that never accepts, with its backlog full: the kernel leaves
    # further connects unanswered.
    listener = socket.create_server(("127.0.0.1", 0), backlog=0)
    listener.setblocking(False)
    port = listener.getsockname()[1]
    fillers = [socket.socket() for _ in range(2)]
    for filler in fillers:
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))

    async def main():
        client = client_for(parser, port, timeout=0.2 if ending == "timeout" else None)
        started = time.perf_counter()
        if ending == "timeout":
            with pytest.raises(TimeoutError, match="^connect to 127.0.0.1:%d: timed out after 0.2 s$" % port):
                await client.open()
        else:
            opening = asyncio.ensure_future(client.open())
            await asyncio.sleep(0.2)
            assert not opening.done()
            opening.cancel()
            with pytest.raises(asyncio.CancelledError):
                await opening
        assert time.perf_counter() - started < 5
        assert not client.is_open() and client.in_flight == 0
        with pytest.raises(OSError, match="not open"):
            await client.call("add", a=1, b=2)
        # With room in the backlog, the same client connects.
        for filler in fillers:
            filler.close()
        while True:
            try:
                listener.accept()[0].close()
            except BlockingIOError:
                break
        await client.open()
        assert client.is_open()
        await client.close()

    try:
        run(main())
    finally:
        listener.close()
        for filler in fillers:
            filler.close()


def waiting_for_a_cpu(threads):
    """Seconds the threads (native ids) have spent runnable but not running,
    as the kernel counts them (0 where it does not)."""
    total = 0
    for thread in threads:
        try:
            with open(f"/proc/self/task/{thread}/schedstat") as stats:
                total += int(stats.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


class Heartbeat:
    """A task that beats every 2 ms while `async with` runs. `longest` is the
    longest the loop was held between two beats, less what the loop's thread
    and the connection's own thread meanwhile spent waiting for a CPU: a
    loaded machine delays the beat, a held loop stops it. (A thread that
    takes turns with the interpreter lock still holds the loop for a few
    switch intervals.)"""

    def __init__(self):
        self.longest = 0.0

    @staticmethod
    def _threads():
        return [threading.get_native_id()] + [
            thread.native_id for thread in threading.enumerate() if thread.name.startswith("korvane-codec")]

    async def _beat(self):
        waited = waiting_for_a_cpu(self._threads())
        last = time.perf_counter()
        while not self._stop.is_set():
            await asyncio.sleep(0.002)
            now = time.perf_counter()
            threads = self._threads()
            self.longest = max(self.longest, (now - last) - (waiting_for_a_cpu(threads) - waited))
            # Reading the counts lets other threads take the interpreter
            # lock: that time is the beat's own, not the loop's.
            last, waited = time.perf_counter(), waiting_for_a_cpu(threads)

    async def __aenter__(self):
        self._stop = asyncio.Event()
        self._task = asyncio.ensure_future(self._beat())
        return self

    async def __aexit__(self, *exc):
        self._stop.set()
        await self._task


def cpu_seconds(work):
    """The CPU time `work()` takes on this thread."""
    started = time.thread_time()
    work()
    return time.thread_time() - started


def test_large_replies_leave_the_loop_free(parser):
    count = 2_000_000
    numbers = array.array("i", range(count))
    numbers.byteswap()  # big-endian on the wire
    payload = bytes([8]) + i32(count) + numbers.tobytes()
    body = field(15, 0, payload) + STOP
    # What decoding one of them takes, as the loop's thread would do it.
    decoding = cpu_seconds(lambda: parser.get_struct("Numbers").deserialize(field(15, 1, payload) + STOP).numbers)

    # A peer on its own thread, whose sending holds no lock.
    peer = ScriptedPeer([reply("numbers", seq, body) for seq in range(3)])

    async def main():
        async with client_for(parser, peer.port) as client:
            async with Heartbeat() as beat:
                replies = await asyncio.gather(*(client.call("numbers", count=count) for _ in range(3)))
            for got in replies:
                assert len(got) == count and got[-1] == count - 1
            return beat

    with peer:
        beat = run(main())
    assert beat.longest < decoding / 2, (beat.longest, decoding)


def test_large_requests_leave_the_loop_free_and_go_out_in_call_order(parser):
    # Points without fields: slow to encode for their size.
    points = [{}] * 5_000_000
    encoding = cpu_seconds(lambda: parser.get_struct("Points").serialize({"points": points}))
    sizes = [len(points), 1, len(points), 2, len(points), 3]
    peer = ScriptedPeer([int_reply("count", seq, sizes[seq]) for seq in range(len(sizes))])

    async def main():
        async with client_for(parser, peer.port) as client:
            async with Heartbeat() as beat:
                counts = await asyncio.gather(*(client.call("count", points=points if n > 3 else points[:n])
                                                for n in sizes))
            assert counts == sizes
            # An argument that cannot be encoded fails its call alone;
            # nothing was sent for it.
            with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
                await client.call("count", points=points[:100_000] + [{"x": "one"}])
            assert client.is_open() and client.in_flight == 0
            return beat

    with peer:
        beat = run(main())
    # Small requests made between the large ones waited their turn.
    assert [name_and_seq(request)[1] for request in peer.requests] == list(range(len(sizes)))
    assert [len(request) > 1_000_000 for request in peer.requests] == [n > 3 for n in sizes]
    assert beat.longest < encoding / 2, (beat.longest, encoding)


def test_a_large_call_cancelled_while_being_encoded_sends_nothing(parser):
    points = [{}] * 3_000_000
    # Sequence ids: 0 the cancelled call, 1 the call behind it, 2 the one-way
    # call, 3 the last.
    peer = ScriptedPeer([int_reply("add", 1, 5), b"", int_reply("add", 3, 7)])

    async def main():
        async with client_for(parser, peer.port) as client:
            cancelled = asyncio.ensure_future(client.call("count", points=points))
            await asyncio.sleep(0)  # started: its request is being encoded
            behind = asyncio.ensure_future(client.call("add", a=2, b=3))
            await asyncio.sleep(0)
            cancelled.cancel()
            assert await behind == 5
            # A large one-way request is done once it is written.
            assert await client.call("note", text="x" * 1_000_000) is None
            assert await client.call("add", a=3, b=4) == 7
            assert cancelled.cancelled() and client.in_flight == 0

    with peer:
        run(main())
    assert [name_and_seq(request) for request in peer.requests] == [("add", 1), ("note", 2), ("add", 3)]


def test_async_handler_calls_another_server_through_the_async_client(parser, korvane_server):
    backend_port = korvane_server.port

    async def relay(port, value):
        async with client_for(parser, port) as client:
            parts = await asyncio.gather(*(client.call("add", a=value, b=i) for i in range(10)))
        return sum(parts)

    with Serving(parser, "Calc", dict(HANDLERS, relay=relay), workers=2) as front:
        blocking = korvane.ThriftClient(parser.get_service("Calc"), "127.0.0.1", front.port)
        with blocking:
            assert blocking.call("relay", port=backend_port, value=5) == 5 * 10 + 45
            # And back into its own server.
            assert blocking.call("relay", port=front.port, value=1) == 10 + 45


# --- a scripted peer ------------------------------------------------------------


def name_and_seq(request):
    """(name, sequence id) of a Binary request without its frame's prefix."""
    (name_length,) = struct.unpack_from(">i", request, 4)
    (seq,) = struct.unpack_from(">i", request, 8 + name_length)
    return request[8:8 + name_length].decode(), seq


class Requests:
    def __init__(self, reader):
        self.reader = reader

    async def next(self):
        """(name, sequence id) of the next framed Binary request."""
        (length,) = struct.unpack(">i", await self.reader.readexactly(4))
        return name_and_seq(await self.reader.readexactly(length))


def reply(name, seq, body):
    data = message(name, REPLY, seq, body)
    return i32(len(data)) + data


def int_reply(name, seq, value):
    return reply(name, seq, field(8, 0, i32(value)) + STOP)


class scripted:
    """`async with scripted(script) as port:` serves one asyncio connection
    with `await script(requests, writer)`."""

    def __init__(self, script, ssl=None):
        self.script = script
        self.ssl = ssl
        self.failures = []

    async def __aenter__(self):
        async def handle(reader, writer):
            try:
                await self.script(Requests(reader), writer)
                await reader.read()  # until the client closes
            except Exception as error:  # reported by __aexit__
                self.failures.append(error)
            finally:
                writer.close()

        self.server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=self.ssl)
        return self.server.sockets[0].getsockname()[1]

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()
        assert not [f for f in self.failures if not isinstance(f, (ConnectionError, asyncio.IncompleteReadError))]


def test_replies_in_any_order_reach_their_calls(parser):
    async def script(requests, writer):
        got = [await requests.next() for _ in range(4)]
        for name, seq in reversed(got):
            writer.write(int_reply(name, seq, seq * 10))
            await writer.drain()

    async def main():
        async with scripted(script) as port, client_for(parser, port) as client:
            calls = [client.call("add", a=1, b=2) for _ in range(4)]
            assert await asyncio.gather(*calls) == [0, 10, 20, 30]

    run(main())


@pytest.mark.parametrize("bad", ["twice", "unknown id", "other name", "a call"])
def test_a_reply_for_no_call_in_flight_drops_the_connection(parser, bad):
    async def script(requests, writer):
        (first, seq1), (second, seq2) = await requests.next(), await requests.next()
        writer.write(int_reply(first, seq1, 1))
        if bad == "twice":
            writer.write(int_reply(first, seq1, 1))
        elif bad == "unknown id":
            writer.write(int_reply(first, 999, 1))
        elif bad == "other name":
            writer.write(int_reply("echo", seq2, 1))
        else:
            writer.write(i32(len(m := message(first, 1, seq2, STOP))) + m)
        writer.write(int_reply(second, seq2, 2))

    async def main():
        async with scripted(script) as port, client_for(parser, port) as client:
            first = asyncio.ensure_future(client.call("add", a=1, b=2))
            second = asyncio.ensure_future(client.call("add", a=3, b=4))
            assert await first == 1
            with pytest.raises(OSError, match="matches no call in flight"):
                await second
            assert not client.is_open()
            with pytest.raises(OSError, match="not open"):
                await client.call("add", a=1, b=2)

    run(main())


def test_late_replies_of_cancelled_and_timed_out_calls_are_dropped(parser):
    release = None

    async def script(requests, writer):
        got = [await requests.next() for _ in range(3)]
        await release.wait()
        for name, seq in got:
            writer.write(int_reply(name, seq, seq + 100))
        next_name, next_seq = await requests.next()
        writer.write(int_reply(next_name, next_seq, 7))

    async def main():
        nonlocal release
        release = asyncio.Event()
        async with scripted(script) as port, client_for(parser, port, timeout=0.2) as client:
            cancelled = asyncio.ensure_future(client.call("add", a=1, b=1))
            timed_out = asyncio.ensure_future(client.call("add", a=1, b=1))
            waiting = asyncio.ensure_future(client.call("add", a=1, b=1))
            await asyncio.sleep(0.01)
            cancelled.cancel()
            with pytest.raises(TimeoutError) as info:
                await timed_out
            assert str(info.value) == "call of 'add' to 127.0.0.1:%d timed out after 0.2 s" % port
            with pytest.raises(TimeoutError):
                await waiting
            client.timeout = None
            release.set()
            # The three late replies are read and dropped; the connection stays.
            assert await client.call("add", a=0, b=0) == 7
            assert client.is_open() and client.in_flight == 0

    run(main())


def test_peer_closing_fails_every_call_in_flight_at_once(parser):
    async def script(requests, writer):
        for _ in range(3):
            await requests.next()
        writer.write(b"\x00\x00")  # part of a length prefix
        await writer.drain()
        writer.close()

    async def main():
        async with scripted(script) as port, client_for(parser, port) as client:
            calls = [asyncio.ensure_future(client.call("add", a=i, b=0)) for i in range(3)]
            outcomes = await asyncio.gather(*calls, return_exceptions=True)
            assert [type(o) for o in outcomes] == [OSError] * 3
            assert "closed the connection" in str(outcomes[0])
            assert not client.is_open()

    run(main())


def test_multiplexed_calls_accept_either_reply_name(parser):
    async def script(requests, writer):
        sent = [await requests.next() for _ in range(3)]
        assert [name for name, _ in sent] == ["Calc:add"] * 3
        (_, first), (_, second), (_, third) = sent
        writer.write(int_reply("add", first, 1) + int_reply("Calc:add", second, 2))
        writer.write(int_reply("Other:add", third, 3))

    async def main():
        async with scripted(script) as port, client_for(parser, port, service_name="Calc") as client:
            calls = [asyncio.ensure_future(client.call("add", a=1, b=2)) for _ in range(3)]
            outcomes = await asyncio.gather(*calls, return_exceptions=True)
            assert outcomes[:2] == [1, 2]
            assert "matches no call in flight" in str(outcomes[2])

    run(main())


@pytest.mark.parametrize("as_type", [str, pathlib.Path, os.fsencode], ids=["str", "pathlike", "bytes"])
def test_calls_over_a_unix_socket(parser, tmp_path, as_type):
    path = tmp_path / "calc.sock"
    server = korvane.ThriftServer(parser.get_service("Calc"), workers=2)
    for name, handler in HANDLERS.items():
        server.register_handler(name, handler)
    server.serve("", 0, unix_socket=path)
    try:
        async def main():
            async with client_for(parser, 0, unix_socket=as_type(path)) as client:
                assert await asyncio.gather(*(client.call("add", a=i, b=1) for i in range(100))) == list(
                    range(1, 101))
            with pytest.raises(OSError, match="^connect to %s: " % re.escape(str(tmp_path / "none"))):
                await client_for(parser, 0, unix_socket=tmp_path / "none").open()

        run(main())
    finally:
        server.stop()
    with pytest.raises(ValueError, match="empty path"):
        client_for(parser, 0, unix_socket="")


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for localhost and 127.0.0.1: (cert, key) paths."""
    directory = tmp_path_factory.mktemp("tls")
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


def test_calls_over_tls(parser, certificate):
    cert, key = certificate
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(cert, key)
    client_context = ssl.create_default_context(cafile=str(cert))

    async def script(requests, writer):
        for _ in range(2):
            name, seq = await requests.next()
            writer.write(int_reply(name, seq, seq + 40))

    async def main():
        async with scripted(script, ssl=server_context) as port:
            async with client_for(parser, port, ssl_context=client_context) as client:
                assert await asyncio.gather(client.call("add", a=1, b=1), client.call("add", a=1, b=1)) == [40, 41]
        async with scripted(script, ssl=server_context) as port:
            async with client_for(parser, port, ssl_context=client_context, server_hostname="localhost") as client:
                assert await client.call("add", a=1, b=1) == 40
            stranger = client_for(parser, port, ssl_context=client_context, server_hostname="elsewhere")
            with pytest.raises(OSError, match="^connect to 127.0.0.1:%d: .*certificate" % port):
                await stranger.open()
            plain = client_for(parser, port, ssl_context=ssl.create_default_context())
            with pytest.raises(OSError, match="certificate verify failed"):
                await plain.open()

    run(main())


# --- Apache Thrift's Python server -----------------------------------------------

APACHE_IDL = """
struct Point { 1: i32 x, 2: i32 y }
service Calc {
  i32 add(1: i32 a, 2: i32 b),
  Point flip(1: Point p),
}
"""


def test_interop_with_apache_python_server(tmp_path):
    ttypes, service = generate_apache(APACHE_IDL, tmp_path, "async_interop")

    class Handler:
        def add(self, a, b):
            return a + b

        def flip(self, p):
            return ttypes.Point(x=p.y, y=p.x)

    parser = korvane.ThriftParser()
    parser.parse(APACHE_IDL)
    with ApacheServer(service, Handler()) as server:

        async def main():
            client = korvane.AsyncThriftClient(parser.get_service("Calc"), "127.0.0.1", server.port)
            client.set_parser(parser)
            async with client:
                results = await asyncio.gather(*(client.call("add", a=i, b=2) for i in range(100)))
                assert results == [i + 2 for i in range(100)]
                flipped = await client.call("flip", p={"x": 3, "y": 4})
                assert (flipped.x, flipped.y) == (4, 3)

        run(main())

    # Behind Apache's multiplexing processor, which answers with the plain name.
    from thrift.TMultiplexedProcessor import TMultiplexedProcessor

    multiplexed = TMultiplexedProcessor()
    multiplexed.registerProcessor("Calc", service.Processor(Handler()))
    with ApacheServer(service, Handler()) as server:
        server._server.processor = multiplexed

        async def multiplexed_calls():
            client = korvane.AsyncThriftClient(parser.get_service("Calc"), "127.0.0.1", server.port,
                                               service_name="Calc")
            async with client:
                results = await asyncio.gather(*(client.call("add", a=i, b=5) for i in range(20)))
                assert results == [i + 5 for i in range(20)]

        run(multiplexed_calls())
