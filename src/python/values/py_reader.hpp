#pragma once
// Schema-driven decoding straight into Python objects (replies, and first
// reads of fields held in a decoded input), and whole structs into lazily
// converted ThriftStructInstances.

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>

#include "parser/ast.hpp"
#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "protocol/concepts.hpp"
#include "python/boundary/error_path.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"
#include "python/values/lend_lock.hpp"
#include "python/values/native_reader.hpp"
#include "python/values/struct_instance.hpp"
#include "python/values/value_convert.hpp"

namespace korvane::python {

[[noreturn]] void raise_protocol_error(const protocol::ProtocolError& error);  // OSError, the error's text
[[noreturn]] void raise_io_error(const protocol::IoError& error, const char* prefix = "");
std::string key_display(PyObject* key) noexcept;  // a map key in an error path

namespace detail {

template <protocol::InputProtocol R>
constexpr protocol::ProtocolType protocol_of() noexcept {
  return R::kProtocol;
}

// Binary and Compact values (both forms) can be found again by their offset.
template <class R>
inline constexpr bool kKeepsInput =
    std::is_same_v<R, protocol::BinaryProtocolReader> || std::is_same_v<R, protocol::CompactProtocolReader> ||
    std::is_same_v<R, protocol::StandardCompactProtocolReader>;

// The field loop of a struct into a new instance of `shape` (whose `def`
// is set) with its fields left in `input`, the bytes object the reader
// reads. Errors are those of read_instance.
template <protocol::InputProtocol R>
requires kKeepsInput<R> py::Ref read_wire_instance(R& reader, ShapeRef shape, PyObject* input) {
  const StructDef& def = *shape->def;
  InstanceState state(std::move(shape));
  WireFields wire(py::Ref::borrow(input), protocol_of<R>(), def.fields.size());
  NativeReader<R, false> checker(reader, *state.struct_map());
  auto indexed = checker.index_fields(def.fields, def.field_index, wire.slots());
  if (!indexed) raise_io_error(indexed.error(), "Read error: ");
  if (wire.count_held(def.fields.size())) state.wire = std::move(wire);
  return new_struct_instance(std::move(state));
}

// The field loop of `def` into a new instance; on an error, the steps to
// where it happened are added to `path`.
template <protocol::InputProtocol R>
py::Ref read_instance(R& reader, const StructDef& def, const std::shared_ptr<const StructMap>& struct_map,
                      ErrorPath& path) {
  NativeReader<R> native(reader, *struct_map);
  auto values = native.read_fields(def.fields, def.field_index);
  if (!values) {
    path.prepend_inner(native.error_path());
    raise_io_error(values.error(), "Read error: ");
  }
  InstanceState state(shape_of(def, struct_map));
  state.stores.native_assign(std::move(*values), state.field_count());
  return new_struct_instance(std::move(state));
}

}  // namespace detail

// The field loop of `def` into a new instance whose values stay native.
// Errors raise OSError "Read error: ...", noting the field path. The caller
// brackets the loop with read_struct_begin/end.
template <protocol::InputProtocol R>
py::Ref deserialize_struct_fields_as_instance(R& reader, const StructDef& def,
                                              const std::shared_ptr<const StructMap>& struct_map) {
  ErrorPath path;
  try {
    return detail::read_instance(reader, def, struct_map, path);
  } catch (const py::ErrorAlreadySet&) {
    note_error_path(path);
    throw;
  }
}

template <protocol::InputProtocol R>
class PyReader {
 public:
  using ThriftType = parser::ast::ThriftType;

  // `input`: the bytes object the reader reads, already checked whole
  // (the value read is one of its fields); nested structs then keep their
  // fields in it.
  PyReader(R& reader, const std::shared_ptr<const StructMap>& struct_map, PyObject* input = nullptr) noexcept
      : r_(reader), map_(struct_map), input_(input) {}

  // An error carries the path to where it happened as a note.
  py::Ref read_value(const ThriftType& type) {
    try {
      return read_any(type);
    } catch (const py::ErrorAlreadySet&) {
      note_error_path(path_);
      path_ = {};
      throw;
    }
  }

 private:
  py::Ref read_any(const ThriftType& type) {
    if (++values_ == kLendEvery) [[unlikely]] {
      values_ = 0;
      lend_lock_now();
    }
    using K = ThriftType::Kind;
    switch (type.kind()) {
      case K::Bool:
        return py::new_bool(get(r_.read_bool()));
      case K::Byte:
        return py::check(PyLong_FromLong(get(r_.read_byte())));
      case K::I16:
        return py::check(PyLong_FromLong(get(r_.read_i16())));
      case K::I32:
        return py::check(PyLong_FromLong(get(r_.read_i32())));
      case K::I64:
        return py::check(PyLong_FromLongLong(get(r_.read_i64())));
      case K::Double:
        return py::check(PyFloat_FromDouble(get(r_.read_double())));
      case K::String:
        // Checked input holds valid UTF-8 (and making the str checks again).
        if constexpr (detail::kKeepsInput<R>)
          if (input_) return py::new_str(get(r_.read_binary_view()));
        return py::new_str(get(r_.read_string_view()));
      case K::Binary:
        if constexpr (requires { r_.read_binary_view(); })
          return py::new_bytes(get(r_.read_binary_view()));
        else
          return py::new_bytes(get(r_.read_binary()));
      case K::List:
      case K::Set:
        return read_list(type);
      case K::Map:
        return read_map(type);
      case K::Struct:
        return read_struct(type.name());
    }
    return py::none();
  }

  template <class T>
  T get(protocol::ProtocolResult<T>&& r) {
    if (!r) [[unlikely]]
      raise_protocol_error(r.error());
    return std::move(*r);
  }
  void get(protocol::ProtocolResult<void>&& r) {
    if (!r) [[unlikely]]
      raise_protocol_error(r.error());
  }

  py::Ref read_list(const ThriftType& type) {
    RecursionGuard guard(" while decoding a Thrift value");
    const bool is_set = type.is(ThriftType::Kind::Set);
    auto header = get(is_set ? r_.read_set_begin() : r_.read_list_begin());
    if (!protocol::is_element_type(header.element_type))
      raise_protocol_error(protocol::ProtocolError::invalid_field_type());
    if (header.size > 0 && header.element_type != protocol::type_code(type.element())) [[unlikely]]
      raise_mismatch(type, (is_set ? "set<" : "list<") + protocol::wire_type_name(header.element_type) + ">");
    // Checked input holds every element it declares; elsewhere the list
    // grows as they arrive.
    const Py_ssize_t size = header.size > 0 ? header.size : 0;
    py::Ref list = py::check(PyList_New(input_ ? size : 0));
    if (input_) {
      // Numbers in a tight loop: checked input cannot fail to read them.
      switch (type.element().kind()) {
        case ThriftType::Kind::I32:
          fill_numbers(list.get(), size, [&] { return PyLong_FromLong(get(r_.read_i32())); });
          return end_list(list, is_set);
        case ThriftType::Kind::I64:
          fill_numbers(list.get(), size, [&] { return PyLong_FromLongLong(get(r_.read_i64())); });
          return end_list(list, is_set);
        case ThriftType::Kind::Double:
          fill_numbers(list.get(), size, [&] { return PyFloat_FromDouble(get(r_.read_double())); });
          return end_list(list, is_set);
        default:
          break;
      }
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
      try {
        py::Ref item = read_any(type.element());
        if (input_)
          PyList_SET_ITEM(list.get(), i, item.release());
        else
          py::check_status(PyList_Append(list.get(), item.get()));
      } catch (const py::ErrorAlreadySet&) {
        path_.index(static_cast<std::int32_t>(i));
        throw;
      }
    }
    return end_list(list, is_set);
  }

  // Input checked whole never gets here: its fields that mismatch were
  // dropped. Elsewhere (a reply's result) there is no field to drop, and
  // reading the elements as declared would misread them.
  [[noreturn, gnu::cold]] static void raise_mismatch(const ThriftType& declared, const std::string& wire) {
    py::raise(PyExc_OSError,
              "Read error: " + wire + " where " + parser::ast::idl_spelling(declared) + " is declared");
  }

  template <class Make>
  static void fill_numbers(PyObject* list, Py_ssize_t size, Make&& make) {
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = make();
      if (!item) py::throw_error_already_set();
      PyList_SET_ITEM(list, i, item);
      if ((i & (kLendEvery - 1)) == kLendEvery - 1) [[unlikely]]
        lend_lock_now();
    }
  }

  py::Ref end_list(py::Ref& list, bool is_set) {
    get(is_set ? r_.read_set_end() : r_.read_list_end());
    return std::move(list);
  }

  py::Ref read_map(const ThriftType& type) {
    RecursionGuard guard(" while decoding a Thrift value");
    auto header = get(r_.read_map_begin());
    if (!protocol::is_element_type(header.key_type) || !protocol::is_element_type(header.value_type))
      raise_protocol_error(protocol::ProtocolError::invalid_field_type());
    if (header.size > 0 && (header.key_type != protocol::type_code(type.key()) ||
                            header.value_type != protocol::type_code(type.value()))) [[unlikely]]
      raise_mismatch(type, "map<" + protocol::wire_type_name(header.key_type) + ", " +
                               protocol::wire_type_name(header.value_type) + ">");
    // Not made to size: a dict made so has a table for keys of any type,
    // half as large again per entry as the one for str keys.
    py::Ref dict = py::check(PyDict_New());
    for (std::int32_t i = 0; i < header.size; ++i) {
      py::Ref key;
      try {
        key = read_any(type.key());
        py::Ref value = read_any(type.value());
        py::check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
      } catch (const py::ErrorAlreadySet&) {
        path_.key(key ? key_display(key.get()) : "...");
        throw;
      }
    }
    get(r_.read_map_end());
    return dict;
  }

  py::Ref read_struct(const std::string& name) {
    if constexpr (detail::kKeepsInput<R>) {
      // The elements of a list of structs share their type: its shape is
      // looked up once.
      if (input_ && &name == last_name_) {
        get(r_.read_struct_begin());
        py::Ref instance = read_nested_instance(last_shape_);
        get(r_.read_struct_end());
        return instance;
      }
    }
    const StructDef* def = find_struct(*map_, name);
    if (!def) py::raise(PyExc_ValueError, "Unknown struct type: " + name);
    get(r_.read_struct_begin());
    py::Ref instance;
    if constexpr (detail::kKeepsInput<R>) {
      if (input_) {
        auto shape = shape_of(*def, map_);
        if (shape->def) {
          last_name_ = &name;
          last_shape_ = shape;
          instance = read_nested_instance(std::move(shape));
        }
      }
    }
    if (!instance) instance = detail::read_instance(r_, *def, map_, path_);
    get(r_.read_struct_end());
    return instance;
  }

  static constexpr bool is_scalar(ThriftType::Kind k) noexcept {
    using K = ThriftType::Kind;
    return k != K::List && k != K::Set && k != K::Map && k != K::Struct;
  }

  // A struct inside the value being read, from checked input, into an
  // instance of `shape`. Its scalar fields (bools, numbers, strings, bytes)
  // are made at once: whoever reads the enclosing value mostly reads them
  // too, and an object costs less than keeping its place for later. Its
  // containers and structs stay in the input until read, as the fields of
  // a decoded struct do.
  py::Ref read_nested_instance(ShapeRef shape) requires detail::kKeepsInput<R> {
    const StructDef& def = *shape->def;
    const std::size_t fields = def.fields.size();
    InstanceState state(std::move(shape));
    WireFields wire;  // made for the first field kept in the input
    NativeReader<R, false> checker(r_, *map_);
    for (;;) {
      auto header = get(r_.read_field_begin());
      if (header.field_type == 0) break;
      // Unknown ids and known ones of another wire type are passed over,
      // as the decoding of the enclosing struct does.
      const int found = def.field_index.find(header.id);
      const auto pos = static_cast<std::size_t>(found);
      if (found < 0 || header.field_type != protocol::type_code(def.fields[pos].field_type)) {
        if (auto skipped = checker.skip(header.field_type); !skipped)
          raise_io_error(skipped.error(), "Read error: ");
        continue;
      }
      const ThriftType& type = def.fields[pos].field_type;
      if (is_scalar(type.kind())) {
        state.stores.py_set(pos, read_any(type), fields);  // a repeated id: the last wins
        continue;
      }
      if (!wire) wire = WireFields(py::Ref::borrow(input_), detail::protocol_of<R>(), fields);
      const std::size_t at = r_.position();
      auto kept = checker.check_field(type);
      if (!kept) raise_io_error(kept.error(), "Read error: ");
      if (*kept) wire.slots()[pos] = field_slot::of_start(at);
    }
    if (wire.count_held(fields)) state.wire = std::move(wire);
    return new_struct_instance(std::move(state));
  }

  R& r_;
  const std::shared_ptr<const StructMap>& map_;
  PyObject* input_;
  // The struct type read last (a name in the schema) and its shape.
  const std::string* last_name_ = nullptr;
  ShapeRef last_shape_;
  ErrorPath path_;          // steps added while an error unwinds
  std::size_t values_ = 0;  // values read since the lock was last lent
};

}  // namespace korvane::python
