// Error raising and the field-name intern table shared by the struct reader
// and writer.

#include <string>
#include <unordered_map>

#include "protocol/errors.hpp"
#include "python/py.hpp"
#include "python/struct_writer.hpp"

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

PyObject* const* name_objects(const std::vector<parser::ast::ThriftField>& fields, const PythonNames& cache) {
  if (cache.objects.size() != fields.size()) {
    std::vector<void*> objects;
    objects.reserve(fields.size());
    for (const auto& field : fields) objects.push_back(interned_name(field.name));
    cache.objects = std::move(objects);
  }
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

void raise_io_error(const protocol::IoError& error, const char* prefix) {
  py::raise(PyExc_OSError, prefix + error.message);
}

}  // namespace korvane::python
