// The service korvane's tests call on Apache Thrift's C++ server, and whose
// C++ client calls korvane's server (tests/python/test_apache_cpp.py).

enum Color { RED = 1, GREEN = 2 }
struct Inner { 1: string label, 2: list<bool> flags }
// Optional, so that Apache's C++ code writes only the fields that are set.
struct Everything {
  1: optional bool flag, 2: optional i8 small, 3: optional i16 medium, 4: optional i32 number,
  5: optional i64 big, 6: optional double ratio, 7: optional string text, 8: optional binary blob,
  9: optional list<string> names, 10: optional set<i64> ids, 11: optional map<string, Inner> by_name,
  12: optional Inner inner, 13: optional Color color, 300: optional list<list<i32>> grid
}
exception NotFound { 1: string key }
service Peer {
  Everything echo(1: Everything value),
  i64 add(1: i32 a, 2: i64 b),
  string lookup(1: string key) throws (1: NotFound missing),
  oneway void record(1: string note),
  list<string> recorded(),
}
