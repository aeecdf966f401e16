#pragma once
// What every wire protocol offers its callers. Consumers (the struct reader
// and writer, skipping, the fuzz walker, tests) are written once against these
// concepts and instantiated per protocol: static dispatch, no virtual calls.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/byte_cursor.hpp"
#include "protocol/errors.hpp"
#include "protocol/types.hpp"

namespace korvane::protocol {

// A reader borrows a cursor over one complete in-memory message. Strings are
// UTF-8 checked; binaries are not. No operation reads past the end.
template <class R>
concept InputProtocol = std::constructible_from<R, ByteCursor&> && requires(R& r) {
  { r.read_message_begin() } -> std::same_as<ProtocolResult<MessageHeader>>;
  { r.read_struct_begin() } -> std::same_as<ProtocolResult<void>>;
  { r.read_struct_end() } -> std::same_as<ProtocolResult<void>>;
  { r.read_field_begin() } -> std::same_as<ProtocolResult<FieldHeader>>;
  { r.read_list_begin() } -> std::same_as<ProtocolResult<ListHeader>>;
  { r.read_list_end() } -> std::same_as<ProtocolResult<void>>;
  { r.read_set_begin() } -> std::same_as<ProtocolResult<ListHeader>>;
  { r.read_set_end() } -> std::same_as<ProtocolResult<void>>;
  { r.read_map_begin() } -> std::same_as<ProtocolResult<MapHeader>>;
  { r.read_map_end() } -> std::same_as<ProtocolResult<void>>;
  { r.read_bool() } -> std::same_as<ProtocolResult<bool>>;
  { r.read_byte() } -> std::same_as<ProtocolResult<std::int8_t>>;
  { r.read_i16() } -> std::same_as<ProtocolResult<std::int16_t>>;
  { r.read_i32() } -> std::same_as<ProtocolResult<std::int32_t>>;
  { r.read_i64() } -> std::same_as<ProtocolResult<std::int64_t>>;
  { r.read_double() } -> std::same_as<ProtocolResult<double>>;
  { r.read_string() } -> std::same_as<ProtocolResult<std::string>>;
  { r.read_binary() } -> std::same_as<ProtocolResult<std::string>>;
  // Passes over a value of wire type 11 without decoding it: skipping must
  // not fail where the value would not read as text or as bytes.
  { r.skip_string() } -> std::same_as<ProtocolResult<void>>;
};

// A writer appends to a byte buffer its caller owns. After a failed
// operation the buffer may hold part of an item; callers discard it.
template <class W>
concept OutputProtocol = std::constructible_from<W, std::string&> &&
    requires(W& w, const MessageHeader& message, const ListHeader& list, const MapHeader& map,
             std::uint8_t type, std::int16_t id, std::string_view bytes) {
  { w.write_message_begin(message) } -> std::same_as<ProtocolResult<void>>;
  { w.write_message_end() } -> std::same_as<ProtocolResult<void>>;
  { w.write_struct_begin() } -> std::same_as<ProtocolResult<void>>;
  { w.write_struct_end() } -> std::same_as<ProtocolResult<void>>;
  { w.write_field_begin(type, id) } -> std::same_as<ProtocolResult<void>>;
  { w.write_field_stop() } -> std::same_as<ProtocolResult<void>>;
  { w.write_list_begin(list) } -> std::same_as<ProtocolResult<void>>;
  { w.write_list_end() } -> std::same_as<ProtocolResult<void>>;
  { w.write_set_begin(list) } -> std::same_as<ProtocolResult<void>>;
  { w.write_set_end() } -> std::same_as<ProtocolResult<void>>;
  { w.write_map_begin(map) } -> std::same_as<ProtocolResult<void>>;
  { w.write_map_end() } -> std::same_as<ProtocolResult<void>>;
  { w.write_bool(true) } -> std::same_as<ProtocolResult<void>>;
  { w.write_byte(std::int8_t{}) } -> std::same_as<ProtocolResult<void>>;
  { w.write_i16(std::int16_t{}) } -> std::same_as<ProtocolResult<void>>;
  { w.write_i32(std::int32_t{}) } -> std::same_as<ProtocolResult<void>>;
  { w.write_i64(std::int64_t{}) } -> std::same_as<ProtocolResult<void>>;
  { w.write_double(double{}) } -> std::same_as<ProtocolResult<void>>;
  { w.write_string(bytes) } -> std::same_as<ProtocolResult<void>>;
  { w.write_binary(bytes) } -> std::same_as<ProtocolResult<void>>;
};

}  // namespace korvane::protocol
