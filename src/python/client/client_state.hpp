#pragma once
// What a ThriftClient holds. Everything here is free of Python objects, so
// a thread may use it with the interpreter lock released.

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/connection.hpp"
#include "protocol/kinds.hpp"
#include "python/client/borrow.hpp"
#include "python/types/schema.hpp"

namespace korvane::python {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Method name to its definition; a later method of the same name wins.
using MethodIndex =
    std::unordered_map<std::string, std::shared_ptr<const MethodDef>, NameHash, std::equal_to<>>;

struct ClientState {
  ClientState(std::shared_ptr<const ServiceDef> service, std::string host, std::uint16_t port,
              protocol::TransportType transport, protocol::ProtocolType protocol);

  // Runs nothing by itself: every blocking operation completes on the
  // thread that starts it. It must outlive the connection.
  asio::io_context io;
  const std::shared_ptr<const ServiceDef> service;
  const std::string host;
  const std::uint16_t port;
  const MethodIndex methods;

  // Changed only under an exclusive borrow.
  protocol::TransportType transport;
  protocol::ProtocolType protocol;
  std::shared_ptr<const StructMap> struct_map = empty_struct_map();

  BorrowFlag borrow;
  std::atomic<std::int32_t> next_sequence{0};

  // Held for the whole send and receive of one call; open and close take it
  // to swap the connection.
  std::mutex connection_mutex;
  std::optional<net::Connection> connection;
  // Mirrors connection.has_value() so that is_open() never waits for a call.
  std::atomic<bool> open{false};

  std::string address() const { return host + ":" + std::to_string(port); }
};

}  // namespace korvane::python
