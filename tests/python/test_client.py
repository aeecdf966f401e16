"""ThriftClient as an object (construction, lifecycle, properties, borrows)
and the ThriftApplicationException class."""

import pickle
import threading

import pytest

import korvane
from peers import REPLY, STOP, ScriptedPeer, field, frame, i32, message, wait_until

IDL = """
struct Point { 1: i32 x, 2: i32 y }
service Calc {
  i32 add(1: i32 a, 2: i32 b),
  Point where(),
}
"""

Framed, Buffered = korvane.TransportType.Framed, korvane.TransportType.Buffered
Binary, JSON = korvane.ProtocolType.Binary, korvane.ProtocolType.JSON


@pytest.fixture
def parser(parse):
    return parse(IDL)


@pytest.fixture
def service(parser):
    return parser.get_service("Calc")


def reply_i32(value, seq=0):
    return frame(message("add", REPLY, seq, field(8, 0, i32(value)) + STOP))


def test_defaults_and_signatures(service):
    client = korvane.ThriftClient(service, "127.0.0.1", 1)
    assert client.transport == Framed and client.protocol == Binary
    assert client.is_open() is False
    client.close()  # closing a closed client does nothing
    assert client.timeout is None and client.max_frame_size == 16777216
    assert korvane.ThriftClient.__text_signature__ == (
        "(service, host, port, transport=..., protocol=..., *, timeout=None, unix_socket=None, "
        "ssl_context=None, server_hostname=None, service_name=None)")
    assert korvane.ThriftClient.call.__text_signature__ == "($self, method_name, **kwargs)"
    assert korvane.ThriftClient.__exit__.__text_signature__ == "($self, _exc_type, _exc_value, _traceback)"
    client = korvane.ThriftClient(service, host="h", port=65535, transport=Buffered, protocol=JSON)
    assert (client.transport, client.protocol) == (Buffered, JSON)


@pytest.mark.parametrize("args, exc, text", [
    (("svc", "h", 1), TypeError, "argument 'service': 'str' object is not an instance of 'PyThriftService'"),
    ((None, 1, 1), TypeError, "argument 'host': 'int' object is not an instance of 'str'"),
    ((None, "h", 70000), OverflowError, "argument 'port': "),
    ((None, "h", -1), OverflowError, "argument 'port': "),
    ((None, "h", "80"), TypeError, "argument 'port': "),
    ((None, "h", 1, 0), TypeError, "argument 'transport': 'int' object is not an instance of 'TransportType'"),
    ((None, "h", 1, Framed, Framed), TypeError,
     "argument 'protocol': 'TransportType' object is not an instance of 'ProtocolType'"),
    ((None, "h"), TypeError, "missing 1 required argument: 'port'"),
])
def test_constructor_argument_errors(service, args, exc, text):
    args = tuple(service if a is None else a for a in args)
    with pytest.raises(exc) as info:
        korvane.ThriftClient(*args)
    assert text in str(info.value)


def test_connect_failures_leave_the_client_closed(service):
    refused = ScriptedPeer()
    port = refused.port
    refused.stop()  # nothing listens there any more
    for host, cause in [("bad host!", ""), ("127.0.0.1", "Connection refused"), ("a\0b", "NUL")]:
        client = korvane.ThriftClient(service, host, port)
        with pytest.raises(OSError) as info:
            client.open()
        assert str(info.value).startswith(f"connect to {host}:{port}: ")
        assert cause in str(info.value)
        assert client.is_open() is False


def test_a_host_name_connects_within_the_timeout(service):
    # The name is resolved on a helper thread while open() waits, and its
    # addresses are tried in turn ("localhost" may list ::1 first).
    with ScriptedPeer([reply_i32(5)]) as peer:
        client = korvane.ThriftClient(service, "localhost", peer.port, timeout=5)
        client.open()
        assert client.call("add", a=2, b=3) == 5
        client.close()


def test_with_statement_opens_and_always_closes(service):
    with ScriptedPeer([], []) as peer:
        client = korvane.ThriftClient(service, "127.0.0.1", peer.port)
        with client as bound:
            assert bound is client and client.is_open()
        assert not client.is_open()
        with pytest.raises(KeyError):
            with client:
                raise KeyError("inside")
        assert not client.is_open()
        wait_until(lambda: peer.accepted == 2)


def test_reopen_replaces_the_connection(service):
    # The first connection is closed by the second open(): its script ends
    # without a request, then the second one answers the call.
    with ScriptedPeer([], [reply_i32(3)]) as peer:
        client = korvane.ThriftClient(service, "127.0.0.1", peer.port)
        client.open()
        client.open()
        assert client.call("add", a=1, b=2) == 3
        client.close()
    assert peer.accepted == 2 and len(peer.requests) == 1


def test_protocol_change_takes_effect_on_the_next_call(service):
    json_reply = b'[1,"add",2,1,{"0":["i32",7]}]'
    with ScriptedPeer([reply_i32(5), frame(json_reply)]) as peer:
        client = korvane.ThriftClient(service, "127.0.0.1", peer.port)
        client.open()
        assert client.call("add", a=1) == 5
        client.protocol = JSON
        assert client.call("add", a=1) == 7  # same connection, now JSON
        client.close()
    assert peer.accepted == 1
    assert peer.requests[1] == b'[1,"add",1,1,{"1":["i32",1]}]'


@pytest.mark.parametrize("name, value, text", [
    ("transport", Binary, "'ProtocolType' object is not an instance of 'TransportType'"),
    ("protocol", 2, "'int' object is not an instance of 'ProtocolType'"),
])
def test_property_setters_check_types(service, name, value, text):
    client = korvane.ThriftClient(service, "h", 1)
    with pytest.raises(TypeError, match=text):
        setattr(client, name, value)
    with pytest.raises(TypeError):
        delattr(client, name)


def test_set_parser_takes_a_snapshot(parser, service):
    def point(seq):
        return frame(message("where", REPLY, seq, field(12, 0, field(8, 1, i32(4)) + STOP) + STOP))

    with ScriptedPeer([point(0), point(1)]) as peer:
        client = korvane.ThriftClient(service, "127.0.0.1", peer.port)
        client.open()
        with pytest.raises(ValueError, match="^Unknown struct type: Point$"):
            client.call("where")  # no struct map yet
        client.set_parser(parser)
        parser.parse("struct Other {}")  # does not reach the client
        assert client.call("where").to_dict() == {"x": 4, "y": None}
        client.close()
    with pytest.raises(TypeError, match="argument 'parser': 'str' object is not an instance of 'ThriftParser'"):
        client.set_parser("x")


def test_settings_change_while_calls_wait_and_close_ends_them(parser, service):
    # The peer reads the first request and never answers. One call waits
    # for its reply, another for its turn; changing the settings meanwhile
    # is allowed and leaves them alone, and close() ends both at once.
    with ScriptedPeer([b""]) as peer:
        client = korvane.ThriftClient(service, "127.0.0.1", peer.port)
        client.open()
        outcome = []
        callers = [threading.Thread(target=lambda: outcome.append(_call_error(client))) for _ in range(2)]
        for caller in callers:
            caller.start()
        wait_until(lambda: peer.requests)
        client.set_parser(parser)
        client.protocol, client.transport, client.timeout = JSON, Buffered, 60
        assert (client.protocol, client.transport, client.timeout) == (JSON, Buffered, 60)
        assert all(caller.is_alive() for caller in callers)
        client.close()
        for caller in callers:
            caller.join(5)
        assert not any(caller.is_alive() for caller in callers)
    assert sorted(outcome) == [
        "I/O error: the connection was closed during the call",
        "ThriftClient is not open; call client.open() first",
    ]
    assert len(peer.requests) == 1


def _call_error(client):
    try:
        client.call("add", a=1)
    except OSError as error:
        return str(error)


# --- ThriftApplicationException ------------------------------------------------


@pytest.mark.parametrize("text, escaped", [
    ("plain 'quoted' text", "plain 'quoted' text"),
    ('say "hi" \\ bye', 'say \\"hi\\" \\\\ bye'),
    ("\t\r\n\0", "\\t\\r\\n\\0"),
    ("\x1b\x7f\u0085", "\\u{1b}\\u{7f}\\u{85}"),
    ("e\u0301 \u00a0\u200b\u2028", "e\\u{301} \\u{a0}\\u{200b}\\u{2028}"),
    ("é ü 日本 😀", "é ü 日本 😀"),
    ("", ""),
])
def test_application_exception_text(text, escaped):
    e = korvane.ThriftApplicationException(text, 6)
    assert (e.message, e.type_, str(e)) == (text, 6, text)
    assert repr(e) == f'ThriftApplicationException(type=6, message="{escaped}")'


def test_application_exception_class():
    cls = korvane.ThriftApplicationException
    assert issubclass(cls, Exception)
    assert cls.__text_signature__ == "(message, type_)"
    assert cls.__doc__.endswith("A Thrift application-level exception returned by the remote server.")
    e = cls(message="m", type_=-(2**31))
    with pytest.raises(AttributeError):
        e.message = "x"
    with pytest.raises(AttributeError):
        e.type_ = 1
    copy = pickle.loads(pickle.dumps(e))
    assert (type(copy), copy.message, copy.type_) == (cls, "m", -(2**31))
    with pytest.raises(cls) as info:
        raise cls("boom", 1)
    assert info.value.type_ == 1


@pytest.mark.parametrize("args, exc, text", [
    ((1, 1), TypeError, "argument 'message': 'int' object is not an instance of 'str'"),
    (("m", 2**31), OverflowError, "argument 'type_': "),
    (("m", "1"), TypeError, "argument 'type_': "),
    (("m",), TypeError, "missing 1 required argument: 'type_'"),
])
def test_application_exception_argument_errors(args, exc, text):
    with pytest.raises(exc) as info:
        korvane.ThriftApplicationException(*args)
    assert text in str(info.value)
