#pragma once
// Byte strings for the transport tests: hex text and Binary message pieces.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace korvane::net::test {

// "80 01 00 01" -> those bytes; spaces are ignored.
inline std::string hex(std::string_view text) {
  std::string out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out += static_cast<char>(value);
      value = 0;
      digits = 0;
    }
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  std::string out;
  char pair[4];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, out.empty() ? "%02x" : " %02x", c);
    out += pair;
  }
  return out;
}

inline std::string be32(std::int32_t n) {
  const auto u = static_cast<std::uint32_t>(n);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}

// A Binary call to "ping", sequence 1, whose body is `body` (fields and stop).
inline std::string binary_message(std::string_view body) {
  return hex("80 01 00 01") + be32(4) + "ping" + be32(1) + std::string(body);
}

// A body of `levels` nested structs: the body struct and levels - 1 struct
// fields each inside the previous one.
inline std::string nested_structs(int levels) {
  std::string body;
  for (int i = 1; i < levels; ++i) body += hex("0c 00 01");
  return body + std::string(static_cast<std::size_t>(levels), '\0');
}

}  // namespace korvane::net::test
