#pragma once
// The task of one accepted connection: requests are read, dispatched and
// answered strictly one after the other until the peer closes or the
// server stops (see ConnectionSet).

#include <asio/awaitable.hpp>
#include <memory>

#include "net/connection.hpp"
#include "python/server/connection_set.hpp"
#include "python/server/runtime.hpp"
#include "python/server/snapshot.hpp"

namespace korvane::server {

// Runs on the runtime's io_context. Ends quietly when the peer closes, on
// end of input inside a message, a reset or a broken pipe; any other error
// is printed as "connection error: ..." on standard error.
// `connections` must already hold the socket under `handle`.
asio::awaitable<void> connection_task(net::Connection::Socket socket,
                                      std::shared_ptr<const ServiceSnapshot> snapshot, Runtime& runtime,
                                      std::shared_ptr<ConnectionSet> connections,
                                      ConnectionSet::Handle handle);

}  // namespace korvane::server
