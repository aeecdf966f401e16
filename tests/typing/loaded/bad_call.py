import korvane
import orders_thrift

client = korvane.make_client(orders_thrift.Orders, "127.0.0.1", 9090)
client.get("7")  # expect: Argument 1 to "get" of "OrdersClient" has incompatible type "str"
