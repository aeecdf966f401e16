/*
 * Rate-limits connection-error warnings: report keys each text by its prefix before the first
 * digit, logs at most one per kind per second and counts the rest along with the latest text, and
 * flush logs the leftover counts. Lines are logged only after the mutex is released.
 */
#include "python/server/error_throttle.hpp"

#include <utility>
#include <vector>

#include "python/boundary/deferred_release.hpp"
#include "python/server/output.hpp"

namespace korvane::server {
namespace {

constexpr std::size_t kMaxKeyLength = 80;

std::string kind_of(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && end < kMaxKeyLength && !(text[end] >= '0' && text[end] <= '9')) ++end;
  return std::string(text.substr(0, end));
}

void log_warning(const std::string& text) noexcept {
  if (py::interpreter_finalizing()) return;
  // Logs directly when the caller already holds the interpreter lock, otherwise takes it for the
  // call; nothing is logged once the interpreter finalizes.
  if (PyGILState_Check()) return log_server_event("warning", text);
  py::GilScope gil;
  log_server_event("warning", text);
}

}  // namespace

void ErrorThrottle::report(std::string_view text) noexcept {
  std::string line;
  try {
    std::string key = kind_of(text);
    const auto now = Clock::now();
    std::size_t held_back = 0;
    {
      std::lock_guard lock(mutex_);
      // Past 64 kinds, every new kind shares the empty key.
      if (kinds_.size() >= kMaxKinds && kinds_.find(key) == kinds_.end()) key.clear();
      Kind& kind = kinds_[key];
      // A zero last_logged means never logged, so the first of a kind always goes out.
      if (kind.last_logged != Clock::time_point{} && now - kind.last_logged < std::chrono::seconds(1)) {
        ++kind.held_back;
        kind.latest.assign(text);
        return;
      }
      kind.last_logged = now;
      held_back = std::exchange(kind.held_back, 0);
    }
    line = "connection error: ";
    line.append(text);
    if (held_back > 0)
      line += " (and " + std::to_string(held_back) + " more of this kind not logged since the last)";
  } catch (...) {
    return;
  }
  log_warning(line);
}

void ErrorThrottle::flush() noexcept {
  std::vector<std::string> lines;
  try {
    std::lock_guard lock(mutex_);
    for (auto& [key, kind] : kinds_) {
      if (kind.held_back == 0) continue;
      lines.push_back("connection error: " + std::to_string(kind.held_back) +
                      " more of this kind not logged, the last: " + kind.latest);
      kind.held_back = 0;
    }
  } catch (...) {
  }
  for (const auto& line : lines) log_warning(line);
}

}  // namespace korvane::server
