// Classes whose behaviour arrives with the server. They are registered now
// under their final names and docstrings.

#include "python/classes.hpp"
#include "python/object.hpp"

namespace korvane::python {
namespace {

// Instances carry no data, so the holder of this empty type only gives the object its size.
struct Empty {};

// Defines, for each getter name, a slot table, a spec and a lazily built type that can be
// subclassed but not constructed directly; base_fn, when not null, supplies its base.
#define KORVANE_PLACEHOLDER(getter, qualname, doc, base_fn)                               \
  PyType_Slot getter##_slots[] = {                                                        \
      {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<Empty>)},                      \
      {Py_tp_doc, const_cast<char*>(doc)},                                                \
      {0, nullptr},                                                                       \
  };                                                                                      \
  PyType_Spec getter##_spec = {qualname, sizeof(py::Holder<Empty>), 0,                    \
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, getter##_slots}; \
  py::LazyType getter##_lazy(&getter##_spec, {.base = base_fn, .no_constructor = true});

// The text before the "--" line becomes the text signature; with no base the type derives from
// object.
KORVANE_PLACEHOLDER(thrift_server, "korvane.ThriftServer",
                    "ThriftServer(service, transport=..., workers=1, protocol=...)\n--\n\n"
                    "A multi-threaded Thrift server that dispatches calls to Python handlers.",
                    nullptr)

}  // namespace

// Builds the type on its first call.
PyTypeObject* thrift_server_type() { return thrift_server_lazy.get(); }

}  // namespace korvane::python
