"""ThriftClient.call against a scripted peer: request bytes, every reply
rule, the transports' edge cases and broken peers."""

import resource
import time

import pytest

import korvane
from peers import (CALL, EXCEPTION, ONEWAY, REPLY, STOP, Close, ScriptedPeer, app_exception_body, field, frame, i32,
                   message, string, wait_until)

IDL = """
exception Oops { 1: string why, 2: i32 code }
service Calc {
  i32 add(1: i32 a, 2: string b),
  void ping(),
  list<i32> nums(),
  string text(),
  oneway void note(1: string s),
  i32 risky() throws (1: Oops err, 3: string bad),
}
"""

Framed, Buffered = korvane.TransportType.Framed, korvane.TransportType.Buffered
Binary, Compact, JSON = korvane.ProtocolType.Binary, korvane.ProtocolType.Compact, korvane.ProtocolType.JSON
AppError = korvane.ThriftApplicationException


@pytest.fixture
def parser(parse):
    return parse(IDL)


@pytest.fixture
def connect(parser):
    """Opens a client on a scripted peer; closes it and stops the peer after
    the test."""
    opened = []

    def _connect(*scripts, transport=Framed, protocol=Binary):
        peer = ScriptedPeer(*scripts, framed=transport == Framed)
        client = korvane.ThriftClient(parser.get_service("Calc"), "127.0.0.1", peer.port, transport, protocol)
        client.set_parser(parser)
        client.open()
        opened.append((client, peer))
        return client, peer

    yield _connect
    for client, peer in opened:
        client.close()
        peer.stop()


def outcome(client, method, **kwargs):
    """The call's result, or (exception type, text)."""
    try:
        return client.call(method, **kwargs)
    except (OSError, RuntimeError, ValueError, TypeError, OverflowError, AppError) as error:
        if isinstance(error, AppError):
            return AppError, error.message, error.type_
        return type(error), str(error)


def reply(name, body, mtype=REPLY, seq=0):
    return frame(message(name, mtype, seq, body))


OOPS = field(12, 1, field(11, 1, string("a\tb")) + field(8, 2, i32(3)) + STOP) + STOP

REPLY_RULES = [
    # results
    ("add", field(8, 0, i32(42)) + STOP, 42),
    ("add", STOP, None),
    ("ping", STOP, None),
    ("nums", field(15, 0, bytes([8]) + i32(2) + i32(1) + i32(-2)) + STOP, [1, -2]),
    ("nums", field(15, 0, bytes([8]) + i32(-1)) + STOP, []),
    ("text", field(11, 0, string("x")) + field(8, 9, b"ignored, never read"), "x"),
    # declared and undeclared service exceptions
    ("risky", OOPS, (RuntimeError, "Service exception 'err' (field 1): \"Oops(why='a\\\\tb', code=3)\"")),
    ("risky", field(11, 3, string('say "hi"')) + STOP,
     (RuntimeError, "Service exception 'bad' (field 3): \"'say \\\"hi\\\"'\"")),
    ("risky", field(11, 3, string(b"\xff\xfe")) + STOP, (RuntimeError, "Service exception 'bad' (field 3): \"None\"")),
    ("risky", field(8, 5, i32(1)) + STOP, (RuntimeError, "Service exception 'unknown' (field 5): \"None\"")),
    ("add", field(11, 5, i32(9) + b"ab"), (OSError, "IO error: failed to fill whole buffer")),
    # malformed replies
    ("add", b"", (OSError, "IO error: failed to fill whole buffer")),
    ("add", bytes([7]), (OSError, "Invalid type: 7")),
    ("add", field(8, 0, b"\x00"), (OSError, "IO error: failed to fill whole buffer")),
]


@pytest.mark.parametrize("method, body, expected", REPLY_RULES)
def test_reply_rules(connect, method, body, expected):
    client, _ = connect([reply(method, body)])
    assert outcome(client, method) == expected


APP_EXCEPTIONS = [
    (app_exception_body("boom", 6), (AppError, "boom", 6)),
    (field(8, 2, i32(1)) + field(11, 1, string("late")) + STOP, (AppError, "late", 1)),
    (STOP, (AppError, "", 0)),
    # wrong types are skipped, a later message replaces an earlier one, and
    # unknown fields of any kind are skipped
    (field(8, 1, i32(9)) + field(11, 2, string("x")) + field(11, 1, string("a")) + field(11, 1, string("b"))
     + field(12, 7, field(15, 1, bytes([11]) + i32(1) + string("s")) + STOP) + STOP, (AppError, "b", 0)),
    (field(11, 1, i32(10) + b"ab"), (OSError, "failed to fill whole buffer")),
    (bytes([7]), (OSError, "Invalid type: 7")),
    # a failed skip keeps the protocol error's display text
    (field(12, 7, field(8, 1, b"\x00")), (OSError, "IO error: failed to fill whole buffer")),
]


@pytest.mark.parametrize("body, expected", APP_EXCEPTIONS)
def test_application_exception_replies(connect, body, expected):
    client, _ = connect([reply("add", body, EXCEPTION)])
    assert outcome(client, "add") == expected


def test_bad_version_word(connect):
    client, _ = connect([frame(b"\xde\xad\xbe\xef")])
    assert outcome(client, "add") == (OSError, "IO error: Bad version: 0xdeadbeef")


def test_requests_and_sequence_numbers(connect):
    client, peer = connect([reply("add", STOP, seq=1), b"", reply("add", STOP, seq=3)])
    assert outcome(client, "nope") == (ValueError, "Unknown method: nope")  # takes no number
    assert outcome(client, "add", a="1")[0] is TypeError  # number 0, nothing sent
    assert client.call("add", b="x", c="ignored") is None  # number 1
    assert client.call("note", s="hi") is None  # number 2; nothing is read
    assert client.call("add", a=-1, b="") is None  # number 3: the reply is this call's
    assert peer.requests == [
        message("add", CALL, 1, field(11, 2, string("x")) + STOP),
        message("note", ONEWAY, 2, field(11, 1, string("hi")) + STOP),
        message("add", CALL, 3, field(8, 1, i32(-1)) + field(11, 2, string("")) + STOP),
    ]


def test_call_before_open(parser):
    client = korvane.ThriftClient(parser.get_service("Calc"), "127.0.0.1", 1)
    assert outcome(client, "add", a=2**40)[0] is OverflowError  # encoding comes first
    assert outcome(client, "add", a=1) == (OSError, "ThriftClient is not open; call client.open() first")
    assert outcome(client, "note") == (OSError, "ThriftClient is not open; call client.open() first")
    assert outcome(client, 5) == (TypeError, "argument 'method_name': 'int' object is not an instance of 'str'")


def json_reply(result, seq=0):
    return b'[1,"text",2,%d,{"0":["str",' % seq + result + b"]}]"


def binary_text(text, seq=0):
    return message("text", REPLY, seq, field(11, 0, string(text)) + STOP)


# (transport, protocol, script of one connection, outcome of each call)
TRANSPORT_CASES = {
    "framed length 0": (Framed, Binary, [i32(0)], [(OSError, "IO error: failed to fill whole buffer")]),
    "framed length -1 is an empty message": (
        Framed, Binary, [i32(-1) + frame(binary_text("next"))], [(OSError, "IO error: failed to fill whole buffer")]),
    "framed stream ends inside the length": (
        Framed, Binary, [Close(b"\x00\x00")], [(OSError, "IO error: failed to fill whole buffer")]),
    "framed stream ends inside the message": (
        Framed, Binary, [Close(i32(10) + b"abc")], [(OSError, "I/O error: early eof")]),
    "buffered JSON: blanks, brackets in strings, two messages in one read": (
        Buffered, JSON, [b" \t\r\n" + json_reply(b'"a]\\"}["') + json_reply(b'"b"', 1), b""], ['a]"}[', "b"]),
    "buffered JSON not starting with a bracket": (
        Buffered, JSON, [b"x[]"], [(OSError, "I/O error: expected JSON object or array at start of buffered message")]),
    "buffered JSON cut short": (Buffered, JSON, [Close(b'[1,"text",2')], [(OSError, "I/O error: unexpected end of file")]),
    "buffered Binary: two messages in one read": (
        Buffered, Binary, [binary_text("one") + binary_text("two", 1), b""], ["one", "two"]),
    "buffered Binary: unknown field type byte": (
        Buffered, Binary, [message("text", REPLY, 0, bytes([7, 0, 1]))],
        [(OSError, "I/O error: Unknown field type byte 0x07")]),
    "buffered Binary: bad element type with count 0 passes the walker": (
        Buffered, Binary, [message("text", REPLY, 0, field(15, 5, bytes([99]) + i32(0)) + STOP)],
        [(OSError, "Invalid field type")]),
    "buffered Binary: stream ends in the version word": (
        Buffered, Binary, [Close(b"\x80\x01")], [(OSError, "I/O error: early eof")]),
    "buffered Binary: stream ends before a field type byte": (
        Buffered, Binary, [Close(message("text", REPLY, 0, b""))], [(OSError, "I/O error: unexpected end of file")]),
}


@pytest.mark.parametrize("case", TRANSPORT_CASES)
def test_transport_edge_cases(connect, case):
    transport, protocol, script, expected = TRANSPORT_CASES[case]
    client, peer = connect(script, transport=transport, protocol=protocol)
    assert [outcome(client, "text") for _ in expected] == expected
    wait_until(lambda: len(peer.requests) == len(expected))


def test_buffered_compact_sends_oneway_calls(connect):
    client, peer = connect([b""], transport=Buffered, protocol=Compact)
    assert client.call("note", s="x") is None
    wait_until(lambda: peer.requests)
    assert peer.requests[0].startswith(b"\x82\x81")  # Compact, type Oneway


def test_buffered_compact_two_way_call_is_refused_before_sending(connect):
    # The reply could not be received: sending the request anyway would run
    # the call on the server while the caller sees a failure.
    client, peer = connect([b""], transport=Buffered, protocol=Compact)
    with pytest.raises(OSError, match="^I/O error: buffered RPC transport currently supports Binary and JSON "
                                      "protocols$"):
        client.call("add", a=1, b="x")
    assert client.is_open()
    # The connection is kept: the next request is the first the peer sees.
    assert client.call("note", s="after") is None
    wait_until(lambda: peer.requests)
    time.sleep(0.05)
    assert len(peer.requests) == 1 and peer.requests[0].startswith(b"\x82\x81")


# The same rules over the other protocols, with hand-made replies.
PROTOCOL_REPLIES = [
    (Compact, "add", b"\x82\x41\x00\x06add\x05\x00\x00\x54\x00", 42),
    (Compact, "risky", b"\x82\x41\x00\x0arisky\x1c\x18\x02w\x15\x06\x00\x00",
     (RuntimeError, "Service exception 'err' (field 1): \"Oops(why='w', code=3)\"")),
    (Compact, "add", b"\x82\x61\x00\x06add\x18\x02x\x15\x02\x00", (AppError, "x", 1)),
    (JSON, "add", b'[1,"add",2,0,{"0":["i32",42]}]', 42),
    (JSON, "risky", b'[1,"risky",2,0,{"1":["rec",{"1":["str","w"],"2":["i32",3]}]}]',
     (RuntimeError, "Service exception 'err' (field 1): \"Oops(why='w', code=3)\"")),
    (JSON, "add", b'[1,"add",3,0,{"1":["str","x"],"2":["i32",1]}]', (AppError, "x", 1)),
    (JSON, "ping", b'[1,"ping",2,0,{}]', None),
]


@pytest.mark.parametrize("protocol, method, data, expected", PROTOCOL_REPLIES)
def test_other_protocols(connect, protocol, method, data, expected):
    client, _ = connect([frame(data)], protocol=protocol)
    assert outcome(client, method) == expected


def test_broken_peers_drop_the_connection(connect):
    client, peer = connect(
        [frame(b"garbage")],
        [Close(i32(100) + b"partial", reset=True)],
        [Close(i32(0x7FFFFFFF) + b"tiny")],
        [frame(binary_text("ok", 3))])
    assert outcome(client, "text")[0] is OSError  # garbage in a good frame
    assert not client.is_open()

    client.open()
    error = outcome(client, "text")
    assert error[0] is OSError and error[1].startswith("I/O error: ")  # reset mid-reply
    assert not client.is_open()

    client.open()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert outcome(client, "text") == (
        OSError, "I/O error: frame of 2147483647 bytes exceeds max_frame_size of 16777216 bytes")
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < 64 * 1024, "a length on the wire reserved memory"

    client.open()
    assert client.call("text") == "ok"
    assert peer.accepted == 4
