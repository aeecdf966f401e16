#pragma once
// The thin layer between korvane and the CPython C API: an owning reference,
// the pending-error exception, GIL guards and the guarded entry point.
// Nothing else in korvane calls Py_INCREF/Py_DECREF directly.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030A0000
// Backports of the 3.10 reference helpers for older interpreters.
static inline PyObject* Py_NewRef(PyObject* obj) {
  Py_INCREF(obj);
  return obj;
}
static inline PyObject* Py_XNewRef(PyObject* obj) {
  Py_XINCREF(obj);
  return obj;
}
#endif

#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // the digits of an int (Python.h includes them from 3.11)
#endif

#include <exception>
#include <new>
#include <string>
#include <utility>

namespace korvane::py {

// An owning reference to a Python object. Its constructors say what they do.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands ownership back to the caller (usually CPython).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept { Ref().swap(*this); }
  void swap(Ref& other) noexcept { std::swap(p_, other.p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// Thrown when a Python exception is pending; the guarded entry point lets it
// through to CPython unchanged.
struct ErrorAlreadySet final : std::exception {
  const char* what() const noexcept override { return "Python error already set"; }
};

[[noreturn]] void throw_error_already_set();
[[noreturn]] void raise(PyObject* exc_type, const char* message);
[[noreturn]] void raise(PyObject* exc_type, const std::string& message);
// OSError(error_number, message[, filename]): the instance is of the subclass
// the number calls for (FileNotFoundError, PermissionError, ...).
[[noreturn]] void raise_os_error(int error_number, const std::string& message, PyObject* filename = nullptr);

// Wraps a new reference from the C API; a null result means an error is set.
inline Ref check(PyObject* new_ref) {
  if (!new_ref) throw_error_already_set();
  return Ref::steal(new_ref);
}
inline int check_status(int status) {
  if (status < 0) throw_error_already_set();
  return status;
}

// Runs the body of a function that CPython calls. Every such entry point is
// noexcept and turns C++ exceptions into Python ones in one fixed order.
template <class R, class F>
R guarded(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (const ErrorAlreadySet&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  return failure;
}
template <class F>
PyObject* guarded_object(F&& body) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return body().release(); });
}
template <class F>
int guarded_status(F&& body) noexcept {
  return guarded<int>(-1, [&]() -> int {
    body();
    return 0;
  });
}

// --- the interpreter lock across exit --------------------------------------
// A finalizing interpreter ends every other thread that waits for its lock
// with pthread_exit, whose unwinding aborts the process at the first C++
// frame that may not throw. So korvane never waits for the lock once exit
// has begun: from the moment its atexit hook runs (before the interpreter
// starts finalizing; the hook waits for threads already on their way in),
// any thread but the exiting one that would take the lock back parks until
// the process ends. Neither function throws; neither returns on a parked
// thread.

// PyEval_RestoreThread through the exit gate.
void restore_thread(PyThreadState* state) noexcept;
// PyGILState_Ensure through the exit gate.
PyGILState_STATE ensure_gil() noexcept;
// Registers the atexit hook that closes the gate, and reopens it in a child
// after fork. Called once, when the module is executed.
void install_exit_gate();
// Whether this is the thread that runs Python's signal handlers (the main
// thread; after fork, the thread that forked). Needs no lock.
bool on_main_thread() noexcept;

// Holds the interpreter lock on a thread that may not have it.
class GilGuard {
 public:
  GilGuard() noexcept : state_(ensure_gil()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for work that touches no Python object.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { restore_thread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Short type name as users see it: "bytes", "ThriftStruct".
const char* type_name(PyObject* obj) noexcept;
// "'bytes' object is not an instance of 'str'"
std::string type_mismatch(PyObject* obj, const char* expected);

// Python str <-> UTF-8. as_utf8 throws ErrorAlreadySet on failure.
std::string_view as_utf8(PyObject* str);
Ref new_str(std::string_view utf8);
Ref new_bytes(std::string_view bytes);
Ref new_bool(bool value);
inline Ref none() { return Ref::borrow(Py_None); }

// The value of an exact int of one digit (magnitude below 2^30), read in
// place; false for any other int, whose value the caller gets the general
// way.
inline bool small_int_value(PyObject* exact_int, long& value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  auto* v = reinterpret_cast<PyLongObject*>(exact_int);
  if (!PyUnstable_Long_IsCompact(v)) return false;
  value = static_cast<long>(PyUnstable_Long_CompactValue(v));
#else
  const Py_ssize_t size = Py_SIZE(exact_int);
  if (size == 0) {
    value = 0;
  } else if (size == 1 || size == -1) {
    value =
        static_cast<long>(size) * static_cast<long>(reinterpret_cast<PyLongObject*>(exact_int)->ob_digit[0]);
  } else {
    return false;
  }
#endif
  return true;
}

}  // namespace korvane::py
