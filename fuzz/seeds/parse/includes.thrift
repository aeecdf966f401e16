include "lib/a.thrift"
include "b.thrift"
struct Root { 1: a.Stamp t = a.ZERO, 2: a.Kind k = a.Kind.Y, 3: b.Both b }
service Svc extends a.Base { void g() }
--- lib/a.thrift
include "c.thrift"
typedef c.T Stamp
const Stamp ZERO = 0
enum Kind { X, Y }
service Base { Stamp f() }
--- inc/b.thrift
include "c.thrift"
struct Both { 1: c.T t }
--- inc/c.thrift
typedef i64 T
