#pragma once
// Ctrl+C for every running accept loop. A process-wide SIGINT handler,
// installed on first use, writes one byte to the pipe of every registered
// listener and then calls the handler it replaced (the interpreter's, which
// raises KeyboardInterrupt), so the interpreter still sees Ctrl+C.
//
// A listener's read end becomes readable at the first SIGINT after it
// registered and stays readable: a Ctrl+C between two waits is not lost.

#include <signal.h>

#include <optional>
#include <string>

namespace korvane::server {

// Blocks the asynchronous signals on this thread while it lives, so that
// threads created meanwhile inherit the mask. The server's threads never
// receive Ctrl+C themselves: the kernel delivers it to a thread of the
// interpreter, and the interpreter's main thread is interrupted as it would
// be without a server.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() noexcept;
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

class CtrlCListener {
 public:
  // Installs the handler if another one has replaced it (or none was
  // installed yet) and registers a new pipe. nullopt when no pipe or slot
  // could be had; the server then runs without a Ctrl+C wait.
  static std::optional<CtrlCListener> open() noexcept;

  CtrlCListener(CtrlCListener&& other) noexcept;
  CtrlCListener& operator=(CtrlCListener&&) = delete;
  ~CtrlCListener();

  // Readable once Ctrl+C has been pressed; owned by this listener.
  int read_fd() const noexcept { return read_fd_; }

 private:
  CtrlCListener(int slot, int read_fd, int write_fd) noexcept
      : slot_(slot), read_fd_(read_fd), write_fd_(write_fd) {}

  int slot_ = -1;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace korvane::server
