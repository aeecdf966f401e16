"""ThriftClient.call when things go wrong: replies that do not answer the
call, peers that stall, signals, timeouts, and close() from another thread.
After every failure that happens once the request went out, the connection
is gone: no later call can read another call's reply."""

import math
import re
import signal
import socket
import struct
import threading
import time

import pytest

import korvane
from peers import CALL, EXCEPTION, ONEWAY, REPLY, STOP, Close, ScriptedPeer, field, frame, i32, message, string, wait_until

IDL = """
exception Oops { 1: string why }
service Calc {
  i32 add(1: i32 a),
  string text(),
  oneway void note(),
  i32 risky() throws (1: Oops err),
  string big(1: string s),
  Missing lost(),
}
"""

Framed, Buffered = korvane.TransportType.Framed, korvane.TransportType.Buffered
Binary, Compact, JSON = korvane.ProtocolType.Binary, korvane.ProtocolType.Compact, korvane.ProtocolType.JSON
NOT_OPEN = re.escape("ThriftClient is not open; call client.open() first")


@pytest.fixture
def parser(parse):
    return parse(IDL)


@pytest.fixture
def new_client(parser):
    clients = []

    def _new(port, protocol=Binary, transport=Framed, **kwargs):
        client = korvane.ThriftClient(parser.get_service("Calc"), "127.0.0.1", port, transport, protocol, **kwargs)
        client.set_parser(parser)
        clients.append(client)
        return client

    yield _new
    for client in clients:
        client.close()


# --- replies in each protocol ----------------------------------------------------


def zigzag(n):
    return varint((n << 1) ^ (n >> 63))


def varint(n):
    out = b""
    while n > 0x7F:
        out += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    return out + bytes([n])


def encode_reply(protocol, name, mtype, seq, value):
    """A reply whose result struct holds field 0 = value, ("i32", n) or
    ("str", text)."""
    kind, v = value
    if protocol is Binary:
        payload = field(8, 0, i32(v)) if kind == "i32" else field(11, 0, string(v))
        return message(name, mtype, seq, payload + STOP)
    if protocol is Compact:
        # field 0 takes the long header: type, then the id in two bytes
        payload = b"\x05\x00\x00" + zigzag(v) if kind == "i32" else b"\x08\x00\x00" + zigzag(len(v)) + v.encode()
        return b"\x82" + bytes([0x01 | mtype << 5]) + zigzag(seq) + zigzag(len(name)) + name.encode() + payload + b"\x00"
    if protocol is korvane.ProtocolType.StandardCompact:
        # field 0 takes the long header: type, then the zigzag id; plain lengths
        payload = b"\x05\x00" + zigzag(v) if kind == "i32" else b"\x08\x00" + varint(len(v)) + v.encode()
        return b"\x82" + bytes([0x01 | mtype << 5]) + varint(seq) + varint(len(name)) + name.encode() + payload + b"\x00"
    literal = str(v) if kind == "i32" else '"%s"' % v
    if protocol is korvane.ProtocolType.StandardJSON:
        return ('[1,"%s",%d,%d,{"0":{"%s":%s}}]' % (name, mtype, seq, kind, literal)).encode()
    return ('[1,"%s",%d,%d,{"0":["%s",%s]}]' % (name, mtype, seq, kind, literal)).encode()


MISMATCHES = [
    (dict(name="other"), "reply for 'other' (sequence id 0) to a call of 'add' (sequence id 0)"),
    (dict(seq=999), "reply for 'add' (sequence id 999) to a call of 'add' (sequence id 0)"),
    (dict(mtype=CALL), "message of type 1 in reply to a call of 'add' (sequence id 0)"),
    (dict(mtype=ONEWAY), "message of type 4 in reply to a call of 'add' (sequence id 0)"),
    (dict(value=("str", "hello")), "reply to 'add' has field 0 of type string where i32 is declared"),
]


@pytest.mark.parametrize("change, text", MISMATCHES)
def test_replies_that_do_not_answer_the_call(new_client, proto, change, text):
    reply = dict(name="add", mtype=REPLY, seq=0, value=("i32", 5)) | change
    good = encode_reply(proto, "add", REPLY, 1, ("i32", 7))
    # The right reply follows at once: it waits in the stream. (The peer
    # then closes, so the client's drop cannot reset it mid-read.)
    with ScriptedPeer([Close(frame(encode_reply(proto, **reply)) + frame(good))]) as peer:
        client = new_client(peer.port, proto)
        client.open()
        with pytest.raises(OSError) as info:
            client.call("add", a=1)
        assert (type(info.value), str(info.value)) == (OSError, text)
        assert not client.is_open()
        with pytest.raises(OSError, match=NOT_OPEN):
            client.call("add", a=2)  # never the reply that came late


def test_wrong_field_types_are_errors(new_client):
    text_as_i32 = frame(message("text", REPLY, 0, field(8, 0, i32(3)) + field(11, 1, string("abc")) + STOP))
    oops_as_string = frame(message("risky", REPLY, 1, field(11, 1, string("why")) + STOP))
    with ScriptedPeer([text_as_i32], [oops_as_string]) as peer:
        client = new_client(peer.port)
        for method, text in [("text", "reply to 'text' has field 0 of type i32 where string is declared"),
                             ("risky", "reply to 'risky' has field 1 of type string where struct is declared")]:
            client.open()
            with pytest.raises(OSError, match=f"^{text}$"):
                client.call(method)
            assert not client.is_open()


def test_an_answered_oneway_call_is_not_taken_for_the_next_reply(new_client):
    # A server that wrongly answers one-way calls: the answer waits in the
    # stream and must not become the result of the next call.
    answer = frame(message("note", REPLY, 0, field(8, 0, i32(5)) + STOP))
    with ScriptedPeer([answer, Close(frame(message("add", REPLY, 1, field(8, 0, i32(7)) + STOP)))]) as peer:
        client = new_client(peer.port)
        client.open()
        assert client.call("note") is None
        with pytest.raises(OSError, match=r"^reply for 'note' \(sequence id 0\) to a call of 'add' \(sequence id 1\)$"):
            client.call("add", a=1)
        assert not client.is_open()


def test_value_errors_and_service_answers_keep_the_connection(new_client):
    oops = field(12, 1, field(11, 1, string("no")) + STOP) + STOP
    script = [frame(message("lost", REPLY, 0, field(12, 0, STOP) + STOP)),
              frame(message("risky", REPLY, 1, oops)),
              frame(message("add", EXCEPTION, 2, field(11, 1, string("boom")) + STOP)),
              frame(message("add", REPLY, 3, field(8, 0, i32(9)) + STOP))]
    with ScriptedPeer(script) as peer:
        client = new_client(peer.port)
        client.open()
        with pytest.raises(ValueError, match="^Unknown struct type: Missing$"):
            client.call("lost")
        with pytest.raises(RuntimeError) as info:
            client.call("risky")
        error = info.value
        assert str(error) == "Service exception 'err' (field 1): \"Oops(why='no')\""
        assert (error.name, error.field_id, error.value.why) == ("err", 1, "no")
        with pytest.raises(korvane.ThriftApplicationException, match="boom"):
            client.call("add")
        assert client.call("add") == 9


def test_unknown_service_exception_attributes(new_client):
    with ScriptedPeer([frame(message("risky", REPLY, 0, field(8, 5, i32(1)) + STOP))]) as peer:
        client = new_client(peer.port)
        client.open()
        with pytest.raises(RuntimeError) as info:
            client.call("risky")
        assert (info.value.name, info.value.field_id, info.value.value) == ("unknown", 5, None)


# --- frame limit ---------------------------------------------------------------------


def text_reply(seq, payload=string("x" * 8) + STOP):
    return message("text", REPLY, seq, field(11, 0, payload))


@pytest.mark.parametrize("transport, first, text", [
    (Framed, frame(text_reply(0)), r"frame of 32 bytes exceeds max_frame_size of 20 bytes"),
    (Buffered, text_reply(0), r"message exceeds max_frame_size of 20 bytes \(32 bytes received\)"),
    # a string that announces 2 GiB: refused once the bytes pass the limit
    (Buffered, text_reply(0, i32(2**31 - 1) + b"x" * 100),
     r"message exceeds max_frame_size of 20 bytes \(\d+ bytes received\)"),
])
def test_frame_limit(new_client, transport, first, text):
    second = frame(text_reply(1)) if transport is Framed else text_reply(1)
    with ScriptedPeer([first], [second], framed=transport is Framed) as peer:
        client = new_client(peer.port, transport=transport)
        client.max_frame_size = 20
        client.open()
        with pytest.raises(OSError, match=f"^I/O error: {text}$"):
            client.call("text")
        assert not client.is_open()
        client.max_frame_size = len(second)
        client.open()
        assert client.call("text") == "x" * 8


@pytest.mark.parametrize("name, value, exc, text", [
    ("timeout", "1", TypeError, "timeout must be None or a number of seconds, not 'str'"),
    ("timeout", True, TypeError, "timeout must be None or a number of seconds, not 'bool'"),
    ("timeout", 0, ValueError, "timeout must be positive, not 0"),
    ("timeout", -0.5, ValueError, "timeout must be positive, not -0.5"),
    ("timeout", math.nan, ValueError, "timeout must be positive, not nan"),
    ("max_frame_size", 1.0, TypeError, "max_frame_size must be an int, not 'float'"),
    ("max_frame_size", False, TypeError, "max_frame_size must be an int, not 'bool'"),
    ("max_frame_size", 0, ValueError, "max_frame_size must be at least 1"),
    ("max_frame_size", -2**70, ValueError, "max_frame_size must be at least 1"),
])
def test_limit_properties_check_their_values(new_client, name, value, exc, text):
    client = new_client(1)
    with pytest.raises(exc, match=f"^{text}$"):
        setattr(client, name, value)
    if name == "timeout":
        with pytest.raises(exc, match=f"^{text}$"):
            new_client(1, timeout=value)


def test_limit_properties_keep_what_is_set(new_client, parser):
    client = new_client(1, timeout=2)
    assert client.timeout == 2.0
    client.timeout = 0.25
    assert client.timeout == 0.25
    client.timeout = None
    assert client.timeout is None
    client.max_frame_size = 1
    assert client.max_frame_size == 1
    with pytest.raises(TypeError, match="takes 5 positional arguments but 6 were given"):
        korvane.ThriftClient(parser.get_service("Calc"), "h", 1, Framed, Binary, 1.0)  # keyword-only


# --- stalled peers, signals, timeouts and close() from elsewhere --------------------


def recv_exactly(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(min(n - len(data), 1 << 20))
        if not chunk:
            raise EOFError
        data += chunk
    return bytes(data)


class StallingPeer:
    """Accepts connections; on each, waits `pause` seconds, then reads one
    framed request and answers it (`add` with 1, others with "ok"), or never
    when silent."""

    def __init__(self, pause=0.0, silent=False, backlog=8):
        self.pause, self.silent = pause, silent
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=backlog)
        self.port = self.listener.getsockname()[1]
        self.requests = 0
        self.stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.listener.settimeout(0.05)
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            if self.stop.wait(self.pause):
                return
            conn.settimeout(10)
            try:
                while True:
                    (length,) = struct.unpack(">i", recv_exactly(conn, 4))
                    request = recv_exactly(conn, length)
                    self.requests += 1
                    (name_length,) = struct.unpack(">i", request[4:8])
                    name = request[8:8 + name_length].decode()
                    (seq,) = struct.unpack(">i", request[8 + name_length:12 + name_length])
                    result = field(8, 0, i32(1)) if name == "add" else field(11, 0, string("ok"))
                    if not self.silent:
                        conn.sendall(frame(message(name, REPLY, seq, result + STOP)))
            except (OSError, EOFError):
                return

    def close(self):
        self.stop.set()
        self.listener.close()


@pytest.fixture
def stalling():
    peers = []

    def _peer(**kwargs):
        peers.append(StallingPeer(**kwargs))
        return peers[-1]

    yield _peer
    for peer in peers:
        peer.close()


@pytest.fixture
def alarm():
    """Starts a repeating SIGALRM whose handler is `handler`."""
    previous = signal.getsignal(signal.SIGALRM)

    def _start(handler=lambda *_: None, every=0.01):
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, every, every)

    yield _start
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def full_listener(stalling):
    """A peer whose accept queue is full, so that a connect waits."""
    peer = stalling(silent=True, backlog=0)
    peer.stop.set()  # accepts nothing from now on
    time.sleep(0.1)
    fillers = []
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", peer.port))
        fillers.append(s)
    time.sleep(0.1)
    return peer, fillers


def test_signals_without_handler_errors_are_retried(new_client, stalling, alarm):
    # A do-nothing handler fires every 10 ms while a call waits to receive,
    # while it waits to send (the request exceeds the socket buffers and the
    # peer reads late), and while connecting.
    alarm()
    client = new_client(stalling(pause=0.3).port)
    client.open()
    assert client.call("add", a=1) == 1
    assert client.call("add", a=2) == 1  # the same connection, in step

    client = new_client(stalling(pause=0.3).port)
    client.open()
    assert client.call("big", s="x" * (32 << 20)) == "ok"

    blocked, fillers = full_listener(stalling)
    client = new_client(blocked.port, timeout=0.3)
    with pytest.raises(TimeoutError, match=rf"^connect to 127.0.0.1:{blocked.port}: timed out after 0.3 s$"):
        client.open()
    assert not client.is_open()
    for s in fillers:
        s.close()


@pytest.mark.parametrize("where", ["connect", "receive"])
def test_a_raising_signal_handler_ends_the_wait(new_client, stalling, alarm, where):
    class Alarm(Exception):
        pass

    def handler(*_):
        raise Alarm

    if where == "connect":
        peer, fillers = full_listener(stalling)
        client = new_client(peer.port)
        alarm(handler, every=0.1)
        with pytest.raises(Alarm):
            client.open()
        assert not client.is_open()
        for s in fillers:
            s.close()
    else:
        peer = stalling(silent=True)
        client = new_client(peer.port)
        client.open()
        alarm(handler, every=0.1)
        with pytest.raises(Alarm):
            client.call("add", a=1)
        signal.setitimer(signal.ITIMER_REAL, 0)
        assert not client.is_open()
        with pytest.raises(OSError, match=NOT_OPEN):
            client.call("add", a=1)


def test_timeout_covers_the_whole_call(new_client, stalling):
    peer = stalling(silent=True)
    client = new_client(peer.port, timeout=0.2)
    client.open()
    started = time.monotonic()
    with pytest.raises(TimeoutError) as info:
        client.call("add", a=1)
    assert time.monotonic() - started < 5
    assert str(info.value) == f"call of 'add' to 127.0.0.1:{peer.port} timed out after 0.2 s"
    assert isinstance(info.value, OSError) and not client.is_open()
    with pytest.raises(OSError, match=NOT_OPEN):
        client.call("add", a=1)


def test_close_and_open_from_another_thread_end_a_waiting_call(new_client, stalling):
    peer = stalling(silent=True)
    client = new_client(peer.port)
    for action, open_after in [(client.close, False), (client.open, True)]:
        client.open()
        outcome = []

        def waiting_call():
            try:
                outcome.append(client.call("add", a=1))
            except OSError as error:
                outcome.append(error)

        before = peer.requests
        caller = threading.Thread(target=waiting_call)
        caller.start()
        wait_until(lambda: peer.requests > before)
        action()  # must not wait for the call
        caller.join(5)
        assert not caller.is_alive()
        assert [type(e) for e in outcome] == [OSError]
        assert str(outcome[0]) == "I/O error: the connection was closed during the call"
        assert client.is_open() is open_after
