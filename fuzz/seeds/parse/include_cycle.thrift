include "x.thrift"
--- x.thrift
include "root.thrift"
