// ThriftApplicationException: a subclass of Exception that carries the
// message and type of an application exception. Its layout extends the base
// exception object, so it keeps everything an exception needs (traceback,
// context, notes) and adds two members.

#include "python/client/application_exception.hpp"

#include <string>

#include "parser/debug_text.hpp"
#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"

namespace korvane::python {
namespace {

// Defines an Exception subclass whose instances store a message str and a 32-bit type code next to
// the usual exception fields. __init__ checks both arguments, stores them, and replaces args with
// (message, type_). The message and type_ getters, str and repr all read the stored fields.
// traverse, clear and dealloc add the extra message reference to Exception's own
// garbage-collection handling. The type is built on first use through a lazy holder with Exception
// as its base, and raise_application_exception makes an instance by calling that type and sets it
// as the current Python error before throwing.
struct AppException {
  PyBaseExceptionObject base;
  PyObject* message;  // a str; null until __init__ has run
  std::int32_t type;
};

AppException* as_app_exception(PyObject* self) noexcept { return reinterpret_cast<AppException*>(self); }
PyTypeObject* exception_base_type() noexcept { return reinterpret_cast<PyTypeObject*>(PyExc_Exception); }

// Returns the stored message, or a new empty str when __init__ has not run, so str, repr and the
// message getter never see null.
py::Ref message_of(PyObject* self) {
  PyObject* message = as_app_exception(self)->message;
  return message ? py::Ref::borrow(message) : py::new_str("");
}

// The arguments are kept as the exception's args too, so that the default
// pickling rebuilds an equal exception.
int init(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Every check and allocation comes before the first field is changed, so a bad argument raises
  // and leaves an exception that was already initialised exactly as it was.
  return py::guarded_status([&] {
    PyObject* a[2];
    py::bind({"ThriftApplicationException", {"message", "type_"}, 2}, args, kwargs, a);
    py::arg_str(a[0], "message");
    const auto type = py::arg_int<std::int32_t>(a[1], "type_");
    py::Ref type_object = py::check(PyLong_FromLong(type));
    py::Ref exception_args = py::check(PyTuple_Pack(2, a[0], type_object.get()));
    AppException* e = as_app_exception(self);
    // Py_XSETREF releases any earlier message, so running __init__ again on the same object does
    // not keep the old one alive.
    Py_XSETREF(e->message, Py_NewRef(a[0]));
    e->type = type;
    // release() hands the tuple's only reference to base.args, and the previous args tuple is
    // released.
    Py_XSETREF(e->base.args, exception_args.release());
  });
}

PyObject* get_message(PyObject* self, void*) {
  return py::guarded_object([&] { return message_of(self); });
}

// Returns PyLong_FromLong's result directly; if that result is null, the Python error is already
// set.
PyObject* get_type(PyObject* self, void*) { return PyLong_FromLong(as_app_exception(self)->type); }

PyObject* str(PyObject* self) {
  return py::guarded_object([&] { return message_of(self); });
}

// Example: with type 1 the text starts "ThriftApplicationException(type=1, message=". The message
// follows as append_quoted writes it, and then ')' closes the text.
PyObject* repr(PyObject* self) {
  return py::guarded_object([&] {
    py::Ref message = message_of(self);
    std::string text =
        "ThriftApplicationException(type=" + std::to_string(as_app_exception(self)->type) + ", message=";
    parser::append_quoted(text, py::as_utf8(message.get()));
    text += ')';
    return py::new_str(text);
  });
}

// Visits the heap type as well, because each instance holds a reference to it that dealloc
// releases. It then visits the message and hands the rest to Exception's traverse for args,
// traceback and the other base fields.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_app_exception(self)->message);
  return exception_base_type()->tp_traverse(self, visit, arg);
}

// Py_CLEAR nulls message before releasing it, so a repeated clear, or the clear inside dealloc,
// never releases it twice.
int clear(PyObject* self) {
  Py_CLEAR(as_app_exception(self)->message);
  return exception_base_type()->tp_clear(self);
}

// Untracks first so the collector cannot visit a half-torn object. The type is read before tp_free
// and released after it, because tp_free does not drop the instance's reference to its heap type.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyGetSetDef getset[] = {
    {"message", &get_message, nullptr, "The message text.", nullptr},
    {"type_", &get_type, nullptr, "The application exception type.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(&init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {Py_tp_str, reinterpret_cast<void*>(&str)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>("ThriftApplicationException(message, type_)\n--\n\n"
                                  "A Thrift application-level exception returned by the remote server.")},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC makes the type take part in collection like its base, and Py_TPFLAGS_BASETYPE
// lets Python code subclass it.
PyType_Spec spec = {"korvane.ThriftApplicationException", sizeof(AppException), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

PyObject* exception_base() { return PyExc_Exception; }
// The type is created on the first lazy.get(), with Exception as its base, which is given as a
// function to call.
py::LazyType lazy(&spec, {.base = &exception_base});

}  // namespace

PyTypeObject* thrift_application_exception_type() { return lazy.get(); }

// Calls the class with (message, type) so that __init__ applies its usual checks and sets args.
// The instance is then set as the current error under its own class, and the throw unwinds C++
// callers with that error already set.
void raise_application_exception(std::string_view message, std::int32_t type) {
  PyObject* cls = reinterpret_cast<PyObject*>(thrift_application_exception_type());
  py::Ref text = py::new_str(message);
  py::Ref code = py::check(PyLong_FromLong(type));
  py::Ref exception = py::check(PyObject_CallFunctionObjArgs(cls, text.get(), code.get(), nullptr));
  PyErr_SetObject(cls, exception.get());
  py::throw_error_already_set();
}

}  // namespace korvane::python
