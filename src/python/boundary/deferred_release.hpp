#pragma once
// Python references owned by C++ objects that may die on a thread without
// the interpreter lock (server workers, the serve thread during shutdown).
// Such a release is queued and carried out the next time our code takes
// the lock; nothing touches a reference count without it.

#include <utility>

#include "python/boundary/py.hpp"

namespace korvane::py {

// Releases one reference: at once when this thread holds the interpreter
// lock, else later by drain_deferred_releases(). Safe on any thread.
void release_anywhere(PyObject* obj) noexcept;

// Carries out the queued releases. The caller holds the interpreter lock.
void drain_deferred_releases() noexcept;

// An owning reference that may be destroyed on any thread. Creating and
// copying it need the lock; moving and destroying it do not.
class SharedRef {
 public:
  SharedRef() noexcept = default;
  explicit SharedRef(Ref ref) noexcept : p_(ref.release()) {}
  SharedRef(SharedRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  SharedRef& operator=(SharedRef&& other) noexcept {
    SharedRef(std::move(other)).swap(*this);
    return *this;
  }
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  ~SharedRef() {
    if (p_) release_anywhere(p_);
  }

  // A new strong reference; needs the lock.
  Ref ref() const noexcept { return Ref::borrow(p_); }
  // Hands the reference over; the lock is needed where the result dies.
  Ref take() noexcept { return Ref::steal(std::exchange(p_, nullptr)); }
  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void swap(SharedRef& other) noexcept { std::swap(p_, other.p_); }

 private:
  PyObject* p_ = nullptr;
};

// True once the interpreter has begun to finalize.
bool interpreter_finalizing() noexcept;

// Takes the interpreter lock on any thread and first carries out the
// queued releases. Once exit has begun, a thread without the lock never
// returns from here (py::ensure_gil parks it).
class GilScope {
 public:
  GilScope() noexcept : state_(ensure()) { drain_deferred_releases(); }
  ~GilScope() { PyGILState_Release(state_); }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  static PyGILState_STATE ensure() noexcept;
  PyGILState_STATE state_;
};

}  // namespace korvane::py
