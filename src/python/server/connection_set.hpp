#pragma once
// The open connections of one server, so that stopping it can end them
// while their tasks are busy elsewhere.
//
// A stop shuts down at once every connection with no call in progress; a
// call in progress may still send its reply, after which its connection
// ends too. Whatever is left when the grace period is over is shut down
// regardless. Shutting down (not closing) a descriptor is safe while
// another thread waits on it: the wait ends with end of stream or an error,
// and the task that owns the socket closes it. The lock keeps the
// descriptor from being closed and reused under a shutdown.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace korvane::server {

class ConnectionSet {
  struct Entry {
    int fd;
    bool busy;
  };

 public:
  using Handle = std::list<Entry>::iterator;

  // Registers an accepted socket; nullopt once the server is stopping (the
  // caller closes the socket at once).
  std::optional<Handle> add(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    return entries_.insert(entries_.end(), Entry{fd, false});
  }

  // Before the socket is closed. Calls the room watcher, if any.
  void remove(Handle handle) noexcept {
    std::lock_guard lock(mutex_);
    entries_.erase(handle);
    if (entries_.empty()) changed_.notify_all();
    if (on_room_) on_room_();
  }

  std::size_t size() noexcept {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // `watch` runs, under the lock, each time a connection leaves the set; it
  // must only post work elsewhere. An empty function stops watching.
  void watch_room(std::function<void()> watch) noexcept {
    std::lock_guard lock(mutex_);
    on_room_ = std::move(watch);
  }

  // A request has arrived: false when the server is stopping, and the
  // connection ends without starting the call.
  bool begin_call(Handle handle) noexcept {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    handle->busy = true;
    return true;
  }

  // The reply has been sent: false when the server is stopping, and the
  // connection ends.
  bool end_call(Handle handle) noexcept {
    std::lock_guard lock(mutex_);
    handle->busy = false;
    return !stopping_;
  }

  // Refuses new connections and calls, and shuts down the idle ones.
  void stop() noexcept {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const Entry& entry : entries_)
      if (!entry.busy) ::shutdown(entry.fd, SHUT_RDWR);
  }

  // Waits until every connection has ended or `grace` has passed; then
  // shuts down the ones still open.
  void drain(std::chrono::steady_clock::duration grace) noexcept {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, grace, [&] { return entries_.empty(); });
    for (const Entry& entry : entries_) ::shutdown(entry.fd, SHUT_RDWR);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> entries_;
  bool stopping_ = false;
  std::function<void()> on_room_;
};

}  // namespace korvane::server
