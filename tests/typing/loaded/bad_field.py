import orders_thrift

order = orders_thrift.Order(1)
print(order.ownr)  # expect: "Order" has no attribute "ownr"
