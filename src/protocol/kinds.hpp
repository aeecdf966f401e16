#pragma once
// Which encoding and which message delimiting a client or server speaks.

#include <cstdint>

namespace korvane::protocol {

// Compact and JSON are this system's own forms (korvane to korvane, and
// stored data); StandardCompact and StandardJSON are the published forms
// every other Thrift implementation speaks.
enum class ProtocolType : std::uint8_t {
  Binary = 0,
  Compact = 1,
  JSON = 2,
  StandardCompact = 3,
  StandardJSON = 4
};

// Framed: each message is preceded by its 4-byte big-endian length.
// Buffered: no framing; the receiver walks the encoding to find the end.
enum class TransportType : std::uint8_t { Framed = 0, Buffered = 1 };

constexpr const char* debug_name(TransportType t) noexcept {
  return t == TransportType::Framed ? "Framed" : "Buffered";
}

}  // namespace korvane::protocol
