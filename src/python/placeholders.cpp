// Classes whose behaviour arrives with the value layer, the client and the
// server. They are registered now under their final names and docstrings.

#include "python/classes.hpp"
#include "python/object.hpp"

namespace korvane::python {
namespace {

struct Empty {};

#define KORVANE_PLACEHOLDER(getter, qualname, doc, base_fn)                                             \
  PyType_Slot getter##_slots[] = {                                                                        \
      {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<Empty>)},                                      \
      {Py_tp_doc, const_cast<char*>(doc)},                                                                \
      {0, nullptr},                                                                                       \
  };                                                                                                      \
  PyType_Spec getter##_spec = {qualname, sizeof(py::Holder<Empty>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, \
                               getter##_slots};                                                           \
  py::LazyType getter##_lazy(&getter##_spec, {.base = base_fn, .no_constructor = true});

PyObject* exception_base() { return PyExc_Exception; }

KORVANE_PLACEHOLDER(thrift_server, "korvane.ThriftServer",
                    "ThriftServer(service, transport=..., workers=1, protocol=...)\n--\n\n"
                    "A multi-threaded Thrift server that dispatches calls to Python handlers.",
                    nullptr)
KORVANE_PLACEHOLDER(thrift_client, "korvane.ThriftClient",
                    "ThriftClient(service, host, port, transport=..., protocol=...)\n--\n\n"
                    "An asynchronous Thrift client for the Binary protocol, run to completion on the "
                    "calling thread.",
                    nullptr)

}  // namespace

// The exception class must not reuse the Holder layout of its base, so it
// is built apart.
namespace {
PyType_Slot app_exc_slots[] = {
    {Py_tp_doc, const_cast<char*>("ThriftApplicationException(message, type_)\n--\n\n"
                                  "A Thrift application-level exception returned by the remote server.")},
    {0, nullptr},
};
PyType_Spec app_exc_spec = {"korvane.ThriftApplicationException", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                            app_exc_slots};
py::LazyType app_exc_lazy(&app_exc_spec, {.base = &exception_base});
}  // namespace

PyTypeObject* thrift_server_type() { return thrift_server_lazy.get(); }
PyTypeObject* thrift_client_type() { return thrift_client_lazy.get(); }
PyTypeObject* thrift_application_exception_type() { return app_exc_lazy.get(); }

}  // namespace korvane::python
