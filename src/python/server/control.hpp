#pragma once
// The state a ThriftServer object shares with the servers it starts: the
// `running` flag and the stop signal.
//
// Every serve begins a new generation. stop() requests a stop of every
// generation begun so far and wakes the accept loops waiting for it. The
// request is remembered, so a stop that comes before the listener is bound
// or between two passes of the accept loop still ends that server, while a
// server started after the stop() is not affected by it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace korvane::server {

class ServerControl {
 public:
  using Waker = std::function<void()>;
  using WakerHandle = std::list<Waker>::iterator;

  bool running() const noexcept { return running_.load(std::memory_order_acquire); }

  // serve(): the number of the new server's generation.
  std::uint64_t begin_serve() {
    std::lock_guard lock(mutex_);
    return ++generation_;
  }

  // stop(): clears `running`, remembers the request, wakes every waiter.
  void request_stop() {
    std::lock_guard lock(mutex_);
    running_.store(false, std::memory_order_release);
    stopped_through_ = generation_;
    for (auto& wake : wakers_) wake();
  }

  bool stop_requested(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return stopped_through_ >= generation;
  }

  // After binding: sets `running` unless a stop came first (then false).
  bool enter_listening(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (stopped_through_ >= generation) return false;
    running_.store(true, std::memory_order_release);
    return true;
  }

  // When the accept loop ends: clears `running` unless a newer server owns
  // it by now.
  void leave(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation_ == generation) running_.store(false, std::memory_order_release);
  }

  // `wake` runs under the lock on the thread that calls stop(); it must
  // only post work elsewhere.
  WakerHandle add_waker(Waker wake) {
    std::lock_guard lock(mutex_);
    return wakers_.insert(wakers_.end(), std::move(wake));
  }
  void remove_waker(WakerHandle handle) noexcept {
    std::lock_guard lock(mutex_);
    wakers_.erase(handle);
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> running_{false};
  std::uint64_t generation_ = 0;
  std::uint64_t stopped_through_ = 0;
  std::list<Waker> wakers_;
};

}  // namespace korvane::server
