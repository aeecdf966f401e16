#pragma once
// Schema-driven encoding of Python data: a dict keyed by field name or a
// ThriftStructInstance, written straight to a protocol writer with no
// intermediate ThriftValue tree. Runs with the interpreter lock held;
// failures are raised as Python exceptions (py::ErrorAlreadySet).

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "parser/ast.hpp"
#include "protocol/compact.hpp"
#include "protocol/concepts.hpp"
#include "protocol/nesting.hpp"
#include "protocol/types.hpp"
#include "python/boundary/error_path.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"
#include "python/schema/schema_objects.hpp"
#include "python/values/lend_lock.hpp"
#include "python/values/native_reader.hpp"
#include "python/values/native_writer.hpp"
#include "python/values/struct_instance.hpp"
#include "python/values/value_convert.hpp"
#include "python/values/wire_fields.hpp"

namespace korvane::python {

[[noreturn]] void raise_protocol_error(const protocol::ProtocolError& error);  // OSError, the error's text
[[noreturn]] void raise_write_error(const protocol::ProtocolError& error);     // OSError "Write error: ..."
// TypeError for a value the protocol cannot carry, naming the field being
// written when there is one.
[[noreturn]] void raise_unrepresentable(const protocol::ProtocolError& error, const std::string* field);
// A map key as an error path shows it: the repr of a str, bytes or number,
// else "...". Keeps the pending exception.
std::string key_display(PyObject* key) noexcept;

template <protocol::OutputProtocol W>
class StructWriter {
 public:
  using ThriftField = parser::ast::ThriftField;
  using ThriftType = parser::ast::ThriftType;

  // The struct table of a loaded module (its entries know their classes)
  // lets set values be any set, frozenset or tuple.
  StructWriter(W& writer, const StructMap& struct_map) noexcept
      : w_(writer),
        map_(struct_map),
        loaded_(!struct_map.empty() && struct_map.begin()->second->python_class) {}

  // The fields of one struct; the caller writes struct begin, stop and end.
  // `names` caches the fields' names as Python strings (see PythonNames).
  // An error raised inside a field carries the field's path as a note.
  void serialize_struct_any(const std::vector<ThriftField>& fields, PyObject* data,
                            const PythonNames& names) {
    noted({}, [&] { write_fields(fields, data, names); });
  }

  // One Python value under its declared type, nested struct framing
  // included. `name`, when given, starts the path noted on errors (the
  // argument or result being written).
  void write_value(const ThriftType& type, PyObject* value, std::string_view name = {}) {
    noted(name, [&] { write_any(type, value); });
  }

 private:
  template <class F>
  void noted(std::string_view name, F&& write) {
    if (walking_) return write();
    walking_ = true;
    try {
      write();
    } catch (const py::ErrorAlreadySet&) {
      walking_ = false;
      if (!name.empty()) path_.field(name);
      note_error_path(path_);
      path_ = {};
      throw;
    }
    walking_ = false;
  }

  void write_fields(const std::vector<ThriftField>& fields, PyObject* data, const PythonNames& names) {
    if (PyDict_Check(data)) return write_dict_fields(fields, data, name_objects(fields, names));
    if (is_struct_instance(data)) return write_instance_fields(fields, data);
    py::raise(PyExc_TypeError, py::type_mismatch(data, "dict"));
  }

  void write_any(const ThriftType& type, PyObject* value) {
    if (++values_ == kLendEvery) [[unlikely]] {
      values_ = 0;
      lend_lock_now();
    }
    using K = ThriftType::Kind;
    switch (type.kind()) {
      case K::Bool:
        return check(w_.write_bool(extract_bool(value)));
      case K::Byte:
        return check(w_.write_byte(extract_int<std::int8_t>(value)));
      case K::I16:
        return check(w_.write_i16(extract_int<std::int16_t>(value)));
      case K::I32:
        return check(w_.write_i32(extract_int<std::int32_t>(value)));
      case K::I64:
        return check(w_.write_i64(extract_i64(value)));
      case K::Double:
        return check(w_.write_double(extract_double(value)));
      case K::String:
        return check(w_.write_string(extract_str(value)));
      case K::Binary: {
        std::string storage;
        return check(w_.write_binary(extract_binary(value, storage)));
      }
      case K::List:
      case K::Set:
        return write_list(type, value);
      case K::Map:
        return write_map(type, value);
      case K::Struct:
        return write_struct(type.name(), value);
    }
  }

  void check(protocol::ProtocolResult<void> r) {
    if (!r) [[unlikely]]
      fail(r.error(), raise_protocol_error);
  }
  void check_write(protocol::ProtocolResult<void> r) {
    if (!r) [[unlikely]]
      fail(r.error(), raise_write_error);
  }
  [[noreturn, gnu::cold]] void fail(const protocol::ProtocolError& error,
                                    void (*raise)(const protocol::ProtocolError&)) {
    if (error.is_unrepresentable()) raise_unrepresentable(error, field_);
    raise(error);
    __builtin_unreachable();
  }

  // The innermost field being written, for error messages.
  class FieldScope {
   public:
    FieldScope(const std::string*& slot, const std::string& name) : slot_(slot), saved_(slot) {
      slot = &name;
    }
    ~FieldScope() { slot_ = saved_; }
    FieldScope(const FieldScope&) = delete;
    FieldScope& operator=(const FieldScope&) = delete;

   private:
    const std::string*& slot_;
    const std::string* saved_;
  };

  void write_field(const ThriftField& field, PyObject* value) {
    FieldScope scope(field_, field.name);
    check_write(w_.write_field_begin(protocol::type_code(field.field_type), field.id));
    write_any(field.field_type, value);
  }

  void write_native_field(const ThriftField& field, const parser::ast::ThriftValue& value) {
    FieldScope scope(field_, field.name);
    check_write(w_.write_field_begin(protocol::type_code(field.field_type), field.id));
    write_native(field.field_type, value);
  }

  // One level of nesting (a struct, list, set or map inside the outermost
  // struct), refused beyond what the readers accept.
  class Level {
   public:
    explicit Level(int& depth) : depth_(depth) {
      if (depth_ >= protocol::kMaxNesting) py::raise(PyExc_ValueError, nesting_limit_text());
      ++depth_;
    }
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    int& depth_;
  };

  // A native value (decoded, an IDL default, converted on assignment) under
  // its declared type, which gives every header its codes. A value of
  // another kind is converted as its Python value would be (integers in
  // range, integers to double, a set as a list, a struct of another
  // definition field by field by name), text also to binary (IDL defaults
  // of binary fields are text), and refused otherwise: the payload always
  // matches the header written.
  // Runs no Python code: pointers into an instance's stores stay valid.
  void write_native(const ThriftType& type, const parser::ast::ThriftValue& value) {
    using K = ThriftType::Kind;
    using VK = parser::ast::ThriftValue::Kind;
    switch (type.kind()) {
      case K::Bool:
        if (value.kind() != VK::Bool) refuse_native(type, value);
        return check(w_.write_bool(value.as_bool()));
      case K::Byte:
        return check(w_.write_byte(native_int<std::int8_t>(type, value)));
      case K::I16:
        return check(w_.write_i16(native_int<std::int16_t>(type, value)));
      case K::I32:
        return check(w_.write_i32(native_int<std::int32_t>(type, value)));
      case K::I64:
        return check(w_.write_i64(native_int<std::int64_t>(type, value)));
      case K::Double:
        if (value.kind() == VK::Double) return check(w_.write_double(value.as_double()));
        if (auto i = native_integer(value)) return check(w_.write_double(static_cast<double>(*i)));
        refuse_native(type, value);
      case K::String:
        if (value.kind() == VK::String) return check(w_.write_string(value.as_string()));
        refuse_native(type, value);
      case K::Binary:
        if (value.kind() == VK::Binary) return check(w_.write_binary(value.as_binary()));
        if (value.kind() == VK::String) return check(w_.write_binary(value.as_string()));
        refuse_native(type, value);
      case K::List:
      case K::Set:
        return write_native_list(type, value);
      case K::Map:
        return write_native_map(type, value);
      case K::Struct:
        return write_native_struct(type.name(), value);
    }
  }

  static std::optional<std::int64_t> native_integer(const parser::ast::ThriftValue& value) noexcept {
    using VK = parser::ast::ThriftValue::Kind;
    switch (value.kind()) {
      case VK::Byte:
        return value.as_byte();
      case VK::I16:
        return value.as_i16();
      case VK::I32:
        return value.as_i32();
      case VK::I64:
        return value.as_i64();
      default:
        return std::nullopt;
    }
  }

  template <class T>
  T native_int(const ThriftType& type, const parser::ast::ThriftValue& value) {
    const auto i = native_integer(value);
    if (!i) refuse_native(type, value);
    if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max())
      py::raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<T>(*i);
  }

  [[noreturn, gnu::cold]] void refuse_native(const ThriftType& type, const parser::ast::ThriftValue& value) {
    py::raise(PyExc_TypeError, "a stored " + std::string(value_kind_name(value)) +
                                   " value cannot be written as " + parser::ast::idl_spelling(type));
  }

  void write_native_list(const ThriftType& type, const parser::ast::ThriftValue& value) {
    using VK = parser::ast::ThriftValue::Kind;
    if (value.kind() != VK::List && value.kind() != VK::Set) refuse_native(type, value);
    Level level(depth_);
    const ThriftType& element = type.element();
    if (value.is_packed()) {
      const auto& packed = value.as_packed();
      const auto size = static_cast<std::int32_t>(packed.words.size());
      check(w_.write_list_begin({protocol::type_code(element), size}));
      if (static_cast<ThriftType::Kind>(packed.element) == element.kind()) {
        check(write_packed_items(w_, packed));
      } else {
        for (std::int32_t i = 0; i < size; ++i) {
          try {
            write_native(element, packed_item(packed, static_cast<std::size_t>(i)));
          } catch (const py::ErrorAlreadySet&) {
            path_.index(i);
            throw;
          }
        }
      }
    } else {
      const auto& items = value.as_list();
      check(w_.write_list_begin({protocol::type_code(element), static_cast<std::int32_t>(items.size())}));
      for (std::size_t i = 0; i < items.size(); ++i) {
        try {
          write_native(element, items[i]);
        } catch (const py::ErrorAlreadySet&) {
          path_.index(static_cast<long long>(i));
          throw;
        }
      }
    }
    check(w_.write_list_end());
  }

  void write_native_map(const ThriftType& type, const parser::ast::ThriftValue& value) {
    if (value.kind() != parser::ast::ThriftValue::Kind::Map) refuse_native(type, value);
    Level level(depth_);
    const auto& pairs = value.as_map();
    check(w_.write_map_begin({protocol::type_code(type.key()), protocol::type_code(type.value()),
                              static_cast<std::int32_t>(pairs.size())}));
    for (const auto& [k, v] : pairs) {
      try {
        write_native(type.key(), k);
        write_native(type.value(), v);
      } catch (const py::ErrorAlreadySet&) {
        path_.key(detail::key_display(k));
        throw;
      }
    }
    check(w_.write_map_end());
  }

  void write_native_struct(const std::string& name, const parser::ast::ThriftValue& value) {
    const StructDef* def = find_struct(map_, name);
    if (!def) py::raise(PyExc_ValueError, "Unknown struct in schema: " + name);
    if (value.kind() != parser::ast::ThriftValue::Kind::Struct) refuse_native(ThriftType::named(name), value);
    Level level(depth_);
    // Fields by name in the declared order, each under its declared type;
    // names the declaration lacks are left out.
    const auto& fields = value.as_struct().fields;
    check(w_.write_struct_begin());
    for (const ThriftField& field : def->fields) {
      const auto* v = fields.find(field.name);
      if (!v) continue;
      try {
        write_native_field(field, *v);
      } catch (const py::ErrorAlreadySet&) {
        path_.field(field.name);
        throw;
      }
    }
    check(w_.write_field_stop());
    check(w_.write_struct_end());
  }

  void write_dict_fields(const std::vector<ThriftField>& fields, PyObject* dict, PyObject* const* names) {
    // Most dicts hold their keys in the fields' order: the dict is walked
    // alongside, and an entry whose key is the field's own (interned) name
    // object is that field's entry, found without a lookup. Entries are
    // read afresh each time, so a dict changed by user code meanwhile is
    // still read right (at worst by lookups).
    Py_ssize_t next = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const ThriftField& field = fields[i];
      PyObject* found = nullptr;
      Py_ssize_t at = next;
      PyObject *key, *value;
      if (PyDict_Next(dict, &at, &key, &value) && key == names[i]) {
        found = value;
        next = at;
      }
      try {
        write_dict_field(field, dict, names[i], found);
      } catch (const py::ErrorAlreadySet&) {
        path_.field(field.name);
        throw;
      }
    }
  }

  // `found`: the field's value if already known, else null.
  void write_dict_field(const ThriftField& field, PyObject* dict, PyObject* name, PyObject* found) {
    if (!found) found = PyDict_GetItemWithError(dict, name);
    if (!found) {
      if (PyErr_Occurred()) py::throw_error_already_set();
      if (field.default_value) write_native_field(field, *field.default_value);
      return;
    }
    if (found == Py_None) {
      if (field.required) py::raise(PyExc_TypeError, "Required field '" + field.name + "' cannot be None");
      return;
    }
    py::Ref value = py::Ref::borrow(found);  // the dict may change under user code
    write_field(field, value.get());
  }

  void write_instance_fields(const std::vector<ThriftField>& fields, PyObject* instance) {
    // The instance may change while user code runs (from this thread or
    // another): each field is looked up afresh, Python values are held.
    InstanceState& state = instance_state(instance);
    const bool outer = std::exchange(loaded_, state.shape->def && state.shape->def->python_class);
    struct Restore {
      bool& flag;
      bool value;
      ~Restore() { flag = value; }
    } restore{loaded_, outer};
    if (same_positions(state, fields)) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        try {
          write_instance_field_at(state, fields[i], i);
        } catch (const py::ErrorAlreadySet&) {
          path_.field(fields[i].name);
          throw;
        }
      }
      return;
    }
    for (const ThriftField& field : fields) {
      try {
        write_instance_field(state, field);
      } catch (const py::ErrorAlreadySet&) {
        path_.field(field.name);
        throw;
      }
    }
  }

  // Whether the instance keeps field i of `fields` at position i, as an
  // instance of the struct being written does (names unique, in the same
  // order): its fields are then found without a search by name. The last
  // answer is kept for the lists of like structs.
  bool same_positions(const InstanceState& state, const std::vector<ThriftField>& fields) {
    if (!state.shape->def) return false;  // names not known to be unique
    const FieldOrder* order = state.shape->field_order.get();
    if (order == checked_order_ && fields.data() == checked_fields_) return checked_same_;
    bool same = order->size() == fields.size();
    for (std::size_t i = 0; same && i < fields.size(); ++i) same = (*order)[i] == fields[i].name;
    checked_order_ = order;
    checked_fields_ = fields.data();
    checked_same_ = same;
    return same;
  }

  void write_instance_field_at(const InstanceState& state, const ThriftField& field, std::size_t pos) {
    if (PyObject* found = state.stores.py_at(pos)) {
      if (found == Py_None) return;  // unset, whatever the native store holds
      py::Ref value = py::Ref::borrow(found);
      return write_field(field, value.get());
    }
    if (const auto* native = state.stores.native_find(field.name)) return write_native_field(field, *native);
    if (state.wire.holds(pos)) {
      if (copy_encoded(state, pos, field)) return;
      write_native_field(field, wire_field_to_native(state, pos));
    }
  }

  void write_instance_field(const InstanceState& state, const ThriftField& field) {
    if (!state.stores.py_empty()) {
      if (PyObject* found = state.py_value(field.name)) {
        if (found == Py_None) return;  // unset, whatever the native store holds
        py::Ref value = py::Ref::borrow(found);
        return write_field(field, value.get());
      }
    }
    if (const auto* native = state.stores.native_find(field.name)) return write_native_field(field, *native);
    if (state.wire) {
      const int pos = state.position(field.name);
      if (pos < 0 || !state.wire.holds(static_cast<std::size_t>(pos))) return;
      if (copy_encoded(state, static_cast<std::size_t>(pos), field)) return;
      write_native_field(field, wire_field_to_native(state, static_cast<std::size_t>(pos)));
    }
  }

  // A field still in the input of an instance decoded with this writer's
  // protocol and declared alike goes out as the bytes it came in: exactly
  // what was read, without decoding it.
  bool copy_encoded(const InstanceState& state, std::size_t pos, const ThriftField& field) {
    if constexpr (requires(std::string_view bytes) { w_.write_encoded(bytes); }) {
      if (state.wire.protocol() != W::kProtocol ||
          !(state.shape->def->fields[pos].field_type == field.field_type))
        return false;
      // None when the value would nest too deep here: the native way then
      // tells where.
      const auto bytes = wire_field_bytes(state, pos, depth_);
      if (!bytes) return false;
      FieldScope scope(field_, field.name);
      check_write(w_.write_field_begin(protocol::type_code(field.field_type), field.id));
      w_.write_encoded(*bytes);
      return true;
    }
    return false;
  }

  // An exact int in range for an i32 or i64 element, written at once: it
  // runs no Python code, so it needs no reference. False for anything else,
  // which then goes the general way (and its errors with it).
  template <ThriftType::Kind kElement>
  [[gnu::always_inline]] bool write_plain_int(PyObject* item) {
    if constexpr (kElement == ThriftType::Kind::I32 || kElement == ThriftType::Kind::I64) {
      if (!PyLong_CheckExact(item)) return false;
      if (long small; py::small_int_value(item, small)) {  // in range for both
        check(kElement == ThriftType::Kind::I32 ? w_.write_i32(static_cast<std::int32_t>(small))
                                                : w_.write_i64(small));
        return true;
      }
      int overflow = 0;
      if constexpr (kElement == ThriftType::Kind::I32) {
        const long v = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow || v < INT32_MIN || v > INT32_MAX) return false;
        check(w_.write_i32(static_cast<std::int32_t>(v)));
      } else {
        const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow) return false;
        check(w_.write_i64(v));
      }
      return true;
    }
    return false;
  }
  bool write_plain_int(ThriftType::Kind element, PyObject* item) {
    if (element == ThriftType::Kind::I32) return write_plain_int<ThriftType::Kind::I32>(item);
    if (element == ThriftType::Kind::I64) return write_plain_int<ThriftType::Kind::I64>(item);
    return false;
  }

  void write_list(const ThriftType& type, PyObject* list) {
    if (!PyList_Check(list)) {
      // A set value of a loaded module takes any set, frozenset or tuple too.
      if (!loaded_ || !type.is(ThriftType::Kind::Set) || !(PyAnySet_Check(list) || PyTuple_Check(list)))
        py::raise(PyExc_TypeError, py::type_mismatch(list, "list"));
      py::Ref items = py::check(PySequence_List(list));
      return write_list(type, items.get());
    }
    Level level(depth_);
    RecursionGuard guard(" while serializing a Thrift value");
    const Py_ssize_t size = PyList_GET_SIZE(list);
    check(w_.write_list_begin({protocol::type_code(type.element()), static_cast<std::int32_t>(size)}));
    // Lists of numbers get a loop of their own.
    switch (type.element().kind()) {
      case ThriftType::Kind::I32:
        write_items<ThriftType::Kind::I32>(type.element(), list, size);
        break;
      case ThriftType::Kind::I64:
        write_items<ThriftType::Kind::I64>(type.element(), list, size);
        break;
      default:
        write_items<ThriftType::Kind::Struct>(type.element(), list, size);
        break;
    }
    // The count is already on the wire: a list that changed size meanwhile
    // would leave corrupt output behind.
    if (PyList_GET_SIZE(list) != size)
      py::raise(PyExc_RuntimeError, "list changed size during serialization");
    check(w_.write_list_end());
  }

  // The first `size` items of `list`; exact ints go out at once when
  // `kPlain` is I32 or I64.
  template <ThriftType::Kind kPlain>
  void write_items(const ThriftType& element, PyObject* list, Py_ssize_t size) {
    for (Py_ssize_t i = 0; i < size; ++i) {
      if ((i & (kLendEvery - 1)) == kLendEvery - 1) [[unlikely]]
        lend_lock_now();  // the list may change meanwhile: its size is looked at next
      if (i >= PyList_GET_SIZE(list)) break;
      PyObject* borrowed = PyList_GET_ITEM(list, i);
      if (write_plain_int<kPlain>(borrowed)) continue;
      py::Ref item = py::Ref::borrow(borrowed);
      try {
        write_any(element, item.get());
      } catch (const py::ErrorAlreadySet&) {
        path_.index(i);
        throw;
      }
    }
  }

  void write_map(const ThriftType& type, PyObject* dict) {
    if (!PyDict_Check(dict)) py::raise(PyExc_TypeError, py::type_mismatch(dict, "dict"));
    Level level(depth_);
    RecursionGuard guard(" while serializing a Thrift value");
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    check(w_.write_map_begin({protocol::type_code(type.key()), protocol::type_code(type.value()),
                              static_cast<std::int32_t>(size)}));
    PyObject *key, *value;
    Py_ssize_t pos = 0, written = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (PyDict_GET_SIZE(dict) != size || written == size) break;
      py::Ref k = py::Ref::borrow(key), v = py::Ref::borrow(value);
      try {
        write_any(type.key(), k.get());
        if (!write_plain_int(type.value().kind(), v.get())) write_any(type.value(), v.get());
      } catch (const py::ErrorAlreadySet&) {
        path_.key(key_display(k.get()));
        throw;
      }
      ++written;
    }
    if (written != size || PyDict_GET_SIZE(dict) != size)
      py::raise(PyExc_RuntimeError, "dictionary changed size during serialization");
    check(w_.write_map_end());
  }

  // An instance of another loaded class would be written by the names its
  // fields share with this struct, the rest lost: refused, as assigning it
  // to a field of this struct's class is.
  static void check_loaded_class(const StructDef& def, PyObject* value) {
    const InstanceState& state = instance_state(value);
    if (!state.shape->def || !state.shape->def->python_class) return;
    if (!PyObject_TypeCheck(value, static_cast<PyTypeObject*>(def.python_class)))
      py::raise(PyExc_TypeError, py::type_mismatch(value, def.name.c_str()));
  }

  void write_struct(const std::string& name, PyObject* value) {
    const StructDef* def = find_struct(map_, name);
    if (!def) py::raise(PyExc_ValueError, "Unknown struct in schema: " + name);
    Level level(depth_);
    RecursionGuard guard(" while serializing a Thrift value");
    if (def->python_class && is_struct_instance(value)) check_loaded_class(*def, value);
    check(w_.write_struct_begin());
    write_fields(def->fields, value, def->python_names);
    check(w_.write_field_stop());
    check(w_.write_struct_end());
  }

  W& w_;
  const StructMap& map_;
  const std::string* field_ = nullptr;
  bool walking_ = false;    // inside a public entry point
  int depth_ = 0;           // levels open below the outermost struct
  std::size_t values_ = 0;  // written since the lock was last lent
  bool loaded_ = false;     // inside an instance of a loaded module's class
  // The last answer of same_positions().
  const FieldOrder* checked_order_ = nullptr;
  const ThriftField* checked_fields_ = nullptr;
  bool checked_same_ = false;
  ErrorPath path_;  // steps added while an error unwinds
};

}  // namespace korvane::python
