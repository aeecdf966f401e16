// ThriftClient: calls the methods of one service over one TCP connection.
//
// Every network wait (resolve, connect, send, receive, waiting for another
// call's turn) runs on the calling thread with the interpreter lock
// released, in slices: after each slice and after a signal, the lock is
// taken back to run the signal handlers, and a handler that raises ends the
// wait with its exception. Requests are encoded before the lock is released
// and replies decoded after it is taken back, so the released sections
// touch no Python object.
//
// A call that fails once its request has begun to go out leaves the stream
// at an unknown place, so it drops the connection; the next call finds the
// client not open instead of reading another call's reply.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/framer.hpp"
#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"
#include "python/boundary/ssl_engine.hpp"
#include "python/client/client_state.hpp"
#include "python/client/reply.hpp"
#include "python/client/request.hpp"
#include "python/schema/schema_objects.hpp"
#include "python/thrift_parser.hpp"

namespace korvane::python {
namespace {

using protocol::IoError;
using protocol::IoErrorKind;
using protocol::IoResult;
using protocol::ProtocolType;
using protocol::TransportType;
using Client = std::unique_ptr<ClientState>;

ClientState& state_of(PyObject* self) { return *py::value_of<Client>(self); }

[[noreturn]] void raise_os_error(const std::string& message) { py::raise(PyExc_OSError, message); }

constexpr const char* kNotOpen = "ThriftClient is not open; call client.open() first";

// --- waiting ------------------------------------------------------------------

// Between the slices of a wait and after EINTR: runs the signal handlers,
// which only the main thread does; one that raises abandons the wait and
// leaves its exception pending on this thread. Other threads wait on
// without taking the interpreter lock.
class SignalCheck final : public net::WaitPolicy {
 public:
  bool keep_waiting() noexcept override {
    if (!main_thread_) return true;
    py::GilGuard gil;
    return PyErr_CheckSignals() == 0;
  }

 private:
  const bool main_thread_ = py::on_main_thread();
};

std::optional<net::Clock::time_point> deadline_after(double seconds) {
  if (seconds <= 0 || seconds > py::kLongestSeconds) return std::nullopt;
  return net::Clock::now() +
         std::chrono::duration_cast<net::Clock::duration>(std::chrono::duration<double>(seconds));
}

// Raises the error that ended a wait: the signal handler's exception,
// TimeoutError, or OSError with `prefix` and the error's text.
[[noreturn]] void raise_wait_error(const IoError& error, const std::string& prefix,
                                   const std::string& timeout_text) {
  if (error.kind == IoErrorKind::Interrupted && PyErr_Occurred()) py::throw_error_already_set();
  if (error.kind == IoErrorKind::TimedOut) py::raise(PyExc_TimeoutError, timeout_text);
  raise_os_error(prefix + error.message);
}

// --- connection lifecycle ---------------------------------------------------

// With the lock: the TLS engine for the next connection, or null without
// ssl_context. The host name to verify and send defaults to `host`.
std::shared_ptr<py::SslEngine> tls_engine(const ClientState& s) {
  if (!s.ssl_context) return nullptr;
  py::Ref hostname;
  if (s.server_hostname) {
    hostname = s.server_hostname.ref();
  } else if (s.unix_socket.empty() && !s.host.empty()) {
    hostname = py::new_str(s.host);
  } else {
    hostname = py::none();
    // As ssl.SSLContext.wrap_socket says it, before anything is sent.
    py::Ref check = py::check(PyObject_GetAttrString(s.ssl_context.get(), "check_hostname"));
    if (PyObject_IsTrue(check.get()) == 1)
      py::raise(PyExc_ValueError, "check_hostname requires server_hostname");
  }
  return py::SslEngine::create(s.ssl_context.get(), false, hostname.get());
}

void open_connection(ClientState& s) {
  const std::string address = s.address();
  const double timeout = s.timeout.load();
  std::shared_ptr<py::SslEngine> engine = tls_engine(s);
  std::optional<IoError> failure;
  {
    SignalCheck signals;
    const net::Waits waits{signals, deadline_after(timeout)};
    py::GilRelease unlocked;
    std::optional<IoResult<net::BlockingConnection>> connected;
    if (!s.unix_socket.empty()) {
      connected = net::BlockingConnection::connect_unix(s.unix_socket, waits);
    } else if (s.host.find('\0') != std::string::npos) {
      // The resolver would see only the text before the NUL.
      failure = IoError{IoErrorKind::InvalidInput, "host name contains a NUL character"};
    } else {
      connected = net::BlockingConnection::connect(s.host, s.port, waits);
    }
    if (connected && !*connected) {
      failure = std::move(connected->error());
    } else if (connected) {
      if (engine) {
        if (auto secured = (*connected)->start_tls(engine, waits); !secured) {
          failure = std::move(secured.error());
          // A failed handshake leaves the client closed.
          s.close();
        }
      }
      if (!failure) {
        auto link = std::make_shared<Link>(std::move(**connected));
        link->tls = engine;
        s.install(std::move(link));
      }
    }
  }
  if (!failure) return;
  if (engine) {
    // The ssl module's own exception: ssl.SSLCertVerificationError and
    // the like, with their attributes.
    if (py::Ref exception = engine->take_exception()) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
      py::throw_error_already_set();
    }
  }
  raise_wait_error(*failure, "connect to " + address + ": ",
                   "connect to " + address + ": timed out after " + py::seconds_text(timeout) + " s");
}

// None, or a non-empty str.
std::shared_ptr<const std::string> service_name_arg(PyObject* value, const char* name) {
  if (value == Py_None) return nullptr;
  if (!PyUnicode_Check(value))
    py::raise(PyExc_TypeError,
              std::string(name) + " must be None or a str, not '" + py::type_name(value) + "'");
  auto text = std::make_shared<const std::string>(py::as_utf8(value));
  if (text->empty()) py::raise(PyExc_ValueError, std::string(name) + " must not be empty");
  return text;
}

void close_connection(ClientState& s) {
  py::GilRelease unlocked;
  s.close();
}

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded_object([&] {
    PyObject* a[10];
    py::bind({"ThriftClient",
              {"service", "host", "port", "transport", "protocol", "timeout", "unix_socket", "ssl_context",
               "server_hostname", "service_name"},
              3,
              false,
              5},
             args, kwargs, a);
    py::arg_instance(a[0], "service", thrift_service_type(), "PyThriftService");
    std::string host(py::arg_str(a[1], "host"));
    const auto port = py::arg_int<std::uint16_t>(a[2], "port");
    const TransportType transport = a[3] ? transport_type_arg(a[3], "transport") : TransportType::Framed;
    const ProtocolType protocol = a[4] ? protocol_type_arg(a[4], "protocol") : ProtocolType::Binary;
    const double timeout = a[5] ? py::seconds_arg(a[5], "timeout") : 0.0;
    auto client =
        std::make_unique<ClientState>(service_def_of(a[0]), std::move(host), port, transport, protocol);
    client->timeout.store(timeout);
    if (a[6] && a[6] != Py_None) {
      client->unix_socket = py::arg_fs_path(a[6], "unix_socket");
      if (client->unix_socket.empty()) py::raise_argument("unix_socket", PyExc_ValueError, "empty path");
    }
    if (a[7] && a[7] != Py_None) {
      if (!py::SslEngine::is_context(a[7]))
        py::raise(PyExc_TypeError, std::string("ssl_context must be an ssl.SSLContext or None, not '") +
                                       py::type_name(a[7]) + "'");
      client->ssl_context = py::SharedRef(py::Ref::borrow(a[7]));
    }
    if (a[8] && a[8] != Py_None) {
      py::arg_str(a[8], "server_hostname");
      if (!client->ssl_context)
        py::raise(PyExc_ValueError, "server_hostname is only meaningful with ssl_context");
      client->server_hostname = py::SharedRef(py::Ref::borrow(a[8]));
    }
    if (a[9]) client->service_name.store(service_name_arg(a[9], "service_name"));
    return py::make_instance(type, std::move(client));
  });
}

PyObject* set_parser(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::bind({"set_parser", {"parser"}, 1}, args, nargs, kwnames, a);
    py::arg_instance(a[0], "parser", thrift_parser_type(), "ThriftParser");
    ClientState& s = state_of(self);
    s.struct_map.store(parser_struct_map(a[0]));
    return py::none();
  });
}

PyObject* client_open(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    open_connection(s);
    return py::none();
  });
}

PyObject* client_close(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    close_connection(s);
    return py::none();
  });
}

PyObject* is_open(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    return py::new_bool(s.is_open());
  });
}

PyObject* client_enter(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    open_connection(s);
    return py::Ref::borrow(self);
  });
}

PyObject* client_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[3];
    py::bind({"__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3}, args, nargs, kwnames, a);
    ClientState& s = state_of(self);
    close_connection(s);
    return py::none();
  });
}

// --- calls ------------------------------------------------------------------

constexpr const char* kReentered =
    "ThriftClient is already in a call on this thread (a signal handler cannot call the client whose call it "
    "interrupted)";

struct Exchange {
  enum class Status : std::uint8_t { Done, NotOpen, Reentered, Failed };
  Status status = Status::Done;
  std::string reply;
  IoError error;
  // The link the request went out on; null when nothing was sent.
  std::shared_ptr<Link> link;
};

struct CallSettings {
  TransportType transport;
  ProtocolType protocol;
  bool oneway;
  std::size_t max_frame_size;
  std::optional<net::Clock::time_point> deadline;
};

// A call's turn on a link, given back when it ends.
class Turn {
 public:
  explicit Turn(Link& link) : link_(link) {}
  ~Turn() {
    if (!held_) return;
    {
      std::lock_guard lock(link_.turn_mutex);
      link_.busy = false;
      link_.holder = {};
    }
    link_.turn_free.notify_one();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Waits until the turn is free and takes it. NotOpen when the link is
  // dropped first, Reentered when this thread holds it already (a signal
  // handler that interrupted the call holding it), Failed with `stop` when
  // the wait is abandoned.
  Exchange::Status take(const net::Waits& waits, IoError& stop) {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(link_.turn_mutex);
    while (link_.busy && !link_.dropped.load()) {
      if (link_.holder == me) return Exchange::Status::Reentered;
      if (link_.turn_free.wait_for(lock, net::kWaitSlice) == std::cv_status::no_timeout) {
        // Woken as the turn passed to another call: only the deadline counts.
        if (waits.deadline && net::Clock::now() >= *waits.deadline) {
          stop = {IoErrorKind::TimedOut, "timed out"};
          return Exchange::Status::Failed;
        }
        continue;
      }
      // The signal handlers run without the turn's lock: they may use the client.
      lock.unlock();
      if (auto stopped = waits.check_in()) {
        stop = std::move(*stopped);
        return Exchange::Status::Failed;
      }
      lock.lock();
    }
    if (link_.dropped.load()) return Exchange::Status::NotOpen;
    link_.busy = true;
    link_.holder = me;
    held_ = true;
    return Exchange::Status::Done;
  }

 private:
  Link& link_;
  bool held_ = false;
};

// Takes the open link's turn, sends the request and, unless one-way,
// receives one reply. The interpreter lock is released throughout.
Exchange exchange(ClientState& s, std::string_view request, const CallSettings& call) {
  SignalCheck signals;
  const net::Waits waits{signals, call.deadline};
  py::GilRelease unlocked;
  std::shared_ptr<Link> link = s.current_link();
  if (!link) return {Exchange::Status::NotOpen, {}, {}, {}};
  Turn turn(*link);
  IoError stop;
  if (const auto taken = turn.take(waits, stop); taken != Exchange::Status::Done)
    return {taken, {}, std::move(stop), {}};

  // From here on a failure leaves the stream out of step.
  const auto fail = [&](IoError&& error) {
    const bool ended_here = error.kind == IoErrorKind::TimedOut || error.kind == IoErrorKind::Interrupted;
    const bool closed = !ended_here && link->dropped.load();
    if (closed) error = {IoErrorKind::Other, "the connection was closed during the call"};
    s.drop(*link);
    // The link goes with a failure of its own (a TLS one may have more to
    // say), not with one that ended the call from here.
    return Exchange{Exchange::Status::Failed, {}, std::move(error), ended_here || closed ? nullptr : link};
  };
  if (auto sent = link->connection.send_frame(request, call.transport, waits); !sent)
    return fail(std::move(sent.error()));
  if (call.oneway) return {};
  auto received = link->connection.recv_frame(call.transport, call.protocol, call.max_frame_size, waits);
  // Closed by another thread: the shutdown may also read as end of stream.
  if (!received || link->dropped.load()) return fail(received ? IoError{} : std::move(received.error()));
  return {Exchange::Status::Done, std::move(*received), {}, std::move(link)};
}

PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::Ref kwargs;
    py::bind({"call", {"method_name"}, 1, true}, args, nargs, kwnames, a, &kwargs);
    const std::string_view name = py::arg_str(a[0], "method_name");
    ClientState& s = state_of(self);

    const auto found = s.methods.find(name);
    if (found == s.methods.end()) py::raise(PyExc_ValueError, "Unknown method: " + std::string(name));
    const MethodDef& method = *found->second;
    const ProtocolType protocol = s.protocol.load();
    const TransportType transport = s.transport.load();
    // A reply no framer can receive (own Compact, buffered) is refused
    // before anything is sent: the server would run the call while the
    // caller sees a failure. One-way calls expect no reply and go out.
    if (!method.oneway) {
      if (auto probe = net::Framer(transport, protocol, net::Side::Client).feed({}); !probe)
        py::raise(PyExc_OSError, "I/O error: " + probe.error().message);
    }
    // A multiplexed call is sent as "service:method"; its reply may carry
    // either name.
    const std::shared_ptr<const std::string> service_name = s.service_name.load();
    const std::string sent = service_name ? *service_name + ":" + std::string(name) : std::string();
    // Atomic arithmetic wraps: 2147483647 is followed by -2147483648.
    const CallHeader header{service_name ? std::string_view(sent) : name,
                            s.next_sequence.fetch_add(1, std::memory_order_relaxed),
                            service_name ? name : std::string_view()};
    // The settings as they are now; a change on another thread meanwhile
    // takes effect with the next call.
    const std::shared_ptr<const StructMap> struct_map = s.struct_map.load();
    const double timeout = s.timeout.load();
    const std::string request = encode_request(method, header, kwargs.get(), protocol, *struct_map);

    const CallSettings settings{transport, protocol, method.oneway, s.max_frame_size.load(),
                                deadline_after(timeout)};
    Exchange outcome = exchange(s, request, settings);
    switch (outcome.status) {
      case Exchange::Status::NotOpen:
        raise_os_error(kNotOpen);
      case Exchange::Status::Reentered:
        py::raise(PyExc_RuntimeError, kReentered);
      case Exchange::Status::Failed:
        // A failure of the TLS layer raises the ssl module's class.
        if (outcome.link && outcome.link->tls) {
          if (py::Ref tls_error = outcome.link->tls->take_exception()) {
            py::Ref raised =
                py::SslEngine::error_at(tls_error.get(), "call of '" + method.name + "' to " + s.address());
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), raised.get());
            py::throw_error_already_set();
          }
        }
        raise_wait_error(outcome.error, "I/O error: ",
                         "call of '" + method.name + "' to " + s.address() + " timed out after " +
                             py::seconds_text(timeout) + " s");
      case Exchange::Status::Done:
        break;
    }
    if (method.oneway) return py::none();
    try {
      return decode_reply(method, header, outcome.reply, settings.protocol, struct_map);
    } catch (const ServiceAnswer&) {
      py::throw_error_already_set();
    } catch (const py::ErrorAlreadySet&) {
      // An OSError means the reply does not fit the call (or the wire
      // format is broken); a value that does not convert leaves the stream
      // in step.
      if (PyErr_ExceptionMatches(PyExc_OSError)) s.drop(*outcome.link);
      throw;
    }
  });
}

// --- properties -------------------------------------------------------------

PyObject* get_transport(PyObject* self, void*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    return py::Ref::borrow(transport_type_object(s.transport.load()));
  });
}

PyObject* get_protocol(PyObject* self, void*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    return py::Ref::borrow(protocol_type_object(s.protocol.load()));
  });
}

void refuse_delete(PyObject* value) {
  if (!value) py::raise(PyExc_TypeError, "can't delete attribute");
}

int set_transport(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    refuse_delete(value);
    const TransportType transport = transport_type_arg(value, "value");
    ClientState& s = state_of(self);
    s.transport.store(transport);
  });
}

int set_protocol(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    refuse_delete(value);
    const ProtocolType protocol = protocol_type_arg(value, "value");
    ClientState& s = state_of(self);
    s.protocol.store(protocol);
  });
}

PyObject* get_timeout(PyObject* self, void*) {
  return py::guarded_object([&] { return py::seconds_object(state_of(self).timeout.load()); });
}

int set_timeout(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    refuse_delete(value);
    state_of(self).timeout.store(py::seconds_arg(value, "timeout"));
  });
}

PyObject* get_service_name(PyObject* self, void*) {
  return py::guarded_object([&] {
    const std::shared_ptr<const std::string> name = state_of(self).service_name.load();
    return name ? py::new_str(*name) : py::none();
  });
}

int set_service_name(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    refuse_delete(value);
    state_of(self).service_name.store(service_name_arg(value, "service_name"));
  });
}

PyObject* get_max_frame_size(PyObject* self, void*) {
  return py::guarded_object(
      [&] { return py::check(PyLong_FromSize_t(state_of(self).max_frame_size.load())); });
}

int set_max_frame_size(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    refuse_delete(value);
    state_of(self).max_frame_size.store(py::count_arg(value, "max_frame_size", false));
  });
}

PyMethodDef methods[] = {
    {"set_parser", py::as_cfunction(&set_parser), METH_FASTCALL | METH_KEYWORDS,
     "set_parser($self, parser)\n--\n\n"},
    {"open", &client_open, METH_NOARGS, "open($self)\n--\n\n"},
    {"close", &client_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"is_open", &is_open, METH_NOARGS, "is_open($self)\n--\n\n"},
    {"__enter__", &client_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", py::as_cfunction(&client_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {"call", py::as_cfunction(&call), METH_FASTCALL | METH_KEYWORDS,
     "call($self, method_name, **kwargs)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"transport", &get_transport, &set_transport, nullptr, nullptr},
    {"protocol", &get_protocol, &set_protocol, nullptr, nullptr},
    {"timeout", &get_timeout, &set_timeout, nullptr, nullptr},
    {"max_frame_size", &get_max_frame_size, &set_max_frame_size, nullptr, nullptr},
    {"service_name", &get_service_name, &set_service_name, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<Client>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc,
     const_cast<char*>("ThriftClient(service, host, port, transport=..., protocol=..., *, timeout=None, "
                       "unix_socket=None, ssl_context=None, server_hostname=None, service_name=None)\n--\n\n"
                       "An asynchronous Thrift client for the Binary protocol, run to completion on the "
                       "calling thread.")},
    {0, nullptr},
};

PyType_Spec spec = {"korvane.ThriftClient", sizeof(py::Holder<Client>), 0, Py_TPFLAGS_DEFAULT, slots};
py::LazyType lazy(&spec);

}  // namespace

PyTypeObject* thrift_client_type() { return lazy.get(); }

}  // namespace korvane::python
