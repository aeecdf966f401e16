#pragma once
// Borrow flags for an object that Python threads share while some of them
// wait on the network with the interpreter lock released. Readers may
// overlap; a writer needs the object to itself and is refused, never
// blocked, so no thread ever waits for another while holding the lock.

#include <atomic>

#include "python/boundary/py.hpp"

namespace korvane::python {

class BorrowFlag {
 public:
  // >0: that many readers; -1: one writer.
  bool try_share() noexcept {
    int current = state_.load(std::memory_order_relaxed);
    do {
      if (current < 0) return false;
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }
  void unshare() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() noexcept {
    int expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unexclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<int> state_{0};
};

class SharedUse {
 public:
  explicit SharedUse(BorrowFlag& flag) : flag_(flag) {
    if (!flag.try_share()) py::raise(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedUse() { flag_.unshare(); }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveUse {
 public:
  explicit ExclusiveUse(BorrowFlag& flag) : flag_(flag) {
    if (!flag.try_exclusive()) py::raise(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveUse() { flag_.unexclusive(); }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace korvane::python
