#include "python/server/await_bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "python/boundary/object.hpp"
#include "python/server/invoke.hpp"

namespace korvane::server {
namespace {

constexpr const char* kTokenName = "korvane.await_token";

// Lives in a capsule held by the `finish` function that the task's
// coroutine calls; its destructor runs when the loop has let go of the
// task, with the lock.
struct Token {
  std::shared_ptr<Completion<std::string>> done;
  ReplyEncoder encode;
  bool delivered = false;

  void deliver(AwaitOutcome outcome) noexcept {
    if (delivered) return;
    delivered = true;
    std::string reply;  // left empty when it cannot be made: the worker answers
    try {
      reply = encode(std::move(outcome));
    } catch (...) {
    }
    done->complete(std::move(reply));
  }
  void deliver_error(py::Ref exception) noexcept {
    if (!exception) exception = py::Ref::borrow(Py_None);
    deliver(AwaitOutcome{{}, py::SharedRef(std::move(exception))});
  }
};

Token* token_of(PyObject* capsule) noexcept {
  return static_cast<Token*>(PyCapsule_GetPointer(capsule, kTokenName));
}

// Process-wide, made once with the lock: `run`, the asyncio names a task
// start needs, and the attribute names it looks up.
//
// `run` awaits the handler's awaitable inside the task and hands the
// outcome to `finish`. A cancellation is handed over and raised again, so
// the task ends cancelled; any other exception ends with the call it
// failed.
constexpr const char* kRunSource = R"(
async def run(awaitable, finish):
    try:
        value = await awaitable
    except BaseException as error:
        finish(None, error)
        if isinstance(error, CancelledError):
            raise
    else:
        finish(value, None)
)";

struct Asyncio {
  PyObject* run = nullptr;
  PyObject* cancelled_error = nullptr;
  PyObject* current_task = nullptr;
  PyObject* call_soon = nullptr;          // the attribute's name
  PyObject* create_task = nullptr;        // the attribute's name
  PyObject* context_run = nullptr;        // the attribute's name
  PyObject* context_kw = nullptr;         // ("context",)
  PyObject* capture = nullptr;            // capture_first_step
  PyObject* task_type = nullptr;          // asyncio.Task
  PyObject* task_factory = nullptr;       // the attribute's name
  PyObject* task_kw = nullptr;            // ("loop", "name")
  PyObject* name_kw = nullptr;            // ("name",)
  PyObject* current_tasks = nullptr;      // loop -> its running task, when asyncio keeps such a dict
  PyObject* held = nullptr;               // the set of the server's tasks not yet done
  PyObject* release_held = nullptr;       // held.discard
  PyObject* add_done_callback = nullptr;  // the attribute's name
  PyObject* done = nullptr;               // the attribute's name
};

PyObject* capture_first_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyMethodDef capture_def = {"call_soon",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&capture_first_step)),
                           METH_FASTCALL | METH_KEYWORDS, nullptr};

const Asyncio& asyncio_names() {
  static Asyncio names;
  if (!names.run) {
    py::Ref module = py::check(PyImport_ImportModule("asyncio"));
    py::Ref cancelled = py::check(PyObject_GetAttrString(module.get(), "CancelledError"));
    py::Ref current_task = py::check(PyObject_GetAttrString(module.get(), "current_task"));
    py::Ref globals = py::check(PyDict_New());
    py::check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    py::check_status(PyDict_SetItemString(globals.get(), "CancelledError", cancelled.get()));
    py::check(PyRun_String(kRunSource, Py_file_input, globals.get(), globals.get()));
    PyObject* run = PyDict_GetItemString(globals.get(), "run");  // borrowed
    if (!run) py::raise(PyExc_RuntimeError, "the task runner could not be made");
    names.call_soon = py::check(PyUnicode_InternFromString("call_soon")).release();
    names.create_task = py::check(PyUnicode_InternFromString("create_task")).release();
    names.context_run = py::check(PyUnicode_InternFromString("run")).release();
    names.context_kw = py::check(Py_BuildValue("(s)", "context")).release();
    names.capture = py::check(PyCFunction_New(&capture_def, nullptr)).release();
    names.task_type = py::check(PyObject_GetAttrString(module.get(), "Task")).release();
    names.task_factory = py::check(PyUnicode_InternFromString("_task_factory")).release();
    names.task_kw = py::check(Py_BuildValue("(ss)", "loop", "name")).release();
    names.name_kw = py::check(Py_BuildValue("(s)", "name")).release();
    py::Ref tasks = py::check(PyImport_ImportModule("asyncio.tasks"));
    py::Ref current_tasks = py::Ref::steal(PyObject_GetAttrString(tasks.get(), "_current_tasks"));
    PyErr_Clear();
    if (current_tasks && PyDict_CheckExact(current_tasks.get()))
      names.current_tasks = current_tasks.release();
    py::Ref held = py::check(PySet_New(nullptr));
    names.release_held = py::check(PyObject_GetAttrString(held.get(), "discard")).release();
    names.held = held.release();
    names.add_done_callback = py::check(PyUnicode_InternFromString("add_done_callback")).release();
    names.done = py::check(PyUnicode_InternFromString("done")).release();
    names.cancelled_error = cancelled.release();
    names.current_task = current_task.release();
    names.run = Py_NewRef(run);
  }
  return names;
}

// While a task is made, the loop's call_soon is this: the first call (the
// task scheduling its first step) is kept instead of scheduled; any other
// goes to the loop's own call_soon.
struct FirstStep {
  PyObject* loop = nullptr;  // set while capturing
  py::Ref callback;
  py::Ref context;
};
thread_local FirstStep t_first_step;

PyObject* capture_first_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  FirstStep& step = t_first_step;
  if (!step.loop) {
    PyErr_SetString(PyExc_RuntimeError, "call_soon outside of a task start");
    return nullptr;
  }
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const bool plain =
      nargs == 1 &&
      (nkw == 0 || (nkw == 1 && PyUnicode_Check(PyTuple_GET_ITEM(kwnames, 0)) &&
                    PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "context") == 0));
  if (!step.callback && plain) {
    step.callback = py::Ref::borrow(args[0]);
    step.context = nkw ? py::Ref::borrow(args[1]) : py::none();
    Py_RETURN_NONE;
  }
  py::Ref own = py::Ref::steal(
      PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(step.loop)), asyncio_names().call_soon));
  if (!own) return nullptr;
  std::vector<PyObject*> all;
  all.reserve(static_cast<std::size_t>(nargs + nkw + 1));
  all.push_back(step.loop);
  for (Py_ssize_t i = 0; i < nargs + nkw; ++i) all.push_back(args[i]);
  return PyObject_Vectorcall(own.get(), all.data(), static_cast<std::size_t>(nargs + 1), kwnames);
}

// loop.create_task(coroutine, name=name); without a task factory the task
// is made directly, as create_task would make it.
py::Ref new_task(PyObject* loop, PyObject* coroutine, PyObject* name) {
  const Asyncio& names = asyncio_names();
  py::Ref factory = py::Ref::steal(PyObject_GetAttr(loop, names.task_factory));
  if (factory && factory.get() == Py_None) {
    PyObject* args[] = {coroutine, loop, name};
    return py::Ref::steal(PyObject_Vectorcall(names.task_type, args, 1, names.task_kw));
  }
  PyErr_Clear();
  PyObject* args[] = {loop, coroutine, name};
  return py::Ref::steal(PyObject_VectorcallMethod(names.create_task, args, 2, names.name_kw));
}

// The loop itself holds its tasks only weakly: a task waiting for a future
// that nothing else reaches would be collected in mid-call. The server's
// tasks are held here until they are done.
void hold_until_done(PyObject* task) {
  const Asyncio& names = asyncio_names();
  py::check_status(PySet_Add(names.held, task));
  PyObject* args[] = {task, names.release_held};
  if (py::Ref::steal(PyObject_VectorcallMethod(names.add_done_callback, args, 2, nullptr))) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PySet_Discard(names.held, task);
  PyErr_Restore(type, value, traceback);
  py::throw_error_already_set();
}

// Whether `task` has its outcome; false when that cannot be told.
bool is_done(PyObject* task) noexcept {
  py::Ref done = py::Ref::steal(PyObject_CallMethodNoArgs(task, asyncio_names().done));
  const int is = done ? PyObject_IsTrue(done.get()) : -1;
  if (is < 0) PyErr_Clear();
  return is > 0;
}

// Whether a task of `loop` is running now.
bool in_task(PyObject* loop) {
  const Asyncio& names = asyncio_names();
  if (names.current_tasks) {
    PyObject* task = PyDict_GetItemWithError(names.current_tasks, loop);  // borrowed
    if (!task && PyErr_Occurred()) py::throw_error_already_set();
    return task != nullptr && task != Py_None;
  }
  py::Ref current = py::check(PyObject_CallOneArg(names.current_task, loop));
  return current.get() != Py_None;
}

// Makes a task of `coroutine` on `loop` and runs its first step at once,
// as the loop would run it in its next turn; the step is scheduled as
// usual inside another task, which it could not enter. A handler that ends
// without waiting is so answered in the turn that took its call.
void start_task(PyObject* loop, PyObject* coroutine, PyObject* name) {
  const Asyncio& names = asyncio_names();
  FirstStep& step = t_first_step;
  py::Ref task;
  if (PyObject_SetAttr(loop, names.call_soon, names.capture) < 0) {
    // A loop without an instance dict: its task starts in its next turn.
    PyErr_Clear();
    task = new_task(loop, coroutine, name);
    if (!task) py::throw_error_already_set();
    hold_until_done(task.get());
    return;
  }
  {
    step.loop = loop;
    task = new_task(loop, coroutine, name);
    step.loop = nullptr;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject_DelAttr(loop, names.call_soon) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
  py::Ref callback = std::move(step.callback);
  py::Ref context = std::move(step.context);
  if (!task) py::throw_error_already_set();
  if (callback && !in_task(loop)) {
    py::Ref stepped;
    if (context.get() == Py_None) {
      stepped = py::Ref::steal(PyObject_CallNoArgs(callback.get()));
    } else {
      PyObject* args[] = {context.get(), callback.get()};
      stepped = py::Ref::steal(PyObject_VectorcallMethod(names.context_run, args, 2, nullptr));
    }
    // A task that ended in its first step is held by nobody and given no
    // done callback: it leaves the loop nothing to do, and a call made in
    // a turn does not wake the loop's thread.
    if (stepped && is_done(task.get())) return;
    if (!stepped) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      try {
        hold_until_done(task.get());
      } catch (const py::ErrorAlreadySet&) {
        PyErr_Clear();
      }
      PyErr_Restore(type, value, traceback);
      py::throw_error_already_set();
    }
    hold_until_done(task.get());
    return;
  }
  hold_until_done(task.get());
  if (!callback) return;  // a task factory that schedules nothing
  // The loop's own call_soon again, as the task would have called it.
  PyObject* args[] = {loop, callback.get(), context.get()};
  const bool with_context = context.get() != Py_None;
  py::check(PyObject_VectorcallMethod(names.call_soon, args, 2, with_context ? names.context_kw : nullptr));
}

// The loop dropped the work: the outcome is a CancelledError.
void destroy_token(PyObject* capsule) noexcept {
  Token* token = token_of(capsule);
  if (!token) {
    PyErr_Clear();
    return;
  }
  if (!token->delivered) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    py::Ref cancelled;
    try {
      cancelled = py::check(PyObject_CallNoArgs(asyncio_names().cancelled_error));
    } catch (...) {
      cancelled = fetch_exception();
    }
    token->deliver_error(std::move(cancelled));
    PyErr_Restore(type, value, traceback);
  }
  delete token;
}

// finish(value, error): exactly one of the two is not None.
PyObject* finish(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
  Token* token = token_of(capsule);
  if (!token) return nullptr;
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "finish() takes 2 arguments");
    return nullptr;
  }
  if (args[1] != Py_None) {
    token->deliver_error(py::Ref::borrow(args[1]));
  } else {
    token->deliver(AwaitOutcome{py::SharedRef(py::Ref::borrow(args[0])), {}});
  }
  Py_RETURN_NONE;
}

PyMethodDef finish_def = {"korvane_await_finish",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&finish)), METH_FASTCALL,
                          nullptr};

}  // namespace

LoopInbox::LoopInbox() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) error_ = errno;
}

LoopInbox::~LoopInbox() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopInbox::post(UniqueJob job) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof(one));  // a full counter is still readable
  }
  return true;
}

void LoopInbox::drain() noexcept {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof(count));
  std::deque<UniqueJob> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
    wake_pending_ = false;
  }
  for (auto& job : jobs) job();
}

void LoopInbox::close() noexcept {
  std::deque<UniqueJob> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(jobs_);
}

bool is_cancellation(PyObject* exception) noexcept {
  try {
    const int is = PyObject_IsInstance(exception, asyncio_names().cancelled_error);
    if (is >= 0) return is > 0;
  } catch (...) {
  }
  PyErr_Clear();
  return false;
}

void await_on_this_loop(PyObject* loop, py::Ref awaitable, PyObject* name,
                        std::shared_ptr<Completion<std::string>> done, ReplyEncoder encode) noexcept {
  auto* token = new (std::nothrow) Token{std::move(done), std::move(encode), false};
  if (!token) return;  // the waiting task stays registered until shutdown
  py::Ref capsule = py::Ref::steal(PyCapsule_New(token, kTokenName, &destroy_token));
  if (!capsule) {
    token->deliver_error(fetch_exception());
    delete token;
    return;
  }
  try {
    const Asyncio& names = asyncio_names();
    py::Ref finish = py::check(PyCFunction_New(&finish_def, capsule.get()));
    PyObject* args[] = {awaitable.get(), finish.get()};
    py::Ref coroutine = py::check(PyObject_Vectorcall(names.run, args, 2, nullptr));
    start_task(loop, coroutine.get(), name);
  } catch (...) {
    token->deliver_error(fetch_exception());
  }
}

}  // namespace korvane::server
