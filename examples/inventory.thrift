// A small warehouse service, used by the demo.

include "shared.thrift"

namespace py inventory
namespace cpp inventory

typedef i64 Timestamp
typedef string Sku

const i32 MAX_RESULTS = 50
const shared.Unit DEFAULT_UNIT = shared.Unit.PIECE

enum Status {
  ACTIVE = 1,
  DISCONTINUED = 2,
  BACKORDERED
}

struct Audit {
  1: Timestamp created_at,
  2: optional string created_by = "system",
}

// Structs may extend structs: Item starts with Audit's fields.
struct Item extends Audit {
  10: required Sku sku,
  11: string title,
  12: double price = 0,
  13: Status status = Status.ACTIVE,
  14: list<string> tags = ["new"],
  15: map<string, i32> stock = {"main": 0},
  16: optional binary thumbnail,
  17: shared.Point location,
  18: shared.Unit unit = shared.Unit.PIECE,
  19: optional shared.Millis updated_at,
}

union Lookup {
  1: Sku sku,
  2: string title,
}

exception NotFound {
  1: string message,
  2: Sku sku,
}

service Catalog extends shared.Health {
  Item get(1: Lookup by) throws (1: NotFound missing),
  list<Item> search(1: string query, 2: i32 limit = 10),
  oneway void touch(1: Sku sku),
}
