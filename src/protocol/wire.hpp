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
// (the first byte in the low bits), and append them with one call to a small
// leaf function. The compiler will not inline std::string::append on its own
// (its growth path makes it look big), and a call to it plus a call to
// memcpy cost more than the item. The leaves test the capacity first, in the
// very form append tests it, and are flattened: the compiler then sees that
// append cannot grow there, drops its growth path, and what is left is one
// store and a length update, with no registers to save. Growth goes through
// one out-of-line call.

static_assert(std::endian::native == std::endian::little, "bytes are packed in little-endian memory order");

[[gnu::cold, gnu::noinline]] inline void append_growing(std::string& out, const char* bytes, std::size_t n) {
  out.append(bytes, n);
}

// The first N bytes of `packed`.
template <std::size_t N>
[[gnu::noinline, gnu::flatten]] inline void append_packed(std::string& out, std::uint64_t packed) {
  static_assert(N >= 1 && N <= 8);
  char bytes[8];
  std::memcpy(bytes, &packed, 8);
  if (out.size() + N <= out.capacity()) [[likely]] {
    out.append(bytes, N);
    return;
  }
  append_growing(out, bytes, N);
}

// The first n bytes of `packed`, n from 1 to 8.
[[gnu::noinline, gnu::flatten]] inline void append_packed(std::string& out, std::uint64_t packed,
                                                          std::size_t n) {
  char bytes[8];
  std::memcpy(bytes, &packed, 8);
  if (out.size() + n > out.capacity()) [[unlikely]]
    return append_growing(out, bytes, n);
  switch (n) {
    case 1:
      out.append(bytes, 1);
      break;
    case 2:
      out.append(bytes, 2);
      break;
    case 3:
      out.append(bytes, 3);
      break;
    case 4:
      out.append(bytes, 4);
      break;
    case 5:
      out.append(bytes, 5);
      break;
    case 6:
      out.append(bytes, 6);
      break;
    case 7:
      out.append(bytes, 7);
      break;
    default:
      out.append(bytes, 8);
      break;
  }
}

// Bytes of any count; the copy is a memcpy call.
inline void append_bytes(std::string& out, const char* bytes, std::size_t n) { out.append(bytes, n); }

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
