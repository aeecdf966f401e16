// The korvane extension module: seventeen classes, serve_processes, the
// loaded-module layer and the package version.

#include "layer_source.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"
#include "python/boundary/py.hpp"
#include "python/classes/class_layer.hpp"
#include "python/values/struct_instance.hpp"
#include "python/server/serve_processes.hpp"

namespace korvane::python {
namespace {

// Pairs an attribute name with a function that returns the type object, so the type is fetched
// only when exec_module runs.
struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};

// Entries are added in this order, under these names, which differ from the function names.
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

// The Python part of the loaded-module layer runs in a namespace of its own
// that sees the module's names and its helpers; the names it lists in
// __all__ (load, Service, make_client, make_server) join the module.
void run_layer(PyObject* module) {
  // Installed first, so the hooks are in place before any layer code runs.
  set_loaded_class_hooks({&classes::new_class_instance, &classes::is_exception_value, &classes::exception_state});
  // Added before the dict is copied, so the layer's namespace also sees these functions.
  py::check_status(PyModule_AddFunctions(module, classes::functions));
  // The layer gets a copy of the module's dict; names it defines reach the module only through
  // __all__, and names added to the module later are not visible to it.
  py::Ref globals = py::check(PyDict_Copy(PyModule_GetDict(module)));
  // Gives the compiled layer code the built-in functions in its own namespace.
  py::check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
  py::Ref name = py::check(PyModule_GetNameObject(module));
  // The helpers go into the layer's namespace only, not onto the module; the module name is passed
  // as their module object.
  for (PyMethodDef* def = classes::layer_helpers; def->ml_name; ++def) {
    py::Ref helper = py::check(PyCFunction_NewEx(def, nullptr, name.get()));
    py::check_status(PyDict_SetItemString(globals.get(), def->ml_name, helper.get()));
  }
  // The pseudo file name is what tracebacks from layer code show.
  py::Ref code = py::check(Py_CompileString(classes::layer_source, "<korvane layer>", Py_file_input));
  py::Ref done = py::check(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  py::Ref names = py::check(PyMapping_GetItemString(globals.get(), "__all__"));
  py::Ref iterator = py::check(PyObject_GetIter(names.get()));
  // PyIter_Next returns a new reference or null, and null ends the loop both at the end of
  // iteration and on an error.
  while (py::Ref item = py::Ref::steal(PyIter_Next(iterator.get()))) {
    py::Ref value = py::check(PyObject_GetItem(globals.get(), item.get()));
    py::check_status(PyObject_SetAttr(module, item.get(), value.get()));
  }
  // Tells an iteration error apart from a normal end of __all__.
  if (PyErr_Occurred()) py::throw_error_already_set();
}

int exec_module(PyObject* module) {
  return py::guarded_status([&] {
    if (!PyModule_Check(module)) py::raise(PyExc_TypeError, "korvane: expected a module object");
    for (const ClassEntry& entry : kClasses) {
      // PyModule_AddObject takes the reference only on success, so the Ref keeps ownership until
      // then and drops it if check_status throws.
      py::Ref type = py::Ref::borrow(reinterpret_cast<PyObject*>(entry.type()));
      py::check_status(PyModule_AddObject(module, entry.name, type.get()));
      type.release();  // the module owns it now
    }
    py::install_exit_gate();
    // Set before run_layer, so the layer's copied namespace includes __version__.
    py::check_status(PyModule_AddStringConstant(module, "__version__", KORVANE_VERSION));
    // Runs last, so the layer sees every class added above.
    run_layer(module);
  });
}

// The all-null entry ends the table.
PyMethodDef functions[] = {
    {"serve_processes", py::as_cfunction(&serve_processes), METH_FASTCALL | METH_KEYWORDS,
     kServeProcessesDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Multi-phase initialisation: exec_module runs on the new module object, and the zero entry ends
// the slot list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// A size of 0 means the module keeps no per-module state.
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

// Only returns the definition; module creation and exec_module happen afterwards through the
// slots.
extern "C" PyMODINIT_FUNC PyInit_korvane() { return PyModuleDef_Init(&korvane::python::definition); }
