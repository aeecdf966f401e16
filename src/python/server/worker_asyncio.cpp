#include "python/server/worker_asyncio.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "python/server/await_bridge.hpp"
#include "python/server/invoke.hpp"
#include "python/server/loop_turn.hpp"
#include "python/server/output.hpp"
#include "python/server/python_thread.hpp"
#include "python/server/runtime.hpp"
#include "support/expected.hpp"

namespace korvane::server {
namespace {

// The kernel keeps 15 bytes of a thread name: "korvane-python-".
constexpr char kLoopThreadName[] = "korvane-python-loop";

// How long the tasks cancelled when a loop stops may take to end, and how
// long a runtime thread waits for its loop thread to finish.
constexpr std::chrono::seconds kCancelGrace{1};
constexpr std::chrono::seconds kLoopEndWait{3};

using StartMessage = Expected<std::shared_ptr<const LoopContext>, std::string>;

}  // namespace

// How a loop thread let go: it ended, or it abandoned tasks that would
// not end and stays, parked, until the process ends.
class LoopThreadEnd {
 public:
  enum State { Running, Ended, Abandoned };
  void set(State state) noexcept {
    std::lock_guard lock(mutex_);
    if (state_ == Running) state_ = state;
    changed_.notify_all();
  }
  State wait_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return state_ != Running; });
    return state_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = Running;
};

namespace {

struct WorkerPythonAsyncio {
  std::shared_ptr<const LoopContext> loop;
  std::thread thread;
  // Set by the loop thread when its own code failed outside Python.
  std::shared_ptr<std::string> fault;
  std::shared_ptr<LoopThreadEnd> end;
};

thread_local std::unique_ptr<WorkerPythonAsyncio> t_slot;

void set_thread_name() noexcept {
  char name[16] = {};
  for (std::size_t i = 0; i + 1 < sizeof(name) && kLoopThreadName[i]; ++i) name[i] = kLoopThreadName[i];
  pthread_setname_np(pthread_self(), name);
}

py::Ref call_method(PyObject* obj, const char* name) {
  return py::check(PyObject_CallMethod(obj, name, nullptr));
}

constexpr const char* kInboxName = "korvane.loop_inbox";

LoopInbox* inbox_of(PyObject* capsule) noexcept {
  auto* inbox = static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(capsule, kInboxName));
  return inbox ? inbox->get() : nullptr;
}

void destroy_inbox_capsule(PyObject* capsule) noexcept {
  delete static_cast<std::shared_ptr<LoopInbox>*>(PyCapsule_GetPointer(capsule, kInboxName));
  PyErr_Clear();
}

PyObject* drain_inbox(PyObject* capsule, PyObject*) {
  LoopInbox* inbox = inbox_of(capsule);
  if (!inbox) return nullptr;
  inbox->drain();
  Py_RETURN_NONE;
}

PyMethodDef drain_def = {"korvane_drain_inbox", &drain_inbox, METH_NOARGS, nullptr};

// The loop watches the inbox's descriptor.
void watch_inbox(PyObject* loop, const std::shared_ptr<LoopInbox>& inbox) {
  if (!inbox->valid()) {
    errno = inbox->error();
    PyErr_SetFromErrno(PyExc_OSError);
    py::throw_error_already_set();
  }
  auto* owner = new std::shared_ptr<LoopInbox>(inbox);
  py::Ref capsule = py::Ref::steal(PyCapsule_New(owner, kInboxName, &destroy_inbox_capsule));
  if (!capsule) {
    delete owner;
    py::throw_error_already_set();
  }
  py::Ref drain = py::check(PyCFunction_New(&drain_def, capsule.get()));
  py::check(PyObject_CallMethod(loop, "add_reader", "iO", inbox->fd(), drain.get()));
}

std::shared_ptr<const LoopContext> create_loop() {
  py::Ref asyncio = py::check(PyImport_ImportModule("asyncio"));
  py::Ref loop = call_method(asyncio.get(), "new_event_loop");
  py::check(PyObject_CallMethod(asyncio.get(), "set_event_loop", "O", loop.get()));
  py::Ref contextvars = py::check(PyImport_ImportModule("contextvars"));
  py::Ref context = call_method(contextvars.get(), "copy_context");
  auto inbox = std::make_shared<LoopInbox>();
  watch_inbox(loop.get(), inbox);
  ParkingSelector parking = park_selector(loop.get());
  return std::make_shared<const LoopContext>(
      LoopContext{py::SharedRef(std::move(loop)), py::SharedRef(std::move(context)), std::move(inbox),
                  std::move(parking.turn), py::SharedRef(std::move(parking.selector))});
}

// Once run_forever has returned: no more calls are taken.
void close_inbox(PyObject* loop, LoopInbox& inbox) noexcept {
  inbox.close();
  py::Ref removed = py::Ref::steal(PyObject_CallMethod(loop, "remove_reader", "i", inbox.fd()));
  PyErr_Clear();
}

// Prints the pending exception the interpreter's way (to sys.stderr,
// recording it as the last exception). A SystemExit is printed like any
// other: the interpreter's own printing would end the process from this
// thread.
void print_pending() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) return PyErr_PrintEx(1);
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyErr_Display(type, value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Clear();
}

// run_forever until the loop is stopped. A task that raises SystemExit or
// KeyboardInterrupt (what no handler should raise) ends run_forever with
// it; that is printed, and the loop goes on serving the other calls.
void run_until_stopped(PyObject* loop) {
  for (;;) {
    if (py::Ref::steal(PyObject_CallMethod(loop, "run_forever", nullptr))) return;
    const bool from_a_task =
        PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    print_pending();
    if (!from_a_task) return;
    py::Ref closed = py::Ref::steal(PyObject_CallMethod(loop, "is_closed", nullptr));
    if (!closed || closed.get() != Py_False) {
      PyErr_Clear();
      return;
    }
  }
}

// Cancels the tasks still pending on the loop (calls cut off by a stop,
// tasks a handler started) and runs the loop until they have all ended, or
// for the grace period at most. Returns the tasks that ignored their
// cancellation (none: an empty list).
py::Ref cancel_pending_tasks(PyObject* loop) {
  py::Ref asyncio = py::check(PyImport_ImportModule("asyncio"));
  py::Ref tasks = py::check(PyObject_CallMethod(asyncio.get(), "all_tasks", "O", loop));
  py::Ref pending = py::check(PySequence_Tuple(tasks.get()));
  py::Ref stubborn = py::check(PyList_New(0));
  if (PyTuple_GET_SIZE(pending.get()) == 0) return stubborn;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pending.get()); ++i)
    py::check(PyObject_CallMethod(PyTuple_GET_ITEM(pending.get(), i), "cancel", nullptr));
  // Gathered, so that what the tasks raised counts as retrieved.
  py::Ref gather = py::check(PyObject_GetAttrString(asyncio.get(), "gather"));
  py::Ref kwargs = py::check(Py_BuildValue("{s:O}", "return_exceptions", Py_True));
  py::Ref all = py::check(PyObject_Call(gather.get(), pending.get(), kwargs.get()));
  py::Ref wait = py::check(PyObject_GetAttrString(asyncio.get(), "wait"));
  py::Ref futures = py::check(Py_BuildValue("([O])", all.get()));
  py::Ref timeout =
      py::check(Py_BuildValue("{s:d}", "timeout", std::chrono::duration<double>(kCancelGrace).count()));
  py::Ref waited = py::check(PyObject_Call(wait.get(), futures.get(), timeout.get()));
  py::check(PyObject_CallMethod(loop, "run_until_complete", "O", waited.get()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pending.get()); ++i) {
    PyObject* task = PyTuple_GET_ITEM(pending.get(), i);
    py::Ref done = py::check(PyObject_CallMethod(task, "done", nullptr));
    if (!py::check_status(PyObject_IsTrue(done.get()))) py::check_status(PyList_Append(stubborn.get(), task));
  }
  return stubborn;
}

// After run_forever: pending tasks, asynchronous generators, the default
// executor, close. The first failure is printed and ends the cleanup.
// False when tasks ignored their cancellation: they are reported, and the
// loop is left as it is, with them.
bool close_loop(PyObject* loop) {
  try {
    py::Ref closed = call_method(loop, "is_closed");
    const int is_closed = py::check_status(PyObject_IsTrue(closed.get()));
    if (is_closed) return true;
    py::Ref stubborn = cancel_pending_tasks(loop);
    if (PyList_GET_SIZE(stubborn.get()) > 0) {
      py::Ref listed = py::check(PyObject_Repr(stubborn.get()));
      log_server_event("warning", "abandoned " + std::to_string(PyList_GET_SIZE(stubborn.get())) +
                                      " task(s) still running " + std::to_string(kCancelGrace.count()) +
                                      " s after they were cancelled at the stop: " +
                                      std::string(py::as_utf8(listed.get())));
      return false;
    }
    py::Ref gens = call_method(loop, "shutdown_asyncgens");
    py::check(PyObject_CallMethod(loop, "run_until_complete", "O", gens.get()));
    if (py::check_status(PyObject_HasAttrString(loop, "shutdown_default_executor"))) {
      py::Ref executor = call_method(loop, "shutdown_default_executor");
      py::check(PyObject_CallMethod(loop, "run_until_complete", "O", executor.get()));
    }
    call_method(loop, "close");
  } catch (const py::ErrorAlreadySet&) {
    print_pending();
  }
  return true;
}

// The loop's thread holds its loop from creation to the end, but while
// parked; then no worker takes a turn any more.
struct HeldLoop {
  const LoopContext& ctx;
  ~HeldLoop() {
    if (!ctx.turn) return;
    unpark_selector(ctx.selector.get());
    ctx.turn->close();
    ctx.turn->park();
  }
};

// The thread lets go of everything but what it holds, and sleeps until the
// process ends: it never takes the interpreter lock again.
[[noreturn]] void abandon(const LoopContext& ctx, LoopThreadEnd& end) noexcept {
  if (ctx.turn) {
    unpark_selector(ctx.selector.get());
    ctx.turn->park();
  }
  PyEval_SaveThread();
  end.set(LoopThreadEnd::Abandoned);
  for (;;) ::pause();
}

void run_loop(const LoopContext& ctx, LoopThreadEnd& end) {
  py::GilScope gil;
  PyObject* loop = ctx.loop.get();
  HeldLoop held{ctx};
  run_until_stopped(loop);
  if (ctx.turn) ctx.turn->close();
  close_inbox(loop, *ctx.inbox);
  if (!close_loop(loop)) abandon(ctx, end);
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio) {
    py::Ref module = py::Ref::steal(asyncio);
    py::Ref ignored = py::Ref::steal(PyObject_CallMethod(module.get(), "set_event_loop", "O", Py_None));
  }
  PyErr_Clear();
}

// Not noexcept: a finalizing interpreter ends a thread that waits for its
// lock by unwinding it (pthread_exit), which must pass through here.
void loop_thread_main(std::promise<StartMessage> sender, std::shared_ptr<std::string> fault,
                      std::shared_ptr<LoopThreadEnd> end) {
  set_thread_name();
  attach_python_thread();
  try {
    std::shared_ptr<const LoopContext> ctx;
    std::string error;
    {
      py::GilScope gil;
      try {
        ctx = create_loop();
      } catch (const py::ErrorAlreadySet&) {
        py::Ref exception = fetch_exception();
        error = display_text(exception.get());
      }
    }
    if (!ctx) {
      sender.set_value(StartMessage(Unexpected(std::move(error))));
    } else {
      sender.set_value(StartMessage(ctx));
      run_loop(*ctx, *end);
      py::GilScope gil;
      ctx.reset();
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    *fault = e.what();
  } catch (...) {
    *fault = "python loop thread panicked";
  }
  detach_python_thread();
  end->set(LoopThreadEnd::Ended);
}

}  // namespace

namespace {

// Starts a loop thread and waits until its loop runs.
Expected<std::unique_ptr<WorkerPythonAsyncio>, std::string> start_loop_thread() noexcept {
  try {
    std::promise<StartMessage> channel;
    std::future<StartMessage> started = channel.get_future();
    auto fault = std::make_shared<std::string>();
    auto end = std::make_shared<LoopThreadEnd>();
    std::thread thread;
    try {
      thread = std::thread(&loop_thread_main, std::move(channel), fault, end);
    } catch (const std::system_error& e) {
      return Unexpected("spawn python loop thread: " + e.code().message());
    }
    StartMessage message = [&]() -> StartMessage {
      try {
        return started.get();
      } catch (const std::future_error&) {
        return Unexpected(std::string());
      }
    }();
    if (!message) {
      if (message.error().empty()) {
        thread.join();
        return Unexpected(std::string("python loop thread exited before initialization"));
      }
      thread.detach();  // it ends by itself
      return Unexpected(std::move(message.error()));
    }
    return std::make_unique<WorkerPythonAsyncio>(
        WorkerPythonAsyncio{std::move(*message), std::move(thread), std::move(fault), std::move(end)});
  } catch (const std::exception& e) {
    return Unexpected(std::string(e.what()));
  }
}

// Asks the loop to stop, unless it is closed. Call without the lock. The
// error's text, or empty.
std::string request_loop_stop(const LoopContext& ctx) noexcept {
  std::string error;
  py::GilScope gil;
  PyObject* loop = ctx.loop.get();
  try {
    py::Ref closed = call_method(loop, "is_closed");
    if (!py::check_status(PyObject_IsTrue(closed.get()))) {
      py::Ref stop = py::check(PyObject_GetAttrString(loop, "stop"));
      py::check(PyObject_CallMethod(loop, "call_soon_threadsafe", "O", stop.get()));
    }
  } catch (const py::ErrorAlreadySet&) {
    py::Ref exception = fetch_exception();
    error = display_text(exception.get());
    if (error.empty()) error = "unknown error";
  }
  return error;
}

// Stops the loop and waits for its thread, at most kLoopEndWait. Call
// without the lock.
void stop_loop_thread(std::unique_ptr<WorkerPythonAsyncio> record) noexcept {
  if (!record) return;
  const std::string error = request_loop_stop(*record->loop);
  if (!error.empty()) {
    record->thread.detach();
    print_stderr_line("python asyncio worker shutdown error: " + error);
  } else {
    // Without the lock: the loop needs it to finish.
    const LoopThreadEnd::State state = record->end->wait_for(kLoopEndWait);
    if (state == LoopThreadEnd::Ended) {
      record->thread.join();
      if (!record->fault->empty())
        print_stderr_line("python asyncio worker shutdown error: " + *record->fault);
    } else {
      record->thread.detach();  // it ends with the process
      if (state == LoopThreadEnd::Running) {
        py::GilScope gil;
        log_server_event("warning", "an asyncio loop thread still busy " +
                                        std::to_string(kLoopEndWait.count()) +
                                        " s after the stop was left running");
      }
    }
  }
  py::GilScope gil;
  record.reset();
}

thread_local std::shared_ptr<LoopRegistry> t_registry;

}  // namespace

struct LoopRegistry::Shared {
  std::unique_ptr<WorkerPythonAsyncio> record;
};

LoopRegistry::LoopRegistry(bool shared) : shared_mode_(shared), shared_(std::make_unique<Shared>()) {}
LoopRegistry::~LoopRegistry() = default;

void LoopRegistry::add(std::shared_ptr<const LoopContext> loop, std::shared_ptr<LoopThreadEnd> end) {
  std::lock_guard lock(mutex_);
  ends_.reserve(loops_.size() + 1);
  loops_.push_back(std::move(loop));
  ends_.push_back(std::move(end));
}

void LoopRegistry::remove(const LoopContext* loop) noexcept {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (loops_[i].get() == loop) {
      loops_.erase(loops_.begin() + static_cast<std::ptrdiff_t>(i));
      ends_.erase(ends_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void LoopRegistry::stop_left_behind() noexcept {
  std::vector<std::shared_ptr<const LoopContext>> loops;
  std::vector<std::shared_ptr<LoopThreadEnd>> ends;
  {
    std::lock_guard lock(mutex_);
    loops.swap(loops_);
    ends.swap(ends_);
  }
  if (loops.empty()) return;
  attach_python_thread();
  for (const auto& loop : loops) {
    const std::string error = request_loop_stop(*loop);
    if (!error.empty()) print_stderr_line("python asyncio worker shutdown error: " + error);
  }
  // The threads stay their workers' to join; they are only waited for.
  const auto deadline = std::chrono::steady_clock::now() + kLoopEndWait;
  for (const auto& end : ends)
    end->wait_for(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  {
    py::GilScope gil;
    loops.clear();
  }
  detach_python_thread();
}

std::vector<std::shared_ptr<const LoopContext>> LoopRegistry::loops() const {
  std::lock_guard lock(mutex_);
  return loops_;
}

std::optional<std::string> LoopRegistry::ensure_shared() noexcept {
  std::lock_guard lock(shared_mutex_);
  if (shared_->record) return std::nullopt;
  auto started = start_loop_thread();
  if (!started) return std::move(started.error());
  shared_->record = std::move(*started);
  std::lock_guard loops_lock(mutex_);
  shared_loop_ = shared_->record->loop;
  return std::nullopt;
}

std::shared_ptr<const LoopContext> LoopRegistry::shared_loop() const noexcept {
  std::lock_guard lock(mutex_);
  return shared_loop_;
}

void LoopRegistry::stop_shared() noexcept {
  std::unique_ptr<WorkerPythonAsyncio> record;
  {
    std::lock_guard lock(shared_mutex_);
    record = std::move(shared_->record);
    std::lock_guard loops_lock(mutex_);
    shared_loop_.reset();
  }
  if (!record) return;
  attach_python_thread();
  stop_loop_thread(std::move(record));
  detach_python_thread();
}

std::optional<std::string> ensure_current_worker_python_asyncio() noexcept {
  LoopRegistry* registry = t_registry.get();
  if (registry && registry->shared()) return registry->ensure_shared();
  if (t_slot) return std::nullopt;
  auto started = start_loop_thread();
  if (!started) return std::move(started.error());
  t_slot = std::move(*started);
  if (registry && Runtime::on_worker_thread()) {
    try {
      registry->add(t_slot->loop, t_slot->end);
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::shared_ptr<const LoopContext> current_worker_loop() noexcept {
  LoopRegistry* registry = t_registry.get();
  if (registry && registry->shared()) return registry->shared_loop();
  return t_slot ? t_slot->loop : nullptr;
}

std::vector<std::shared_ptr<const LoopContext>> other_worker_loops(const LoopContext* own) {
  std::vector<std::shared_ptr<const LoopContext>> others;
  if (!t_registry || t_registry->shared()) return others;
  others = t_registry->loops();
  others.erase(
      std::remove_if(others.begin(), others.end(), [&](const auto& loop) { return loop.get() == own; }),
      others.end());
  return others;
}

void asyncio_start_hook(std::shared_ptr<LoopRegistry> registry) noexcept {
  attach_python_thread();
  t_registry = std::move(registry);
  // Only the workers run coroutines; in the shared mode they share one loop.
  if (t_registry && t_registry->shared() && !Runtime::on_worker_thread()) return;
  if (auto error = ensure_current_worker_python_asyncio())
    print_stderr_line("python asyncio worker init error: " + *error);
}

void asyncio_stop_hook() noexcept {
  release_running_loop();
  std::unique_ptr<WorkerPythonAsyncio> record = std::move(t_slot);
  if (record && t_registry) t_registry->remove(record->loop.get());
  t_registry.reset();
  stop_loop_thread(std::move(record));
  detach_python_thread();
}

}  // namespace korvane::server
