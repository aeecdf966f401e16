#include "python/server/await_bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "python/object.hpp"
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

// Process-wide, made once with the lock: `start`, which runs a call's
// coroutine in a task of its own on `loop`, and asyncio.CancelledError.
//
// `run` awaits the handler's awaitable inside the task and hands the
// outcome to `finish`. A cancellation is handed over and raised again, so
// the task ends cancelled; any other exception ends with the call it
// failed.
//
// A new task's first step would wait for the loop's next turn. `start`
// runs it at once when it is the last callback the loop has scheduled, as
// the loop would run it: a handler that ends without waiting is answered
// in the turn that took its call. Never inside another task, which the
// step could not enter.
constexpr const char* kStartSource = R"(
async def run(awaitable, finish):
    try:
        value = await awaitable
    except BaseException as error:
        finish(None, error)
        if isinstance(error, CancelledError):
            raise
    else:
        finish(value, None)

def start(loop, awaitable, finish):
    task = loop.create_task(run(awaitable, finish))
    ready = getattr(loop, "_ready", None)
    if type(ready) is deque and ready and current_task(loop) is None:
        step = ready[-1]
        if getattr(getattr(step, "_callback", None), "__self__", None) is task and hasattr(step, "_run"):
            ready.pop()._run()
)";

struct Asyncio {
  PyObject* start = nullptr;
  PyObject* cancelled_error = nullptr;
};

const Asyncio& asyncio_names() {
  static Asyncio names;
  if (!names.start) {
    py::Ref module = py::check(PyImport_ImportModule("asyncio"));
    py::Ref cancelled = py::check(PyObject_GetAttrString(module.get(), "CancelledError"));
    py::Ref current_task = py::check(PyObject_GetAttrString(module.get(), "current_task"));
    py::Ref collections = py::check(PyImport_ImportModule("collections"));
    py::Ref deque = py::check(PyObject_GetAttrString(collections.get(), "deque"));
    py::Ref globals = py::check(PyDict_New());
    py::check_status(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    py::check_status(PyDict_SetItemString(globals.get(), "CancelledError", cancelled.get()));
    py::check_status(PyDict_SetItemString(globals.get(), "deque", deque.get()));
    py::check_status(PyDict_SetItemString(globals.get(), "current_task", current_task.get()));
    py::check(PyRun_String(kStartSource, Py_file_input, globals.get(), globals.get()));
    PyObject* start = PyDict_GetItemString(globals.get(), "start");  // borrowed
    if (!start) py::raise(PyExc_RuntimeError, "the task starter could not be made");
    names.cancelled_error = cancelled.release();
    names.start = Py_NewRef(start);
  }
  return names;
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

void await_on_this_loop(PyObject* loop, py::Ref awaitable, std::shared_ptr<Completion<std::string>> done,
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
    py::Ref finish = py::check(PyCFunction_New(&finish_def, capsule.get()));
    PyObject* args[] = {loop, awaitable.get(), finish.get()};
    py::check(PyObject_Vectorcall(names.start, args, 3, nullptr));
  } catch (...) {
    token->deliver_error(fetch_exception());
  }
}

}  // namespace korvane::server
