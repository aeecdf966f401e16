#pragma once
// Per-thread asyncio loops. Every runtime thread owns one event loop that
// runs forever on a loop thread of its own ("korvane-python-loop"), started
// by the thread's start hook (or later, on demand) and stopped and joined by
// its stop hook. Coroutine handlers are driven on the loop of the worker
// that runs the connection task at that moment.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "python/boundary/deferred_release.hpp"

namespace korvane::server {

class LoopInbox;
class LoopThreadEnd;
class LoopTurn;

// An event loop, the contextvars context its work runs in, the inbox
// through which workers hand it calls, and the turns it lends its worker
// while parked (null when it lends none; `selector` is then null too).
struct LoopContext {
  py::SharedRef loop;
  py::SharedRef context;
  std::shared_ptr<LoopInbox> inbox;
  std::shared_ptr<LoopTurn> turn;
  py::SharedRef selector;
};

// The loops of one server. By default every worker owns one; a call
// whose worker's loop is busy may run on another worker's loop that is
// idle, so a handler blocked in a call back into its own server does not
// hold that call up. In the shared mode one loop runs every coroutine of
// the server, so that loop-bound objects can be shared between calls.
class LoopRegistry {
 public:
  explicit LoopRegistry(bool shared);
  ~LoopRegistry();
  LoopRegistry(const LoopRegistry&) = delete;
  LoopRegistry& operator=(const LoopRegistry&) = delete;

  bool shared() const noexcept { return shared_mode_; }

  // The workers' own loops, and how their threads end.
  void add(std::shared_ptr<const LoopContext> loop, std::shared_ptr<LoopThreadEnd> end);
  void remove(const LoopContext* loop) noexcept;
  std::vector<std::shared_ptr<const LoopContext>> loops() const;
  // The loops of workers that a stop left running in a handler (still
  // here, since only a worker's end removes its loop): stops them and
  // waits a while for their threads to end. Call without the lock.
  void stop_left_behind() noexcept;

  // The shared mode's loop: started by the first worker that needs it
  // (call without the interpreter lock), stopped once the runtime is gone.
  std::optional<std::string> ensure_shared() noexcept;
  std::shared_ptr<const LoopContext> shared_loop() const noexcept;
  void stop_shared() noexcept;

 private:
  struct Shared;
  const bool shared_mode_;
  mutable std::mutex mutex_;  // guards loops_ and shared_loop_
  std::vector<std::shared_ptr<const LoopContext>> loops_;
  std::vector<std::shared_ptr<LoopThreadEnd>> ends_;  // one per loop
  std::shared_ptr<const LoopContext> shared_loop_;
  std::mutex shared_mutex_;  // held while the shared loop starts or stops
  std::unique_ptr<Shared> shared_;
};

// Starts this thread's loop thread unless it has one (the shared loop in
// the shared mode). Call without the interpreter lock. The error is the
// text to report.
std::optional<std::string> ensure_current_worker_python_asyncio() noexcept;

// This thread's loop, or null when it has none.
std::shared_ptr<const LoopContext> current_worker_loop() noexcept;

// The other workers' loops of this thread's server (none in the shared
// mode).
std::vector<std::shared_ptr<const LoopContext>> other_worker_loops(const LoopContext* own);

// The hooks every runtime thread runs when it starts and just before it
// ends. They also keep the thread's Python thread state.
void asyncio_start_hook(std::shared_ptr<LoopRegistry> registry) noexcept;
void asyncio_stop_hook() noexcept;

}  // namespace korvane::server
