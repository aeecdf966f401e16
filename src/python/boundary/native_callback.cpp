/*
 * The Python type behind make_callback: each instance owns a heap NativeFunction and is called
 * through vectorcall. tp_call delegates to PyVectorcall_Call for callers that use the classic
 * protocol. The __vectorcalloffset__ member tells CPython where each instance stores its
 * vectorcall pointer.
 */
#include "python/boundary/native_callback.hpp"

#include <structmember.h>

#include <cstddef>
#include <memory>

#include "python/boundary/args.hpp"
#include "python/boundary/object.hpp"

namespace korvane::python {
namespace {

// Standard layout, for the vectorcall offset; the function lives apart.
struct Callback {
  // make_callback sets this for every instance; CPython finds it through the offset member.
  PyObject_HEAD vectorcallfunc vectorcall;
  NativeFunction* function;
};

PyObject* call_vector(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return py::guarded_object([&] {
    // Keyword arguments arrive in kwnames, and any keyword is rejected before the function runs.
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0)
      py::raise(PyExc_TypeError, "a korvane callback takes no keyword arguments");
    // Held across the call: the function may drop the last other reference.
    py::Ref own = py::Ref::borrow(self);
    // PyVectorcall_NARGS strips the offset flag bit from nargsf. guarded_object turns the returned
    // Ref into a new reference, or an exception into NULL with an error set.
    return (*reinterpret_cast<Callback*>(self)->function)(args, PyVectorcall_NARGS(nargsf));
  });
}

void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  // The function was allocated by make_callback and is owned only by this object.
  delete reinterpret_cast<Callback*>(self)->function;
  type->tp_free(self);
  Py_DECREF(type);
}

PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(Callback, vectorcall)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_members, members},
    {0, nullptr},
};

PyType_Spec spec = {"korvane._Callback", sizeof(Callback), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
                    slots};
py::LazyType lazy(&spec, {.no_constructor = true});

}  // namespace

py::Ref make_callback(NativeFunction function) {
  PyTypeObject* type = lazy.get();
  // Moved to the heap before allocating, so a failed tp_alloc lets the unique_ptr free it.
  auto owned = std::make_unique<NativeFunction>(std::move(function));
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) py::throw_error_already_set();
  auto* callback = reinterpret_cast<Callback*>(obj);
  callback->function = owned.release();
  callback->vectorcall = &call_vector;
  return py::Ref::steal(obj);
}

}  // namespace korvane::python
