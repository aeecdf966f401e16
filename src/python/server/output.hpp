#pragma once
// The server's diagnostic lines. Each goes straight to file descriptor 1 or
// 2 as one write of the whole line, never through sys.stdout/sys.stderr, so
// that lines from different threads do not interleave.

#include <string_view>

namespace korvane::server {

void print_stdout_line(std::string_view text) noexcept;
void print_stderr_line(std::string_view text) noexcept;

}  // namespace korvane::server
