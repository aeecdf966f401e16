#pragma once
// The state a ThriftServer object shares with the servers it starts: the
// `running` flag, the bound port, the stop signal, and how the latest
// serve's bind went.
//
// Every serve begins a new generation, and only one serve of an object is
// starting at a time. stop() requests a stop of every generation begun so
// far and wakes the accept loops waiting for it. The request is
// remembered, so a stop that comes before the listener is bound still ends
// that server, while a server started after the stop() is not affected by
// it. Only the generation that set `running` clears it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <string>

namespace korvane::server {

// A failed bind: the system error number (0 when there is none, as for a
// name that does not resolve) and the text.
struct BindFailure {
  int error_number = 0;
  std::string text;
};

class ServerControl {
 public:
  using Waker = std::function<void()>;
  using WakerHandle = std::list<Waker>::iterator;
  using Clock = std::chrono::steady_clock;

  bool running() const noexcept { return running_.load(std::memory_order_acquire); }
  std::uint16_t port() const noexcept { return port_.load(std::memory_order_acquire); }

  // serve(): the new generation, or 0 while a server runs or another serve
  // is still starting one.
  std::uint64_t begin_serve() {
    std::lock_guard lock(mutex_);
    if (running() || starting_) return 0;
    starting_ = true;
    bind_ = Bind{};
    return ++generation_;
  }

  // serve(): waits until the accept loop of `generation` has bound its
  // listener (nullopt) or failed to (the failure), at most until
  // `deadline`; a timeout is a failure with an empty text. Leaves the
  // starting state only when the outcome is known.
  std::optional<std::optional<BindFailure>> wait_bound(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return bind_.done; })) return std::nullopt;
    return bind_.failure;
  }
  // serve(): the starting state ends, whatever the outcome.
  void end_start() {
    std::lock_guard lock(mutex_);
    starting_ = false;
    changed_.notify_all();
  }

  // A server thread of this object starts, or has ended (its runtime shut
  // down, its handlers released).
  void thread_started() {
    std::lock_guard lock(mutex_);
    ++threads_;
  }
  void thread_ended() noexcept {
    std::lock_guard lock(mutex_);
    --threads_;
    changed_.notify_all();
  }

  // wait(): true once no server of this object is starting or running and
  // all their threads have ended; false at `deadline`.
  bool wait_stopped(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return threads_ == 0 && !starting_; });
  }

  // Around fork(): the state is consistent while the lock is held.
  void lock_for_fork() noexcept { mutex_.lock(); }
  void unlock_after_fork() noexcept { mutex_.unlock(); }
  // In the child, instead of unlock_after_fork(): the child has none of
  // the parent's server threads, so this object serves nothing there. The
  // lock and the condition may have had waiters that the child does not
  // have, so both are made anew; the wakers would post to event loops of
  // threads that do not exist, and are left unrun and unreleased.
  void forget_after_fork() noexcept {
    new (&mutex_) std::mutex();
    new (&changed_) std::condition_variable();
    new std::list<Waker>(std::move(wakers_));
    wakers_ = {};
    running_.store(false);
    port_.store(0);
    stopped_through_ = generation_;
    starting_ = false;
    bind_ = Bind{};
    open_listeners_ = 0;
    threads_ = 0;
  }

  // The accept loop could not bind. Ignored once `generation` has an
  // outcome.
  void bind_failed(std::uint64_t generation, BindFailure failure) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || bind_.done) return;
    bind_.done = true;
    bind_.failure = std::move(failure);
    changed_.notify_all();
  }

  // The accept loop has bound its listener to `port`: sets `running`
  // unless a stop came first (then false). Either way the listener counts
  // as open until listener_closed().
  bool enter_listening(std::uint64_t generation, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    ++open_listeners_;
    const bool listening = stopped_through_ < generation;
    if (listening) {
      running_.store(true, std::memory_order_release);
      port_.store(port, std::memory_order_release);
    }
    if (generation == generation_) bind_.done = true;
    changed_.notify_all();
    return listening;
  }

  void listener_closed() {
    std::lock_guard lock(mutex_);
    --open_listeners_;
    changed_.notify_all();
  }

  // stop(): clears `running`, remembers the request, wakes every waiter.
  void request_stop() {
    std::lock_guard lock(mutex_);
    running_.store(false, std::memory_order_release);
    port_.store(0, std::memory_order_release);
    stopped_through_ = generation_;
    for (auto& wake : wakers_) wake();
  }

  bool stop_requested(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return stopped_through_ >= generation;
  }

  // stop(): waits, at most `timeout`, until no listener of this object is
  // open, so that the port can be bound again at once.
  void wait_listeners_closed(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return open_listeners_ == 0; });
  }

  // When the accept loop ends: clears `running` unless a newer server owns
  // it by now.
  void leave(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation_ != generation) return;
    running_.store(false, std::memory_order_release);
    port_.store(0, std::memory_order_release);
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
  struct Bind {
    bool done = false;
    std::optional<BindFailure> failure;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint16_t> port_{0};
  std::uint64_t generation_ = 0;
  std::uint64_t stopped_through_ = 0;
  bool starting_ = false;
  Bind bind_;
  int open_listeners_ = 0;
  int threads_ = 0;
  std::list<Waker> wakers_;
};

}  // namespace korvane::server
