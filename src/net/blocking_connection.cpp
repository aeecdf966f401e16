/*
 * Implements a blocking client connection over a non-blocking socket. Every send, receive or
 * connect that would block waits in poll, in slices from Waits, so a deadline or the wait policy
 * can stop it between slices. connect tries each resolved address in turn and connect_unix checks
 * a socket path; both go through connect_to. After start_tls installs an engine, send_frame
 * encrypts into tls_out_, and recv_frame fills in_ through fill_tls and decrypt instead of plain
 * recv. recv_frame runs a Framer over in_ until a whole frame is buffered, and leaves any later
 * bytes there for the next call.
 */
#include "net/blocking_connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace korvane::net {

namespace {

// Only connection reset and broken pipe get their own kinds; every other code becomes Other, with
// the system's text for that errno.
IoError errno_error(int code) {
  IoErrorKind kind = IoErrorKind::Other;
  if (code == ECONNRESET) {
    kind = IoErrorKind::ConnectionReset;
  } else if (code == EPIPE) {
    kind = IoErrorKind::BrokenPipe;
  }
  return {kind, std::system_category().message(code)};
}

IoError timed_out() { return {IoErrorKind::TimedOut, "timed out"}; }

}  // namespace

// ---------------------------------------------------------------------------
// Waits

IoResult<int> Waits::next_slice() const {
  // Capping each poll at kWaitSlice makes check_in run at least that often while waiting.
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice);
  if (deadline) {
    const auto left = *deadline - Clock::now();
    // Reports the timeout before polling, so an expired deadline never polls.
    if (left <= Clock::duration::zero()) return Unexpected(timed_out());
    // Rounding up keeps a short remainder from becoming a zero timeout: 0.4 ms left gives a 1 ms
    // poll rather than a busy loop.
    slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  return static_cast<int>(slice.count());
}

std::optional<IoError> Waits::check_in() const {
  // The policy is asked first, so an interruption wins over a deadline that has also passed.
  if (!policy.keep_waiting()) return IoError{IoErrorKind::Interrupted, "interrupted"};
  if (deadline && Clock::now() >= *deadline) return timed_out();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Lifetime

BlockingConnection::BlockingConnection(BlockingConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      in_(std::move(other.in_)),
      tls_(std::move(other.tls_)),
      cipher_(std::move(other.cipher_)),
      tls_out_(std::move(other.tls_out_)),
      tls_ended_(other.tls_ended_) {}

// A moved-from object holds -1 and closes nothing; shutting the write side first lets the peer see
// end of stream before the descriptor is closed.
BlockingConnection::~BlockingConnection() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
}

// Stops both directions but keeps the descriptor, which the destructor still closes.
void BlockingConnection::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Closes without shutdown and forgets the descriptor, so the destructor does not close it a second
// time.
void BlockingConnection::abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops until the socket is ready, poll fails, the policy stops, or the deadline passes.
IoResult<void> BlockingConnection::wait_for(short events, const Waits& waits) {
  for (;;) {
    const auto slice = waits.next_slice();
    if (!slice) return Unexpected(std::move(slice.error()));
    pollfd entry{fd_, events, 0};
    const int ready = ::poll(&entry, 1, *slice);
    // Readiness includes errors and hang-ups: the next call reports them.
    if (ready > 0) return {};
    // EINTR and an expired slice both fall through to check_in, which decides whether to poll
    // again.
    if (ready < 0 && errno != EINTR) return Unexpected(errno_error(errno));
    if (auto stop = waits.check_in()) return Unexpected(std::move(*stop));
  }
}

// ---------------------------------------------------------------------------
// Connecting

IoResult<BlockingConnection> BlockingConnection::connect(const std::string& host, std::uint16_t port,
                                                         const Waits& waits, const Resolver& resolve) {
  // Resolving uses the same Waits, so its time counts against the connect deadline.
  auto addresses = resolve_within(host, port, waits, resolve);
  if (!addresses) return Unexpected(std::move(addresses.error()));

  // With a deadline, each address gets an equal share of the time left, so
  // that one that does not answer leaves time for the next.
  IoError last{IoErrorKind::Other, "could not resolve to any address"};
  const std::size_t count = addresses->size();
  for (std::size_t i = 0; i < count; ++i) {
    const Address& a = (*addresses)[i];
    Waits attempt = waits;
    // The last address keeps the full deadline; with 900 ms left and three addresses the first
    // gets 300 ms, and if it uses them all the second gets 600/2 = 300 ms.
    if (waits.deadline && i + 1 < count) {
      const auto left = *waits.deadline - Clock::now();
      if (left > Clock::duration::zero())
        attempt.deadline = Clock::now() + left / static_cast<Clock::rep>(count - i);
    }
    auto connected =
        connect_to(a.family, a.protocol, reinterpret_cast<const sockaddr*>(&a.address), a.length, attempt);
    if (connected) return connected;
    const IoErrorKind kind = connected.error().kind;
    // An interruption ends the whole connect; the remaining addresses are not tried.
    if (kind == IoErrorKind::Interrupted) return connected;
    // The whole wait is over, or only this address's share of it.
    if (kind == IoErrorKind::TimedOut &&
        (i + 1 == count || (waits.deadline && *waits.deadline <= Clock::now())))
      return connected;
    // Other failures move on to the next address; the text set above is returned only when
    // resolving gave no addresses.
    last = std::move(connected.error());
  }
  return Unexpected(std::move(last));
}

IoResult<BlockingConnection> BlockingConnection::connect_unix(const std::string& path, const Waits& waits) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is read as a NUL-terminated string, so an empty path or one with an embedded NUL
  // could not be passed on intact.
  if (path.empty() || path.find('\0') != std::string::npos)
    return Unexpected(
        IoError{IoErrorKind::InvalidInput, "the socket path is empty or contains a NUL character"});
  // One byte must remain for the terminator: with a 108-byte sun_path, paths of up to 107 bytes
  // are accepted.
  if (path.size() >= sizeof address.sun_path)
    return Unexpected(
        IoError{IoErrorKind::InvalidInput,
                "the socket path is longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes"});
  // The address was zero-initialised, so the byte after the copied path is already the terminator.
  std::memcpy(address.sun_path, path.data(), path.size());
  return connect_to(AF_UNIX, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address, waits);
}

IoResult<BlockingConnection> BlockingConnection::connect_to(int family, int protocol, const sockaddr* address,
                                                            socklen_t length, const Waits& waits) {
  // The socket is created non-blocking and close-on-exec in one call.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Unexpected(errno_error(errno));
  // From here the connection owns the descriptor, so each early return below closes it.
  BlockingConnection connection(fd);
  if (::connect(fd, address, length) != 0) {
    // A non-blocking connect goes on in the background, also after EINTR.
    // A Unix socket whose backlog is full says EAGAIN: wait for room too.
    if (errno != EINPROGRESS && errno != EINTR && !(family == AF_UNIX && errno == EAGAIN))
      return Unexpected(errno_error(errno));
    if (family == AF_UNIX) {
      // A Unix connect does not go on in the background: retry until the
      // listener takes it.
      for (;;) {
        // EISCONN means an earlier attempt has already completed.
        if (::connect(fd, address, length) == 0 || errno == EISCONN) break;
        if (errno != EAGAIN && errno != EINTR && errno != EALREADY && errno != EINPROGRESS)
          return Unexpected(errno_error(errno));
        const auto slice = waits.next_slice();
        if (!slice) return Unexpected(std::move(slice.error()));
        ::poll(nullptr, 0, std::min(*slice, 10));
        if (auto stop = waits.check_in()) return Unexpected(std::move(*stop));
      }
    } else {
      // Writability marks the end of the background connect; SO_ERROR then tells whether it
      // succeeded.
      if (auto ready = connection.wait_for(POLLOUT, waits); !ready)
        return Unexpected(std::move(ready.error()));
      int error = 0;
      socklen_t size = sizeof error;
      // If reading SO_ERROR itself fails, that failure's errno is reported instead.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      if (error != 0) return Unexpected(errno_error(error));
    }
  }
  if (family != AF_UNIX) {
    // TCP_NODELAY lets small frames go out at once instead of being held for coalescing.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a failure is harmless
  }
  return connection;
}

// ---------------------------------------------------------------------------
// Sending

// ---------------------------------------------------------------------------
// TLS

IoResult<void> BlockingConnection::write_all(std::span<const std::uint8_t> bytes, const Waits& waits) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE rather than raise SIGPIPE.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      // A partial send shrinks the span, and the loop sends the rest.
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_for(POLLOUT, waits); !ready) return ready;
    } else if (errno == EINTR) {
      if (auto stop = waits.check_in()) return Unexpected(std::move(*stop));
    } else {
      return Unexpected(errno_error(errno));
    }
  }
  return {};
}

IoResult<std::size_t> BlockingConnection::recv_cipher(const Waits& waits) {
  // Allocated on first use and reused; each call receives at most one chunk into it.
  if (!cipher_) cipher_ = std::make_unique<std::uint8_t[]>(ReadBuffer::kReadChunk);
  for (;;) {
    const ssize_t n = ::recv(fd_, cipher_.get(), ReadBuffer::kReadChunk, 0);
    // Zero means the peer closed the TCP connection; callers decide what that means.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_for(POLLIN, waits); !ready) return Unexpected(std::move(ready.error()));
    } else if (errno == EINTR) {
      if (auto stop = waits.check_in()) return Unexpected(std::move(*stop));
    } else {
      return Unexpected(errno_error(errno));
    }
  }
}

IoResult<bool> BlockingConnection::decrypt(std::span<const std::uint8_t> received, const Waits& waits) {
  // Cleared so that only what the engine produces during this decrypt is sent back to the peer.
  tls_out_.clear();
  // Used at the end to tell whether this call added plaintext.
  const std::size_t before = in_.data().size();
  auto open = tls_->decrypt(received, in_, tls_out_);
  // A send failure is reported only when decryption succeeded; otherwise the decryption error
  // below takes precedence.
  if (!tls_out_.empty())
    if (auto sent =
            write_all({reinterpret_cast<const std::uint8_t*>(tls_out_.data()), tls_out_.size()}, waits);
        !sent && open)
      return Unexpected(std::move(sent.error()));
  if (!open) return Unexpected(std::move(open.error()));
  // A false result ends the TLS session; tls_ended_ makes later fill_tls calls report the end
  // without reading the socket.
  if (!*open) tls_ended_ = true;
  // The end is reported once the plaintext before it has been taken.
  return *open || in_.data().size() > before;
}

IoResult<bool> BlockingConnection::fill_tls(const Waits& waits) {
  if (tls_ended_) return false;
  auto n = recv_cipher(waits);
  if (!n) return Unexpected(std::move(n.error()));
  // A TCP close reads as end of stream, just like the end of the TLS session.
  if (*n == 0) return false;
  return decrypt({cipher_.get(), *n}, waits);
}

IoResult<void> BlockingConnection::start_tls(std::shared_ptr<TlsEngine> engine, const Waits& waits) {
  // Empty on the first round, so the engine starts the handshake with nothing received.
  std::span<const std::uint8_t> received;
  for (;;) {
    tls_out_.clear();
    auto done = engine->handshake(received, tls_out_);
    // A failed handshake may still have an alert for the peer.
    auto sent = write_all({reinterpret_cast<const std::uint8_t*>(tls_out_.data()), tls_out_.size()}, waits);
    // The output was sent before this check, so any alert reaches the peer before the handshake
    // error is returned.
    if (!done) return Unexpected(std::move(done.error()));
    if (!sent) return sent;
    if (*done) break;
    auto n = recv_cipher(waits);
    if (!n) return Unexpected(std::move(n.error()));
    if (*n == 0)
      return Unexpected(
          IoError{IoErrorKind::UnexpectedEof, "the peer closed the connection during the TLS handshake"});
    received = {cipher_.get(), *n};
  }
  // Set only after the handshake finishes, so the handshake itself never goes through the
  // encrypted send and receive paths.
  tls_ = std::move(engine);
  // Records that came with the end of the handshake.
  if (auto taken = decrypt({}, waits); !taken) return Unexpected(std::move(taken.error()));
  return {};
}

IoResult<void> BlockingConnection::send_frame(std::string_view message, TransportType transport,
                                              const Waits& waits) {
  // Checked before anything is built or written, so a rejected message leaves the stream
  // untouched.
  if (auto checked = check_sendable(message, transport); !checked) return checked;
  const bool framed = transport == TransportType::Framed;
  // The prefix is the length in big-endian order: a 300-byte message gets 00 00 01 2C.
  const auto length = static_cast<std::uint32_t>(message.size());
  const std::array<std::uint8_t, 4> prefix = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  if (tls_) {
    // One piece of plaintext, so that the message goes out in as few
    // records as its size allows.
    std::string plain;
    plain.reserve(message.size() + 4);
    if (framed) plain.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    plain.append(message);
    tls_out_.clear();
    if (auto sealed =
            tls_->encrypt({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, tls_out_);
        !sealed)
      return sealed;
    return write_all({reinterpret_cast<const std::uint8_t*>(tls_out_.data()), tls_out_.size()}, waits);
  }
  // The prefix part has length 0 when the transport is not framed; the const_cast is needed only
  // because iovec has a non-const pointer.
  std::array<iovec, 2> parts = {iovec{const_cast<std::uint8_t*>(prefix.data()), framed ? prefix.size() : 0},
                                iovec{const_cast<char*>(message.data()), message.size()}};
  std::size_t first = 0;  // the first part with bytes left
  while (first < parts.size()) {
    // Skips used-up parts, including an unframed zero-length prefix, so sendmsg is never handed an
    // empty leading part.
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr header{};
    header.msg_iov = parts.data() + first;
    header.msg_iovlen = parts.size() - first;
    ssize_t sent = ::sendmsg(fd_, &header, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait_for(POLLOUT, waits); !ready) return ready;
      } else if (errno == EINTR) {
        if (auto stop = waits.check_in()) return Unexpected(std::move(*stop));
      } else {
        return Unexpected(errno_error(errno));
      }
      continue;
    }
    // Shares the sent count across the parts: with a 4-byte prefix, sending 10 bytes empties the
    // prefix and moves the message on by 6.
    for (std::size_t i = first; i < parts.size() && sent > 0; ++i) {
      const std::size_t taken = std::min(parts[i].iov_len, static_cast<std::size_t>(sent));
      parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + taken;
      parts[i].iov_len -= taken;
      sent -= static_cast<ssize_t>(taken);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Receiving

IoResult<std::string> BlockingConnection::recv_frame(TransportType transport, ProtocolType protocol,
                                                     std::size_t max_size, const Waits& waits) {
  // After an error the stream is out of step; the caller drops the
  // connection, so what is buffered no longer matters.
  const auto too_large = [&](std::size_t size, bool announced) {
    // Builds the error text; announced tells a size the frame header declared apart from a byte
    // count received so far.
    const std::string limit = " max_frame_size of " + std::to_string(max_size) + " bytes";
    return Unexpected(IoError::invalid_data(
        announced ? "frame of " + std::to_string(size) + " bytes exceeds" + limit
                  : "message exceeds" + limit + " (" + std::to_string(size) + " bytes received)"));
  };
  // A fresh Framer on each call; in_ keeps any bytes past the previous frame, so they are examined
  // first.
  Framer framer(transport, protocol, Side::Client);
  for (;;) {
    // The step looks only at bytes already in in_; it never reads the socket itself.
    auto step = framer.step(in_.data(), max_size);
    if (!step) return Unexpected(std::move(step.error()));
    if (step->kind == ReceiveStep::Kind::TooLarge) return too_large(step->size, step->announced);
    if (step->kind == ReceiveStep::Kind::Complete) {
      const Frame frame = step->frame;
      const auto bytes = in_.data().subspan(frame.offset, frame.length);
      std::string message(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      // Consumes up to the end of this frame only, leaving any following bytes for the next call.
      in_.consume(frame.offset + frame.length);
      return message;
    }
    // Drops the bytes the framer reports it will not need again.
    in_.consume(step->skipped);
    if (tls_) {
      auto more = fill_tls(waits);
      if (!more) return Unexpected(std::move(more.error()));
      // New plaintext means the framer should look again; false means the TLS stream has ended.
      if (*more) continue;
      // end_of_stream gives an error when the stream ends partway through a frame, and nothing
      // when it ends between messages.
      if (auto error = framer.end_of_stream()) return Unexpected(std::move(*error));
      return std::string();
    }
    // The framer's size sets how much room is requested before receiving.
    const auto space = in_.prepare(step->size);
    const ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
    if (n > 0) {
      in_.commit(static_cast<std::size_t>(n));
    } else if (n == 0) {
      // Closed between messages: an empty message, which the caller's
      // decoding reports.
      if (auto error = framer.end_of_stream()) return Unexpected(std::move(*error));
      return std::string();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_for(POLLIN, waits); !ready) return Unexpected(std::move(ready.error()));
    } else if (errno == EINTR) {
      if (auto stop = waits.check_in()) return Unexpected(std::move(*stop));
    } else {
      return Unexpected(errno_error(errno));
    }
  }
}

}  // namespace korvane::net
