#pragma once
// The Compact protocol in this system's own form. Varints are base-128, low
// group first; "zz" marks a zigzag varint ((n << 1) ^ (n >> 31 or 63)).
//
//   bool (not a field)  1 byte: 01 true, 02 false (reads true only for 01)
//   byte                1 raw byte
//   i16, i32            zz of the 32-bit value (i16 widened, truncated back)
//   i64                 zz of the 64-bit value
//   double              8 bytes, IEEE 754 bit pattern, big-endian
//   string, binary      zz length (32-bit), then the bytes
//   field header        (delta << 4) | nibble, delta = id - last id in 1..15
//                       or: nibble, then the id as 2 bytes big-endian
//   bool field          the header carries the value: nibble 1 true, 2 false
//   field stop          00 (any byte with a low nibble of 0 reads as stop)
//   list/set header     (size << 4) | nibble for sizes 0..14
//                       or: F0 | nibble, then zz size
//   map header          00 when empty
//                       or: zz size, then (key nibble << 4) | value nibble
//   message header      82, (type << 5) | 01, zz sequence number, name as a string
//   struct begin/end, list/set/map end, message end: nothing on the wire
//
// Nibbles: 1 bool true, 2 bool false, 3 byte, 4 i16, 5 i32, 6 i64, 7 double,
// 8 string/binary, 9 list, 10 set, 11 map, 12 struct; 13..15 are invalid.
//
//   struct { 1: i32 = 5 }                     15 0A 00
//   call "ping", sequence 1, empty arguments  82 21 02 08 70 69 6E 67 00
//
// Field ids are deltas against the last id of the innermost struct; struct
// begin/end push and pop a fresh 0, and the initial entry serves the
// outermost struct (a message body or a standalone struct).

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/byte_cursor.hpp"
#include "protocol/concepts.hpp"
#include "protocol/errors.hpp"
#include "protocol/types.hpp"
#include "protocol/wire.hpp"

namespace korvane::protocol {

namespace compact_detail {

// Type code of each nibble; 0xFF for the invalid nibbles 13..15.
inline constexpr std::uint8_t kTypeOfNibble[16] = {0, 2, 2, 3, 6, 8, 10, 4, 11, 15, 14, 13, 12, 0xFF, 0xFF, 0xFF};
// Nibble of each type code; 0xFF where a code has none (void, 5, 7, 9).
inline constexpr std::uint8_t kNibbleOfType[16] = {0, 0xFF, 1, 3, 7, 0xFF, 4, 0xFF, 5, 0xFF, 6, 8, 12, 11, 10, 9};

inline constexpr std::uint32_t zigzag32(std::int32_t n) noexcept {
  return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
inline constexpr std::uint64_t zigzag64(std::int64_t n) noexcept {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
inline constexpr std::int32_t unzigzag32(std::uint32_t u) noexcept {
  return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1)));
}
inline constexpr std::int64_t unzigzag64(std::uint64_t u) noexcept {
  return static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1)));
}

// The last-field-id stack. Nesting is shallow in practice, so the first
// levels live inline and only deep values touch the heap. Reading the top of
// an empty stack gives 0 and setting it recreates the entry.
class FieldIdStack {
 public:
  FieldIdStack() noexcept { inline_[0] = 0; }

  std::size_t size() const noexcept { return size_; }
  std::int16_t top() const noexcept {
    if (size_ == 0) [[unlikely]]
      return 0;
    return size_ <= kInline ? inline_[size_ - 1] : spill_[size_ - kInline - 1];
  }
  void set_top(std::int16_t id) {
    if (size_ == 0) [[unlikely]]
      size_ = 1;
    if (size_ <= kInline) [[likely]]
      inline_[size_ - 1] = id;
    else
      spill_[size_ - kInline - 1] = id;
  }
  void push() {
    if (size_ < kInline) [[likely]]
      inline_[size_] = 0;
    else
      push_spill();
    ++size_;
  }
  void pop() noexcept {
    if (size_ == 0) return;
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 16;

  [[gnu::noinline]] void push_spill() { spill_.push_back(0); }

  std::int16_t inline_[kInline];
  std::size_t size_ = 1;
  std::vector<std::int16_t> spill_;
};

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> bad_protocol_id() {
  return wire::invalid_data("Bad protocol id");
}
[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> bad_protocol_version() {
  return wire::invalid_data("Bad protocol version");
}

}  // namespace compact_detail

class CompactProtocolReader {
 public:
  explicit CompactProtocolReader(ByteCursor& cursor) noexcept : cursor_(cursor) {}

  ProtocolResult<MessageHeader> read_message_begin() {
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    if (*cursor_.current() != 0x82) return compact_detail::bad_protocol_id();
    cursor_.advance(1);
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const std::uint8_t version_and_type = *cursor_.current();
    cursor_.advance(1);
    if ((version_and_type & 0x1F) != 1) return compact_detail::bad_protocol_version();
    auto sequence = read_varint();
    if (!sequence) return Unexpected(std::move(sequence.error()));
    auto name = read_string();
    if (!name) return Unexpected(std::move(name.error()));
    return MessageHeader{std::move(*name), static_cast<std::uint8_t>(version_and_type >> 5),
                         compact_detail::unzigzag32(static_cast<std::uint32_t>(*sequence))};
  }

  ProtocolResult<void> read_struct_begin() {
    last_ids_.push();
    return {};
  }
  ProtocolResult<void> read_struct_end() noexcept {
    last_ids_.pop();
    return {};
  }

  ProtocolResult<FieldHeader> read_field_begin() {
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const std::uint8_t byte = *cursor_.current();
    cursor_.advance(1);
    const std::uint8_t nibble = byte & 0x0F;
    if (nibble == 0) return FieldHeader{std::nullopt, 0, 0};
    std::int16_t id;
    if (const std::uint8_t delta = byte >> 4; delta != 0) [[likely]] {
      id = static_cast<std::int16_t>(last_ids_.top() + delta);
    } else {
      if (cursor_.remaining() < 2) [[unlikely]]
        return wire::end_of_input(cursor_);
      id = static_cast<std::int16_t>(wire::load_be<std::uint16_t>(cursor_.current()));
      cursor_.advance(2);
    }
    last_ids_.set_top(id);
    const std::uint8_t type = compact_detail::kTypeOfNibble[nibble];
    if (type == 0xFF) [[unlikely]]
      return wire::invalid_field_type();
    if (type == 2) pending_bool_ = nibble == 1 ? kTrue : kFalse;
    return FieldHeader{std::nullopt, type, id};
  }

  ProtocolResult<ListHeader> read_list_begin() { return read_sequence_begin(); }
  ProtocolResult<void> read_list_end() noexcept { return {}; }
  ProtocolResult<ListHeader> read_set_begin() { return read_sequence_begin(); }
  ProtocolResult<void> read_set_end() noexcept { return {}; }

  ProtocolResult<MapHeader> read_map_begin() {
    auto size = read_varint();
    if (!size) [[unlikely]]
      return Unexpected(std::move(size.error()));
    if (*size == 0) return MapHeader{0, 0, 0};
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const std::uint8_t types = *cursor_.current();
    cursor_.advance(1);
    const std::uint8_t key = compact_detail::kTypeOfNibble[types >> 4];
    const std::uint8_t value = compact_detail::kTypeOfNibble[types & 0x0F];
    if (key == 0xFF || value == 0xFF) [[unlikely]]
      return wire::invalid_field_type();
    return MapHeader{key, value, compact_detail::unzigzag32(static_cast<std::uint32_t>(*size))};
  }
  ProtocolResult<void> read_map_end() noexcept { return {}; }

  ProtocolResult<bool> read_bool() {
    if (pending_bool_ != kNone) {
      const bool value = pending_bool_ == kTrue;
      pending_bool_ = kNone;
      return value;
    }
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const bool value = *cursor_.current() == 1;
    cursor_.advance(1);
    return value;
  }

  ProtocolResult<std::int8_t> read_byte() {
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const auto value = static_cast<std::int8_t>(*cursor_.current());
    cursor_.advance(1);
    return value;
  }
  ProtocolResult<std::int16_t> read_i16() {
    auto value = read_i32();
    if (!value) [[unlikely]]
      return Unexpected(std::move(value.error()));
    return static_cast<std::int16_t>(*value);
  }
  ProtocolResult<std::int32_t> read_i32() {
    auto u = read_varint();
    if (!u) [[unlikely]]
      return Unexpected(std::move(u.error()));
    return compact_detail::unzigzag32(static_cast<std::uint32_t>(*u));
  }
  ProtocolResult<std::int64_t> read_i64() {
    auto u = read_varint();
    if (!u) [[unlikely]]
      return Unexpected(std::move(u.error()));
    return compact_detail::unzigzag64(*u);
  }
  ProtocolResult<double> read_double() {
    if (cursor_.remaining() < 8) [[unlikely]]
      return wire::end_of_input(cursor_);
    const auto bits = wire::load_be<std::uint64_t>(cursor_.current());
    cursor_.advance(8);
    return std::bit_cast<double>(bits);
  }

  ProtocolResult<std::string> read_string() {
    auto text = read_string_view();
    if (!text) [[unlikely]]
      return Unexpected(std::move(text.error()));
    return std::string(*text);
  }
  ProtocolResult<std::string> read_binary() {
    auto bytes = read_binary_view();
    if (!bytes) [[unlikely]]
      return Unexpected(std::move(bytes.error()));
    return std::string(*bytes);
  }

  // Views into the input, valid as long as the input is: no copy is made.
  ProtocolResult<std::string_view> read_binary_view() {
    auto length = read_i32();
    if (!length) [[unlikely]]
      return Unexpected(std::move(length.error()));
    return wire::take(cursor_, *length);
  }
  ProtocolResult<std::string_view> read_string_view() {
    auto bytes = read_binary_view();
    if (!bytes) [[unlikely]]
      return bytes;
    return wire::checked_utf8(*bytes);
  }

 private:
  enum PendingBool : std::uint8_t { kNone, kTrue, kFalse };

  // Any number of bytes is accepted; groups beyond the 64th bit are dropped,
  // so over-long encodings decode without shifting past the width.
  ProtocolResult<std::uint64_t> read_varint() {
    const std::uint8_t* p = cursor_.current();
    const std::size_t left = cursor_.remaining();
    if (left > 0 && p[0] < 0x80) [[likely]] {
      cursor_.advance(1);
      return std::uint64_t{p[0]};
    }
    return read_varint_multi();
  }

  ProtocolResult<std::uint64_t> read_varint_multi() {
    const std::uint8_t* p = cursor_.current();
    const std::size_t left = cursor_.remaining();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < left; ++i) {
      const std::uint8_t byte = p[i];
      if (i < 10) value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        cursor_.advance(i + 1);
        return value;
      }
    }
    return wire::end_of_input(cursor_);
  }

  ProtocolResult<ListHeader> read_sequence_begin() {
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const std::uint8_t byte = *cursor_.current();
    cursor_.advance(1);
    std::int32_t size = byte >> 4;
    if (size == 15) {
      auto u = read_varint();
      if (!u) [[unlikely]]
        return Unexpected(std::move(u.error()));
      size = compact_detail::unzigzag32(static_cast<std::uint32_t>(*u));
    }
    const std::uint8_t element = compact_detail::kTypeOfNibble[byte & 0x0F];
    if (element == 0xFF) [[unlikely]]
      return wire::invalid_field_type();
    return ListHeader{element, size};
  }

  ByteCursor& cursor_;
  compact_detail::FieldIdStack last_ids_;
  PendingBool pending_bool_ = kNone;
};

class CompactProtocolWriter {
 public:
  explicit CompactProtocolWriter(std::string& out) noexcept : out_(out) {}

  ProtocolResult<void> write_message_begin(const MessageHeader& header) {
    if (!wire::fits_length_prefix(header.name.size())) [[unlikely]]
      return wire::too_long(header.name.size());
    char bytes[2 + 5];
    bytes[0] = static_cast<char>(0x82);
    bytes[1] = static_cast<char>((header.message_type << 5) | 1);
    const std::size_t n = put_varint(bytes + 2, compact_detail::zigzag32(header.sequence_number));
    out_.append(bytes, 2 + n);
    put_length_prefixed(header.name);
    return {};
  }
  ProtocolResult<void> write_message_end() noexcept { return {}; }

  ProtocolResult<void> write_struct_begin() {
    last_ids_.push();
    return {};
  }
  // Popping the initial entry, which belongs to the outermost struct, is a
  // caller's mistake: it is refused and the stack stays as it was.
  ProtocolResult<void> write_struct_end() {
    if (last_ids_.size() <= 1) [[unlikely]]
      return wire::invalid_data("struct end without a matching struct begin");
    last_ids_.pop();
    return {};
  }

  ProtocolResult<void> write_field_begin(std::uint8_t type, std::int16_t id) {
    if (type == 2) {
      pending_bool_field_ = id;
      return {};
    }
    const std::uint8_t nibble = nibble_of(type);
    if (nibble == 0xFF || nibble == 0) [[unlikely]]
      return wire::invalid_type(type);
    put_field_header(id, nibble);
    return {};
  }
  ProtocolResult<void> write_field_stop() {
    out_.push_back('\0');
    return {};
  }

  ProtocolResult<void> write_list_begin(const ListHeader& header) { return write_sequence_begin(header); }
  ProtocolResult<void> write_list_end() noexcept { return {}; }
  ProtocolResult<void> write_set_begin(const ListHeader& header) { return write_sequence_begin(header); }
  ProtocolResult<void> write_set_end() noexcept { return {}; }

  ProtocolResult<void> write_map_begin(const MapHeader& header) {
    if (header.size == 0) {
      out_.push_back('\0');
      return {};
    }
    const std::uint8_t key = nibble_of(header.key_type);
    const std::uint8_t value = nibble_of(header.value_type);
    if (key == 0xFF) [[unlikely]]
      return wire::invalid_type(header.key_type);
    if (value == 0xFF) [[unlikely]]
      return wire::invalid_type(header.value_type);
    char bytes[5 + 1];
    std::size_t n = put_varint(bytes, compact_detail::zigzag32(header.size));
    bytes[n++] = static_cast<char>((key << 4) | value);
    out_.append(bytes, n);
    return {};
  }
  ProtocolResult<void> write_map_end() noexcept { return {}; }

  ProtocolResult<void> write_bool(bool value) {
    const std::uint8_t nibble = value ? 1 : 2;
    if (pending_bool_field_) {
      put_field_header(*pending_bool_field_, nibble);
      pending_bool_field_.reset();
    } else {
      out_.push_back(static_cast<char>(nibble));
    }
    return {};
  }
  ProtocolResult<void> write_byte(std::int8_t value) {
    out_.push_back(static_cast<char>(value));
    return {};
  }
  ProtocolResult<void> write_i16(std::int16_t value) { return write_i32(value); }
  ProtocolResult<void> write_i32(std::int32_t value) {
    put_varint(compact_detail::zigzag32(value));
    return {};
  }
  ProtocolResult<void> write_i64(std::int64_t value) {
    put_varint(compact_detail::zigzag64(value));
    return {};
  }
  ProtocolResult<void> write_double(double value) {
    char bytes[8];
    wire::store_be(bytes, std::bit_cast<std::uint64_t>(value));
    out_.append(bytes, 8);
    return {};
  }
  ProtocolResult<void> write_string(std::string_view text) { return write_binary(text); }
  ProtocolResult<void> write_binary(std::string_view bytes) {
    if (!wire::fits_length_prefix(bytes.size())) [[unlikely]]
      return wire::too_long(bytes.size());
    put_length_prefixed(bytes);
    return {};
  }

 private:
  static std::uint8_t nibble_of(std::uint8_t type) noexcept {
    return type < 16 ? compact_detail::kNibbleOfType[type] : 0xFF;
  }

  // Writes `value` at p (room for 10 bytes), returns the byte count.
  static std::size_t put_varint(char* p, std::uint64_t value) noexcept {
    std::size_t n = 0;
    while (value >= 0x80) {
      p[n++] = static_cast<char>(value | 0x80);
      value >>= 7;
    }
    p[n++] = static_cast<char>(value);
    return n;
  }

  void put_varint(std::uint64_t value) {
    if (value < 0x80) [[likely]] {
      out_.push_back(static_cast<char>(value));
      return;
    }
    char bytes[10];
    out_.append(bytes, put_varint(bytes, value));
  }

  void put_length_prefixed(std::string_view bytes) {
    put_varint(compact_detail::zigzag32(static_cast<std::int32_t>(bytes.size())));
    out_.append(bytes.data(), bytes.size());
  }

  void put_field_header(std::int16_t id, std::uint8_t nibble) {
    const auto delta = static_cast<std::int16_t>(id - last_ids_.top());
    if (delta > 0 && delta <= 15) {
      out_.push_back(static_cast<char>((delta << 4) | nibble));
    } else {
      char bytes[3];
      bytes[0] = static_cast<char>(nibble);
      wire::store_be(bytes + 1, static_cast<std::uint16_t>(id));
      out_.append(bytes, 3);
    }
    last_ids_.set_top(id);
  }

  ProtocolResult<void> write_sequence_begin(const ListHeader& header) {
    const std::uint8_t nibble = nibble_of(header.element_type);
    if (nibble == 0xFF) [[unlikely]]
      return wire::invalid_type(header.element_type);
    if (header.size >= 0 && header.size <= 14) {
      out_.push_back(static_cast<char>((header.size << 4) | nibble));
      return {};
    }
    char bytes[1 + 5];
    bytes[0] = static_cast<char>(0xF0 | nibble);
    const std::size_t n = put_varint(bytes + 1, compact_detail::zigzag32(header.size));
    out_.append(bytes, 1 + n);
    return {};
  }

  std::string& out_;
  compact_detail::FieldIdStack last_ids_;
  std::optional<std::int16_t> pending_bool_field_;
};

static_assert(InputProtocol<CompactProtocolReader>);
static_assert(OutputProtocol<CompactProtocolWriter>);

}  // namespace korvane::protocol
