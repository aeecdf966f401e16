import korvane
import orders_thrift


class Handler:
    def ping(self) -> None:
        pass

    def echo(self, text: str) -> str:
        return text

    def get(self, id: int) -> str:
        return "not an order"

    def place(self, order: orders_thrift.Order, urgent: bool) -> int:
        return 0

    def statuses(self, wanted: list[int]) -> set[int]:
        return set()

    def tally(self, among: set[int], marks: dict[str, list[int]]) -> dict[int, set[str]]:
        return {}

    def find(self, pick: orders_thrift.Pick, limit: int) -> list[orders_thrift.Order]:
        return []

    def forget(self, id: int) -> None:
        pass


korvane.make_server(orders_thrift.Orders, Handler())  # expect: Cannot infer type argument 1 of "make_server"
# Annotated, the handler's mismatch is named member by member.
checked: orders_thrift.OrdersHandler = Handler()  # expect: Incompatible types in assignment (expression has type "Handler", variable has type "OrdersHandler")
