#pragma once
// Fields of decoded instances that are still in their input (WireFields):
// reading them out as Python objects or as native values.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "parser/ast.hpp"
#include "protocol/kinds.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"
#include "python/values/struct_instance.hpp"

namespace korvane::python {

// The field at `pos` of an instance that holds it in its input, as a new
// Python object. Raises on failure (out of memory; a map Python cannot hold).
py::Ref wire_field_to_py(const InstanceState& state, std::size_t pos);

// The same field as a native value.
parser::ast::ThriftValue wire_field_to_native(const InstanceState& state, std::size_t pos);

// The same field's value as it is encoded in the input (the instance's
// protocol, state.wire.protocol()); none for a bool, whose value is kept in
// its slot, and none when the value would nest deeper than the readers
// accept if written where `depth` levels are already open.
std::optional<std::string_view> wire_field_bytes(const InstanceState& state, std::size_t pos, int depth = 0);

// A whole struct of `def` decoded from Binary or Compact `data`, the bytes
// of `source`, into an instance whose fields stay in the input; null when
// the input cannot be kept (it is decoded into native values instead).
// Errors raise OSError "Read error: ..." with the field path, exactly as the
// native reader reports them.
py::Ref deserialize_wire_struct(const std::shared_ptr<const StructDef>& def, PyObject* source,
                                std::string_view data, protocol::ProtocolType type);

}  // namespace korvane::python
