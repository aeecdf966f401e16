#include "python/server/exit_guard.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "python/boundary/deferred_release.hpp"

namespace korvane::server {
namespace {

struct LiveServers {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::shared_ptr<ServerControl>> controls;  // one entry per server thread
  std::vector<ServerControl*> held_for_fork;             // each control once
  bool hook_registered = false;
};

// Never destroyed: server threads may outlive static destruction.
LiveServers& live() {
  static auto* servers = new LiveServers();
  return *servers;
}

PyObject* stop_all_at_exit(PyObject*, PyObject*) {
  return py::guarded_object([] {
    stop_live_servers(std::chrono::steady_clock::duration::max());
    return py::none();
  });
}

PyMethodDef stop_all_def = {"_korvane_stop_servers", &stop_all_at_exit, METH_NOARGS, nullptr};

void register_hook() {
  py::Ref function = py::check(PyCFunction_New(&stop_all_def, nullptr));
  py::Ref atexit = py::check(PyImport_ImportModule("atexit"));
  py::check(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
}

// A fork copies only the forking thread. The child gets the live list and
// the controls in a consistent state (their locks are held across the
// fork), and then forgets them: it has no server threads to stop or wait
// for, and the parent's servers go on undisturbed.
void before_fork() noexcept {
  LiveServers& servers = live();
  servers.mutex.lock();
  auto& held = servers.held_for_fork;
  held.clear();
  try {
    for (const auto& control : servers.controls) held.push_back(control.get());
  } catch (...) {
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  for (ServerControl* control : held) control->lock_for_fork();
}

void after_fork_in_parent() noexcept {
  LiveServers& servers = live();
  for (ServerControl* control : servers.held_for_fork) control->unlock_after_fork();
  servers.mutex.unlock();
}

void after_fork_in_child() noexcept {
  LiveServers& servers = live();
  for (ServerControl* control : servers.held_for_fork) control->forget_after_fork();
  servers.held_for_fork.clear();
  // The controls stay owned (released later with the lock would touch
  // Python objects nobody needs): moved into a list never freed.
  new std::vector<std::shared_ptr<ServerControl>>(std::move(servers.controls));
  servers.controls = {};
  new (&servers.ended) std::condition_variable();
  new (&servers.mutex) std::mutex();
}

}  // namespace

void track_live_server(const std::shared_ptr<ServerControl>& control) {
  LiveServers& servers = live();
  bool need_hook;
  {
    std::lock_guard lock(servers.mutex);
    need_hook = !servers.hook_registered;
  }
  if (need_hook) {
    register_hook();
    static const int registered = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    (void)registered;
    std::lock_guard lock(servers.mutex);
    servers.hook_registered = true;
  }
  control->thread_started();
  std::lock_guard lock(servers.mutex);
  servers.controls.push_back(control);
}

void untrack_live_server(const ServerControl* control) noexcept {
  LiveServers& servers = live();
  std::shared_ptr<ServerControl> ended;  // released after the lock
  {
    std::lock_guard lock(servers.mutex);
    for (auto it = servers.controls.begin(); it != servers.controls.end(); ++it) {
      if (it->get() == control) {
        ended = std::move(*it);
        servers.controls.erase(it);
        break;
      }
    }
    servers.ended.notify_all();
  }
  if (ended) ended->thread_ended();
}

bool any_live_server() noexcept {
  LiveServers& servers = live();
  std::lock_guard lock(servers.mutex);
  return !servers.controls.empty();
}

bool stop_live_servers(std::chrono::steady_clock::duration timeout) {
  LiveServers& servers = live();
  std::vector<std::shared_ptr<ServerControl>> running;
  {
    std::lock_guard lock(servers.mutex);
    running = servers.controls;
  }
  for (const auto& control : running) control->request_stop();
  running.clear();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    bool done;
    {
      py::GilRelease unlocked;
      std::unique_lock lock(servers.mutex);
      done = servers.ended.wait_for(lock, std::chrono::milliseconds(100),
                                    [&] { return servers.controls.empty(); });
    }
    py::drain_deferred_releases();
    if (done) return true;
    if (PyErr_CheckSignals() < 0) py::throw_error_already_set();
    if (std::chrono::steady_clock::now() - start >= timeout) return false;
  }
}

}  // namespace korvane::server
