#pragma once
// The bridge between the runtime's workers and their asyncio loops. A
// worker makes a coroutine-function call itself in a turn of its loop
// (loop_turn.hpp) when the loop's thread is parked, or else hands it to the
// loop's inbox without the interpreter lock. Either way the coroutine runs
// in a task, whose first step is taken at once. The reply is encoded when
// the task ends, in its context, and handed back through a Completion: at
// once when it ends in that first step, else by its done callback on the
// loop's thread. No thread blocks meanwhile.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "python/boundary/deferred_release.hpp"
#include "python/server/runtime.hpp"

namespace korvane::server {

// Exactly one of the two is set.
struct AwaitOutcome {
  py::SharedRef value;
  py::SharedRef error;  // the exception object
};

// Makes the reply from the outcome, on the loop's thread with the lock held.
using ReplyEncoder = std::function<std::string(AwaitOutcome)>;

// Jobs waiting to run on one loop's thread. Any thread may post; the loop
// watches the inbox's descriptor and runs every job posted since its last
// turn in one callback, so a burst of calls costs one wake-up.
class LoopInbox {
 public:
  LoopInbox();  // check valid(): the descriptor may not be had
  ~LoopInbox();
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;

  bool valid() const noexcept { return fd_ >= 0; }
  // Why the descriptor could not be had (errno).
  int error() const noexcept { return error_; }
  // Readable while jobs wait.
  int fd() const noexcept { return fd_; }

  // Any thread, no lock needed. False once the inbox is closed.
  bool post(UniqueJob job);
  // On the loop's thread with the lock: runs the waiting jobs.
  void drain() noexcept;
  // No more posts; jobs still waiting are dropped without running.
  void close() noexcept;

 private:
  int fd_ = -1;
  int error_ = 0;
  std::mutex mutex_;
  std::deque<UniqueJob> jobs_;
  bool wake_pending_ = false;
  bool closed_ = false;
};

// With the lock: whether `exception` is an asyncio.CancelledError, as for a
// task the server cancelled when it stopped.
bool is_cancellation(PyObject* exception) noexcept;

// With the lock, on `loop`'s thread or in a turn of it: awaits `awaitable`
// in a task of its own named `name` (loop.create_task), whose first step
// runs before this returns, and when the task ends completes `done` with
// what `encode` makes of its value or exception. A task the loop drops
// without an outcome counts as raising asyncio.CancelledError. Never throws.
void await_on_this_loop(PyObject* loop, py::Ref awaitable, PyObject* name,
                        std::shared_ptr<Completion<std::string>> done, ReplyEncoder encode) noexcept;

}  // namespace korvane::server
