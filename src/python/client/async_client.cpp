// AsyncThriftClient: calls the methods of one service from asyncio code,
// any number of calls in flight on one connection.
//
// open(), close() and call() return asyncio futures of the loop the client
// was opened on; the connection is the loop's own (create_connection or
// create_unix_connection, with TLS when an SSL context is given), so name
// resolution, connecting, sending and receiving never block the loop.
// Requests are encoded with the same code as ThriftClient's and replies
// decoded likewise (request.hpp, reply.hpp); async_link.hpp matches replies
// to calls.
//
// Time limits: `timeout` bounds connecting and each call as a whole. A call
// that runs out of time fails with TimeoutError and keeps its place on the
// connection, so its reply, should it come, is read and dropped: the
// connection stays open and in step.

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/framer.hpp"
#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/lazy_awaitable.hpp"
#include "python/boundary/native_callback.hpp"
#include "python/boundary/object.hpp"
#include "python/boundary/ssl_engine.hpp"
#include "python/client/async_link.hpp"
#include "python/client/client_state.hpp"
#include "python/client/request.hpp"
#include "python/client/request_size.hpp"
#include "python/schema/schema_objects.hpp"
#include "python/thrift_parser.hpp"

namespace korvane::python {
namespace {

using protocol::ProtocolType;
using protocol::TransportType;

// Implements the AsyncThriftClient Python type on top of a shared AsyncClientState, which holds
// the constructor's settings, a table of methods by name, a sequence counter and the current
// AsyncLink. open, close, __aenter__, __aexit__ and call each return a lazy awaitable, so nothing
// happens until it is awaited; then start_open, start_close or start_call runs on the running
// loop. start_open asks the loop to connect with the new link's protocol, and finish_open puts
// that link into the state only once the connecting task succeeds. start_call encodes small
// requests on the loop and hands large ones to write_later, registers the reply future with the
// link under its sequence id, and arms a call_later timer when a timeout is set. open, close,
// call, is_open and in_flight first drop any link inherited through fork.
constexpr const char* kNotOpen = "AsyncThriftClient is not open; call await client.open() first";

// Bumped in the child of every fork(); a client opened in an earlier
// generation holds its parent's connection.
std::atomic<unsigned> fork_generation{0};

// Registered below as the child handler of pthread_atfork, so it runs only in the child process
// after a fork.
void count_fork() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

unsigned current_generation() {
  // The function-local static registers the handler once, on the first call. Every link is stamped
  // through finish_open, which calls this function, so the handler is in place before any link
  // exists.
  static const bool registered = pthread_atfork(nullptr, nullptr, &count_fork) == 0;
  (void)registered;
  return fork_generation.load(std::memory_order_relaxed);
}

// Held through a shared_ptr (Client) so that callbacks such as the one in start_open can keep it
// alive after the Python object is gone. link is set only in finish_open and cleared by
// start_close and leave_inherited.
struct AsyncClientState {
  std::shared_ptr<const ServiceDef> service;
  std::string host;
  std::uint16_t port = 0;
  // Filled once in tp_new from the service's methods; if two methods share a name, the later one
  // replaces the earlier.
  MethodIndex methods;
  TransportType transport = TransportType::Framed;
  ProtocolType protocol = ProtocolType::Binary;
  double timeout = 0;  // seconds; 0 waits for ever
  std::size_t max_frame_size = kDefaultMaxFrameSize;
  std::string service_name;
  bool multiplexed = false;
  py::Ref ssl_context;      // or null
  py::Ref server_hostname;  // str, or null
  std::string unix_socket;  // the socket's path, or empty
  std::shared_ptr<const StructMap> struct_map = empty_struct_map();
  std::uint32_t next_sequence = 0;  // wraps from 2147483647 to -2147483648
  std::shared_ptr<AsyncLink> link;  // the connection, while open or closing
  unsigned generation = 0;          // fork generation of `link`

  // Used in error messages: host and port give text such as "db:9090". A unix socket path is
  // decoded with the filesystem encoding and re-encoded as UTF-8 with backslashreplace, so
  // undecodable bytes appear as escapes. If either step fails, the error is cleared and the raw
  // path bytes are returned.
  std::string peer() const {
    if (unix_socket.empty()) return host + ":" + std::to_string(port);
    // As os.fsdecode shows it, in UTF-8.
    py::Ref shown = py::Ref::steal(
        PyUnicode_DecodeFSDefaultAndSize(unix_socket.data(), static_cast<Py_ssize_t>(unix_socket.size())));
    py::Ref utf8 = shown ? py::Ref::steal(PyUnicode_AsEncodedString(shown.get(), "utf-8", "backslashreplace"))
                         : py::Ref();
    if (!utf8) {
      PyErr_Clear();
      return unix_socket;
    }
    return std::string(PyBytes_AS_STRING(utf8.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get())));
  }
};

using Client = std::shared_ptr<AsyncClientState>;

// Returns a reference into the shared state. Code that must outlive the current call copies the
// Client instead, as start_open's callback does.
AsyncClientState& state_of(PyObject* self) { return *py::value_of<Client>(self); }

// --- asyncio ----------------------------------------------------------------

struct Asyncio {
  // Members are initialised in declaration order, so module is imported before the lookups that
  // read it; any failed lookup throws from py::check during construction.
  py::Ref module = py::check(PyImport_ImportModule("asyncio"));
  py::Ref get_running_loop = py::check(PyObject_GetAttrString(module.get(), "get_running_loop"));
  // The private variant returns None instead of raising when no loop is running, which lets
  // check_loop pick its own message for that case.
  py::Ref current_loop = py::check(PyObject_GetAttrString(module.get(), "_get_running_loop"));
  py::Ref wait_for = py::check(PyObject_GetAttrString(module.get(), "wait_for"));
  py::Ref timeout_error = py::check(PyObject_GetAttrString(module.get(), "TimeoutError"));
  py::Ref future_type = py::check(PyObject_GetAttrString(module.get(), "Future"));
  // BaseEventLoop.create_future as found on the class; new_future compares it with a loop type's
  // attribute to tell whether that type overrides it.
  py::Ref base_create_future = [this] {
    py::Ref base = py::check(PyObject_GetAttrString(module.get(), "BaseEventLoop"));
    return py::check(PyObject_GetAttrString(base.get(), "create_future"));
  }();
  // The kwnames tuple naming the single keyword argument when Future is vectorcalled as
  // Future(loop=loop).
  py::Ref loop_keyword = py::check(Py_BuildValue("(s)", "loop"));
  // Interned once, so method calls by name reuse the same str objects for the life of the process.
  PyObject* create_future = PyUnicode_InternFromString("create_future");
  PyObject* create_task = PyUnicode_InternFromString("create_task");
  PyObject* call_later = PyUnicode_InternFromString("call_later");
  PyObject* add_done_callback = PyUnicode_InternFromString("add_done_callback");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* cancel = PyUnicode_InternFromString("cancel");
  PyObject* cancelled = PyUnicode_InternFromString("cancelled");
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* exception = PyUnicode_InternFromString("exception");
};

const Asyncio& asyncio() {
  // If constructing Asyncio throws, the static is not marked initialised, so the next call tries
  // again.
  static const Asyncio* names = new Asyncio();  // kept for the life of the process
  return *names;
}

// get_running_loop raises when no loop is running in this thread, and py::check turns that into a
// throw.
py::Ref running_loop() { return py::check(PyObject_CallNoArgs(asyncio().get_running_loop.get())); }

// loop.create_future(); for a loop whose create_future is asyncio's own, the
// future is made directly, as that method would (it is one per call).
py::Ref new_future(PyObject* loop) {
  const Asyncio& a = asyncio();
  // The last loop type found to use asyncio's own, held so that its address
  // stays its own; kept for the life of the process.
  static py::Ref* plain_type = new py::Ref();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  // Example: the first loop of a plain type has its class's create_future looked up, found
  // identical to BaseEventLoop's, and its type cached. Later loops of that type skip the lookup. A
  // type that overrides create_future is never cached, and always goes through its own method.
  if (type != plain_type->get()) {
    py::Ref method = py::check(PyObject_GetAttr(type, a.create_future));
    if (method.get() != a.base_create_future.get())
      return py::check(PyObject_CallMethodNoArgs(loop, a.create_future));
    *plain_type = py::Ref::borrow(type);
  }
  // No positional arguments are passed: the loop goes by keyword, named by loop_keyword.
  PyObject* args[] = {loop};
  return py::check(PyObject_Vectorcall(a.future_type.get(), args, 0, a.loop_keyword.get()));
}

// Used by start_close when there is no link, so awaiting the result gives `result` at once.
py::Ref done_future(PyObject* loop, PyObject* result) {
  py::Ref future = new_future(loop);
  py::check(PyObject_CallMethodOneArg(future.get(), asyncio().set_result, result));
  return future;
}

// Tests identity with Py_True only, so a truthy non-bool counts as false. Taking the Ref by value
// releases a temporary from py::check right after the test.
bool is_true(py::Ref value) { return value.get() == Py_True; }

// The client's connection belongs to its loop; nothing else may drive it.
void check_loop(const AsyncLink& link) {
  // No running loop gives None here rather than an error, so that case gets the first message
  // below.
  PyObject* running = PyObject_CallNoArgs(asyncio().current_loop.get());
  py::Ref loop = py::check(running);
  if (loop.get() == link.loop()) return;
  py::raise(PyExc_RuntimeError, loop.get() == Py_None
                                    ? "AsyncThriftClient must be used from a coroutine on the event loop it "
                                      "was opened on"
                                    : "AsyncThriftClient was opened on another event loop; it can only be "
                                      "used from the loop it was opened on");
}

// A client inherited through fork() lets its parent's connection go
// without touching it, and is not open in the child.
void leave_inherited(AsyncClientState& s) {
  // Example: a client opened in generation 0 sees a count of 1 in the forked child. Its first use
  // there calls forget() and drops the pointer, so is_open is false and call raises kNotOpen.
  if (!s.link || s.generation == current_generation()) return;
  s.link->forget();
  s.link.reset();
}

// --- arguments --------------------------------------------------------------

// None (0: no limit) or a positive number of seconds.
double timeout_arg(PyObject* value) {
  // A value beyond py::kLongestSeconds counts as no limit and is stored as 0.
  const double seconds = py::seconds_arg(value, "timeout");
  return seconds > py::kLongestSeconds ? 0.0 : seconds;
}

// None, or a str.
py::Ref optional_text(PyObject* value, const char* name) {
  // An argument that was not given (null) and None both give an empty Ref.
  if (!value || value == Py_None) return {};
  if (!PyUnicode_Check(value))
    py::raise(PyExc_TypeError,
              std::string(name) + " must be None or a str, not '" + py::type_name(value) + "'");
  (void)py::as_utf8(value);  // refuses lone surrogates now rather than at use
  return py::Ref::borrow(value);
}

py::Ref ssl_context_arg(PyObject* value) {
  if (!value || value == Py_None) return {};
  // ssl is imported only when a context is given, so clients without TLS never load the module.
  py::Ref ssl = py::check(PyImport_ImportModule("ssl"));
  py::Ref context_type = py::check(PyObject_GetAttrString(ssl.get(), "SSLContext"));
  // A failed isinstance test (-1) throws through check_status; 0 means another type.
  if (py::check_status(PyObject_IsInstance(value, context_type.get())) == 0)
    py::raise(PyExc_TypeError, std::string("ssl_context must be None or an ssl.SSLContext, not '") +
                                   py::type_name(value) + "'");
  return py::Ref::borrow(value);
}

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded_object([&] {
    PyObject* a[11];
    py::bind({"AsyncThriftClient",
              {"service", "host", "port", "transport", "protocol", "timeout", "max_frame_size",
               "service_name", "ssl_context", "server_hostname", "unix_socket"},
              3,
              false,
              6},
             args, kwargs, a);
    // The checks below run in order and each one raises, so only the first bad argument is
    // reported and no instance is made.
    py::arg_instance(a[0], "service", thrift_service_type(), "PyThriftService");
    auto s = std::make_shared<AsyncClientState>();
    s->service = service_def_of(a[0]);
    s->host = std::string(py::arg_str(a[1], "host"));
    s->port = py::arg_int<std::uint16_t>(a[2], "port");
    if (a[3]) s->transport = transport_type_arg(a[3], "transport");
    if (a[4]) s->protocol = protocol_type_arg(a[4], "protocol");
    if (a[5]) s->timeout = timeout_arg(a[5]);
    if (a[6]) s->max_frame_size = py::count_arg(a[6], "max_frame_size", false);
    // A service name turns on multiplexing: start_call then sends names such as "Calc:add" for
    // service_name "Calc" and method "add".
    if (py::Ref name = optional_text(a[7], "service_name")) {
      s->service_name = std::string(py::as_utf8(name.get()));
      if (s->service_name.empty()) py::raise(PyExc_ValueError, "service_name must not be empty");
      s->multiplexed = true;
    }
    s->ssl_context = ssl_context_arg(a[8]);
    s->server_hostname = optional_text(a[9], "server_hostname");
    if (s->server_hostname && !s->ssl_context)
      py::raise(PyExc_ValueError, "server_hostname is only meaningful with ssl_context");
    if (a[10] && a[10] != Py_None) {
      s->unix_socket = py::arg_fs_path(a[10], "unix_socket");
      if (s->unix_socket.empty()) py::raise_argument("unix_socket", PyExc_ValueError, "empty path");
    }
    for (const auto& method : s->service->methods) s->methods.insert_or_assign(method->name, method);
    // The state moves into the instance's holder; the instance owns one shared reference to it.
    return py::make_instance(type, std::move(s));
  });
}

void dealloc(PyObject* self) noexcept {
  // An open connection that nobody can close any more is closed now.
  AsyncClientState& s = state_of(self);
  // Only a link from this process's fork generation that is not yet closed gets closed; an
  // inherited link is left untouched. Anything close throws is swallowed, and the Python error
  // cleared, because dealloc cannot report it.
  if (s.link && s.generation == fork_generation.load() && s.link->state() != AsyncLink::State::Closed) {
    try {
      s.link->close("I/O error: the client was deleted with the call in flight");
    } catch (...) {
    }
    PyErr_Clear();  // a closed loop cannot schedule the close; the finaliser of the socket does it
  }
  py::dealloc<Client>(self);
}

// --- open and close -----------------------------------------------------------

// Settles `outer` when the connecting task `task` ends.
void finish_open(const Client& s, const std::shared_ptr<AsyncLink>& link, PyObject* task, PyObject* outer,
                 PyObject* result, double timeout) {
  // cancelled() is read before exception(), because asyncio's exception() raises on a cancelled
  // task. Next, a done outer means the caller already gave up, so the new link is closed and the
  // state is left unchanged.
  const Asyncio& a = asyncio();
  const auto give_up = [&] { link->close("I/O error: the connection was not made"); };
  const bool task_cancelled = is_true(py::check(PyObject_CallMethodNoArgs(task, a.cancelled)));
  py::Ref error = task_cancelled ? py::none() : py::check(PyObject_CallMethodNoArgs(task, a.exception));
  if (is_true(py::check(PyObject_CallMethodNoArgs(outer, a.done)))) return give_up();  // the caller gave up
  // The connecting task was cancelled while outer was still pending, so outer is cancelled too.
  if (task_cancelled) {
    give_up();
    py::check(PyObject_CallMethodNoArgs(outer, a.cancel));
    return;
  }
  if (error.get() != Py_None) {
    give_up();
    py::Ref raised = error;
    const std::string prefix = "connect to " + s->peer() + ": ";
    // Example: a wait_for timeout with timeout set becomes TimeoutError("connect to db:9090: timed
    // out after " + the limit + " s"). Any other Exception becomes OSError with the same prefix
    // plus its own text, and keeps the original as __cause__. A BaseException that is not an
    // Exception is passed on unchanged.
    if (py::check_status(PyObject_IsInstance(error.get(), a.timeout_error.get())) == 1 && timeout > 0) {
      raised = py::check(PyObject_CallFunction(
          PyExc_TimeoutError, "s", (prefix + "timed out after " + py::seconds_text(timeout) + " s").c_str()));
    } else if (PyObject_IsInstance(error.get(), PyExc_Exception) == 1) {
      py::Ref shown = py::check(PyObject_Str(error.get()));
      const std::string text = prefix + std::string(py::as_utf8(shown.get()));
      raised = py::check(PyObject_CallFunction(PyExc_OSError, "s", text.c_str()));
      PyException_SetCause(raised.get(), error.release());
    }
    // Clears any error left by the isinstance tests above, so settle starts with none set.
    PyErr_Clear();
    settle(outer, nullptr, raised.get());
    return;
  }
  // Only now does the client hold the new link. An earlier, different link is closed with the
  // message below, and that close also fails any calls it still has in flight.
  std::shared_ptr<AsyncLink> previous = std::exchange(s->link, link);
  s->generation = current_generation();
  if (previous && previous != link)
    previous->close("I/O error: the client was opened again with the call in flight");
  settle(outer, result, nullptr);
}

// Connects on the running loop; the returned future gives `result`.
py::Ref start_open(PyObject* self, PyObject* result) {
  // Refuses only when a link that is not closed belongs to another loop; a closed link, or one on
  // this loop, is replaced by finish_open.
  const Client& s = py::value_of<Client>(self);
  const Asyncio& a = asyncio();
  leave_inherited(*s);
  py::Ref loop = running_loop();
  if (s->link && s->link->state() != AsyncLink::State::Closed && s->link->loop() != loop.get())
    py::raise(PyExc_RuntimeError,
              "AsyncThriftClient is open on another event loop; close it there before opening it here");

  auto link = std::make_shared<AsyncLink>(
      link_settings(s->transport, s->protocol, s->max_frame_size, s->peer()), loop);
  // The loop calls the factory with no arguments; each call hands back the single protocol made
  // for this link.
  py::Ref factory =
      make_callback([protocol = link->make_protocol()](PyObject* const*, Py_ssize_t) { return protocol; });
  py::Ref kwargs = py::check(PyDict_New());
  if (s->ssl_context) {
    py::check_status(PyDict_SetItemString(kwargs.get(), "ssl", s->ssl_context.get()));
    // Without server_hostname, the host string is used as the TLS server name, and that also
    // applies when connecting through unix_socket.
    py::Ref hostname = s->server_hostname ? s->server_hostname : py::new_str(s->host);
    py::check_status(PyDict_SetItemString(kwargs.get(), "server_hostname", hostname.get()));
  }
  py::Ref connect_args;
  py::Ref method;
  if (!s->unix_socket.empty()) {
    method = py::check(PyObject_GetAttrString(loop.get(), "create_unix_connection"));
    // The path goes to the loop as bytes, exactly as arg_fs_path produced it, so it is not decoded
    // again.
    py::Ref path = py::new_bytes(s->unix_socket);
    connect_args = py::check(PyTuple_Pack(2, factory.get(), path.get()));
  } else {
    method = py::check(PyObject_GetAttrString(loop.get(), "create_connection"));
    py::Ref host = py::new_str(s->host);
    py::Ref port = py::check(PyLong_FromLong(s->port));
    connect_args = py::check(PyTuple_Pack(3, factory.get(), host.get(), port.get()));
  }
  py::Ref connecting = py::check(PyObject_Call(method.get(), connect_args.get(), kwargs.get()));
  const double timeout = s->timeout;
  // wait_for wraps the whole create_connection call, TLS handshake included, so the limit covers
  // the entire connect.
  if (timeout > 0) {
    py::Ref limit = py::check(PyFloat_FromDouble(timeout));
    connecting =
        py::check(PyObject_CallFunctionObjArgs(a.wait_for.get(), connecting.get(), limit.get(), nullptr));
  }
  // Wrapping the coroutine in a task starts connecting now; outer is what the caller awaits, and
  // the two callbacks below link it to the task.
  py::Ref task = py::check(PyObject_CallMethodOneArg(loop.get(), a.create_task, connecting.get()));
  py::Ref outer = new_future(loop.get());

  // The captures keep the state, the link, outer and result alive until the task ends, even if the
  // client object is freed first.
  py::Ref on_task = make_callback([s = Client(s), link, outer, result = py::Ref::borrow(result), timeout](
                                      PyObject* const* args, Py_ssize_t nargs) {
    if (nargs >= 1) finish_open(s, link, args[0], outer.get(), result.get(), timeout);
    return py::none();
  });
  py::check(PyObject_CallMethodOneArg(task.get(), a.add_done_callback, on_task.get()));
  // Cancelling the open cancels the connecting.
  py::Ref on_outer = make_callback([task](PyObject* const* args, Py_ssize_t nargs) {
    // Only cancellation is passed on. When finish_open settles outer normally, the task has
    // already ended.
    if (nargs >= 1 && is_true(py::check(PyObject_CallMethodNoArgs(args[0], asyncio().cancelled))))
      py::check(PyObject_CallMethodNoArgs(task.get(), asyncio().cancel));
    return py::none();
  });
  py::check(PyObject_CallMethodOneArg(outer.get(), a.add_done_callback, on_outer.get()));
  return outer;
}

py::Ref start_close(PyObject* self, PyObject*) {
  AsyncClientState& s = state_of(self);
  leave_inherited(s);
  // With no link there is nothing to close: the future is already done with None, so closing a
  // client that is not open does nothing.
  if (!s.link) return done_future(running_loop().get(), Py_None);
  check_loop(*s.link);
  // The link leaves the state before close runs, so a call started while the close is pending
  // finds no link and raises kNotOpen. The future that close returns is what the caller awaits.
  std::shared_ptr<AsyncLink> link = std::move(s.link);
  s.link.reset();
  return link->close("I/O error: the client was closed with the call in flight");
}

// open(), close() and call() start when awaited, as coroutines would.
py::Ref later(PyObject* self, py::Ref (*start)(PyObject*, PyObject*), PyObject* result) {
  // The awaitable holds self and result until it is awaited. result is None for open and close,
  // and self for __aenter__, so "async with" binds the client itself.
  return make_lazy_awaitable([self = py::Ref::borrow(self), start, result = py::Ref::borrow(result)] {
    return start(self.get(), result.get());
  });
}

PyObject* client_open(PyObject* self, PyObject*) {
  return py::guarded_object([&] { return later(self, &start_open, Py_None); });
}

PyObject* client_close(PyObject* self, PyObject*) {
  return py::guarded_object([&] { return later(self, &start_close, Py_None); });
}

PyObject* is_open(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    AsyncClientState& s = state_of(self);
    leave_inherited(s);
    return py::new_bool(s.link && s.link->open());
  });
}

PyObject* client_aenter(PyObject* self, PyObject*) {
  return py::guarded_object([&] { return later(self, &start_open, self); });
}

PyObject* client_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[3];
    // The three arguments are checked for count and then ignored: leaving the block always closes,
    // failing any calls still in flight.
    py::bind({"__aexit__", {"_exc_type", "_exc_value", "_traceback"}, 3}, args, nargs, kwnames, a);
    return later(self, &start_close, Py_None);
  });
}

PyObject* set_parser(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::bind({"set_parser", {"parser"}, 1}, args, nargs, kwnames, a);
    py::arg_instance(a[0], "parser", thrift_parser_type(), "ThriftParser");
    // Applies to calls started afterwards; each started call has already copied the map it uses.
    state_of(self).struct_map = parser_struct_map(a[0]);
    return py::none();
  });
}

// --- calls ------------------------------------------------------------------

std::int32_t next_sequence(AsyncClientState& s) {
  // Example: once the counter comes back round to an id whose call is still held by the link, for
  // instance one that timed out and never got its reply, that id is skipped and the next is tried.
  for (;;) {
    const auto id = static_cast<std::int32_t>(s.next_sequence++);
    // After a wrap, an id can still be held by a call whose reply never came.
    if (!s.link || !s.link->holds(id)) return id;
  }
}

// Encodes a large request on the connection's thread, framed as the
// transport wants, as bytes; raises as encode_request does.
std::function<py::Ref()> encode_later(std::shared_ptr<const MethodDef> method, std::string name,
                                      std::int32_t id, py::Ref kwargs, ProtocolType protocol,
                                      std::shared_ptr<const StructMap> struct_map, TransportType transport) {
  // Everything is captured by copy, including a reference to kwargs, so the encoding can run after
  // start_call has returned.
  return [=, name = std::move(name)] {
    // For Framed, four bytes are reserved up front and filled with the big-endian length
    // afterwards, so the message is written straight after them. Example: a 300-byte message gives
    // the bytes 00 00 01 2C.
    const std::size_t prefix = transport == TransportType::Framed ? 4 : 0;
    std::string framed(prefix, '\0');
    append_request(framed, *method, {name, id}, kwargs.get(), protocol, *struct_map);
    const std::string_view message = std::string_view(framed).substr(prefix);
    if (auto sendable = net::check_sendable(message, transport); !sendable)
      py::raise(PyExc_OSError, "I/O error: " + sendable.error().message);
    if (prefix) {
      const auto size = static_cast<std::uint32_t>(message.size());
      framed[0] = static_cast<char>(size >> 24);
      framed[1] = static_cast<char>(size >> 16);
      framed[2] = static_cast<char>(size >> 8);
      framed[3] = static_cast<char>(size);
    }
    return py::new_bytes(framed);
  };
}

bool encodes_on_loop(const MethodDef& method, PyObject* kwargs, ProtocolType protocol, const StructMap& map) {
  const bool json = protocol == ProtocolType::JSON || protocol == ProtocolType::StandardJSON;
  // The JSON protocols get a quarter of kLoopEncodeLimit. A request whose guessed size reaches the
  // limit is encoded off the loop.
  const std::size_t limit = json ? kLoopEncodeLimit / 4 : kLoopEncodeLimit;
  return guess_request_size(method, kwargs, map, limit) < limit;
}

py::Ref start_call(AsyncClientState& s, std::string_view name, PyObject* kwargs) {
  leave_inherited(s);
  const auto found = s.methods.find(name);
  if (found == s.methods.end()) py::raise(PyExc_ValueError, "Unknown method: " + std::string(name));
  const std::shared_ptr<const MethodDef>& method = found->second;
  const std::string sent = s.multiplexed ? s.service_name + ":" + std::string(name) : std::string(name);
  const std::shared_ptr<const StructMap> struct_map = s.struct_map;
  // For a small request, the id is taken and the request encoded before the link checks, so bad
  // arguments raise even when the client is not open.
  const bool on_loop = encodes_on_loop(*method, kwargs, s.protocol, *struct_map);
  std::int32_t id = 0;
  std::string request;
  if (on_loop) {
    id = next_sequence(s);
    request = encode_request(*method, {sent, id}, kwargs, s.protocol, *struct_map);
  }

  if (s.link && !s.link->open() && s.link->tls_failure()) {
    // Lost to TLS before this call: TLS 1.3 servers refuse a client's
    // certificate only after the client's handshake is done.
    py::Ref error = py::SslEngine::error_at(
        s.link->tls_failure(), "call of '" + method->name + "' to " + s.peer() + ": connection lost");
    // Raised under the error object's own type, whichever type SslEngine::error_at built.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    py::throw_error_already_set();
  }
  if (!s.link || !s.link->open()) py::raise(PyExc_OSError, kNotOpen);
  AsyncLink& link = *s.link;
  check_loop(link);
  const LinkSettings& settings = link.settings();
  // Nothing is sent for a reply that could not be received.
  if (!method->oneway && !settings.unreceivable.empty())
    py::raise(PyExc_OSError, "I/O error: " + settings.unreceivable);

  py::Ref future = new_future(link.loop());
  if (on_loop) {
    if (auto sendable = net::check_sendable(request, settings.transport); !sendable)
      py::raise(PyExc_OSError, "I/O error: " + sendable.error().message);
    // A oneway call's future is passed to write. For any other call, write gets none, and the
    // future is held by the call that add_call registers below.
    link.write(request, method->oneway ? future.get() : nullptr);
  } else {
    // For a large request, the id is taken only now, after the link checks have passed.
    id = next_sequence(s);
    link.write_later(
        encode_later(method, sent, id, py::Ref::borrow(kwargs), s.protocol, struct_map, settings.transport),
        future, method->oneway ? std::nullopt : std::optional<std::int32_t>(id));
  }
  if (method->oneway) return future;
  // The bare method name is kept only for multiplexed calls; the last member, the timer, is filled
  // below when a timeout is set.
  AsyncCall call{future, method, struct_map, sent, s.multiplexed ? std::string(name) : std::string(), {}};
  if (s.timeout > 0) {
    const std::string text = "call of '" + method->name + "' to " + s.peer() + " timed out after " +
                             py::seconds_text(s.timeout) + " s";
    py::Ref fire =
        make_callback([weak = std::weak_ptr<AsyncLink>(s.link), id, text](PyObject* const*, Py_ssize_t) {
          if (auto held = weak.lock()) held->time_out(id, text);
          return py::none();
        });
    py::Ref delay = py::check(PyFloat_FromDouble(s.timeout));
    call.timer = py::check(
        PyObject_CallMethodObjArgs(link.loop(), asyncio().call_later, delay.get(), fire.get(), nullptr));
  }
  link.add_call(id, std::move(call));
  return future;
}

// call(method_name, /, **kwargs): the name is positional only, so that an
// argument of the method may be called "method_name".
PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return py::guarded_object([&] {
    // PyVectorcall_NARGS strips the offset flag from nargsf before the count is checked.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 1)
      py::raise(PyExc_TypeError, "AsyncThriftClient.call() takes exactly one positional argument (" +
                                     std::to_string(nargs) + " given)");
    py::Ref kwargs;
    PyObject* none[1];
    // No named parameters: every keyword goes into kwargs, so a method argument may be named
    // "method_name" without clashing.
    py::bind({"call", {}, 0, true}, args + 1, 0, kwnames, none, &kwargs);
    const std::string_view name = py::arg_str(args[0], "method_name");
    // The name is copied into a std::string, because the view points into a str that the awaitable
    // does not hold.
    return make_lazy_awaitable([self = py::Ref::borrow(self), name = std::string(name), kwargs] {
      return start_call(state_of(self.get()), name, kwargs.get());
    });
  });
}

// --- properties -------------------------------------------------------------

PyObject* get_transport(PyObject* self, void*) {
  return py::guarded_object([&] { return py::Ref::borrow(transport_type_object(state_of(self).transport)); });
}

PyObject* get_protocol(PyObject* self, void*) {
  return py::guarded_object([&] { return py::Ref::borrow(protocol_type_object(state_of(self).protocol)); });
}

PyObject* get_timeout(PyObject* self, void*) {
  return py::guarded_object([&] { return py::seconds_object(state_of(self).timeout); });
}

int set_timeout(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    if (!value) py::raise(PyExc_TypeError, "can't delete attribute");
    // Read by later opens and calls only; timers already armed keep the delay they were given.
    state_of(self).timeout = timeout_arg(value);
  });
}

PyObject* get_max_frame_size(PyObject* self, void*) {
  return py::guarded_object([&] { return py::check(PyLong_FromSize_t(state_of(self).max_frame_size)); });
}

PyObject* get_in_flight(PyObject* self, void*) {
  return py::guarded_object([&] {
    AsyncClientState& s = state_of(self);
    leave_inherited(s);
    // A client with no link reports 0.
    return py::check(PyLong_FromSize_t(s.link ? s.link->in_flight() : 0));
  });
}

PyMethodDef methods[] = {
    {"set_parser", py::as_cfunction(&set_parser), METH_FASTCALL | METH_KEYWORDS,
     "set_parser($self, parser)\n--\n\n"},
    {"open", &client_open, METH_NOARGS, "open($self)\n--\n\nConnect; returns an awaitable."},
    {"close", &client_close, METH_NOARGS,
     "close($self)\n--\n\nClose the connection, failing calls in flight; returns an awaitable."},
    {"is_open", &is_open, METH_NOARGS, "is_open($self)\n--\n\n"},
    {"__aenter__", &client_aenter, METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", py::as_cfunction(&client_aexit), METH_FASTCALL | METH_KEYWORDS,
     "__aexit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {"call", py::as_cfunction(&call), METH_FASTCALL | METH_KEYWORDS,
     "call($self, method_name, /, **kwargs)\n--\n\nCall a method; returns an awaitable of its result."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* get_service_name(PyObject* self, void*) {
  return py::guarded_object([&] {
    const AsyncClientState& s = state_of(self);
    // Gives None when the client is not multiplexed; otherwise the name given to the constructor.
    return s.multiplexed ? py::new_str(s.service_name) : py::none();
  });
}

PyGetSetDef getset[] = {
    {"transport", &get_transport, nullptr, nullptr, nullptr},
    {"service_name", &get_service_name, nullptr, nullptr, nullptr},
    {"protocol", &get_protocol, nullptr, nullptr, nullptr},
    {"timeout", &get_timeout, &set_timeout, nullptr, nullptr},
    {"max_frame_size", &get_max_frame_size, nullptr, nullptr, nullptr},
    {"in_flight", &get_in_flight, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc,
     const_cast<char*>("AsyncThriftClient(service, host, port, transport=..., protocol=..., *, timeout=None, "
                       "max_frame_size=16777216, service_name=None, ssl_context=None, server_hostname=None, "
                       "unix_socket=None)\n--\n\n"
                       "An asyncio Thrift client: any number of calls in flight on one connection.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, the class cannot be subclassed from Python.
PyType_Spec spec = {"korvane.AsyncThriftClient", sizeof(py::Holder<Client>), 0, Py_TPFLAGS_DEFAULT, slots};
py::LazyType lazy(&spec);

}  // namespace

PyTypeObject* async_thrift_client_type() { return lazy.get(); }

}  // namespace korvane::python
