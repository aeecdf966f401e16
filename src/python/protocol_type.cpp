// ProtocolType: which wire encoding to use. One object per value; no
// constructor, no comparison (identity is equality), hashable by identity.

#include <array>

#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/object.hpp"

namespace korvane::python {
namespace {

using protocol::ProtocolType;
using Value = py::Holder<ProtocolType>;

// Indexed by the ProtocolType value cast to int, so position i names value i.
constexpr std::array<const char*, 3> kNames = {"Binary", "Compact", "JSON"};
// Filled by add_values when the type is first built; null until then.
std::array<PyObject*, 3> singletons{};

// Value 1, for example, gives "ProtocolType.Compact".
PyObject* repr(PyObject* self) {
  return py::guarded_object([&] {
    return py::new_str(std::string("ProtocolType.") + kNames[static_cast<int>(py::value_of<ProtocolType>(self))]);
  });
}

// Lets int() return the underlying value.
PyObject* to_int(PyObject* self) { return PyLong_FromLong(static_cast<long>(py::value_of<ProtocolType>(self))); }

// Stores one instance per name as a class attribute, so ProtocolType.Binary is a fixed object.
void add_values(PyTypeObject* type) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    py::Ref value = py::make_instance(type, static_cast<ProtocolType>(i));
    py::check_status(PyDict_SetItemString(type->tp_dict, kNames[i], value.get()));
    singletons[i] = value.release();  // kept for the life of the process
  }
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<ProtocolType>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_nb_int, reinterpret_cast<void*>(&to_int)},
    {Py_tp_doc, const_cast<char*>("Wire encoding used to serialise Thrift messages: Binary, Compact or JSON.")},
    {0, nullptr},
};

// Without the base-type flag the class cannot be subclassed.
PyType_Spec spec = {"korvane.ProtocolType", sizeof(Value), 0, Py_TPFLAGS_DEFAULT, slots};
py::LazyType lazy(&spec, {.after_create = &add_values, .no_constructor = true});

}  // namespace

PyTypeObject* protocol_type_type() { return lazy.get(); }

// Builds the type first so the singletons exist, then returns a borrowed reference.
PyObject* protocol_type_object(ProtocolType value) {
  protocol_type_type();
  return singletons[static_cast<int>(value)];
}

// Checks that obj is a ProtocolType instance before reading its value.
ProtocolType protocol_type_arg(PyObject* obj, const char* name) {
  py::arg_instance(obj, name, protocol_type_type(), "ProtocolType");
  return py::value_of<ProtocolType>(obj);
}

}  // namespace korvane::python
