#include "python/server/ctrl_c.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

namespace korvane::server {
namespace {

// Only async-signal-safe operations touch these from the handler: atomic
// loads and stores of lock-free integers, and write(2). A slot holds the
// write descriptor plus one, so that zero is empty.
constexpr std::size_t kSlots = 256;
std::array<std::atomic<int>, kSlots> g_write_fds{};
std::atomic<int> g_in_handler{0};
struct sigaction g_previous {};
std::atomic<bool> g_have_previous{false};
std::mutex g_install_mutex;  // install and slot allocation

void on_sigint(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  for (auto& slot : g_write_fds) {
    const int fd = slot.load() - 1;
    if (fd >= 0) {
      const char byte = 1;
      [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);  // a full pipe is already readable
    }
  }
  g_in_handler.fetch_sub(1);
  if (g_have_previous.load()) {
    const struct sigaction& prev = g_previous;
    if (prev.sa_flags & SA_SIGINFO) {
      if (prev.sa_sigaction) prev.sa_sigaction(signal, info, context);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
      prev.sa_handler(signal);
    }
  }
  errno = saved_errno;
}

// Ours stays installed for the life of the process. If someone replaced it
// (the interpreter's signal.signal, say), it goes back in front, chaining to
// the replacement.
bool ensure_installed() {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &on_sigint) return true;
  struct sigaction ours {};
  ours.sa_sigaction = &on_sigint;
  sigemptyset(&ours.sa_mask);
  // No SA_RESTART unless the replaced handler had it: the interpreter relies
  // on EINTR to notice Ctrl+C in blocking calls.
  ours.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_RESTART | SA_ONSTACK));
  g_have_previous.store(false);
  g_previous = current;
  g_have_previous.store(true);
  return ::sigaction(SIGINT, &ours, nullptr) == 0;
}

}  // namespace

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept {
  sigset_t blocked;
  sigfillset(&blocked);
  // Signals raised by a faulting instruction stay deliverable.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, sig);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

std::optional<CtrlCListener> CtrlCListener::open() noexcept {
  std::lock_guard lock(g_install_mutex);
  if (!ensure_installed()) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (g_write_fds[i].load() == 0) {
      g_write_fds[i].store(fds[1] + 1);
      return CtrlCListener(static_cast<int>(i), fds[0], fds[1]);
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return std::nullopt;
}

CtrlCListener::CtrlCListener(CtrlCListener&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)),
      read_fd_(std::exchange(other.read_fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)) {}

CtrlCListener::~CtrlCListener() {
  if (slot_ < 0) return;
  {
    std::lock_guard lock(g_install_mutex);
    g_write_fds[static_cast<std::size_t>(slot_)].store(0);
  }
  // A handler that loaded the descriptor before it was cleared may still
  // write to it: the number must not be reused until it is done.
  while (g_in_handler.load() != 0) std::this_thread::yield();
  ::close(write_fd_);
  ::close(read_fd_);
}

}  // namespace korvane::server
