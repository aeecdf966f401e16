#pragma once
// Decoding a large value holds the interpreter lock for as long as it
// takes, and CPython hands the lock to a waiting thread only between
// bytecodes. A decoder running on a worker thread (the asyncio client's
// large replies) marks its thread with LendingLock; the decoder then lets
// go of the lock for a moment every kLendEvery values, so that the event
// loop's thread gets its turn within one switch interval.

#include <cstddef>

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

// Releases and takes back the lock when this thread lends it; a thread that
// waits for it longer than the switch interval gets it in between.
inline void lend_lock_now() noexcept {
  if (t_lending_lock) py::GilRelease let_others_run;
}

}  // namespace korvane::python
