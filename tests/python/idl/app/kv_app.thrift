# The root of a small multi-file IDL: one include next to it, one in a
# folder, one found through include_dirs, and two paths to kv_model.
include "model/kv_model.thrift"
include "kv_services.thrift"
include "kv_shared.thrift"

namespace py kv_app

// Root structs whose names an included file also defines.
struct Entry {
  1: string note
}

struct Kind {}

struct Record {
  1: required kv_model.Stamp created = kv_model.EPOCH,
  2: kv_model.Kind kind = kv_model.Kind.BLOB,
  3: kv_model.Entry entry,
  4: list<kv_model.Entry> history,
  5: map<kv_model.Kind, kv_shared.Owner> owners,
  6: Entry local,
  7: optional set<kv_model.Stamp> touched
}

service Store extends kv_services.Reader {
  void put(1: Record record) throws (1: kv_shared.Denied denied)
}

const Record EMPTY = {"created": 7, "kind": kv_model.Kind.TEXT}
const list<kv_model.Kind> ALL_KINDS = [kv_model.Kind.TEXT, kv_model.Kind.BLOB]
