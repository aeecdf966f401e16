#pragma once
// The server thread: binds the listener, accepts connections until a stop
// request or Ctrl+C, then shuts the runtime down. It never takes the
// interpreter lock.

#include <memory>
#include <string>

#include "python/server/runtime.hpp"
#include "python/server/snapshot.hpp"
#include "python/server/worker_asyncio.hpp"
#include "support/expected.hpp"

namespace korvane::server {

// Starts the detached server thread, which owns both from then on. On
// failure the error text is returned and both are handed back untouched.
struct ServerJob {
  std::shared_ptr<LoopRegistry> loops;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<AcceptCtx> ctx;
};
Expected<void, std::string> start_server_thread(std::unique_ptr<ServerJob>& job);

}  // namespace korvane::server
