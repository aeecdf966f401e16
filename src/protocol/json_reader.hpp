#pragma once
// The JSON protocol, reader side: reads back what JSONProtocolWriter prints
// (see json_writer.hpp for the wire form),
//
//   message   [1,"<name>",<message type>,<sequence number>,{<body>}]
//   struct    {"<field id>":["<type name>",<value>],...}
//   list/set  ["<element type name>",<count>,<element>,...]
//   map       ["<key type name>","<value type name>",<count>,{"<key>":<value>,...}]
//
// The first read that needs the document parses everything from the cursor
// to the end (UTF-8 checked, nesting limited by kMaxDepth); after that the reader
// walks the tree with a stack of open frames, and the cursor stays at the
// end. Shapes are checked (a struct must be an object, a field a
// [type name, value] array, a container carry a valid header whose count is
// the number of elements present), and so are scalars: a value must be what
// the writer prints for its type (an integer within the type's range, i64
// also as decimal text, a number or decimal text for a double, true/false or
// 1/0 for a bool, text for strings and Base64 for binary), else the read
// fails saying what it found. Fields come in ascending byte order of their
// keys ("1", "10", "2"); a key that is not a 16-bit decimal reads as field
// id 0. Map keys are strings on the wire and read back by the key type:
// integers for i8/i16/i32 and bool ("1"/"true", "0"/"false"), strings
// otherwise; a key that does not read so fails the key's read.

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/base64.hpp"
#include "protocol/byte_cursor.hpp"
#include "protocol/concepts.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_common.hpp"
#include "protocol/types.hpp"
#include "protocol/utf8.hpp"

namespace korvane::protocol {

namespace json_detail {

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> invalid_field_type() {
  return Unexpected(ProtocolError::invalid_field_type());
}

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> invalid_data(std::string message) {
  return Unexpected(ProtocolError::invalid_data(std::move(message)));
}

// A map key as the key type reads it; a key that is not the key type's
// text stays a string, which the key's read then refuses.
inline json::Json convert_map_key(const std::string& key, std::uint8_t key_type) {
  switch (key_type) {
    case 3:
    case 6:
    case 8:
      if (auto i = json::parse_decimal_int<std::int64_t>(key)) return json::make_integer(*i);
      return json::Json(key);
    case 2:
      if (key == "1" || key == "true") return json::Json(true);
      if (key == "0" || key == "false") return json::Json(false);
      return json::Json(key);
    default:
      return json::Json(key);
  }
}

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> wrong_count(const char* what,
                                                                          std::int64_t declared,
                                                                          std::size_t present) {
  return invalid_data("JSON " + std::string(what) + " declares " + std::to_string(declared) +
                      " elements but holds " + std::to_string(present));
}

// A container's count: an integer that equals the number of elements present.
inline ProtocolResult<std::int32_t> container_count(const json::Json& count, const char* what,
                                                    std::size_t present) {
  const auto n = json::strict_int<std::int32_t>(count);
  if (!n) return invalid_data(json::mismatch(std::string(what) + " count", count));
  if (*n < 0 || static_cast<std::size_t>(*n) != present) return wrong_count(what, *n, present);
  return *n;
}

}  // namespace json_detail

class JSONProtocolReader {
 public:
  explicit JSONProtocolReader(ByteCursor& cursor) noexcept : cursor_(cursor) {}

  // The root must be an array of at least 5 elements. Element 4 opens as the
  // body struct when it is an object; otherwise the body reads as empty. The
  // root stays in place.
  ProtocolResult<MessageHeader> read_message_begin() {
    if (auto parsed = ensure_parsed(); !parsed) return Unexpected(std::move(parsed.error()));
    const auto* message = root_->get_ptr<const json::Array*>();
    if (message == nullptr) return json_detail::invalid_field_type();
    if (message->size() < 5) return json_detail::invalid_data("JSON message array too short");
    MessageHeader header;
    if (const auto* name = (*message)[1].get_ptr<const json::Json::string_t*>()) header.name = *name;
    // An unsigned number gives its low byte; anything else is a call.
    header.message_type = 1;
    if (const auto* type = (*message)[2].get_ptr<const json::Json::number_unsigned_t*>())
      header.message_type = static_cast<std::uint8_t>(*type);
    header.sequence_number = json::lenient_int<std::int32_t>((*message)[3]);
    if (const auto* body = (*message)[4].get_ptr<const json::Object*>()) push_struct(*body);
    return header;
  }

  ProtocolResult<void> read_struct_begin() {
    const json::Json* value;
    if (!frames_.empty()) {
      auto popped = pop_scalar();
      if (!popped) return Unexpected(std::move(popped.error()));
      value = *popped;
    } else {
      if (auto parsed = ensure_parsed(); !parsed) return Unexpected(std::move(parsed.error()));
      value = std::exchange(root_, nullptr);
    }
    const auto* object = value->get_ptr<const json::Object*>();
    if (object == nullptr) return json_detail::invalid_field_type();
    push_struct(*object);
    return {};
  }
  ProtocolResult<void> read_struct_end() noexcept { return pop_frame(); }

  // The stop header when no struct is open on top or its members are used
  // up. A member's value must be [type name, value, ...].
  ProtocolResult<FieldHeader> read_field_begin() {
    if (frames_.empty()) return FieldHeader{std::nullopt, 0, 0};
    Frame& frame = frames_.back();
    if (frame.kind != FrameKind::Struct || frame.member == frame.member_end)
      return FieldHeader{std::nullopt, 0, 0};
    const auto* field = frame.member->second.get_ptr<const json::Array*>();
    if (field == nullptr || field->size() < 2) return json_detail::invalid_field_type();
    const auto type = json::json_name_to_ttype((*field)[0]);
    if (!type) return json_detail::invalid_field_type();
    const auto id = json::parse_decimal_int<std::int16_t>(frame.member->first).value_or(0);
    frame.current = &(*field)[1];
    ++frame.member;
    return FieldHeader{std::nullopt, *type, id};
  }

  ProtocolResult<ListHeader> read_list_begin() { return read_sequence_begin(); }
  ProtocolResult<void> read_list_end() noexcept { return pop_frame(); }
  ProtocolResult<ListHeader> read_set_begin() { return read_sequence_begin(); }
  ProtocolResult<void> read_set_end() noexcept { return pop_frame(); }

  ProtocolResult<MapHeader> read_map_begin() {
    auto popped = pop_scalar();
    if (!popped) return Unexpected(std::move(popped.error()));
    const auto* map = (*popped)->get_ptr<const json::Array*>();
    if (map == nullptr || map->size() < 4) return json_detail::invalid_field_type();
    const auto key_type = json::json_name_to_ttype((*map)[0]);
    const auto value_type = json::json_name_to_ttype((*map)[1]);
    const auto* members = (*map)[3].get_ptr<const json::Object*>();
    if (!key_type || !value_type || members == nullptr) return json_detail::invalid_field_type();
    auto count = json_detail::container_count((*map)[2], "map", members->size());
    if (!count) return Unexpected(std::move(count.error()));
    Frame& frame = frames_.emplace_back();
    frame.kind = FrameKind::Map;
    frame.key_type = *key_type;
    frame.value_type = *value_type;
    frame.member = members->begin();
    frame.member_end = members->end();
    return MapHeader{*key_type, *value_type, *count};
  }
  ProtocolResult<void> read_map_end() noexcept { return pop_frame(); }

  ProtocolResult<bool> read_bool() {
    return read_scalar("bool", [](const json::Json& v) { return json::strict_bool(v); });
  }
  ProtocolResult<std::int8_t> read_byte() {
    return read_scalar("i8", [](const json::Json& v) { return json::strict_int<std::int8_t>(v); });
  }
  ProtocolResult<std::int16_t> read_i16() {
    return read_scalar("i16", [](const json::Json& v) { return json::strict_int<std::int16_t>(v); });
  }
  ProtocolResult<std::int32_t> read_i32() {
    return read_scalar("i32", [](const json::Json& v) { return json::strict_int<std::int32_t>(v); });
  }
  ProtocolResult<std::int64_t> read_i64() {
    return read_scalar("i64", [](const json::Json& v) { return json::strict_i64(v); });
  }
  ProtocolResult<double> read_double() {
    return read_scalar("double", [](const json::Json& v) { return json::strict_double(v); });
  }

  ProtocolResult<std::string> read_string() {
    auto text = read_string_view();
    if (!text) return Unexpected(std::move(text.error()));
    return std::string(*text);
  }

  // The text without a copy; valid until the next read on this reader.
  // The parser has checked it is UTF-8.
  ProtocolResult<std::string_view> read_string_view() {
    auto popped = pop_scalar();
    if (!popped) return Unexpected(std::move(popped.error()));
    if (const auto* text = (*popped)->get_ptr<const json::Json::string_t*>()) return std::string_view(*text);
    return json_detail::invalid_data(json::mismatch("string", **popped));
  }

  // A string decodes as strict Base64; any other value is refused.
  ProtocolResult<std::string> read_binary() {
    auto popped = pop_scalar();
    if (!popped) return Unexpected(std::move(popped.error()));
    const auto* text = (*popped)->get_ptr<const json::Json::string_t*>();
    if (text == nullptr) return json_detail::invalid_data(json::mismatch("Base64 text", **popped));
    auto bytes = base64::decode(*text);
    if (!bytes) return json_detail::invalid_data(std::move(bytes.error()));
    return std::move(*bytes);
  }

  // The value is taken as it stands: no Base64 decoding, whatever its kind.
  ProtocolResult<void> skip_string() {
    auto popped = pop_scalar();
    if (!popped) return Unexpected(std::move(popped.error()));
    return {};
  }

 private:
  enum class FrameKind : std::uint8_t { Struct, List, Map };

  // Frames point into the parsed document, which never changes once built.
  struct Frame {
    FrameKind kind = FrameKind::Struct;
    bool value_next = false;  // map: the current pair's key has been read
    std::uint8_t element_type = 0;
    std::uint8_t key_type = 0, value_type = 0;
    const json::Json* current = nullptr;              // struct: the value of the field last begun, until read
    json::Object::const_iterator member, member_end;  // struct, map
    json::Array::const_iterator element, element_end;  // list
  };

  // Parses the rest of the input when the root slot is empty. After a
  // success the cursor is at the end, so a later call parses nothing and
  // fails; the documents are kept anyway, as frames may point into them.
  ProtocolResult<void> ensure_parsed() {
    if (root_ != nullptr) return {};
    const std::string_view text(reinterpret_cast<const char*>(cursor_.current()), cursor_.remaining());
    if (!utf8::is_valid(text)) return json_detail::invalid_data("stream did not contain valid UTF-8");
    cursor_.seek_end();
    auto parsed = json::parse_document(text);
    if (!parsed) return Unexpected(ProtocolError::io(std::move(parsed.error())));
    documents_.push_front(std::move(*parsed));
    root_ = &documents_.front();
    return {};
  }

  // The next value where the reader stands; it is taken, so a second take
  // of the same slot fails. Never parses.
  ProtocolResult<const json::Json*> pop_scalar() {
    if (frames_.empty()) {
      if (root_ == nullptr) return json_detail::invalid_field_type();
      return std::exchange(root_, nullptr);
    }
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case FrameKind::Struct:
        if (frame.current == nullptr) return json_detail::invalid_field_type();
        return std::exchange(frame.current, nullptr);
      case FrameKind::List:
        if (frame.element == frame.element_end) return json_detail::invalid_field_type();
        return &*frame.element++;
      case FrameKind::Map:
        if (frame.member == frame.member_end) return json_detail::invalid_field_type();
        if (!frame.value_next) {
          frame.value_next = true;
          map_key_ = json_detail::convert_map_key(frame.member->first, frame.key_type);
          return &map_key_;
        }
        frame.value_next = false;
        return &(frame.member++)->second;
    }
    return json_detail::invalid_field_type();
  }

  template <class Convert>
  auto read_scalar(const char* type, Convert convert)
      -> ProtocolResult<typename decltype(convert(std::declval<const json::Json&>()))::value_type> {
    auto popped = pop_scalar();
    if (!popped) return Unexpected(std::move(popped.error()));
    if (auto value = convert(**popped)) return *value;
    return json_detail::invalid_data(json::mismatch(type, **popped));
  }

  ProtocolResult<ListHeader> read_sequence_begin() {
    auto popped = pop_scalar();
    if (!popped) return Unexpected(std::move(popped.error()));
    const auto* list = (*popped)->get_ptr<const json::Array*>();
    if (list == nullptr || list->size() < 2) return json_detail::invalid_field_type();
    const auto element_type = json::json_name_to_ttype((*list)[0]);
    if (!element_type) return json_detail::invalid_field_type();
    auto count = json_detail::container_count((*list)[1], "list", list->size() - 2);
    if (!count) return Unexpected(std::move(count.error()));
    Frame& frame = frames_.emplace_back();
    frame.kind = FrameKind::List;
    frame.element_type = *element_type;
    frame.element = list->begin() + 2;
    frame.element_end = list->end();
    return ListHeader{*element_type, *count};
  }

  void push_struct(const json::Object& object) {
    Frame& frame = frames_.emplace_back();
    frame.kind = FrameKind::Struct;
    frame.member = object.begin();
    frame.member_end = object.end();
  }

  ProtocolResult<void> pop_frame() noexcept {
    if (!frames_.empty()) frames_.pop_back();
    return {};
  }

  ByteCursor& cursor_;
  std::forward_list<json::Json> documents_;
  const json::Json* root_ = nullptr;  // the root slot: empty, or the document not yet taken
  std::vector<Frame> frames_;
  json::Json map_key_;  // the key last given out by a map frame
};

static_assert(InputProtocol<JSONProtocolReader>);

}  // namespace korvane::protocol
