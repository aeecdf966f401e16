// TransportType: how messages are delimited on a TCP stream. Class
// attributes are unique objects; TransportType() makes a new Framed value.
// Equality compares values (also with ints), and instances are unhashable.

#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/types/enum_class.hpp"
#include "python/boundary/object.hpp"

namespace korvane::python {
namespace {

using protocol::TransportType;
using Value = py::Holder<TransportType>;

// add_values makes value i for names[i], so Framed is value 0 and Buffered is value 1. int() and
// the comparison with ints below depend on this order.
EnumClass<TransportType, 2> enum_class{"TransportType", {"Framed", "Buffered"}};

// bind is given no parameters, so only the bare TransportType() call is accepted. Each call makes
// a new object holding Framed, distinct from the TransportType.Framed class attribute.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded_object([&] {
    py::bind({"TransportType", {}, 0}, args, kwargs, nullptr);
    return py::make_instance(type, TransportType::Framed);
  });
}

PyObject* repr(PyObject* self) { return enum_class.repr(self); }

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering comparisons return NotImplemented, so Python tries the other operand and then raises
  // TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long mine = static_cast<long>(py::value_of<TransportType>(self));
  long theirs;
  // Two TransportType objects compare by value. TransportType() == TransportType.Framed is true
  // even though they are different objects.
  if (PyObject_TypeCheck(other, Py_TYPE(self)) || PyObject_TypeCheck(other, transport_type_type())) {
    theirs = static_cast<long>(py::value_of<TransportType>(other));
  } else {
    // Anything else is read as an int: TransportType.Buffered == 1 is true, since Buffered holds
    // value 1.
    theirs = PyLong_AsLong(other);
    // -1 with an error set means the object has no int value. The error is cleared and
    // NotImplemented returned, so == against a str yields False instead of raising.
    if (theirs == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  // Equality of the values, inverted for !=, gives the result of either operator.
  return py::new_bool((mine == theirs) == (op == Py_EQ)).release();
}

void add_values(PyTypeObject* type) { enum_class.add_values(type); }

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<TransportType>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {Py_nb_int, reinterpret_cast<void*>(&decltype(enum_class)::to_int)},
    {Py_tp_doc,
     const_cast<char*>("TransportType()\n--\n\n"
                       "Transport layer to use when reading/writing Thrift messages over TCP.\n\n"
                       "* `Framed`   \u2013 each message is prefixed by a 4-byte big-endian frame length.\n"
                       "* `Buffered` \u2013 messages are written directly to the socket with no framing.")},
    {0, nullptr},
};

PyType_Spec spec = {"korvane.TransportType", sizeof(Value), 0, Py_TPFLAGS_DEFAULT, slots};
// Unlike ProtocolType, the constructor stays: tp_new above.
py::LazyType lazy(&spec, {.after_create = &add_values});

}  // namespace

PyTypeObject* transport_type_type() { return lazy.get(); }

PyObject* transport_type_object(TransportType value) {
  // Called only so the class exists and enum_class.objects is filled. The result is a borrowed,
  // process-lifetime reference.
  transport_type_type();
  return enum_class.objects[static_cast<std::size_t>(value)];
}

TransportType transport_type_arg(PyObject* obj, const char* name) {
  py::arg_instance(obj, name, transport_type_type(), "TransportType");
  return py::value_of<TransportType>(obj);
}

}  // namespace korvane::python
