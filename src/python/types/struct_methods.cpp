/*
 * Gives ThriftStruct an empty method table and a call slot that always raises NotImplementedError.
 */
#include "python/types/struct_methods.hpp"

#include "python/args.hpp"

namespace korvane::python {

PyMethodDef thrift_struct_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyObject* thrift_struct_call(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "ThriftStruct instances are not available yet");
  return nullptr;
}

}  // namespace korvane::python
