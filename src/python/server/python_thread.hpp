#pragma once
// Runtime threads keep one Python thread state from their start hook to
// their stop hook, so that each later GilScope only takes the lock instead
// of creating and destroying a thread state per call.

namespace korvane::server {

void attach_python_thread() noexcept;
void detach_python_thread() noexcept;

}  // namespace korvane::server
