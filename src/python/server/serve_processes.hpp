#pragma once
// korvane.serve_processes(factory, host, port, processes): several server
// processes on one port, supervised by the caller.

#include "python/boundary/py.hpp"

namespace korvane::python {

PyObject* serve_processes(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

inline constexpr const char* kServeProcessesDoc =
    "serve_processes(factory, host, port, processes)\n--\n\n"
    "Serve on host:port from `processes` child processes, each running the\n"
    "ThriftServer that factory() builds in it, and return None once Ctrl+C or\n"
    "SIGTERM has stopped them all. A child that ends on its own is logged and\n"
    "raised as RuntimeError after the others have stopped.";

}  // namespace korvane::python
