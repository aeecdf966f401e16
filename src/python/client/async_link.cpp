/*
 * Connects an asyncio client connection to native request encoding and reply decoding. The
 * protocol object made by make_protocol forwards asyncio's callbacks to an AsyncLink. Requests
 * either go straight into an outbox or, when encoded on a one-thread worker, wait in the held_
 * queue so the wire order matches the order of calls. The outbox is flushed either at once or on
 * the next loop turn, with writes going straight to the socket when possible. Replies are read
 * into an inbox and cut into frames by the framer, then matched by sequence number and name to
 * calls_ and decoded, inline or on the worker, into each call's future. close, drop and
 * connection_lost fail whatever is still queued or in flight, and finish_closing settles the
 * futures handed out by close.
 */
#include "python/client/async_link.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "protocol/byte_cursor.hpp"
#include "protocol/types.hpp"
#include "python/boundary/native_callback.hpp"
#include "python/boundary/object.hpp"
#include "python/boundary/ssl_engine.hpp"
#include "python/client/reply.hpp"
#include "python/values/lend_lock.hpp"
#include "python/values/protocol_dispatch.hpp"

namespace korvane::python {
namespace {

using protocol::MessageType;

// get_buffer makes sure at least this many bytes are free at the end of the inbox before offering
// them to the transport.
constexpr std::size_t kReadSize = 64 * 1024;     // room offered to each read
// When the inbox is fully consumed and has grown past this size, process frees its storage.
constexpr std::size_t kKeptInbox = 1024 * 1024;  // inbox capacity kept between replies

// Method names called on asyncio objects, interned once.
struct Names {
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* set_exception = PyUnicode_InternFromString("set_exception");
  PyObject* cancel = PyUnicode_InternFromString("cancel");
  PyObject* cancelled = PyUnicode_InternFromString("cancelled");
  PyObject* exception = PyUnicode_InternFromString("exception");
  PyObject* result = PyUnicode_InternFromString("result");
  PyObject* write = PyUnicode_InternFromString("write");
  PyObject* call_soon = PyUnicode_InternFromString("call_soon");
  PyObject* close = PyUnicode_InternFromString("close");
  PyObject* abort = PyUnicode_InternFromString("abort");
  PyObject* create_future = PyUnicode_InternFromString("create_future");
  PyObject* run_in_executor = PyUnicode_InternFromString("run_in_executor");
  PyObject* add_done_callback = PyUnicode_InternFromString("add_done_callback");
  PyObject* get_write_buffer_size = PyUnicode_InternFromString("get_write_buffer_size");
};

// Each interned name is a new reference that stays alive as long as the process.
const Names& names() {
  static const Names n;  // created with the lock held, on first use
  return n;
}

// Both overloads pass the call's result, or its failure (a null result), through py::check.
py::Ref call_method(PyObject* obj, PyObject* name) { return py::check(PyObject_CallMethodNoArgs(obj, name)); }

py::Ref call_method(PyObject* obj, PyObject* name, PyObject* arg) {
  return py::check(PyObject_CallMethodOneArg(obj, name, arg));
}

// The pending exception as an object, with its traceback.
py::Ref fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a lazily raised type and value into an exception instance, so that a
  // traceback can be attached to it and it can be handed to a future.
  PyErr_NormalizeException(&type, &value, &traceback);
  py::Ref t = py::Ref::steal(type), v = py::Ref::steal(value), tb = py::Ref::steal(traceback);
  if (v && tb) PyException_SetTraceback(v.get(), tb.get());
  return v;
}

// Decoding with "replace" means that invalid UTF-8 in the text, such as in a peer name, becomes
// replacement characters instead of a second error.
py::Ref new_error(PyObject* type, const std::string& text) {
  py::Ref message =
      py::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  return py::check(PyObject_CallOneArg(type, message.get()));
}

// The timer is moved out before cancelling, so call.timer is empty even if cancel fails. Because
// the function is noexcept, any failure is reported as unraisable.
void cancel_timer(AsyncCall& call) noexcept {
  if (!call.timer) return;
  py::Ref timer = std::move(call.timer);
  py::Ref ignored = py::Ref::steal(PyObject_CallMethodNoArgs(timer.get(), names().cancel));
  if (!ignored) PyErr_WriteUnraisable(timer.get());
}

// Decodes `message` as the answer to `call` and settles its future.
void decode_into(const AsyncCall& call, std::int32_t sequence_number, std::string_view message,
                 protocol::ProtocolType protocol) noexcept {
  py::Ref value;
  // ServiceAnswer and ErrorAlreadySet are both treated as leaving a Python exception pending,
  // which fetch_exception then collects. Any other C++ exception becomes a RuntimeError.
  try {
    value = decode_reply(*call.method, {call.name, sequence_number, call.plain_name}, message, protocol,
                         call.struct_map);
  } catch (const ServiceAnswer&) {
  } catch (const py::ErrorAlreadySet&) {
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "reply decoding failed");
  }
  if (value) return settle(call.future.get(), value.get(), nullptr);
  py::Ref error = fetch_exception();
  settle(call.future.get(), nullptr, error.get());
}

// Large replies are decoded and large requests encoded one at a time, on one
// thread per connection made when the first one comes and ended with the
// connection, so that the loop's thread is the only other taker when that
// thread lends the lock.
py::Ref new_worker() {
  // A ThreadPoolExecutor with max_workers=1 runs its jobs in the order they were submitted.
  py::Ref futures = py::check(PyImport_ImportModule("concurrent.futures"));
  py::Ref pool_type = py::check(PyObject_GetAttrString(futures.get(), "ThreadPoolExecutor"));
  py::Ref no_args = py::check(PyTuple_New(0));
  py::Ref options =
      py::check(Py_BuildValue("{s:i,s:s}", "max_workers", 1, "thread_name_prefix", "korvane-codec"));
  return py::check(PyObject_Call(pool_type.get(), no_args.get(), options.get()));
}

// asyncio's own transport of plain sockets (null if it has none): while it
// holds nothing unsent, its socket may be written to directly.
PyObject* plain_socket_transport() {
  // The lookup runs once. If the module or attribute is missing, or is not a type, the error is
  // cleared and null is cached, which leaves direct socket writes off for every link.
  static PyObject* cls = []() -> PyObject* {
    py::Ref module = py::Ref::steal(PyImport_ImportModule("asyncio.selector_events"));
    py::Ref type =
        module ? py::Ref::steal(PyObject_GetAttrString(module.get(), "_SelectorSocketTransport")) : py::Ref();
    if (!type || !PyType_Check(type.get())) {
      PyErr_Clear();
      return nullptr;
    }
    return type.release();
  }();
  return cls;
}

// --- the protocol object ----------------------------------------------------

using LinkRef = std::shared_ptr<AsyncLink>;

AsyncLink& link_of(PyObject* self) { return *py::value_of<LinkRef>(self); }

// Each of these methods forwards one asyncio protocol callback to the link held by the object,
// inside py::guarded_object, and returns None.
PyObject* connection_made(PyObject* self, PyObject* transport) {
  return py::guarded_object([&] {
    link_of(self).connection_made(transport);
    return py::none();
  });
}

PyObject* data_received(PyObject* self, PyObject* data) {
  return py::guarded_object([&] {
    link_of(self).data_received(data);
    return py::none();
  });
}

PyObject* connection_lost(PyObject* self, PyObject* exception) {
  return py::guarded_object([&] {
    link_of(self).connection_lost(exception);
    return py::none();
  });
}

PyObject* get_buffer(PyObject* self, PyObject*) {
  return py::guarded_object([&] { return link_of(self).get_buffer(); });
}

PyObject* buffer_updated(PyObject* self, PyObject* count) {
  return py::guarded_object([&] {
    // Negative counts are rejected before the cast to size_t; otherwise -1 would become SIZE_MAX.
    const Py_ssize_t n = PyLong_AsSsize_t(count);
    if (n == -1 && PyErr_Occurred()) py::throw_error_already_set();
    if (n < 0) py::raise(PyExc_ValueError, "negative byte count");
    link_of(self).buffer_updated(static_cast<std::size_t>(n));
    return py::none();
  });
}

// None: the transport closes itself, and connection_lost follows.
PyObject* eof_received(PyObject*, PyObject*) { return py::none().release(); }

// Writes are never held back: every call in flight waits for its reply, so
// what the transport buffers is bounded by the calls the program made.
PyObject* ignore(PyObject*, PyObject*) { return py::none().release(); }

// get_buffer takes asyncio's size hint as its one argument and ignores it. eof_received,
// pause_writing and resume_writing take no arguments.
PyMethodDef protocol_methods[] = {
    {"connection_made", &connection_made, METH_O, nullptr},
    {"data_received", &data_received, METH_O, nullptr},
    {"get_buffer", &get_buffer, METH_O, nullptr},
    {"buffer_updated", &buffer_updated, METH_O, nullptr},
    {"eof_received", &eof_received, METH_NOARGS, nullptr},
    {"connection_lost", &connection_lost, METH_O, nullptr},
    {"pause_writing", &ignore, METH_NOARGS, nullptr},
    {"resume_writing", &ignore, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Deallocating the object drops its shared pointer, so the link lives as long as this object or
// any other owner.
PyType_Slot protocol_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<LinkRef>)},
    {Py_tp_methods, protocol_methods},
    {0, nullptr},
};

// Instances only hold the LinkRef. With no constructor, only make_protocol creates them.
PyType_Spec protocol_spec = {"korvane._AsyncClientProtocol", sizeof(py::Holder<LinkRef>), 0,
                             Py_TPFLAGS_DEFAULT, protocol_slots};
// A BufferedProtocol, so that the transport reads straight into the inbox
// (asyncio tells the two kinds apart by class).
PyObject* buffered_protocol_class() {
  static PyObject* cls = [] {
    py::Ref asyncio = py::check(PyImport_ImportModule("asyncio"));
    return py::check(PyObject_GetAttrString(asyncio.get(), "BufferedProtocol")).release();
  }();
  return cls;
}

// The type is built on first use, with BufferedProtocol as its base.
py::LazyType protocol_type(&protocol_spec, {.base = &buffered_protocol_class, .no_constructor = true});

}  // namespace

// Asking done() first turns settling an already cancelled or timed-out future into a no-op instead
// of an InvalidStateError. A non-null exception wins over result. Any failed call, including
// done() itself, is reported as unraisable, so no error is left pending.
void settle(PyObject* future, PyObject* result, PyObject* exception) noexcept {
  py::Ref done = py::Ref::steal(PyObject_CallMethodNoArgs(future, names().done));
  if (done && done.get() == Py_False) {
    done = py::Ref::steal(exception ? PyObject_CallMethodOneArg(future, names().set_exception, exception)
                                    : PyObject_CallMethodOneArg(future, names().set_result, result));
  }
  if (!done) PyErr_WriteUnraisable(future);
}

LinkSettings link_settings(protocol::TransportType transport, protocol::ProtocolType protocol,
                           std::size_t max_frame_size, std::string peer) {
  // Feeding empty input to a fresh client framer tests whether this transport and protocol pair
  // can be framed at all. If it cannot, the error text is kept in unreceivable.
  LinkSettings settings{transport, protocol, max_frame_size, std::move(peer), {}};
  // A framer that cannot be had refuses its first bytes.
  auto probe = net::Framer(transport, protocol, net::Side::Client).feed({});
  if (!probe) settings.unreceivable = probe.error().message;
  return settings;
}

AsyncLink::AsyncLink(LinkSettings settings, py::Ref loop)
    : settings_(std::move(settings)),
      loop_(std::move(loop)),
      framer_(settings_.transport, settings_.protocol, net::Side::Client) {}

// The instance shares ownership of this link, so the link must already be owned by a shared_ptr
// for shared_from_this to work.
py::Ref AsyncLink::make_protocol() { return py::make_instance(protocol_type.get(), shared_from_this()); }

void AsyncLink::add_call(std::int32_t sequence_number, AsyncCall call) {
  // A sequence number that is reused replaces the earlier entry, and the earlier future is not
  // settled here.
  calls_.insert_or_assign(sequence_number, std::move(call));
}

void AsyncLink::write(std::string_view message, PyObject* oneway) {
  std::string prefix;
  // Framed transport puts a 4-byte big-endian length in front of each message. For example, a
  // 300-byte message gets the bytes 00 00 01 2C.
  if (settings_.transport == protocol::TransportType::Framed) {
    const auto size = static_cast<std::uint32_t>(message.size());
    prefix = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
              static_cast<char>(size)};
  }
  // While any held entry is still waiting, this message is queued behind it already framed, so it
  // cannot overtake a request still being encoded. The oneway future, if any, is settled when the
  // message is sent.
  if (!held_.empty()) {
    // Behind a request still being encoded.
    std::string framed = prefix;
    framed.append(message);
    held_.push_back({next_held_++, py::new_bytes(framed), py::Ref::borrow(oneway), std::nullopt});
    return;
  }
  outbox_.append(prefix);
  outbox_.append(message);
  // Oneway messages, and writes made while no call is in flight, are flushed at once. A oneway
  // future counts as done once its bytes are handed on.
  if (oneway || calls_.empty()) {
    flush();
    if (oneway) settle(oneway, Py_None, nullptr);
    return;
  }
  // Otherwise one call_soon flush per loop turn collects all requests written in that turn into a
  // single send. The callback is made once and holds only a weak reference, so a pending flush
  // does not keep the link alive.
  if (flush_scheduled_) return;
  if (!flush_callback_) {
    flush_callback_ = make_callback([weak = weak_from_this()](PyObject* const*, Py_ssize_t) {
      if (auto link = weak.lock()) {
        link->flush_scheduled_ = false;
        link->flush();
      }
      return py::none();
    });
  }
  py::check(PyObject_CallMethodOneArg(loop_.get(), names().call_soon, flush_callback_.get()));
  flush_scheduled_ = true;
}

void AsyncLink::write_later(std::function<py::Ref()> encode, py::Ref future,
                            std::optional<std::int32_t> sequence_number) {
  // The id reserves this request's place in held_ before encoding starts, so it is sent in call
  // order whenever encoding ends.
  const std::uint64_t id = next_held_++;
  py::Ref job = make_callback([encode = std::move(encode)](PyObject* const*, Py_ssize_t) {
    // The encode job runs on the worker thread while holding a LendingLock.
    LendingLock lending;
    return encode();
  });
  run_on_worker(std::move(job), [weak = weak_from_this(), id, future](PyObject* result, PyObject* error,
                                                                      bool cancelled) {
    auto link = weak.lock();
    // A cancelled job passes a null message, which encoded treats as a failure.
    if (link) return link->encoded(id, cancelled ? nullptr : result, error);
    // The connection is gone, and with it any call it held.
    py::Ref lost =
        py::check(PyObject_CallFunction(PyExc_OSError, "s", "I/O error: the connection was closed"));
    settle(future.get(), nullptr, error ? error : lost.get());
  });
  // A two-way call keeps its future in calls_, so its held entry stores no future. A oneway
  // request keeps its future here, and that future is settled when the request is sent or fails.
  held_.push_back({id, {}, sequence_number ? py::Ref() : future, sequence_number});
}

void AsyncLink::run_on_worker(py::Ref job,
                              std::function<void(PyObject* result, PyObject* error, bool cancelled)> done) {
  if (!worker_) worker_ = new_worker();
  // The loop comes first in args as the object run_in_executor is looked up on, followed by the
  // executor and the job.
  PyObject* args[] = {loop_.get(), worker_.get(), job.get()};
  py::Ref running = py::check(PyObject_VectorcallMethod(names().run_in_executor, args, 3, nullptr));
  // The relay runs as the done callback of the asyncio future returned by run_in_executor. It
  // reports exactly one of cancelled, exception or result to done.
  py::Ref relay = make_callback([done = std::move(done)](PyObject* const* a, Py_ssize_t n) -> py::Ref {
    if (n < 1) return py::none();
    if (call_method(a[0], names().cancelled).get() == Py_True) {
      done(nullptr, nullptr, true);
      return py::none();
    }
    py::Ref error = call_method(a[0], names().exception);
    if (error.get() != Py_None) {
      done(nullptr, error.get(), false);
    } else {
      py::Ref value = call_method(a[0], names().result);
      done(value.get(), nullptr, false);
    }
    return py::none();
  });
  call_method(running.get(), names().add_done_callback, relay.get());
}

void AsyncLink::encoded(std::uint64_t id, PyObject* message, PyObject* error) {
  // Settling futures can run code that drops the last other owner, so keep holds the link alive
  // until this method returns.
  const LinkRef keep = shared_from_this();
  const auto found = std::find_if(held_.begin(), held_.end(), [id](const Held& h) { return h.id == id; });
  if (found == held_.end()) return;  // dropped or closed meanwhile; its call has failed
  // On failure the entry is removed and its call is failed. The failing future is the one in
  // calls_ for a two-way call, or the held one for a oneway request. Entries that were waiting
  // behind it may then be sent.
  if (!message || error) {
    Held held = std::move(*found);
    held_.erase(found);
    py::Ref failure =
        error ? py::Ref::borrow(error) : new_error(PyExc_OSError, "I/O error: the request was not encoded");
    if (held.sequence_number) {
      const auto call = calls_.find(*held.sequence_number);
      if (call != calls_.end()) {
        py::Ref future = call->second.future;
        forget_call(*held.sequence_number);
        settle(future.get(), nullptr, failure.get());
      }
    } else {
      settle(held.future.get(), nullptr, failure.get());
    }
    return release_held();
  }
  // A two-way call whose future finished, or that left calls_, while it was being encoded is not
  // sent at all.
  if (found->sequence_number) {
    const auto call = calls_.find(*found->sequence_number);
    const bool gone =
        call == calls_.end() || call_method(call->second.future.get(), names().done).get() == Py_True;
    if (gone) {
      // Cancelled or timed out while being encoded: nothing is sent.
      forget_call(*found->sequence_number);
      held_.erase(found);
      return release_held();
    }
  }
  // The bytes are stored, but release_held only sends them once every entry ahead of them is ready
  // too.
  found->message = py::Ref::borrow(message);
  release_held();
}

void AsyncLink::release_held() {
  // Entries are sent in order, stopping at the first one still being encoded. Flushing first sends
  // any outbox bytes, which were queued before the held entries, ahead of them.
  while (!held_.empty() && held_.front().message) {
    Held held = std::move(held_.front());
    held_.pop_front();
    // Once the link is closed, held oneway futures fail. Entries without a future are simply
    // dropped.
    if (state_ != State::Open || !transport_) {
      if (held.future)
        settle(held.future.get(), nullptr,
               new_error(PyExc_OSError, "I/O error: the connection was closed").get());
      continue;
    }
    flush();
    send(std::string_view(PyBytes_AS_STRING(held.message.get()),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(held.message.get()))),
         held.message.get());
    if (held.future) settle(held.future.get(), Py_None, nullptr);
  }
}

// Removing a sequence number that is absent does nothing. Otherwise the call's timer is cancelled
// before the entry goes.
void AsyncLink::forget_call(std::int32_t sequence_number) noexcept {
  const auto found = calls_.find(sequence_number);
  if (found == calls_.end()) return;
  cancel_timer(found->second);
  calls_.erase(found);
}

void AsyncLink::fail_held(const std::string& text) noexcept {
  // The queue is moved out before settling, so callbacks that run during settling see an empty
  // held_. Only entries with a future, which are oneway requests, get an error, and each gets its
  // own OSError.
  auto held = std::move(held_);
  held_.clear();
  for (Held& h : held) {
    if (!h.future) continue;
    py::Ref error =
        py::Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (error) error = py::Ref::steal(PyObject_CallOneArg(PyExc_OSError, error.get()));
    if (!error) {
      PyErr_WriteUnraisable(h.future.get());
      continue;
    }
    settle(h.future.get(), nullptr, error.get());
  }
}

void AsyncLink::flush() {
  // With no open transport, pending bytes are discarded rather than kept.
  if (outbox_.empty() || !transport_ || state_ != State::Open) return outbox_.clear();
  const std::string out = std::move(outbox_);
  outbox_.clear();
  send(out, nullptr);
}

void AsyncLink::send(std::string_view bytes, PyObject* object) {
  std::size_t sent = 0;
  // Once the transport has buffered data, its write buffer size is checked again before each send,
  // and direct writes resume only when it is empty. If the size cannot be read, it counts as not
  // empty.
  if (direct_socket_ >= 0 && transport_holds_) {
    py::Ref held = call_method(transport_.get(), names().get_write_buffer_size);
    transport_holds_ = PyLong_AsSsize_t(held.get()) != 0;
    PyErr_Clear();
  }
  if (direct_socket_ >= 0 && !transport_holds_) {
    // MSG_NOSIGNAL makes a closed peer produce an error instead of SIGPIPE, and MSG_DONTWAIT keeps
    // the loop from blocking.
    const ssize_t n = ::send(direct_socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent = static_cast<std::size_t>(n);
    if (sent == bytes.size()) return;
    // What is left, or the failure, goes the transport's way.
  }
  // Whatever the socket did not take goes through transport.write. For example, if a 100 KiB
  // message is only 64 KiB sent, the last 36 KiB are written there. The transport then holds data,
  // so later sends go through it too until its buffer empties.
  transport_holds_ = true;
  // When nothing was sent directly, the caller's bytes object is passed on as it is instead of a
  // copy.
  py::Ref rest = object && sent == 0 ? py::Ref::borrow(object) : py::new_bytes(bytes.substr(sent));
  call_method(transport_.get(), names().write, rest.get());
}

void AsyncLink::time_out(std::int32_t sequence_number, const std::string& text) {
  const auto found = calls_.find(sequence_number);
  if (found == calls_.end()) return;
  // The call stays in calls_, so a late reply is still matched, and answer discards it because the
  // future is done.
  found->second.timer.reset();  // it has fired
  py::Ref error = new_error(PyExc_TimeoutError, text);
  settle(found->second.future.get(), nullptr, error.get());
}

py::Ref AsyncLink::close(const std::string& reason) {
  // Each close returns its own future, which finish_closing settles.
  py::Ref waiter = call_method(loop_.get(), names().create_future);
  closed_waiters_.push_back(waiter);
  const bool connected = static_cast<bool>(transport_);
  // Requests still queued go out before the close, up to the first still
  // being encoded.
  release_held();
  flush();
  if (state_ != State::Closed) {
    state_ = State::Closed;
    // The state check means the transport is closed only once. If close runs before
    // connection_made, the transport is closed there instead.
    if (connected) call_method(transport_.get(), names().close);
  }
  fail_held(reason);
  fail_all(reason);
  // With no transport, no connection_lost will follow, so closing finishes now.
  if (!connected) finish_closing();
  return waiter;
}

void AsyncLink::forget() noexcept {
  state_ = State::Closed;
  // Setting the descriptor to -1 stops any further direct writes to the socket.
  direct_socket_ = -1;
  // The transport's finaliser would close the descriptor or touch the
  // parent's selector, and the futures belong to the parent's loop: leak
  // them rather than run any of that.
  (void)transport_.release();
  (void)loop_.release();
  (void)worker_.release();
  for (Held& held : held_) {
    (void)held.message.release();
    (void)held.future.release();
  }
  held_.clear();
  for (auto& [id, call] : calls_) {
    (void)call.future.release();
    (void)call.timer.release();
  }
  for (py::Ref& waiter : closed_waiters_) (void)waiter.release();
  calls_.clear();
  closed_waiters_.clear();
}

void AsyncLink::connection_made(PyObject* transport) {
  transport_ = py::Ref::borrow(transport);
  // A close that came while connecting leaves the state Closed, and the new transport is shut
  // straight away.
  if (state_ == State::Closed) {
    // Closed while connecting.
    call_method(transport, names().close);
    return;
  }
  state_ = State::Open;
  // Direct writes are enabled only when the transport's type is exactly asyncio's plain socket
  // transport, not a subclass or a TLS transport. If no descriptor can be found, the error is
  // cleared and direct writes stay off.
  if (PyObject* plain = plain_socket_transport();
      plain && Py_TYPE(transport) == reinterpret_cast<PyTypeObject*>(plain)) {
    py::Ref socket = py::Ref::steal(PyObject_CallMethod(transport, "get_extra_info", "s", "socket"));
    const int fd = socket ? PyObject_AsFileDescriptor(socket.get()) : -1;
    if (fd < 0) PyErr_Clear();
    direct_socket_ = fd;
  }
}

// This is the copying path, for when the transport calls data_received instead of get_buffer.
void AsyncLink::data_received(PyObject* data) {
  if (state_ != State::Open) return;  // dropped: what follows is not read
  Py_buffer view;
  py::check_status(PyObject_GetBuffer(data, &view, PyBUF_SIMPLE));
  const auto count = static_cast<std::size_t>(view.len);
  // The buffer view is released before rethrowing, so a failed resize does not keep it pinned.
  try {
    reserve_inbox(count);
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  std::memcpy(inbox_.data() + inbox_end_, view.buf, count);
  PyBuffer_Release(&view);
  inbox_end_ += count;
  process();
}

void AsyncLink::reserve_inbox(std::size_t count) {
  // Unread bytes move to the front first, then the inbox grows to whichever is larger of what is
  // needed and double its size. For example, with size 64 KiB, end 60 KiB and 64 KiB asked for,
  // the new size is max(124, 128) = 128 KiB.
  if (inbox_start_ > 0) {
    std::memmove(inbox_.data(), inbox_.data() + inbox_start_, inbox_end_ - inbox_start_);
    inbox_end_ -= inbox_start_;
    inbox_start_ = 0;
  }
  if (inbox_.size() - inbox_end_ < count) inbox_.resize(std::max(inbox_end_ + count, inbox_.size() * 2));
}

py::Ref AsyncLink::get_buffer() {
  reserve_inbox(kReadSize);
  // The writable memoryview covers the free tail of inbox_. It stays valid only until inbox_ is
  // next resized, and buffer_updated reports how much of it asyncio filled.
  return py::check(PyMemoryView_FromMemory(inbox_.data() + inbox_end_,
                                           static_cast<Py_ssize_t>(inbox_.size() - inbox_end_), PyBUF_WRITE));
}

void AsyncLink::buffer_updated(std::size_t count) {
  if (count > inbox_.size() - inbox_end_) py::raise(PyExc_ValueError, "more bytes than the buffer holds");
  inbox_end_ += count;
  // Bytes that arrive after closing are counted but never parsed.
  if (state_ == State::Open) process();
}

void AsyncLink::process() {
  // Only the state check ends the loop early, because a dispatched reply may close or drop the
  // link.
  const LinkRef keep = shared_from_this();  // an answer may close the client
  using Kind = net::ReceiveStep::Kind;
  while (state_ == State::Open) {
    const std::span<const std::uint8_t> buffered(
        reinterpret_cast<const std::uint8_t*>(inbox_.data()) + inbox_start_, inbox_end_ - inbox_start_);
    auto step = framer_.step(buffered, settings_.max_frame_size);
    if (!step) return drop("I/O error: " + step.error().message);
    if (step->kind == Kind::NeedMore) {
      // NeedMore consumes only the bytes the framer skipped and waits for more data.
      inbox_start_ += step->skipped;
      break;
    }
    if (step->kind == Kind::TooLarge) {
      const std::string limit = " max_frame_size of " + std::to_string(settings_.max_frame_size) + " bytes";
      return drop("I/O error: " +
                  (step->announced
                       ? "frame of " + std::to_string(step->size) + " bytes exceeds" + limit
                       : "message exceeds" + limit + " (" + std::to_string(step->size) + " bytes received)"));
    }
    const net::Frame frame = step->frame;
    // The view points into inbox_. It is read synchronously or copied in answer, so it does not
    // outlive this turn of the loop.
    const std::string_view message(inbox_.data() + inbox_start_ + frame.offset, frame.length);
    inbox_start_ += frame.offset + frame.length;
    // A fresh framer is made for every frame, so no state carries over from one reply to the next.
    framer_ = net::Framer(settings_.transport, settings_.protocol, net::Side::Client);
    dispatch(message);
  }
  if (inbox_start_ == inbox_end_) {
    // When every byte has been read, both offsets return to zero, so the next read starts at the
    // front of the inbox.
    inbox_start_ = inbox_end_ = 0;
    // What a large reply needed is not kept for the small ones after it.
    if (inbox_.size() > kKeptInbox) std::string().swap(inbox_);
  }
}

void AsyncLink::dispatch(std::string_view message) {
  protocol::ByteCursor cursor(message);
  // Only the message header is read here. The body is left for decode_reply.
  auto header = with_reader(settings_.protocol, cursor, [](auto& r) { return r.read_message_begin(); });
  if (!header) return drop("reply from " + settings_.peer + " cannot be read: " + header.error().display());
  const auto type = static_cast<MessageType>(header->message_type);
  const auto found = calls_.find(header->sequence_number);
  // A message answers a call only if it is a Reply or Exception, its sequence number is in flight,
  // and its name matches the call's name or its non-empty plain_name. Anything else drops the
  // whole connection.
  const bool answers = (type == MessageType::Reply || type == MessageType::Exception) &&
                       found != calls_.end() &&
                       (header->name == found->second.name ||
                        (!found->second.plain_name.empty() && header->name == found->second.plain_name));
  if (!answers) {
    const std::string what = type == MessageType::Reply || type == MessageType::Exception
                                 ? "reply"
                                 : "message of type " + std::to_string(header->message_type);
    return drop(what + " for '" + header->name + "' (sequence id " + std::to_string(header->sequence_number) +
                ") from " + settings_.peer + " matches no call in flight");
  }
  // The call is removed before it is answered, so the same sequence number cannot be matched
  // twice.
  AsyncCall call = std::move(found->second);
  calls_.erase(found);
  answer(call, header->sequence_number, message);
}

void AsyncLink::answer(AsyncCall& call, std::int32_t sequence_number, std::string_view message) {
  // The timer is cancelled first, so a reply that arrives just in time is not also reported as a
  // timeout.
  cancel_timer(call);
  py::Ref done = call_method(call.future.get(), names().done);
  if (done.get() == Py_True) return;  // cancelled or timed out: the reply is dropped
  if (message.size() < kLoopDecodeLimit)
    return decode_into(call, sequence_number, message, settings_.protocol);

  // A large reply is decoded on the connection's decoding thread, which
  // lends the interpreter lock to the loop's thread every few milliseconds
  // (lend_lock.hpp). The future is settled back on the loop's thread.
  auto shared = std::make_shared<AsyncCall>(std::move(call));
  const protocol::ProtocolType protocol = settings_.protocol;
  py::Ref job = make_callback([shared, sequence_number, protocol, reply = std::string(message)](
                                  PyObject* const*, Py_ssize_t) -> py::Ref {
    LendingLock lending;
    try {
      return decode_reply(*shared->method, {shared->name, sequence_number, shared->plain_name}, reply,
                          protocol, shared->struct_map);
    } catch (const ServiceAnswer&) {
      // This turns ServiceAnswer into the Python error it leaves pending, so the executor future
      // carries it as its exception.
      py::throw_error_already_set();
    }
  });
  // The future is settled back on the loop's thread; an executor that
  // fails or is shut down fails the call.
  run_on_worker(std::move(job), [shared](PyObject* result, PyObject* error, bool cancelled) {
    if (cancelled) {
      // If the executor cancels the job, the call's future is cancelled too.
      call_method(shared->future.get(), names().cancel);
    } else {
      settle(shared->future.get(), result, error);
    }
  });
}

// Protocol errors abort the transport instead of closing it, which discards unsent data. asyncio
// then calls connection_lost, which finishes closing.
void AsyncLink::drop(const std::string& text) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  if (transport_) {
    py::Ref aborted = py::Ref::steal(PyObject_CallMethodNoArgs(transport_.get(), names().abort));
    if (!aborted) PyErr_WriteUnraisable(transport_.get());
  }
  fail_held(text);
  fail_all(text);
}

void AsyncLink::fail_all(const std::string& text, PyObject* tls_error) {
  if (calls_.empty()) return;
  // Settling runs callbacks that may add new calls. Those go into the emptied calls_ and are not
  // failed by this pass.
  auto calls = std::move(calls_);
  calls_.clear();
  py::Ref error;
  for (auto& [id, call] : calls) {
    cancel_timer(call);
    // One exception object per call: each caller's traceback grows on it.
    if (tls_error) {
      try {
        // For a TLS failure, each call gets an ssl error built by SslEngine::error_at that names
        // the call and the peer.
        error = py::SslEngine::error_at(tls_error, "call of '" + call.name + "' to " + settings_.peer);
      } catch (const py::ErrorAlreadySet&) {
        error = py::Ref();
      }
    } else {
      error = py::Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (error) error = py::Ref::steal(PyObject_CallOneArg(PyExc_OSError, error.get()));
    }
    if (!error) {
      PyErr_WriteUnraisable(call.future.get());
      continue;
    }
    settle(call.future.get(), nullptr, error.get());
  }
}

void AsyncLink::connection_lost(PyObject* exception) {
  const LinkRef keep = shared_from_this();
  state_ = State::Closed;
  direct_socket_ = -1;
  // A failure of TLS is told as the ssl module's error, to the calls in
  // flight and to those made later.
  if (exception && exception != Py_None && py::SslEngine::is_ssl_error(exception)) {
    // The TLS error is kept in tls_failure_, and calls in flight fail with it first. This leaves
    // only held entries for the generic message below.
    tls_failure_ = py::Ref::borrow(exception);
    fail_all({}, exception);
  }
  if (!calls_.empty() || !held_.empty()) {
    std::string text = settings_.peer + " closed the connection";
    if (exception && exception != Py_None) {
      py::Ref shown = py::Ref::steal(PyObject_Str(exception));
      if (shown) text = settings_.peer + ": " + std::string(py::as_utf8(shown.get()));
      PyErr_Clear();
    } else if (inbox_end_ > inbox_start_) {
      // When unread bytes remain, the framer's end_of_stream text, which describes the cut-off
      // frame, replaces the generic message.
      if (auto cut = framer_.end_of_stream()) text = cut->message;
    }
    fail_held("I/O error: " + text);
    fail_all("I/O error: " + text);
  }
  transport_.reset();
  finish_closing();
}

void AsyncLink::finish_closing() {
  if (worker_) {
    // Its thread ends once the messages it holds are done.
    py::Ref worker = std::move(worker_);
    // shutdown(wait=False) returns at once, so closing never blocks the loop on a job in progress.
    py::Ref ended = py::Ref::steal(PyObject_CallMethod(worker.get(), "shutdown", "O", Py_False));
    if (!ended) PyErr_WriteUnraisable(worker.get());
  }
  auto waiters = std::move(closed_waiters_);
  closed_waiters_.clear();
  for (py::Ref& waiter : waiters) settle(waiter.get(), Py_None, nullptr);
}

}  // namespace korvane::python
