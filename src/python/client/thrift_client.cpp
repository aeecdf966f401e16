// ThriftClient: calls the methods of one service over one TCP connection.
//
// Every network wait (resolve, connect, send, receive) runs on the calling
// thread with the interpreter lock released. Requests are encoded before the
// lock is released and replies decoded after it is taken back, so the
// released section touches no Python object. The connection mutex is taken
// only while the lock is released: a thread waiting for it never holds up
// the interpreter.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/client/client_state.hpp"
#include "python/client/reply.hpp"
#include "python/client/request.hpp"
#include "python/object.hpp"
#include "python/thrift_parser.hpp"
#include "python/types/schema_objects.hpp"

namespace korvane::python {
namespace {

using protocol::IoError;
using protocol::ProtocolType;
using protocol::TransportType;
using Client = std::unique_ptr<ClientState>;

ClientState& state_of(PyObject* self) { return *py::value_of<Client>(self); }

[[noreturn]] void raise_os_error(const std::string& message) { py::raise(PyExc_OSError, message); }

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded_object([&] {
    PyObject* a[5];
    py::bind({"ThriftClient", {"service", "host", "port", "transport", "protocol"}, 3}, args, kwargs, a);
    py::arg_instance(a[0], "service", thrift_service_type(), "PyThriftService");
    std::string host(py::arg_str(a[1], "host"));
    const auto port = py::arg_int<std::uint16_t>(a[2], "port");
    const TransportType transport = a[3] ? transport_type_arg(a[3], "transport") : TransportType::Framed;
    const ProtocolType protocol = a[4] ? protocol_type_arg(a[4], "protocol") : ProtocolType::Binary;
    Client client;
    try {
      client =
          std::make_unique<ClientState>(service_def_of(a[0]), std::move(host), port, transport, protocol);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      raise_os_error(std::string("failed to create the asynchronous runtime: ") + e.what());
    }
    return py::make_instance(type, std::move(client));
  });
}

// --- connection lifecycle ---------------------------------------------------

void open_connection(ClientState& s) {
  std::optional<IoError> failure;
  {
    py::GilRelease unlocked;
    if (s.host.find('\0') != std::string::npos) {
      // The resolver would see only the text before the NUL.
      failure = IoError{protocol::IoErrorKind::InvalidInput, "host name contains a NUL character"};
    } else if (auto connected = net::Connection::connect(s.io, s.host, s.port)) {
      std::lock_guard lock(s.connection_mutex);
      s.connection = std::move(*connected);  // closes the previous one
      s.open.store(true);
    } else {
      failure = std::move(connected.error());
    }
  }
  if (failure) raise_os_error("connect to " + s.address() + ": " + failure->message);
}

void close_connection(ClientState& s) {
  py::GilRelease unlocked;
  std::lock_guard lock(s.connection_mutex);
  s.connection.reset();
  s.open.store(false);
}

PyObject* set_parser(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::bind({"set_parser", {"parser"}, 1}, args, nargs, kwnames, a);
    py::arg_instance(a[0], "parser", thrift_parser_type(), "ThriftParser");
    ClientState& s = state_of(self);
    ExclusiveUse use(s.borrow);
    s.struct_map = parser_struct_map(a[0]);
    return py::none();
  });
}

PyObject* client_open(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    SharedUse use(s.borrow);
    open_connection(s);
    return py::none();
  });
}

PyObject* client_close(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    SharedUse use(s.borrow);
    close_connection(s);
    return py::none();
  });
}

PyObject* is_open(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    SharedUse use(s.borrow);
    return py::new_bool(s.open.load());
  });
}

PyObject* client_enter(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    SharedUse use(s.borrow);
    open_connection(s);
    return py::Ref::borrow(self);
  });
}

PyObject* client_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[3];
    py::bind({"__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3}, args, nargs, kwnames, a);
    ClientState& s = state_of(self);
    SharedUse use(s.borrow);
    close_connection(s);
    return py::none();
  });
}

// --- calls ------------------------------------------------------------------

struct Exchange {
  enum class Status : std::uint8_t { Done, NotOpen, Failed };
  Status status = Status::Done;
  std::string reply;
  IoError error;
};

// Sends the request and, unless one-way, receives one reply, holding the
// connection for both. The interpreter lock is released throughout.
Exchange exchange(ClientState& s, std::string_view request, TransportType transport, ProtocolType protocol,
                  bool oneway) {
  py::GilRelease unlocked;
  std::lock_guard lock(s.connection_mutex);
  if (!s.connection) return {Exchange::Status::NotOpen, {}, {}};
  if (auto sent = s.connection->send_frame(request, transport); !sent)
    return {Exchange::Status::Failed, {}, std::move(sent.error())};
  if (oneway) return {};
  auto received = s.connection->recv_frame(transport, protocol);
  if (!received) return {Exchange::Status::Failed, {}, std::move(received.error())};
  return {Exchange::Status::Done, std::move(*received), {}};
}

PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::Ref kwargs;
    py::bind({"call", {"method_name"}, 1, true}, args, nargs, kwnames, a, &kwargs);
    const std::string_view name = py::arg_str(a[0], "method_name");
    ClientState& s = state_of(self);
    SharedUse use(s.borrow);

    const auto found = s.methods.find(name);
    if (found == s.methods.end()) py::raise(PyExc_ValueError, "Unknown method: " + std::string(name));
    const MethodDef& method = *found->second;
    // Atomic arithmetic wraps: 2147483647 is followed by -2147483648.
    const std::int32_t sequence = s.next_sequence.fetch_add(1, std::memory_order_relaxed);
    // A setter cannot run while this call holds its shared borrow.
    const TransportType transport = s.transport;
    const ProtocolType protocol = s.protocol;
    const std::shared_ptr<const StructMap> struct_map = s.struct_map;

    const std::string request = encode_request(method, {name, sequence}, kwargs.get(), protocol, *struct_map);
    Exchange outcome = exchange(s, request, transport, protocol, method.oneway);
    switch (outcome.status) {
      case Exchange::Status::NotOpen:
        raise_os_error("ThriftClient is not open; call client.open() first");
      case Exchange::Status::Failed:
        raise_os_error("I/O error: " + outcome.error.message);
      case Exchange::Status::Done:
        break;
    }
    if (method.oneway) return py::none();
    return decode_reply(method, outcome.reply, protocol, struct_map);
  });
}

// --- properties -------------------------------------------------------------

PyObject* get_transport(PyObject* self, void*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    SharedUse use(s.borrow);
    return py::Ref::borrow(transport_type_object(s.transport));
  });
}

PyObject* get_protocol(PyObject* self, void*) {
  return py::guarded_object([&] {
    ClientState& s = state_of(self);
    SharedUse use(s.borrow);
    return py::Ref::borrow(protocol_type_object(s.protocol));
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
    ExclusiveUse use(s.borrow);
    s.transport = transport;
  });
}

int set_protocol(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    refuse_delete(value);
    const ProtocolType protocol = protocol_type_arg(value, "value");
    ClientState& s = state_of(self);
    ExclusiveUse use(s.borrow);
    s.protocol = protocol;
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
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<Client>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc,
     const_cast<char*>("ThriftClient(service, host, port, transport=..., protocol=...)\n--\n\n"
                       "An asynchronous Thrift client for the Binary protocol, run to completion on the "
                       "calling thread.")},
    {0, nullptr},
};

PyType_Spec spec = {"korvane.ThriftClient", sizeof(py::Holder<Client>), 0, Py_TPFLAGS_DEFAULT, slots};
py::LazyType lazy(&spec);

}  // namespace

PyTypeObject* thrift_client_type() { return lazy.get(); }

}  // namespace korvane::python
