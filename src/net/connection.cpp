/*
 * Implements the server's connection: coroutines that receive and send Thrift messages over an
 * asio stream socket, with optional TLS and a time limit per operation. recv_request_frame_async
 * feeds the read buffer in_ to a Framer one step at a time. Between steps it reads more, either
 * straight from the socket or through fill_tls_async, until a message is complete.
 * send_response_async writes the prefix and payload as one gather write, or as one encrypted
 * piece. Each receive, send and handshake holds an Armed guard for its whole run, so a set limit
 * bounds the operation as a whole.
 */
#include "net/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <utility>

namespace korvane::net {

namespace {

// The buffers of one outgoing message: for framed, the length prefix and
// the payload, written together.
class OutgoingBuffers {
 public:
  // Both buffers are built up front; the prefix is the length in big-endian order, so 300 bytes
  // gives 00 00 01 2C. For buffered, the second buffer is empty, so a gather write of both sends
  // only the payload. The cast to 32 bits relies on check_sendable having refused longer framed
  // messages.
  OutgoingBuffers(std::string_view message, TransportType transport) {
    const auto length = static_cast<std::uint32_t>(message.size());
    prefix_ = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    const asio::const_buffer payload(message.data(), message.size());
    if (transport == TransportType::Framed) {
      buffers_ = {asio::const_buffer(prefix_.data(), prefix_.size()), payload};
    } else {
      buffers_ = {payload, asio::const_buffer()};
    }
  }
  // Copying is refused because buffers_ points into prefix_, and a copy would still point at the
  // original's prefix.
  OutgoingBuffers(const OutgoingBuffers&) = delete;
  OutgoingBuffers& operator=(const OutgoingBuffers&) = delete;

  const std::array<asio::const_buffer, 2>& buffers() const noexcept { return buffers_; }

 private:
  std::array<std::uint8_t, 4> prefix_{};
  std::array<asio::const_buffer, 2> buffers_;
};

IoError timed_out() { return {IoErrorKind::TimedOut, "timed out"}; }

}  // namespace

// Any other error maps to Other, including the one a read or write gets when the time limit
// cancels it; callers check expired() first so that case becomes TimedOut.
IoError to_io_error(const std::error_code& error) {
  IoErrorKind kind = IoErrorKind::Other;
  if (error == asio::error::eof) {
    kind = IoErrorKind::UnexpectedEof;
  } else if (error == asio::error::connection_reset) {
    kind = IoErrorKind::ConnectionReset;
  } else if (error == asio::error::broken_pipe) {
    kind = IoErrorKind::BrokenPipe;
  }
  return {kind, error.message()};
}

// TCP_NODELAY applies only to TCP, so the local endpoint's family picks the case; both calls write
// into `ignored`, so neither a failed lookup nor a failed option throws.
Connection::Connection(Socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;
  if (socket_.local_endpoint(ignored).protocol().family() != AF_UNIX)
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

// Copies the generic endpoint's raw address into a TCP endpoint to read its IP and port, at most
// sizeof(sockaddr_in6) bytes, the larger of the two IP address forms.
std::string Connection::peer_text() const {
  std::error_code error;
  const auto peer = socket_.remote_endpoint(error);
  if (error) return "unknown peer";
  const int family = peer.protocol().family();
  if (family == AF_UNIX) return "unix socket peer";
  if (family != AF_INET && family != AF_INET6) return "unknown peer";
  asio::ip::tcp::endpoint ip;
  std::memcpy(ip.data(), peer.data(), std::min<std::size_t>(peer.size(), sizeof(sockaddr_in6)));
  const auto address = ip.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(ip.port());
}

// Shuts down and closes this connection's own socket before taking the other's. The limit state is
// pointed at the socket's new home because the timer handler reaches the socket through that
// pointer. handed_out_ is zeroed in the source so it never consumes bytes it no longer holds.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    shutdown_and_close();
    socket_ = std::move(other.socket_);
    in_ = std::move(other.in_);
    handed_out_ = std::exchange(other.handed_out_, 0);
    limit_ = other.limit_;
    timer_ = std::move(other.timer_);
    limit_state_ = std::move(other.limit_state_);
    if (limit_state_) limit_state_->socket = &socket_;
    tls_ = std::move(other.tls_);
    cipher_ = std::move(other.cipher_);
    tls_out_ = std::move(other.tls_out_);
    tls_ended_ = other.tls_ended_;
  }
  return *this;
}

// Clears the socket pointer and the armed flag first, so a timer handler still queued finds
// nothing to cancel.
Connection::~Connection() {
  if (limit_state_) {
    limit_state_->socket = nullptr;
    limit_state_->armed = false;
  }
  shutdown_and_close();
}

// The timer and the shared Limit are created once, on the socket's executor; a later call only
// changes the duration and points the state at the socket again.
void Connection::set_time_limit(std::chrono::steady_clock::duration limit) {
  limit_ = limit;
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  if (!limit_state_) limit_state_ = std::make_shared<Limit>();
  limit_state_->socket = &socket_;
}

// Arms the time limit for one receive or send, and disarms it however the
// operation ends.
class Connection::Armed {
 public:
  explicit Armed(Connection& connection) : connection_(connection) { connection_.arm(); }
  ~Armed() { connection_.disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  // Whether the limit cut the operation short.
  bool expired() const noexcept { return connection_.limit_state_ && connection_.limit_state_->expired; }

 private:
  Connection& connection_;
};

// Each arming gets a new round number that its handler captures; a handler from an earlier arming,
// already queued when it was cancelled, sees another round and returns. The handler holds only a
// weak pointer, so it never keeps the state alive. On expiry it cancels the socket's operations,
// which then fail; callers read expired() before the error to report TimedOut.
void Connection::arm() {
  if (!timer_) return;
  Limit& state = *limit_state_;
  state.armed = true;
  state.expired = false;
  const std::uint64_t round = ++state.round;
  timer_->expires_after(limit_);
  timer_->async_wait([weak = std::weak_ptr<Limit>(limit_state_), round](std::error_code error) {
    const auto state = weak.lock();
    if (error || !state || !state->armed || state->round != round || !state->socket) return;
    state->expired = true;
    std::error_code ignored;
    state->socket->cancel(ignored);
  });
}

// armed is cleared before cancelling because a handler whose wait already succeeded can no longer
// be cancelled; it then sees armed false and does nothing.
void Connection::disarm() noexcept {
  if (!timer_) return;
  limit_state_->armed = false;
  timer_->cancel();
}

// Only the sending direction is shut down before closing, so the peer sees end of stream; a socket
// that is already closed is left alone.
void Connection::shutdown_and_close() noexcept {
  if (!socket_.is_open()) return;
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  socket_.close(ignored);
}

// ---------------------------------------------------------------------------
// TLS

asio::awaitable<IoResult<void>> Connection::send_tls_out_async(const Armed& armed) {
  // The buffer is cleared whether or not the write succeeded. expired() is checked before the
  // error because the limit's cancellation itself makes the write fail.
  if (tls_out_.empty()) co_return IoResult<void>();
  std::error_code error;
  co_await asio::async_write(socket_, asio::buffer(tls_out_),
                             asio::redirect_error(asio::use_awaitable, error));
  tls_out_.clear();
  if (armed.expired()) co_return Unexpected(timed_out());
  if (error) co_return Unexpected(to_io_error(error));
  co_return IoResult<void>();
}

asio::awaitable<IoResult<std::size_t>> Connection::recv_cipher_async(const Armed& armed) {
  // The ciphertext buffer is allocated on first use and reused for every later read, so each read
  // overwrites what the previous one left.
  if (!cipher_) cipher_ = std::make_unique<std::uint8_t[]>(ReadBuffer::kReadChunk);
  std::error_code error;
  const std::size_t n = co_await socket_.async_read_some(asio::buffer(cipher_.get(), ReadBuffer::kReadChunk),
                                                         asio::redirect_error(asio::use_awaitable, error));
  if (armed.expired()) co_return Unexpected(timed_out());
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return Unexpected(to_io_error(error));
  co_return n;
}

asio::awaitable<IoResult<bool>> Connection::decrypt_async(std::span<const std::uint8_t> received,
                                                          const Armed& armed) {
  // `before` lets the result tell whether this call added plaintext. The engine's answer is sent
  // before either error is looked at, so an alert still reaches the peer, and a decryption error
  // wins over a send error. Example: a read holding the last 10 bytes of data and the session's
  // end gives open false but 10 new bytes, so the result is true; only the next fill reports the
  // end.
  tls_out_.clear();
  const std::size_t before = in_.data().size();
  auto open = tls_->decrypt(received, in_, tls_out_);
  auto sent = co_await send_tls_out_async(armed);
  if (!open) co_return Unexpected(std::move(open.error()));
  if (!sent) co_return Unexpected(std::move(sent.error()));
  if (!*open) tls_ended_ = true;
  // The end is reported once the plaintext before it has been taken.
  co_return *open || in_.data().size() > before;
}

asio::awaitable<IoResult<bool>> Connection::fill_tls_async(const Armed& armed) {
  // Once the session has ended no more reads are made; every later call returns false at once.
  if (tls_ended_) co_return false;
  auto n = co_await recv_cipher_async(armed);
  if (!n) co_return Unexpected(std::move(n.error()));
  if (*n == 0) co_return false;
  auto taken = co_await decrypt_async({cipher_.get(), *n}, armed);
  co_return taken;
}

// One Armed covers the whole handshake, so the limit bounds all its round trips together. The
// engine's first call gets no input, each later one the ciphertext just read, until it reports the
// handshake done.
asio::awaitable<IoResult<void>> Connection::start_tls_async(std::shared_ptr<TlsEngine> engine) {
  const Armed armed(*this);
  std::span<const std::uint8_t> received;
  for (;;) {
    tls_out_.clear();
    auto done = engine->handshake(received, tls_out_);
    // A failed handshake may still have an alert for the peer.
    auto sent = co_await send_tls_out_async(armed);
    if (!done) co_return Unexpected(std::move(done.error()));
    if (!sent) co_return Unexpected(std::move(sent.error()));
    if (*done) break;
    auto n = co_await recv_cipher_async(armed);
    if (!n) co_return Unexpected(std::move(n.error()));
    if (*n == 0)
      co_return Unexpected(
          IoError{IoErrorKind::UnexpectedEof, "the peer closed the connection during the TLS handshake"});
    received = {cipher_.get(), *n};
  }
  // tls_ is set only after the handshake succeeded, so a failed handshake leaves the connection
  // without an engine; decrypt_async below needs it set.
  tls_ = std::move(engine);
  // Records that came with the end of the handshake.
  auto taken = co_await decrypt_async({}, armed);
  if (!taken) co_return Unexpected(std::move(taken.error()));
  co_return IoResult<void>();
}

asio::awaitable<IoResult<void>> Connection::send_response_async(std::string_view message,
                                                                TransportType transport) {
  // The size check runs before the limit is armed and before anything is written. `out` must live
  // until the write completes, since its buffers point into it and into `message`.
  if (auto checked = check_sendable(message, transport); !checked) co_return checked;
  const OutgoingBuffers out(message, transport);
  const Armed armed(*this);
  if (tls_) {
    // One piece of plaintext, so that the reply goes out in as few records
    // as its size allows.
    std::string plain;
    // The four spare bytes hold the framed prefix; in the buffered case the second buffer is empty
    // and appends nothing.
    plain.reserve(message.size() + 4);
    for (const auto& buffer : out.buffers())
      plain.append(static_cast<const char*>(buffer.data()), buffer.size());
    tls_out_.clear();
    if (auto sealed =
            tls_->encrypt({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, tls_out_);
        !sealed)
      co_return sealed;
    auto sent = co_await send_tls_out_async(armed);
    co_return sent;
  }
  std::error_code error;
  co_await asio::async_write(socket_, out.buffers(), asio::redirect_error(asio::use_awaitable, error));
  if (armed.expired()) co_return Unexpected(timed_out());
  if (error) co_return Unexpected(to_io_error(error));
  co_return IoResult<void>();
}

// `announced` says whether the size came from a frame's length prefix or from bytes already
// received; for example a prefix of 20000 against a limit of 16384 from a Unix peer gives "frame
// of 20000 bytes from unix socket peer exceeds max_frame_size of 16384 bytes".
IoError Connection::too_large(std::size_t size, std::size_t max_frame_size, bool announced) {
  const std::string from = peer_text();
  const std::string limit = " max_frame_size of " + std::to_string(max_frame_size) + " bytes";
  if (announced)
    return IoError::invalid_data("frame of " + std::to_string(size) + " bytes from " + from + " exceeds" +
                                 limit);
  return IoError::invalid_data("message from " + from + " exceeds" + limit + " (" + std::to_string(size) +
                               " bytes received)");
}

asio::awaitable<IoResult<RequestView>> Connection::recv_request_frame_async(TransportType transport,
                                                                            ProtocolType protocol,
                                                                            std::size_t max_frame_size) {
  // The previous request's bytes are dropped only now, which is what keeps the last RequestView
  // valid until this call. A new Framer starts each message; the loop hands it the whole buffer
  // every time and it resumes where it stopped.
  in_.consume(std::exchange(handed_out_, 0));
  Framer framer(transport, protocol, Side::Server);
  const Armed armed(*this);
  for (;;) {
    auto step = framer.step(in_.data(), max_frame_size);
    if (!step) {
      // After a framing error no message boundary is known in the buffered bytes, so all of them
      // are dropped.
      in_.consume(in_.data().size());
      co_return Unexpected(std::move(step.error()));
    }
    // A message too large is refused without consuming or reading anything more.
    if (step->kind == ReceiveStep::Kind::TooLarge)
      co_return Unexpected(too_large(step->size, max_frame_size, step->announced));
    if (step->kind == ReceiveStep::Kind::Complete) {
      const Frame frame = step->frame;
      const auto bytes = in_.data().subspan(frame.offset, frame.length);
      // Recorded for the next call to consume; for example a framed 100-byte message gives 4 + 100
      // = 104.
      handed_out_ = frame.offset + frame.length;
      co_return RequestView(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // Drops leading bytes the framer reports as skipped (JSON whitespace); the framer has already
    // shifted its position to match.
    in_.consume(step->skipped);
    if (tls_) {
      auto more = co_await fill_tls_async(armed);
      if (!more) co_return Unexpected(std::move(more.error()));
      if (*more) continue;
      if (auto failed = framer.end_of_stream()) co_return Unexpected(std::move(*failed));
      co_return RequestView();
    }
    // For a framed message the step asks for the prefix plus the announced length, so the buffer
    // is prepared for the whole frame at once.
    const auto space = in_.prepare(step->size);
    std::error_code error;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()),
                                                           asio::redirect_error(asio::use_awaitable, error));
    // Checked before the error, which a cancellation by the limit also produces.
    if (armed.expired()) co_return Unexpected(timed_out());
    if (error == asio::error::eof) {
      // The framer decides whether this end falls between messages (a clean close, nullopt) or
      // inside one (its error).
      if (auto failed = framer.end_of_stream()) co_return Unexpected(std::move(*failed));
      co_return RequestView();
    }
    if (error) co_return Unexpected(to_io_error(error));
    in_.commit(n);
  }
}

}  // namespace korvane::net
