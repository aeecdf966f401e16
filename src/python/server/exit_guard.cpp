#include "python/server/exit_guard.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "python/boundary/deferred_release.hpp"

namespace korvane::server {
namespace {

struct LiveServers {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::shared_ptr<ServerControl>> controls;  // one entry per server thread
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
    std::lock_guard lock(servers.mutex);
    servers.hook_registered = true;
  }
  std::lock_guard lock(servers.mutex);
  servers.controls.push_back(control);
}

void untrack_live_server(const ServerControl* control) noexcept {
  LiveServers& servers = live();
  std::lock_guard lock(servers.mutex);
  for (auto it = servers.controls.begin(); it != servers.controls.end(); ++it) {
    if (it->get() == control) {
      servers.controls.erase(it);
      break;
    }
  }
  servers.ended.notify_all();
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
