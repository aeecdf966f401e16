#pragma once
// What a ThriftClient holds. Everything here is free of Python objects, so
// a thread may use it with the interpreter lock released.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "net/blocking_connection.hpp"
#include "protocol/kinds.hpp"
#include "python/boundary/deferred_release.hpp"
#include "python/boundary/ssl_engine.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Method name to its definition; a later method of the same name wins.
using MethodIndex =
    std::unordered_map<std::string, std::shared_ptr<const MethodDef>, NameHash, std::equal_to<>>;

inline constexpr std::size_t kDefaultMaxFrameSize = 16 * 1024 * 1024;

// One open connection and the turn that calls on it take: a call holds the
// turn from its first request byte to the end of its reply. Dropping a link
// shuts its socket down at once, which wakes a call waiting on it or for
// its turn; the descriptor is closed when the last call using it lets go.
struct Link {
  explicit Link(net::BlockingConnection c) : connection(std::move(c)) {}

  net::BlockingConnection connection;
  // The connection's TLS, or null: it keeps the ssl module's exception of
  // a failure.
  std::shared_ptr<py::SslEngine> tls;
  std::atomic<bool> dropped{false};

  std::mutex turn_mutex;
  std::condition_variable turn_free;  // when the turn is given back or the link dropped
  bool busy = false;                  // under turn_mutex, as is holder
  std::thread::id holder;
};

// A client's state. Its settings may change on any thread at any time; a
// call reads each once, at its start.
//
// A process forked while clients are open shares their sockets with its
// parent. In the child every link is given up at once, without shutting
// its socket down or sending anything: the descriptor is closed and the
// client is not open. Nothing of the parent's connection is touched.
struct ClientState {
  ClientState(std::shared_ptr<const ServiceDef> service, std::string host, std::uint16_t port,
              protocol::TransportType transport, protocol::ProtocolType protocol);
  ~ClientState();
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  const std::shared_ptr<const ServiceDef> service;
  const std::string host;
  const std::uint16_t port;
  const MethodIndex methods;
  // Set at construction: the Unix socket path to connect to instead of
  // host and port, when not empty.
  std::string unix_socket;
  // Set at construction: TLS for every connection when set (an
  // ssl.SSLContext), and the host name to verify and send (a str), when
  // not `host`.
  py::SharedRef ssl_context;
  py::SharedRef server_hostname;

  std::atomic<protocol::TransportType> transport;
  std::atomic<protocol::ProtocolType> protocol;
  std::atomic<std::shared_ptr<const StructMap>> struct_map{empty_struct_map()};
  // Calls go out as "service_name:method" when set (a multiplexed server).
  std::atomic<std::shared_ptr<const std::string>> service_name;

  std::atomic<std::int32_t> next_sequence{0};
  // Seconds for connecting and for each call as a whole; 0 waits for ever.
  std::atomic<double> timeout{0.0};
  std::atomic<std::size_t> max_frame_size{kDefaultMaxFrameSize};

  // As error messages name the peer: "host:port", or the socket path.
  std::string address() const {
    return unix_socket.empty() ? host + ":" + std::to_string(port) : unix_socket;
  }

  // The open link, or null.
  std::shared_ptr<Link> current_link();
  // Makes `link` the open one and drops the one before, if any.
  void install(std::shared_ptr<Link> link);
  // Drops the open link, if any.
  void close() noexcept;
  // Drops `link`: shuts it down and, when it is still the open one, leaves
  // the client not open.
  void drop(Link& link) noexcept;
  bool is_open() const noexcept { return open_.load(); }

 private:
  friend struct ForkGuard;

  // Held only to read or swap `link_`, never across a wait.
  std::mutex link_mutex_;
  std::shared_ptr<Link> link_;
  // Mirrors link_ != null so that is_open() takes no lock.
  std::atomic<bool> open_{false};
};

}  // namespace korvane::python
