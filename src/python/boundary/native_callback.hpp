#pragma once
// A Python callable that runs a C++ function: for the callbacks that asyncio
// takes (protocol factories, done callbacks, timer callbacks, executor jobs).
// The function runs with the interpreter lock held; it returns a new
// reference or throws ErrorAlreadySet with the Python exception pending.

#include <functional>

#include "python/boundary/py.hpp"

namespace korvane::python {

using NativeFunction = std::function<py::Ref(PyObject* const* args, Py_ssize_t nargs)>;

py::Ref make_callback(NativeFunction function);

}  // namespace korvane::python
