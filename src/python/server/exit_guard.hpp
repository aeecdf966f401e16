#pragma once
// Servers still running when the interpreter exits. Their threads take the
// interpreter lock from time to time, which a finalizing interpreter
// answers by ending the thread in mid-call. So at exit (an atexit hook,
// registered with the first serve) every live server is asked to stop, and
// the exit waits until their threads have ended. Ctrl+C ends the wait.

#include <memory>

#include "python/server/control.hpp"

namespace korvane::server {

// With the interpreter lock, before the server thread starts. Throws
// py::ErrorAlreadySet when the hook cannot be registered.
void track_live_server(const std::shared_ptr<ServerControl>& control);

// The server thread, as its last act.
void untrack_live_server(const ServerControl* control) noexcept;

}  // namespace korvane::server
