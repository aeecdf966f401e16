#pragma once
// The JSON protocol, writer side. Nothing is streamed: values collect in a
// stack of open frames and the text is appended to the buffer only when the
// outermost struct or message closes. One compact document, no whitespace:
//
//   bool                1 or 0
//   byte, i16, i32      a JSON integer
//   i64                 a string of decimal digits: "-42"
//   double              shortest round-trip number; "NaN", "Infinity", "-Infinity" ("-NaN")
//   string              a JSON string
//   binary              a string of standard Base64 with "=" padding
//   struct              {"<field id>":["<type name>",<value>],...}
//   list, set           ["<element type name>",<count>,<element>,...]
//   map                 ["<key type name>","<value type name>",<count>,{"<key>":<value>,...}]
//   message             [1,"<name>",<message type>,<sequence number>,<body struct>]
//
// A call of "ping", sequence 1, no arguments:  [1,"ping",1,1,{}]
// A struct {1: i32 5, 2: string "x"}:          {"1":["i32",5],"2":["str","x"]}
//
// Object members print in ascending byte order of their keys ("1", "10",
// "2"); among equal keys the last one written wins. Map keys become strings:
// a number key its printed text, a string key itself, a binary key its
// Base64 text; the map's count is the number of distinct keys. A map whose
// keys are structs, lists, sets or maps has no JSON form and is refused.
// A value written where nothing expects it (no pending field, a message
// frame on top) is dropped without error.
//
// A message is written as write_message_begin, write_struct_begin, the
// fields, write_message_end (which closes the body struct itself).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/base64.hpp"
#include "protocol/concepts.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_common.hpp"
#include "protocol/types.hpp"

namespace korvane::protocol {

namespace json_detail {

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> stack_underflow() {
  return Unexpected(ProtocolError::io(IoError{IoErrorKind::Other, "stack underflow"}));
}

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> key_without_text_form() {
  return Unexpected(
      ProtocolError::unrepresentable("a map keyed by structs, lists, sets or maps has no JSON form"));
}

[[gnu::cold, gnu::noinline]] inline Unexpected<ProtocolError> message_end_without_message() {
  return Unexpected(ProtocolError::io(IoError{IoErrorKind::Other, "message end without an open message"}));
}

}  // namespace json_detail

class JSONProtocolWriter {
 public:
  explicit JSONProtocolWriter(std::string& out) noexcept : out_(out) {}

  ProtocolResult<void> write_message_begin(const MessageHeader& header) {
    Frame& frame = push(FrameKind::Message);
    frame.text.assign(header.name);
    frame.message_type = header.message_type;
    frame.sequence_number = header.sequence_number;
    return {};
  }

  // Closes the body struct and prints [1,name,type,seq,body]. Both frames
  // are popped whatever they are.
  ProtocolResult<void> write_message_end() {
    if (depth_ == 0) return json_detail::stack_underflow();
    Frame& body = frames_[--depth_];
    if (depth_ == 0) return json_detail::stack_underflow();
    Frame& message = frames_[--depth_];
    // Anything but a message frame below the body means the caller's
    // brackets do not match: what was written cannot be printed as a message.
    if (message.kind != FrameKind::Message) return json_detail::message_end_without_message();
    out_.append("[1,");
    json::append_string(out_, message.text);
    out_.push_back(',');
    json::append_integer(out_, message.message_type);
    out_.push_back(',');
    json::append_integer(out_, message.sequence_number);
    out_.push_back(',');
    frame_to_value(body, out_);
    out_.push_back(']');
    return {};
  }

  ProtocolResult<void> write_struct_begin() {
    push(FrameKind::Struct);
    return {};
  }
  ProtocolResult<void> write_struct_end() { return end_frame(); }

  ProtocolResult<void> write_field_begin(std::uint8_t type, std::int16_t id) noexcept {
    if (depth_ != 0) {
      Frame& frame = top();
      if (frame.kind == FrameKind::Struct) {
        frame.pending = true;
        frame.field_type = type;
        frame.field_id = id;
      }
    }
    return {};
  }
  ProtocolResult<void> write_field_stop() noexcept { return {}; }

  ProtocolResult<void> write_list_begin(const ListHeader& header) { return sequence_begin(header); }
  ProtocolResult<void> write_list_end() { return end_frame(); }
  ProtocolResult<void> write_set_begin(const ListHeader& header) { return sequence_begin(header); }
  ProtocolResult<void> write_set_end() { return end_frame(); }

  // Keys become member names. Struct and container keys would print as their
  // JSON text, which no reader takes back as a key: such maps are refused.
  ProtocolResult<void> write_map_begin(const MapHeader& header) {
    if (!json::is_text_key_type(header.key_type)) return json_detail::key_without_text_form();
    Frame& frame = push(FrameKind::Map);
    frame.key_type = header.key_type;
    frame.value_type = header.value_type;
    return {};
  }
  ProtocolResult<void> write_map_end() { return end_frame(); }

  ProtocolResult<void> write_bool(bool value) {
    if (std::string* out = open_slot()) {
      out->push_back(value ? '1' : '0');
      close_slot();
    }
    return {};
  }
  ProtocolResult<void> write_byte(std::int8_t value) { return write_integer(value); }
  ProtocolResult<void> write_i16(std::int16_t value) { return write_integer(value); }
  ProtocolResult<void> write_i32(std::int32_t value) { return write_integer(value); }
  ProtocolResult<void> write_i64(std::int64_t value) {
    if (std::string* out = open_slot()) {
      if (!slot_is_key_) out->push_back('"');
      json::append_integer(*out, value);
      if (!slot_is_key_) out->push_back('"');
      close_slot();
    }
    return {};
  }
  ProtocolResult<void> write_double(double value) {
    if (std::string* out = open_slot()) {
      if (slot_is_key_ && !std::isfinite(value))
        out->append(json::non_finite_name(value));
      else
        json::append_double(*out, value);
      close_slot();
    }
    return {};
  }
  ProtocolResult<void> write_string(std::string_view text) {
    if (std::string* out = open_slot()) {
      if (slot_is_key_)
        out->append(text);
      else
        json::append_string(*out, text);
      close_slot();
    }
    return {};
  }
  ProtocolResult<void> write_binary(std::string_view bytes) {
    if (std::string* out = open_slot()) {
      if (!slot_is_key_) out->push_back('"');
      base64::encode_append(*out, bytes);
      if (!slot_is_key_) out->push_back('"');
      close_slot();
    }
    return {};
  }

 private:
  enum class FrameKind : std::uint8_t { Message, Struct, List, Map };

  // A finished member of a struct or map frame: its key and its printed
  // value, as offsets into the frame's text.
  struct Member {
    std::size_t key, key_size, value, value_size;
  };

  // Frames are kept after they close and reused, so that their buffers keep
  // their capacity from one value to the next.
  struct Frame {
    FrameKind kind = FrameKind::Struct;
    bool pending = false;           // struct: a field is pending; map: a key is written, its value is next
    std::uint8_t field_type = 0;    // struct: type of the pending field
    std::int16_t field_id = 0;      // struct: id of the pending field
    std::uint8_t element_type = 0;  // list
    std::uint8_t key_type = 0, value_type = 0;  // map
    std::uint8_t message_type = 0;              // message
    std::int32_t sequence_number = 0;           // message
    std::size_t count = 0;                      // list: elements so far
    std::size_t slot_key = 0, slot_value = 0;   // struct, map: where the member being written starts
    // message: the name; list: the elements, comma-separated; struct, map:
    // the keys and values of the members.
    std::string text;
    std::vector<Member> members;

    std::string_view key_of(const Member& m) const noexcept { return {text.data() + m.key, m.key_size}; }
    std::string_view value_of(const Member& m) const noexcept {
      return {text.data() + m.value, m.value_size};
    }
  };

  Frame& top() noexcept { return frames_[depth_ - 1]; }

  Frame& push(FrameKind kind) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.kind = kind;
    frame.pending = false;
    frame.count = 0;
    frame.text.clear();
    frame.members.clear();
    return frame;
  }

  ProtocolResult<void> sequence_begin(const ListHeader& header) {
    push(FrameKind::List).element_type = header.element_type;
    return {};
  }

  template <class I>
  ProtocolResult<void> write_integer(I value) {
    if (std::string* out = open_slot()) {
      json::append_integer(*out, value);
      close_slot();
    }
    return {};
  }

  // Where the next value's text goes, after whatever the top frame puts in
  // front of it; nullptr when the value is dropped. A map key is written
  // raw (a string key unquoted); every other value as JSON text.
  std::string* open_slot() {
    slot_is_key_ = false;
    if (depth_ == 0) return &out_;
    Frame& frame = top();
    switch (frame.kind) {
      case FrameKind::Message:
        return nullptr;
      case FrameKind::Struct:
        if (!frame.pending) return nullptr;
        frame.slot_key = frame.text.size();
        json::append_integer(frame.text, frame.field_id);
        frame.slot_value = frame.text.size();
        frame.text.append("[\"");
        frame.text.append(json::json_type_name(frame.field_type));
        frame.text.append("\",");
        return &frame.text;
      case FrameKind::List:
        if (frame.count != 0) frame.text.push_back(',');
        return &frame.text;
      case FrameKind::Map:
        if (!frame.pending) {
          slot_is_key_ = true;
          frame.slot_key = frame.text.size();
        } else {
          frame.slot_value = frame.text.size();
        }
        return &frame.text;
    }
    return nullptr;
  }

  // Only after open_slot gave a buffer.
  void close_slot() {
    if (depth_ == 0) return;
    Frame& frame = top();
    switch (frame.kind) {
      case FrameKind::Message:
        return;
      case FrameKind::Struct:
        frame.text.push_back(']');
        add_member(frame);
        frame.pending = false;
        return;
      case FrameKind::List:
        ++frame.count;
        return;
      case FrameKind::Map:
        if (!frame.pending) {
          frame.slot_value = frame.text.size();
          frame.pending = true;
        } else {
          add_member(frame);
          frame.pending = false;
        }
        return;
    }
  }

  static void add_member(Frame& frame) {
    frame.members.push_back(Member{frame.slot_key, frame.slot_value - frame.slot_key, frame.slot_value,
                                   frame.text.size() - frame.slot_value});
  }

  ProtocolResult<void> end_frame() {
    if (depth_ == 0) return json_detail::stack_underflow();
    Frame& closed = frames_[--depth_];
    if (std::string* out = open_slot()) {
      frame_to_value(closed, *out);
      close_slot();
    }
    return {};
  }

  // Sorts the members by key bytes, later writes after earlier ones among
  // equal keys (key offsets grow in write order), and returns how many
  // distinct keys there are.
  static std::size_t sort_members(Frame& frame) {
    auto& members = frame.members;
    std::sort(members.begin(), members.end(), [&frame](const Member& a, const Member& b) {
      const int order = frame.key_of(a).compare(frame.key_of(b));
      return order != 0 ? order < 0 : a.key < b.key;
    });
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < members.size(); ++i)
      if (is_last_of_key(frame, i)) ++distinct;
    return distinct;
  }

  static bool is_last_of_key(const Frame& frame, std::size_t i) noexcept {
    const auto& members = frame.members;
    return i + 1 == members.size() || frame.key_of(members[i]) != frame.key_of(members[i + 1]);
  }

  // After sort_members: {"key":value,...}, the last write of each key.
  static void print_object(const Frame& frame, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < frame.members.size(); ++i) {
      if (!is_last_of_key(frame, i)) continue;
      if (!first) out.push_back(',');
      first = false;
      json::append_string(out, frame.key_of(frame.members[i]));
      out.push_back(':');
      out.append(frame.value_of(frame.members[i]));
    }
    out.push_back('}');
  }

  static void frame_to_value(Frame& frame, std::string& out) {
    switch (frame.kind) {
      case FrameKind::Struct:
        sort_members(frame);
        print_object(frame, out);
        return;
      case FrameKind::List:
        out.append("[\"");
        out.append(json::json_type_name(frame.element_type));
        out.append("\",");
        json::append_integer(out, frame.count);
        if (frame.count != 0) {
          out.push_back(',');
          out.append(frame.text);
        }
        out.push_back(']');
        return;
      case FrameKind::Map: {
        const std::size_t distinct = sort_members(frame);
        out.append("[\"");
        out.append(json::json_type_name(frame.key_type));
        out.append("\",\"");
        out.append(json::json_type_name(frame.value_type));
        out.append("\",");
        json::append_integer(out, distinct);
        out.push_back(',');
        print_object(frame, out);
        out.push_back(']');
        return;
      }
      case FrameKind::Message:
        out.append("[1,");
        json::append_string(out, frame.text);
        out.push_back(',');
        json::append_integer(out, frame.message_type);
        out.push_back(',');
        json::append_integer(out, frame.sequence_number);
        out.push_back(']');
        return;
    }
  }

  std::string& out_;
  std::vector<Frame> frames_;  // frames_[0, depth_) are open
  std::size_t depth_ = 0;
  bool slot_is_key_ = false;  // the open slot is a map key
};

static_assert(OutputProtocol<JSONProtocolWriter>);

}  // namespace korvane::protocol
