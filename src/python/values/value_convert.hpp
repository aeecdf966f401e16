#pragma once
// Python objects <-> ThriftValue. Every function here runs with the
// interpreter lock held and reports failures as pending Python exceptions
// (py::ErrorAlreadySet).

#include <cstdint>
#include <memory>
#include <string>

#include "parser/ast.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

// Without a declared type: bool, int, float, str, byte sequences, list,
// dict and struct instances, tried in that order.
parser::ast::ThriftValue py_any_to_thrift_value(PyObject* obj);

// Under a declared type, with the struct map of the outermost struct.
parser::ast::ThriftValue py_any_to_thrift_value_with_type(PyObject* obj, const parser::ast::ThriftType& type,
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
T extract_int(PyObject* obj);  // int8/16/32: OverflowError out of range
std::int64_t extract_i64(PyObject* obj);
double extract_double(PyObject* obj);
std::string_view extract_str(PyObject* obj);
// bytes and bytearray are viewed in place; other sequences are copied into
// `storage`.
std::string_view extract_binary(PyObject* obj, std::string& storage);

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

}  // namespace korvane::python
