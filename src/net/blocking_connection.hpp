#pragma once
// The client's connection: one TCP (TCP_NODELAY) or Unix domain stream
// socket (non-blocking, close-on-exec) used by one caller at a time, whose waits are cut into short
// slices so that the caller can look at signals and give up between them.
// It costs one file descriptor and no I/O runtime.
//
// Every operation runs on the calling thread. A wait polls only when the
// socket would block; after a signal interrupted it (EINTR) and after every
// slice that brought nothing, the WaitPolicy decides whether to go on. A
// wait that passes its deadline fails with TimedOut, one the policy
// abandons with Interrupted.
//
// shutdown() may be called from any thread while another one waits: the
// wait wakes and fails. The descriptor itself is closed by the destructor
// only, so it is never reused under a waiting caller.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/framer.hpp"
#include "net/read_buffer.hpp"
#include "net/resolver.hpp"
#include "net/tls_engine.hpp"
#include "protocol/errors.hpp"
#include "protocol/kinds.hpp"

namespace korvane::net {

using Clock = std::chrono::steady_clock;

// Longest a wait goes without asking its policy.
inline constexpr auto kWaitSlice = std::chrono::milliseconds(50);

class WaitPolicy {
 public:
  // After EINTR or an idle slice: true to keep waiting, false to abandon.
  virtual bool keep_waiting() noexcept = 0;

 protected:
  ~WaitPolicy() = default;
};

// How long an operation may wait, and who decides in between.
struct Waits {
  WaitPolicy& policy;
  std::optional<Clock::time_point> deadline;  // none: wait for ever

  // Milliseconds for the next poll (at most one slice), or the error that
  // ends the wait when the deadline has passed.
  IoResult<int> next_slice() const;
  // After EINTR or an idle slice: the error that ends the wait, if any.
  std::optional<IoError> check_in() const;
};

class BlockingConnection {
 public:
  // Resolves `host` (with `resolve`, by default the system resolver with
  // no address-family filter) and tries each address in turn until one
  // accepts. Resolving counts against the deadline; each address then gets
  // an equal share of the time left. The error's message is the cause
  // alone: the resolver's or the last connect's text, or "could not resolve
  // to any address".
  static IoResult<BlockingConnection> connect(const std::string& host, std::uint16_t port, const Waits& waits,
                                              const Resolver& resolve = {});
  // Connects to the Unix domain socket at `path`.
  static IoResult<BlockingConnection> connect_unix(const std::string& path, const Waits& waits);

  BlockingConnection(BlockingConnection&& other) noexcept;
  BlockingConnection& operator=(BlockingConnection&&) = delete;
  ~BlockingConnection();

  // Writes one message: framed, its 4-byte big-endian length and the bytes;
  // buffered, the bytes alone. A message too long for the length prefix is
  // refused with InvalidInput before anything is written.
  IoResult<void> send_frame(std::string_view message, TransportType transport, const Waits& waits);

  // Receives one message; when the peer has closed between messages the
  // result is empty, as for a framed length of 0 or less. A framed length
  // above `max_size`, or a buffered message that grows beyond it, fails
  // with InvalidData before its bytes are read. After any error the stream
  // is out of step: the caller gives the connection up.
  IoResult<std::string> recv_frame(TransportType transport, ProtocolType protocol, std::size_t max_size,
                                   const Waits& waits);

  // Runs the TLS handshake with `engine` on the connected socket; from
  // then on every message goes through it. A failure's kind is the
  // engine's (its message says what failed) or the socket's.
  IoResult<void> start_tls(std::shared_ptr<TlsEngine> engine, const Waits& waits);

  // Ends both directions; safe from any thread, also while another waits.
  void shutdown() noexcept;

  // Closes the descriptor without shutting the socket down, for a process
  // that shares the socket with another (a child after fork): the other
  // keeps a working connection. Only while no other thread uses this one.
  void abandon() noexcept;

  int fd() const noexcept { return fd_; }

 private:
  explicit BlockingConnection(int fd) noexcept : fd_(fd) {}
  static IoResult<BlockingConnection> connect_to(int family, int protocol, const sockaddr* address,
                                                 socklen_t length, const Waits& waits);
  // Waits until the socket is ready for `events` (POLLIN or POLLOUT).
  IoResult<void> wait_for(short events, const Waits& waits);

  // Sends all of `bytes`.
  IoResult<void> write_all(std::span<const std::uint8_t> bytes, const Waits& waits);
  // Receives some ciphertext into cipher_: how many bytes, 0 at end of
  // stream.
  IoResult<std::size_t> recv_cipher(const Waits& waits);
  // Receives and decrypts into in_: false at the end of the stream or of
  // the TLS session, once every byte before it has been handed out.
  IoResult<bool> fill_tls(const Waits& waits);
  // Decrypts `received` into in_, sending what the engine answers.
  IoResult<bool> decrypt(std::span<const std::uint8_t> received, const Waits& waits);

  int fd_ = -1;
  ReadBuffer in_;
  std::shared_ptr<TlsEngine> tls_;
  std::unique_ptr<std::uint8_t[]> cipher_;  // ciphertext as received
  std::string tls_out_;                     // ciphertext to send
  bool tls_ended_ = false;                  // the peer ended the TLS session
};

}  // namespace korvane::net
