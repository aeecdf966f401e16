#pragma once
// Turns at driving a worker's asyncio loop. The loop's own thread drives it
// and lets go only while it is parked in its selector, waiting for events.
// In such a pause the worker that owns the loop may take a turn: it runs a
// call's first step itself, with the loop as its running loop, and gives
// the turn back. A call whose coroutine ends without waiting is then
// answered by the worker that read it, without waking the loop's thread.
// The loop is only ever driven by one thread at a time, as asyncio needs.

#include <memory>
#include <mutex>

#include "python/boundary/py.hpp"

namespace korvane::server {

class LoopTurn {
 public:
  // The loop's thread, without the interpreter lock: takes the loop back,
  // waiting for a worker's turn to end.
  void hold() noexcept { mutex_.lock(); }
  // The loop's thread, holding the loop: parks in its selector.
  void park() noexcept { mutex_.unlock(); }
  // The loop's thread, holding the loop: no worker takes a turn any more.
  void close() noexcept { open_ = false; }

  // A worker: takes a turn if the loop's thread is parked and the loop is
  // still serving. Never waits.
  bool try_take() noexcept {
    if (!mutex_.try_lock()) return false;
    if (open_) return true;
    mutex_.unlock();
    return false;
  }
  void give_back() noexcept { mutex_.unlock(); }

 private:
  std::mutex mutex_;
  bool open_ = true;  // guarded by mutex_
};

// On the loop's thread with the interpreter lock, before the loop runs:
// makes its selector park while it waits, and returns the selector so that
// the loop's thread can undo it at the end (unpark_selector). The returned
// turn is held by the calling thread. Null for a loop that cannot lend
// turns (not a selector loop); it then runs as before.
struct ParkingSelector {
  std::shared_ptr<LoopTurn> turn;
  py::Ref selector;
};
ParkingSelector park_selector(PyObject* loop);
void unpark_selector(PyObject* selector) noexcept;

// On a worker, with the interpreter lock, in a turn it has taken. While
// it lives the loop is this thread's running loop, so a call made meanwhile
// runs as on the loop's thread; when it ends, the loop's thread is woken if
// the call left it something to do: ready callbacks or a new earliest
// timer. For the turn the loop takes this thread for its own, as asyncio's
// debug mode checks. lends() is false for a loop that keeps no record of
// its thread.
//
// Setting and clearing the running loop costs system calls, so a turn
// leaves it set for the next turn of the same loop; a plain handler must
// see none, and clear_running_loop() is called before it runs.
class TurnScope {
 public:
  explicit TurnScope(PyObject* loop);  // throws py::ErrorAlreadySet
  ~TurnScope();
  TurnScope(const TurnScope&) = delete;
  TurnScope& operator=(const TurnScope&) = delete;
  bool lends() const noexcept { return lends_; }

 private:
  PyObject* loop_;
  py::Ref earliest_;
  py::Ref owner_;  // the loop's own thread id, given back at the end
  bool lends_ = false;
};

// With the lock: this thread has no running loop any more (the one its
// last turn left set).
void clear_running_loop() noexcept;
// The same without the lock, when the thread's work ends.
void release_running_loop() noexcept;

}  // namespace korvane::server
