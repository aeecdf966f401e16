include "common.thrift"

enum Status { NEW, PAID = 5, SHIPPED }

const i32 MAX_ITEMS = 50
const string GREETING = "hello"
const list<string> SIZES = ["S", "M", "L"]
const set<i32> PRIMES = [2, 3, 5]
const Status FIRST = Status.NEW
const map<string, i64> LIMITS = {"day": 100, "week": 500}
const common.Money ZERO = {"cents": 0}

struct Item {
  1: required string sku,
  2: i32 qty = 1,
}

union Pick {
  1: i64 id,
  2: string name,
}

struct Order {
  1: i64 id,
  2: string owner,
  3: list<Item> items,
  4: Status status = Status.NEW,
  5: set<string> tags,
  6: map<string, Item> by_sku,
  7: common.Money total,
  8: optional binary note,
  9: list<set<Status>> history,
  10: map<Status, list<i32>> counts,
  11: set<list<i32>> shapes,
}

const map<string, Order> SAMPLES = {"tea": {"id": 1, "items": [{"sku": "tea"}], "total": {"cents": 250}}}
const Pick BY_NAME = {"name": "x"}

struct Scalars {
  1: bool flag = true,
  2: byte b = -3,
  3: i16 s = 300,
  4: i32 i = 70000,
  5: i64 l = 5000000000,
  6: double d = 2.5,
  7: string text = "x",
  8: binary blob,
  9: list<i32> li = [1, 2],
  10: map<string, list<Item>> nested,
}

exception OrderFailed {
  1: string reason,
  2: Status status,
}

service Orders extends common.Pinger {
  Order get(1: i64 id) throws (1: common.NotFound missing),
  i64 place(1: Order order, 2: bool urgent) throws (1: OrderFailed failed, 2: common.NotFound missing),
  set<Status> statuses(1: list<Status> wanted),
  map<Status, set<string>> tally(1: set<Status> among, 2: map<string, list<Status>> marks),
  list<Order> find(1: Pick pick, 2: i32 limit = 10),
  oneway void forget(1: i64 id),
}
