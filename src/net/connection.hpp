#pragma once
// One accepted stream connection (TCP or Unix domain) carrying Thrift messages to and from the
// server's coroutines, framed or buffered. It uses the framers of
// net/framer.hpp over one read buffer: bytes read beyond the current message
// stay buffered and start the next one. (The client's connection is
// net/blocking_connection.hpp.)
//
// Sending writes a framed message as its 4-byte big-endian length and the
// bytes in one gather write, a buffered message as the bytes alone; each
// message reaches the socket before the call returns.
//
// TCP_NODELAY is switched on for every TCP connection (a failure is ignored).
// Destroying a connection shuts down the write direction and closes the
// socket. A connection is not safe for concurrent use; callers serialise.

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/framer.hpp"
#include "net/read_buffer.hpp"
#include "protocol/errors.hpp"
#include "protocol/kinds.hpp"

namespace korvane::net {

// The outcome of receiving a request on the server: a view of its bytes in
// the connection's read buffer, valid until the next receive, or nullopt
// when the peer closed the connection between messages.
using RequestView = std::optional<std::string_view>;

// Socket errors as IoErrors: end of stream is UnexpectedEof, ECONNRESET is
// ConnectionReset, EPIPE is BrokenPipe, anything else Other; the message is
// the system's text.
IoError to_io_error(const std::error_code& error);

class Connection {
 public:
  using Socket = asio::generic::stream_protocol::socket;

  // Takes an accepted socket; its executor runs the coroutines.
  explicit Connection(Socket socket);
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Writes one message: framed, its 4-byte big-endian length and the bytes;
  // buffered, the bytes alone. A message too long for the length prefix is
  // refused with InvalidInput before anything is written. `message` must
  // stay alive until the awaitable completes.
  asio::awaitable<IoResult<void>> send_response_async(std::string_view message, TransportType transport);

  // Receives one request: its bytes (empty for a framed length of 0 or
  // less), nullopt when the peer closed between messages, or the error.
  // The buffered Binary walker's unknown type errors end in " in buffered
  // stream", and end of stream inside its first 4 bytes counts as closed.
  // A framed length above `max_frame_size` is refused before anything is
  // allocated for it, and so is a buffered message that grows past it; the
  // InvalidData error names the peer and both sizes. The bytes are
  // received in place and never copied.
  asio::awaitable<IoResult<RequestView>> recv_request_frame_async(
      TransportType transport, ProtocolType protocol, std::size_t max_frame_size = kMaxFrameLength);

  Socket& socket() noexcept { return socket_; }

  // From now on each receive and each send fails with TimedOut when it has
  // not completed `limit` after it began. The socket's executor must run
  // one handler at a time (a strand): the timer cancels the socket's
  // operations from its own handler.
  void set_time_limit(std::chrono::steady_clock::duration limit);

  // The peer as log lines name it: "address:port", "[v6 address]:port",
  // "unix socket peer", or "unknown peer".
  std::string peer_text() const;

 private:
  void shutdown_and_close() noexcept;
  IoError too_large(std::size_t size, std::size_t max_frame_size, bool announced);

  // The time limit's timer and what its handler may touch: a handler of an
  // earlier arming, or one that runs after the connection is gone, finds
  // another round or no socket and does nothing.
  struct Limit {
    Socket* socket = nullptr;
    std::uint64_t round = 0;
    bool armed = false;
    bool expired = false;
  };
  class Armed;
  void arm();
  void disarm() noexcept;

  Socket socket_;
  ReadBuffer in_;
  std::size_t handed_out_ = 0;  // bytes of the last RequestView, consumed at the next receive
  std::chrono::steady_clock::duration limit_{};
  std::unique_ptr<asio::steady_timer> timer_;
  std::shared_ptr<Limit> limit_state_;
};

}  // namespace korvane::net
