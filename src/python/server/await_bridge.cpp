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

// Lives in a capsule referenced by the task's done callback; its
// destructor runs when the loop has let go of it, with the lock.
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

// Process-wide, looked up once with the lock: asyncio.ensure_future and
// asyncio.CancelledError.
struct Asyncio {
  PyObject* ensure_future = nullptr;
  PyObject* cancelled_error = nullptr;
};

const Asyncio& asyncio_names() {
  static Asyncio names;
  if (!names.ensure_future) {
    py::Ref module = py::check(PyImport_ImportModule("asyncio"));
    py::Ref ensure = py::check(PyObject_GetAttrString(module.get(), "ensure_future"));
    py::Ref cancelled = py::check(PyObject_GetAttrString(module.get(), "CancelledError"));
    names.cancelled_error = cancelled.release();
    names.ensure_future = ensure.release();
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

PyObject* on_done(PyObject* capsule, PyObject* future) {
  Token* token = token_of(capsule);
  if (!token) return nullptr;
  py::Ref result = py::Ref::steal(PyObject_CallMethod(future, "result", nullptr));
  if (result) {
    token->deliver(AwaitOutcome{py::SharedRef(std::move(result)), {}});
  } else {
    token->deliver_error(fetch_exception());
  }
  Py_RETURN_NONE;
}

PyMethodDef done_def = {"korvane_await_done", &on_done, METH_O, nullptr};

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
    py::Ref kwargs = py::check(Py_BuildValue("{s:O}", "loop", loop));
    py::Ref args = py::check(PyTuple_Pack(1, awaitable.get()));
    py::Ref future = py::check(PyObject_Call(names.ensure_future, args.get(), kwargs.get()));
    py::Ref callback = py::check(PyCFunction_New(&done_def, capsule.get()));
    py::check(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  } catch (...) {
    token->deliver_error(fetch_exception());
  }
}

}  // namespace korvane::server
