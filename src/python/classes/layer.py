# The loaded-module layer of korvane: load(), the service objects, and
# clients and servers whose methods are the service's. This source is
# compiled into the extension and run in the module's namespace when it is
# imported; the classes themselves are native (see struct_classes.cpp).

import collections.abc as _abc
import enum as _enum
import inspect as _inspect
import keyword as _keyword
import os as _os
import sys as _sys
import types as _types

__all__ = ["Service", "load", "make_client", "make_async_client", "make_server"]


class Service:
    """A service of a loaded IDL file, for ``make_client`` and ``make_server``.

    ``name`` is the service's name, ``methods`` its method names in order
    (inherited ones first), ``module`` the loaded module it belongs to.
    """

    __slots__ = ("name", "module", "methods", "_core", "_parser", "_client_class", "_async_client_class",
                 "_signatures", "_arguments")

    def __init__(self, *args, **kwargs):
        raise TypeError("services come from korvane.load()")

    def __repr__(self):
        return "<service %s.%s>" % (self.module.__name__, self.name)

    def __class_getitem__(cls, item):
        return cls


def _new_service(name, module, methods, core, parser, exceptions, enums):
    service = object.__new__(Service)
    service.name = name
    service.module = module
    service.methods = tuple(m[0] for m in methods)
    service._core = core
    service._parser = parser
    service._signatures = {m[0]: m for m in methods}
    results = {m[0]: _converter(m[2], enums) for m in methods}
    service._arguments = {m[0]: _argument_converters(m[3], enums) for m in methods}
    service._client_class = _client_class(name, methods, exceptions, results, False)
    service._async_client_class = _client_class(name, methods, exceptions, results, True)
    return service


# --- values as the module shows them --------------------------------------------
# Decoded struct fields show sets as Python sets and enum values as members;
# call results and handler arguments, which the core hands over as plain
# values, are shown the same way.

def _enum_form(members):
    def form(value):
        return members.get(value, value) if type(value) is int else value
    return form


def _sequence_form(element, is_set):
    def form(value):
        if type(value) is not list:
            return value
        if element is not None:
            value = [element(item) for item in value]
        if is_set:
            try:
                return set(value)
            except TypeError:  # elements that do not hash stay a list
                pass
        return value
    return form


def _map_form(key, item):
    key = key or (lambda k: k)
    item = item or (lambda v: v)

    def form(value):
        if type(value) is not dict:
            return value
        shown = {}
        for k, v in value.items():
            k = key(k)
            if type(k) is set:
                k = frozenset(k)
            shown[k] = item(v)
        return shown
    return form


def _converter(described, enums):
    """A function showing a value of the described type as the module does,
    or None where the core's value already is that."""
    if isinstance(described, str):
        return None
    kind = described[0]
    if kind == "enum":
        cls = enums.get(described[1])
        return None if cls is None else _enum_form(cls._value2member_map_)
    if kind in ("list", "set"):
        element = _converter(described[1], enums)
        if kind == "list" and element is None:
            return None
        return _sequence_form(element, kind == "set")
    if kind == "map":
        key, item = _converter(described[1], enums), _converter(described[2], enums)
        return None if key is None and item is None else _map_form(key, item)
    return None  # structs: their classes show their own fields


def _argument_converters(arguments, enums):
    """{argument name: converter} for the arguments that need one."""
    converters = {}
    for argument in arguments:
        form = _converter(argument[2], enums)
        if form is not None:
            converters[argument[1]] = form
    return converters


class _Classes(dict):
    """The classes of a loaded module by qualified name; each class holds it."""
    __slots__ = ("__weakref__",)


def _with_defaults(value, classes, unions):
    """A constant's value with the IDL defaults of the fields it leaves out,
    as a constructed instance has them; a union keeps the one member the
    constant names."""
    kind = type(value)
    if kind is list:
        return [_with_defaults(item, classes, unions) for item in value]
    if kind is dict:
        return {key: _with_defaults(item, classes, unions) for key, item in value.items()}
    if kind not in classes:
        return value
    given = {}
    for name in kind.__match_args__:
        item = getattr(value, name)
        if item is not None:
            given[name] = _with_defaults(item, classes, unions)
    if kind in unions:
        made = kind()
        for name in kind.__match_args__:
            setattr(made, name, given.get(name))
        return made
    made = kind()
    for name, item in given.items():
        setattr(made, name, item)
    return made


def _module_name_of(path, module_name):
    if module_name is not None:
        if not isinstance(module_name, str):
            raise TypeError("argument 'module_name': '%s' object is not an instance of 'str'"
                            % type(module_name).__name__)
        return module_name
    stem = _os.path.basename(_os.fsdecode(path))
    if stem.endswith(".thrift"):
        stem = stem[:-len(".thrift")]
    return stem + "_thrift"


def load(path, *, include_dirs=None, module_name=None):
    """Read an IDL file (and its includes) and return a module of classes.

    The module holds a class per struct, union and exception, an ``IntEnum``
    per enum, the constants, and a ``Service`` per service; an included file
    is an attribute named after its include (``orders_thrift.common.Money``).
    It is entered in ``sys.modules`` as ``module_name`` (by default the
    file's stem + ``"_thrift"``), its includes as ``module_name.include``, so
    that instances pickle; a module loaded earlier under that name is
    replaced there, and freed once nothing else refers to it.

    :raises ValueError: the IDL does not parse or check (``"file:line:col: ..."``).
    :raises OSError: a file cannot be read.
    """
    name = _module_name_of(path, module_name)
    parser = ThriftParser()
    parser.parse_file(path, include_dirs)
    described = _describe(parser)

    root = _types.ModuleType(name, "Loaded from %s by korvane.load()." % _os.fsdecode(path))
    root.__file__ = _os.path.abspath(_os.fsdecode(path))
    modules = {"": root}

    def module_for(prefix):
        if prefix not in modules:
            parent_prefix, _, last = prefix.rpartition(".")
            parent = module_for(parent_prefix)
            module = _types.ModuleType(parent.__name__ + "." + last)
            setattr(parent, last, module)
            modules[prefix] = module
        return modules[prefix]

    def split(key):
        prefix, _, short = key.rpartition(".")
        return module_for(prefix), short

    for key in list(described["structs"]) + list(described["services"]):
        split(key)

    enums = {}
    for key, members in described["enums"].items():
        module, short = split(key)
        cls = _enum.IntEnum(short, members, module=module.__name__, qualname=short)
        setattr(module, short, cls)
        enums[key] = cls

    classes, constants = _build(parser, {p: m.__name__ for p, m in modules.items()}, enums, _Classes())
    for key, cls in classes.items():
        module, short = split(key)
        setattr(module, short, cls)
    unions = {classes[k] for k, (kind, _) in described["structs"].items() if kind == "union" and k in classes}
    for key, value in constants.items():
        module, short = split(key)
        setattr(module, short, _with_defaults(value, set(classes.values()), unions))
    for key, methods in described["services"].items():
        module, short = split(key)
        exceptions = {m[0]: tuple(classes[t[2][1]] for t in m[4]) for m in methods}
        core = parser.get_service(key)
        setattr(module, short, _new_service(short, module, methods, core, parser, exceptions, enums))

    # A reload under the same name replaces the earlier module and its
    # includes, so that they can go.
    earlier = _sys.modules.get(name)
    for stale in getattr(earlier, "__korvane_modules__", ()):
        if _sys.modules.get(stale.__name__) is stale:
            del _sys.modules[stale.__name__]
    for module in modules.values():
        _sys.modules[module.__name__] = module
    root.__korvane_modules__ = tuple(modules.values())
    root.__korvane_idl__ = described  # what korvane-stubgen writes stubs from
    return root


# --- clients -----------------------------------------------------------------

class _ClientBase:
    __slots__ = ("_client", "__weakref__")

    def __init__(self, client):
        self._client = client

    @property
    def client(self):
        """The ThriftClient underneath."""
        return self._client

    def is_open(self):
        return self._client.is_open()

    def close(self):
        """Close the connection."""
        self._client.close()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self._client.close()


class _AsyncClientBase(_ClientBase):
    __slots__ = ()

    @property
    def client(self):
        """The AsyncThriftClient underneath."""
        return self._client

    async def close(self):
        """Close the connection."""
        await self._client.close()

    async def __aenter__(self):
        return self

    async def __aexit__(self, exc_type, exc_value, traceback):
        await self._client.close()


def _declared(error, exceptions):
    # The core reports a declared exception with the decoded value attached,
    # which a loaded module decodes as its exception class.
    value = getattr(error, "value", None)
    if isinstance(value, exceptions):
        return value
    return None


def _method_source(name, arguments, exceptions, result, is_async):
    params = "".join(", %s=None" % a for a in arguments)
    passed = ", ".join("%s=%s" % (a, a) for a in arguments)
    call = "self._client.call(%r%s)" % (name, ", " + passed if passed else "")
    define = "def"
    if is_async:
        define, call = "async def", "await " + call
    if result is not None:
        call = "_result(%s)" % call
    if not exceptions:
        return "%s %s(self%s):\n    return %s\n" % (define, name, params, call)
    return ("%s %s(self%s):\n"
            "    try:\n"
            "        return %s\n"
            "    except Exception as error:\n"
            "        declared = _declared(error, _exceptions)\n"
            "        if declared is None:\n"
            "            raise\n"
            "    raise declared\n") % (define, name, params, call)


def _bind(name, arguments, args, kwargs):
    if len(args) > len(arguments):
        raise TypeError("%s() takes at most %d positional arguments (%d given)"
                        % (name, len(arguments), len(args)))
    values = dict(zip(arguments, args))
    for key, value in kwargs.items():
        if key not in arguments:
            # An argument named like a Python keyword is also "name_".
            if not (key[-1:] == "_" and _keyword.iskeyword(key[:-1]) and key[:-1] in arguments):
                raise TypeError("%s() got an unexpected keyword argument %r" % (name, key))
            key = key[:-1]
        if key in values:
            raise TypeError("%s() got multiple values for argument %r" % (name, key))
        values[key] = value
    return values


def _generic_method(name, arguments, exceptions, result, is_async):
    # For names Python cannot spell as parameters.
    shown = result or (lambda value: value)

    def method(self, *args, **kwargs):
        try:
            return shown(self._client.call(name, **_bind(name, arguments, args, kwargs)))
        except Exception as error:
            declared = _declared(error, exceptions) if exceptions else None
            if declared is None:
                raise
        raise declared

    async def async_method(self, *args, **kwargs):
        try:
            return shown(await self._client.call(name, **_bind(name, arguments, args, kwargs)))
        except Exception as error:
            declared = _declared(error, exceptions) if exceptions else None
            if declared is None:
                raise
        raise declared

    chosen = async_method if is_async else method
    chosen.__name__ = name
    return chosen


def _spellable(name):
    return name.isidentifier() and not _keyword.iskeyword(name) and name != "self"


def _client_class(service_name, methods, exceptions, results, is_async):
    class_name = service_name + ("AsyncClient" if is_async else "Client")
    namespace = {"__slots__": (), "__module__": __name__, "__qualname__": class_name}
    for name, oneway, result, arguments, throws in methods:
        argument_names = [a[1] for a in arguments]
        if all(map(_spellable, argument_names)) and _spellable(name):
            scope = {"_declared": _declared, "_exceptions": exceptions[name], "_result": results[name]}
            exec(_method_source(name, argument_names, exceptions[name], results[name], is_async), scope)
            method = scope[name]
        else:
            method = _generic_method(name, argument_names, exceptions[name], results[name], is_async)
        method.__qualname__ = class_name + "." + name
        namespace[name] = method
    return type(class_name, (_AsyncClientBase if is_async else _ClientBase,), namespace)


def _check_service(service):
    if not isinstance(service, Service):
        raise TypeError("argument 'service': '%s' object is not an instance of 'Service'"
                        % type(service).__name__)


def make_client(service, host, port, **options):
    """An open client of ``service`` whose methods are the service's.

    ``client.add(1, 2)`` or ``client.add(num1=1, num2=2)``, arguments in IDL
    order; results are the module's classes, and a declared exception is
    raised as the module's exception class. ``options`` are those of
    ``ThriftClient`` (``transport``, ``protocol``, ``timeout``, ...). The
    client is a context manager and has ``close()``.
    """
    _check_service(service)
    client = ThriftClient(service._core, host, port, **options)
    client.set_parser(service._parser)
    client.open()
    return service._client_class(client)


async def make_async_client(service, host, port, **options):
    """An open asyncio client of ``service`` (a coroutine): ``await
    client.add(1, 2)``, otherwise as ``make_client``. ``options`` are those
    of ``AsyncThriftClient``; ``async with`` closes it, as does ``await
    client.close()``.
    """
    _check_service(service)
    client = AsyncThriftClient(service._core, host, port, **options)
    client.set_parser(service._parser)
    await client.open()
    return service._async_client_class(client)


# --- servers -------------------------------------------------------------------

def _forwarder(handler, name):
    def forward(**kwargs):
        return getattr(handler, name)(**kwargs)
    forward.__name__ = name
    return forward


def _shown_arguments(bound, converters):
    # The handler gets its arguments as the module shows them.
    items = tuple(converters.items())

    def shown(kwargs):
        for name, form in items:
            value = kwargs.get(name)
            if value is not None:
                kwargs[name] = form(value)
        return kwargs

    if _inspect.iscoroutinefunction(bound):
        async def call(**kwargs):
            return await bound(**shown(kwargs))
    else:
        def call(**kwargs):
            return bound(**shown(kwargs))
    call.__name__ = getattr(bound, "__name__", "handler")
    call.__wrapped__ = bound
    return call


def _handlers_of(service, handler):
    found = {}
    for name in service.methods:
        try:
            bound = getattr(handler, name)
        except AttributeError:
            if hasattr(type(handler), "__getattr__"):
                bound = _forwarder(handler, name)
            else:
                raise TypeError("handler %r has no method %r of service %s"
                                % (type(handler).__qualname__, name, service.name)) from None
        if not callable(bound):
            raise TypeError("handler %r: %r of service %s is not callable"
                            % (type(handler).__qualname__, name, service.name))
        converters = service._arguments[name]
        found[name] = _shown_arguments(bound, converters) if converters else bound
    return found


def _added_services(service, services):
    # Checked whole before the server is made, so a mistake leaves nothing half set up.
    if not isinstance(services, _abc.Mapping):
        raise TypeError("argument 'services': expected a mapping of names to (service, handler) pairs, not %r"
                        % type(services).__name__)
    added = []
    for name, pair in services.items():
        where = "services[%r]" % (name,)
        if not isinstance(name, str):
            raise TypeError("argument 'services': a name must be a str, not %r" % type(name).__name__)
        if not isinstance(pair, tuple) or len(pair) != 2:
            raise TypeError("%s: expected a (service, handler) pair, not %r" % (where, type(pair).__name__))
        other, handler = pair
        if not isinstance(other, Service):
            raise TypeError("%s: '%s' object is not an instance of 'Service'" % (where, type(other).__name__))
        if other._parser is not service._parser:
            # One server decodes with the definitions of one load(); another
            # file's structs of the same names would be read wrongly.
            raise ValueError("%s: service %s comes from another load() than %s; one server serves the services "
                             "of one loaded file and its includes" % (where, other.name, service.name))
        try:
            found = _handlers_of(other, handler)
        except TypeError as error:
            raise TypeError("%s: %s" % (where, error)) from None
        added.append((name, other, found))
    return added


def make_server(service, handler, *, services=None, **options):
    """A ThriftServer that calls ``handler``'s methods of the same names.

    Each method gets its arguments as keywords, as the module's classes, and
    may be ``async def``; raising one of the module's exception classes
    answers with that declared exception. ``options`` are those of
    ``ThriftServer`` (``transport``, ``workers``, ``protocol``, ...).

    ``services`` serves more services on the same port, for clients that
    name them (``service_name=``, Apache's TMultiplexedProtocol): a mapping
    of names to ``(service, handler)`` pairs of the same loaded module (or
    its includes). A call named ``"name:method"`` goes to that handler;
    a call without a name to ``handler``. Name ``service`` itself there too
    to have it answer by its name as well.

    :raises TypeError: ``handler`` lacks one of the service's methods (unless
        its class defines ``__getattr__``, which is then asked at each call),
        or ``services`` is not such a mapping.
    :raises ValueError: a name of ``services`` is empty or holds ``":"``, or
        a service there comes from another ``load()``.
    """
    _check_service(service)
    found = _handlers_of(service, handler)
    added = _added_services(service, services) if services is not None else []
    for name, _, _ in added:
        if not name or ":" in name:
            raise ValueError("services[%r]: a service name must be non-empty and hold no ':'" % (name,))
    server = ThriftServer(service._core, **options)
    server.set_parser(service._parser)
    for name, bound in found.items():
        server.register_handler(name, bound)
    for name, other, handlers in added:
        server.add_service(name, other._core)
        for method, bound in handlers.items():
            server.register_handler(name + ":" + method, bound)
    return server
