#include "python/server/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvane::server {
namespace {

void write_line(int fd, std::string_view text) noexcept {
  std::string line;
  try {
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
  } catch (...) {
    return;
  }
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void print_stdout_line(std::string_view text) noexcept { write_line(1, text); }
void print_stderr_line(std::string_view text) noexcept { write_line(2, text); }

}  // namespace korvane::server
