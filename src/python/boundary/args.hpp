#pragma once
// The one argument-parsing helper: binds positional and keyword arguments to
// parameter names and extracts typed values with the exact TypeError texts
// ("argument 'content': 'bytes' object is not an instance of 'str'").

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "python/boundary/py.hpp"

namespace korvane::py {

struct Params {
  const char* function;  // as shown in messages, e.g. "ThriftParser.parse"
  std::initializer_list<const char*> names;
  std::size_t required = 0;
  bool var_keywords = false;     // collect unknown keywords instead of refusing them
  std::size_t keyword_only = 0;  // how many of the last names cannot be given by position
};

// Fastcall form. `out` has one borrowed slot per name (nullptr when absent);
// with var_keywords, the unmatched keywords land in a new dict in *extra.
void bind(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
          Ref* extra = nullptr);
// Tuple and dict form (tp_new, tp_call, tp_init).
void bind(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out, Ref* extra = nullptr);

// Raises `exc_type` with "argument '<name>': <message>".
// A file system path from str, bytes or os.PathLike, as bytes for the OS;
// a NUL byte in it raises ValueError naming the argument.
std::string arg_fs_path(PyObject* obj, const char* name);

[[noreturn]] void raise_argument(const char* name, PyObject* exc_type, const std::string& message);

// obj must be an instance of `type` (subclasses accepted); `expected` names it.
PyObject* arg_instance(PyObject* obj, const char* name, PyTypeObject* type, const char* expected);
std::string_view arg_str(PyObject* obj, const char* name);
// True or False only (no truth testing of other objects).
bool arg_bool(PyObject* obj, const char* name);
// bytes only (bytearray and other buffers refused).
std::string_view arg_bytes(PyObject* obj, const char* name);
PyObject* arg_dict(PyObject* obj, const char* name);

// Integer conversion through __index__, range-checked: TypeError for
// non-integers, OverflowError "out of range integral type conversion attempted".
std::int64_t to_int64(PyObject* obj);
std::uint64_t to_uint64(PyObject* obj);
template <class T>
T to_int(PyObject* obj);
template <class T>
T arg_int(PyObject* obj, const char* name);

[[noreturn]] void raise_out_of_range();

// Limits given as arguments and properties, with TypeError and ValueError
// texts that start with `name`. Seconds: None (0: no limit) or a positive
// int or float, returned as given. A count: an int of at least 1, or also
// None (0: no limit) when `none_allowed`; counts beyond memory saturate.
double seconds_arg(PyObject* value, const char* name);
std::size_t count_arg(PyObject* value, const char* name, bool none_allowed);
// Seconds beyond this are as good as no limit: a clock cannot add them.
inline constexpr double kLongestSeconds = 1e9;
// A number of seconds as messages show it.
std::string seconds_text(double seconds);
// A limit in seconds as properties return it: a float, or None for 0 (no limit).
Ref seconds_object(double seconds);

template <class T>
T to_int(PyObject* obj) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v = to_int64(obj);
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) raise_out_of_range();
    return static_cast<T>(v);
  } else {
    std::uint64_t v = to_uint64(obj);
    if (v > std::numeric_limits<T>::max()) raise_out_of_range();
    return static_cast<T>(v);
  }
}

template <class T>
T arg_int(PyObject* obj, const char* name) {
  try {
    return to_int<T>(obj);
  } catch (const ErrorAlreadySet&) {
    // Re-raise the same exception type with the argument name in front.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    Ref text = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
    std::string message = text ? std::string(as_utf8(text.get())) : std::string();
    raise_argument(name, t ? t.get() : PyExc_TypeError, message);
  }
}

}  // namespace korvane::py
