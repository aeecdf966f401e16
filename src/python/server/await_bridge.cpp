#include "python/server/await_bridge.hpp"

#include "python/object.hpp"
#include "python/server/invoke.hpp"

namespace korvane::server {
namespace {

constexpr const char* kTokenName = "korvane.await_token";

// Lives in a capsule referenced by the two callables scheduled on the
// loop; its destructor runs when the loop has let go of both, with the lock.
struct Token {
  std::shared_ptr<Completion<std::string>> done;
  ReplyEncoder encode;
  py::Ref awaitable;  // until the loop has wrapped it
  py::Ref loop;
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

// On the loop thread, in the loop's context.
PyObject* on_start(PyObject* capsule, PyObject*) {
  Token* token = token_of(capsule);
  if (!token) return nullptr;
  try {
    const Asyncio& names = asyncio_names();
    py::Ref awaitable = std::move(token->awaitable);
    py::Ref kwargs = py::check(Py_BuildValue("{s:O}", "loop", token->loop.get()));
    py::Ref args = py::check(PyTuple_Pack(1, awaitable.get()));
    py::Ref future = py::check(PyObject_Call(names.ensure_future, args.get(), kwargs.get()));
    py::Ref callback = py::check(PyCFunction_New(&done_def, capsule));
    py::check(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  } catch (const py::ErrorAlreadySet&) {
    token->deliver_error(fetch_exception());
  }
  Py_RETURN_NONE;
}

PyMethodDef start_def = {"korvane_await_start", &on_start, METH_NOARGS, nullptr};

}  // namespace

void run_awaitable_on_loop(const LoopContext& loop, py::Ref awaitable,
                           std::shared_ptr<Completion<std::string>> done, ReplyEncoder encode) {
  auto* token = new Token{std::move(done), std::move(encode), std::move(awaitable), loop.loop.ref(), false};
  py::Ref capsule = py::Ref::steal(PyCapsule_New(token, kTokenName, &destroy_token));
  if (!capsule) {
    token->delivered = true;  // the caller reports the failure
    delete token;
    py::throw_error_already_set();
  }
  py::Ref start = py::check(PyCFunction_New(&start_def, capsule.get()));
  py::Ref schedule = py::check(PyObject_GetAttrString(loop.loop.get(), "call_soon_threadsafe"));
  py::Ref args = py::check(PyTuple_Pack(1, start.get()));
  py::Ref kwargs = py::check(Py_BuildValue("{s:O}", "context", loop.context.get()));
  PyObject* handle = PyObject_Call(schedule.get(), args.get(), kwargs.get());
  if (!handle) {
    // Not scheduled: the caller reports this error, not a cancellation.
    token->delivered = true;
    py::throw_error_already_set();
  }
  Py_DECREF(handle);
}

}  // namespace korvane::server
