/*
 * Reads struct fields straight from the bytes of a Binary or Compact input.
 * deserialize_wire_struct checks the whole input once and records each field's start, storing
 * bools directly in their slot. It then makes an instance that keeps the input. wire_field_to_py
 * and wire_field_to_native later reopen a reader of the same protocol at a recorded start and
 * convert just that field, to a Python object or to a ThriftValue.
 */
#include "python/types/wire_fields.hpp"

#include "python/py_reader.hpp"

namespace korvane::python {

namespace {

// Runs f(reader) with a reader of the instance's protocol placed at the
// value of field `pos` (not a bool: bools are kept in the offsets).
template <class F>
decltype(auto) at_field(const InstanceState& state, std::size_t pos, F&& f) {
  const WireFields& wire = state.wire;
  protocol::ByteCursor cursor(std::string_view(PyBytes_AS_STRING(wire.input.get()),
                                               static_cast<std::size_t>(PyBytes_GET_SIZE(wire.input.get()))));
  // Slots store start + kBias, so subtracting kBias gives the byte offset: a value starting at
  // byte 7 was stored as 10.
  cursor.advance(wire.offsets.at(pos) - FieldOffsets::kBias);
  // Compact input gets the Compact reader; every other protocol value is read as Binary.
  if (wire.protocol == protocol::ProtocolType::Compact) {
    protocol::CompactProtocolReader r(cursor);
    return std::forward<F>(f)(r);
  }
  protocol::BinaryProtocolReader r(cursor);
  return std::forward<F>(f)(r);
}

// Slots 1 and 2 are the bool itself, so bools need no reader. Other present slots are at least
// kBias and hold an offset.
std::optional<bool> bool_slot(const WireFields& wire, std::size_t pos) {
  const std::uint32_t slot = wire.offsets.at(pos);
  if (slot == FieldOffsets::kTrue) return true;
  if (slot == FieldOffsets::kFalse) return false;
  return std::nullopt;
}

}  // namespace

py::Ref wire_field_to_py(const InstanceState& state, std::size_t pos) {
  if (auto b = bool_slot(state.wire, pos)) return py::new_bool(*b);
  // Positions index wire.def's fields, the definition the bytes were checked against, so the type
  // matches the value at the offset.
  const auto& type = state.wire.def->fields[pos].field_type;
  return at_field(state, pos, [&](auto& r) {
    PyReader reader(r, state.struct_map, state.wire.input.get());
    return reader.read_value(type);
  });
}

parser::ast::ThriftValue wire_field_to_native(const InstanceState& state, std::size_t pos) {
  if (auto b = bool_slot(state.wire, pos)) return parser::ast::ThriftValue::make_bool(*b);
  const auto& type = state.wire.def->fields[pos].field_type;
  return at_field(state, pos, [&](auto& r) {
    NativeReader native(r, *state.struct_map);
    auto value = native.read_value(type);
    // A failed read is raised through raise_io_error with the prefix "Read error: ".
    if (!value) raise_io_error(value.error(), "Read error: ");
    return std::move(*value);
  });
}

py::Ref deserialize_wire_struct(const std::shared_ptr<const StructDef>& def, PyObject* source,
                                std::string_view data, protocol::ProtocolType type) {
  // JSON input and inputs above kMaxInput give an empty Ref. This is because a start plus kBias
  // must fit the 32-bit slots.
  if (type == protocol::ProtocolType::JSON || data.size() > FieldOffsets::kMaxInput) return {};
  // The instance keeps the input: an immutable bytes object is shared,
  // anything else is copied once.
  py::Ref input = PyBytes_CheckExact(source) ? py::Ref::borrow(source) : py::new_bytes(data);
  protocol::ByteCursor cursor(data);
  auto read = [&](auto& r) -> py::Ref {
    using R = std::remove_reference_t<decltype(r)>;
    // The definition the wire is read against. Without one, or on any failed check below, the
    // result is an empty Ref.
    const StructDef* wire = detail::wire_def<R>(*def, *def->struct_map);
    if (!wire) return {};
    if (!r.read_struct_begin()) return {};
    NativeReader<R, false> checker(r, *def->struct_map);
    // Walks every field of the input, checking its bytes and recording its start. An input that
    // fails the check yields no offsets.
    auto offsets = checker.index_fields(wire->fields, wire->field_index);
    if (!offsets || !r.read_struct_end()) return {};  // the native reader reports the error
    InstanceState state;
    state.struct_name = def->name;
    state.field_order = def->field_order;
    state.field_map = def->field_map;
    state.struct_map = def->struct_map;
    state.wire.input = std::move(input);
    state.wire.def = wire;
    state.wire.offsets = std::move(*offsets);
    state.wire.protocol = type;
    return new_struct_instance(std::move(state));
  };
  // The same read lambda runs with whichever reader matches the protocol.
  if (type == protocol::ProtocolType::Compact) {
    protocol::CompactProtocolReader r(cursor);
    return read(r);
  }
  protocol::BinaryProtocolReader r(cursor);
  return read(r);
}

}  // namespace korvane::python
