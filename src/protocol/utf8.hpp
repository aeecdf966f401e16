#pragma once
// UTF-8 validation for strings read off the wire. Well-formed means RFC 3629:
// shortest forms only, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. Runs of ASCII are skipped eight bytes at a time.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::protocol::utf8 {

// Where validation failed. `valid_up_to` bytes from the start are valid;
// `error_len` is the length of the offending sequence (1 to 3), or 0 when
// the input ends inside an otherwise valid sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::uint8_t error_len = 0;

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3"
  std::string message() const {
    if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
    return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
};

namespace detail {

inline bool is_continuation(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// Checks the multi-byte sequence that starts at p[0] (>= 0x80). Returns its
// length, or fills `error` (position relative to p) and returns 0.
inline std::size_t check_sequence(const std::uint8_t* p, std::size_t left, std::uint8_t& error_len) noexcept {
  const std::uint8_t lead = p[0];
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    error_len = 1;
    return 0;
  }
  // Each byte must fit before the next is looked at, so a truncated tail that
  // is a valid prefix reads as incomplete, and a bad byte as invalid.
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= left) {
      error_len = 0;
      return 0;
    }
    const std::uint8_t b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) {
      error_len = static_cast<std::uint8_t>(i);
      return 0;
    }
  }
  return need;
}

}  // namespace detail

// The first error in `bytes`, or nothing when all of it is well-formed.
inline std::optional<Utf8Error> validate(const std::uint8_t* bytes, std::size_t size) noexcept {
  static_assert(std::endian::native == std::endian::little, "the first byte of a word is its low byte");
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      // Eight bytes at a time; at the first high bit, jump straight to it.
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      const std::uint64_t high = word & 0x8080808080808080ull;
      if (high == 0) {
        i += 8;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
    } else if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    std::uint8_t error_len = 0;
    const std::size_t n = detail::check_sequence(bytes + i, size - i, error_len);
    if (n == 0) return Utf8Error{i, error_len};
    i += n;
  }
  return std::nullopt;
}

inline std::optional<Utf8Error> validate(std::string_view text) noexcept {
  return validate(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// True when no byte has its high bit set. Words are OR-ed together, the
// tail through overlapping loads, so there is no per-byte branch.
inline bool is_ascii(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t bits = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      bits |= word;
    }
    std::uint64_t last;
    std::memcpy(&last, p + n - 8, 8);
    bits |= last;
  } else if (n >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    bits = first | last;
  } else if (n > 0) {
    bits = p[0] | p[n / 2] | p[n - 1];
  }
  return (bits & 0x8080808080808080ull) == 0;
}

// Short ASCII texts, the common case, are settled inline.
inline bool is_valid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  if (text.size() <= 64 && is_ascii(p, text.size())) [[likely]]
    return true;
  return !validate(text).has_value();
}

}  // namespace korvane::protocol::utf8
