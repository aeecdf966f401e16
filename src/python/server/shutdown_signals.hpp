#pragma once
// SIGINT and SIGTERM as a readable descriptor, for a process that stops its
// servers itself when told to: the supervisor of server processes and each
// of its children. While one is held, the two signals no longer reach the
// interpreter's handlers (no KeyboardInterrupt): a handler of our own
// writes one byte to a pipe, which the holder polls. A signal that was
// ignored when the holder began stays ignored.
//
// One holder per process at a time. Dropping it restores the handlers it
// replaced.

#include <signal.h>

#include <cstdint>

namespace korvane::server {

class ShutdownSignals {
 public:
  // Throws std::system_error when the pipe or a handler cannot be had, and
  // std::logic_error when another holder exists.
  ShutdownSignals();
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Readable once one of the signals came since the last take().
  int read_fd() const noexcept { return read_fd_; }
  // Empties the pipe; true when a signal had come.
  bool take() noexcept;

  // In a child just forked, with both signals blocked: a pipe of its own,
  // so that its signals are its own. The handlers stay installed (the
  // child never drops this object: it ends with _exit). Throws
  // std::system_error.
  void renew_in_child();

 private:
  void release() noexcept;

  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  bool replaced_int_ = false;
  bool replaced_term_ = false;
};

// Blocks SIGINT and SIGTERM on the calling thread while it lives: a child
// forked meanwhile starts with them blocked, and takes them once it has
// set itself up.
class ShutdownSignalsBlocked {
 public:
  ShutdownSignalsBlocked() noexcept;
  ~ShutdownSignalsBlocked();
  ShutdownSignalsBlocked(const ShutdownSignalsBlocked&) = delete;
  ShutdownSignalsBlocked& operator=(const ShutdownSignalsBlocked&) = delete;
  // The mask from before, for a child to go back to.
  const sigset_t& previous() const noexcept { return previous_; }

 private:
  sigset_t previous_;
};

}  // namespace korvane::server
