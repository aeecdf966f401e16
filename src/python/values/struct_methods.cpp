// ThriftStruct operations: instances with defaults, serialisation and
// deserialisation with each protocol.

#include "python/values/struct_methods.hpp"

#include <algorithm>

#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"
#include "python/schema/schema_objects.hpp"
#include "python/values/json_convert.hpp"
#include "python/values/protocol_dispatch.hpp"
#include "python/values/py_reader.hpp"
#include "python/values/struct_instance.hpp"
#include "python/values/struct_writer.hpp"
#include "python/values/value_convert.hpp"
#include "python/values/wire_fields.hpp"

namespace korvane::python {

using protocol::ProtocolType;

// Encodes `data` (a dict or struct instance) with the protocol's writer and returns bytes. The
// struct header is written for every protocol but Binary, and the field stop for every protocol
// but JSON. Each call records its output size on `def` so that the next call can reserve enough
// room up front.
py::Ref serialize_struct(const StructDef& def, PyObject* data, ProtocolType type) {
  // Room for what the last encoding of the struct took (within reason), so
  // that the buffer is seldom grown.
  constexpr std::size_t kMostReserved = 16384;
  std::string out;
  const std::size_t last = def.encoded_size.bytes.load(std::memory_order_relaxed);
  // The reserve is the larger of last size plus 16 and a per-field guess, capped at kMostReserved.
  // With no earlier call (last 0) and 10 fields this is max(16, 288) = 288; after a 20000-byte
  // encoding it is max(20016, 288) = 20016, capped to 16384.
  out.reserve(std::min(std::max(last + 16, 16 * def.fields.size() + 128), kMostReserved));
  with_writer(type, out, [&](auto& w) {
    StructWriter writer(w, *def.struct_map);
    if (type != ProtocolType::Binary) {
      if (auto r = w.write_struct_begin(); !r) raise_write_error(r.error());
    }
    writer.serialize_struct_any(def.fields, data, def.python_names);
    if (type != ProtocolType::JSON) {
      if (auto r = w.write_field_stop(); !r) raise_write_error(r.error());
    }
    if (type != ProtocolType::Binary) {
      if (auto r = w.write_struct_end(); !r) raise_write_error(r.error());
    }
  });
  // The stored size is capped at kMostReserved, so the narrowing cast to uint32 cannot overflow.
  // Relaxed order is enough because the value only sizes a buffer; a stale or racing value changes
  // nothing but the reserve.
  def.encoded_size.bytes.store(static_cast<std::uint32_t>(std::min(out.size(), kMostReserved)),
                               std::memory_order_relaxed);
  return py::new_bytes(out);
}

// JSON input always goes through its own reader. Binary and Compact input first tries an instance
// that keeps `source` and reads its fields from it lazily; an empty Ref from that path falls back
// to a full native decode.
py::Ref deserialize_struct(const std::shared_ptr<const StructDef>& def, PyObject* source,
                           std::string_view data, ProtocolType type) {
  if (type == ProtocolType::JSON) return deserialize_json_struct(def, data);
  if (py::Ref instance = deserialize_wire_struct(def, source, data, type)) return instance;
  // Inputs that cannot be kept, and inputs that failed the check: the
  // native reader gives the error with its path.
  protocol::ByteCursor cursor(data);
  // Struct begin, fields and end are read in that order. A begin or end failure becomes a Python
  // error prefixed "Read error: ", so the fallback reports the failing position for input the lazy
  // path refused.
  return with_reader(type, cursor, [&](auto& r) {
    if (auto begin = r.read_struct_begin(); !begin)
      raise_io_error(detail::lift(std::move(begin.error())), "Read error: ");
    py::Ref instance = deserialize_struct_fields_as_instance(r, *def, def->struct_map);
    if (auto end = r.read_struct_end(); !end)
      raise_io_error(detail::lift(std::move(end.error())), "Read error: ");
    return instance;
  });
}

namespace {

const std::shared_ptr<const StructDef>& def_of(PyObject* self) { return struct_def_of(self); }

// Starts from the defaults, then overwrites them key by key. Keys that are not str, and names that
// are not fields, are skipped without error. A value that would not convert is still stored, and
// the error surfaces only when the instance is serialised.
py::Ref instance_from_dict(const StructDef& def, PyObject* items) {
  InstanceState state = instance_with_defaults(def);
  for_each_dict_item(items, [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) return;
    std::string name(py::as_utf8(key));
    if (state.is_valid_field(name)) assign_field(state, name, value);
  });
  return new_struct_instance(std::move(state));
}

PyObject* new_instance(PyObject* self, PyObject*) {
  return py::guarded_object([&] { return new_struct_instance(instance_with_defaults(*def_of(self))); });
}

PyObject* new_instance_from_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    // Binds exactly one argument, positional or keyword "items". arg_dict then requires it to be a
    // dict.
    py::bind({"new_instance_from_dict", {"items"}, 1}, args, nargs, kwnames, a);
    return instance_from_dict(*def_of(self), py::arg_dict(a[0], "items"));
  });
}

PyObject* serialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::bind({"serialize", {"data"}, 1}, args, nargs, kwnames, a);
    return serialize_struct(*def_of(self), a[0], ProtocolType::Binary);
  });
}

PyObject* serialize_with_protocol(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[2];
    py::bind({"serialize_with_protocol", {"data", "protocol"}, 2}, args, nargs, kwnames, a);
    // The protocol is parsed before anything is encoded, so a bad protocol argument raises before
    // any writer work.
    ProtocolType type = protocol_type_arg(a[1], "protocol");
    return serialize_struct(*def_of(self), a[0], type);
  });
}

PyObject* deserialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::bind({"deserialize", {"data"}, 1}, args, nargs, kwnames, a);
    // The bytes object itself is passed as `source` alongside its view. A Binary or Compact
    // instance can then hold that object and convert its fields only when they are read.
    return deserialize_struct(def_of(self), a[0], py::arg_bytes(a[0], "data"), ProtocolType::Binary);
  });
}

PyObject* deserialize_with_protocol(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[2];
    py::bind({"deserialize_with_protocol", {"data", "protocol"}, 2}, args, nargs, kwnames, a);
    std::string_view data = py::arg_bytes(a[0], "data");
    ProtocolType type = protocol_type_arg(a[1], "protocol");
    return deserialize_struct(def_of(self), a[0], data, type);
  });
}

}  // namespace

// The entry whose fields are all null ends the table, as CPython requires.
PyMethodDef thrift_struct_methods[] = {
    {"new_instance", &new_instance, METH_NOARGS,
     "new_instance($self)\n--\n\nConstruct an empty ThriftStructInstance with all fields set to None."},
    {"new_instance_from_dict", py::as_cfunction(&new_instance_from_dict), METH_FASTCALL | METH_KEYWORDS,
     "new_instance_from_dict($self, items)\n--\n\n"},
    {"serialize", py::as_cfunction(&serialize), METH_FASTCALL | METH_KEYWORDS,
     "serialize($self, data)\n--\n\nSerialize a struct from either a `ThriftStructInstance` or a plain "
     "`dict`."},
    {"serialize_with_protocol", py::as_cfunction(&serialize_with_protocol), METH_FASTCALL | METH_KEYWORDS,
     "serialize_with_protocol($self, data, protocol)\n--\n\n"
     "Serialize a struct from either a `ThriftStructInstance` or a plain `dict` using specific protocol."},
    {"deserialize", py::as_cfunction(&deserialize), METH_FASTCALL | METH_KEYWORDS,
     "deserialize($self, data)\n--\n\nDeserialize bytes into a `ThriftStructInstance`."},
    {"deserialize_with_protocol", py::as_cfunction(&deserialize_with_protocol), METH_FASTCALL | METH_KEYWORDS,
     "deserialize_with_protocol($self, data, protocol)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* thrift_struct_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guarded_object([&] {
    py::Ref extra;
    // Binds no named parameters and gathers any keyword arguments into `extra`. With none, the
    // result holds only the defaults. With some, they are applied as new_instance_from_dict
    // applies its dict, so unknown names are ignored.
    py::bind({"ThriftStruct.__call__", {}, 0, true}, args, kwargs, nullptr, &extra);
    const StructDef& def = *def_of(self);
    if (!extra) return new_struct_instance(instance_with_defaults(def));
    return instance_from_dict(def, extra.get());
  });
}

}  // namespace korvane::python
