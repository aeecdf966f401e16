"""Apache Thrift for Python without generated code, implemented natively.

``load()`` reads an IDL file at run time and returns a module of classes:
structs, unions and exceptions as classes, enums as ``IntEnum``\ s,
constants, and services for ``make_client`` and ``make_server``;
``serialize`` and ``deserialize`` encode and decode them. Underneath, a
ThriftParser's structs and services drive encoding and decoding (Binary,
Compact and JSON protocols), the blocking ThriftClient, the asyncio
AsyncThriftClient and the multi-threaded ThriftServer.
"""

import os
import ssl
from collections.abc import Coroutine, Iterable, Mapping
from types import ModuleType, TracebackType
from typing import Any, Callable, ClassVar, Generic, NoReturn, TypeVar, final

__version__: str
"""The package version, also recorded in the installed package's metadata."""

@final
class ProtocolType:
    """Wire encoding used to serialise Thrift messages.

    Which form talks to which peers: ``Binary`` is the one Thrift Binary
    protocol and talks to every Thrift implementation. ``Compact`` and
    ``JSON`` are korvane's own forms: use them between korvane peers and for
    data korvane stored. ``StandardCompact`` and ``StandardJSON`` are the
    published Thrift Compact and JSON protocols that every other Thrift
    implementation speaks; pick one of them (or ``Binary``) to talk to a
    service written with another Thrift library.

    One object per value: compare with ``is`` or ``==`` (identity);
    ``int()`` gives 0 to 4. ``ProtocolType()`` raises ``TypeError``.
    """

    Binary: ClassVar[ProtocolType]
    """The standard strict Binary protocol (0)."""
    Compact: ClassVar[ProtocolType]
    """The Compact protocol in korvane's own form (1): korvane peers and stored data."""
    JSON: ClassVar[ProtocolType]
    """The JSON protocol in korvane's own form (2): korvane peers and stored data."""
    StandardCompact: ClassVar[ProtocolType]
    """The published Thrift Compact protocol (3): every other Thrift implementation."""
    StandardJSON: ClassVar[ProtocolType]
    """The published Thrift JSON protocol (4): every other Thrift implementation."""
    def __int__(self) -> int: ...

@final
class TransportType:
    """Transport layer to use when reading/writing Thrift messages over TCP.

    * `Framed`   – each message is prefixed by a 4-byte big-endian frame length.
    * `Buffered` – messages are written directly to the socket with no framing.

    Compares equal to another TransportType of the same value and to its
    integer value (``TransportType.Buffered == 1``); not hashable.
    """

    Framed: ClassVar[TransportType]
    """Each message is preceded by its length as a 4-byte big-endian integer (0)."""
    Buffered: ClassVar[TransportType]
    """Messages follow each other without framing (1)."""
    def __init__(self) -> None:
        """A new object holding ``Framed`` (equal to, not identical with, ``TransportType.Framed``)."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __int__(self) -> int: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ThriftParser:
    """Parses Thrift IDL text and describes what it declares.

    Holds the last document parsed successfully. ``parse`` records includes
    without following them; ``parse_file`` follows them. Every query raises
    ``ValueError("No document parsed yet")`` before the first successful
    ``parse`` or ``parse_file``. Orders of names and of dict
    entries are arbitrary, except for ``list_includes``.
    """

    def __init__(self) -> None: ...
    def parse(self, content: str) -> None:
        """Parse one IDL text and keep it as the current document.

        :param content: the IDL text.
        :raises ValueError: ``"Parse error: ..."`` when the text does not parse;
            the previous document is kept.
        :raises TypeError: when ``content`` is not a ``str``.
        """
    def parse_file(
        self,
        path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        include_dirs: Iterable[str | bytes | os.PathLike[str] | os.PathLike[bytes]] | None = None,
    ) -> None:
        """Read an IDL file and every file it includes, and keep the result as
        the current document.

        Includes are searched relative to the including file's folder first,
        then in ``include_dirs`` in order. The definitions of an included
        file are named ``<include name>.<Name>``; typedefs and enums resolve
        to their real types across files. As Apache's compiler does, ``{}``
        is also an empty list or set, reserved words may be parts of dotted
        names (``com.example.service``), ``&`` after a field's type is
        ignored, and an enum default names the member of the declared enum
        by its last part (``Other.RED`` is the declared enum's ``RED``)
        unless the whole name is a constant.

        :raises ValueError: ``"file:line:col: message"`` for IDL that does not
            parse or check (duplicate field ids or names, unknown types,
            defaults that do not fit, ...), a missing include, an include
            cycle, a file that is not UTF-8, or more than 64 nested includes
            or 64 MiB of IDL; the previous document is kept.
        :raises OSError: when a file cannot be read (``FileNotFoundError``,
            ``IsADirectoryError``, ...).
        :raises TypeError: when ``path`` or an include folder is not a path,
            or ``include_dirs`` is a single path.
        """
    def constants(self) -> dict[str, Any]:
        """Constant name to value (int, float, str, bytes, bool, list, dict;
        a struct constant as a dict of its fields), the included files'
        under qualified names. ``{}`` after ``parse``."""
    def list_structs(self) -> list[str]:
        """Names of the structs, unions and exceptions of the document."""
    def list_services(self) -> list[str]:
        """Names of the services of the document."""
    def list_includes(self) -> list[str]:
        """Include paths as written, in source order, duplicates kept."""
    def namespaces(self) -> dict[str, str]:
        """Namespace scope to namespace, e.g. ``{"py": "a.b", "*": "c"}``."""
    def list_enums(self) -> list[str]:
        """Names of the enums of the document."""
    def get_enum(self, name: str) -> dict[str, int] | None:
        """Member name to value of the enum ``name``, or ``None`` when there is none."""
    def get_struct(self, name: str) -> ThriftStruct | None:
        """The struct, union or exception ``name`` (also ``include.Name``), or ``None``.

        The result carries every struct of the document, so nested struct
        fields encode and decode without the parser. Each call rebuilds that
        table: keep the result rather than asking again.
        """
    def get_service(self, name: str) -> PyThriftService | None:
        """The service ``name`` with its methods, inherited ones first, or ``None``."""

@final
class ThriftField:
    """One field of a Thrift struct, argument list or throws clause."""

    @property
    def id(self) -> int:
        """The field id."""
    @property
    def name(self) -> str:
        """The field name."""
    @property
    def required(self) -> bool:
        """Whether the field is declared ``required``."""

@final
class ThriftStruct:
    """A Thrift struct, union or exception definition.

    Obtained from ``ThriftParser.get_struct``; cannot be constructed.
    Calling it, ``struct(**fields)``, makes an instance as
    ``new_instance_from_dict`` does.
    """

    @property
    def name(self) -> str:
        """The struct name (also when it was looked up under an include alias)."""
    @property
    def fields(self) -> list[ThriftField]:
        """The fields in declaration order, inherited ones first; a new list on each read."""
    def __call__(self, **kwargs: Any) -> ThriftStructInstance: ...
    def new_instance(self) -> ThriftStructInstance:
        """Construct an empty ThriftStructInstance with all fields set to None.

        Fields with an IDL default read as that default.
        """
    def new_instance_from_dict(self, items: dict[str, Any]) -> ThriftStructInstance:
        """An instance with the IDL defaults, then the entries of ``items`` assigned.

        Keys that are not fields of the struct are ignored.

        :raises TypeError: when ``items`` is not a ``dict``.
        """
    def serialize(self, data: ThriftStructInstance | dict[str, Any]) -> bytes:
        """Serialize a struct from either a `ThriftStructInstance` or a plain `dict`.

        Binary protocol. Fields absent from ``data`` are left out, except
        that a ``dict`` lacking a field with an IDL default writes the default.

        Every value is written under its declared type, also values held
        unconverted (decoded, IDL defaults): an instance of another struct
        where a struct is declared is written field by field by name under
        the declared fields' types, and empty containers carry their
        declared element, key and value types.

        Values nest at most 64 levels deep, the most any reader accepts: the
        struct serialized is level 0, and each struct, list, set or map
        inside it opens one more level.

        :returns: the encoded struct.
        :raises TypeError: ``data`` is neither an instance nor a ``dict``, a
            value has the wrong kind for its field's type (also a field of
            another struct's instance, or a decoded value whose field type
            has changed since), or a required field is ``None``.
        :raises OverflowError: an integer outside its field's width.
        :raises ValueError: a nested struct type is unknown to the schema,
            or a value nests deeper than 64 levels ("Nesting depth limit of
            64 exceeded"). Errors inside a value carry the field path as a
            note (Python 3.11 and later).
        """
    def serialize_with_protocol(self, data: ThriftStructInstance | dict[str, Any], protocol: ProtocolType) -> bytes:
        """Serialize a struct from either a `ThriftStructInstance` or a plain `dict` using specific protocol.

        Raises as ``serialize`` does; ``TypeError`` when ``protocol`` is not
        a ``ProtocolType``.
        """
    def deserialize(self, data: bytes) -> ThriftStructInstance:
        """Deserialize bytes into a `ThriftStructInstance`.

        Binary protocol. The whole input is checked here; fields are
        converted to Python objects when first read. Until then an instance
        (and each nested instance read from it) keeps a reference to
        ``data`` rather than a copy of its values.

        :param data: one encoded struct; ``bytes`` only.
        :raises OSError: the data is truncated or malformed.
        :raises TypeError: ``data`` is not ``bytes``.
        """
    def deserialize_with_protocol(self, data: bytes, protocol: ProtocolType) -> ThriftStructInstance:
        """Decode ``data`` with ``protocol`` into a ThriftStructInstance.

        With ``ProtocolType.JSON`` two shapes of document are accepted: the
        protocol's own, an object keyed by field id whose members are
        ``["<type name>", <value>]`` pairs, and a payload document,
        ``{"payload": {<field name>: <value>, ...}}`` with bare values (a
        member that is ``null`` counts as absent; IDL defaults fill what is
        absent). Values must fit their declared types: an integer out of its
        type's range, a value of another kind, container elements under
        another type name, or a count that disagrees with the elements
        present are errors, never a wrapped number, zero or empty text.

        :raises OSError: the data is truncated or malformed, or a value does
            not fit its declared type ("Read error: ...", with the field path
            as a note on Python 3.11 and later).
        :raises ValueError: a JSON document of neither shape (an object of
            field names without ``"payload"``, say), or malformed JSON
            values (integers written as other text, Base64).
        :raises TypeError: ``data`` is not ``bytes``, ``protocol`` not a
            ``ProtocolType``, or a JSON document is not an object.
        """

class ThriftStructInstance:
    """A live instance of a Thrift struct.

    Fields are accessible as Python attributes (``instance.field_name``).
    Unknown attribute names raise ``AttributeError``.

    One instance may be read, assigned, printed and serialized from several
    threads at once, and re-entrantly from code that its own conversions run
    (``__index__``, ``__repr__``): nothing raises because another use is in
    progress. Each attribute read and each assignment is atomic; a
    serialization that overlaps assignments writes every field either as it
    was before an assignment or as it is after it. A field's first read
    converts it; an error other than a value Python cannot hold (which reads
    as ``None``) propagates and leaves the field unread, so the next read
    tries again. ``KeyboardInterrupt``, ``SystemExit``, ``MemoryError`` and
    ``RecursionError`` are never swallowed by a conversion.
    """

    def __init__(self, struct_name: str, **kwargs: Any) -> None:
        """An instance without a schema whose fields are the keyword names, in order."""
    @property
    def struct_name(self) -> str:
        """The name of the struct this is an instance of."""
    def field_names(self) -> list[str]:
        """The field names, in declaration order."""
    def to_dict(self) -> dict[str, Any]:
        """Field name to value, in declaration order; nested structs stay instances."""
    def __getattr__(self, name: str) -> Any:
        """The field's value (``None`` when unset).

        :raises AttributeError: ``name`` is not a field of the struct.
        """
    def __setattr__(self, name: str, value: Any) -> None:
        """Assign a field; ``None`` unsets it. The instance keeps the object
        itself and no converted copy of it (a large list costs nothing more
        than the list); the value is checked against the field's type when
        the instance is serialized.

        :raises AttributeError: ``name`` is not a field of the struct.
        """
    def __delattr__(self, name: str) -> NoReturn:
        """Always raises ``AttributeError``: fields cannot be deleted; assign ``None``."""

@final
class PyThriftMethod:
    """One method of a Thrift service."""

    @property
    def name(self) -> str:
        """The method name."""
    @property
    def arguments(self) -> list[ThriftField]:
        """The arguments in declaration order."""
    @property
    def exceptions(self) -> list[ThriftField]:
        """The fields of the ``throws`` clause, in order."""
    @property
    def oneway(self) -> bool:
        """Whether the method is ``oneway`` (no reply is sent)."""

@final
class PyThriftService:
    """A Thrift service definition."""

    @property
    def name(self) -> str:
        """The service name."""
    @property
    def methods(self) -> list[PyThriftMethod]:
        """The methods, inherited ones first, in declaration order."""
    def get_method(self, name: str) -> PyThriftMethod | None:
        """The first method called ``name``, or ``None``."""

@final
class BinaryProtocol:
    """The Thrift Binary protocol."""

    def __init__(self) -> None: ...
    @staticmethod
    def serialize_struct(struct_def: ThriftStruct, data: ThriftStructInstance | dict[str, Any]) -> bytes:
        """``struct_def.serialize_with_protocol(data, ProtocolType.Binary)``."""
    @staticmethod
    def deserialize_struct(struct_def: ThriftStruct, data: bytes) -> ThriftStructInstance:
        """``struct_def.deserialize(data)``."""

@final
class CompactProtocol:
    """korvane's own Compact form: for korvane peers and stored data.

    Other Thrift implementations speak ``StandardCompactProtocol``."""

    def __init__(self) -> None: ...
    @staticmethod
    def serialize_struct(struct_def: ThriftStruct, data: ThriftStructInstance | dict[str, Any]) -> bytes:
        """``struct_def.serialize_with_protocol(data, ProtocolType.Compact)``."""
    @staticmethod
    def deserialize_struct(struct_def: ThriftStruct, data: bytes) -> ThriftStructInstance:
        """``struct_def.deserialize_with_protocol(data, ProtocolType.Compact)``."""

@final
class JSONProtocol:
    """korvane's own JSON form: for korvane peers and stored data."""

    def __init__(self) -> None: ...
    @staticmethod
    def serialize_struct(struct_def: ThriftStruct, data: ThriftStructInstance | dict[str, Any]) -> bytes:
        """``struct_def.serialize_with_protocol(data, ProtocolType.JSON)``."""
    @staticmethod
    def deserialize_struct(struct_def: ThriftStruct, data: bytes) -> ThriftStructInstance:
        """``struct_def.deserialize_with_protocol(data, ProtocolType.JSON)``."""

@final
class StandardCompactProtocol:
    """The published Thrift Compact protocol, as every other Thrift implementation speaks it."""

    def __init__(self) -> None: ...
    @staticmethod
    def serialize_struct(struct_def: ThriftStruct, data: ThriftStructInstance | dict[str, Any]) -> bytes:
        """``struct_def.serialize_with_protocol(data, ProtocolType.StandardCompact)``."""
    @staticmethod
    def deserialize_struct(struct_def: ThriftStruct, data: bytes) -> ThriftStructInstance:
        """``struct_def.deserialize_with_protocol(data, ProtocolType.StandardCompact)``."""

@final
class StandardJSONProtocol:
    """The published Thrift JSON protocol, as every other Thrift implementation speaks it."""

    def __init__(self) -> None: ...
    @staticmethod
    def serialize_struct(struct_def: ThriftStruct, data: ThriftStructInstance | dict[str, Any]) -> bytes:
        """``struct_def.serialize_with_protocol(data, ProtocolType.StandardJSON)``."""
    @staticmethod
    def deserialize_struct(struct_def: ThriftStruct, data: bytes) -> ThriftStructInstance:
        """``struct_def.deserialize_with_protocol(data, ProtocolType.StandardJSON)``."""

class ThriftApplicationException(Exception):
    """A Thrift application-level exception returned by the remote server."""

    def __init__(self, message: str, type_: int) -> None:
        """:raises OverflowError: ``type_`` does not fit a signed 32-bit integer."""
    @property
    def message(self) -> str:
        """The message text."""
    @property
    def type_(self) -> int:
        """The application exception type (1: unknown method, 6: internal error, ...)."""

@final
class ThriftClient:
    """An asynchronous Thrift client for the Binary protocol, run to completion on the calling thread.

    From Python the client is blocking: each call returns once its reply
    has arrived, with the interpreter lock released while it waits. It
    speaks any of the three protocols (``protocol=``) over the framed or the
    buffered transport (``transport=``). One client may be shared by
    threads; their calls take turns on the one connection. Every method and
    setter may be used from any thread at any time, also while calls wait
    (never "Already borrowed"); a call uses the settings of its start. A
    call on a thread that is already inside a call of the same client (a
    signal handler that interrupted it) raises ``RuntimeError`` at once.

    In a child made by ``fork()`` an inherited client is closed, without
    touching the connection it shares with the parent: ``is_open()`` is
    ``False`` and calls raise until ``open()`` makes the child its own.

    :param service: the service to call, from ``ThriftParser.get_service``.
    :param host: host name or address to connect to.
    :param port: TCP port, 0 to 65535 (``OverflowError`` otherwise).
    :param transport: default ``TransportType.Framed``.
    :param protocol: default ``ProtocolType.Binary``.
    :param timeout: seconds for connecting and for each call as a whole;
        ``None`` (the default) waits for ever.
    :param unix_socket: the path (``str``, ``bytes`` or ``os.PathLike``) of
        a Unix domain socket to connect to instead; ``host`` and ``port``
        are then not used (pass ``""`` and ``0``).
    :param ssl_context: an ``ssl.SSLContext`` (client side): ``open()``
        connects, then runs the TLS handshake, verifying as the context
        says (``check_hostname``, ``verify_mode``, CA store, client
        certificate). A failed handshake or verification raises the ssl
        module's exception (``ssl.SSLCertVerificationError`` and other
        ``ssl.SSLError``) and leaves the client closed; ``timeout`` bounds
        the handshake too. A failure of TLS during a call (an alert from
        the server, a record that does not decrypt) raises
        ``ssl.SSLError`` (an ``OSError``) with ``"call of 'METHOD' to
        HOST:PORT: "`` before the ssl module's text, and closes the client.
        With TLS 1.3 a server that requires a client certificate the
        context does not give refuses it only after the client's handshake
        is done: ``open()`` succeeds and the first call raises
        ``ssl.SSLError`` (reason ``TLSV13_ALERT_CERTIFICATE_REQUIRED``).
    :param server_hostname: the host name to verify and to send as SNI;
        default ``host``. Only with ``ssl_context``.
    :param service_name: for a server that multiplexes several services on
        one port: calls go out as ``"service_name:method"`` (a reply named
        either way answers them). ``None`` (the default) sends bare names.

    Pick ``Binary``, ``StandardCompact`` or ``StandardJSON`` to talk to
    servers of other Thrift implementations; ``Compact`` and ``JSON`` are
    korvane's own forms, for korvane servers only.

    A call that fails once its request has begun to go out (an I/O error,
    a timeout, a signal handler that raised, a reply that does not answer
    the call) drops the connection: ``is_open()`` turns ``False`` and the
    next call raises until ``open()`` is called again.
    """

    def __init__(
        self,
        service: PyThriftService,
        host: str,
        port: int,
        transport: TransportType = ...,
        protocol: ProtocolType = ...,
        *,
        timeout: float | None = None,
        unix_socket: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
        ssl_context: ssl.SSLContext | None = None,
        server_hostname: str | None = None,
        service_name: str | None = None,
    ) -> None: ...
    @property
    def service_name(self) -> str | None:
        """The service prefix of the next call (``"name:method"``), or ``None``.

        Set a non-empty ``str`` or ``None``.
        """
    @service_name.setter
    def service_name(self, value: str | None) -> None: ...
    @property
    def timeout(self) -> float | None:
        """Seconds for connecting and for each call as a whole, or ``None`` to wait for ever.

        Set a positive ``int`` or ``float``, or ``None``; anything else raises
        ``TypeError``, zero or less ``ValueError``. An expired wait raises
        ``TimeoutError`` naming the host, port and limit.
        """
    @timeout.setter
    def timeout(self, value: float | None) -> None: ...
    @property
    def max_frame_size(self) -> int:
        """The largest reply message accepted, in bytes (default 16777216).

        A reply announcing or growing beyond it raises ``OSError`` before its
        bytes are read. Set an ``int`` of at least 1.
        """
    @max_frame_size.setter
    def max_frame_size(self, value: int) -> None: ...
    @property
    def transport(self) -> TransportType:
        """The transport of the next call."""
    @transport.setter
    def transport(self, value: TransportType) -> None: ...
    @property
    def protocol(self) -> ProtocolType:
        """The protocol of the next call."""
    @protocol.setter
    def protocol(self, value: ProtocolType) -> None: ...
    def set_parser(self, parser: ThriftParser) -> None:
        """Take the parser's struct definitions, needed for struct-typed arguments and results."""
    def open(self) -> None:
        """Connect, replacing any open connection (a call waiting on it ends with ``OSError``).

        The host name's addresses are tried in turn. With a ``timeout``,
        resolving the name counts against it and each address then gets an
        equal share of the time left, so one that does not answer leaves
        time for the next. Ctrl-C ends the wait, resolving included.

        :raises OSError: ``"connect to HOST:PORT: ..."`` when no address connects.
        :raises TimeoutError: resolving and connecting took longer than ``timeout``.
        """
    def close(self) -> None:
        """Close the connection, if any; calls waiting on it or for their turn end with ``OSError``."""
    def is_open(self) -> bool:
        """Whether a connection is held (a connection the peer closed counts until a call fails on it)."""
    def __enter__(self) -> ThriftClient:
        """Open (or reopen) the connection and return the client."""
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_value: BaseException | None,
        _traceback: TracebackType | None,
    ) -> None:
        """Close the connection; exceptions from the block propagate."""
    def call(self, method_name: str, **kwargs: Any) -> Any:
        """Call ``method_name`` with its arguments as keywords and return its result.

        Returns ``None`` for a ``void`` or ``oneway`` method (a ``oneway``
        call returns once the request is sent).

        :raises ValueError: ``"Unknown method: NAME"``.
        :raises TypeError: an argument value of the wrong kind (also
            ``OverflowError`` for an integer out of range).
        :raises OSError: the client is not open, sending or receiving failed,
            or the reply does not answer this call (another method name or
            sequence id, a message type other than a reply, a field of
            another wire type than declared); ``"Read error: ..."`` for a
            result holding a list, set or map whose elements are not of the
            declared types (inside a struct of the result, such a field is
            dropped as in any struct read).
        :raises TimeoutError: the call took longer than ``timeout``.
        :raises ThriftApplicationException: the server reported a failure of
            the call itself (unknown method, handler failed, ...).
        :raises RuntimeError: this thread is already inside a call of this
            client (a signal handler calling the client it interrupted).
        :raises RuntimeError: the reply carries a service exception declared
            by the method (``"Service exception 'NAME' (field ID): ..."``);
            its ``name``, ``field_id`` and ``value`` attributes hold the
            declared field name (or ``"unknown"``), the field id and the
            decoded exception (or ``None``).
        """

@final
class AsyncThriftClient:
    """An asyncio Thrift client: any number of calls in flight on one connection.

    ``open()``, ``close()``, ``call()`` and ``async with`` return coroutines
    (they start when awaited, and ``asyncio.create_task`` takes them). The
    client belongs to the event loop it was opened on; using it from
    another loop raises ``RuntimeError``. Connecting, name resolution,
    sending and receiving run on the loop; large replies (64 KiB and more)
    are decoded, and requests whose arguments look that large are encoded,
    on a thread of the connection's own, letting the loop in between.
    Requests go out in the order they were made.

    Requests are written as they come; replies are matched to their calls
    by sequence id and method name, in whatever order they arrive. A reply
    that matches no call in flight, a broken frame or the peer closing drops
    the connection and fails every call in flight with ``OSError``. A call
    cancelled or timed out keeps its place until its reply comes, which is
    then read and dropped: the connection stays open and in step.

    :param service: the service to call, from ``ThriftParser.get_service``.
    :param host: host name or address to connect to (also the TLS server
        name unless ``server_hostname`` is given).
    :param port: TCP port, 0 to 65535 (``OverflowError`` otherwise).
    :param transport: default ``TransportType.Framed``.
    :param protocol: default ``ProtocolType.Binary``.
    :param timeout: seconds for connecting and for each call as a whole;
        ``None`` (the default) waits for ever.
    :param max_frame_size: the largest reply accepted, in bytes.
    :param service_name: sends calls as ``"service_name:method"`` (a
        multiplexing server); replies named either way are accepted.
    :param ssl_context: an ``ssl.SSLContext`` to speak TLS with. As with
        ``ThriftClient``, a failure of TLS after the handshake (also a TLS
        1.3 server's refusal of a missing client certificate, which shows
        only then) fails the calls in flight, and the next calls made
        before the client is opened again, with ``ssl.SSLError``.
    :param server_hostname: the name the server's certificate must carry
        (with ``ssl_context`` only).
    :param unix_socket: the path (``str``, ``bytes`` or ``os.PathLike``) of
        a Unix socket to connect to instead of ``host`` and ``port``.
    """

    def __init__(
        self,
        service: PyThriftService,
        host: str,
        port: int,
        transport: TransportType = ...,
        protocol: ProtocolType = ...,
        *,
        timeout: float | None = None,
        max_frame_size: int = 16777216,
        service_name: str | None = None,
        ssl_context: ssl.SSLContext | None = None,
        server_hostname: str | None = None,
        unix_socket: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
    ) -> None: ...
    @property
    def timeout(self) -> float | None:
        """Seconds for each call as a whole (and for connecting), or ``None``.

        A call that runs out of time raises ``TimeoutError`` naming the host,
        port and limit; the connection stays open.
        """
    @timeout.setter
    def timeout(self, value: float | None) -> None: ...
    @property
    def max_frame_size(self) -> int:
        """The largest reply accepted, in bytes; a larger one drops the connection."""
    @property
    def transport(self) -> TransportType:
        """The transport, fixed at construction."""
    @property
    def protocol(self) -> ProtocolType:
        """The protocol, fixed at construction."""
    @property
    def service_name(self) -> str | None:
        """The ``service_name`` calls go out under (``"service_name:method"``); ``None`` for bare names."""
    @property
    def in_flight(self) -> int:
        """Calls whose reply has not come yet, cancelled and timed-out ones included."""
    def set_parser(self, parser: ThriftParser) -> None:
        """Take the parser's struct definitions, needed for struct-typed arguments and results."""
    def open(self) -> Coroutine[Any, Any, None]:
        """Connect on the running loop, replacing any open connection.

        :raises OSError: ``"connect to HOST:PORT: ..."`` when no address connects.
        :raises TimeoutError: connecting took longer than ``timeout``.
        :raises RuntimeError: the client is open on another event loop.
        """
    def close(self) -> Coroutine[Any, Any, None]:
        """Close the connection, if any; calls in flight fail with ``OSError``."""
    def is_open(self) -> bool:
        """Whether the connection is up (``False`` once the peer closed it)."""
    def __aenter__(self) -> Coroutine[Any, Any, AsyncThriftClient]:
        """Open the connection and give the client."""
    def __aexit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_value: BaseException | None,
        _traceback: TracebackType | None,
    ) -> Coroutine[Any, Any, None]:
        """Close the connection; exceptions from the block propagate."""
    def call(self, method_name: str, /, **kwargs: Any) -> Coroutine[Any, Any, Any]:
        """Call ``method_name`` with its arguments as keywords; the result as ``ThriftClient.call`` gives it.

        A ``oneway`` call gives ``None`` once the request is handed to the
        transport. Errors as ``ThriftClient.call``; besides:

        :raises OSError: the connection was dropped while the call was in
            flight (the peer closed it, or a reply matched no call).
        :raises TimeoutError: the call took longer than ``timeout``.
        :raises RuntimeError: awaited outside the loop the client was opened on.
        """

class ThriftServer:
    """A multi-threaded Thrift server that dispatches calls to Python handlers.

    :param service: the service to serve, from ``ThriftParser.get_service``.
    :param transport: default ``TransportType.Framed``.
    :param workers: worker threads; 0 means one per usable CPU (at least 2). Default 1.
    :param protocol: default ``ProtocolType.Binary``.
    :param idle_timeout: see the property of that name; default ``None``.
    :param max_connections: see the property of that name; default ``None``.
    :param shared_loop: keyword-only. False (the default): every worker
        thread has an asyncio loop of its own, and ``async def`` handlers run
        on the loop of the worker that took the call, or on another worker's
        idle loop (so a handler may make a blocking call back into its own
        server when there are two workers or more). True: one loop runs every
        ``async def`` handler of the server, so loop-bound objects
        (``asyncio.Lock``, queues, client sessions) can be shared between
        calls; a handler must then not block that loop waiting for another
        ``async def`` call of the same server.
    :raises OverflowError: ``workers`` is negative or too large.
    """

    def __init__(
        self,
        service: PyThriftService,
        transport: TransportType = ...,
        workers: int = 1,
        protocol: ProtocolType = ...,
        *,
        idle_timeout: float | None = None,
        max_connections: int | None = None,
        shared_loop: bool = False,
    ) -> None: ...
    @property
    def transport(self) -> TransportType:
        """The transport the next ``serve`` speaks."""
    @transport.setter
    def transport(self, value: TransportType) -> None: ...
    @property
    def protocol(self) -> ProtocolType:
        """The protocol the next ``serve`` speaks."""
    @protocol.setter
    def protocol(self, value: ProtocolType) -> None: ...
    @property
    def workers(self) -> int:
        """Worker threads of the next ``serve``; 0 means one per usable CPU (at least 2)."""
    @workers.setter
    def workers(self, value: int) -> None: ...
    @property
    def max_frame_size(self) -> int:
        """The largest request in bytes the next ``serve`` accepts (default 16 MiB).

        A connection that announces or sends a larger request is closed, with
        a warning naming the peer and the sizes to the ``korvane.server``
        logger (connection errors are logged at most once a second per kind).

        :raises TypeError: set to something other than an int.
        :raises ValueError: set below 1.
        :raises OverflowError: set to 2**64 or more.
        """
    @max_frame_size.setter
    def max_frame_size(self, value: int) -> None: ...
    @property
    def idle_timeout(self) -> float | None:
        """Seconds a connection of the next ``serve`` may take to send a complete request, or to take its reply.

        A connection that sends nothing, or too slowly, or does not read its
        reply, for that long is closed, with one line at INFO through the
        ``"korvane.server"`` logger. The time a handler runs does not count.
        ``None`` (the default): no limit. Set a positive ``int`` or ``float``
        or ``None``; anything else raises ``TypeError``, zero or less
        ``ValueError``.
        """
    @idle_timeout.setter
    def idle_timeout(self, value: float | None) -> None: ...
    @property
    def max_connections(self) -> int | None:
        """Connections the next ``serve`` serves at once; ``None`` (the default): no limit.

        Once reached, new connections are not accepted but wait in the listen
        backlog until a connection ends (a client's ``timeout`` bounds its
        wait); reaching it is logged at INFO through ``"korvane.server"``.
        Set an ``int`` of at least 1 or ``None``; anything else raises
        ``TypeError``, less than 1 ``ValueError``.
        """
    @max_connections.setter
    def max_connections(self, value: int | None) -> None: ...
    @property
    def port(self) -> int:
        """The port the running server listens on (the one bound for port 0); 0 when not serving."""
    def set_parser(self, parser: ThriftParser) -> None:
        """Take the parser's struct definitions, needed for struct-typed arguments and results."""
    def register_handler(self, method_name: str, handler: Callable[..., Any]) -> None:
        """Call ``handler`` for ``method_name``, replacing any earlier handler.

        The handler gets the method's arguments as keywords and returns its
        result. An exception whose class name is the type name of one of the
        method's declared exceptions is sent as that exception; any other
        reaches the caller as an application exception (internal error).
        ``async def`` handlers run on an asyncio loop of the worker thread.
        Neither the name nor the handler is checked here; a registration
        applies from the next ``serve``. Handlers of an added service are
        registered as ``"name:method"`` (see ``add_service``).
        """
    def add_service(self, name: str, service: PyThriftService) -> None:
        """Serve ``service`` too, under ``name`` (several services on one port).

        A request named ``"name:method"`` (as Apache's TMultiplexedProtocol
        sends it) goes to the handler registered as ``"name:method"`` and is
        answered with the bare method name; a request without a prefix goes
        to the server's own service. An unknown service name is answered
        with an application exception of type 1 naming it. ``set_parser``
        serves every added service. Adding a name again replaces its
        service; ``ValueError`` for an empty name or one holding ``":"``.
        Applies from the next ``serve``.
        """
    def is_running(self) -> bool:
        """Whether a server started by ``serve`` is listening."""
    def serve(
        self,
        host: str,
        port: int,
        *,
        unix_socket: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
        reuse_port: bool = False,
        ssl_context: ssl.SSLContext | None = None,
    ) -> None:
        """Start serving on ``host``:``port`` in background threads.

        Returns once the listening socket is bound; ``is_running()`` is then
        True and ``port`` gives the bound port. With ``reuse_port=True`` the
        listening socket sets ``SO_REUSEPORT``: servers of several processes
        (of the same user, each with it set) share the port, and the kernel
        spreads new connections among them (see ``serve_processes``).

        With ``unix_socket``, the server listens on a Unix domain socket at
        that path instead (``host`` and ``port`` are not used; ``port`` stays
        0). A socket file left by a server that is gone is replaced; the file
        is created with the permissions the umask gives and removed by
        ``stop()``. A path where a server still accepts raises ``OSError``
        (address in use); a path that exists and is not a socket is never
        removed and raises ``OSError`` (``FileExistsError``).

        With ``ssl_context`` (an ``ssl.SSLContext`` for the server side),
        each connection runs the TLS handshake before its first request,
        checking client certificates when the context asks for them
        (``verify_mode``). A peer that fails the handshake (or does not
        finish it within ``idle_timeout``) is dropped with one WARNING line
        through the ``korvane.server`` logger, and the server goes on.

        :raises TypeError: ``reuse_port`` is not a bool, or ``ssl_context``
            not an ``ssl.SSLContext``.
        :raises ssl.SSLError: ``ssl_context`` cannot serve (one made with
            ``PROTOCOL_TLS_CLIENT``).
        :raises ValueError: ``reuse_port=True`` with ``unix_socket``.
        :raises RuntimeError: this object already serves, or another ``serve`` is starting.
        :raises OSError: the address does not resolve or cannot be bound ("bind error on HOST:PORT: ...").
        """
    def stop(self) -> None:
        """Stop the running server (if any). This will notify the accept loop to exit
        and clear the `running` flag.

        Returns once the listening socket is closed, so the port can be served
        again at once. Idle connections close at once; a call in progress may
        still reply within about a second before its connection is closed.
        ``async def`` tasks still running are then cancelled; a task that is
        still running a second after its cancellation is abandoned (and
        logged to the ``korvane.server`` logger at WARNING) with its loop's
        thread, which ends with the process. A plain handler that has not
        returned a second after that is left behind the same way: its worker
        thread runs on until the handler returns or the process ends, and
        the WARNING names the method. ``wait()`` then returns True. The
        same holds at interpreter exit, which stops every server still running. A child process forked
        while a server runs has no server: ``is_running()`` is False there
        and ``stop()`` leaves the parent's server alone.
        """
    def wait(self, timeout: float | None = None) -> bool:
        """Block until the server has stopped: every thread of it has ended
        or been left behind by the stop (True at once when nothing was
        served), or until ``timeout`` seconds
        have passed (False). The interpreter lock is released while it
        waits, and signal handlers still run: Ctrl+C raises
        ``KeyboardInterrupt``, and also stops the server.

        :raises TypeError: ``timeout`` is neither None nor a number.
        :raises ValueError: ``timeout`` is NaN.
        """

def serve_processes(factory: Callable[[], ThriftServer], host: str, port: int, processes: int) -> None:
    """Serve on ``host``:``port`` from ``processes`` child processes, one
    ``ThriftServer`` each, built by ``factory()`` in the child.

    The children are forked before anything else starts; each serves with
    ``reuse_port=True`` (the kernel spreads new connections among them) and
    logs through the ``korvane.server`` logger. Once all of them listen, the
    logger says so at INFO. Ctrl+C (sent to the whole process group by a
    terminal) or SIGTERM stops them all, and the call returns None once every
    child has ended and been reaped; during the call these two signals raise
    no ``KeyboardInterrupt``. A child that ends on its own (it crashed, was
    killed, or its factory or ``serve`` failed) is logged at ERROR, the others
    are stopped, and ``RuntimeError`` names its pid and exit status ("server
    process 1234 exited with status 1"); it is not restarted. A child whose
    parent dies stops itself. Call it from a program that runs no server yet.

    :raises TypeError: ``factory`` is not callable, or an argument has the wrong type.
    :raises ValueError: ``port`` is 0 (each process would get a port of its own) or ``processes`` is 0.
    :raises RuntimeError: a server runs in this process already, or a child ended on its own.
    :raises OSError: a process could not be started.
    """

_T = TypeVar("_T")
_Client = TypeVar("_Client", covariant=True)
_AsyncClient = TypeVar("_AsyncClient", covariant=True)
_Handler = TypeVar("_Handler")
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

def serialize(obj: object, protocol: ProtocolType = ...) -> bytes:
    """Encode an instance of a loaded module's class as bytes.

    A set field takes any set, frozenset, list or tuple.

    :raises TypeError: ``obj`` is not an instance of a loaded class, or a
        value of the wrong kind (as ``ThriftStruct.serialize``).
    """

def deserialize(cls: type[_T], data: bytes, protocol: ProtocolType = ...) -> _T:
    """Decode bytes into an instance of ``cls``, a loaded module's class.

    Fields are decoded when first read, as with ``ThriftStruct.deserialize``.
    Nested structs are the module's classes, enum fields its members (a
    value without a member stays an ``int``), and a set field a ``set`` when
    its elements hash (a ``list`` otherwise, e.g. for structs, lists or maps).

    :raises OSError: ``"Read error: ..."`` for input that does not decode.
    """

class Service(Generic[_Client, _AsyncClient, _Handler]):
    """A service of a loaded IDL file, for ``make_client`` and ``make_server``.

    The stubs that ``korvane-stubgen`` writes give each service its client,
    async client and handler types.
    """

    name: str
    module: ModuleType
    methods: tuple[str, ...]
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Services come from ``load()``; calling the class raises ``TypeError``."""

def load(path: _Path, *, include_dirs: Iterable[_Path] | None = None, module_name: str | None = None) -> ModuleType:
    """Read an IDL file (and its includes) and return a module of classes.

    The module holds a class per struct, union and exception (exception
    classes derive from ``Exception``), an ``IntEnum`` per enum, the
    constants, and a ``Service`` per service; an included file is an
    attribute named after its include (``orders_thrift.common.Money``). The
    module is entered in ``sys.modules`` as ``module_name`` (default: the
    file's stem + ``"_thrift"``), its includes as ``module_name.include``.

    Classes take their fields in declaration order, by position or keyword,
    with IDL defaults; assignments are checked against the field's type;
    ``==`` compares class and fields; instances are unhashable, copy,
    deepcopy and pickle, and ``validate()`` names the first required field
    that is not set. A field named like a Python keyword (``from``) is also
    spelt ``from_``, as keyword argument and attribute. Loading again under
    the same ``module_name`` replaces
    the earlier module in ``sys.modules``; a module that is no longer
    referenced (nor entered there), with its classes, instances, clients and
    servers, is freed like any other.

    :raises ValueError: the IDL does not parse or check (``"file:line:col: ..."``).
    :raises OSError: a file cannot be read.
    """

def make_client(service: Service[_Client, Any, Any], host: str, port: int, **options: Any) -> _Client:
    """An open client of ``service`` whose methods are the service's.

    Arguments in IDL order, by position or keyword (unknown ones raise
    ``TypeError`` before anything is sent); results are the module's
    classes; a declared exception is raised as the module's exception
    class. ``options`` are those of ``ThriftClient``. The client is a
    context manager and has ``close()``.
    """

async def make_async_client(
    service: Service[Any, _AsyncClient, Any], host: str, port: int, **options: Any
) -> _AsyncClient:
    """An open asyncio client of ``service``: ``await client.add(1, 2)``.

    Otherwise as ``make_client``; ``options`` are those of
    ``AsyncThriftClient``. ``async with client`` and ``await client.close()``
    close it.
    """

def make_server(
    service: Service[Any, Any, _Handler],
    handler: _Handler,
    *,
    services: Mapping[str, tuple[Service[Any, Any, Any], Any]] | None = None,
    **options: Any,
) -> ThriftServer:
    """A ThriftServer that calls ``handler``'s methods of the same names.

    Methods get their arguments as keywords, as the module's classes, and
    may be ``async def``; raising one of the module's exception classes
    answers with that declared exception. ``options`` are those of
    ``ThriftServer``.

    ``services`` serves more services on the same port for clients that
    name them (``service_name=``, Apache's TMultiplexedProtocol): names
    mapped to ``(service, handler)`` pairs from the same ``load()``. A call
    named ``"name:method"`` goes to that handler, a call without a name to
    ``handler``; name ``service`` there too to have it answer by its name.

    :raises TypeError: ``handler`` lacks a method of the service (unless its
        class defines ``__getattr__``), or ``services`` is not such a
        mapping (the message names the entry).
    :raises ValueError: a name in ``services`` is empty or holds ``":"``,
        or a service there comes from another ``load()``.
    """
