#pragma once
// Servers still running when the interpreter exits. Their threads take the
// interpreter lock from time to time, which a finalizing interpreter
// answers by ending the thread in mid-call. So at exit (an atexit hook,
// registered with the first serve) every live server is asked to stop, and
// the exit waits until their threads have ended. Ctrl+C ends the wait.

#include <chrono>
#include <memory>

#include "python/server/control.hpp"

namespace korvane::server {

// With the interpreter lock, before the server thread starts. Throws
// py::ErrorAlreadySet when the hook cannot be registered.
void track_live_server(const std::shared_ptr<ServerControl>& control);

// The server thread, as its last act.
void untrack_live_server(const ServerControl* control) noexcept;

// Whether any server thread of this process has not ended yet.
bool any_live_server() noexcept;

// With the interpreter lock: asks every live server to stop and waits for
// their threads to end, at most `timeout`; false when some are still
// running then. Signal handlers run meanwhile; one that raises ends the
// wait with py::ErrorAlreadySet.
bool stop_live_servers(std::chrono::steady_clock::duration timeout);

}  // namespace korvane::server
