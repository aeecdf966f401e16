// Types shared between services; inventory.thrift includes this file.

typedef i64 Millis

enum Unit {
  PIECE = 1,
  KILOGRAM = 2,
}

struct Point {
  1: double x,
  2: double y,
}

service Health {
  bool ping(),
}
