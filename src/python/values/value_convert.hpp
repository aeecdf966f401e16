#pragma once
// Python objects <-> ThriftValue. Every function here runs with the
// interpreter lock held and reports failures as pending Python exceptions
// (py::ErrorAlreadySet).

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "parser/ast.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

// Whether a Python value assigned to a field could become a ThriftValue,
// checked without making one: the same Python calls (__index__, __float__)
// and the same errors as a conversion, and nothing kept. Without a declared
// type: bool, int, float, str, byte sequences, list, dict and struct
// instances, tried in that order.
void check_thrift_value(PyObject* obj);

// Under a declared type, with the struct map of the outermost struct.
void check_thrift_value_with_type(PyObject* obj, const parser::ast::ThriftType& type,
                                  const StructMap& struct_map);

// A new Python object; structs become ThriftStructInstances sharing the map.
py::Ref thrift_value_to_py(const parser::ast::ThriftValue& value,
                           const std::shared_ptr<const StructMap>& struct_map);
// The same, moving nested struct fields instead of copying them.
py::Ref thrift_value_to_py(parser::ast::ThriftValue&& value,
                           const std::shared_ptr<const StructMap>& struct_map);

// A bool, number, string or binary value as its Python object; null for a
// list, set, map or struct.
py::Ref scalar_to_py(const parser::ast::ThriftValue& value);

// Scalar extraction shared with the struct writer. Each raises the Python
// error the typed rules call for.
bool extract_bool(PyObject* obj);
template <class T>
T extract_int_any(PyObject* obj);
// int8/16/32: OverflowError out of range. Small exact ints are read in
// place.
template <class T>
inline T extract_int(PyObject* obj) {
  long v;
  if (PyLong_CheckExact(obj) && py::small_int_value(obj, v) && v >= std::numeric_limits<T>::min() &&
      v <= std::numeric_limits<T>::max())
    return static_cast<T>(v);
  return extract_int_any<T>(obj);
}
std::int64_t extract_i64_any(PyObject* obj);
inline std::int64_t extract_i64(PyObject* obj) {
  long v;
  if (PyLong_CheckExact(obj) && py::small_int_value(obj, v)) return v;
  return extract_i64_any(obj);
}
double extract_double(PyObject* obj);
std::string_view extract_str_any(PyObject* obj);
// An ASCII str (most text) is its own UTF-8: viewed without a call.
inline std::string_view extract_str(PyObject* obj) {
  if (PyUnicode_CheckExact(obj) && PyUnicode_IS_COMPACT_ASCII(obj))
    return {static_cast<const char*>(PyUnicode_DATA(obj)),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))};
  return extract_str_any(obj);
}
// bytes and bytearray are viewed in place; other sequences are copied into
// `storage`.
std::string_view extract_binary(PyObject* obj, std::string& storage);

// Whether the pending Python error is a failure to convert a value, which
// the value layer may set aside where its rules say so: any Exception but
// MemoryError and RecursionError. Interrupts, exits and exhaustion always
// pass through.
bool pending_is_conversion_failure() noexcept;
// Clears the pending error when it is a conversion failure; raises it on
// (py::ErrorAlreadySet) otherwise.
void clear_conversion_failure();

// RuntimeError "<what> changed size during conversion".
[[noreturn]] void raise_changed_size(const char* what);

// Calls convert(key, value) for each entry of a dict, both held while user
// code runs; a dict that changes size meanwhile raises RuntimeError instead
// of being walked without end.
template <class F>
void for_each_dict_item(PyObject* dict, F&& convert) {
  const Py_ssize_t n = PyDict_GET_SIZE(dict);
  PyObject *key, *value;
  Py_ssize_t pos = 0, visited = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Replacing entries keeps the size but moves them; never visit more
    // entries than the dict had.
    if (++visited > n) raise_changed_size("dictionary");
    py::Ref k = py::Ref::borrow(key), v = py::Ref::borrow(value);
    convert(k.get(), v.get());
    if (PyDict_GET_SIZE(dict) != n) raise_changed_size("dictionary");
  }
}

// Runs Py_EnterRecursiveCall for the guard's lifetime.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) py::throw_error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// "Nesting depth limit of 64 exceeded", the text every reader and writer
// gives for values nested deeper than protocol::kMaxNesting.
std::string nesting_limit_text();

// One level of a value being converted (a list, set, map or struct): a
// RecursionGuard, and a ValueError with nesting_limit_text() for a value
// nested deeper than any protocol can carry (self-referential data among
// them). Levels are counted per thread.
class ConversionLevel {
 public:
  ConversionLevel();
  ~ConversionLevel() { --depth_; }
  ConversionLevel(const ConversionLevel&) = delete;
  ConversionLevel& operator=(const ConversionLevel&) = delete;

 private:
  static thread_local int depth_;
  RecursionGuard guard_{" while converting a Python value"};
};

}  // namespace korvane::python
