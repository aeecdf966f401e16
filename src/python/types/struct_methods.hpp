#pragma once
// The operations of ThriftStruct: instances, serialisation, deserialisation.

#include "python/py.hpp"

namespace korvane::python {

extern PyMethodDef thrift_struct_methods[];
// struct(**kwargs)
PyObject* thrift_struct_call(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace korvane::python
