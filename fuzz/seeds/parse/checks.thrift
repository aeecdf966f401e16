struct S {
  1: i32 a,
  1: i32 b
}
struct T { 0: i8 x = 300 }
