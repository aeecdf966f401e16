namespace py kv_shared

struct Owner {
  1: string name
  2: i16 level = +1
}

exception Denied {
  1: string reason
}
