// The korvane extension module: seventeen classes, serve_processes and the
// package version.

#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"
#include "python/boundary/py.hpp"
#include "python/server/serve_processes.hpp"

namespace korvane::python {
namespace {

struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};

constexpr ClassEntry kClasses[] = {
    {"ThriftParser", &thrift_parser_type},
    {"BinaryProtocol", &binary_protocol_type},
    {"ThriftStruct", &thrift_struct_type},
    {"ThriftField", &thrift_field_type},
    {"ThriftStructInstance", &thrift_struct_instance_type},
    {"PyThriftService", &thrift_service_type},
    {"PyThriftMethod", &thrift_method_type},
    {"ThriftServer", &thrift_server_type},
    {"ProtocolType", &protocol_type_type},
    {"CompactProtocol", &compact_protocol_type},
    {"JSONProtocol", &json_protocol_type},
    {"TransportType", &transport_type_type},
    {"ThriftClient", &thrift_client_type},
    {"ThriftApplicationException", &thrift_application_exception_type},
    {"StandardCompactProtocol", &standard_compact_protocol_type},
    {"StandardJSONProtocol", &standard_json_protocol_type},
    {"AsyncThriftClient", &async_thrift_client_type},
};

int exec_module(PyObject* module) {
  return py::guarded_status([&] {
    if (!PyModule_Check(module)) py::raise(PyExc_TypeError, "korvane: expected a module object");
    for (const ClassEntry& entry : kClasses) {
      py::Ref type = py::Ref::borrow(reinterpret_cast<PyObject*>(entry.type()));
      py::check_status(PyModule_AddObject(module, entry.name, type.get()));
      type.release();  // the module owns it now
    }
    py::install_exit_gate();
    py::check_status(PyModule_AddStringConstant(module, "__version__", KORVANE_VERSION));
  });
}

PyMethodDef functions[] = {
    {"serve_processes", py::as_cfunction(&serve_processes), METH_FASTCALL | METH_KEYWORDS,
     kServeProcessesDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "korvane",
    "Apache Thrift for Python without generated code, implemented natively.",
    0,
    functions,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvane::python

extern "C" PyMODINIT_FUNC PyInit_korvane() { return PyModuleDef_Init(&korvane::python::definition); }
