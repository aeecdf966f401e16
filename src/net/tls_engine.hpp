#pragma once
// TLS as the connections see it: an engine that encrypts and decrypts in
// memory, while the connection moves the bytes over its socket and does
// all the waiting. The engine never touches the socket; whoever drives it
// feeds it every byte received and sends every byte it produces, in order.
//
// One engine serves one connection, used by one thread at a time.

#include <cstdint>
#include <span>
#include <string>

#include "net/read_buffer.hpp"
#include "protocol/errors.hpp"

namespace korvane::net {

using protocol::IoError;
using protocol::IoResult;

class TlsEngine {
 public:
  virtual ~TlsEngine() = default;

  // Takes `received` (possibly nothing) and runs the handshake as far as it
  // goes; appends what is to be sent to `out`. True once the handshake is
  // complete (send `out` then), false while more input is needed. A
  // failure's kind is Other and its message says what failed.
  virtual IoResult<bool> handshake(std::span<const std::uint8_t> received, std::string& out) = 0;

  // Takes `received` (possibly nothing) and appends the plaintext now
  // available to `plain`. False when the peer has ended the TLS session
  // (close_notify) and no plaintext is left; `out` gets any bytes the
  // engine must send in return (a renegotiation or key update).
  virtual IoResult<bool> decrypt(std::span<const std::uint8_t> received, ReadBuffer& plain,
                                 std::string& out) = 0;

  // Appends the records that carry `plain` to `out`.
  virtual IoResult<void> encrypt(std::span<const std::uint8_t> plain, std::string& out) = 0;
};

}  // namespace korvane::net
