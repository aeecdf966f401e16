#pragma once
// The operations of ThriftStruct: instances, serialisation, deserialisation.

#include <memory>
#include <string_view>

#include "protocol/kinds.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

extern PyMethodDef thrift_struct_methods[];
// struct(**kwargs)
PyObject* thrift_struct_call(PyObject* self, PyObject* args, PyObject* kwargs);

// Shared with the protocol classes' static methods.
py::Ref serialize_struct(const StructDef& def, PyObject* data, protocol::ProtocolType type);
// `data`: the bytes of `source`.
py::Ref deserialize_struct(const std::shared_ptr<const StructDef>& def, PyObject* source,
                           std::string_view data, protocol::ProtocolType type);

}  // namespace korvane::python
