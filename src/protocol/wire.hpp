#pragma once
// Pieces the Binary and Compact protocols share: big-endian loads and
// stores, appending to the output buffer, and the error paths. Errors are
// built out of line and marked cold so that the success paths of the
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
#include "protocol/output_buffer.hpp"
#include "protocol/utf8.hpp"

// The success paths of the protocol operations are a few instructions; a call
// around them would cost more than the work, and the compiler's heuristics,
// which count the cold error branches too, often decline to inline them
// into a caller's field loop.
#define KORVANE_WIRE_INLINE [[gnu::always_inline]] inline

namespace korvane::protocol::wire {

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
// Appending to the output buffer
//
// Writers hand their bytes over packed into one integer, in memory order
// (the first byte in the low bits): one store into the buffer.

static_assert(std::endian::native == std::endian::little, "bytes are packed in little-endian memory order");

// The first N bytes of `packed`.
template <std::size_t N>
KORVANE_WIRE_INLINE void append_packed(OutputBuffer& out, std::uint64_t packed) {
  static_assert(N >= 1 && N <= 8);
  out.put_packed(packed, N);
}

// The first n bytes of `packed`, n from 1 to 8.
KORVANE_WIRE_INLINE void append_packed(OutputBuffer& out, std::uint64_t packed, std::size_t n) {
  out.put_packed(packed, n);
}

// Bytes of any count.
KORVANE_WIRE_INLINE void append_bytes(OutputBuffer& out, const char* bytes, std::size_t n) {
  out.put_bytes(bytes, n);
}

// `v` as big-endian bytes, packed.
template <class U>
inline std::uint64_t packed_be(U v) noexcept {
  return static_cast<std::uint64_t>(byteswap_if_little(v));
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
  return Unexpected(ProtocolError::invalid_data("length " + std::to_string(length) +
                                                " does not fit a 32-bit length prefix"));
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

inline bool is_utf8(std::string_view bytes) noexcept { return utf8::is_valid(bytes); }

// Strings and binaries carry a signed 32-bit length on both protocols.
inline bool fits_length_prefix(std::size_t size) noexcept {
  return size <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

}  // namespace korvane::protocol::wire
