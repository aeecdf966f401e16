import inspect
from pathlib import Path

import pytest

import korvane
from korvane import ProtocolType, TransportType

CLASSES = [
    "ThriftParser", "BinaryProtocol", "ThriftStruct", "ThriftField", "ThriftStructInstance",
    "PyThriftService", "PyThriftMethod", "ThriftServer", "ProtocolType", "CompactProtocol",
    "JSONProtocol", "TransportType", "ThriftClient", "ThriftApplicationException", "StandardCompactProtocol",
    "StandardJSONProtocol",
    "AsyncThriftClient",
]
FUNCTIONS = ["serve_processes"]
# The loaded-module layer, after the classes.
LAYER = ["serialize", "deserialize", "Service", "load", "make_client", "make_async_client", "make_server"]


def test_module_exposes_exactly_the_functions_and_classes_in_order():
    public = [name for name in vars(korvane) if not name.startswith("__")]
    assert public == FUNCTIONS + CLASSES + LAYER
    assert all(callable(getattr(korvane, name)) for name in FUNCTIONS)
    assert all(isinstance(getattr(korvane, name), type) for name in CLASSES)


def test_version_is_the_one_in_the_version_file():
    # The package metadata reads the same file (pyproject.toml, setup.py).
    version = (Path(__file__).resolve().parents[2] / "VERSION").read_text().strip()
    assert isinstance(korvane.__version__, str) and korvane.__version__ == version


@pytest.mark.parametrize("name", ["ProtocolType", "ThriftStruct", "ThriftField", "PyThriftService",
                                  "PyThriftMethod"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(korvane, name)()


def test_protocol_type_values_are_unique_objects():
    assert ProtocolType.JSON is ProtocolType.JSON
    every = (ProtocolType.Binary, ProtocolType.Compact, ProtocolType.JSON, ProtocolType.StandardCompact,
             ProtocolType.StandardJSON)
    assert [int(p) for p in every] == [0, 1, 2, 3, 4]
    assert [repr(p) for p in every] == [
        "ProtocolType.Binary", "ProtocolType.Compact", "ProtocolType.JSON", "ProtocolType.StandardCompact",
        "ProtocolType.StandardJSON"]
    assert ProtocolType.Binary != 0 and ProtocolType.Binary == ProtocolType.Binary
    assert len({ProtocolType.Binary, ProtocolType.Binary, ProtocolType.JSON}) == 2


def test_transport_type_compares_by_value():
    fresh = TransportType()
    assert fresh == TransportType.Framed and fresh is not TransportType.Framed
    assert TransportType.Framed is TransportType.Framed
    assert TransportType.Framed == 0 and TransportType.Buffered == 1 and TransportType.Framed != 1
    assert TransportType.Buffered == True  # noqa: E712 - bool goes through the int path
    assert not (TransportType.Framed == "Framed")
    assert [repr(t) for t in (TransportType.Framed, TransportType.Buffered)] == [
        "TransportType.Framed", "TransportType.Buffered"]
    assert int(TransportType.Buffered) == 1
    with pytest.raises(TypeError):
        TransportType.Framed < TransportType.Buffered
    with pytest.raises(TypeError):
        hash(TransportType.Framed)
    with pytest.raises(TypeError):
        TransportType(1)


def test_docstrings_and_signatures():
    assert TransportType.__doc__ == (
        "Transport layer to use when reading/writing Thrift messages over TCP.\n\n"
        "* `Framed`   \u2013 each message is prefixed by a 4-byte big-endian frame length.\n"
        "* `Buffered` \u2013 messages are written directly to the socket with no framing.")
    assert str(inspect.signature(TransportType)) == "()"
    assert str(inspect.signature(korvane.ThriftParser)) == "()"
    assert korvane.ThriftStructInstance.__text_signature__ == "(struct_name, **kwargs)"
    assert korvane.ThriftStructInstance.__doc__ == (
        "A live instance of a Thrift struct.\n\n"
        "Fields are accessible as Python attributes (``instance.field_name``).\n"
        "Unknown attribute names raise ``AttributeError``.")
    assert korvane.ThriftApplicationException.__doc__ == (
        "A Thrift application-level exception returned by the remote server.")
    assert issubclass(korvane.ThriftApplicationException, Exception)
