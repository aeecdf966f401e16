#include "python/values/value_convert.hpp"

#include <cstring>
#include <type_traits>

#include "protocol/nesting.hpp"
#include "python/boundary/args.hpp"
#include "python/values/struct_instance.hpp"
#include "python/values/wire_fields.hpp"

namespace korvane::python {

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

// A string whose UTF-8 form can be made (no lone surrogates), checked
// without making it: an assigned str keeps no encoded copy.
void check_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_mismatch(obj, "str");
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(obj) < 0) py::throw_error_already_set();
#endif
  const int kind = PyUnicode_KIND(obj);
  if (kind == PyUnicode_1BYTE_KIND) return;
  const void* data = PyUnicode_DATA(obj);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(obj);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) {
      py::as_utf8(obj);  // raises the encoder's own error
      return;
    }
  }
}

using TypeAndMap = std::pair<const ThriftType*, const StructMap*>;

TypeAndMap own_field_type(const InstanceState& state, const std::string& name) {
  auto it = state.field_map().find(name);
  if (it == state.field_map().end()) return {nullptr, nullptr};
  return {&it->second.field_type, state.struct_map().get()};
}

// A struct instance inside a value: its Python-held fields are checked
// (typed where `field_type` knows them); one that fails is set aside, as
// the writer would write it or raise. Its other fields were checked when
// they were read or decoded. Each value is held while it is checked.
template <class TypeOf>
void check_instance(PyObject* obj, TypeOf&& field_type) {
  InstanceState& state = instance_state(obj);
  if (state.stores.py_empty()) return;
  for (const std::string& name : state.field_order()) {
    py::Ref item = py::Ref::borrow(state.py_value(name));
    if (!item) continue;
    auto [type, map] = field_type(name);
    attempt([&] {
      if (type) {
        check_thrift_value_with_type(item.get(), *type, *map);
      } else {
        check_thrift_value(item.get());
      }
    });
  }
}

// A dict standing for a struct: keys are str; a value that fails its
// declared type is checked without one, and one that fails that too is
// still taken (as an empty string).
void check_dict_struct(PyObject* dict, const StructDef* def, const StructMap& map) {
  // The typed attempt may run user code that changes the dict: `item` is
  // held, so the untyped retry still sees the value it was given.
  for_each_dict_item(dict, [&](PyObject* key, PyObject* item) {
    if (!PyUnicode_Check(key)) raise_mismatch(key, "str");
    const std::string field_name(py::as_utf8(key));
    if (!def) return check_thrift_value(item);
    const parser::ast::ThriftField* field = def->field_named(field_name);
    const bool ok = field && attempt([&] { check_thrift_value_with_type(item, field->field_type, map); });
    if (!ok) attempt([&] { check_thrift_value(item); });
  });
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
T extract_int_any(PyObject* obj) {
  return py::to_int<T>(obj);
}
template std::int8_t extract_int_any<std::int8_t>(PyObject*);
template std::int16_t extract_int_any<std::int16_t>(PyObject*);
template std::int32_t extract_int_any<std::int32_t>(PyObject*);

std::int64_t extract_i64_any(PyObject* obj) {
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

std::string_view extract_str_any(PyObject* obj) {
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

void check_thrift_value(PyObject* obj) {
  if (obj == Py_None) raise_none();
  if (PyBool_Check(obj)) return;
  if (PyLong_Check(obj) || PyIndex_Check(obj)) {
    if (attempt([&] { py::to_int64(obj); })) return;
  }
  if (PyFloat_CheckExact(obj)) return;
  if (has_float_conversion(obj) && attempt([&] { extract_double(obj); })) return;
  if (PyUnicode_Check(obj)) return check_str(obj);
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) return;
  if (PySequence_Check(obj)) {
    std::string bytes;
    if (attempt([&] { sequence_to_bytes(obj, bytes); })) return;
  }
  if (PyList_Check(obj)) {
    ConversionLevel level;
    return for_each_list_item(obj, [](PyObject* item) { check_thrift_value(item); });
  }
  if (PyDict_Check(obj)) {
    ConversionLevel level;
    return for_each_dict_item(obj, [](PyObject* key, PyObject* value) {
      check_thrift_value(key);
      check_thrift_value(value);
    });
  }
  if (is_struct_instance(obj)) {
    ConversionLevel level;
    const InstanceState& state = instance_state(obj);
    return check_instance(obj, [&](const std::string& name) { return own_field_type(state, name); });
  }
  py::raise(PyExc_TypeError,
            "Cannot convert Python value of type '" + qualified_type_name(obj) + "' to ThriftValue");
}

void check_thrift_value_with_type(PyObject* obj, const ThriftType& type, const StructMap& map) {
  if (obj == Py_None) raise_none();
  switch (type.kind()) {
    case Kind::Bool:
      extract_bool(obj);
      return;
    case Kind::Byte:
      extract_int<std::int8_t>(obj);
      return;
    case Kind::I16:
      extract_int<std::int16_t>(obj);
      return;
    case Kind::I32:
      extract_int<std::int32_t>(obj);
      return;
    case Kind::I64:
      extract_i64(obj);
      return;
    case Kind::Double:
      extract_double(obj);
      return;
    case Kind::String:
      return check_str(obj);
    case Kind::Binary: {
      std::string storage;  // a sequence of ints is copied here and let go
      extract_binary(obj, storage);
      return;
    }
    case Kind::List:
    case Kind::Set: {
      if (!PyList_Check(obj)) raise_mismatch(obj, "list");
      ConversionLevel level;
      return for_each_list_item(
          obj, [&](PyObject* item) { check_thrift_value_with_type(item, type.element(), map); });
    }
    case Kind::Map: {
      if (!PyDict_Check(obj)) raise_mismatch(obj, "dict");
      ConversionLevel level;
      return for_each_dict_item(obj, [&](PyObject* key, PyObject* value) {
        check_thrift_value_with_type(key, type.key(), map);
        check_thrift_value_with_type(value, type.value(), map);
      });
    }
    case Kind::Struct:
      break;
  }
  const StructDef* def = find_struct(map, type.name());
  if (is_struct_instance(obj)) {
    ConversionLevel level;
    const InstanceState& state = instance_state(obj);
    return check_instance(obj, [&](const std::string& name) -> TypeAndMap {
      if (!def) return own_field_type(state, name);
      const parser::ast::ThriftField* field = def->field_named(name);
      return field ? TypeAndMap{&field->field_type, &map} : TypeAndMap{nullptr, nullptr};
    });
  }
  if (PyDict_Check(obj)) {
    ConversionLevel level;
    return check_dict_struct(obj, def, map);
  }
  check_thrift_value(obj);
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
