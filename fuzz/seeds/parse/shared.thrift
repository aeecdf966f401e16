// Types shared between services. Only its name is recorded by the parser.

struct Point {
  1: double x,
  2: double y,
}

service Health {
  bool ping(),
}
