#pragma once
// What serve() copies out of a ThriftServer object: immutable, shared by
// every connection of one server, and safe to release on any thread.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/kinds.hpp"
#include "python/boundary/deferred_release.hpp"
#include "python/schema/schema.hpp"
#include "python/server/connection_set.hpp"
#include "python/server/control.hpp"
#include "python/server/error_throttle.hpp"
#include "python/server/running_handlers.hpp"

namespace korvane::server {

// The largest request a server accepts unless told otherwise: 16 MiB.
inline constexpr std::size_t kDefaultMaxFrameSize = 16 * 1024 * 1024;

struct RegisteredHandler {
  py::SharedRef handler;
  bool is_coroutine = false;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using HandlerMap = std::unordered_map<std::string, RegisteredHandler, StringHash, std::equal_to<>>;

// A method of the service as the dispatcher calls it. The handler is
// called with keyword arguments: `kwnames` holds the distinct argument
// names in declaration order, `kwfields` the position in `def->arguments`
// of the field that supplies each (the last of a repeated name). A
// coroutine handler's task is named `name`, the method's.
struct MethodPlan {
  std::shared_ptr<const python::MethodDef> def;
  py::SharedRef kwnames;  // tuple of str
  std::vector<std::size_t> kwfields;
  py::SharedRef name;  // str
};

struct ServiceSnapshot {
  std::shared_ptr<const python::ServiceDef> service;
  // Method name to plan; the first method of a name wins. The methods of
  // services added under a name are keyed "name:method".
  std::unordered_map<std::string, MethodPlan, StringHash, std::equal_to<>> methods;
  // The names of the added services (multiplexed calls).
  std::vector<std::string> service_names;
  HandlerMap handlers;
  std::shared_ptr<const python::StructMap> struct_map;
  protocol::TransportType transport = protocol::TransportType::Framed;
  protocol::ProtocolType protocol = protocol::ProtocolType::Binary;
  std::size_t max_frame_size = kDefaultMaxFrameSize;
  // The contextvars context of the thread that called serve(), as it was
  // then; every call runs in a fresh copy of it.
  py::SharedRef context;
  // Seconds a connection may take to send a complete request or to take a
  // reply; 0: no limit.
  double idle_timeout = 0;
  // Connections served at once; 0: no limit.
  std::size_t max_connections = 0;
  // Shared by the server's connections (it has a lock of its own).
  std::shared_ptr<ErrorThrottle> connection_errors = std::make_shared<ErrorThrottle>();
  // The plain handlers running now (it has a lock of its own).
  std::shared_ptr<RunningHandlers> running = std::make_shared<RunningHandlers>();
  // An ssl.SSLContext: every connection runs the TLS handshake first.
  py::SharedRef ssl_context;

  const MethodPlan* find_method(std::string_view name) const {
    auto it = methods.find(name);
    return it == methods.end() ? nullptr : &it->second;
  }
  bool has_service(std::string_view name) const {
    for (const std::string& known : service_names)
      if (known == name) return true;
    return false;
  }
  const RegisteredHandler* find_handler(std::string_view name) const {
    auto it = handlers.find(name);
    return it == handlers.end() ? nullptr : &it->second;
  }
};

// Everything the accept loop owns.
struct AcceptCtx {
  std::string host;
  std::uint16_t port = 0;
  std::string address;      // host ":" port, or the Unix socket path
  std::string unix_path;    // listen on this Unix socket instead, when not empty
  bool reuse_port = false;  // SO_REUSEPORT: share the port with other processes
  std::shared_ptr<const ServiceSnapshot> snapshot;
  std::shared_ptr<ServerControl> control;
  std::uint64_t generation = 0;
  std::shared_ptr<ConnectionSet> connections = std::make_shared<ConnectionSet>();
  // "ThriftServer (Framed, 4 workers) listening on ": printed with the
  // bound address once the listener is bound.
  std::string banner;
};

}  // namespace korvane::server
