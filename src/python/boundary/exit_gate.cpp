// The exit gate of py.hpp. Threads on their way to the interpreter lock are
// counted before they look at the gate, and the hook closes the gate before
// it looks at the count (both sequentially consistent), so either a thread
// sees the gate closed and parks, or the hook sees it counted and waits until
// it holds the lock, which the hook gives up while it waits.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "python/boundary/py.hpp"

namespace korvane::py {
namespace {

std::atomic<bool> g_closed{false};
// The thread that runs the exit (and so the rest of finalization): it is
// never parked.
std::atomic<pthread_t> g_exit_thread{};
std::atomic<int> g_entering{0};
std::atomic<unsigned long> g_main_thread{0};

// Longest the hook waits for counted threads. They need only the lock, which
// the hook has released, so this bounds nothing but a broken count.
constexpr auto kEnteringWait = std::chrono::seconds(2);

[[noreturn]] void park() noexcept {
  for (;;) ::pause();
}

// Counts the caller in, or parks it when exit has begun.
void enter() noexcept {
  g_entering.fetch_add(1);
  if (g_closed.load() && !pthread_equal(pthread_self(), g_exit_thread.load())) {
    g_entering.fetch_sub(1);
    park();
  }
}

void entered() noexcept { g_entering.fetch_sub(1); }

PyObject* close_gate(PyObject*, PyObject*) {
  g_exit_thread.store(pthread_self());
  g_closed.store(true);
  PyThreadState* state = PyEval_SaveThread();
  const auto deadline = std::chrono::steady_clock::now() + kEnteringWait;
  while (g_entering.load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PyEval_RestoreThread(state);  // the interpreter is not finalizing yet
  Py_RETURN_NONE;
}

// After fork only the forking thread exists, and it holds the lock; it is
// the child's main thread.
PyObject* reopen_gate(PyObject*, PyObject*) {
  g_main_thread.store(PyThread_get_thread_ident());
  g_entering.store(0);
  g_closed.store(false);
  Py_RETURN_NONE;
}

PyMethodDef close_def = {"_korvane_close_exit_gate", &close_gate, METH_NOARGS, nullptr};
PyMethodDef reopen_def = {"_korvane_reopen_exit_gate", &reopen_gate, METH_NOARGS, nullptr};

void call_hook_registrar(const char* module_name, const char* function, PyObject* kwargs, PyMethodDef* hook) {
  Ref module = check(PyImport_ImportModule(module_name));
  Ref registrar = check(PyObject_GetAttrString(module.get(), function));
  Ref callable = check(PyCFunction_New(hook, nullptr));
  Ref args = check(kwargs ? PyTuple_New(0) : PyTuple_Pack(1, callable.get()));
  if (kwargs) check_status(PyDict_SetItemString(kwargs, "after_in_child", callable.get()));
  check(PyObject_Call(registrar.get(), args.get(), kwargs));
}

}  // namespace

void restore_thread(PyThreadState* state) noexcept {
  enter();
  PyEval_RestoreThread(state);
  entered();
}

PyGILState_STATE ensure_gil() noexcept {
  if (PyGILState_Check()) return PyGILState_Ensure();  // takes nothing
  enter();
  const PyGILState_STATE state = PyGILState_Ensure();
  entered();
  return state;
}

bool on_main_thread() noexcept { return PyThread_get_thread_ident() == g_main_thread.load(); }

void install_exit_gate() {
  static bool installed = false;
  if (installed) return;
  {
    Ref threading = check(PyImport_ImportModule("threading"));
    Ref main = check(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref ident = check(PyObject_GetAttrString(main.get(), "ident"));
    const unsigned long value = PyLong_AsUnsignedLong(ident.get());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_error_already_set();
    g_main_thread.store(value);
  }
  call_hook_registrar("atexit", "register", nullptr, &close_def);
  Ref kwargs = check(PyDict_New());
  call_hook_registrar("os", "register_at_fork", kwargs.get(), &reopen_def);
  installed = true;
}

}  // namespace korvane::py
