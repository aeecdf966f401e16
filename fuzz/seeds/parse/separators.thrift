enum E { A = 1; B, C = 0x10, }
service S { void f(), i32 g(1: i32 x,); oneway void h() }
const list<i32> L = [1; 2, 3,]
