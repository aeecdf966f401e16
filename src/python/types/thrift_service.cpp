// PyThriftService and PyThriftMethod: a service and its methods.

#include "parser/debug_text.hpp"
#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"
#include "python/schema/schema_objects.hpp"

namespace korvane::python {
namespace {

using Service = std::shared_ptr<const ServiceDef>;
using Method = std::shared_ptr<const MethodDef>;

// Both kinds hold a shared_ptr to their definition. A method object therefore keeps its MethodDef
// alive even after the service object is gone.
const ServiceDef& service(PyObject* self) { return *py::value_of<Service>(self); }
const MethodDef& method(PyObject* self) { return *py::value_of<Method>(self); }

// PyThriftService

PyObject* service_name(PyObject* self, void*) {
  return py::guarded_object([&] { return py::new_str(service(self).name); });
}

// Builds a fresh list of new PyThriftMethod objects on every read. Two reads give distinct objects
// that share the same MethodDefs.
PyObject* service_methods(PyObject* self, void*) {
  return py::guarded_object([&] {
    const auto& methods = service(self).methods;
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(methods.size())));
    for (std::size_t i = 0; i < methods.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_thrift_method(methods[i]).release());
    return list;
  });
}

// Matches the exact name in declaration order, so if names repeat the first wins. An unknown name
// returns None rather than raising.
PyObject* get_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    // bind fills a[0] from the single parameter "name", given by position or by keyword (kwnames).
    py::bind({"get_method", {"name"}, 1}, args, nargs, kwnames, a);
    std::string_view name = py::arg_str(a[0], "name");
    for (const auto& m : service(self).methods)
      if (m->name == name) return new_thrift_method(m);
    return py::none();
  });
}

// Shows method names only, each in parser::quoted form. For a service with methods ping and stop,
// the list part holds the two quoted names separated by ", ".
PyObject* service_repr(PyObject* self) {
  return py::guarded_object([&] {
    const ServiceDef& s = service(self);
    std::string text = "ThriftService(name=" + parser::quoted(s.name) + ", methods=[";
    for (std::size_t i = 0; i < s.methods.size(); ++i) {
      // A separator goes before every name but the first.
      if (i) text += ", ";
      text += parser::quoted(s.methods[i]->name);
    }
    text += "])";
    return py::new_str(text);
  });
}

PyGetSetDef service_getset[] = {
    {"name", &service_name, nullptr, nullptr, nullptr},
    {"methods", &service_methods, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring's "$self" and "--" lines give Python the text signature get_method(name).
// METH_FASTCALL | METH_KEYWORDS matches get_method's vectorcall parameters.
PyMethodDef service_method_table[] = {
    {"get_method", py::as_cfunction(&get_method), METH_FASTCALL | METH_KEYWORDS,
     "get_method($self, name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot service_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<Service>)},
    {Py_tp_repr, reinterpret_cast<void*>(&service_repr)},
    {Py_tp_getset, service_getset},
    {Py_tp_methods, service_method_table},
    {Py_tp_doc, const_cast<char*>("A Thrift service definition.")},
    {0, nullptr},
};

PyType_Spec service_spec = {"korvane.PyThriftService", sizeof(py::Holder<Service>), 0, Py_TPFLAGS_DEFAULT,
                            service_slots};
py::LazyType service_lazy(&service_spec, {.no_constructor = true});

// PyThriftMethod

PyObject* method_name(PyObject* self, void*) {
  return py::guarded_object([&] { return py::new_str(method(self).name); });
}
// Like the getter below, this builds a new list of ThriftField copies on every read.
PyObject* method_arguments(PyObject* self, void*) {
  return py::guarded_object([&] { return new_field_list(method(self).arguments); });
}
PyObject* method_exceptions(PyObject* self, void*) {
  return py::guarded_object([&] { return new_field_list(method(self).exceptions); });
}
// Ownership of the new bool passes to the caller through release.
PyObject* method_oneway(PyObject* self, void*) { return py::new_bool(method(self).oneway).release(); }

PyObject* method_repr(PyObject* self) {
  return py::guarded_object([&] {
    const MethodDef& m = method(self);
    // Only the name and return type appear; arguments, exceptions and oneway are left out.
    return py::new_str("ThriftMethod(name=" + parser::quoted(m.name) +
                       ", return_type=" + parser::debug_text(m.return_type) + ")");
  });
}

PyGetSetDef method_getset[] = {
    {"name", &method_name, nullptr, nullptr, nullptr},
    {"arguments", &method_arguments, nullptr, nullptr, nullptr},
    {"exceptions", &method_exceptions, nullptr, nullptr, nullptr},
    {"oneway", &method_oneway, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<Method>)},
    {Py_tp_repr, reinterpret_cast<void*>(&method_repr)},
    {Py_tp_getset, method_getset},
    {Py_tp_doc, const_cast<char*>("One method of a Thrift service.")},
    {0, nullptr},
};

PyType_Spec method_spec = {"korvane.PyThriftMethod", sizeof(py::Holder<Method>), 0, Py_TPFLAGS_DEFAULT,
                           method_slots};
// no_constructor: these objects come from new_thrift_method, as service_methods and get_method use
// it.
py::LazyType method_lazy(&method_spec, {.no_constructor = true});

}  // namespace

PyTypeObject* thrift_service_type() { return service_lazy.get(); }
PyTypeObject* thrift_method_type() { return method_lazy.get(); }

// def is taken by value and moved into the holder, so each object shares ownership of the
// definition.
py::Ref new_thrift_service(Service def) { return py::make_instance(thrift_service_type(), std::move(def)); }
py::Ref new_thrift_method(Method def) { return py::make_instance(thrift_method_type(), std::move(def)); }

// obj must be a PyThriftService. The reference is read from obj's holder.
const Service& service_def_of(PyObject* obj) { return py::value_of<Service>(obj); }

}  // namespace korvane::python
