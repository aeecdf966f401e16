// ThriftField: id, name and required flag of one field; repr shows its type.

#include "parser/debug_text.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"
#include "python/schema/schema_objects.hpp"

namespace korvane::python {
namespace {

using parser::ast::ThriftField;

// Each accessor reads the ThriftField copy that new_thrift_field placed in the object's holder.
const ThriftField& field(PyObject* self) { return py::value_of<ThriftField>(self); }

PyObject* get_id(PyObject* self, void*) { return PyLong_FromLong(field(self).id); }
PyObject* get_name(PyObject* self, void*) {
  return py::guarded_object([&] { return py::new_str(field(self).name); });
}
// new_bool returns an owned reference, and release hands it to Python as the getter's result.
PyObject* get_required(PyObject* self, void*) { return py::new_bool(field(self).required).release(); }

PyObject* repr(PyObject* self) {
  return py::guarded_object([&] {
    const ThriftField& f = field(self);
    // required prints in lower case (true/false), not as Python's True/False. The field type is
    // spelled by parser::debug_text, and the name is in parser::quoted form.
    std::string text = "ThriftField(id=" + std::to_string(f.id) + ", name=" + parser::quoted(f.name) +
                       ", required=" + (f.required ? "true" : "false") +
                       ", field_type=" + parser::debug_text(f.field_type) + ")";
    return py::new_str(text);
  });
}

// All three attributes are read-only: no setter is given.
PyGetSetDef getset[] = {
    {"id", &get_id, nullptr, nullptr, nullptr},
    {"name", &get_name, nullptr, nullptr, nullptr},
    {"required", &get_required, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<ThriftField>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>("One field of a Thrift struct, argument list or throws clause.")},
    {0, nullptr},
};

PyType_Spec spec = {"korvane.ThriftField", sizeof(py::Holder<ThriftField>), 0, Py_TPFLAGS_DEFAULT, slots};
// no_constructor: instances are made here only through new_thrift_field.
py::LazyType lazy(&spec, {.no_constructor = true});

}  // namespace

PyTypeObject* thrift_field_type() { return lazy.get(); }

py::Ref new_thrift_field(const ThriftField& f) {
  return py::make_instance(thrift_field_type(), ThriftField(f));
}

py::Ref new_field_list(const std::vector<ThriftField>& fields) {
  // PyList_New leaves every slot empty, and PyList_SET_ITEM steals each reference without checks.
  // Each of the fields.size() slots is therefore filled in order before the list is returned.
  py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(fields.size())));
  for (std::size_t i = 0; i < fields.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_thrift_field(fields[i]).release());
  return list;
}

}  // namespace korvane::python
