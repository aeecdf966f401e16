#pragma once
// Error values of the codecs and transports. They become Python exceptions
// only at the boundary.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "support/expected.hpp"

namespace korvane::protocol {

enum class IoErrorKind : std::uint8_t {
  UnexpectedEof,
  InvalidData,
  InvalidInput,
  Other,
  // Kinds of socket errors the server tells apart.
  ConnectionReset,
  BrokenPipe,
  // A wait that passed its deadline, or that its caller abandoned (a
  // signal handler raised).
  TimedOut,
  Interrupted,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  static IoError eof() { return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}; }
  static IoError invalid_data(std::string m) { return {IoErrorKind::InvalidData, std::move(m)}; }
};

class ProtocolError {
 public:
  enum class Kind : std::uint8_t { Io, InvalidType, InvalidFieldType };

  ProtocolError() = default;
  static ProtocolError io(IoError e) { return ProtocolError(Kind::Io, 0, std::move(e)); }
  static ProtocolError eof() { return io(IoError::eof()); }
  static ProtocolError invalid_data(std::string m) { return io(IoError::invalid_data(std::move(m))); }
  static ProtocolError invalid_type(std::uint8_t code) { return ProtocolError(Kind::InvalidType, code, {}); }
  static ProtocolError invalid_field_type() { return ProtocolError(Kind::InvalidFieldType, 0, {}); }
  // A writer refusing a value its wire form cannot carry (the caller's
  // mistake, not the wire's): InvalidInput.
  static ProtocolError unrepresentable(std::string m) {
    return io(IoError{IoErrorKind::InvalidInput, std::move(m)});
  }
  bool is_unrepresentable() const noexcept {
    return kind_ == Kind::Io && io_.kind == IoErrorKind::InvalidInput;
  }

  Kind kind() const noexcept { return kind_; }
  std::uint8_t type_code() const noexcept { return code_; }
  const IoError& io_error() const noexcept { return io_; }

  // "IO error: ...", "Invalid type: 200", "Invalid field type"
  std::string display() const;

 private:
  ProtocolError(Kind k, std::uint8_t code, IoError io) : kind_(k), code_(code), io_(std::move(io)) {}

  Kind kind_ = Kind::InvalidFieldType;
  std::uint8_t code_ = 0;
  IoError io_;
};

// Io gives back the wrapped error unchanged; the others become InvalidData
// errors carrying their display text.
IoError into_io_error(ProtocolError error);

template <class T>
using ProtocolResult = Expected<T, ProtocolError>;
template <class T>
using IoResult = Expected<T, IoError>;

}  // namespace korvane::protocol
