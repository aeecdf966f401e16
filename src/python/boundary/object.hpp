#pragma once
// Python objects that hold one C++ value, and process-wide heap types that
// are created on first use and reused for the life of the process.

#include <new>
#include <type_traits>
#include <utility>

#include "python/boundary/py.hpp"

namespace korvane::py {

template <class T>
struct Holder {
  PyObject_HEAD T value;
};

template <class T>
T& value_of(PyObject* obj) noexcept {
  return reinterpret_cast<Holder<T>*>(obj)->value;
}

// A new instance of `type` holding `value`. The value is complete before the
// object exists, so a throwing constructor never leaves a half-built object.
template <class T>
Ref make_instance(PyTypeObject* type, T value) {
  static_assert(std::is_nothrow_move_constructible_v<T>);
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) throw_error_already_set();
  new (&value_of<T>(obj)) T(std::move(value));
  return Ref::steal(obj);
}

// tp_dealloc for Holder<T>: untrack, destroy, free, drop the type reference.
template <class T>
void dealloc(PyObject* obj) noexcept {
  PyTypeObject* type = Py_TYPE(obj);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(obj);
  value_of<T>(obj).~T();
  type->tp_free(obj);
  Py_DECREF(type);
}

// Any C function as the PyCFunction that a method table stores.
template <class F>
PyCFunction as_cfunction(F* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

#if PY_VERSION_HEX >= 0x030A0000
inline constexpr unsigned long kNoConstructorFlag = Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
inline constexpr unsigned long kNoConstructorFlag = 0;
#endif

class LazyType {
 public:
  struct Options {
    PyObject* (*base)() = nullptr;                  // base class, default object
    void (*after_create)(PyTypeObject*) = nullptr;  // class attributes and the like
    bool no_constructor = false;
  };

  LazyType(PyType_Spec* spec, Options options) : spec_(spec), options_(options) {}
  explicit LazyType(PyType_Spec* spec) : spec_(spec) {}

  // Borrowed; throws ErrorAlreadySet when creation fails.
  PyTypeObject* get() {
    if (type_) [[likely]]
      return type_;
    return create();
  }

 private:
  PyTypeObject* create();

  PyType_Spec* spec_;
  Options options_;
  PyTypeObject* type_ = nullptr;
};

}  // namespace korvane::py
