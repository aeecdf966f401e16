/*
 * Reads single fields of a decoded instance straight from the bytes object it keeps, and builds
 * such instances from Binary or Compact input. with_wire_reader picks the reader for the protocol,
 * and at_field places a cursor at the offset recorded in a field's slot. The three field readers
 * turn that position into a Python object, a native value or the encoded span. Bool fields are
 * answered from their slot without touching the input. deserialize_wire_struct returns null
 * whenever the instance cannot be kept, and the caller then decodes natively.
 */
#include "python/values/wire_fields.hpp"

#include "python/values/py_reader.hpp"
#include "python/values/value_convert.hpp"

namespace korvane::python {

namespace {

// Runs f(reader) with a reader of `type` (Binary or either Compact) over
// `cursor`.
template <class F>
decltype(auto) with_wire_reader(protocol::ProtocolType type, protocol::ByteCursor& cursor, F&& f) {
  // Only the two Compact kinds get their own readers; every other type, JSON included, falls
  // through to Binary, so callers must rule JSON out first, as deserialize_wire_struct does.
  if (type == protocol::ProtocolType::Compact) {
    protocol::CompactProtocolReader r(cursor);
    return std::forward<F>(f)(r);
  }
  if (type == protocol::ProtocolType::StandardCompact) {
    protocol::StandardCompactProtocolReader r(cursor);
    return std::forward<F>(f)(r);
  }
  protocol::BinaryProtocolReader r(cursor);
  return std::forward<F>(f)(r);
}

// Runs f(reader) with a reader of the instance's protocol placed at the
// value of field `pos` (not a bool: bools are kept in their slots).
template <class F>
decltype(auto) at_field(const InstanceState& state, std::size_t pos, F&& f) {
  const WireFields& wire = state.wire;
  PyObject* input = wire.input();
  // The cursor spans the whole input, not just the field, so r.position() later gives absolute
  // offsets into the bytes, which wire_field_bytes uses to cut its span.
  protocol::ByteCursor cursor(
      std::string_view(PyBytes_AS_STRING(input), static_cast<std::size_t>(PyBytes_GET_SIZE(input))));
  // A non-bool slot holds the value's offset plus kBias, so subtracting the bias gives the byte
  // offset of the value; bool slots hold markers instead and must never reach this line.
  cursor.advance(wire.at(pos) - field_slot::kBias);
  return with_wire_reader(wire.protocol(), cursor, std::forward<F>(f));
}

// A bool field keeps its value as the kTrue or kFalse marker in the slot; nullopt means the slot
// is an offset to read from.
std::optional<bool> bool_slot(const WireFields& wire, std::size_t pos) {
  const std::uint32_t slot = wire.at(pos);
  if (slot == field_slot::kTrue) return true;
  if (slot == field_slot::kFalse) return false;
  return std::nullopt;
}

}  // namespace

py::Ref wire_field_to_py(const InstanceState& state, std::size_t pos) {
  if (auto b = bool_slot(state.wire, pos)) return py::new_bool(*b);
  const auto& type = state.shape->def->fields[pos].field_type;
  return at_field(state, pos, [&](auto& r) {
    PyReader reader(r, state.struct_map(), state.wire.input());
    return reader.read_value(type);
  });
}

parser::ast::ThriftValue wire_field_to_native(const InstanceState& state, std::size_t pos) {
  if (auto b = bool_slot(state.wire, pos)) return parser::ast::ThriftValue::make_bool(*b);
  const auto& type = state.shape->def->fields[pos].field_type;
  return at_field(state, pos, [&](auto& r) {
    NativeReader native(r, *state.struct_map());
    auto value = native.read_value(type);
    // A native read failure is raised as OSError with the "Read error: " prefix rather than
    // returned to the caller.
    if (!value) raise_io_error(value.error(), "Read error: ");
    return std::move(*value);
  });
}

std::optional<std::string_view> wire_field_bytes(const InstanceState& state, std::size_t pos, int depth) {
  if (bool_slot(state.wire, pos)) return std::nullopt;
  const auto& type = state.shape->def->fields[pos].field_type;
  const char* input = PyBytes_AS_STRING(state.wire.input());
  return at_field(state, pos, [&](auto& r) -> std::optional<std::string_view> {
    using R = std::remove_reference_t<decltype(r)>;
    // The start is taken before skipping, so the span covers exactly the bytes the skip consumed:
    // a value at offset 10 whose skip ends at 18 gives the 8 bytes from input + 10.
    const std::size_t start = r.position();
    NativeReader<R, false> checker(r, *state.struct_map());
    // Starting at `depth` makes the skip count the levels already open around the value, so a
    // value that would nest too deep there fails the skip and gives none.
    checker.start_at_depth(depth);
    if (!checker.skip(protocol::type_code(type))) return std::nullopt;
    return std::string_view(input + start, r.position() - start);
  });
}

py::Ref deserialize_wire_struct(const std::shared_ptr<const StructDef>& def, PyObject* source,
                                std::string_view data, protocol::ProtocolType type) {
  // JSON input and input longer than kMaxInput are never kept; null sends the caller to the native
  // decoder.
  if (type == protocol::ProtocolType::JSON || type == protocol::ProtocolType::StandardJSON ||
      data.size() > field_slot::kMaxInput)
    return {};
  auto shape = shape_of(*def, def->struct_map);
  if (!shape->def) return {};
  // The instance keeps the input: an immutable bytes object is shared,
  // anything else is copied once.
  py::Ref input = PyBytes_CheckExact(source) ? py::Ref::borrow(source) : py::new_bytes(data);
  // The cursor reads `data`, not `input`; offsets still match when `input` is a copy, because the
  // copy holds the same bytes.
  protocol::ByteCursor cursor(data);
  try {
    return with_wire_reader(type, cursor, [&](auto& r) -> py::Ref {
      // A malformed struct begin or end gives null rather than raising, again leaving the report
      // to the native reader.
      if (!r.read_struct_begin()) return {};
      py::Ref instance = detail::read_wire_instance(r, std::move(shape), input.get());
      if (!r.read_struct_end()) return {};
      return instance;
    });
  } catch (const py::ErrorAlreadySet&) {
    // Input that fails the check: the native reader reports the error,
    // with its path.
    clear_conversion_failure();
    return {};
  }
}

}  // namespace korvane::python
