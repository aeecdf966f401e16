include "a/b.thrift"
namespace * x.y
typedef map<string, list<i64>> M
enum E { A, B = 5, C }
const i32 K = E.B;
struct P { 1: required i32 x = 1 (k = "v"), 2: optional M m = {"a": [1, 2]}, 3: E e = E.C }
union U { 1: binary b = "hi" }
exception X extends P { 4: string why }
service S { oneway void f(1: P p) throws (1: X x), list<P> g() }
service T extends S { set<b.Q> h(1: double d = 2) }
