#pragma once
// Connection-level errors of one server (oversized frames, bad versions,
// undecodable requests), logged to the "korvane.server" logger at WARNING
// at most once a second per kind, so that a flood of bad connections
// cannot flood the log. The ones held back meanwhile are counted; the
// count goes with the next one of that kind logged, and with a last line
// when the server stops. A kind is the text before its first digit
// ("frame of ", "Bad version: 0x", "Invalid type: ").

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane::server {

class ErrorThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Any thread, with or without the interpreter lock.
  void report(std::string_view text) noexcept;
  // When the server has stopped: logs the counts still held back.
  void flush() noexcept;

 private:
  struct Kind {
    Clock::time_point last_logged{};
    std::size_t held_back = 0;
    std::string latest;  // the last one held back
  };
  static constexpr std::size_t kMaxKinds = 64;  // beyond: one kind for the rest

  std::mutex mutex_;
  std::unordered_map<std::string, Kind> kinds_;
};

}  // namespace korvane::server
