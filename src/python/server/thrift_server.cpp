// ThriftServer: the Python face of the server. The object holds the
// configuration and the handler registry; serve() copies them into an
// immutable snapshot and runs a server on threads of its own, which shares
// only the `running` flag and the stop signal with the object.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/deferred_release.hpp"
#include "python/boundary/object.hpp"
#include "python/boundary/ssl_engine.hpp"
#include "python/schema/schema_objects.hpp"
#include "python/server/accept_loop.hpp"
#include "python/server/control.hpp"
#include "python/server/cpu_count.hpp"
#include "python/server/ctrl_c.hpp"
#include "python/server/exit_guard.hpp"
#include "python/server/output.hpp"
#include "python/server/runtime.hpp"
#include "python/server/snapshot.hpp"
#include "python/server/worker_asyncio.hpp"
#include "python/thrift_parser.hpp"
#include "python/values/struct_writer.hpp"

namespace korvane::python {
namespace {

using protocol::ProtocolType;
using protocol::TransportType;
using server::ServerControl;

// One registry entry as the object holds it. take_snapshot copies each entry into a separate
// server::RegisteredHandler map, so registering or replacing a handler after serve() changes only
// servers started later.
struct Handler {
  py::Ref handler;
  bool is_coroutine = false;
};

// The state behind one ThriftServer instance. serve() reads it once, through take_snapshot and the
// few fields it uses directly, so the setters below change only servers started afterwards. Only
// `control` is shared with a running server.
struct ServerObject {
  std::shared_ptr<const ServiceDef> service;
  // Services added under a name: calls "name:method" (multiplexing).
  std::vector<std::pair<std::string, std::shared_ptr<const ServiceDef>>> added_services;
  // Keyed by the method_name given to register_handler. take_snapshot copies every entry, whether
  // or not a method of that name exists.
  std::unordered_map<std::string, Handler> handlers;
  // Replaced by set_parser. A snapshot keeps the map that was current when it was taken.
  std::shared_ptr<const StructMap> struct_map = empty_struct_map();
  // Shared with the server threads through AcceptCtx. serve(), stop(), wait(), is_running and the
  // port property all go through it, and begin_serve refuses a second serve() while one runs.
  std::shared_ptr<ServerControl> control = std::make_shared<ServerControl>();
  // 0 lets resolve_workers pick the number when serve() runs.
  std::uint64_t workers = 1;
  std::size_t max_frame_size = server::kDefaultMaxFrameSize;
  double idle_timeout = 0;          // 0: none
  std::size_t max_connections = 0;  // 0: none
  TransportType transport = TransportType::Framed;
  ProtocolType protocol = ProtocolType::Binary;
  bool shared_loop = false;  // one asyncio loop for every coroutine, not one per worker
};

using Server = std::unique_ptr<ServerObject>;

// The ServerObject inside the instance's holder, reached through the unique_ptr that tp_new stores
// there.
ServerObject& state_of(PyObject* self) { return *py::value_of<Server>(self); }

// None (0: no limit) or a positive number of seconds.
double idle_timeout_arg(PyObject* value) {
  const double seconds = py::seconds_arg(value, "idle_timeout");
  // A value above py::kLongestSeconds is stored as 0, the no-limit value, so a timeout too long to
  // wait out behaves like no timeout at all.
  return seconds > py::kLongestSeconds ? 0.0 : seconds;
}

// Every argument is checked before the instance is made, so a bad one raises without leaving a
// half-built object. An argument that is not given leaves its slot null, and the ServerObject
// default stands.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded_object([&] {
    PyObject* a[7];
    py::bind(
        {"ThriftServer",
         {"service", "transport", "workers", "protocol", "idle_timeout", "max_connections", "shared_loop"},
         1,
         false,
         3},
        args, kwargs, a);
    // Only a PyThriftService instance is accepted.
    py::arg_instance(a[0], "service", thrift_service_type(), "PyThriftService");
    auto state = std::make_unique<ServerObject>();
    state->service = service_def_of(a[0]);
    if (a[1]) state->transport = transport_type_arg(a[1], "transport");
    // 0 is accepted here and resolved by resolve_workers when serve() runs.
    if (a[2]) state->workers = py::arg_int<std::uint64_t>(a[2], "workers");
    if (a[3]) state->protocol = protocol_type_arg(a[3], "protocol");
    if (a[4]) state->idle_timeout = idle_timeout_arg(a[4]);
    // A stored 0 means no limit, the same as the default.
    if (a[5]) state->max_connections = py::count_arg(a[5], "max_connections", true);
    if (a[6]) {
      // Only True or False is accepted: an int such as 1 is a TypeError, even though bool is a
      // subclass of int.
      if (!PyBool_Check(a[6]))
        py::raise(PyExc_TypeError, "argument 'shared_loop': " + py::type_mismatch(a[6], "bool"));
      state->shared_loop = a[6] == Py_True;
    }
    // The instance takes ownership of the state; from here on, state_of reaches it.
    return py::make_instance(type, std::move(state));
  });
}

// The type is visited because a type made from a PyType_Spec is a heap type that its instances
// reference. The handlers are the only Python objects the state holds; the service and struct map
// are C++ objects.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  // An empty holder is skipped.
  if (const Server& state = py::value_of<Server>(self))
    for (const auto& entry : state->handlers) Py_VISIT(entry.second.handler.get());
  return 0;
}

// The map is moved into a local before its handlers are released. A handler whose release runs
// Python code therefore sees an empty registry, not one being torn down.
int clear(PyObject* self) {
  if (const Server& state = py::value_of<Server>(self)) {
    auto handlers = std::move(state->handlers);
    // A moved-from map is valid but in no specified state; clear() makes it empty for certain.
    state->handlers.clear();
  }
  return 0;
}

// --- properties ---------------------------------------------------------------

[[noreturn]] void raise_cannot_delete(const char* name) {
  py::raise(PyExc_TypeError, std::string("cannot delete attribute '") + name + "'");
}

PyObject* get_transport(PyObject* self, void*) {
  return py::guarded_object([&] { return py::Ref::borrow(transport_type_object(state_of(self).transport)); });
}
// A null value means `del obj.transport`, which is refused. transport_type_arg does the type check
// and the conversion.
int set_transport(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    if (!value) raise_cannot_delete("transport");
    state_of(self).transport = transport_type_arg(value, "transport");
  });
}

PyObject* get_protocol(PyObject* self, void*) {
  return py::guarded_object([&] { return py::Ref::borrow(protocol_type_object(state_of(self).protocol)); });
}
int set_protocol(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    if (!value) raise_cannot_delete("protocol");
    state_of(self).protocol = protocol_type_arg(value, "protocol");
  });
}

PyObject* get_workers(PyObject* self, void*) {
  return py::guarded_object([&] {
    return py::check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(state_of(self).workers)));
  });
}
int set_workers(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    if (!value) raise_cannot_delete("workers");
    // Unlike the constructor, no argument name is passed to the conversion. 0 is accepted and
    // resolved at serve().
    state_of(self).workers = py::to_int<std::uint64_t>(value);
  });
}

PyObject* get_max_frame_size(PyObject* self, void*) {
  return py::guarded_object([&] { return py::check(PyLong_FromSize_t(state_of(self).max_frame_size)); });
}
// Worked cases: 0 gives overflow 0 and size 0, and raises ValueError. -2**70 sets overflow to -1
// and raises the same. 2**63 sets overflow to 1 and goes through py::to_int<std::uint64_t>. 4096
// is stored as is.
int set_max_frame_size(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    if (!value) raise_cannot_delete("max_frame_size");
    // True and False pass this check as ints, so True sets a limit of 1 byte.
    if (!PyLong_Check(value)) py::raise(PyExc_TypeError, py::type_mismatch(value, "int"));
    int overflow = 0;
    const long long size = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 with an exception set is a conversion failure. -1 without one is a real value, which the
    // range check below rejects.
    if (size == -1 && PyErr_Occurred()) py::throw_error_already_set();
    if (overflow < 0 || (overflow == 0 && size < 1))
      py::raise(PyExc_ValueError, "max_frame_size must be at least 1");
    // Up to 2**64 - 1 (OverflowError beyond). A framed request cannot
    // announce more than 2**31 - 1 bytes whatever the limit.
    state_of(self).max_frame_size =
        overflow > 0 ? py::to_int<std::uint64_t>(value) : static_cast<std::size_t>(size);
  });
}

PyObject* get_idle_timeout(PyObject* self, void*) {
  return py::guarded_object([&] { return py::seconds_object(state_of(self).idle_timeout); });
}
int set_idle_timeout(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    if (!value) raise_cannot_delete("idle_timeout");
    state_of(self).idle_timeout = idle_timeout_arg(value);
  });
}

// A stored 0 reads back as None, the setter's value for no limit.
PyObject* get_max_connections(PyObject* self, void*) {
  return py::guarded_object([&] {
    const std::size_t count = state_of(self).max_connections;
    return count > 0 ? py::check(PyLong_FromSize_t(count)) : py::none();
  });
}
int set_max_connections(PyObject* self, PyObject* value, void*) {
  return py::guarded_status([&] {
    if (!value) raise_cannot_delete("max_connections");
    state_of(self).max_connections = py::count_arg(value, "max_connections", true);
  });
}

// Read from the shared control, so it reflects the running server rather than the argument given
// to serve(); this matters for port 0.
PyObject* get_port(PyObject* self, void*) {
  return py::guarded_object([&] { return py::check(PyLong_FromLong(state_of(self).control->port())); });
}

// --- registry -------------------------------------------------------------------

PyObject* set_parser(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::bind({"set_parser", {"parser"}, 1}, args, nargs, kwnames, a);
    py::arg_instance(a[0], "parser", thrift_parser_type(), "ThriftParser");
    // Takes effect at the next serve(); a running server keeps the map in its snapshot.
    state_of(self).struct_map = parser_struct_map(a[0]);
    return py::none();
  });
}

// Asks inspect.iscoroutinefunction, importing the module on each call. A plain function that
// returns a coroutine object counts as not a coroutine function.
bool is_coroutine_function(PyObject* handler) {
  py::Ref inspect = py::check(PyImport_ImportModule("inspect"));
  py::Ref result = py::check(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", handler));
  // Anything but an exact bool result is a TypeError, rather than being tested for truth.
  if (!PyBool_Check(result.get())) py::raise(PyExc_TypeError, py::type_mismatch(result.get(), "bool"));
  return result.get() == Py_True;
}

PyObject* register_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[2];
    py::bind({"register_handler", {"method_name", "handler"}, 2}, args, nargs, kwnames, a);
    std::string name(py::arg_str(a[0], "method_name"));
    // Checked before the registry is touched, so a failing inspect call leaves the old handler in
    // place.
    const bool is_coroutine = is_coroutine_function(a[1]);
    Handler entry{py::Ref::borrow(a[1]), is_coroutine};
    auto& handlers = state_of(self).handlers;
    // The replaced handler is released after the registry holds the new one.
    auto it = handlers.find(name);
    if (it == handlers.end()) {
      handlers.emplace(std::move(name), std::move(entry));
    } else {
      // After the swap, `entry` holds the old handler, which is released when the lambda returns.
      std::swap(it->second, entry);
    }
    return py::none();
  });
}

PyObject* add_service(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[2];
    py::bind({"add_service", {"name", "service"}, 2}, args, nargs, kwnames, a);
    std::string name(py::arg_str(a[0], "name"));
    py::arg_instance(a[1], "service", thrift_service_type(), "PyThriftService");
    // Keys are built as name + ":" + method; for example, "calc" and "add" give "calc:add". An
    // empty name would give ":add".
    if (name.empty() || name.find(':') != std::string::npos)
      py::raise_argument("name", PyExc_ValueError, "a service name must be non-empty and without ':'");
    auto& added = state_of(self).added_services;
    // Adding a name again replaces its service in place and keeps its position. The list thus
    // holds no duplicate names, and take_snapshot visits services in the order they were first
    // added.
    for (auto& entry : added) {
      if (entry.first == name) {
        entry.second = service_def_of(a[1]);
        return py::none();
      }
    }
    added.emplace_back(std::move(name), service_def_of(a[1]));
    return py::none();
  });
}

// Reads the flag through `control`, the state shared with the server threads.
PyObject* is_running(PyObject* self, PyObject*) {
  return py::guarded_object([&] { return py::new_bool(state_of(self).control->running()); });
}

// How long stop() waits for the listener to close, and serve() for it to
// be bound.
constexpr auto kListenerCloseWait = std::chrono::seconds(2);
constexpr auto kBindWait = std::chrono::seconds(5);

// Deferred releases are drained first, while this thread still holds the interpreter lock.
PyObject* stop(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    py::drain_deferred_releases();
    // A copy of the shared_ptr, so the control outlives the unlocked wait below even if the object
    // is freed meanwhile.
    std::shared_ptr<ServerControl> control = state_of(self).control;
    control->request_stop();
    // The port is free again when stop() returns: a serve() right after it
    // can bind.
    py::GilRelease unlocked;
    // Waits at most kListenerCloseWait. The outcome is not checked: stop() returns None after that
    // time either way.
    control->wait_listeners_closed(kListenerCloseWait);
    return py::none();
  });
}

// wait(timeout=None): seconds as a number, None for no limit; a timeout of
// 0 or less only looks.
std::optional<double> wait_timeout_arg(PyObject* value) {
  // An omitted timeout and None both mean no limit.
  if (!value || value == Py_None) return std::nullopt;
  // bool is rejected although it is an int subclass, so wait(True) is a TypeError.
  if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value)))
    py::raise(PyExc_TypeError,
              std::string("timeout must be None or a number of seconds, not '") + py::type_name(value) + "'");
  // PyLong_AsDouble raises OverflowError for an int too large for a double; the next line turns
  // that into an exception.
  const double seconds = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) py::throw_error_already_set();
  // NaN is rejected; infinity passes and takes the capped branch below.
  if (std::isnan(seconds)) py::raise(PyExc_ValueError, "timeout must be a number of seconds, not nan");
  return seconds;
}

// Waits without the lock in short steps, so that signal handlers run in
// between (Ctrl+C raises KeyboardInterrupt here).
PyObject* wait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::bind({"wait", {"timeout"}, 0}, args, nargs, kwnames, a);
    const std::optional<double> timeout = wait_timeout_arg(a[0]);
    std::shared_ptr<ServerControl> control = state_of(self).control;
    const auto start = ServerControl::Clock::now();
    // Examples: None gives time_point::max(). 0 or -3 gives start, so the loop checks once and
    // returns. 2.5 gives start plus 2.5 s. 1e12 or infinity is capped at 30 years, so converting
    // to clock ticks cannot overflow.
    const auto deadline = !timeout        ? ServerControl::Clock::time_point::max()
                          : *timeout <= 0 ? start
                          : *timeout >= 1e9
                              ? start + std::chrono::hours(24 * 365 * 30)
                              : start + std::chrono::duration_cast<ServerControl::Clock::duration>(
                                            std::chrono::duration<double>(*timeout));
    for (;;) {
      bool stopped;
      {
        py::GilRelease unlocked;
        // Each step waits at most 50 ms. The lock is then taken back, so pending signals and
        // deferred releases are handled between steps.
        stopped = control->wait_stopped(
            std::min(deadline, ServerControl::Clock::now() + std::chrono::milliseconds(50)));
      }
      py::drain_deferred_releases();
      // The stop is checked before signals, so a server that has stopped returns True even if
      // Ctrl+C arrived during the same step.
      if (stopped) return py::new_bool(true);
      if (PyErr_CheckSignals() < 0) py::throw_error_already_set();
      // With a deadline of `start`, this returns False after the first step.
      if (ServerControl::Clock::now() >= deadline) return py::new_bool(false);
    }
  });
}

// --- serve ----------------------------------------------------------------------

// Keyword names for each method: its distinct argument names in
// declaration order, each supplied by the last field of that name.
server::MethodPlan plan_method(const std::shared_ptr<const MethodDef>& def) {
  // kwnames stays null for a method without arguments, through the early return below. The task
  // name is a new str of the method name.
  server::MethodPlan plan{def, {}, {}, py::SharedRef(py::new_str(def->name))};
  // Points into def->arguments, which `def` keeps alive while the plan is built.
  std::vector<const std::string*> names;
  for (std::size_t i = 0; i < def->arguments.size(); ++i) {
    const std::string& name = def->arguments[i].name;
    std::size_t k = 0;
    while (k < names.size() && *names[k] != name) ++k;
    if (k == names.size()) {
      names.push_back(&name);
      plan.kwfields.push_back(i);
    } else {
      // Example: arguments a, b, a at positions 0, 1, 2 give names [a, b]. The third argument sets
      // kwfields[0] from 0 to 2, so kwfields ends as [2, 1].
      plan.kwfields[k] = i;
    }
  }
  if (names.empty()) return plan;
  py::Ref tuple = py::check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t k = 0; k < names.size(); ++k)
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k),
                     py::Ref::borrow(interned_name(*names[k])).release());
  plan.kwnames = py::SharedRef(std::move(tuple));
  return plan;
}

std::shared_ptr<const server::ServiceSnapshot> take_snapshot(const ServerObject& state,
                                                             PyObject* ssl_context) {
  auto snapshot = std::make_shared<server::ServiceSnapshot>();
  snapshot->service = state.service;
  // The main service's methods are keyed by their bare name. On a repeated name, the first
  // definition keeps its plan.
  for (const auto& method : state.service->methods)
    if (snapshot->methods.find(method->name) == snapshot->methods.end())
      snapshot->methods.emplace(method->name, plan_method(method));
  for (const auto& [service_name, service] : state.added_services) {
    snapshot->service_names.push_back(service_name);
    for (const auto& method : service->methods) {
      // Example: service "calc" with method "add" is keyed "calc:add".
      std::string key = service_name + ":" + method->name;
      if (snapshot->methods.find(key) == snapshot->methods.end())
        snapshot->methods.emplace(std::move(key), plan_method(method));
    }
  }
  for (const auto& [name, entry] : state.handlers)
    snapshot->handlers.emplace(name,
                               server::RegisteredHandler{py::SharedRef(entry.handler), entry.is_coroutine});
  snapshot->struct_map = state.struct_map;
  snapshot->transport = state.transport;
  snapshot->protocol = state.protocol;
  snapshot->max_frame_size = state.max_frame_size;
  // Copied on the thread calling serve(), at that moment. Later changes to context variables on
  // that thread are not seen by calls.
  snapshot->context = py::SharedRef(py::check(PyContext_CopyCurrent()));
  snapshot->idle_timeout = state.idle_timeout;
  snapshot->max_connections = state.max_connections;
  if (ssl_context) snapshot->ssl_context = py::SharedRef(py::Ref::borrow(ssl_context));
  return snapshot;
}

std::size_t resolve_workers(std::uint64_t workers) {
  if (workers != 0) return static_cast<std::size_t>(workers);
  // Example: a usable CPU count of 1 gives 2 workers; a count of 8 gives 8.
  return std::max<std::size_t>(server::usable_cpu_count(), 2);
}

// Dropping a runtime joins threads whose hooks need the interpreter lock.
void drop_without_lock(std::unique_ptr<server::ServerJob> job) {
  // The lock is released before the reset and taken back when `unlocked` goes out of scope after
  // it.
  py::GilRelease unlocked;
  job.reset();
}

// Raises OSError for a failed bind, with its errno when there is one.
[[noreturn]] void raise_bind_failure(const std::string& address, const server::BindFailure& failure) {
  const std::string text = "bind error on " + address + ": " + failure.text;
  if (failure.error_number == 0) py::raise(PyExc_OSError, text);
  py::raise_os_error(failure.error_number, text);
}

// Waits for the accept loop to bind (once the workers are ready), without
// the lock, handling signals (Ctrl+C) between short waits. nullopt: bound.
std::optional<server::BindFailure> wait_for_bind(ServerControl& control) {
  const auto deadline = ServerControl::Clock::now() + kBindWait;
  for (;;) {
    // Outer empty: no outcome yet. Inner empty: bound. Inner value: the bind failed.
    std::optional<std::optional<server::BindFailure>> outcome;
    {
      py::GilRelease unlocked;
      outcome =
          control.wait_bound(std::min(deadline, ServerControl::Clock::now() + std::chrono::milliseconds(50)));
    }
    if (outcome) return std::move(*outcome);
    // On a pending signal, or once kBindWait has passed, the server is asked to stop. The signal's
    // exception then propagates; otherwise a timeout failure is returned.
    if (PyErr_CheckSignals() < 0 || ServerControl::Clock::now() >= deadline) {
      control.request_stop();
      if (PyErr_Occurred()) py::throw_error_already_set();
      return server::BindFailure{ETIMEDOUT, "timed out"};
    }
  }
}

PyObject* serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[5];
    py::bind({"serve", {"host", "port", "unix_socket", "reuse_port", "ssl_context"}, 2, false, 3}, args,
             nargs, kwnames, a);
    std::string host(py::arg_str(a[0], "host"));
    const auto port = py::arg_int<std::uint16_t>(a[1], "port");
    std::string unix_path;
    // None, like an omitted argument, keeps TCP on host and port. A path replaces them for
    // listening, and an empty path is refused.
    if (a[2] && a[2] != Py_None) {
      unix_path = py::arg_fs_path(a[2], "unix_socket");
      if (unix_path.empty()) py::raise_argument("unix_socket", PyExc_ValueError, "empty path");
    }
    PyObject* ssl_context = a[4] && a[4] != Py_None ? a[4] : nullptr;
    if (ssl_context) {
      if (!py::SslEngine::is_context(ssl_context))
        py::raise(PyExc_TypeError, std::string("ssl_context must be an ssl.SSLContext or None, not '") +
                                       py::type_name(ssl_context) + "'");
      // A context that cannot serve (one made for clients) fails here.
      py::SslEngine::create(ssl_context, true, nullptr);
    }
    const bool reuse_port = a[3] && py::arg_bool(a[3], "reuse_port");
    // Checked before begin_serve, so every argument error raises before the control is touched.
    if (reuse_port && !unix_path.empty())
      py::raise_argument("reuse_port", PyExc_ValueError, "applies to TCP ports, not to a Unix socket");
    py::drain_deferred_releases();
    ServerObject& state = state_of(self);
    std::shared_ptr<ServerControl> control = state.control;
    // 0 means a server of this object is already running. Otherwise the generation identifies this
    // run and goes into the AcceptCtx.
    const std::uint64_t generation = control->begin_serve();
    if (generation == 0) py::raise(PyExc_RuntimeError, "server already running");
    // Runs control.end_start() on every exit from serve() past this point, whether it returns or
    // raises.
    struct EndStart {
      ServerControl& control;
      ~EndStart() { control.end_start(); }
    } end_start{*control};

    auto job = std::make_unique<server::ServerJob>();
    auto ctx = std::make_shared<server::AcceptCtx>();
    ctx->address = unix_path.empty() ? host + ":" + std::to_string(port) : unix_path;
    ctx->unix_path = std::move(unix_path);
    ctx->host = std::move(host);
    ctx->port = port;
    ctx->reuse_port = reuse_port;
    // Taken with the lock held and after begin_serve, so the server gets the configuration as it
    // stands at this moment.
    ctx->snapshot = take_snapshot(state, ssl_context);
    ctx->control = control;
    ctx->generation = generation;
    job->ctx = ctx;
    // A local copy for the error message, taken before the threads that share ctx start.
    const std::string address = ctx->address;

    const std::size_t workers = resolve_workers(state.workers);
    ctx->banner = "ThriftServer (" + std::string(protocol::debug_name(state.transport)) + ", " +
                  std::to_string(workers) + " workers) listening on ";
    // The runtime's threads keep this thread's signal mask: child processes
    // started from handlers get it too.
    auto loops = std::make_shared<server::LoopRegistry>(state.shared_loop);
    job->loops = loops;
    // On each runtime thread, the start hook attaches the thread to Python and records the
    // registry. On workers, or on any runtime thread outside the shared mode, it makes sure a loop
    // thread runs. The stop hook stops the thread's own loop thread and detaches it.
    job->runtime = std::make_unique<server::Runtime>(
        server::Runtime::Hooks{[loops] { server::asyncio_start_hook(loops); }, &server::asyncio_stop_hook});
    // Tracked before the runtime starts, and untracked on each failure path below before the job
    // is dropped.
    server::track_live_server(control);
    // Errors come back as an Expected, not an exception. The job is dropped without the lock
    // because its threads' hooks need it.
    if (auto started = job->runtime->start(workers); !started) {
      server::untrack_live_server(control.get());
      drop_without_lock(std::move(job));
      py::raise(PyExc_OSError, "failed to build the asio runtime: " + started.error());
    }

    Expected<void, std::string> started;
    {
      // Only the server thread, which runs no Python code, blocks signals.
      server::AsyncSignalsBlocked signals_blocked;
      started = server::start_server_thread(job);
    }
    if (!started) {
      server::untrack_live_server(control.get());
      drop_without_lock(std::move(job));
      py::raise(PyExc_OSError, "failed to spawn thread: " + started.error());
    }
    // serve() returns only once the listener is bound. A bind failure, a timeout after kBindWait
    // or a signal raises here, after the server threads have started.
    if (auto failure = wait_for_bind(*control)) raise_bind_failure(address, *failure);
    return py::none();
  });
}

// Each docstring begins with a signature line ending in "--", from which Python builds
// __text_signature__.
PyMethodDef methods[] = {
    {"set_parser", py::as_cfunction(&set_parser), METH_FASTCALL | METH_KEYWORDS,
     "set_parser($self, parser)\n--\n\n"},
    {"register_handler", py::as_cfunction(&register_handler), METH_FASTCALL | METH_KEYWORDS,
     "register_handler($self, method_name, handler)\n--\n\n"},
    {"add_service", py::as_cfunction(&add_service), METH_FASTCALL | METH_KEYWORDS,
     "add_service($self, name, service)\n--\n\nServe `service` too, under `name`: requests named "
     "\"name:method\" go to the handlers registered as \"name:method\" and are answered with the bare "
     "method name."},
    {"is_running", &is_running, METH_NOARGS, "is_running($self)\n--\n\n"},
    {"serve", py::as_cfunction(&serve), METH_FASTCALL | METH_KEYWORDS,
     "serve($self, host, port, *, unix_socket=None, reuse_port=False, ssl_context=None)\n--\n\n"},
    {"wait", py::as_cfunction(&wait), METH_FASTCALL | METH_KEYWORDS,
     "wait($self, timeout=None)\n--\n\nBlock until the server has stopped (True) or `timeout` seconds have\n"
     "passed (False). Signal handlers run while it waits: Ctrl+C raises KeyboardInterrupt."},
    {"stop", &stop, METH_NOARGS,
     "stop($self)\n--\n\nStop the running server (if any). This will notify the accept loop to exit\n"
     "and clear the `running` flag."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes `port` read-only.
PyGetSetDef getset[] = {
    {"transport", &get_transport, &set_transport, nullptr, nullptr},
    {"protocol", &get_protocol, &set_protocol, nullptr, nullptr},
    {"workers", &get_workers, &set_workers, nullptr, nullptr},
    {"max_frame_size", &get_max_frame_size, &set_max_frame_size, nullptr,
     const_cast<char*>("The largest request in bytes that a server started afterwards accepts; a "
                       "connection that sends a larger one is closed.")},
    {"idle_timeout", &get_idle_timeout, &set_idle_timeout, nullptr,
     const_cast<char*>("Seconds a connection of a server started afterwards may take to send a complete "
                       "request or take its reply before it is closed; None: no limit.")},
    {"max_connections", &get_max_connections, &set_max_connections, nullptr,
     const_cast<char*>("Connections a server started afterwards serves at once; further ones wait in the "
                       "listen backlog. None: no limit.")},
    {"port", &get_port, nullptr, nullptr,
     const_cast<char*>("The port the running server listens on (useful after serve() with port 0); 0 "
                       "when not serving.")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// traverse and clear pair with Py_TPFLAGS_HAVE_GC in the spec, so cycles through handlers can be
// collected.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<Server>)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc,
     const_cast<char*>("ThriftServer(service, transport=..., workers=1, protocol=..., *, idle_timeout=None, "
                       "max_connections=None, shared_loop=False)\n--\n\n"
                       "A multi-threaded Thrift server that dispatches calls to Python handlers.")},
    {0, nullptr},
};

// The instance size is that of the holder of the unique_ptr. Py_TPFLAGS_BASETYPE lets Python code
// subclass ThriftServer.
PyType_Spec spec = {"korvane.ThriftServer", sizeof(py::Holder<Server>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
py::LazyType lazy(&spec);

}  // namespace

PyTypeObject* thrift_server_type() { return lazy.get(); }

}  // namespace korvane::python
