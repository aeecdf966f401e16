namespace py kv_services

include "model/kv_model.thrift"
include "kv_shared.thrift"

service Reader {
  kv_model.Entry get(1: string key) throws (1: kv_shared.Denied denied),
  list<kv_model.Stamp> stamps()
}
