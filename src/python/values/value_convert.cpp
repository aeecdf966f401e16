#include "python/values/value_convert.hpp"

#include <cstring>
#include <type_traits>

#include "protocol/nesting.hpp"
#include "python/boundary/args.hpp"
#include "python/values/struct_instance.hpp"
#include "python/values/wire_fields.hpp"

namespace korvane::python {

using parser::ast::FieldValues;
using parser::ast::StructValue;
using parser::ast::ThriftType;
using parser::ast::ThriftValue;
using Kind = ThriftType::Kind;

namespace {

[[noreturn]] void raise_none() { py::raise(PyExc_TypeError, "None has no ThriftValue representation"); }

[[noreturn]] void raise_mismatch(PyObject* obj, const char* expected) {
  py::raise(PyExc_TypeError, py::type_mismatch(obj, expected));
}

// Runs `f`; a conversion failure it raises is cleared and reported as
// false, any other error passes through.
template <class F>
bool attempt(F&& f) {
  try {
    f();
    return true;
  } catch (const py::ErrorAlreadySet&) {
    clear_conversion_failure();
    return false;
  }
}

// A one-dimensional buffer of unsigned bytes (memoryview, array('B')),
// copied without a Python object per byte. False when `obj` has no such
// buffer; its items are then read one by one.
bool copy_byte_buffer(PyObject* obj, std::string& out) {
  if (!PyObject_CheckBuffer(obj)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
    clear_conversion_failure();
    return false;
  }
  const bool unsigned_bytes =
      view.ndim == 1 && view.itemsize == 1 && (!view.format || std::strcmp(view.format, "B") == 0);
  if (unsigned_bytes) {
    try {
      out.resize(static_cast<std::size_t>(view.len));
    } catch (...) {
      PyBuffer_Release(&view);
      throw;
    }
    const int copied = PyBuffer_ToContiguous(out.data(), &view, view.len, 'C');
    PyBuffer_Release(&view);
    if (copied < 0) py::throw_error_already_set();
    return true;
  }
  PyBuffer_Release(&view);
  return false;
}

// The items of a non-str sequence as bytes, each an integer 0..255. Item
// conversion may run __index__, which may change the sequence: every item is
// held while it is converted, and a change of size is an error.
void sequence_to_bytes(PyObject* obj, std::string& out) {
  out.clear();
  if (copy_byte_buffer(obj, out)) return;
  py::Ref fast = py::check(PySequence_Fast(obj, "expected a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PySequence_Fast_GET_SIZE(fast.get()) != n) raise_changed_size("sequence");
    py::Ref item = py::Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
    out.push_back(static_cast<char>(py::to_int<std::uint8_t>(item.get())));
  }
  if (PySequence_Fast_GET_SIZE(fast.get()) != n) raise_changed_size("sequence");
}

// Converts each item of a list in order; user code run by a conversion may
// change the list, which is an error rather than a walk without end.
template <class F>
void for_each_list_item(PyObject* list, F&& convert) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyList_GET_SIZE(list) != n) raise_changed_size("list");
    py::Ref item = py::Ref::borrow(PyList_GET_ITEM(list, i));
    convert(item.get());
  }
  if (PyList_GET_SIZE(list) != n) raise_changed_size("list");
}

// Whether float() could possibly accept the object; saves raising and
// clearing a TypeError for every str, list and dict.
bool has_float_conversion(PyObject* obj) {
  PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
  return number && (number->nb_float || number->nb_index);
}

std::string qualified_type_name(PyObject* obj) {
  py::Ref name =
      py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (!name || !PyUnicode_Check(name.get())) {
    if (PyErr_Occurred()) clear_conversion_failure();
    return "<unknown>";
  }
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!text) {
    clear_conversion_failure();
    return "<unknown>";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// A struct instance as a Struct value. `field_type` gives the declared type
// of a field by name (nullptr: convert without a type); conversion errors
// leave the field as it was.
template <class TypeOf>
ThriftValue instance_to_value(PyObject* obj, TypeOf&& field_type) {
  // Nothing here holds on to the instance's stores while Python code runs:
  // the native values are copied, each Python value is held while it is
  // converted.
  InstanceState& state = instance_state(obj);
  StructValue value;
  value.name = state.struct_name();
  value.fields = state.stores.native_copy();
  if (state.wire) {
    const auto& order = state.field_order();
    for (std::size_t pos = 0; pos < order.size(); ++pos)
      if (state.wire.holds(pos) && !value.fields.find(order[pos]))
        value.fields.set(order[pos], wire_field_to_native(state, pos));
  }
  if (!state.stores.py_empty()) {
    for (const std::string& name : state.field_order()) {
      py::Ref item = py::Ref::borrow(state.py_value(name));
      if (!item) continue;
      ThriftValue converted;
      auto [type, map] = field_type(name);
      bool ok = attempt([&] {
        converted = type ? py_any_to_thrift_value_with_type(item.get(), *type, *map)
                         : py_any_to_thrift_value(item.get());
      });
      if (ok) value.fields.set(name, std::move(converted));
    }
  }
  return ThriftValue::make_struct(std::move(value));
}

using TypeAndMap = std::pair<const ThriftType*, const StructMap*>;

TypeAndMap own_field_type(const InstanceState& state, const std::string& name) {
  auto it = state.field_map().find(name);
  if (it == state.field_map().end()) return {nullptr, nullptr};
  return {&it->second.field_type, state.struct_map().get()};
}

ThriftValue dict_to_struct(PyObject* dict, const std::string& name, const StructDef* def,
                           const StructMap& map) {
  StructValue value;
  value.name = name;
  // The typed attempt may run user code that changes the dict: `item` is
  // held, so the untyped retry still sees the value it was given.
  for_each_dict_item(dict, [&](PyObject* key, PyObject* item) {
    if (!PyUnicode_Check(key)) raise_mismatch(key, "str");
    std::string field_name(py::as_utf8(key));
    ThriftValue converted;
    if (!def) {
      converted = py_any_to_thrift_value(item);
    } else {
      const parser::ast::ThriftField* field = def->field_named(field_name);
      bool ok = field &&
                attempt([&] { converted = py_any_to_thrift_value_with_type(item, field->field_type, map); });
      if (!ok && !attempt([&] { converted = py_any_to_thrift_value(item); }))
        converted = ThriftValue::make_string("");
    }
    value.fields.set(std::move(field_name), std::move(converted));
  });
  return ThriftValue::make_struct(std::move(value));
}

}  // namespace

bool pending_is_conversion_failure() noexcept {
  return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError) &&
         !PyErr_ExceptionMatches(PyExc_RecursionError);
}

void clear_conversion_failure() {
  if (!pending_is_conversion_failure()) py::throw_error_already_set();
  PyErr_Clear();
}

std::string nesting_limit_text() {
  return "Nesting depth limit of " + std::to_string(protocol::kMaxNesting) + " exceeded";
}

thread_local int ConversionLevel::depth_ = 0;

ConversionLevel::ConversionLevel() {
  if (depth_ >= protocol::kMaxNesting) py::raise(PyExc_ValueError, nesting_limit_text());
  ++depth_;
}

void raise_changed_size(const char* what) {
  py::raise(PyExc_RuntimeError, std::string(what) + " changed size during conversion");
}

bool extract_bool(PyObject* obj) {
  if (!PyBool_Check(obj)) raise_mismatch(obj, "bool");
  return obj == Py_True;
}

template <class T>
T extract_int(PyObject* obj) {
  return py::to_int<T>(obj);
}
template std::int8_t extract_int<std::int8_t>(PyObject*);
template std::int16_t extract_int<std::int16_t>(PyObject*);
template std::int32_t extract_int<std::int32_t>(PyObject*);

std::int64_t extract_i64(PyObject* obj) {
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) py::throw_error_already_set();
  return v;
}

double extract_double(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) py::throw_error_already_set();
  return v;
}

std::string_view extract_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_mismatch(obj, "str");
  return py::as_utf8(obj);
}

std::string_view extract_binary(PyObject* obj, std::string& storage) {
  if (PyBytes_Check(obj)) return {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
  if (PyByteArray_Check(obj))
    return {PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj))};
  if (PyUnicode_Check(obj)) py::raise(PyExc_TypeError, "Can't extract `str` to a byte sequence");
  if (!PySequence_Check(obj)) raise_mismatch(obj, "Sequence");
  sequence_to_bytes(obj, storage);
  return storage;
}

ThriftValue py_any_to_thrift_value(PyObject* obj) {
  if (obj == Py_None) raise_none();
  if (PyBool_Check(obj)) return ThriftValue::make_bool(obj == Py_True);
  if (PyLong_Check(obj) || PyIndex_Check(obj)) {
    std::int64_t v = 0;
    if (attempt([&] { v = py::to_int64(obj); })) return ThriftValue::make_i64(v);
  }
  if (PyFloat_CheckExact(obj)) return ThriftValue::make_double(PyFloat_AS_DOUBLE(obj));
  if (has_float_conversion(obj)) {
    double v = 0;
    if (attempt([&] { v = extract_double(obj); })) return ThriftValue::make_double(v);
  }
  if (PyUnicode_Check(obj)) return ThriftValue::make_string(std::string(py::as_utf8(obj)));
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    std::string storage;
    return ThriftValue::make_binary(std::string(extract_binary(obj, storage)));
  }
  if (!PyUnicode_Check(obj) && PySequence_Check(obj)) {
    std::string bytes;
    if (attempt([&] { sequence_to_bytes(obj, bytes); })) return ThriftValue::make_binary(std::move(bytes));
  }
  if (PyList_Check(obj)) {
    ConversionLevel level;
    parser::ast::ValueList items;
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(obj)));
    for_each_list_item(obj, [&](PyObject* item) { items.push_back(py_any_to_thrift_value(item)); });
    return ThriftValue::make_list(std::move(items));
  }
  if (PyDict_Check(obj)) {
    ConversionLevel level;
    parser::ast::ValuePairs pairs;
    for_each_dict_item(obj, [&](PyObject* key, PyObject* value) {
      ThriftValue converted_key = py_any_to_thrift_value(key);
      pairs.emplace_back(std::move(converted_key), py_any_to_thrift_value(value));
    });
    return ThriftValue::make_map(std::move(pairs));
  }
  if (is_struct_instance(obj)) {
    ConversionLevel level;
    const InstanceState& state = instance_state(obj);
    return instance_to_value(obj, [&](const std::string& name) { return own_field_type(state, name); });
  }
  py::raise(PyExc_TypeError,
            "Cannot convert Python value of type '" + qualified_type_name(obj) + "' to ThriftValue");
}

ThriftValue py_any_to_thrift_value_with_type(PyObject* obj, const ThriftType& type, const StructMap& map) {
  if (obj == Py_None) raise_none();
  switch (type.kind()) {
    case Kind::Bool:
      return ThriftValue::make_bool(extract_bool(obj));
    case Kind::Byte:
      return ThriftValue::make_byte(extract_int<std::int8_t>(obj));
    case Kind::I16:
      return ThriftValue::make_i16(extract_int<std::int16_t>(obj));
    case Kind::I32:
      return ThriftValue::make_i32(extract_int<std::int32_t>(obj));
    case Kind::I64:
      return ThriftValue::make_i64(extract_i64(obj));
    case Kind::Double:
      return ThriftValue::make_double(extract_double(obj));
    case Kind::String:
      return ThriftValue::make_string(std::string(extract_str(obj)));
    case Kind::Binary: {
      std::string storage;
      std::string_view bytes = extract_binary(obj, storage);
      return ThriftValue::make_binary(storage.empty() ? std::string(bytes) : std::move(storage));
    }
    case Kind::List:
    case Kind::Set: {
      if (!PyList_Check(obj)) raise_mismatch(obj, "list");
      ConversionLevel level;
      parser::ast::ValueList items;
      items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(obj)));
      for_each_list_item(obj, [&](PyObject* item) {
        items.push_back(py_any_to_thrift_value_with_type(item, type.element(), map));
      });
      return type.is(Kind::Set) ? ThriftValue::make_set(std::move(items))
                                : ThriftValue::make_list(std::move(items));
    }
    case Kind::Map: {
      if (!PyDict_Check(obj)) raise_mismatch(obj, "dict");
      ConversionLevel level;
      parser::ast::ValuePairs pairs;
      for_each_dict_item(obj, [&](PyObject* key, PyObject* value) {
        ThriftValue converted_key = py_any_to_thrift_value_with_type(key, type.key(), map);
        pairs.emplace_back(std::move(converted_key),
                           py_any_to_thrift_value_with_type(value, type.value(), map));
      });
      return ThriftValue::make_map(std::move(pairs));
    }
    case Kind::Struct:
      break;
  }
  const StructDef* def = find_struct(map, type.name());
  if (is_struct_instance(obj)) {
    ConversionLevel level;
    const InstanceState& state = instance_state(obj);
    return instance_to_value(obj, [&](const std::string& name) -> TypeAndMap {
      if (!def) return own_field_type(state, name);
      const parser::ast::ThriftField* field = def->field_named(name);
      return field ? TypeAndMap{&field->field_type, &map} : TypeAndMap{nullptr, nullptr};
    });
  }
  if (PyDict_Check(obj)) {
    ConversionLevel level;
    return dict_to_struct(obj, type.name(), def, map);
  }
  return py_any_to_thrift_value(obj);
}

namespace {

py::Ref packed_to_py(const parser::ast::PackedList& packed) {
  const std::size_t n = packed.words.size();
  py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(n)));
  const bool doubles = static_cast<ThriftValue::Kind>(packed.element) == ThriftValue::Kind::Double;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item;
    if (doubles) {
      double d;
      std::memcpy(&d, &packed.words[i], sizeof d);
      item = PyFloat_FromDouble(d);
    } else {
      item = PyLong_FromLongLong(packed.words[i]);
    }
    if (!item) py::throw_error_already_set();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace

namespace {

// V is const ThriftValue& or ThriftValue&&: rvalues give their struct
// fields to the new instances.
template <class V>
py::Ref to_py(V&& value, const std::shared_ptr<const StructMap>& map) {
  constexpr bool owned = std::is_rvalue_reference_v<V&&>;
  using VK = ThriftValue::Kind;
  switch (value.kind()) {
    case VK::Bool:
    case VK::Byte:
    case VK::I16:
    case VK::I32:
    case VK::I64:
    case VK::Double:
    case VK::String:
    case VK::Binary:
      return scalar_to_py(value);
    case VK::List:
    case VK::Set: {
      if (value.is_packed()) return packed_to_py(value.as_packed());
      auto& items = value.as_list();
      py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (std::size_t i = 0; i < items.size(); ++i) {
        py::Ref item = owned ? to_py(std::move(items[i]), map) : to_py(items[i], map);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return list;
    }
    case VK::Map: {
      py::Ref dict = py::check(PyDict_New());
      for (auto& [k, v] : value.as_map()) {
        py::Ref key = to_py(k, map);
        py::Ref item = owned ? to_py(std::move(v), map) : to_py(v, map);
        py::check_status(PyDict_SetItem(dict.get(), key.get(), item.get()));
      }
      return dict;
    }
    case VK::Struct:
      break;
  }
  auto& s = value.as_struct();
  std::string name = s.name.value_or("");
  ShapeRef shape;
  if (const StructDef* def = find_struct(*map, name)) {
    shape = shape_of(*def, map);
  } else {
    auto order = std::make_shared<FieldOrder>();
    for (const auto& entry : s.fields) order->push_back(entry.first);
    shape = bare_shape(std::move(name), std::move(order), map);
  }
  InstanceState state(std::move(shape));
  if constexpr (owned)
    state.stores.native_assign(std::move(s.fields), state.field_count());
  else
    state.stores.native_assign(s.fields, state.field_count());
  return new_struct_instance(std::move(state));
}

}  // namespace

py::Ref scalar_to_py(const ThriftValue& value) {
  using VK = ThriftValue::Kind;
  switch (value.kind()) {
    case VK::Bool:
      return py::new_bool(value.as_bool());
    case VK::Byte:
      return py::check(PyLong_FromLong(value.as_byte()));
    case VK::I16:
      return py::check(PyLong_FromLong(value.as_i16()));
    case VK::I32:
      return py::check(PyLong_FromLong(value.as_i32()));
    case VK::I64:
      return py::check(PyLong_FromLongLong(value.as_i64()));
    case VK::Double:
      return py::check(PyFloat_FromDouble(value.as_double()));
    case VK::String:
      return py::new_str(value.as_string());
    case VK::Binary:
      return py::new_bytes(value.as_binary());
    default:
      return py::Ref();
  }
}

py::Ref thrift_value_to_py(const ThriftValue& value, const std::shared_ptr<const StructMap>& map) {
  return to_py(value, map);
}

py::Ref thrift_value_to_py(ThriftValue&& value, const std::shared_ptr<const StructMap>& map) {
  return to_py(std::move(value), map);
}

}  // namespace korvane::python
