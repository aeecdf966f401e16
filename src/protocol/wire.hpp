#pragma once
// Pieces the Binary and Compact protocols share: big-endian loads and
// stores, bounds-checked takes from the cursor, and the error paths. Errors
// are built out of line and marked cold so that the success paths of the
// readers stay small enough to inline into their callers.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "protocol/byte_cursor.hpp"
#include "protocol/errors.hpp"
#include "protocol/utf8.hpp"

namespace korvane::protocol::wire {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

template <class U>
inline U byteswap_if_little(U v) noexcept {
  if constexpr (std::endian::native == std::endian::big || sizeof(U) == 1) {
    return v;
  } else if constexpr (sizeof(U) == 2) {
    return static_cast<U>(__builtin_bswap16(v));
  } else if constexpr (sizeof(U) == 4) {
    return static_cast<U>(__builtin_bswap32(v));
  } else {
    return static_cast<U>(__builtin_bswap64(v));
  }
}

// U is an unsigned integer type.
template <class U>
inline U load_be(const std::uint8_t* p) noexcept {
  U v;
  std::memcpy(&v, p, sizeof(U));
  return byteswap_if_little(v);
}

template <class U>
inline void store_be(char* p, U v) noexcept {
  v = byteswap_if_little(v);
  std::memcpy(p, &v, sizeof(U));
}

// ---------------------------------------------------------------------------
// Error paths

// Running out of input: the cursor goes to the end, as every caller expects.
[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> end_of_input(ByteCursor& cursor) {
  cursor.seek_end();
  return Unexpected(ProtocolError::eof());
}

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> negative_length(std::int64_t length) {
  return Unexpected(ProtocolError::invalid_data("negative length: " + std::to_string(length)));
}

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> too_long(std::size_t length) {
  return Unexpected(
      ProtocolError::invalid_data("length " + std::to_string(length) + " does not fit a 32-bit length prefix"));
}

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> invalid_utf8(const utf8::Utf8Error& error) {
  return Unexpected(ProtocolError::invalid_data(error.message()));
}

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> invalid_type(std::uint8_t code) {
  return Unexpected(ProtocolError::invalid_type(code));
}

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> invalid_field_type() {
  return Unexpected(ProtocolError::invalid_field_type());
}

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> invalid_data(const char* message) {
  return Unexpected(ProtocolError::invalid_data(message));
}

// ---------------------------------------------------------------------------
// Length-prefixed items

// The `length` bytes at the cursor, checked against what is left before
// anything is made of them. A negative length is an error of its own.
inline ProtocolResult<std::string_view> take(ByteCursor& cursor, std::int64_t length) {
  if (length < 0) [[unlikely]]
    return negative_length(length);
  if (static_cast<std::uint64_t>(length) > cursor.remaining()) [[unlikely]]
    return end_of_input(cursor);
  std::string_view bytes(reinterpret_cast<const char*>(cursor.current()), static_cast<std::size_t>(length));
  cursor.advance(static_cast<std::size_t>(length));
  return bytes;
}

inline ProtocolResult<std::string_view> checked_utf8(std::string_view bytes) {
  if (auto error = utf8::validate(bytes)) [[unlikely]]
    return invalid_utf8(*error);
  return bytes;
}

// Strings and binaries carry a signed 32-bit length on both protocols.
inline bool fits_length_prefix(std::size_t size) noexcept {
  return size <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

}  // namespace korvane::protocol::wire
