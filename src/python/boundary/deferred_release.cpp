#include "python/boundary/deferred_release.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace korvane::py {
namespace {

struct Queue {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> pending{false};
};

// Never destroyed: server threads may still queue while the process exits.
Queue& queue() {
  static Queue* q = new Queue();
  return *q;
}

}  // namespace

void release_anywhere(PyObject* obj) noexcept {
  if (!obj) return;
  if (PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  try {
    q.objects.push_back(obj);
  } catch (...) {
    // Out of memory: leaking one reference beats touching a count unlocked.
    return;
  }
  q.pending.store(true, std::memory_order_release);
}

void drain_deferred_releases() noexcept {
  Queue& q = queue();
  if (!q.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(q.mutex);
    objects.swap(q.objects);
    q.pending.store(false, std::memory_order_relaxed);
  }
  // A release may run arbitrary code that queues more; the next drain takes
  // those.
  for (PyObject* obj : objects) Py_DECREF(obj);
}

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

PyGILState_STATE GilScope::ensure() noexcept { return ensure_gil(); }

}  // namespace korvane::py
