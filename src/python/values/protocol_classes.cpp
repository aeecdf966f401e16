// BinaryProtocol, CompactProtocol and JSONProtocol: data-less classes whose
// static methods serialise and deserialise with a fixed protocol.

#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"
#include "python/schema/schema_objects.hpp"
#include "python/values/struct_methods.hpp"

namespace korvane::python {
namespace {

using protocol::ProtocolType;
// The protocol classes hold no state; each instance only wraps this in a `py::Holder`.
struct Empty {};

// Binds `struct_def` and `data` by position or keyword and requires `struct_def` to be a
// ThriftStruct instance. It then serialises with protocol P, which is fixed when the template is
// instantiated, so each class's method always uses one protocol.
template <ProtocolType P>
PyObject* serialize_struct_static(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[2];
    py::bind({"serialize_struct", {"struct_def", "data"}, 2}, args, nargs, kwnames, a);
    py::arg_instance(a[0], "struct_def", thrift_struct_type(), "ThriftStruct");
    return serialize_struct(*struct_def_of(a[0]), a[1], P);
  });
}

template <ProtocolType P>
PyObject* deserialize_struct_static(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[2];
    py::bind({"deserialize_struct", {"struct_def", "data"}, 2}, args, nargs, kwnames, a);
    py::arg_instance(a[0], "struct_def", thrift_struct_type(), "ThriftStruct");
    // `a[1]` is passed twice: as the original object and through `py::arg_bytes`, with the
    // parameter name "data".
    return deserialize_struct(struct_def_of(a[0]), a[1], py::arg_bytes(a[1], "data"), P);
  });
}

// Takes no arguments: the bind has an empty name list and zero required. It uses the type's own
// name, so one function serves all five classes.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded_object([&] {
    // Nothing is bound, so no output array is given.
    py::bind({type->tp_name, {}, 0}, args, kwargs, nullptr);
    return py::make_instance(type, Empty{});
  });
}

template <ProtocolType P>
struct ProtocolClass {
  // METH_STATIC lets these be called on the class without an instance. The text before the "--"
  // line in each docstring is the signature that inspect reads. The all-null entry ends the table,
  // as CPython requires.
  static inline PyMethodDef methods[] = {
      {"serialize_struct", py::as_cfunction(&serialize_struct_static<P>),
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "serialize_struct(struct_def, data)\n--\n\n"},
      {"deserialize_struct", py::as_cfunction(&deserialize_struct_static<P>),
       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "deserialize_struct(struct_def, data)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };
};

// Defines a slot table, a spec and a lazily built type under a per-protocol prefix. Instances are
// `py::Holder<Empty>` sized, with no item size. Only default flags are set, without
// Py_TPFLAGS_BASETYPE, so the classes cannot be subclassed.
#define KORVANE_PROTOCOL_CLASS(var, P, name, doc)                                                 \
  PyType_Slot var##_slots[] = {                                                                   \
      {Py_tp_new, reinterpret_cast<void*>(&tp_new)},                                              \
      {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<Empty>)},                              \
      {Py_tp_methods, ProtocolClass<P>::methods},                                                 \
      {Py_tp_doc, const_cast<char*>(doc)},                                                        \
      {0, nullptr},                                                                               \
  };                                                                                              \
  PyType_Spec var##_spec = {name, sizeof(py::Holder<Empty>), 0, Py_TPFLAGS_DEFAULT, var##_slots}; \
  py::LazyType var##_lazy(&var##_spec);

// One class per ProtocolType, each pairing that protocol with its Python name and docstring.
KORVANE_PROTOCOL_CLASS(binary, ProtocolType::Binary, "korvane.BinaryProtocol",
                       "BinaryProtocol()\n--\n\nThe Thrift Binary protocol.")
KORVANE_PROTOCOL_CLASS(compact, ProtocolType::Compact, "korvane.CompactProtocol",
                       "CompactProtocol()\n--\n\nkorvane's own Compact form: for korvane peers and stored "
                       "data. Other Thrift implementations speak StandardCompactProtocol.")
KORVANE_PROTOCOL_CLASS(json, ProtocolType::JSON, "korvane.JSONProtocol",
                       "JSONProtocol()\n--\n\nkorvane's own JSON form: for korvane peers and stored data.")
KORVANE_PROTOCOL_CLASS(standard_compact, ProtocolType::StandardCompact, "korvane.StandardCompactProtocol",
                       "StandardCompactProtocol()\n--\n\nThe published Thrift Compact protocol, as every "
                       "other Thrift implementation speaks it.")
KORVANE_PROTOCOL_CLASS(standard_json, ProtocolType::StandardJSON, "korvane.StandardJSONProtocol",
                       "StandardJSONProtocol()\n--\n\nThe published Thrift JSON protocol, as every other "
                       "Thrift implementation speaks it.")

}  // namespace

// Each accessor returns the type object that its LazyType gives from the spec the macro defined.
PyTypeObject* binary_protocol_type() { return binary_lazy.get(); }
PyTypeObject* compact_protocol_type() { return compact_lazy.get(); }
PyTypeObject* json_protocol_type() { return json_lazy.get(); }
PyTypeObject* standard_compact_protocol_type() { return standard_compact_lazy.get(); }
PyTypeObject* standard_json_protocol_type() { return standard_json_lazy.get(); }

}  // namespace korvane::python
