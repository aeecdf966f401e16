/*
 * The Python type behind make_lazy_awaitable: it holds an AwaitableStart and calls it only when
 * first driven, then forwards iteration, send, throw and close to the __await__ iterator of the
 * awaitable it returned. All state lives in Lazy. start is owned until it is taken, inner holds a
 * strong reference once started, and finished marks an object that may not be started again.
 * iternext is the common path: inner_of starts the work lazily, and any step that ends or fails
 * calls finish, which drops inner. Because __await__ returns the object itself, both awaiting it
 * and a task sending None end up in iternext.
 */
#include "python/boundary/lazy_awaitable.hpp"

#include <memory>

#include "python/boundary/args.hpp"
#include "python/boundary/object.hpp"

namespace korvane::python {
namespace {

// start is a heap-owned function that is deleted by close, throw_into or dealloc if it was never
// taken; inner is a strong reference.
struct Lazy {
  PyObject_HEAD AwaitableStart* start;  // until started
  PyObject* inner;                      // the future's iterator, once started
  bool finished;
};

Lazy& lazy_of(PyObject* self) { return *reinterpret_cast<Lazy*>(self); }

[[noreturn]] void raise_reused() { py::raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine"); }

// The future's iterator, starting the work on first use.
PyObject* inner_of(PyObject* self) {
  Lazy& lazy = lazy_of(self);
  // Once started, every later step reuses the same iterator.
  if (lazy.inner) return lazy.inner;
  // A null start with no inner means the start was already spent: it ran and failed, or close or
  // throw came first.
  if (lazy.finished || !lazy.start) raise_reused();
  // Taken first: a start that fails is spent as well.
  std::unique_ptr<AwaitableStart> start(std::exchange(lazy.start, nullptr));
  py::Ref awaitable = (*start)();
  // Uses the type's am_await slot when it has one, and otherwise looks up __await__ by name.
  const PyAsyncMethods* as_async = Py_TYPE(awaitable.get())->tp_as_async;
  py::Ref iterator =
      py::check(as_async && as_async->am_await ? as_async->am_await(awaitable.get())
                                               : PyObject_CallMethod(awaitable.get(), "__await__", nullptr));
  // The Lazy now owns this reference; finish, close or dealloc drops it.
  lazy.inner = iterator.release();
  return lazy.inner;
}

void finish(PyObject* self) noexcept {
  Lazy& lazy = lazy_of(self);
  lazy.finished = true;
  Py_CLEAR(lazy.inner);
}

// tp_iternext: NULL with no exception set means it returned None.
PyObject* iternext(PyObject* self) {
  PyObject* inner = nullptr;
  try {
    inner = inner_of(self);
  } catch (const py::ErrorAlreadySet&) {
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "the call could not be started");
    return nullptr;
  }
  // NULL here means the inner iterator ended or raised; either way this awaitable is finished and
  // cannot be restarted.
  PyObject* yielded = Py_TYPE(inner)->tp_iternext(inner);
  if (!yielded) finish(self);
  return yielded;
}

PyObject* send(PyObject* self, PyObject* value) {
  // Follows coroutine rules: only None may be sent before the work has started.
  if (value != Py_None && !lazy_of(self).inner) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    return nullptr;
  }
  PyObject* yielded = nullptr;
  if (value == Py_None) {
    yielded = iternext(self);
    // tp_iternext may end without setting an exception, but send must report the end as
    // StopIteration; an empty one means the result is None.
    if (!yielded && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return yielded;
  }
  // Values other than None go through the inner iterator's Python-level send.
  yielded = PyObject_CallMethod(lazy_of(self).inner, "send", "O", value);
  if (!yielded) finish(self);
  return yielded;
}

PyObject* throw_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  Lazy& lazy = lazy_of(self);
  // Throwing into an unstarted awaitable discards start without calling it and marks it finished,
  // so later steps raise the reuse error.
  if (!lazy.inner) {
    // Never started: raise it here, and the work never starts.
    delete std::exchange(lazy.start, nullptr);
    lazy.finished = true;
    if (nargs < 1) {
      PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
      return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : nullptr;
    // An instance is raised under its own type. Otherwise the first argument is the type and the
    // optional second is its value; for example, throw(ValueError, "x") sets ValueError("x").
    if (PyExceptionInstance_Check(type)) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else if (value && value != Py_None) {
      PyErr_SetObject(type, value);
    } else {
      PyErr_SetNone(type);
    }
    return nullptr;
  }
  // All arguments are forwarded unchanged. A failed lookup leaves its AttributeError pending.
  py::Ref method = py::Ref::steal(PyObject_GetAttrString(lazy.inner, "throw"));
  if (!method) return nullptr;
  PyObject* yielded = PyObject_Vectorcall(method.get(), args, static_cast<std::size_t>(nargs), nullptr);
  if (!yielded) finish(self);
  return yielded;
}

PyObject* close(PyObject* self, PyObject*) {
  Lazy& lazy = lazy_of(self);
  delete std::exchange(lazy.start, nullptr);
  if (lazy.inner) {
    // inner is cleared before its close runs, so no inner is left behind even when close raises.
    py::Ref inner = py::Ref::steal(std::exchange(lazy.inner, nullptr));
    py::Ref closing = py::Ref::steal(PyObject_GetAttrString(inner.get(), "close"));
    if (!closing) {
      PyErr_Clear();  // an iterator without close has nothing to close
    } else if (!py::Ref::steal(PyObject_CallNoArgs(closing.get()))) {
      return nullptr;
    }
  }
  lazy.finished = true;
  return py::none().release();
}

// The object serves as its own iterator through tp_iternext.
PyObject* await_self(PyObject* self) { return Py_NewRef(self); }

void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  Lazy& lazy = lazy_of(self);
  // Either pointer may already be null after start, finish or close; delete and Py_XDECREF both
  // accept null.
  delete lazy.start;
  Py_XDECREF(lazy.inner);
  type->tp_free(self);
  // Instances of a heap type hold a reference to it, which is dropped last.
  Py_DECREF(type);
}

PyMethodDef methods[] = {
    {"send", &send, METH_O, nullptr},
    {"throw", py::as_cfunction(&throw_into), METH_FASTCALL, nullptr},
    {"close", &close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_am_await, reinterpret_cast<void*>(&await_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iternext)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"korvane._Awaitable", sizeof(Lazy), 0, Py_TPFLAGS_DEFAULT, slots};
py::LazyType type_holder(&spec, {.no_constructor = true});

}  // namespace

py::Ref make_lazy_awaitable(AwaitableStart start) {
  PyTypeObject* type = type_holder.get();
  // Moved to the heap before allocating, so a failed tp_alloc lets the unique_ptr free it.
  auto owned = std::make_unique<AwaitableStart>(std::move(start));
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) py::throw_error_already_set();
  Lazy& lazy = lazy_of(obj);
  lazy.start = owned.release();
  lazy.inner = nullptr;
  lazy.finished = false;
  return py::Ref::steal(obj);
}

}  // namespace korvane::python
