"""A loaded module beside Apache Thrift services, the way a deployment meets
them: the standard Compact protocol over TLS, several services on one port
(TMultiplexedProcessor / TMultiplexedProtocol), asyncio clients, and a
korvane server whose async handler calls another server on the way."""

import asyncio

import pytest

import korvane
from peers import ApacheServer, generate_apache, quiet_apache_logs
from tls_certs import client_context, server_context

IDL = """
enum Status { NEW = 1, PAID = 2, SHIPPED = 3 }
struct Item { 1: string sku, 2: i32 qty = 1 }
struct Order {
  1: i64 id,
  2: list<Item> items,
  3: set<string> tags,
  4: Status status = Status.NEW,
  5: set<Status> seen,
  6: optional Item gift,
}
exception NotFound { 1: string what, 2: i64 id }
service Orders {
  Order get(1: i64 id) throws (1: NotFound missing),
  set<Status> statuses(1: set<i64> ids),
}
service Stock {
  map<Status, i32> levels(1: set<Status> wanted, 2: string sku) throws (1: NotFound missing),
}
"""
STD = korvane.ProtocolType.StandardCompact
TRANSPORTS = [korvane.TransportType.Framed, korvane.TransportType.Buffered]
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    path = tmp_path_factory.mktemp("e2e") / "shop.thrift"
    path.write_text(IDL)
    return korvane.load(path, module_name="e2e_shop_thrift")


@pytest.fixture(scope="module")
def apache(tmp_path_factory):
    import importlib

    ttypes, orders = generate_apache(IDL, tmp_path_factory.mktemp("e2e_apache"), "e2e_peer")
    return ttypes, orders, importlib.import_module("e2e_peer.Stock")


def expected_order(shop, id):
    return shop.Order(id=id, items=[shop.Item("tea", 2)], tags={"hot", "red"}, status=shop.Status.PAID,
                      seen={shop.Status.NEW, shop.Status.PAID}, gift=shop.Item("cup"))


class ApacheOrders:
    def __init__(self, t):
        self.t = t

    def get(self, id):
        t = self.t
        if id == 0:
            raise t.NotFound("order", 0)
        return t.Order(id=id, items=[t.Item("tea", 2)], tags={"hot", "red"}, status=t.Status.PAID,
                       seen={t.Status.NEW, t.Status.PAID}, gift=t.Item("cup", 1))

    def statuses(self, ids):
        return {self.t.Status.SHIPPED} if ids == {1, 2} else set()


class ApacheStock:
    def __init__(self, t):
        self.t = t

    def levels(self, wanted, sku):
        if sku == "gone":
            raise self.t.NotFound("sku " + sku, 7)
        return {status: len(sku) for status in wanted}


@pytest.fixture(params=TRANSPORTS, ids=["framed", "buffered"])
def apache_tls_mux(request, apache, certs):
    """Apache's TMultiplexedProcessor with Orders and Stock, TLS, TCompactProtocol."""
    from thrift.TMultiplexedProcessor import TMultiplexedProcessor
    from thrift.transport import TSSLSocket

    quiet_apache_logs()
    ttypes, orders, stock = apache
    processor = TMultiplexedProcessor()
    processor.registerProcessor("Orders", orders.Processor(ApacheOrders(ttypes)))
    processor.registerProcessor("Stock", stock.Processor(ApacheStock(ttypes)))
    listener = TSSLSocket.TSSLServerSocket("127.0.0.1", 0, ssl_context=server_context(certs))
    with ApacheServer(None, None, framed=request.param == korvane.TransportType.Framed, server_socket=listener,
                      protocol=STD, processor=processor) as peer:
        yield peer, request.param


def test_async_clients_call_apache_multiplexed_tls_services(shop, certs, apache_tls_mux):
    peer, transport = apache_tls_mux
    options = dict(protocol=STD, transport=transport, ssl_context=client_context(certs), timeout=5)

    async def main():
        orders = await korvane.make_async_client(shop.Orders, "localhost", peer.port, service_name="Orders", **options)
        stock = await korvane.make_async_client(shop.Stock, "localhost", peer.port, service_name="Stock", **options)
        async with orders, stock:
            assert (orders.client.service_name, stock.client.service_name) == ("Orders", "Stock")
            got = await orders.get(7)
            assert got == expected_order(shop, 7)
            assert type(got.gift) is shop.Item and type(got.seen) is set and got.status is shop.Status.PAID
            with pytest.raises(shop.NotFound) as missing:
                await orders.get(0)
            assert (missing.value.what, missing.value.id) == ("order", 0)
            assert await orders.statuses([1, 2]) == {shop.Status.SHIPPED}
            levels = await stock.levels({shop.Status.NEW, 3}, "abc")
            assert levels == {shop.Status.NEW: 3, shop.Status.SHIPPED: 3}
            assert all(type(k) is shop.Status for k in levels)
            with pytest.raises(shop.NotFound, match="sku gone"):
                await stock.levels([], "gone")
            # Calls in flight on both connections at once stay matched to their replies.
            many = await asyncio.gather(*(orders.get(i) for i in range(1, 30)),
                                        *(stock.levels([shop.Status.NEW], "x" * i) for i in range(1, 30)))
            assert [o.id for o in many[:29]] == list(range(1, 30))
            assert [m[shop.Status.NEW] for m in many[29:]] == list(range(1, 30))

    asyncio.run(main())


class KorvaneOrders:
    """Orders served by korvane, asking the Apache Stock service for each order."""

    def __init__(self, shop, stock_port, transport, context):
        self.shop, self.stock_port, self.transport, self.context = shop, stock_port, transport, context

    async def get(self, id):
        shop = self.shop
        stock = await korvane.make_async_client(shop.Stock, "localhost", self.stock_port, protocol=STD,
                                                transport=self.transport, ssl_context=self.context, service_name="Stock", timeout=5)
        async with stock:
            try:
                levels = await stock.levels({shop.Status.PAID}, "gone" if id == 0 else "tea")
            except shop.NotFound as missing:
                raise shop.NotFound("stock: " + missing.what, id) from None
        return shop.Order(id=id, items=[shop.Item("tea", levels[shop.Status.PAID])], tags={"k"},
                          status=shop.Status.SHIPPED, seen=[shop.Status.NEW])

    def statuses(self, ids):
        assert type(ids) is set
        return {self.shop.Status.PAID} if ids else set()


class KorvaneStock:
    def __init__(self, shop):
        self.shop = shop
        self.asked = []

    def levels(self, wanted, sku):
        self.asked.append(wanted)
        if sku == "gone":
            raise self.shop.NotFound("sku", 1)
        return {status: 10 for status in wanted}


@pytest.mark.filterwarnings("ignore:ssl.match_hostname:DeprecationWarning")
def test_korvane_multiplexed_tls_server_with_handler_objects(shop, certs, apache, apache_tls_mux):
    """make_server with services= beside Apache's multiplexing client, and an
    async handler that awaits another (Apache) server before it answers."""
    from thrift.protocol import TCompactProtocol, TMultiplexedProtocol
    from thrift.transport import TSSLSocket, TTransport

    ttypes, orders_module, stock_module = apache
    peer, transport_type = apache_tls_mux
    orders, stock = KorvaneOrders(shop, peer.port, transport_type, client_context(certs)), KorvaneStock(shop)
    server = korvane.make_server(shop.Orders, orders, services={"Orders": (shop.Orders, orders),
                                                                "Stock": (shop.Stock, stock)},
                                 protocol=STD, transport=transport_type, workers=2)
    server.serve("127.0.0.1", 0, ssl_context=server_context(certs))
    try:
        sock = TSSLSocket.TSSLSocket("localhost", server.port, ssl_context=client_context(certs))
        sock.setTimeout(5000)
        framed = transport_type == korvane.TransportType.Framed
        transport = TTransport.TFramedTransport(sock) if framed else TTransport.TBufferedTransport(sock)
        wire = TCompactProtocol.TCompactProtocol(transport)
        transport.open()
        try:
            apache_orders = orders_module.Client(TMultiplexedProtocol.TMultiplexedProtocol(wire, "Orders"))
            apache_stock = stock_module.Client(TMultiplexedProtocol.TMultiplexedProtocol(wire, "Stock"))
            got = apache_orders.get(5)
            assert (got.id, got.items[0].qty, got.status, got.seen) == (5, 3, ttypes.Status.SHIPPED,
                                                                          {ttypes.Status.NEW})
            with pytest.raises(ttypes.NotFound) as missing:
                apache_orders.get(0)
            assert (missing.value.what, missing.value.id) == ("stock: sku gone", 0)
            assert apache_orders.statuses({4}) == {ttypes.Status.PAID}
            assert apache_stock.levels({ttypes.Status.NEW}, "x") == {ttypes.Status.NEW: 10}
            with pytest.raises(ttypes.NotFound):
                apache_stock.levels(set(), "gone")
        finally:
            transport.close()
        # The added service's handler gets its arguments as the module shows them.
        assert stock.asked == [{shop.Status.NEW}, set()] and type(next(iter(stock.asked[0]))) is shop.Status

        async def from_korvane():
            async with await korvane.make_async_client(shop.Stock, "localhost", server.port, protocol=STD,
                                                       transport=transport_type, ssl_context=client_context(certs),
                                                       service_name="Stock", timeout=5) as client:
                assert await client.levels([shop.Status.PAID], "y") == {shop.Status.PAID: 10}

        asyncio.run(from_korvane())
    finally:
        server.stop()


class Anything:
    def __getattr__(self, name):
        return lambda **kwargs: None


@pytest.mark.parametrize("services, error, text", [
    ([("Stock", None)], TypeError, "expected a mapping of names to (service, handler) pairs, not 'list'"),
    ({1: None}, TypeError, "a name must be a str, not 'int'"),
    ({"Stock": "Stock"}, TypeError, "services['Stock']: expected a (service, handler) pair, not 'str'"),
    ({"Stock": ("Stock", Anything())}, TypeError, "services['Stock']: 'str' object is not an instance of 'Service'"),
    ({"Stock": ("shop.Stock", object())}, TypeError, "services['Stock']: handler 'object' has no method 'levels'"),
    ({"Stock": ("other.Stock", Anything())}, ValueError, "services['Stock']: service Stock comes from another load()"),
    ({"": ("shop.Stock", Anything())}, ValueError, "services['']: a service name must be non-empty"),
    ({"a:b": ("shop.Stock", Anything())}, ValueError, "services['a:b']: a service name must be non-empty"),
], ids=["not-mapping", "name-type", "not-pair", "not-service", "handler", "other-load", "empty", "colon"])
def test_make_server_services_say_what_is_wrong(shop, tmp_path, services, error, text):
    path = tmp_path / "shop.thrift"
    path.write_text(IDL)
    modules = {"shop": shop, "other": korvane.load(path, module_name="e2e_other_thrift")}

    def resolve(value):
        if isinstance(value, str) and "." in value:
            module, name = value.split(".")
            return getattr(modules[module], name)
        return value

    if isinstance(services, dict):
        services = {k: tuple(map(resolve, v)) if isinstance(v, tuple) else v for k, v in services.items()}
    with pytest.raises(error) as raised:
        korvane.make_server(shop.Orders, Anything(), services=services)
    assert text in str(raised.value)
