/*
 * Turns SIGINT and SIGTERM into bytes on a non-blocking pipe: the handler writes to the descriptor
 * kept in a global atomic, and take() drains the read end. A process-wide flag allows one holder,
 * whose constructor saves the previous handlers and whose release() restores them and closes the
 * pipe. renew_in_child swaps in a fresh pipe after a fork, while ShutdownSignalsBlocked keeps both
 * signals masked.
 */
#include "python/server/shutdown_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace korvane::server {
namespace {

// The handler touches only these (lock-free atomics) and write(2).
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_held{false};

// Saves and restores errno, so the thread the signal interrupted sees no change from the write.
void on_shutdown_signal(int) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);  // a full pipe is already readable
  }
  errno = saved_errno;
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

void open_pipe(int& read_fd, int& write_fd) {
  int fds[2];
  // With O_NONBLOCK, the handler never blocks on a full pipe, and take() stops at EAGAIN once the
  // pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe");
  read_fd = fds[0];
  write_fd = fds[1];
}

// Installs ours for `signal` unless it is ignored; `previous` receives what
// was there.
bool install(int signal, struct sigaction& previous) {
  if (::sigaction(signal, nullptr, &previous) != 0) throw_errno("sigaction");
  // With SA_SIGINFO set, the handler is read from sa_sigaction, so SIG_IGN is checked only
  // otherwise. False leaves the signal alone, and release() will not restore it.
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) return false;
  struct sigaction ours {};
  ours.sa_handler = &on_shutdown_signal;
  sigemptyset(&ours.sa_mask);
  // No SA_RESTART: a blocking wait returns EINTR and looks at the pipe.
  ours.sa_flags = 0;
  if (::sigaction(signal, &ours, nullptr) != 0) throw_errno("sigaction");
  return true;
}

}  // namespace

ShutdownSignals::ShutdownSignals() {
  if (g_held.exchange(true)) throw std::logic_error("shutdown signals are already taken in this process");
  try {
    open_pipe(read_fd_, write_fd_);
    g_write_fd.store(write_fd_);
    replaced_int_ = install(SIGINT, previous_int_);
    replaced_term_ = install(SIGTERM, previous_term_);
  } catch (...) {
    // release() restores only the handlers already replaced, so a failure on SIGTERM still puts
    // SIGINT back and frees the flag.
    release();
    throw;
  }
}

ShutdownSignals::~ShutdownSignals() { release(); }

void ShutdownSignals::release() noexcept {
  if (replaced_term_) ::sigaction(SIGTERM, &previous_term_, nullptr);
  if (replaced_int_) ::sigaction(SIGINT, &previous_int_, nullptr);
  replaced_int_ = replaced_term_ = false;
  g_write_fd.store(-1);
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
  write_fd_ = read_fd_ = -1;
  g_held.store(false);
}

bool ShutdownSignals::take() noexcept {
  bool seen = false;
  char buffer[64];
  for (;;) {
    // Each signal adds one byte. For example, three quick Ctrl+C give three bytes, one read and a
    // single true.
    const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
    if (n > 0) {
      seen = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return seen;
  }
}

void ShutdownSignals::renew_in_child() {
  int read_fd, write_fd;
  open_pipe(read_fd, write_fd);
  // The new write end is published before the old ends close, so the handler only ever sees the
  // new pipe.
  g_write_fd.store(write_fd);
  ::close(read_fd_);
  ::close(write_fd_);
  read_fd_ = read_fd;
  write_fd_ = write_fd;
}

ShutdownSignalsBlocked::ShutdownSignalsBlocked() noexcept {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

ShutdownSignalsBlocked::~ShutdownSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace korvane::server
