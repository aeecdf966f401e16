#pragma once
// run_awaitable_on_loop: hands a Python awaitable from a runtime worker to
// an asyncio loop running on another thread, and the reply made from its
// outcome back. The worker's coroutine waits on a Completion; no thread
// blocks meanwhile.

#include <functional>
#include <memory>
#include <string>

#include "python/deferred_release.hpp"
#include "python/server/runtime.hpp"
#include "python/server/worker_asyncio.hpp"

namespace korvane::server {

// Exactly one of the two is set.
struct AwaitOutcome {
  py::SharedRef value;
  py::SharedRef error;  // the exception object
};

// Makes the reply from the outcome, on the loop's thread with the lock held.
// It must not throw.
using ReplyEncoder = std::function<std::string(AwaitOutcome)>;

// With the lock held. Schedules, through the loop's call_soon_threadsafe
// and in the loop's context, asyncio.ensure_future(awaitable) and a done
// callback that completes `done` with what `encode` makes of the value or
// the exception. If the loop drops the work without an outcome, the
// outcome is an asyncio.CancelledError. Throws py::ErrorAlreadySet when
// nothing could be scheduled (`done` is then left alone).
void run_awaitable_on_loop(const LoopContext& loop, py::Ref awaitable,
                           std::shared_ptr<Completion<std::string>> done, ReplyEncoder encode);

}  // namespace korvane::server
