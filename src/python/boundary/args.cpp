/*
 * Binds the arguments of a Python call to the parameter names in a Params, and turns single
 * argument objects into C++ values. Every failure raises a Python exception whose text names the
 * function or the argument. Both bind forms run in the same order: count the positional arguments,
 * clear every slot, copy the positional ones into the leading slots, route each keyword through
 * bind_keyword, then check the required slots. Checking the count first keeps the positional copy
 * inside the caller's slot array. The slots hold borrowed pointers that bind never owns.
 */
#include "python/boundary/args.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace korvane::py {
namespace {

[[noreturn]] void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Index of the parameter called `key`, or -1.
Py_ssize_t find_param(const Params& params, PyObject* key) {
  // A linear scan comparing the key's UTF-8 text with each name; the first match wins.
  std::string_view name = as_utf8(key);
  Py_ssize_t i = 0;
  for (const char* p : params.names) {
    if (name == p) return i;
    ++i;
  }
  return -1;
}

// An unknown keyword goes into the *extra dict only when var_keywords is set and extra is
// non-null. That dict is created at the first such keyword; in every other case an unknown keyword
// raises TypeError.
void bind_keyword(const Params& params, PyObject* key, PyObject* value, PyObject** out, Ref* extra) {
  Py_ssize_t index = find_param(params, key);
  if (index < 0) {
    if (!params.var_keywords || !extra)
      raise_type_error(std::string(params.function) + "() got an unexpected keyword argument '" +
                       std::string(as_utf8(key)) + "'");
    if (!*extra) *extra = check(PyDict_New());
    check_status(PyDict_SetItem(extra->get(), key, value));
    return;
  }
  // bind clears every slot beforehand, so a non-null slot here was filled by a positional argument
  // or by an earlier keyword.
  if (out[index])
    raise_type_error(std::string(params.function) + "() got multiple values for argument '" +
                     params.names.begin()[index] + "'");
  out[index] = value;
}

void check_positional_count(const Params& params, Py_ssize_t nargs) {
  // With 3 names and keyword_only 1, positional is 2, and a call with 3 positional arguments
  // raises "takes 2 positional arguments but 3 were given".
  const std::size_t positional = params.names.size() - params.keyword_only;
  if (static_cast<std::size_t>(nargs) > positional)
    raise_type_error(std::string(params.function) + "() takes " + plural(positional, "positional argument") +
                     " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
}

void check_required(const Params& params, PyObject** out) {
  std::vector<const char*> missing;
  // Only the first `required` names are checked, so required parameters must lead the names list.
  for (std::size_t i = 0; i < params.required; ++i)
    if (!out[i]) missing.push_back(params.names.begin()[i]);
  if (missing.empty()) return;
  std::string message =
      std::string(params.function) + "() missing " + plural(missing.size(), "required argument") + ": ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Three missing names read "'a', 'b' and 'c'"; two read "'a' and 'b'".
    if (i) message += i + 1 == missing.size() ? " and " : ", ";
    message += "'";
    message += missing[i];
    message += "'";
  }
  raise_type_error(message);
}

}  // namespace

void bind(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
          Ref* extra) {
  // PyVectorcall_NARGS strips the offset flag bit from nargs. Keyword values follow the positional
  // ones in args, hence args[nargs + i] below.
  nargs = PyVectorcall_NARGS(nargs);
  check_positional_count(params, nargs);
  for (std::size_t i = 0; i < params.names.size(); ++i) out[i] = nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i)
      bind_keyword(params, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out, extra);
  }
  check_required(params, out);
}

void bind(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out, Ref* extra) {
  // A null args tuple counts as zero positional arguments.
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  check_positional_count(params, nargs);
  for (std::size_t i = 0; i < params.names.size(); ++i) out[i] = nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  // PyDict_Next walks the dict in insertion order, so with duplicates the "multiple values" error
  // names the first keyword that clashes.
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(params, key, value, out, extra);
  }
  check_required(params, out);
}

void raise_argument(const char* name, PyObject* exc_type, const std::string& message) {
  raise(exc_type, std::string("argument '") + name + "': " + message);
}

PyObject* arg_instance(PyObject* obj, const char* name, PyTypeObject* type, const char* expected) {
  if (!PyObject_TypeCheck(obj, type)) raise_argument(name, PyExc_TypeError, type_mismatch(obj, expected));
  return obj;
}

std::string_view arg_str(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) raise_argument(name, PyExc_TypeError, type_mismatch(obj, "str"));
  return as_utf8(obj);
}

bool arg_bool(PyObject* obj, const char* name) {
  if (!PyBool_Check(obj)) raise_argument(name, PyExc_TypeError, type_mismatch(obj, "bool"));
  return obj == Py_True;
}

std::string_view arg_bytes(PyObject* obj, const char* name) {
  if (!PyBytes_Check(obj)) raise_argument(name, PyExc_TypeError, type_mismatch(obj, "bytes"));
  return {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
}

PyObject* arg_dict(PyObject* obj, const char* name) {
  if (!PyDict_Check(obj)) raise_argument(name, PyExc_TypeError, type_mismatch(obj, "dict"));
  return obj;
}

void raise_out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

std::int64_t to_int64(PyObject* obj) {
  int overflow = 0;
  // An exact int skips the __index__ call; a value outside long long sets overflow and raises
  // OverflowError.
  if (PyLong_CheckExact(obj)) {  // the common case needs no __index__ call
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) raise_out_of_range();
    return v;
  }
  Ref index = check(PyNumber_Index(obj));
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow) raise_out_of_range();
  if (v == -1 && PyErr_Occurred()) throw_error_already_set();
  return v;
}

std::uint64_t to_uint64(PyObject* obj) {
  Ref index = check(PyNumber_Index(obj));
  int overflow = 0;
  // The signed read settles everything up to 2^63-1 and rejects negatives. Only a positive
  // overflow goes on to the unsigned read, which covers 2^63 to 2^64-1. Beyond that, the library's
  // own OverflowError is cleared and replaced with the shared message.
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw_error_already_set();
  if (overflow < 0 || (!overflow && v < 0)) raise_out_of_range();
  if (!overflow) return static_cast<std::uint64_t>(v);
  unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_out_of_range();
  }
  return u;
}

// A file system path from str, bytes or os.PathLike, as bytes for the OS.
std::string arg_fs_path(PyObject* obj, const char* name) {
  // A TypeError from PyOS_FSPath is replaced with a message naming the argument; any other error
  // propagates unchanged. A str result is then encoded with the file system encoding.
  Ref path = Ref::steal(PyOS_FSPath(obj));
  if (!path) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_already_set();
    PyErr_Clear();
    raise_argument(name, PyExc_TypeError,
                   std::string("expected str, bytes or os.PathLike object, not ") + type_name(obj));
  }
  if (PyUnicode_Check(path.get())) path = check(PyUnicode_EncodeFSDefault(path.get()));
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(path.get(), &data, &size));
  std::string bytes(data, static_cast<std::size_t>(size));
  // An OS path ends at its first NUL, so a path containing one is refused rather than silently cut
  // short.
  if (bytes.find('\0') != std::string::npos) raise_argument(name, PyExc_ValueError, "embedded null byte");
  return bytes;
}

std::string seconds_text(double seconds) {
  char text[32];
  // %g gives 1.5 as "1.5" and 1e-7 as "1e-07".
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Zero stands for no limit, so it is returned as None.
Ref seconds_object(double seconds) { return seconds > 0 ? check(PyFloat_FromDouble(seconds)) : none(); }

double seconds_arg(PyObject* value, const char* name) {
  if (value == Py_None) return 0.0;
  // bool is refused even though it is an int subclass.
  if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value)))
    raise(PyExc_TypeError,
          std::string(name) + " must be None or a number of seconds, not '" + type_name(value) + "'");
  const double seconds = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) throw_error_already_set();
  // Written as !(seconds > 0) so that NaN fails too: 0 gives "must be positive, not 0", and NaN
  // gives "not nan".
  if (!(seconds > 0))
    raise(PyExc_ValueError, std::string(name) + " must be positive, not " + seconds_text(seconds));
  return seconds;
}

std::size_t count_arg(PyObject* value, const char* name, bool none_allowed) {
  if (none_allowed && value == Py_None) return 0;
  if (PyBool_Check(value) || !PyLong_Check(value))
    raise(PyExc_TypeError, std::string(name) +
                               (none_allowed ? " must be None or an int, not '" : " must be an int, not '") +
                               type_name(value) + "'");
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (count == -1 && PyErr_Occurred()) throw_error_already_set();
  // A positive int too large for long long sets overflow to 1 and saturates to SIZE_MAX below.
  // Zero and negative values raise, so 0 is returned only for None.
  if (overflow < 0 || (overflow == 0 && count < 1))
    raise(PyExc_ValueError, std::string(name) + " must be at least 1");
  return overflow > 0 ? SIZE_MAX : static_cast<std::size_t>(count);
}

}  // namespace korvane::py
