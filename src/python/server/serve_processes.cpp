// Several server processes on one port. The caller forks one child per
// process before it has any server thread of its own; each child builds
// its server with the factory and serves with reuse_port=True, so that the
// kernel spreads connections among the children. The caller supervises
// them with the interpreter lock released:
//
// - Ctrl+C (which a terminal sends to the whole process group) or SIGTERM
//   stops every child; the call returns None once all are reaped.
// - A child that ends on its own is logged and raised as RuntimeError
//   after the others have stopped. Nothing is restarted.
// - A child whose parent dies gets SIGTERM from the kernel and stops too.
//
// A child never returns into the caller's program: it ends with _exit,
// status 0 after a requested stop, 1 when its factory or serve() failed.

#include "python/server/serve_processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/server/exit_guard.hpp"
#include "python/server/output.hpp"
#include "python/server/shutdown_signals.hpp"

namespace korvane::python {
namespace {

using server::ShutdownSignals;
using Clock = std::chrono::steady_clock;

// How often a wait wakes to run the interpreter's signal handlers (a
// signal may be delivered to another thread).
constexpr int kTickMs = 100;
// How long a child waits for its server's threads after a stop, and the
// caller for its children after SIGTERM, before ending them regardless.
constexpr auto kChildStopWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(15);

struct Child {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the child has ended; -1 without pidfd_open
  bool reaped = false;
  bool known = true;  // false when its status was taken elsewhere (SIGCHLD ignored)
  int status = 0;
};

int open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec
  if (fd >= 0) return static_cast<int>(fd);
#endif
  (void)pid;
  return -1;
}

std::string describe(const Child& child) {
  const std::string who = "server process " + std::to_string(child.pid);
  if (!child.known) return who + " ended";
  if (WIFEXITED(child.status))
    return who + " exited with status " + std::to_string(WEXITSTATUS(child.status));
  if (WIFSIGNALED(child.status)) {
    const int signal = WTERMSIG(child.status);
    const char* name = ::sigabbrev_np(signal);
    return who + " was killed by signal " + std::to_string(signal) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return who + " ended with wait status " + std::to_string(child.status);
}

bool ended_cleanly(const Child& child) {
  return !child.known || (WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
}

// One wait of at most a tick for any of `fds`, without the lock. EINTR
// needs nothing more: every caller runs the signal handlers after it.
void wait_tick(std::vector<pollfd>& fds) {
  py::GilRelease unlocked;
  ::poll(fds.data(), static_cast<nfds_t>(fds.size()), kTickMs);
}

void flush_std_streams() noexcept {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) continue;
    py::Ref keep = py::Ref::borrow(stream);
    py::Ref flushed = py::Ref::steal(PyObject_CallMethod(keep.get(), "flush", nullptr));
    PyErr_Clear();
  }
}

// The pending exception, normalised and with its traceback, or null.
py::Ref take_exception() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  py::Ref t = py::Ref::steal(type), v = py::Ref::steal(value), tb = py::Ref::steal(traceback);
  if (v && tb) PyException_SetTraceback(v.get(), tb.get());
  return v;
}

struct Plan {
  PyObject* factory;  // borrowed: the caller's argument outlives the call
  std::string host;
  std::uint16_t port;
  std::size_t processes;
};

class Supervisor {
 public:
  Supervisor(const Plan& plan, ShutdownSignals& signals) : plan_(plan), signals_(signals) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      py::raise_os_error(errno, "cannot make a pipe for the server processes");
    ready_read_ = fds[0];
    ready_write_ = fds[1];
    ::fcntl(ready_read_, F_SETFL, O_NONBLOCK);
  }
  ~Supervisor() {
    for (Child& child : children_)
      if (child.pidfd >= 0) ::close(child.pidfd);
    close_fd(ready_read_);
    close_fd(ready_write_);
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Forks the children; false when a stop signal came meanwhile.
  bool start() {
    parent_ = ::getpid();
    for (std::size_t i = 0; i < plan_.processes; ++i) {
      if (signals_.take()) return false;
      const pid_t pid = fork_child();
      if (pid < 0) py::raise_os_error(errno, "cannot start a server process");
      children_.push_back(Child{pid, open_pidfd(pid)});
    }
    close_fd(ready_write_);
    return true;
  }

  // Until a stop signal (nullopt) or a child's end (what to raise). A
  // Python signal handler that raises ends it with py::ErrorAlreadySet.
  std::optional<std::string> supervise() {
    for (;;) {
      if (signals_.take()) return std::nullopt;
      count_ready();
      std::optional<std::string> first;
      for (Child& child : children_) {
        if (child.reaped || !reap(child, WNOHANG)) continue;
        const std::string text = describe(child);
        server::log_server_event("error", text + "; stopping the other server processes");
        if (!first) first = text;
      }
      if (first) return first;
      std::vector<pollfd> fds{{signals_.read_fd(), POLLIN, 0}};
      if (ready_read_ >= 0) fds.push_back({ready_read_, POLLIN, 0});
      for (const Child& child : children_)
        if (child.pidfd >= 0) fds.push_back({child.pidfd, POLLIN, 0});
      wait_tick(fds);
      if (PyErr_CheckSignals() < 0) py::throw_error_already_set();
    }
  }

  // SIGTERM to every child still running, then waits for them all (SIGKILL
  // for those that take too long) and reaps them. A pending Python error
  // stays pending; a signal handler that raises meanwhile leaves its error
  // pending if none was.
  void stop_all() noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    std::vector<bool> ended_before(children_.size());
    for (std::size_t i = 0; i < children_.size(); ++i) {
      ended_before[i] = children_[i].reaped;
      if (!children_[i].reaped) ::kill(children_[i].pid, SIGTERM);
    }
    const auto deadline = Clock::now() + kStopWait;
    for (;;) {
      bool all_reaped = true;
      for (Child& child : children_) all_reaped = (child.reaped || reap(child, WNOHANG)) && all_reaped;
      if (all_reaped) break;
      if (Clock::now() >= deadline) {
        kill_the_rest();
        break;
      }
      std::vector<pollfd> fds;
      for (const Child& child : children_)
        if (!child.reaped && child.pidfd >= 0) fds.push_back({child.pidfd, POLLIN, 0});
      wait_tick(fds);
      signals_.take();  // a second Ctrl+C: the stop is under way already
      if (PyErr_CheckSignals() < 0) {
        if (type) {
          PyErr_Clear();
        } else {
          PyErr_Fetch(&type, &value, &traceback);
        }
      }
    }
    for (std::size_t i = 0; i < children_.size(); ++i)
      if (!ended_before[i] && !ended_cleanly(children_[i]))
        server::log_server_event("warning", describe(children_[i]) + " while stopping");
    PyErr_Restore(type, value, traceback);
  }

 private:
  static void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // waitpid for one child, retried on EINTR; true once it is reaped.
  static bool reap(Child& child, int options) noexcept {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(child.pid, &status, options);
      if (r == child.pid) {
        child.status = status;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0) {
        child.known = false;  // reaped by the system already
      } else {
        return false;
      }
      child.reaped = true;
      close_fd(child.pidfd);
      return true;
    }
  }

  void kill_the_rest() noexcept {
    for (Child& child : children_) {
      if (child.reaped) continue;
      ::kill(child.pid, SIGKILL);
      {
        py::GilRelease unlocked;
        reap(child, 0);
      }
      server::log_server_event("warning", "server process " + std::to_string(child.pid) +
                                              " did not stop within " + std::to_string(kStopWait.count()) +
                                              " s and was killed");
      child.status = 0;  // reported here already
      child.known = false;
    }
  }

  void count_ready() {
    if (ready_read_ < 0) return;
    char buffer[64];
    for (;;) {
      const ssize_t n = ::read(ready_read_, buffer, sizeof buffer);
      if (n > 0) {
        const std::size_t before = ready_;
        ready_ += static_cast<std::size_t>(n);
        if (before < plan_.processes && ready_ >= plan_.processes)
          server::log_server_event("info", std::to_string(plan_.processes) +
                                               " server processes listening on " + plan_.host + ":" +
                                               std::to_string(plan_.port));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) close_fd(ready_read_);  // every child has ended or closed it
      return;
    }
  }

  pid_t fork_child() {
    server::ShutdownSignalsBlocked blocked;
    PyOS_BeforeFork();
    const pid_t pid = ::fork();
    if (pid == 0) {
      PyOS_AfterFork_Child();
      run_child(blocked.previous());
    }
    const int saved = errno;
    PyOS_AfterFork_Parent();
    errno = saved;
    return pid;
  }

  [[noreturn]] void run_child(const sigset_t& mask) noexcept {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent_) ::_exit(0);  // the parent is gone already
    for (Child& child : children_) close_fd(child.pidfd);
    close_fd(ready_read_);
    const std::string who = "server process " + std::to_string(::getpid());
    int status = 0;
    try {
      signals_.renew_in_child();
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      serve_in_child();
    } catch (const py::ErrorAlreadySet&) {
      py::Ref exception = take_exception();
      server::log_server_event("error", who + " failed", exception.get());
      status = 1;
    } catch (const std::exception& e) {
      server::log_server_event("error", who + " failed: " + e.what());
      status = 1;
    }
    try {
      if (!server::stop_live_servers(kChildStopWait))
        server::log_server_event("warning", who + ": its server did not stop within " +
                                                std::to_string(kChildStopWait.count()) + " s");
    } catch (...) {
      PyErr_Clear();
    }
    flush_std_streams();
    ::_exit(status);
  }

  // Builds and runs this child's server until a stop signal, or until the
  // server stops by itself.
  void serve_in_child() {
    py::Ref server = py::check(PyObject_CallNoArgs(plan_.factory));
    if (!PyObject_TypeCheck(server.get(), thrift_server_type()))
      py::raise(PyExc_TypeError, std::string("factory() must return a ThriftServer, not '") +
                                     py::type_name(server.get()) + "'");
    if (signals_.take()) return;
    py::Ref serve = py::check(PyObject_GetAttrString(server.get(), "serve"));
    py::Ref args = py::check(Py_BuildValue("(sH)", plan_.host.c_str(), plan_.port));
    py::Ref kwargs = py::check(Py_BuildValue("{s:O}", "reuse_port", Py_True));
    py::check(PyObject_Call(serve.get(), args.get(), kwargs.get()));
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(ready_write_, &byte, 1);
    close_fd(ready_write_);
    // wait() gives up the lock and runs signal handlers; between its waits
    // of a tick the stop pipe is looked at.
    py::Ref wait = py::check(PyObject_GetAttrString(server.get(), "wait"));
    py::Ref tick = py::check(PyFloat_FromDouble(kTickMs / 1000.0));
    for (;;) {
      py::Ref stopped = py::check(PyObject_CallOneArg(wait.get(), tick.get()));
      if (signals_.take() || stopped.get() == Py_True) return;
    }
  }

  const Plan& plan_;
  ShutdownSignals& signals_;
  pid_t parent_ = -1;
  std::vector<Child> children_;
  int ready_read_ = -1;
  int ready_write_ = -1;
  std::size_t ready_ = 0;
};

Plan read_plan(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  py::bind({"serve_processes", {"factory", "host", "port", "processes"}, 4}, args, nargs, kwnames, a);
  if (!PyCallable_Check(a[0]))
    py::raise_argument("factory", PyExc_TypeError,
                       std::string("'") + py::type_name(a[0]) + "' object is not callable");
  Plan plan{a[0], std::string(py::arg_str(a[1], "host")), py::arg_int<std::uint16_t>(a[2], "port"),
            static_cast<std::size_t>(py::arg_int<std::uint32_t>(a[3], "processes"))};
  if (plan.port == 0)
    py::raise_argument(
        "port", PyExc_ValueError,
        "the processes need a port given in advance (0 would give each one a port of its own)");
  if (plan.processes == 0) py::raise_argument("processes", PyExc_ValueError, "must be at least 1");
  return plan;
}

}  // namespace

PyObject* serve_processes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    const Plan plan = read_plan(args, nargs, kwnames);
    // A fork copies only the forking thread: a server running here would be
    // half a server in every child.
    if (server::any_live_server())
      py::raise(PyExc_RuntimeError, "serve_processes() must start before any server runs in this process");
    std::optional<ShutdownSignals> signals;
    try {
      signals.emplace();
    } catch (const std::logic_error&) {
      py::raise(PyExc_RuntimeError, "serve_processes() is running already in this process");
    } catch (const std::system_error& e) {
      py::raise_os_error(e.code().value(), e.what());
    }
    flush_std_streams();  // or the children would write what is buffered again
    Supervisor supervisor(plan, *signals);
    std::optional<std::string> failure;
    bool raised = false;
    try {
      if (supervisor.start()) failure = supervisor.supervise();
    } catch (const py::ErrorAlreadySet&) {
      raised = true;
    }
    supervisor.stop_all();
    if (raised || PyErr_Occurred()) py::throw_error_already_set();
    if (failure) py::raise(PyExc_RuntimeError, *failure);
    return py::none();
  });
}

}  // namespace korvane::python
