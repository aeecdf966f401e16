namespace py kv_model

typedef i64 Stamp
const Stamp EPOCH = 0

enum Kind {
  TEXT = 1,
  BLOB = 2,
}

struct Entry {
  1: string key
  2: binary value
  3: Kind kind = Kind.TEXT
  4: Stamp at
}
