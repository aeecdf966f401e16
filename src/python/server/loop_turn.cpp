#include "python/server/loop_turn.hpp"

#include <utility>

#include "python/boundary/deferred_release.hpp"

namespace korvane::server {
namespace {

constexpr const char* kParkingName = "korvane.parking_select";

// What the selector's `select` attribute calls: the selector's own select,
// with the loop let go while it waits.
struct Parking {
  std::shared_ptr<LoopTurn> turn;
  py::Ref select;
};

PyObject* parked_select(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* parking = static_cast<Parking*>(PyCapsule_GetPointer(capsule, kParkingName));
  if (!parking) return nullptr;
  const std::shared_ptr<LoopTurn> turn = parking->turn;
  const py::Ref select = py::Ref::borrow(parking->select.get());
  turn->park();
  PyObject* events = PyObject_Vectorcall(select.get(), args, static_cast<std::size_t>(nargs), kwnames);
  {
    py::GilRelease unlocked;  // a worker's turn may be waiting for the lock
    turn->hold();
  }
  return events;
}

PyMethodDef parked_select_def = {"select",
                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&parked_select)),
                                 METH_FASTCALL | METH_KEYWORDS, nullptr};

void destroy_parking(PyObject* capsule) noexcept {
  delete static_cast<Parking*>(PyCapsule_GetPointer(capsule, kParkingName));
  PyErr_Clear();
}

struct Names {
  PyObject* set_running_loop;
  PyObject* thread_id;
  PyObject* ready;
  PyObject* scheduled;
  PyObject* call_soon_threadsafe;
  PyObject* wake;  // a callable that does nothing
};

PyObject* do_nothing(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyMethodDef do_nothing_def = {"korvane_wake", &do_nothing, METH_NOARGS, nullptr};

const Names& names() {
  static Names n{};
  if (!n.set_running_loop) {
    py::Ref events = py::check(PyImport_ImportModule("asyncio.events"));
    py::Ref set_running_loop = py::check(PyObject_GetAttrString(events.get(), "_set_running_loop"));
    py::Ref wake = py::check(PyCFunction_New(&do_nothing_def, nullptr));
    n.thread_id = py::check(PyUnicode_InternFromString("_thread_id")).release();
    n.ready = py::check(PyUnicode_InternFromString("_ready")).release();
    n.scheduled = py::check(PyUnicode_InternFromString("_scheduled")).release();
    n.call_soon_threadsafe = py::check(PyUnicode_InternFromString("call_soon_threadsafe")).release();
    n.wake = wake.release();
    n.set_running_loop = set_running_loop.release();
  }
  return n;
}

// The loop a turn left set as this thread's running loop. The thread's
// running-loop record holds it while it is set, and only this thread
// changes that record (a plain handler's own loop runs after
// clear_running_loop()).
thread_local PyObject* t_running_loop = nullptr;

// This thread's id, as the loop records its own.
PyObject* this_thread_id() {
  thread_local PyObject* id = nullptr;  // kept for the thread's life: an int, with no finalizer
  if (!id) id = py::check(PyLong_FromUnsignedLong(PyThread_get_thread_ident())).release();
  return id;
}

// The loop's earliest timer (None without timers); null when the loop
// keeps none where this can see it. Leaves no error pending.
py::Ref earliest_timer(PyObject* loop) noexcept {
  py::Ref scheduled = py::Ref::steal(PyObject_GetAttr(loop, names().scheduled));
  if (!scheduled || !PyList_Check(scheduled.get())) {
    PyErr_Clear();
    return {};
  }
  if (PyList_GET_SIZE(scheduled.get()) == 0) return py::none();
  return py::Ref::borrow(PyList_GET_ITEM(scheduled.get(), 0));
}

// True also when it cannot tell. Leaves no error pending.
bool has_ready_callbacks(PyObject* loop) noexcept {
  py::Ref ready = py::Ref::steal(PyObject_GetAttr(loop, names().ready));
  const Py_ssize_t size = ready ? PyObject_Size(ready.get()) : -1;
  if (size < 0) PyErr_Clear();
  return size != 0;
}

}  // namespace

ParkingSelector park_selector(PyObject* loop) {
  py::Ref selector = py::Ref::steal(PyObject_GetAttrString(loop, "_selector"));
  if (!selector) {
    PyErr_Clear();
    return {};
  }
  py::Ref selectors = py::check(PyImport_ImportModule("selectors"));
  py::Ref base = py::check(PyObject_GetAttrString(selectors.get(), "BaseSelector"));
  if (py::check_status(PyObject_IsInstance(selector.get(), base.get())) == 0) return {};
  auto turn = std::make_shared<LoopTurn>();
  auto* parking = new Parking{turn, py::check(PyObject_GetAttrString(selector.get(), "select"))};
  py::Ref capsule = py::Ref::steal(PyCapsule_New(parking, kParkingName, &destroy_parking));
  if (!capsule) {
    delete parking;
    py::throw_error_already_set();
  }
  py::Ref select = py::check(PyCFunction_New(&parked_select_def, capsule.get()));
  // A selector without an instance dict keeps its own select.
  if (PyObject_SetAttrString(selector.get(), "select", select.get()) < 0) {
    PyErr_Clear();
    return {};
  }
  turn->hold();
  return {std::move(turn), std::move(selector)};
}

void unpark_selector(PyObject* selector) noexcept {
  if (PyObject_DelAttrString(selector, "select") < 0) PyErr_Clear();
}

TurnScope::TurnScope(PyObject* loop) : loop_(loop) {
  const Names& n = names();
  // The thread the loop believes runs it, which its debug mode checks: this
  // one for the turn. A loop that keeps no such record lends no turns.
  owner_ = py::Ref::steal(PyObject_GetAttr(loop, n.thread_id));
  if (!owner_) {
    PyErr_Clear();
    return;
  }
  py::check_status(PyObject_SetAttr(loop, n.thread_id, this_thread_id()));
  earliest_ = earliest_timer(loop);
  if (t_running_loop != loop) {
    if (!py::Ref::steal(PyObject_CallOneArg(n.set_running_loop, loop))) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      if (PyObject_SetAttr(loop, n.thread_id, owner_.get()) < 0) PyErr_Clear();
      PyErr_Restore(type, value, traceback);
      py::throw_error_already_set();
    }
    t_running_loop = loop;
  }
  lends_ = true;
}

TurnScope::~TurnScope() {
  if (!lends_) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const Names& n = names();
  if (PyObject_SetAttr(loop_, n.thread_id, owner_.get()) < 0) PyErr_Clear();
  py::Ref earliest = earliest_timer(loop_);
  const bool wake = has_ready_callbacks(loop_) || !earliest || earliest.get() != earliest_.get();
  if (wake) {
    py::Ref woken = py::Ref::steal(PyObject_CallMethodOneArg(loop_, n.call_soon_threadsafe, n.wake));
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

void clear_running_loop() noexcept {
  if (!t_running_loop) return;
  t_running_loop = nullptr;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  py::Ref unset = py::Ref::steal(PyObject_CallOneArg(names().set_running_loop, Py_None));
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

void release_running_loop() noexcept {
  if (!t_running_loop) return;
  py::GilScope gil;
  clear_running_loop();
}

}  // namespace korvane::server
