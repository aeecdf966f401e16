#include "python/boundary/py.hpp"

#include <cstdint>
#include <cstring>

namespace korvane::py {

void throw_error_already_set() { throw ErrorAlreadySet(); }

void raise(PyObject* exc_type, const std::string& message) {
  // Messages may quote bytes from the wire: never fail on bad UTF-8.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text) {
    PyErr_SetObject(exc_type, text);
    Py_DECREF(text);
  }
  throw ErrorAlreadySet();
}

void raise(PyObject* exc_type, const char* message) { raise(exc_type, std::string(message)); }

void raise_os_error(int error_number, const std::string& message, PyObject* filename) {
  Ref text = check(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  Ref number = check(PyLong_FromLong(error_number));
  Ref args = check(filename ? PyTuple_Pack(3, number.get(), text.get(), filename)
                            : PyTuple_Pack(2, number.get(), text.get()));
  // Set under the instance's own type: before 3.11, `except FileNotFoundError`
  // matches the type an error was set with, not the instance it becomes.
  Ref error = check(PyObject_Call(PyExc_OSError, args.get(), nullptr));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw ErrorAlreadySet();
}

const char* type_name(PyObject* obj) noexcept {
  const char* full = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return dot ? dot + 1 : full;
}

std::string type_mismatch(PyObject* obj, const char* expected) {
  std::string message = "'";
  message += type_name(obj);
  message += "' object is not an instance of '";
  message += expected;
  message += "'";
  return message;
}

std::string_view as_utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) throw_error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

namespace {

bool is_ascii(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t bits = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    bits |= word;
  }
  for (; n > 0; ++p, --n) bits |= static_cast<unsigned char>(*p);
  return (bits & 0x8080808080808080u) == 0;
}

}  // namespace

Ref new_str(std::string_view utf8) {
  // ASCII, most text, is copied straight into a new str (the decoder keeps
  // the strings of one character it shares).
  if (utf8.size() > 1 && is_ascii(utf8)) {
    Ref str = check(PyUnicode_New(static_cast<Py_ssize_t>(utf8.size()), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(str.get()), utf8.data(), utf8.size());
    return str;
  }
  return check(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
}

Ref new_bytes(std::string_view bytes) {
  return check(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}


Ref new_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

}  // namespace korvane::py
