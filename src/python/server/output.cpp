/*
 * Sends the server's diagnostic lines and log records to Python while keeping any Python error
 * pending in the caller. print_line adds the newline, then writes through sys.stdout or sys.stderr
 * under the interpreter lock, taking that lock only when the caller lacks it. It falls back to a
 * raw descriptor write once the interpreter is finalising or the stream is missing. The logging
 * functions fetch the "korvane.server" logger method on every call, save the pending error before
 * calling into Python and restore it afterwards.
 */
#include "python/server/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "python/boundary/deferred_release.hpp"

namespace korvane::server {
namespace {

void write_fd(int fd, const std::string& line) noexcept {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // write may take only part of the buffer, so the loop advances by what was written; EINTR
    // retries, any other error drops the rest of the line.
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// With the lock. False when the stream is missing or None.
bool write_stream(const char* name, const std::string& line) noexcept {
  PyObject* stream = PySys_GetObject(name);  // borrowed
  if (!stream || stream == Py_None) return false;
  // The strong reference keeps the stream alive even if write() runs code that replaces it in sys.
  py::Ref keep = py::Ref::borrow(stream);
  PyObject *type, *value, *traceback;
  // Saved so that write and flush start with no error pending, and restored afterwards so the
  // caller's error survives.
  PyErr_Fetch(&type, &value, &traceback);
  py::Ref text =
      py::Ref::steal(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
  if (text) {
    py::Ref written = py::Ref::steal(PyObject_CallMethod(keep.get(), "write", "O", text.get()));
    if (written) py::Ref flushed = py::Ref::steal(PyObject_CallMethod(keep.get(), "flush", nullptr));
  }
  PyErr_Clear();  // a broken stream loses the line, as print() would
  PyErr_Restore(type, value, traceback);
  return true;
}

void print_line(const char* stream, int fd, std::string_view text) noexcept {
  std::string line;
  try {
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
  } catch (...) {
    return;
  }
  if (py::interpreter_finalizing()) return write_fd(fd, line);
  // A thread already holding the lock writes directly rather than through a GilScope.
  if (PyGILState_Check()) {
    if (!write_stream(stream, line)) write_fd(fd, line);
    return;
  }
  py::GilScope gil;
  if (!write_stream(stream, line)) write_fd(fd, line);
}

}  // namespace

void print_stdout_line(std::string_view text) noexcept { print_line("stdout", 1, text); }
void print_stderr_line(std::string_view text) noexcept { print_line("stderr", 2, text); }

namespace {

py::Ref server_logger_method(const char* level) {
  py::Ref logging = py::check(PyImport_ImportModule("logging"));
  py::Ref logger = py::check(PyObject_CallMethod(logging.get(), "getLogger", "s", "korvane.server"));
  return py::check(PyObject_GetAttrString(logger.get(), level));
}

}  // namespace

void log_server_event(const char* level, std::string_view text, PyObject* exception) noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    py::Ref log = server_logger_method(level);
    py::Ref message =
        py::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    // Passing the text as the argument of "%s" keeps a '%' inside it from being read as a format
    // directive.
    py::Ref args = py::check(Py_BuildValue("(sO)", "%s", message.get()));
    py::Ref kwargs = py::check(Py_BuildValue("{s:O}", "exc_info", exception ? exception : Py_None));
    py::check(PyObject_Call(log.get(), args.get(), kwargs.get()));
  } catch (...) {
    PyErr_Clear();
    try {
      // A nested try, because building the string can itself throw.
      write_fd(2, std::string(text) + "\n");
    } catch (...) {
    }
  }
  PyErr_Restore(type, value, traceback);
}

void log_handler_failure(std::string_view method, PyObject* exception) noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    py::Ref error = server_logger_method("error");
    py::Ref name =
        py::check(PyUnicode_DecodeUTF8(method.data(), static_cast<Py_ssize_t>(method.size()), "replace"));
    // %r prints the name as a Python repr, for example handler for 'ping' failed.
    py::Ref args = py::check(Py_BuildValue("(sO)", "handler for %r failed", name.get()));
    py::Ref kwargs = py::check(Py_BuildValue("{s:O}", "exc_info", exception));
    py::check(PyObject_Call(error.get(), args.get(), kwargs.get()));
  } catch (...) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

namespace {

void log_from_any_thread(const char* level, std::string_view text) noexcept {
  // Unlike print_line, a finalising interpreter drops the message rather than writing it to a
  // descriptor.
  if (py::interpreter_finalizing()) return;
  if (PyGILState_Check()) return log_server_event(level, text);
  py::GilScope gil;
  log_server_event(level, text);
}

}  // namespace

void log_server_info(std::string_view text) noexcept { log_from_any_thread("info", text); }
void log_server_warning(std::string_view text) noexcept { log_from_any_thread("warning", text); }

}  // namespace korvane::server
