include "none.thrift"
struct A {}
