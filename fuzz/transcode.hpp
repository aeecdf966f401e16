/*
 * Copies one protocol reader's input into a writer, pairing every read with the matching write.
 * copy_message and copy_struct are the entry points. detail::copy_struct loops over fields until
 * the stop field. copy_value dispatches on the wire type and recurses through structs, maps, sets
 * and lists, so copy_struct and copy_value call each other. Depth is bounded by kMaxDepth from
 * walk.hpp. The text-or-bytes choice for strings follows the same rules as the walk.
 */
#pragma once
// Copies what one reader finds to a writer, driven only by the wire types.
// The fuzz targets use it for properties stronger than "does not crash":
// a copy of a copy equals the copy (the writer produces what the reader
// accepts, and reading is canonical after one pass), and a struct survives a
// trip through the other protocol unchanged.

#include <cstdint>

#include "protocol/concepts.hpp"
#include "walk.hpp"

namespace korvane::fuzz {

namespace detail {

using protocol::OutputProtocol;

// Declared ahead because copy_struct and copy_value recurse into each other; the unqualified
// InputProtocol resolves through the using-declaration walk.hpp puts in this same namespace.
template <InputProtocol R, OutputProtocol W>
bool copy_value(R& reader, W& writer, std::uint8_t type, int depth, bool as_text);

template <InputProtocol R, OutputProtocol W>
bool copy_struct(R& reader, W& writer, int depth) {
  // Checked before anything is read, so nesting deeper than kMaxDepth fails without touching the
  // reader or the writer.
  if (depth >= kMaxDepth) return false;
  if (!reader.read_struct_begin() || !writer.write_struct_begin()) return false;
  for (;;) {
    auto field = reader.read_field_begin();
    if (!field) return false;
    // A zero type is the stop field; the writer gets its own stop from write_field_stop after the
    // loop rather than a copied field.
    if (field->field_type == 0) break;
    if (!writer.write_field_begin(field->field_type, field->id)) return false;
    // Odd ids are copied as text and even ids as bytes, the same split walk_struct uses, so both
    // kinds of string go through a round trip.
    if (!copy_value(reader, writer, field->field_type, depth + 1, (field->id & 1) != 0)) return false;
  }
  // The reader's struct end is checked first; because of short-circuiting, the writer closes the
  // struct only if the reader accepted its end.
  return reader.read_struct_end() && writer.write_field_stop() && writer.write_struct_end();
}

template <InputProtocol R, OutputProtocol W>
bool copy_elements(R& reader, W& writer, std::uint8_t type, std::int32_t size, int depth) {
  // The size comes from the wire, so a negative count runs no iterations; depth is not raised here
  // because the caller already passed depth + 1.
  for (std::int32_t i = 0; i < size; ++i)
    if (!copy_value(reader, writer, type, depth, true)) return false;
  return true;
}

// The write runs only if the read produced a value, so a failed read leaves the writer untouched
// for that value.
template <class T, class Write>
bool copy_scalar(protocol::ProtocolResult<T> value, Write write) {
  return value && write(*value);
}

template <InputProtocol R, OutputProtocol W>
bool copy_value(R& reader, W& writer, std::uint8_t type, int depth, bool as_text) {
  // This check also applies inside containers, so lists of lists are bounded even when no struct
  // sits between them.
  if (depth >= kMaxDepth) return false;
  switch (type) {
    case 2:
      return copy_scalar(reader.read_bool(), [&](bool v) { return bool(writer.write_bool(v)); });
    case 3:
      return copy_scalar(reader.read_byte(), [&](std::int8_t v) { return bool(writer.write_byte(v)); });
    case 4:
      return copy_scalar(reader.read_double(), [&](double v) { return bool(writer.write_double(v)); });
    case 6:
      return copy_scalar(reader.read_i16(), [&](std::int16_t v) { return bool(writer.write_i16(v)); });
    case 8:
      return copy_scalar(reader.read_i32(), [&](std::int32_t v) { return bool(writer.write_i32(v)); });
    case 10:
      return copy_scalar(reader.read_i64(), [&](std::int64_t v) { return bool(writer.write_i64(v)); });
    case 11:
      // The reader and the writer use the same kind of string call, so text stays text and bytes
      // stay bytes in the copy.
      if (as_text)
        return copy_scalar(reader.read_string(),
                           [&](const std::string& v) { return bool(writer.write_string(v)); });
      return copy_scalar(reader.read_binary(),
                         [&](const std::string& v) { return bool(writer.write_binary(v)); });
    case 12:
      return copy_struct(reader, writer, depth + 1);
    case 13: {
      auto header = reader.read_map_begin();
      // The whole header goes to the writer, so the output declares the same size and key and
      // value types before any element.
      if (!header || !writer.write_map_begin(*header)) return false;
      for (std::int32_t i = 0; i < header->size; ++i) {
        // Keys are copied as text and values as bytes; a header with size 2 gives four copy_value
        // calls, alternating key and value.
        if (!copy_value(reader, writer, header->key_type, depth + 1, true)) return false;
        if (!copy_value(reader, writer, header->value_type, depth + 1, false)) return false;
      }
      return reader.read_map_end() && writer.write_map_end();
    }
    case 14: {
      auto header = reader.read_set_begin();
      if (!header || !writer.write_set_begin(*header)) return false;
      if (!copy_elements(reader, writer, header->element_type, header->size, depth + 1)) return false;
      return reader.read_set_end() && writer.write_set_end();
    }
    case 15: {
      auto header = reader.read_list_begin();
      if (!header || !writer.write_list_begin(*header)) return false;
      if (!copy_elements(reader, writer, header->element_type, header->size, depth + 1)) return false;
      return reader.read_list_end() && writer.write_list_end();
    }
    default:
      // Stop, void and any other unhandled code end the copy with false.
      return false;
  }
}

}  // namespace detail

// Both return false at the first read or write error; the output is then
// partial and meaningless.
template <protocol::InputProtocol R, protocol::OutputProtocol W>
bool copy_message(R& reader, W& writer) {
  // The message header is handed to the writer unchanged, before the body.
  auto header = reader.read_message_begin();
  if (!header || !writer.write_message_begin(*header)) return false;
  // The message end is written only after the whole body struct has copied.
  return detail::copy_struct(reader, writer, 0) && writer.write_message_end();
}

// Copies a struct that has no message header around it; it starts at depth 0 like the body of
// copy_message.
template <protocol::InputProtocol R, protocol::OutputProtocol W>
bool copy_struct(R& reader, W& writer) {
  return detail::copy_struct(reader, writer, 0);
}

}  // namespace korvane::fuzz
