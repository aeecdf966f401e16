"""make_client and make_server with a loaded module, against Apache Thrift's
Python client and server with code generated from the same IDL files, and
against each other."""

import asyncio

import pytest

import korvane
from apache_thrift import generate_files
from peers import ApacheServer, quiet_apache_logs
from server_harness import free_port

from test_loaded_classes import IDL

def kinds(value):
    """The types in a value, its containers' and elements' included."""
    found = {type(value)}
    if isinstance(value, (list, set, frozenset)):
        for item in value:
            found |= kinds(item)
    elif isinstance(value, dict):
        for key, item in value.items():
            found |= kinds(key) | kinds(item)
    return found


def assert_shown(value, expected):
    """Equal, and made of the same types: sets, enum members, plain ints."""
    assert value == expected and kinds(value) == kinds(expected), (value, expected)


# Values of the module's set and enum types as a client shows results and a
# server hands arguments over: (what is sent, what arrives).
def tally_cases(m):
    S = m.Status
    return [
        # among: set<Status>, marks: map<string, list<Status>>
        (({S.PAID, 99}, {"a": [S.NEW, 42]}), ({S.PAID, 99}, {"a": [S.NEW, 42]})),
        (([5, 6], {}), ({S.PAID, S.SHIPPED}, {})),
    ]


PROTOCOLS = {"binary": korvane.ProtocolType.Binary, "std-compact": korvane.ProtocolType.StandardCompact}


@pytest.fixture(scope="module")
def m():
    return korvane.load(IDL / "orders.thrift", module_name="services_orders_thrift")


@pytest.fixture(scope="module")
def apache(tmp_path_factory):
    quiet_apache_logs()
    load = generate_files(IDL / "orders.thrift", tmp_path_factory.mktemp("apache_orders"))
    return load("orders.ttypes"), load("common.ttypes"), load("orders.Orders")


class ApacheHandler:
    """The service on Apache's side, in its generated classes."""

    def __init__(self, ttypes, common):
        self.t, self.c = ttypes, common
        self.placed = []
        self.forgotten = []

    def ping(self):
        pass

    def echo(self, text):
        return text

    def get(self, id):
        if id == 0:
            raise self.c.NotFound(what="order", id=id)
        t = self.t
        return t.Order(id=id, owner="ann", items=[t.Item(sku="x", qty=2)], status=t.Status.PAID, tags={"a"},
                       total=self.c.Money(cents=5, currency=self.c.Currency.GBP))

    def place(self, order, urgent):
        self.placed.append(order)
        if urgent:
            raise self.t.OrderFailed(reason="too fast", status=order.status)
        return len(order.items)

    def statuses(self, wanted):
        return set(wanted)

    def tally(self, among, marks):
        shown = {status: {name for name, marked in marks.items() if status in marked} for status in among}
        return {status: names or {"-"} for status, names in shown.items()}

    def find(self, pick, limit):
        return [self.get(pick.id)] * limit

    def forget(self, id):
        self.forgotten.append(id)


@pytest.fixture(params=list(PROTOCOLS))
def protocol(request):
    return PROTOCOLS[request.param]


def test_client_against_apache_server(m, apache, protocol):
    ttypes, common, service = apache
    handler = ApacheHandler(ttypes, common)
    with ApacheServer(service, handler, protocol=protocol) as server:
        with korvane.make_client(m.Orders, "127.0.0.1", server.port, protocol=protocol, timeout=5) as client:
            client.ping()
            assert client.echo("hi") == client.echo(text="hi") == "hi"
            order = client.get(7)
            assert order == m.Order(id=7, owner="ann", items=[m.Item("x", 2)], status=m.Status.PAID, tags={"a"},
                                    total=m.common.Money(5, m.common.Currency.GBP))
            assert type(order.items[0]) is m.Item and order.status is m.Status.PAID
            with pytest.raises(m.common.NotFound) as raised:
                client.get(0)
            assert raised.value == m.common.NotFound("order", 0)
            sent = m.Order(id=1, items=[m.Item("a"), m.Item("b", 3)], status=m.Status.SHIPPED, tags={"x", "y"})
            assert client.place(sent, False) == 2
            # What Apache decoded is what its own client would have sent.
            assert handler.placed[-1] == ttypes.Order(
                id=1, items=[ttypes.Item(sku="a", qty=1), ttypes.Item(sku="b", qty=3)],
                status=ttypes.Status.SHIPPED, tags={"x", "y"})
            with pytest.raises(m.OrderFailed) as failed:
                client.place(order=sent, urgent=True)
            assert failed.value.reason == "too fast" and failed.value.status is m.Status.SHIPPED
            found = client.find(m.Pick(id=4), 2)
            assert [o.id for o in found] == [4, 4] and all(type(o) is m.Order for o in found)
            client.forget(9)
            assert client.echo("after oneway") == "after oneway"
            assert handler.forgotten == [9]
            assert_shown(client.statuses([m.Status.PAID, 6, 99]), {m.Status.PAID, m.Status.SHIPPED, 99})
            assert_shown(client.tally({5, 99}, {"a": [5], "b": [99, 0]}),
                         {m.Status.PAID: {"a"}, 99: {"b"}})
            for bad in (lambda: client.get(1, 2), lambda: client.get(ident=1), lambda: client.echo("a", text="b")):
                with pytest.raises(TypeError):
                    bad()
            assert client.echo("still in step") == "still in step"


class Handler:
    """The service on korvane's side, with the module's classes."""

    def __init__(self, m):
        self.m = m
        self.placed = []
        self.arguments = []

    def ping(self):
        pass

    def echo(self, text):
        return text

    async def get(self, id):
        await asyncio.sleep(0)
        if id == 0:
            raise self.m.common.NotFound("order", id)
        return self.m.Order(id=id, owner="bob", items=[self.m.Item("z")], status=self.m.Status.SHIPPED)

    def place(self, order, urgent):
        assert type(order) is self.m.Order and all(type(i) is self.m.Item for i in order.items or [])
        self.placed.append(order)
        if urgent:
            raise self.m.OrderFailed("no", order.status)
        return order.id * 10

    def statuses(self, wanted):
        self.arguments.append(wanted)
        return set(wanted)

    async def tally(self, among, marks):
        self.arguments.append((among, marks))
        return {status: set(marks) for status in among}

    def find(self, pick, limit):
        return [self.m.Order(id=pick.id)] * limit

    def forget(self, id):
        pass


def test_server_against_apache_client(m, apache, protocol):
    from thrift.transport import TSocket, TTransport

    from peers import apache_protocol_factory

    ttypes, common, service = apache
    handler = Handler(m)
    server = korvane.make_server(m.Orders, handler, protocol=protocol)
    server.serve("127.0.0.1", 0)
    try:
        sock = TSocket.TSocket("127.0.0.1", server.port)
        sock.setTimeout(5000)
        transport = TTransport.TFramedTransport(sock)
        client = service.Client(apache_protocol_factory(protocol).getProtocol(transport))
        transport.open()
        try:
            client.ping()
            assert client.get(3) == ttypes.Order(id=3, owner="bob", items=[ttypes.Item(sku="z", qty=1)],
                                                 status=ttypes.Status.SHIPPED)
            with pytest.raises(common.NotFound) as raised:
                client.get(0)
            assert (raised.value.what, raised.value.id) == ("order", 0)
            order = ttypes.Order(id=5, items=[ttypes.Item(sku="q", qty=4)], status=ttypes.Status.PAID,
                                 total=common.Money(cents=1, currency=common.Currency.USD))
            assert client.place(order, False) == 50
            assert handler.placed[-1] == m.Order(id=5, items=[m.Item("q", 4)], status=m.Status.PAID,
                                                 total=m.common.Money(1, m.common.Currency.USD))
            with pytest.raises(ttypes.OrderFailed) as failed:
                client.place(order, True)
            assert failed.value.reason == "no" and failed.value.status == ttypes.Status.PAID
            assert client.statuses([1, 5]) == {1, 5}
            assert_shown(handler.arguments[-1], [1, m.Status.PAID])
            for (among, marks), shown in tally_cases(m):
                assert client.tally(set(among), marks) == {s: set(marks) for s in among}
                assert_shown(handler.arguments[-1], shown)
        finally:
            transport.close()
    finally:
        server.stop()


def test_client_and_server_with_classes(m):
    handler = Handler(m)
    server = korvane.make_server(m.Orders, handler, workers=2)
    server.serve("127.0.0.1", 0)
    try:
        with korvane.make_client(m.Orders, "127.0.0.1", server.port, timeout=5) as client:
            for (among, marks), shown in tally_cases(m):
                assert_shown(client.tally(among, marks), {s: set(marks) for s in shown[0]})
                assert_shown(handler.arguments[-1], shown)
            assert_shown(client.statuses([6, 99]), {m.Status.SHIPPED, 99})
            assert_shown(handler.arguments[-1], [m.Status.SHIPPED, 99])
            assert client.get(id=2).owner == "bob"
            with pytest.raises(m.common.NotFound):
                client.get(0)
            with pytest.raises(m.OrderFailed) as failed:
                client.place(m.Order(id=1, status=m.Status.NEW), True)
            assert failed.value == m.OrderFailed("no", m.Status.NEW)
            assert client.place(m.Order(id=4), False) == 40
    finally:
        server.stop()


def test_make_server_checks_the_handler(m):
    class Partial:
        def ping(self):
            pass

    with pytest.raises(TypeError, match="'echo'"):
        korvane.make_server(m.Orders, Partial())

    class Dynamic:
        def __getattr__(self, name):
            return lambda **kwargs: None

    assert isinstance(korvane.make_server(m.Orders, Dynamic()), korvane.ThriftServer)
    with pytest.raises(TypeError):
        korvane.make_client("Orders", "127.0.0.1", free_port())


def test_async_client_with_classes(m):
    server = korvane.make_server(m.Orders, Handler(m))
    server.serve("127.0.0.1", 0)

    async def main():
        client = await korvane.make_async_client(m.Orders, "127.0.0.1", server.port, timeout=5)
        async with client:
            orders = await asyncio.gather(*(client.get(i) for i in range(1, 4)))
            assert [o.id for o in orders] == [1, 2, 3] and all(type(o) is m.Order for o in orders)
            with pytest.raises(m.common.NotFound):
                await client.get(id=0)
            with pytest.raises(TypeError):
                await client.get(1, 2)
            assert await client.echo("x") == "x"
            assert_shown(await client.tally([6], {"k": []}), {m.Status.SHIPPED: {"k"}})
            assert_shown(await client.statuses([0, 99]), {m.Status.NEW, 99})
        assert not client.is_open()

    try:
        asyncio.run(main())
    finally:
        server.stop()


def test_a_client_outlives_its_module(m):
    import gc
    import sys
    import weakref

    server = korvane.make_server(m.Orders, Handler(m))
    server.serve("127.0.0.1", 0)
    try:
        mine = korvane.load(IDL / "orders.thrift", module_name="outliving_orders")
        client = korvane.make_client(mine.Orders, "127.0.0.1", server.port, timeout=5)
        order_class = weakref.ref(mine.Order)
        del sys.modules["outliving_orders"], sys.modules["outliving_orders.common"], mine
        gc.collect()
        # It still decodes into its module's classes, declared exceptions too.
        order = client.get(3)
        assert type(order) is order_class() and order.status.name == "SHIPPED"
        assert type(order.items[0]).__name__ == "Item" and type(order.items[0]) is not m.Item
        with pytest.raises(Exception) as missing:
            client.get(0)
        assert type(missing.value).__name__ == "NotFound" and type(missing.value) is not m.common.NotFound
        client.close()
        del order, missing, client
        # The first pass frees the client (the raised exception's frames
        # held it), the second the classes the client held.
        gc.collect()
        gc.collect()
        assert order_class() is None
    finally:
        server.stop()


def test_arguments_named_like_python_keywords():
    k = korvane.load(IDL.parent / "keywords" / "keywords.thrift", module_name="keywords_calls")

    class Routes:
        def plan(self, **arguments):
            return k.Route(arguments["from"], str(arguments["in"]))

    server = korvane.make_server(k.Routes, Routes())
    server.serve("127.0.0.1", 0)
    try:
        with korvane.make_client(k.Routes, "127.0.0.1", server.port, timeout=5) as client:
            assert client.plan("a", 1) == client.plan(from_="a", in_=1) == client.plan(**{"from": "a", "in": 1})
            assert client.plan("a", 1) == k.Route("a", "1")
            with pytest.raises(TypeError):
                client.plan("a", from_="b")
    finally:
        server.stop()


def test_an_instance_of_another_class_is_refused_where_a_struct_goes(m):
    # Written by the field names it shares with the struct expected, it would
    # arrive as an empty or half-filled struct of the other kind.
    class Wrong:
        def __getattr__(self, name):
            return lambda **kwargs: m.Item("tea")

    server = korvane.make_server(m.Orders, Wrong(), workers=2)
    server.serve("127.0.0.1", 0)
    try:
        with korvane.make_client(m.Orders, "127.0.0.1", server.port, timeout=5) as client:
            with pytest.raises(korvane.ThriftApplicationException, match="'Item' object is not an instance of 'Order'"):
                client.get(1)
            for call in (lambda: client.place(m.Item("x"), False), lambda: client.find(m.Order(), 1),
                         lambda: client.place(m.common.Money(5), True)):
                with pytest.raises(TypeError, match="object is not an instance of '(Order|Pick)'"):
                    call()
            assert client.is_open()
    finally:
        server.stop()
