#pragma once
// The Binary protocol, strict form. Numbers are fixed width, big-endian.
//
//   bool          1 byte: 01 true, 00 false (any non-zero byte reads as true)
//   byte          1 byte, two's complement
//   i16/i32/i64   2/4/8 bytes
//   double        8 bytes: the IEEE 754 bit pattern as a big-endian u64
//   string/binary i32 length, then that many bytes (strings UTF-8, no NUL)
//   field header  type byte, i16 id
//   field stop    00
//   list/set      element type byte, i32 size
//   map           key type byte, value type byte, i32 size
//   message       80 01 00 <type>, name as a string, i32 sequence number
//   struct begin/end, list/set/map end, message end: nothing
//
// A call to "ping", sequence 1, empty arguments:
//   80 01 00 01  00 00 00 04  70 69 6e 67  00 00 00 01  00
//
// The reader accepts only the versioned message header: the top 16 bits of
// the first word must be 0x8001, bits 8..15 are ignored.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "protocol/byte_cursor.hpp"
#include "protocol/concepts.hpp"
#include "protocol/errors.hpp"
#include "protocol/kinds.hpp"
#include "protocol/types.hpp"
#include "protocol/wire.hpp"

namespace korvane::protocol {

namespace binary_detail {

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> bad_version(std::uint32_t word) {
  char text[32];
  std::snprintf(text, sizeof text, "Bad version: 0x%08x", static_cast<unsigned>(word));
  return Unexpected(ProtocolError::invalid_data(text));
}

}  // namespace binary_detail

class BinaryProtocolReader {
 public:
  static constexpr ProtocolType kProtocol = ProtocolType::Binary;

  explicit BinaryProtocolReader(ByteCursor& cursor) noexcept : cursor_(cursor) {}

  // Bytes left in the input: an upper bound on the elements a container
  // can hold, for callers that reserve room before reading them.
  std::size_t remaining_bytes() const noexcept { return cursor_.remaining(); }
  // Where the next read starts, from the start of the input.
  std::size_t position() const noexcept { return cursor_.position(); }

  ProtocolResult<MessageHeader> read_message_begin() {
    if (cursor_.remaining() < 4) [[unlikely]]
      return wire::end_of_input(cursor_);
    const auto word = wire::load_be<std::uint32_t>(cursor_.current());
    cursor_.advance(4);
    if ((word >> 16) != 0x8001u) return binary_detail::bad_version(word);
    auto name = read_string();
    if (!name) return Unexpected(std::move(name.error()));
    auto sequence = read_i32();
    if (!sequence) return Unexpected(std::move(sequence.error()));
    return MessageHeader{std::move(*name), static_cast<std::uint8_t>(word & 0xFF), *sequence};
  }

  ProtocolResult<void> read_struct_begin() noexcept { return {}; }
  ProtocolResult<void> read_struct_end() noexcept { return {}; }

  KORVANE_WIRE_INLINE ProtocolResult<FieldHeader> read_field_begin() {
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const std::uint8_t type = *cursor_.current();
    if (type == 0) {
      cursor_.advance(1);
      return FieldHeader{std::nullopt, 0, 0};
    }
    if (!is_field_type(type)) [[unlikely]] {
      cursor_.advance(1);
      return wire::invalid_type(type);
    }
    if (cursor_.remaining() < 3) [[unlikely]]
      return wire::end_of_input(cursor_);
    const auto id = static_cast<std::int16_t>(wire::load_be<std::uint16_t>(cursor_.current() + 1));
    cursor_.advance(3);
    return FieldHeader{std::nullopt, type, id};
  }

  KORVANE_WIRE_INLINE ProtocolResult<ListHeader> read_list_begin() { return read_sequence_begin(); }
  ProtocolResult<void> read_list_end() noexcept { return {}; }
  KORVANE_WIRE_INLINE ProtocolResult<ListHeader> read_set_begin() { return read_sequence_begin(); }
  ProtocolResult<void> read_set_end() noexcept { return {}; }

  KORVANE_WIRE_INLINE ProtocolResult<MapHeader> read_map_begin() {
    if (cursor_.remaining() < 6) [[unlikely]]
      return read_map_begin_short();
    const std::uint8_t key = cursor_.current()[0];
    const std::uint8_t value = cursor_.current()[1];
    if (!is_element_type(key) || !is_element_type(value)) [[unlikely]] {
      cursor_.advance(2);
      return wire::invalid_field_type();
    }
    const auto size = static_cast<std::int32_t>(wire::load_be<std::uint32_t>(cursor_.current() + 2));
    cursor_.advance(6);
    return MapHeader{key, value, size};
  }
  ProtocolResult<void> read_map_end() noexcept { return {}; }

  KORVANE_WIRE_INLINE ProtocolResult<bool> read_bool() {
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const bool value = *cursor_.current() != 0;
    cursor_.advance(1);
    return value;
  }
  KORVANE_WIRE_INLINE ProtocolResult<std::int8_t> read_byte() { return read_signed<std::int8_t>(); }
  KORVANE_WIRE_INLINE ProtocolResult<std::int16_t> read_i16() { return read_signed<std::int16_t>(); }
  KORVANE_WIRE_INLINE ProtocolResult<std::int32_t> read_i32() { return read_signed<std::int32_t>(); }
  KORVANE_WIRE_INLINE ProtocolResult<std::int64_t> read_i64() { return read_signed<std::int64_t>(); }
  KORVANE_WIRE_INLINE ProtocolResult<double> read_double() {
    if (cursor_.remaining() < 8) [[unlikely]]
      return wire::end_of_input(cursor_);
    const auto bits = wire::load_be<std::uint64_t>(cursor_.current());
    cursor_.advance(8);
    return std::bit_cast<double>(bits);
  }

  KORVANE_WIRE_INLINE ProtocolResult<std::string> read_string() {
    std::string_view text;
    if (!take_length_prefixed(text) || !wire::is_utf8(text)) [[unlikely]]
      return string_error(text);
    return std::string(text);
  }
  KORVANE_WIRE_INLINE ProtocolResult<std::string> read_binary() {
    std::string_view bytes;
    if (!take_length_prefixed(bytes)) [[unlikely]]
      return string_error(bytes);
    return std::string(bytes);
  }

  // Views into the input, valid as long as the input is: no copy is made.
  KORVANE_WIRE_INLINE ProtocolResult<std::string_view> read_string_view() {
    std::string_view text;
    if (!take_length_prefixed(text) || !wire::is_utf8(text)) [[unlikely]]
      return string_error(text);
    return text;
  }
  KORVANE_WIRE_INLINE ProtocolResult<std::string_view> read_binary_view() {
    std::string_view bytes;
    if (!take_length_prefixed(bytes)) [[unlikely]]
      return string_error(bytes);
    return bytes;
  }

  // Passes over `count` list elements of a number type, `width` bytes each
  // (`varint` is for protocols that write some numbers as varints); false,
  // with nothing passed over, when the input holds fewer.
  KORVANE_WIRE_INLINE bool skip_numbers(std::size_t count, std::size_t width, bool /*varint*/) noexcept {
    if (cursor_.remaining() / width < count) return false;
    cursor_.advance(count * width);
    return true;
  }

  // A string or binary passed over: neither copied nor checked for UTF-8.
  KORVANE_WIRE_INLINE ProtocolResult<void> skip_string() {
    auto bytes = read_binary_view();
    if (!bytes) [[unlikely]]
      return Unexpected(std::move(bytes.error()));
    return {};
  }

 private:
  // The i32 length and the bytes it announces. On failure `bytes` is left
  // empty with a null data pointer and the cursor tells what went wrong
  // (see string_error); nothing is allocated either way.
  KORVANE_WIRE_INLINE bool take_length_prefixed(std::string_view& bytes) {
    const std::size_t left = cursor_.remaining();
    if (left < 4) [[unlikely]]
      return false;
    const auto length = static_cast<std::int32_t>(wire::load_be<std::uint32_t>(cursor_.current()));
    if (length < 0 || static_cast<std::size_t>(length) > left - 4) [[unlikely]]
      return false;
    bytes = {reinterpret_cast<const char*>(cursor_.current()) + 4, static_cast<std::size_t>(length)};
    cursor_.advance(4 + static_cast<std::size_t>(length));
    return true;
  }

  // Why a length-prefixed read failed: taken bytes (non-null data) failed the
  // UTF-8 check; otherwise the prefix at the cursor is short, negative or
  // larger than what is left.
  [[gnu::cold, gnu::noinline]] Unexpected<ProtocolError> string_error(std::string_view taken) {
    if (taken.data() != nullptr) return wire::invalid_utf8(*utf8::validate(taken));
    if (cursor_.remaining() >= 4) {
      const auto length = static_cast<std::int32_t>(wire::load_be<std::uint32_t>(cursor_.current()));
      if (length < 0) return wire::negative_length(length);
    }
    return wire::end_of_input(cursor_);
  }

  template <class S>
  KORVANE_WIRE_INLINE ProtocolResult<S> read_signed() {
    using U = std::make_unsigned_t<S>;
    if (cursor_.remaining() < sizeof(U)) [[unlikely]]
      return wire::end_of_input(cursor_);
    const U value = wire::load_be<U>(cursor_.current());
    cursor_.advance(sizeof(U));
    return static_cast<S>(value);
  }

  KORVANE_WIRE_INLINE ProtocolResult<ListHeader> read_sequence_begin() {
    if (cursor_.remaining() < 1) [[unlikely]]
      return wire::end_of_input(cursor_);
    const std::uint8_t element = *cursor_.current();
    if (!is_element_type(element)) [[unlikely]] {
      cursor_.advance(1);
      return wire::invalid_field_type();
    }
    if (cursor_.remaining() < 5) [[unlikely]]
      return wire::end_of_input(cursor_);
    const auto size = static_cast<std::int32_t>(wire::load_be<std::uint32_t>(cursor_.current() + 1));
    cursor_.advance(5);
    return ListHeader{element, size};
  }

  // Fewer than 6 bytes left: a bad type byte is still reported as such.
  [[gnu::cold, gnu::noinline]] ProtocolResult<MapHeader> read_map_begin_short() {
    for (std::size_t i = 0; i < 2 && i < cursor_.remaining(); ++i)
      if (!is_element_type(cursor_.current()[i])) return wire::invalid_field_type();
    return wire::end_of_input(cursor_);
  }

  ByteCursor& cursor_;
};

// Appends to `out`, which holds the written bytes once the writer is gone
// (see OutputBuffer).
class BinaryProtocolWriter {
 public:
  static constexpr ProtocolType kProtocol = ProtocolType::Binary;

  explicit BinaryProtocolWriter(std::string& out) : out_(out) {}

  ProtocolResult<void> write_message_begin(const MessageHeader& header) {
    if (!wire::fits_length_prefix(header.name.size())) [[unlikely]]
      return wire::too_long(header.name.size());
    wire::append_packed<4>(out_, wire::packed_be(0x80010000u | header.message_type));
    put_length_prefixed(header.name);
    wire::append_packed<4>(out_, wire::packed_be(static_cast<std::uint32_t>(header.sequence_number)));
    return {};
  }
  ProtocolResult<void> write_message_end() noexcept { return {}; }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_struct_begin() noexcept { return {}; }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_struct_end() noexcept { return {}; }

  KORVANE_WIRE_INLINE ProtocolResult<void> write_field_begin(std::uint8_t type, std::int16_t id) {
    wire::append_packed<3>(out_, type | wire::packed_be(static_cast<std::uint16_t>(id)) << 8);
    return {};
  }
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
    wire::append_packed<6>(out_, header.key_type | std::uint64_t{header.value_type} << 8 |
                                     wire::packed_be(static_cast<std::uint32_t>(header.size)) << 16);
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_map_end() noexcept { return {}; }

  KORVANE_WIRE_INLINE ProtocolResult<void> write_bool(bool value) {
    wire::append_packed<1>(out_, value ? 1 : 0);
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_byte(std::int8_t value) {
    wire::append_packed<1>(out_, static_cast<std::uint8_t>(value));
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_i16(std::int16_t value) {
    wire::append_packed<2>(out_, wire::packed_be(static_cast<std::uint16_t>(value)));
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_i32(std::int32_t value) {
    wire::append_packed<4>(out_, wire::packed_be(static_cast<std::uint32_t>(value)));
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_i64(std::int64_t value) {
    wire::append_packed<8>(out_, wire::packed_be(static_cast<std::uint64_t>(value)));
    return {};
  }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_double(double value) {
    wire::append_packed<8>(out_, wire::packed_be(std::bit_cast<std::uint64_t>(value)));
    return {};
  }
  // Bytes already encoded with this protocol: one whole value, copied from
  // an input that was read with it (a value is self-contained here).
  void write_encoded(std::string_view bytes) { wire::append_bytes(out_, bytes.data(), bytes.size()); }

  KORVANE_WIRE_INLINE ProtocolResult<void> write_string(std::string_view text) { return write_binary(text); }
  KORVANE_WIRE_INLINE ProtocolResult<void> write_binary(std::string_view bytes) {
    if (!wire::fits_length_prefix(bytes.size())) [[unlikely]]
      return wire::too_long(bytes.size());
    put_length_prefixed(bytes);
    return {};
  }

 private:
  KORVANE_WIRE_INLINE void put_length_prefixed(std::string_view bytes) {
    wire::append_packed<4>(out_, wire::packed_be(static_cast<std::uint32_t>(bytes.size())));
    wire::append_bytes(out_, bytes.data(), bytes.size());
  }

  KORVANE_WIRE_INLINE ProtocolResult<void> write_sequence_begin(const ListHeader& header) {
    wire::append_packed<5>(
        out_, header.element_type | wire::packed_be(static_cast<std::uint32_t>(header.size)) << 8);
    return {};
  }

  OutputBuffer out_;
};

static_assert(InputProtocol<BinaryProtocolReader>);
static_assert(OutputProtocol<BinaryProtocolWriter>);

}  // namespace korvane::protocol
