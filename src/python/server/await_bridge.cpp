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

// Makes the reply from `outcome` and hands it over; an empty reply when it
// cannot be made (the worker answers then).
void deliver_outcome(Completion<std::string>& done, const ReplyEncoder& encode,
                     AwaitOutcome outcome) noexcept {
  std::string reply;
  try {
    reply = encode(std::move(outcome));
  } catch (...) {
  }
  done.complete(std::move(reply));
}

AwaitOutcome error_outcome(py::Ref exception) {
  if (!exception) exception = py::Ref::borrow(Py_None);
  return AwaitOutcome{{}, py::SharedRef(std::move(exception))};
}

// Lives in a capsule held by the done callback of a task that did not end
// in its first step; its destructor runs when the loop has let go of the
// callback, with the lock.
struct Token {
  std::shared_ptr<Completion<std::string>> done;
  ReplyEncoder encode;
  bool delivered = false;

  void deliver(AwaitOutcome outcome) noexcept {
    if (delivered) return;
    delivered = true;
    deliver_outcome(*done, encode, std::move(outcome));
  }
  void deliver_error(py::Ref exception) noexcept { deliver(error_outcome(std::move(exception))); }
};

Token* token_of(PyObject* capsule) noexcept {
  return static_cast<Token*>(PyCapsule_GetPointer(capsule, kTokenName));
}

// Process-wide, made once with the lock: `wait`, the asyncio names a task
// start needs, and the attribute names it looks up.
//
// `wait` makes a coroutine of an awaitable that is none (a future, an
// object with __await__), for a task to run.
constexpr const char* kWaitSource = R"(
async def wait(awaitable):
    return await awaitable
)";

struct Asyncio {
  PyObject* wait = nullptr;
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
  PyObject* result = nullptr;             // the attribute's name
};

PyObject* capture_first_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyMethodDef capture_def = {"call_soon",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&capture_first_step)),
                           METH_FASTCALL | METH_KEYWORDS, nullptr};

const Asyncio& asyncio_names() {
  static Asyncio names;
  if (!names.wait) {
    py::Ref module = py::check(PyImport_ImportModule("asyncio"));
    py::Ref cancelled = py::check(PyObject_GetAttrString(module.get(), "CancelledError"));
    py::Ref current_task = py::check(PyObject_GetAttrString(module.get(), "current_task"));
    py::Ref globals = py::check(PyDict_New());
    py::check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    py::check(PyRun_String(kWaitSource, Py_file_input, globals.get(), globals.get()));
    PyObject* wait = PyDict_GetItemString(globals.get(), "wait");  // borrowed
    if (!wait) py::raise(PyExc_RuntimeError, "the awaitable runner could not be made");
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
    names.result = py::check(PyUnicode_InternFromString("result")).release();
    names.cancelled_error = cancelled.release();
    names.current_task = current_task.release();
    names.wait = Py_NewRef(wait);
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

// A task and the context its steps run in (null when unknown).
struct StartedTask {
  py::Ref task;
  py::Ref context;
};

// Makes a task of `coroutine` on `loop` and runs its first step at once,
// as the loop would run it in its next turn; the step is scheduled as
// usual inside another task, which it could not enter. A handler that ends
// without waiting is so answered in the turn that took its call.
StartedTask start_task(PyObject* loop, PyObject* coroutine, PyObject* name) {
  const Asyncio& names = asyncio_names();
  FirstStep& step = t_first_step;
  py::Ref task;
  if (PyObject_SetAttr(loop, names.call_soon, names.capture) < 0) {
    // A loop without an instance dict: its task starts in its next turn.
    PyErr_Clear();
    task = new_task(loop, coroutine, name);
    if (!task) py::throw_error_already_set();
    return {std::move(task), {}};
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
  if (!callback) return {std::move(task), {}};  // a task factory that schedules nothing
  if (context.get() == Py_None) context.reset();
  if (in_task(loop)) {
    // The loop's own call_soon again, as the task would have called it.
    PyObject* args[] = {loop, callback.get(), context.get()};
    py::check(PyObject_VectorcallMethod(names.call_soon, args, 2, context ? names.context_kw : nullptr));
  } else if (!context) {
    py::check(PyObject_CallNoArgs(callback.get()));
  } else {
    PyObject* args[] = {context.get(), callback.get()};
    py::check(PyObject_VectorcallMethod(names.context_run, args, 2, nullptr));
  }
  return {std::move(task), std::move(context)};
}

// What the task ended with: its value, or the exception its result()
// raises (a CancelledError when it was cancelled), which so counts as
// retrieved.
AwaitOutcome outcome_of(PyObject* task) noexcept {
  try {
    py::Ref value = py::check(PyObject_CallMethodNoArgs(task, asyncio_names().result));
    return AwaitOutcome{py::SharedRef(std::move(value)), {}};
  } catch (...) {
    return error_outcome(fetch_exception());
  }
}

// Enters a task's context (when known) while it lives, so the reply is
// made, and a failure logged, where the handler ran.
class InContext {
 public:
  explicit InContext(PyObject* context) noexcept : context_(context) {
    if (context_ && PyContext_Enter(context_) < 0) {
      PyErr_Clear();
      context_ = nullptr;
    }
  }
  ~InContext() {
    if (context_ && PyContext_Exit(context_) < 0) PyErr_Clear();
  }
  InContext(const InContext&) = delete;
  InContext& operator=(const InContext&) = delete;

 private:
  PyObject* context_;
};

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

// The done callback of a task that waited: finish(task).
PyObject* finish(PyObject* capsule, PyObject* task) {
  Token* token = token_of(capsule);
  if (!token) return nullptr;
  token->deliver(outcome_of(task));
  Py_RETURN_NONE;
}

PyMethodDef finish_def = {"korvane_await_finish", &finish, METH_O, nullptr};

// The reply comes from the task's done callback, run in the task's
// context; the task is held until then.
void answer_when_done(const StartedTask& started, std::shared_ptr<Completion<std::string>> done,
                      ReplyEncoder encode) noexcept {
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
    py::Ref callback = py::check(PyCFunction_New(&finish_def, capsule.get()));
    hold_until_done(started.task.get());
    PyObject* args[] = {started.task.get(), callback.get(), started.context.get()};
    py::check(PyObject_VectorcallMethod(names.add_done_callback, args, 2,
                                        started.context ? names.context_kw : nullptr));
  } catch (...) {
    token->deliver_error(fetch_exception());
  }
}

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
  StartedTask started;
  try {
    // A coroutine is run by its task as it is; another awaitable is
    // awaited by a coroutine made for it.
    py::Ref coroutine = PyCoro_CheckExact(awaitable.get())
                            ? std::move(awaitable)
                            : py::check(PyObject_CallOneArg(asyncio_names().wait, awaitable.get()));
    started = start_task(loop, coroutine.get(), name);
  } catch (...) {
    return deliver_outcome(*done, encode, error_outcome(fetch_exception()));
  }
  // Ended in its first step: answered at once, and nothing is left for
  // the loop to do.
  if (!is_done(started.task.get())) return answer_when_done(started, std::move(done), std::move(encode));
  InContext in_task_context(started.context.get());
  deliver_outcome(*done, encode, outcome_of(started.task.get()));
}

}  // namespace korvane::server
