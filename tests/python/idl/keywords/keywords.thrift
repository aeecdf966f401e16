// Names Python reserves, as fields and arguments.
struct Route {
  1: string from,
  2: string to,
  3: i32 class = 2,
  4: i32 class_,
}

service Routes {
  Route plan(1: string from, 2: i32 in),
}
