#pragma once
// Standard Base64 (A-Z a-z 0-9 + /) with "=" padding, as binary values travel
// in JSON text:
//
//   ""       -> ""
//   "a"      -> "YQ=="
//   "ab"     -> "YWI="
//   "abc"    -> "YWJj"
//
// Output is always 4 * ceil(n / 3) characters. Decoding is strict: the input
// must be exactly what the encoder would have written for some bytes, so a
// missing or extra "=", a character outside the alphabet (whitespace
// included) or non-zero bits in the unused tail of the last group is an
// error. Error texts are shown to users after "Base64 error: ".

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/expected.hpp"

namespace korvane::protocol::base64 {

namespace detail {

inline constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::uint8_t kInvalid = 0xFF;

inline constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  return table;
}();

[[gnu::cold, gnu::noinline]] inline std::string bad_length(std::size_t length) {
  return "invalid length " + std::to_string(length) + ": padded Base64 is a multiple of 4 characters";
}

[[gnu::cold, gnu::noinline]] inline std::string bad_character(std::uint8_t byte, std::size_t offset) {
  char text[64];
  if (byte >= 0x21 && byte <= 0x7E)
    std::snprintf(text, sizeof text, "invalid character '%c' at offset %zu", static_cast<char>(byte), offset);
  else
    std::snprintf(text, sizeof text, "invalid byte 0x%02x at offset %zu", static_cast<unsigned>(byte),
                  offset);
  return text;
}

[[gnu::cold, gnu::noinline]] inline std::string bad_padding(std::size_t offset) {
  return "misplaced '=' padding at offset " + std::to_string(offset);
}

[[gnu::cold, gnu::noinline]] inline std::string bad_trailing_bits(std::size_t offset) {
  return "non-zero trailing bits at offset " + std::to_string(offset);
}

}  // namespace detail

inline constexpr std::size_t encoded_size(std::size_t n) noexcept { return (n + 2) / 3 * 4; }

inline void encode_append(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  out.resize(start + encoded_size(n));
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = detail::kAlphabet[v >> 18];
    *o++ = detail::kAlphabet[(v >> 12) & 63];
    *o++ = detail::kAlphabet[(v >> 6) & 63];
    *o++ = detail::kAlphabet[v & 63];
  }
  if (const std::size_t rest = n - i; rest != 0) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    *o++ = detail::kAlphabet[v >> 18];
    *o++ = detail::kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? detail::kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

inline std::string encode(std::string_view bytes) {
  std::string out;
  encode_append(out, bytes);
  return out;
}

// The decoded bytes, or a message saying what is wrong and where.
inline Expected<std::string, std::string> decode(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  if (n % 4 != 0) return Unexpected(detail::bad_length(n));
  // One or two "=" may close the last group; anywhere else they are errors.
  std::size_t padding = 0;
  if (n != 0 && p[n - 1] == '=') padding = p[n - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = n - padding;

  std::string out;
  out.resize(n / 4 * 3 - padding);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= data_chars; i += 4) {
    const std::uint8_t a = detail::kDecode[p[i]], b = detail::kDecode[p[i + 1]];
    const std::uint8_t c = detail::kDecode[p[i + 2]], d = detail::kDecode[p[i + 3]];
    if ((a | b | c | d) & 0xC0) [[unlikely]] {  // only kInvalid has these bits
      for (std::size_t k = i; k < i + 4; ++k)
        if (detail::kDecode[p[k]] == detail::kInvalid)
          return Unexpected(p[k] == '=' ? detail::bad_padding(k) : detail::bad_character(p[k], k));
    }
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  if (padding != 0) {
    // The last group holds 4 - padding characters of data, at least two.
    std::uint32_t v = 0;
    for (std::size_t k = i; k < data_chars; ++k) {
      const std::uint8_t d = detail::kDecode[p[k]];
      if (d == detail::kInvalid)
        return Unexpected(p[k] == '=' ? detail::bad_padding(k) : detail::bad_character(p[k], k));
      v = (v << 6) | d;
    }
    if (padding == 1) {
      if (v & 0x3) return Unexpected(detail::bad_trailing_bits(data_chars - 1));
      *o++ = static_cast<char>(v >> 10);
      *o++ = static_cast<char>(v >> 2);
    } else {
      if (v & 0xF) return Unexpected(detail::bad_trailing_bits(data_chars - 1));
      *o++ = static_cast<char>(v >> 4);
    }
  }
  return out;
}

}  // namespace korvane::protocol::base64
