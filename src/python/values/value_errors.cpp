// Error raising and the field-name intern table shared by the struct reader
// and writer.

#include <string>
#include <unordered_map>

#include "protocol/errors.hpp"
#include "python/boundary/error_path.hpp"
#include "python/boundary/py.hpp"
#include "python/values/struct_writer.hpp"

namespace korvane::python {

PyObject* interned_name(const std::string& name) {
  // Guarded by the interpreter lock. Bounded by the distinct field names of
  // all schemas the process has seen; the strings live as long as it does.
  static auto* table = new std::unordered_map<std::string, PyObject*>();
  auto it = table->find(name);
  if (it != table->end()) return it->second;
  PyObject* str = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (!str) py::throw_error_already_set();
  PyUnicode_InternInPlace(&str);
  table->emplace(name, str);
  return str;
}

PyObject* const* cache_name_objects(const std::vector<parser::ast::ThriftField>& fields,
                                    const PythonNames& cache) {
  std::vector<void*> objects;
  objects.reserve(fields.size());
  for (const auto& field : fields) objects.push_back(interned_name(field.name));
  cache.objects = std::move(objects);
  return reinterpret_cast<PyObject* const*>(cache.objects.data());
}

void raise_protocol_error(const protocol::ProtocolError& error) { py::raise(PyExc_OSError, error.display()); }

void raise_write_error(const protocol::ProtocolError& error) {
  py::raise(PyExc_OSError, "Write error: " + error.display());
}

void raise_unrepresentable(const protocol::ProtocolError& error, const std::string* field) {
  const std::string& message = error.io_error().message;
  py::raise(PyExc_TypeError, field ? "Field '" + *field + "': " + message : message);
}

namespace {

// Runs `f` with the pending exception set aside and puts it back after.
template <class F>
void keeping_pending_error(F&& f) noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    f();
  } catch (...) {
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace

std::string key_display(PyObject* key) noexcept {
  // These reprs run no user code.
  const bool plain = PyUnicode_CheckExact(key) || PyLong_CheckExact(key) || PyBytes_CheckExact(key) ||
                     PyFloat_CheckExact(key) || PyBool_Check(key);
  std::string text = "...";
  if (!plain) return text;
  keeping_pending_error([&] {
    py::Ref repr = py::Ref::steal(PyObject_Repr(key));
    if (repr) text = std::string(py::as_utf8(repr.get()));
  });
  return text;
}

void note_error_path(const ErrorPath& path) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
  if (path.empty() || !PyErr_Occurred()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    try {
      py::Ref note = py::new_str("field path: " + path.text());
      py::Ref done = py::Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get()));
    } catch (...) {
    }
    PyErr_Clear();  // a note that cannot be added is left out
  }
  PyErr_Restore(type, value, traceback);
#else
  (void)path;
#endif
}

void raise_io_error(const protocol::IoError& error, const char* prefix) {
  py::raise(PyExc_OSError, prefix + error.message);
}

}  // namespace korvane::python
