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
//
// The standard form, which every other Thrift implementation speaks, is the
// same but for four items ("uv" is a plain unsigned varint):
//
//   string, binary      uv length, then the bytes
//   list/set/map sizes  uv size
//   long field header   nibble, then zz of the 16-bit id
//   double              8 bytes, IEEE 754 bit pattern, little-endian
//   sequence number     uv of its 32-bit pattern
//
//   call "ping", sequence 1, empty arguments  82 21 01 04 70 69 6E 67 00
//
// A standard reader refuses lengths and sizes above 2^31 - 1.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/byte_cursor.hpp"
#include "protocol/concepts.hpp"
#include "protocol/errors.hpp"
#include "protocol/kinds.hpp"
#include "protocol/types.hpp"
#include "protocol/wire.hpp"

namespace korvane::protocol {

namespace compact_detail {

// Type code of each nibble; 0xFF for the invalid nibbles 13..15.
inline constexpr std::uint8_t kTypeOfNibble[16] = {0,  2,  2,  3,  6,  8,    10,   4,
                                                   11, 15, 14, 13, 12, 0xFF, 0xFF, 0xFF};
// Nibble of each type code; 0xFF where a code has none (void, 5, 7, 9).
inline constexpr std::uint8_t kNibbleOfType[16] = {0, 0xFF, 1, 3, 7,  0xFF, 4,  0xFF,
                                                   5, 0xFF, 6, 8, 12, 11,   10, 9};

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

// The last-field-id stack. The top entry, which every field header reads and
// writes, is kept apart; the entries below it live inline for the first
// levels and only deep values touch the heap. Reading the top of an empty
// stack gives 0 and setting it recreates the entry.
class FieldIdStack {
 public:
  std::size_t size() const noexcept { return depth_; }
  std::int16_t top() const noexcept { return top_; }
  void set_top(std::int16_t id) noexcept {
    top_ = id;
    if (depth_ == 0) [[unlikely]]
      depth_ = 1;
  }
  void push() {
    if (depth_ > 0) [[likely]]
      save(depth_ - 1, top_);
    top_ = 0;
    ++depth_;
  }
  void pop() noexcept {
    if (depth_ == 0) return;
    --depth_;
    top_ = depth_ == 0 ? 0 : saved(depth_ - 1);
  }

 private:
  static constexpr std::size_t kInline = 16;

  void save(std::size_t index, std::int16_t id) {
    if (index < kInline) [[likely]]
      inline_[index] = id;
    else
      save_spilled(index - kInline, id);
  }
  [[gnu::noinline]] void save_spilled(std::size_t index, std::int16_t id) {
    if (index < spill_.size())
      spill_[index] = id;
    else
      spill_.push_back(id);
  }
  std::int16_t saved(std::size_t index) const noexcept {
    return index < kInline ? inline_[index] : spill_[index - kInline];
  }

  std::int16_t top_ = 0;
  std::size_t depth_ = 1;  // entries, the top included
  std::int16_t inline_[kInline];
  std::vector<std::int16_t> spill_;
};

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> bad_protocol_id() {
  return wire::invalid_data("Bad protocol id");
}
[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> bad_protocol_version() {
  return wire::invalid_data("Bad protocol version");
}
[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> size_too_large(std::uint64_t size) {
  return Unexpected(
      ProtocolError::invalid_data("length or size " + std::to_string(size) + " exceeds 2147483647"));
}

}  // namespace compact_detail

// `Standard` picks the published form (see the top of this file); false is
// this system's own form. Everything else is shared.
template <bool Standard>
class BasicCompactProtocolReader {
 public:
  static constexpr ProtocolType kProtocol = Standard ? ProtocolType::StandardCompact : ProtocolType::Compact;

  explicit BasicCompactProtocolReader(ByteCursor& cursor) noexcept : cursor_(cursor) {}

  // Bytes left in the input: an upper bound on the elements a container
  // can hold, for callers that reserve room before reading them.
  std::size_t remaining_bytes() const noexcept { return cursor_.remaining(); }
  // Where the next read starts, from the start of the input.
  std::size_t position() const noexcept { return cursor_.position(); }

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
    std::uint64_t sequence;
    if (!take_varint(sequence)) [[unlikely]]
      return wire::end_of_input(cursor_);
    auto name = read_string();
    if (!name) return Unexpected(std::move(name.error()));
    const auto pattern = static_cast<std::uint32_t>(sequence);
    return MessageHeader{std::move(*name), static_cast<std::uint8_t>(version_and_type >> 5),
                         Standard ? static_cast<std::int32_t>(pattern) : compact_detail::unzigzag32(pattern)};
  }

  ProtocolResult<void> read_struct_begin() {
    last_ids_.push();
    return {};
  }
  ProtocolResult<void> read_struct_end() noexcept {
    last_ids_.pop();
    return {};
  }

  KORVANE_WIRE_INLINE ProtocolResult<FieldHeader> read_field_begin() {
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const std::uint8_t byte = *cursor_.current();
    cursor_.advance(1);
    const std::uint8_t nibble = byte & 0x0F;
    if (nibble == 0) return FieldHeader{std::nullopt, 0, 0};
    std::int16_t id;
    if (const std::uint8_t delta = byte >> 4; delta != 0) [[likely]] {
      id = static_cast<std::int16_t>(last_ids_.top() + delta);
    } else if constexpr (Standard) {
      std::uint64_t u;
      if (!take_varint(u)) [[unlikely]]
        return wire::end_of_input(cursor_);
      id = static_cast<std::int16_t>(compact_detail::unzigzag32(static_cast<std::uint32_t>(u)));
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

  KORVANE_WIRE_INLINE ProtocolResult<ListHeader> read_list_begin() { return read_sequence_begin(); }
  ProtocolResult<void> read_list_end() noexcept { return {}; }
  KORVANE_WIRE_INLINE ProtocolResult<ListHeader> read_set_begin() { return read_sequence_begin(); }
  ProtocolResult<void> read_set_end() noexcept { return {}; }

  KORVANE_WIRE_INLINE ProtocolResult<MapHeader> read_map_begin() {
    std::uint64_t size;
    if (!take_varint(size)) [[unlikely]]
      return wire::end_of_input(cursor_);
    if (size == 0) return MapHeader{0, 0, 0};
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const std::uint8_t types = *cursor_.current();
    cursor_.advance(1);
    const std::uint8_t key = compact_detail::kTypeOfNibble[types >> 4];
    const std::uint8_t value = compact_detail::kTypeOfNibble[types & 0x0F];
    if (key == 0xFF || value == 0xFF) [[unlikely]]
      return wire::invalid_field_type();
    std::int32_t count;
    if (!size_of(size, count)) [[unlikely]]
      return compact_detail::size_too_large(size);
    return MapHeader{key, value, count};
  }
  ProtocolResult<void> read_map_end() noexcept { return {}; }

  KORVANE_WIRE_INLINE ProtocolResult<bool> read_bool() {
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

  KORVANE_WIRE_INLINE ProtocolResult<std::int8_t> read_byte() {
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const auto value = static_cast<std::int8_t>(*cursor_.current());
    cursor_.advance(1);
    return value;
  }
  KORVANE_WIRE_INLINE ProtocolResult<std::int16_t> read_i16() {
    std::uint64_t u;
    if (!take_varint(u)) [[unlikely]]
      return wire::end_of_input(cursor_);
    return static_cast<std::int16_t>(compact_detail::unzigzag32(static_cast<std::uint32_t>(u)));
  }
  KORVANE_WIRE_INLINE ProtocolResult<std::int32_t> read_i32() {
    std::uint64_t u;
    if (!take_varint(u)) [[unlikely]]
      return wire::end_of_input(cursor_);
    return compact_detail::unzigzag32(static_cast<std::uint32_t>(u));
  }
  KORVANE_WIRE_INLINE ProtocolResult<std::int64_t> read_i64() {
    std::uint64_t u;
    if (!take_varint(u)) [[unlikely]]
      return wire::end_of_input(cursor_);
    return compact_detail::unzigzag64(u);
  }
  KORVANE_WIRE_INLINE ProtocolResult<double> read_double() {
    if (cursor_.remaining() < 8) [[unlikely]]
      return wire::end_of_input(cursor_);
    std::uint64_t bits;
    if constexpr (Standard)
      std::memcpy(&bits, cursor_.current(), 8);  // little-endian, as the machine
    else
      bits = wire::load_be<std::uint64_t>(cursor_.current());
    cursor_.advance(8);
    return std::bit_cast<double>(bits);
  }

  // Passes over `count` list elements of a number type: varints for i16,
  // i32 and i64, fixed width for byte (1) and double (8). False when the
  // input holds fewer (what is left is then not to be read on).
  KORVANE_WIRE_INLINE bool skip_numbers(std::size_t count, std::size_t width, bool varint) noexcept {
    if (!varint) {
      if (cursor_.remaining() / width < count) return false;
      cursor_.advance(count * width);
      return true;
    }
    std::uint64_t u;
    for (std::size_t i = 0; i < count; ++i)
      if (!take_varint(u)) [[unlikely]]
        return false;
    return true;
  }

  KORVANE_WIRE_INLINE ProtocolResult<std::string> read_string() {
    std::string_view text;
    std::int32_t length = 0;
    const Take taken = take_length_prefixed(text, length);
    if (taken != Take::Ok || !wire::is_utf8(text)) [[unlikely]]
      return string_error(taken, text, length);
    return std::string(text);
  }
  KORVANE_WIRE_INLINE ProtocolResult<std::string> read_binary() {
    std::string_view bytes;
    std::int32_t length = 0;
    const Take taken = take_length_prefixed(bytes, length);
    if (taken != Take::Ok) [[unlikely]]
      return string_error(taken, bytes, length);
    return std::string(bytes);
  }

  // Views into the input, valid as long as the input is: no copy is made.
  KORVANE_WIRE_INLINE ProtocolResult<std::string_view> read_string_view() {
    std::string_view text;
    std::int32_t length = 0;
    const Take taken = take_length_prefixed(text, length);
    if (taken != Take::Ok || !wire::is_utf8(text)) [[unlikely]]
      return string_error(taken, text, length);
    return text;
  }
  KORVANE_WIRE_INLINE ProtocolResult<std::string_view> read_binary_view() {
    std::string_view bytes;
    std::int32_t length = 0;
    const Take taken = take_length_prefixed(bytes, length);
    if (taken != Take::Ok) [[unlikely]]
      return string_error(taken, bytes, length);
    return bytes;
  }

  // A string or binary passed over: neither copied nor checked for UTF-8.
  KORVANE_WIRE_INLINE ProtocolResult<void> skip_string() {
    auto bytes = read_binary_view();
    if (!bytes) [[unlikely]]
      return Unexpected(std::move(bytes.error()));
    return {};
  }

 private:
  enum PendingBool : std::uint8_t { kNone, kTrue, kFalse };
  enum class Take : std::uint8_t { Ok, EndOfInput, Negative, TooLarge };

  // A length or size as the form carries it: zigzag in the own form (and
  // negative values are returned as read), unsigned in the standard form
  // (where values above 2^31 - 1 are refused: false).
  KORVANE_WIRE_INLINE static bool size_of(std::uint64_t u, std::int32_t& size) noexcept {
    if constexpr (Standard) {
      if (u > 0x7FFFFFFFu) [[unlikely]]
        return false;
      size = static_cast<std::int32_t>(u);
    } else {
      size = compact_detail::unzigzag32(static_cast<std::uint32_t>(u));
    }
    return true;
  }

  // A varint of any length: groups beyond the 64th bit are dropped, so
  // over-long encodings decode without shifting past the width. False at the
  // end of the input, with the cursor moved there.
  KORVANE_WIRE_INLINE bool take_varint(std::uint64_t& value) {
    if (cursor_.remaining() > 0 && *cursor_.current() < 0x80) [[likely]] {
      value = *cursor_.current();
      cursor_.advance(1);
      return true;
    }
    return take_varint_long(value);
  }

  bool take_varint_long(std::uint64_t& value) {
    const std::uint8_t* p = cursor_.current();
    const std::size_t left = cursor_.remaining();
    // Ten groups hold any 64-bit value; the end of the input is tested once.
    const std::size_t groups = left < 10 ? left : 10;
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < groups; ++i) {
      const std::uint8_t byte = p[i];
      result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        cursor_.advance(i + 1);
        value = result;
        return true;
      }
    }
    for (std::size_t i = groups; i < left; ++i) {  // an over-long encoding
      if (p[i] < 0x80) {
        cursor_.advance(i + 1);
        value = result;
        return true;
      }
    }
    cursor_.seek_end();
    return false;
  }

  // The zigzag length and the bytes it announces, checked against what is
  // left before anything is made of them.
  KORVANE_WIRE_INLINE Take take_length_prefixed(std::string_view& bytes, std::int32_t& length) {
    std::uint64_t u;
    if (!take_varint(u)) [[unlikely]]
      return Take::EndOfInput;
    if (!size_of(u, length)) [[unlikely]] {
      too_large_ = u;
      return Take::TooLarge;
    }
    if (length < 0) [[unlikely]]
      return Take::Negative;
    if (static_cast<std::size_t>(length) > cursor_.remaining()) [[unlikely]]
      return Take::EndOfInput;
    bytes = {reinterpret_cast<const char*>(cursor_.current()), static_cast<std::size_t>(length)};
    cursor_.advance(static_cast<std::size_t>(length));
    return Take::Ok;
  }

  // Taken bytes with an Ok status failed the UTF-8 check.
  [[gnu::cold, gnu::noinline]] Unexpected<ProtocolError> string_error(Take taken, std::string_view bytes,
                                                                      std::int32_t length) {
    switch (taken) {
      case Take::Ok:
        return wire::invalid_utf8(*utf8::validate(bytes));
      case Take::Negative:
        return wire::negative_length(length);
      case Take::TooLarge:
        return compact_detail::size_too_large(too_large_);
      case Take::EndOfInput:
        break;
    }
    return wire::end_of_input(cursor_);
  }

  KORVANE_WIRE_INLINE ProtocolResult<ListHeader> read_sequence_begin() {
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const std::uint8_t byte = *cursor_.current();
    cursor_.advance(1);
    std::int32_t size = byte >> 4;
    if (size == 15) {
      std::uint64_t u;
      if (!take_varint(u)) [[unlikely]]
        return wire::end_of_input(cursor_);
      if (!size_of(u, size)) [[unlikely]]
        return compact_detail::size_too_large(u);
    }
    const std::uint8_t element = compact_detail::kTypeOfNibble[byte & 0x0F];
    if (element == 0xFF) [[unlikely]]
      return wire::invalid_field_type();
    return ListHeader{element, size};
  }

  ByteCursor& cursor_;
  compact_detail::FieldIdStack last_ids_;
  PendingBool pending_bool_ = kNone;
  std::uint64_t too_large_ = 0;  // the length behind a TooLarge take
};

// Appends to `out`, which holds the written bytes once the writer is gone
// (see OutputBuffer).
template <bool Standard>
class BasicCompactProtocolWriter {
 public:
  static constexpr ProtocolType kProtocol = Standard ? ProtocolType::StandardCompact : ProtocolType::Compact;

  explicit BasicCompactProtocolWriter(std::string& out) : out_(out) {}

  ProtocolResult<void> write_message_begin(const MessageHeader& header) {
    if (!wire::fits_length_prefix(header.name.size())) [[unlikely]]
      return wire::too_long(header.name.size());
    wire::append_packed<2>(
        out_, 0x82 | std::uint64_t{static_cast<std::uint8_t>((header.message_type << 5) | 1)} << 8);
    put_varint(Standard ? static_cast<std::uint32_t>(header.sequence_number)
                        : compact_detail::zigzag32(header.sequence_number));
    put_length_prefixed(header.name);
    return {};
  }
  ProtocolResult<void> write_message_end() noexcept { return {}; }

  KORVANE_WIRE_INLINE ProtocolResult<void> write_struct_begin() {
    last_ids_.push();
    return {};
  }
  // Popping the initial entry, which belongs to the outermost struct, is a
  // caller's mistake: it is refused and the stack stays as it was.
  KORVANE_WIRE_INLINE ProtocolResult<void> write_struct_end() {
    if (last_ids_.size() <= 1) [[unlikely]]
      return wire::invalid_data("struct end without a matching struct begin");
    last_ids_.pop();
    return {};
  }

  KORVANE_WIRE_INLINE ProtocolResult<void> write_field_begin(std::uint8_t type, std::int16_t id) {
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
  // Bytes already encoded with this protocol: one whole value, copied from
  // an input that was read with it (a value is self-contained here).
  void write_encoded(std::string_view bytes) { wire::append_bytes(out_, bytes.data(), bytes.size()); }

  KORVANE_WIRE_INLINE ProtocolResult<void> write_field_stop() {
    wire::append_packed<1>(out_, 0);
    return {};
  }

  KORVANE_WIRE_INLINE ProtocolResult<void> write_list_begin(const ListHeader& header) {
    return write_sequence_begin(header);
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_list_end() noexcept { return {}; }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_set_begin(const ListHeader& header) {
    return write_sequence_begin(header);
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_set_end() noexcept { return {}; }

  KORVANE_WIRE_INLINE ProtocolResult<void> write_map_begin(const MapHeader& header) {
    if (header.size == 0) {
      wire::append_packed<1>(out_, 0);
      return {};
    }
    const std::uint8_t key = nibble_of(header.key_type);
    const std::uint8_t value = nibble_of(header.value_type);
    if (key == 0xFF) [[unlikely]]
      return wire::invalid_type(header.key_type);
    if (value == 0xFF) [[unlikely]]
      return wire::invalid_type(header.value_type);
    std::size_t n;
    const std::uint64_t size = pack_varint(size_bits(header.size), n);  // at most 5 bytes
    wire::append_packed(out_, size | std::uint64_t{static_cast<std::uint8_t>((key << 4) | value)} << (8 * n),
                        n + 1);
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_map_end() noexcept { return {}; }

  KORVANE_WIRE_INLINE ProtocolResult<void> write_bool(bool value) {
    const std::uint8_t nibble = value ? 1 : 2;
    if (pending_bool_field_) {
      put_field_header(*pending_bool_field_, nibble);
      pending_bool_field_.reset();
    } else {
      wire::append_packed<1>(out_, nibble);
    }
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_byte(std::int8_t value) {
    wire::append_packed<1>(out_, static_cast<std::uint8_t>(value));
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_i16(std::int16_t value) { return write_i32(value); }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_i32(std::int32_t value) {
    put_varint(compact_detail::zigzag32(value));
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_i64(std::int64_t value) {
    put_varint(compact_detail::zigzag64(value));
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_double(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    wire::append_packed<8>(out_, Standard ? bits : wire::packed_be(bits));
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_string(std::string_view text) { return write_binary(text); }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_binary(std::string_view bytes) {
    if (!wire::fits_length_prefix(bytes.size())) [[unlikely]]
      return wire::too_long(bytes.size());
    put_length_prefixed(bytes);
    return {};
  }

 private:
  static std::uint8_t nibble_of(std::uint8_t type) noexcept {
    return type < 16 ? compact_detail::kNibbleOfType[type] : 0xFF;
  }

  // The varint of `value` packed in memory order, for values below 2^56
  // (at most 8 bytes); `n` receives the byte count.
  static std::uint64_t pack_varint(std::uint64_t value, std::size_t& n) noexcept {
    std::uint64_t packed = 0;
    std::size_t i = 0;
    while (value >= 0x80) {
      packed |= ((value & 0x7F) | 0x80) << (8 * i++);
      value >>= 7;
    }
    n = i + 1;
    return packed | value << (8 * i);
  }

  // The common lengths get leaves of constant size.
  KORVANE_WIRE_INLINE void put_varint(std::uint64_t value) {
    if (value < 0x80) [[likely]] {
      wire::append_packed<1>(out_, value);
    } else if (value < (1u << 14)) {
      wire::append_packed<2>(out_, (value & 0x7F) | 0x80 | (value >> 7) << 8);
    } else if (value < (1u << 21)) {
      wire::append_packed<3>(out_,
                             (value & 0x7F) | 0x80 | ((value >> 7 & 0x7F) | 0x80) << 8 | (value >> 14) << 16);
    } else if (value < (std::uint64_t{1} << 56)) {
      std::size_t n;
      const std::uint64_t packed = pack_varint(value, n);
      wire::append_packed(out_, packed, n);
    } else {
      put_long_varint(value);
    }
  }

  // 9 or 10 bytes: only 64-bit values of large magnitude.
  [[gnu::noinline]] void put_long_varint(std::uint64_t value) {
    char bytes[10];
    std::size_t n = 0;
    while (value >= 0x80) {
      bytes[n++] = static_cast<char>(value | 0x80);
      value >>= 7;
    }
    bytes[n++] = static_cast<char>(value);
    wire::append_bytes(out_, bytes, n);
  }

  // A length or size as the form carries it.
  static std::uint64_t size_bits(std::int32_t size) noexcept {
    return Standard ? static_cast<std::uint32_t>(size) : compact_detail::zigzag32(size);
  }

  KORVANE_WIRE_INLINE void put_length_prefixed(std::string_view bytes) {
    put_varint(size_bits(static_cast<std::int32_t>(bytes.size())));
    wire::append_bytes(out_, bytes.data(), bytes.size());
  }

  KORVANE_WIRE_INLINE void put_field_header(std::int16_t id, std::uint8_t nibble) {
    const auto delta = static_cast<std::int16_t>(id - last_ids_.top());
    if (delta > 0 && delta <= 15) {
      wire::append_packed<1>(out_, static_cast<std::uint8_t>((delta << 4) | nibble));
    } else if constexpr (Standard) {
      std::size_t n;  // at most 3 bytes for a 16-bit id
      const std::uint64_t varint = pack_varint(compact_detail::zigzag32(id), n);
      wire::append_packed(out_, nibble | varint << 8, n + 1);
    } else {
      wire::append_packed<3>(out_, nibble | wire::packed_be(static_cast<std::uint16_t>(id)) << 8);
    }
    last_ids_.set_top(id);
  }

  KORVANE_WIRE_INLINE ProtocolResult<void> write_sequence_begin(const ListHeader& header) {
    const std::uint8_t nibble = nibble_of(header.element_type);
    if (nibble == 0xFF) [[unlikely]]
      return wire::invalid_type(header.element_type);
    if (header.size >= 0 && header.size <= 14) {
      wire::append_packed<1>(out_, static_cast<std::uint8_t>((header.size << 4) | nibble));
      return {};
    }
    std::size_t n;
    const std::uint64_t size = pack_varint(size_bits(header.size), n);  // at most 5 bytes
    wire::append_packed(out_, (0xF0 | nibble) | size << 8, n + 1);
    return {};
  }

  OutputBuffer out_;
  compact_detail::FieldIdStack last_ids_;
  std::optional<std::int16_t> pending_bool_field_;
};

using CompactProtocolReader = BasicCompactProtocolReader<false>;
using CompactProtocolWriter = BasicCompactProtocolWriter<false>;
using StandardCompactProtocolReader = BasicCompactProtocolReader<true>;
using StandardCompactProtocolWriter = BasicCompactProtocolWriter<true>;

static_assert(InputProtocol<CompactProtocolReader>);
static_assert(OutputProtocol<CompactProtocolWriter>);
static_assert(InputProtocol<StandardCompactProtocolReader>);
static_assert(OutputProtocol<StandardCompactProtocolWriter>);

}  // namespace korvane::protocol
