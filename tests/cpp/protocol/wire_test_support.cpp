/*
 * Replaces global operator new and delete with malloc-backed versions that, while an
 * AllocationProbe lives, record the largest single request, and adds hex conversion and show()
 * formatters that render protocol errors, headers and values as short text for comparison. The
 * probing flag and largest_allocation are the state shared between the operators and the probe:
 * constructing a probe resets the maximum and starts recording, and destroying it stops recording.
 */
#include "wire_test_support.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "protocol/byte_cursor.hpp"

namespace {

std::atomic<bool> probing{false};
std::atomic<std::size_t> largest_allocation{0};

// The compare-exchange loop only ever raises the maximum; a failed exchange reloads seen, so
// concurrent allocations keep the largest size.
void* allocate(std::size_t size) {
  if (probing.load(std::memory_order_relaxed)) {
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, so a zero-size request asks for 1 byte to keep new from throwing
  // for it.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every replaced form goes through allocate or free; the sized deletes ignore the size.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace korvane::protocol::testing {

// Resetting before enabling keeps sizes from before the probe out of the result. Probes do not
// nest: destroying an inner one stops recording for an outer one too.
AllocationProbe::AllocationProbe() {
  largest_allocation = 0;
  probing = true;
}
AllocationProbe::~AllocationProbe() { probing = false; }
std::size_t AllocationProbe::largest() const { return largest_allocation.load(); }

// Any character that is not a hex digit, such as a space, is skipped, and digits pair up high then
// low: "c3 a9" gives the bytes 0xC3 0xA9.
std::string unhex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  // A trailing lone digit is dropped and recorded as a non-fatal failure.
  EXPECT_LT(high, 0) << "odd number of hex digits in: " << text;
  return out;
}

// Lowercase two-digit pairs separated by spaces, so the output reads back through unhex.
std::string hex(std::string_view bytes) {
  std::string out;
  char pair[4];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    if (!out.empty()) out += ' ';
    out += pair;
  }
  return out;
}

std::string show(const ProtocolError& error) {
  // Non-I/O errors show their display text; I/O errors show kind and message, such as
  // InvalidData(Bad protocol id), and unlisted kinds show as Other.
  if (error.kind() != ProtocolError::Kind::Io) return error.display();
  const IoError& io = error.io_error();
  const char* kind = "Other";
  switch (io.kind) {
    case IoErrorKind::UnexpectedEof:
      kind = "UnexpectedEof";
      break;
    case IoErrorKind::InvalidData:
      kind = "InvalidData";
      break;
    case IoErrorKind::InvalidInput:
      kind = "InvalidInput";
      break;
    default:
      break;
  }
  return std::string(kind) + "(" + io.message + ")";
}

std::string show(const MessageHeader& h) {
  return "message(" + show(h.name) + "," + std::to_string(h.message_type) + "," +
         std::to_string(h.sequence_number) + ")";
}
std::string show(const FieldHeader& h) {
  // Readers must leave the name empty; a filled one fails the test but the header is still shown.
  if (h.name) ADD_FAILURE() << "a reader filled a field name";
  return "field(" + std::to_string(h.field_type) + "," + std::to_string(h.id) + ")";
}
std::string show(const ListHeader& h) {
  return "list(" + std::to_string(h.element_type) + "," + std::to_string(h.size) + ")";
}
std::string show(const MapHeader& h) {
  return "map(" + std::to_string(h.key_type) + "," + std::to_string(h.value_type) + "," +
         std::to_string(h.size) + ")";
}
std::string show(bool v) { return v ? "true" : "false"; }
// std::to_string promotes int8_t to int, so the byte prints as a number, not as a character.
std::string show(std::int8_t v) { return std::to_string(v); }
std::string show(std::int16_t v) { return std::to_string(v); }
std::string show(std::int32_t v) { return std::to_string(v); }
std::string show(std::int64_t v) { return std::to_string(v); }
std::string show(double v) {
  char text[40];
  // %.17g prints enough digits to tell any two distinct doubles apart.
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}
// Quoted, with bytes outside printable ASCII as \xNN.
std::string show(const std::string& v) {
  std::string out = "\"";
  char esc[8];
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out + "\"";
}

}  // namespace korvane::protocol::testing
