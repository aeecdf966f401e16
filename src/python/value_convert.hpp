#pragma once
// Python objects <-> ThriftValue. Every function here runs with the
// interpreter lock held and reports failures as pending Python exceptions
// (py::ErrorAlreadySet).

#include <cstdint>
#include <memory>
#include <string>

#include "parser/ast.hpp"
#include "python/py.hpp"
#include "python/types/schema.hpp"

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
