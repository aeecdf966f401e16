#pragma once
// Host names to addresses for the client's connect, within the connect's
// waits. The system resolver cannot be bounded or interrupted, so a name
// is resolved on a helper thread while the caller waits in slices; a wait
// that ends first leaves the thread to finish on its own and drop its
// answer. Numeric addresses are converted on the caller's thread.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/errors.hpp"

namespace korvane::net {

using protocol::IoError;
using protocol::IoErrorKind;
using protocol::IoResult;

struct Waits;

struct Address {
  int family = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Resolves host and port, blocking; the error's message is the cause alone.
using Resolver = std::function<IoResult<std::vector<Address>>(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo, stream sockets, any address family).
IoResult<std::vector<Address>> system_resolve(const std::string& host, std::uint16_t port);

// `resolve` (the system resolver when empty) bounded by `waits`: TimedOut
// when the deadline passes first, Interrupted when the policy abandons.
IoResult<std::vector<Address>> resolve_within(const std::string& host, std::uint16_t port, const Waits& waits,
                                              const Resolver& resolve = {});

}  // namespace korvane::net
