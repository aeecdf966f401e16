#pragma once
// The server's diagnostic lines and the record of failed handlers.
//
// Lines go through sys.stdout and sys.stderr, so that the application can
// redirect or capture them; each is written and flushed as one call with
// the interpreter lock held, so lines from different threads do not
// interleave. Once the interpreter is finalising, or when the stream is
// None, a line goes straight to file descriptor 1 or 2 instead.

#include <string_view>

#include "python/boundary/py.hpp"

namespace korvane::server {

// Any thread, with or without the interpreter lock.
void print_stdout_line(std::string_view text) noexcept;
void print_stderr_line(std::string_view text) noexcept;

// With the lock: reports `exception`, raised by the handler of `method`,
// to the logger "korvane.server" at ERROR with its traceback. A failure to
// log is dropped.
void log_handler_failure(std::string_view method, PyObject* exception) noexcept;

// With the lock: `text` to the logger "korvane.server" at `level` ("info",
// "warning", "error"), with the traceback of `exception` when given. A
// failure to log writes the text to standard error instead.
void log_server_event(const char* level, std::string_view text, PyObject* exception = nullptr) noexcept;

// Any thread: log_server_event at INFO or WARNING, taking the lock when
// needed; nothing once the interpreter is finalising.
void log_server_info(std::string_view text) noexcept;
void log_server_warning(std::string_view text) noexcept;

}  // namespace korvane::server
