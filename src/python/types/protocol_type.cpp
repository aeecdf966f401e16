// ProtocolType: which wire encoding to use. One object per value; no
// constructor, no comparison (identity is equality), hashable by identity.

#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"
#include "python/types/enum_class.hpp"

namespace korvane::python {
namespace {

using protocol::ProtocolType;
using Value = py::Holder<ProtocolType>;

// names[i] labels value i: add_values creates static_cast<E>(i) for names[i], and repr indexes
// names by value. Reordering this list would mislabel the objects.
EnumClass<ProtocolType, 5> enum_class{"ProtocolType",
                                      {"Binary", "Compact", "JSON", "StandardCompact", "StandardJSON"}};

PyObject* repr(PyObject* self) { return enum_class.repr(self); }
void add_values(PyTypeObject* type) { enum_class.add_values(type); }

// No richcompare or hash slot is set, so comparison and hashing fall back to object identity. That
// works because add_values makes exactly one object per value.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<ProtocolType>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_nb_int, reinterpret_cast<void*>(&decltype(enum_class)::to_int)},
    {Py_tp_doc,
     const_cast<char*>("Wire encoding used to serialise Thrift messages.\n\n"
                       "Binary is the one Thrift Binary protocol. Compact and JSON are korvane's own forms: "
                       "use them between korvane peers and for stored data. StandardCompact and "
                       "StandardJSON are the published Thrift Compact and JSON protocols, which every "
                       "other Thrift implementation speaks.")},
    {0, nullptr},
};

PyType_Spec spec = {"korvane.ProtocolType", sizeof(Value), 0, Py_TPFLAGS_DEFAULT, slots};
// On the first lazy.get(), add_values stores each value object as a class attribute.
// no_constructor leaves those objects as the only instances made here.
py::LazyType lazy(&spec, {.after_create = &add_values, .no_constructor = true});

}  // namespace

PyTypeObject* protocol_type_type() { return lazy.get(); }

PyObject* protocol_type_object(ProtocolType value) {
  // Called only for its effect: creating the class fills enum_class.objects. The result is a
  // borrowed reference, kept alive for the life of the process.
  protocol_type_type();
  return enum_class.objects[static_cast<std::size_t>(value)];
}

ProtocolType protocol_type_arg(PyObject* obj, const char* name) {
  // The type is checked before value_of reads the holder.
  py::arg_instance(obj, name, protocol_type_type(), "ProtocolType");
  return py::value_of<ProtocolType>(obj);
}

}  // namespace korvane::python
