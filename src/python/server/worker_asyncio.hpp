#pragma once
// Per-thread asyncio loops. Every runtime thread owns one event loop that
// runs forever on a loop thread of its own ("korvane-python-loop"), started
// by the thread's start hook (or later, on demand) and stopped and joined by
// its stop hook. Coroutine handlers are driven on the loop of the worker
// that runs the connection task at that moment.

#include <memory>
#include <optional>
#include <string>

#include "python/boundary/deferred_release.hpp"

namespace korvane::server {

class LoopInbox;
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

// Starts this thread's loop thread unless it has one. Call without the
// interpreter lock. The error is the text to report.
std::optional<std::string> ensure_current_worker_python_asyncio() noexcept;

// This thread's loop, or null when it has none.
std::shared_ptr<const LoopContext> current_worker_loop() noexcept;

// The hooks every runtime thread runs when it starts and just before it
// ends. They also keep the thread's Python thread state.
void asyncio_start_hook() noexcept;
void asyncio_stop_hook() noexcept;

}  // namespace korvane::server
