# Correct use of a loaded module: mypy reports nothing.
import korvane
import keywords_thrift
import orders_thrift


class Handler:
    def ping(self) -> None:
        pass

    def echo(self, text: str) -> str:
        return text

    async def get(self, id: int) -> orders_thrift.Order:
        return orders_thrift.Order(id=id, owner="ann", items=[orders_thrift.Item("x", 2)])

    def place(self, order: orders_thrift.Order, urgent: bool) -> int:
        if urgent:
            raise orders_thrift.OrderFailed("no", orders_thrift.Status.NEW)
        return len(order.items or [])

    def statuses(self, wanted: list[int]) -> set[int]:
        return set(wanted)

    def tally(self, among: set[int], marks: dict[str, list[int]]) -> dict[int, set[str]]:
        return {}

    def find(self, pick: orders_thrift.Pick, limit: int) -> list[orders_thrift.Order]:
        return []

    def forget(self, id: int) -> None:
        pass


def main(port: int) -> None:
    order = orders_thrift.Order(1, "ann", tags={"a"}, total=orders_thrift.common.Money(5))
    order.owner = "bob"
    data: bytes = korvane.serialize(order)
    again = korvane.deserialize(orders_thrift.Order, data)
    print(again.owner, orders_thrift.MAX_ITEMS + 1)
    server = korvane.make_server(orders_thrift.Orders, Handler())
    with korvane.make_client(orders_thrift.Orders, "127.0.0.1", port) as client:
        found: orders_thrift.Order = client.get(7)
        print(found.id, client.place(order, urgent=False))
        try:
            client.get(0)
        except orders_thrift.common.NotFound as missing:
            print(missing.what)
    server.stop()


def keywords(client: keywords_thrift.RoutesClient) -> None:
    # Fields and arguments named like Python keywords are spelt with a
    # trailing underscore, unless another one has that name.
    route = keywords_thrift.Route("a", "b", class_=4)
    start = route.from_ or ""
    print(start.upper(), route.class_, client.plan(from_="x", in_=1).to)


class EnumHandler:
    # Containers of enum members, as a handler naturally builds them.
    def ping(self) -> None:
        pass

    def echo(self, text: str) -> str:
        return text

    async def get(self, id: int) -> orders_thrift.Order:
        return orders_thrift.Order(id=id)

    def place(self, order: orders_thrift.Order, urgent: bool) -> int:
        return 0

    def find(self, pick: orders_thrift.Pick, limit: int) -> list[orders_thrift.Order]:
        return []

    def forget(self, id: int) -> None:
        pass

    def statuses(self, wanted: list[int]) -> set[orders_thrift.Status]:
        return {orders_thrift.Status.PAID}

    def tally(self, among: set[int], marks: dict[str, list[int]]) -> dict[orders_thrift.Status, set[str]]:
        return {orders_thrift.Status.NEW: {"a"}}


enum_handler: orders_thrift.OrdersHandler = EnumHandler()


async def from_asyncio(port: int, wanted: list[orders_thrift.Status]) -> None:
    client = await korvane.make_async_client(orders_thrift.Orders, "127.0.0.1", port, service_name="Orders",
                                             protocol=korvane.ProtocolType.StandardCompact, timeout=5)
    async with client:
        found: orders_thrift.Order = await client.get(7)
        statuses = await client.statuses(wanted)
        await client.tally(statuses, {"x": wanted})
        order = orders_thrift.Order(history=[statuses], counts={orders_thrift.Status.NEW: [1]})
        print(found.id, await client.place(order, urgent=True), client.client.service_name)
    server = korvane.make_server(orders_thrift.Orders, EnumHandler(),
                                 services={"Orders": (orders_thrift.Orders, EnumHandler())})
    server.stop()
