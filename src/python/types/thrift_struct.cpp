// ThriftStruct: a struct definition with the struct map of its document.
// The serialisation methods are defined with the value layer.

#include "parser/debug_text.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"
#include "python/schema/schema_objects.hpp"
#include "python/values/struct_methods.hpp"

namespace korvane::python {
namespace {

using Def = std::shared_ptr<const StructDef>;

// The holder keeps a shared_ptr, so the Python object keeps its StructDef alive.
const StructDef& def(PyObject* self) { return *py::value_of<Def>(self); }

PyObject* get_name(PyObject* self, void*) {
  return py::guarded_object([&] { return py::new_str(def(self).name); });
}
PyObject* get_fields(PyObject* self, void*) {
  return py::guarded_object([&] { return new_field_list(def(self).fields); });
}

// Unlike the name-and-id objects from get_fields, each field here is rendered whole by
// parser::debug_text. Two fields give fields=[first, second], with each part being debug_text's
// form.
PyObject* repr(PyObject* self) {
  return py::guarded_object([&] {
    const StructDef& d = def(self);
    std::string text = "ThriftStruct(name=" + parser::quoted(d.name) + ", fields=[";
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
      if (i) text += ", ";
      text += parser::debug_text(d.fields[i]);
    }
    text += "])";
    return py::new_str(text);
  });
}

PyGetSetDef getset[] = {
    {"name", &get_name, nullptr, nullptr, nullptr},
    {"fields", &get_fields, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calling a ThriftStruct object goes to thrift_struct_call. Its methods come from
// thrift_struct_methods, both declared in struct_methods.hpp.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<Def>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_getset, getset},
    {Py_tp_methods, thrift_struct_methods},
    {Py_tp_call, reinterpret_cast<void*>(&thrift_struct_call)},
    {Py_tp_doc, const_cast<char*>("A Thrift struct, union or exception definition.")},
    {0, nullptr},
};

PyType_Spec spec = {"korvane.ThriftStruct", sizeof(py::Holder<Def>), 0, Py_TPFLAGS_DEFAULT, slots};
// no_constructor: definitions reach Python through new_thrift_struct.
py::LazyType lazy(&spec, {.no_constructor = true});

}  // namespace

PyTypeObject* thrift_struct_type() { return lazy.get(); }

// The pointer is moved into the holder; the object then shares ownership of the definition.
py::Ref new_thrift_struct(std::shared_ptr<const StructDef> d) {
  return py::make_instance(thrift_struct_type(), std::move(d));
}

// obj must be a ThriftStruct. The reference is read from obj's holder.
const std::shared_ptr<const StructDef>& struct_def_of(PyObject* obj) { return py::value_of<Def>(obj); }

}  // namespace korvane::python
