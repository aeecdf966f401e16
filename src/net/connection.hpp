#pragma once
// One TCP connection carrying Thrift messages, framed or buffered. It has a
// blocking face for the client, which runs each operation to completion on
// the calling thread (no io_context needs to be running), and a coroutine
// face for the server. Both use the framers of net/framer.hpp over one read
// buffer: bytes read beyond the current message stay buffered and start the
// next one.
//
// Sending writes a framed message as its 4-byte big-endian length and the
// bytes in one gather write, a buffered message as the bytes alone; each
// message reaches the socket before the call returns.
//
// TCP_NODELAY is switched on for every connection (a failure is ignored).
// Destroying a connection shuts down the write direction and closes the
// socket. A connection is not safe for concurrent use; callers serialise.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/framer.hpp"
#include "net/read_buffer.hpp"
#include "protocol/errors.hpp"
#include "protocol/kinds.hpp"

namespace korvane::net {

// The outcome of receiving on the client side of the framers: a message's
// bytes, or nullopt when the peer closed the connection between messages.
using Incoming = std::optional<std::string>;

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
  // Takes a connected socket (an accepted one on the server); its executor
  // runs the coroutine face.
  explicit Connection(asio::ip::tcp::socket socket);
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Resolves `host` with the system resolver and tries the addresses in
  // order until one accepts. The error's message is the cause alone (the
  // resolver's or the last connect's text, or "could not resolve to any
  // address"); the client prefixes "connect to HOST:PORT: ".
  static IoResult<Connection> connect(asio::io_context& io, const std::string& host, std::uint16_t port);

  // --- blocking face (client) ---------------------------------------------

  // Writes one message. A message too long for a 4-byte length prefix is
  // refused with InvalidInput before anything is written.
  IoResult<void> send_frame(std::string_view message, TransportType transport);

  // Receives one message. When the peer has closed between messages the
  // result is an empty message, as with a framed length of 0 or less.
  IoResult<std::string> recv_frame(TransportType transport, ProtocolType protocol);

  // --- coroutine face (server) --------------------------------------------

  // As send_frame; `message` must stay alive until the awaitable completes.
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

  asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  // The message the framer has found, if it has; drops what it skipped.
  std::optional<IoResult<Incoming>> take_message(Framer& framer);
  IoResult<Incoming> end_of_stream(const Framer& framer);
  static IoResult<void> check_length(std::string_view message, TransportType transport);
  void shutdown_and_close() noexcept;
  IoError too_large(std::size_t size, std::size_t max_frame_size, bool announced);

  asio::ip::tcp::socket socket_;
  ReadBuffer in_;
  std::size_t handed_out_ = 0;  // bytes of the last RequestView, consumed at the next receive
};

}  // namespace korvane::net
