#pragma once
// The shared fuzz harness: walks whatever a reader finds on the wire, driven
// only by the wire types, until the first error. Any input must end in a
// value or an error; a crash, a sanitizer report or a hang is a bug.
//
// Every step of the walk consumes input or fails, so the walk ends: types
// that carry no bytes (stop and void as element types) end it, and container
// sizes only bound loops whose bodies read. Nesting is bounded by kMaxDepth.

#include <cstdint>

#include "protocol/concepts.hpp"

namespace korvane::fuzz {

inline constexpr int kMaxDepth = 64;

namespace detail {

using protocol::InputProtocol;

template <InputProtocol R>
bool walk_value(R& reader, std::uint8_t type, int depth, bool as_text);

template <InputProtocol R>
bool walk_struct(R& reader, int depth) {
  if (depth >= kMaxDepth) return false;
  if (!reader.read_struct_begin()) return false;
  for (;;) {
    auto field = reader.read_field_begin();
    if (!field) return false;
    if (field->field_type == 0) break;
    // Odd ids read text, even ids bytes: both paths of type 11 get exercised.
    if (!walk_value(reader, field->field_type, depth + 1, (field->id & 1) != 0)) return false;
  }
  return static_cast<bool>(reader.read_struct_end());
}

template <InputProtocol R>
bool walk_elements(R& reader, std::uint8_t type, std::int32_t size, int depth) {
  for (std::int32_t i = 0; i < size; ++i)
    if (!walk_value(reader, type, depth, true)) return false;
  return true;
}

template <InputProtocol R>
bool walk_value(R& reader, std::uint8_t type, int depth, bool as_text) {
  if (depth >= kMaxDepth) return false;
  switch (type) {
    case 2:
      return static_cast<bool>(reader.read_bool());
    case 3:
      return static_cast<bool>(reader.read_byte());
    case 4:
      return static_cast<bool>(reader.read_double());
    case 6:
      return static_cast<bool>(reader.read_i16());
    case 8:
      return static_cast<bool>(reader.read_i32());
    case 10:
      return static_cast<bool>(reader.read_i64());
    case 11:
      return as_text ? static_cast<bool>(reader.read_string()) : static_cast<bool>(reader.read_binary());
    case 12:
      return walk_struct(reader, depth + 1);
    case 13: {
      auto header = reader.read_map_begin();
      if (!header) return false;
      for (std::int32_t i = 0; i < header->size; ++i) {
        if (!walk_value(reader, header->key_type, depth + 1, true)) return false;
        if (!walk_value(reader, header->value_type, depth + 1, false)) return false;
      }
      return static_cast<bool>(reader.read_map_end());
    }
    case 14: {
      auto header = reader.read_set_begin();
      if (!header || !walk_elements(reader, header->element_type, header->size, depth + 1)) return false;
      return static_cast<bool>(reader.read_set_end());
    }
    case 15: {
      auto header = reader.read_list_begin();
      if (!header || !walk_elements(reader, header->element_type, header->size, depth + 1)) return false;
      return static_cast<bool>(reader.read_list_end());
    }
    default:  // stop, void, or a code the reader should have refused
      return false;
  }
}

}  // namespace detail

// A whole message: header, then the body struct.
template <protocol::InputProtocol R>
void fuzz_walk(R& reader) {
  if (!reader.read_message_begin()) return;
  detail::walk_struct(reader, 0);
}

// A standalone serialised struct, as the value layer reads one.
template <protocol::InputProtocol R>
void fuzz_walk_struct(R& reader) {
  detail::walk_struct(reader, 0);
}

}  // namespace korvane::fuzz
