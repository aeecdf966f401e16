// The record both libraries encode in the protocol benchmarks: every scalar
// kind, text and bytes, a list of i32, a map of string to i64, nested
// structs and a list of nested structs; about 1.5 KB on the wire.

namespace cpp korvane_bench

struct Point {
  1: i32 x,
  2: i32 y,
  3: double weight,
}

struct Item {
  1: string label,
  2: i64 id,
  3: bool active,
  4: list<i32> counts,
  5: Point where,
}

struct Record {
  1: bool flag,
  2: i8 tiny,
  3: i16 small_number,
  4: i32 medium,
  5: i64 large,
  6: double ratio,
  7: string name,
  8: binary blob,
  9: list<i32> numbers,
  10: map<string, i64> totals,
  11: Item main_item,
  12: list<Item> items,
  13: string description,
  14: bool done,
}
