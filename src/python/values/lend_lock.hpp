#pragma once
// Decoding a large value holds the interpreter lock for as long as it
// takes, and CPython hands the lock to a waiting thread only between
// bytecodes; encoding one likewise. A decoder or encoder running on a worker
// thread (the asyncio client's large replies and requests) marks its thread
// with LendingLock; it then lets go of the lock for a moment every few
// milliseconds (looking at the clock every kLendEvery values), so that the
// event loop's thread gets its turn.

#include <chrono>
#include <cstddef>
#include <thread>

#include "python/boundary/py.hpp"

namespace korvane::python {

inline constexpr std::size_t kLendEvery = 8192;

inline thread_local bool t_lending_lock = false;

class LendingLock {
 public:
  LendingLock() noexcept : before_(t_lending_lock) { t_lending_lock = true; }
  ~LendingLock() { t_lending_lock = before_; }
  LendingLock(const LendingLock&) = delete;
  LendingLock& operator=(const LendingLock&) = delete;

 private:
  bool before_;
};

inline thread_local std::chrono::steady_clock::time_point t_last_lent{};

// When this thread lends the lock and has held it for a while, lets go of
// it for a moment. Letting go and taking it straight back would not do: a
// thread that waits for the lock asks for it only after a switch interval
// without any hand-over, and every retake counts as one, so the waiter
// would never get its turn. Sleeping while the lock is free lets it in.
inline void lend_lock_now() noexcept {
  if (!t_lending_lock) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - t_last_lent < std::chrono::milliseconds(2)) return;
  {
    py::GilRelease let_others_run;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  t_last_lent = std::chrono::steady_clock::now();
}

}  // namespace korvane::python
