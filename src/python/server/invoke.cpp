#include "python/server/invoke.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

#include "python/values/protocol_dispatch.hpp"
#include "python/values/struct_writer.hpp"
#include "python/values/value_convert.hpp"

namespace korvane::server {
namespace {

using parser::ast::ThriftType;
using protocol::MessageType;

bool is_void(const ThriftType& type) noexcept {
  return type.is(ThriftType::Kind::Struct) && type.name() == "void";
}

void check(const protocol::ProtocolResult<void>& r) {
  if (!r) [[unlikely]]
    python::raise_protocol_error(r.error());
}

protocol::MessageHeader header(CallId call, MessageType type) {
  return {std::string(call.name), static_cast<std::uint8_t>(type), call.sequence_number};
}

// Writes one Reply message whose result struct holds at most one field,
// written by `body`. JSON needs the struct begin and the message end; for
// Binary and Compact they write nothing.
template <class Body>
std::string write_reply(protocol::ProtocolType protocol, CallId call, const python::StructMap& struct_map,
                        Body&& body) {
  std::string out;
  python::with_writer(protocol, out, [&](auto& w) {
    check(w.write_message_begin(header(call, MessageType::Reply)));
    check(w.write_struct_begin());
    python::StructWriter writer(w, struct_map);
    body(w, writer);
    check(w.write_field_stop());
    check(w.write_message_end());
  });
  return out;
}

// The unqualified class name matches a declared type name as written, or
// the part of it after the last "." (a type from an included file).
bool names_match(std::string_view class_name, const std::string& type_name) {
  if (class_name == type_name) return true;
  const auto dot = type_name.rfind('.');
  return dot != std::string::npos && class_name == std::string_view(type_name).substr(dot + 1);
}

const parser::ast::ThriftField* matching_field(const python::MethodDef& method, PyObject* exception) {
  if (method.exceptions.empty()) return nullptr;
  py::Ref name =
      py::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__name__"));
  if (!PyUnicode_Check(name.get())) return nullptr;
  const std::string_view class_name = py::as_utf8(name.get());
  for (const auto& field : method.exceptions)
    if (field.field_type.is(ThriftType::Kind::Struct) && names_match(class_name, field.field_type.name()))
      return &field;
  return nullptr;
}

// The exception's attributes named like the struct's fields.
py::Ref exception_fields(PyObject* exception, const python::StructDef* def) {
  py::Ref dict = py::check(PyDict_New());
  if (!def || def->fields.empty()) return dict;
  for (const auto& field : def->fields) {
    PyObject* name = python::interned_name(field.name);
    PyObject* value = PyObject_GetAttr(exception, name);
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_error_already_set();
      PyErr_Clear();
      continue;
    }
    py::Ref owned = py::Ref::steal(value);
    py::check_status(PyDict_SetItem(dict.get(), name, owned.get()));
  }
  // A one-field exception always carries text, even when the Python class
  // has no such attribute.
  if (PyDict_GET_SIZE(dict.get()) == 0 && def->fields.size() == 1) {
    PyObject* name = python::interned_name(def->fields.front().name);
    py::check_status(PyDict_SetItem(dict.get(), name, py::new_str(display_text(exception)).get()));
  }
  return dict;
}

// The handler's call. A worker that a stop left behind in its handler is
// ended by the interpreter (pthread_exit) if it wants the lock back while
// the interpreter finalizes; unwinding from there would release Python
// objects and the lock that it does not hold. It sleeps until the process
// ends instead.
PyObject* vectorcall(PyObject* handler, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
  try {
    return PyObject_Vectorcall(handler, args, nargs, kwnames);
  } catch (const abi::__forced_unwind&) {
    for (;;) ::pause();
  }
}

// Calls the handler with the decoded arguments as keywords; an argument
// missing from the request is None.
py::Ref call_handler(const MethodPlan& plan, PyObject* handler, const parser::ast::FieldValues& arguments,
                     const std::shared_ptr<const python::StructMap>& struct_map) {
  const std::size_t count = plan.kwfields.size();
  if (count == 0) return py::check(vectorcall(handler, nullptr, 0, nullptr));
  constexpr std::size_t kInline = 8;
  std::array<PyObject*, kInline + 1> inline_args{};
  std::vector<PyObject*> heap_args;
  PyObject** argv = inline_args.data();
  if (count > kInline) {
    heap_args.resize(count + 1);
    argv = heap_args.data();
  }
  // argv[0] stays free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
  std::size_t filled = 0;
  struct Release {
    PyObject** argv;
    std::size_t& filled;
    ~Release() {
      for (std::size_t i = 1; i <= filled; ++i) Py_DECREF(argv[i]);
    }
  } release{argv, filled};
  for (std::size_t i = 0; i < count; ++i) {
    const auto& field = plan.def->arguments[plan.kwfields[i]];
    const parser::ast::ThriftValue* value = arguments.find(field.name);
    py::Ref converted = value ? python::thrift_value_to_py(*value, struct_map) : py::none();
    argv[++filled] = converted.release();
  }
  return py::check(vectorcall(handler, argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, plan.kwnames.get()));
}

// What `await` accepts: a coroutine, a generator-based coroutine, or an
// object whose type implements __await__.
bool is_awaitable(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (type->tp_as_async && type->tp_as_async->am_await) return true;
  if (!PyGen_Check(value)) return false;
  py::Ref code = py::check(PyObject_GetAttrString(value, "gi_code"));
  py::Ref flags = py::check(PyObject_GetAttrString(code.get(), "co_flags"));
  const long bits = PyLong_AsLong(flags.get());
  if (bits == -1 && PyErr_Occurred()) py::throw_error_already_set();
  return (bits & CO_ITERABLE_COROUTINE) != 0;
}

std::string text_as_utf8(PyObject* str) {
  // Lone surrogates cannot be UTF-8; they are written escaped.
  py::Ref bytes = py::Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace

Expected<CallOutcome, PyFailure> invoke_python_handler(const MethodPlan& method,
                                                       const RegisteredHandler& handler,
                                                       const ServiceSnapshot& snapshot, CallId call,
                                                       const parser::ast::FieldValues& arguments) {
  try {
    py::Ref result = [&] {
      try {
        return call_handler(method, handler.handler.get(), arguments, snapshot.struct_map);
      } catch (const py::ErrorAlreadySet&) {
        return py::Ref();
      }
    }();
    if (!result) {
      py::Ref exception = fetch_exception();
      if (auto reply = declared_exception_reply(*method.def, exception.get(), *snapshot.struct_map,
                                                snapshot.protocol, call))
        return CallOutcome{std::move(*reply), {}};
      return Unexpected(std::move(exception));
    }
    if (handler.is_coroutine || is_awaitable(result.get())) return CallOutcome{{}, std::move(result)};
    return CallOutcome{build_reply_body(method.def->return_type, result.get(), *snapshot.struct_map,
                                        snapshot.protocol, call),
                       {}};
  } catch (const py::ErrorAlreadySet&) {
    return Unexpected(fetch_exception());
  }
}

std::string build_reply_body(const ThriftType& return_type, PyObject* value,
                             const python::StructMap& struct_map, protocol::ProtocolType protocol,
                             CallId call) {
  return write_reply(protocol, call, struct_map, [&](auto& w, auto& writer) {
    if (is_void(return_type)) return;  // the value is ignored, whatever it is
    check(w.write_field_begin(protocol::type_code(return_type), 0));
    writer.write_value(return_type, value);
  });
}

std::optional<std::string> declared_exception_reply(const python::MethodDef& method, PyObject* exception,
                                                    const python::StructMap& struct_map,
                                                    protocol::ProtocolType protocol, CallId call) {
  const parser::ast::ThriftField* field = matching_field(method, exception);
  if (!field) return std::nullopt;
  py::Ref fields = exception_fields(exception, python::find_struct(struct_map, field->field_type.name()));
  return write_reply(protocol, call, struct_map, [&](auto& w, auto& writer) {
    check(w.write_field_begin(static_cast<std::uint8_t>(protocol::TType::Struct), field->id));
    writer.write_value(field->field_type, fields.get());
  });
}

std::string build_exception_reply(protocol::ProtocolType protocol, CallId call, std::int32_t type,
                                  std::string_view message) {
  std::string out;
  // Only a string and an integer are written into memory: nothing can fail.
  python::with_writer(protocol, out, [&](auto& w) {
    (void)w.write_message_begin(header(call, MessageType::Exception));
    (void)w.write_struct_begin();
    (void)w.write_field_begin(static_cast<std::uint8_t>(protocol::TType::String), 1);
    (void)w.write_string(message);
    (void)w.write_field_begin(static_cast<std::uint8_t>(protocol::TType::I32), 2);
    (void)w.write_i32(type);
    (void)w.write_field_stop();
    (void)w.write_message_end();
  });
  return out;
}

CallContext CallContext::copy_of(PyObject* base) { return CallContext(py::check(PyContext_Copy(base))); }

CallContext::CallContext(py::Ref context) : context_(std::move(context)) {
  if (PyContext_Enter(context_.get()) < 0) {
    context_.reset();
    py::throw_error_already_set();
  }
}

CallContext::~CallContext() {
  if (!context_) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyContext_Exit(context_.get()) < 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

py::Ref fetch_exception() noexcept {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return py::Ref();
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return py::Ref::steal(value);
}

std::string display_text(PyObject* exception) noexcept {
  std::string text;
  try {
    py::Ref qualname = py::Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__qualname__"));
    if (qualname && PyUnicode_Check(qualname.get())) {
      text = text_as_utf8(qualname.get());
    } else {
      PyErr_Clear();
      text = py::type_name(exception);
    }
    text += ": ";
    py::Ref str = py::Ref::steal(PyObject_Str(exception));
    if (str) {
      text += text_as_utf8(str.get());
    } else {
      PyErr_Clear();
      text += "<exception str() failed>";
    }
  } catch (...) {
  }
  return text;
}

}  // namespace korvane::server
