"""Encoding and decoding errors say where they happened: a note with the
field path, the message itself unchanged."""

import struct
import sys

import pytest

import korvane
from server_harness import Serving

IDL = """
struct Inner { 1: i32 a, 2: string s, 3: binary b }
struct Outer { 1: list<Inner> inners, 2: map<string, Inner> m, 3: required i32 r, 4: map<i64, list<i32>> deep }
service Svc { i32 take(1: Outer o) }
"""

notes_supported = pytest.mark.skipif(sys.version_info < (3, 11), reason="add_note() is new in Python 3.11")


@pytest.fixture(scope="module")
def parser():
    p = korvane.ThriftParser()
    p.parse(IDL)
    return p


@pytest.fixture(scope="module")
def outer(parser):
    return parser.get_struct("Outer")


@notes_supported
@pytest.mark.parametrize("data, exc, message, path", [
    ({"inners": [{"a": 1}, {"a": "x"}]}, TypeError, None, "inners[1].a"),
    ({"inners": [{}, {}, 3]}, TypeError, "'int' object is not an instance of 'dict'", "inners[2]"),
    ({"m": {"k": {"s": 5}}}, TypeError, "'int' object is not an instance of 'str'", "m['k'].s"),
    ({"m": {7: {}}}, TypeError, "'int' object is not an instance of 'str'", "m[7]"),
    ({"r": None}, TypeError, "Required field 'r' cannot be None", "r"),
    ({"deep": {2: [1, 2 ** 40]}}, OverflowError, "out of range integral type conversion attempted", "deep[2][1]"),
])
def test_serialize_notes_the_path(outer, proto, data, exc, message, path):
    with pytest.raises(exc) as info:
        outer.serialize_with_protocol(data, proto)
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"field path: {path}"]


@notes_supported
def test_instances_note_the_path_too(outer, parser):
    inst = outer(inners=[{"a": 1}])
    inst.inners.append(parser.get_struct("Inner")(s=b"not text"))
    with pytest.raises(TypeError) as info:
        outer.serialize(inst)
    assert info.value.__notes__ == ["field path: inners[1].s"]


def inner_fields(*raw):
    return b"".join(raw) + b"\0"


@notes_supported
@pytest.mark.parametrize("raw, path", [
    # inners: [Inner(a=1), Inner(s=<cut short>)]
    (struct.pack(">bhbi", 15, 1, 12, 2) + inner_fields(struct.pack(">bhi", 8, 1, 1))
     + struct.pack(">bhi", 11, 2, 10) + b"abc", "inners[1].s"),
    # m: {"k": Inner(s=<not UTF-8>)}
    (struct.pack(">bhbbi", 13, 2, 11, 12, 1) + struct.pack(">i", 1) + b"k"
     + inner_fields(struct.pack(">bhi", 11, 2, 1) + b"\xff"), "m['k'].s"),
    # deep: {5: [1, <cut short>]}
    (struct.pack(">bhbbi", 13, 4, 10, 15, 1) + struct.pack(">q", 5) + struct.pack(">bi", 8, 2)
     + struct.pack(">i", 1) + b"\0", "deep[5][1]"),
])
def test_deserialize_notes_the_path(outer, raw, path):
    with pytest.raises(OSError) as info:
        outer.deserialize(raw)
    assert str(info.value).startswith("Read error: ")
    assert info.value.__notes__ == [f"field path: {path}"]


@notes_supported
@pytest.mark.parametrize("doc, exc, path", [
    (b'{"1":["lst",["rec",2,{},{"3":["str","!!"]}]]}', ValueError, "inners[1].b"),
    (b'{"2":["map",["str","rec",2,{"k":{"1":["i32",1]},"x":5}]]}', TypeError, "m['x']"),
    (b'{"payload":{"inners":[{"a":1},{"a":1.5}]}}', ValueError, "inners[1].a"),
])
def test_json_documents_note_the_path(outer, doc, exc, path):
    with pytest.raises(exc) as info:
        outer.deserialize_with_protocol(doc, korvane.ProtocolType.JSON)
    assert info.value.__notes__ == [f"field path: {path}"]


@notes_supported
def test_client_arguments_note_the_path(parser):
    with Serving(parser, "Svc", {"take": lambda o: 1}) as srv:
        client = korvane.ThriftClient(parser.get_service("Svc"), "127.0.0.1", srv.port)
        client.set_parser(parser)
        with client:
            with pytest.raises(TypeError) as info:
                client.call("take", o={"inners": [{"a": 1}, {"s": 2}]})
            assert info.value.__notes__ == ["field path: o.inners[1].s"]
            assert client.call("take", o={"r": 1}) == 1

