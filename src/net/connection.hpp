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
#include "net/tls_engine.hpp"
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

  // Runs the TLS handshake with `engine` (within the time limit, if set);
  // from then on every message goes through it.
  asio::awaitable<IoResult<void>> start_tls_async(std::shared_ptr<TlsEngine> engine);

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

  // Receives some ciphertext: how many bytes, 0 at end of stream.
  asio::awaitable<IoResult<std::size_t>> recv_cipher_async(const Armed& armed);
  // Receives and decrypts into in_: false at the end of the stream or of
  // the TLS session, once every byte before it has been handed out.
  asio::awaitable<IoResult<bool>> fill_tls_async(const Armed& armed);
  // Decrypts `received` into in_ and sends what the engine answers.
  asio::awaitable<IoResult<bool>> decrypt_async(std::span<const std::uint8_t> received, const Armed& armed);
  asio::awaitable<IoResult<void>> send_tls_out_async(const Armed& armed);

  Socket socket_;
  ReadBuffer in_;
  std::size_t handed_out_ = 0;  // bytes of the last RequestView, consumed at the next receive
  std::chrono::steady_clock::duration limit_{};
  std::unique_ptr<asio::steady_timer> timer_;
  std::shared_ptr<Limit> limit_state_;
  std::shared_ptr<TlsEngine> tls_;
  std::unique_ptr<std::uint8_t[]> cipher_;  // ciphertext as received
  std::string tls_out_;                     // ciphertext to send
  bool tls_ended_ = false;                  // the peer ended the TLS session
};

}  // namespace korvane::net
