#include "python/server/python_thread.hpp"

#include "python/boundary/deferred_release.hpp"

namespace korvane::server {
namespace {

struct Attachment {
  bool attached = false;
  PyGILState_STATE state{};
  PyThreadState* saved = nullptr;
};

thread_local Attachment t_attachment;

}  // namespace

void attach_python_thread() noexcept {
  Attachment& a = t_attachment;
  if (a.attached) return;
  if (py::interpreter_finalizing()) return;
  a.state = py::ensure_gil();
  py::drain_deferred_releases();
  a.saved = PyEval_SaveThread();
  a.attached = true;
}

void detach_python_thread() noexcept {
  Attachment& a = t_attachment;
  if (!a.attached) return;
  a.attached = false;
  // A finalizing interpreter would end this thread in PyEval_RestoreThread;
  // the thread state is left to it.
  if (py::interpreter_finalizing()) return;
  py::restore_thread(a.saved);
  PyGILState_Release(a.state);
}

}  // namespace korvane::server
