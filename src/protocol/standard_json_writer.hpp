#pragma once
// The published Thrift JSON protocol, as every other Thrift implementation
// writes it (korvane's own JSON form is json_writer.hpp). Text is streamed
// as the values come:
//
//   message      [1,"name",type,seqid,{fields}]
//   struct       {"1":{"i32":5},"2":{"str":"x"}}   fields in written order
//   list, set    ["i32",3,1,2,3]
//   map          ["str","i32",1,{"a":1}]           keys always JSON strings
//   bool         1 or 0
//   integers     JSON numbers; inside a key, quoted ("7")
//   double       %.17g; quoted inside a key; "NaN", "Infinity", "-Infinity"
//   string       JSON string: \" \\ \b \f \n \r \t, \u00xx for other
//                bytes below 0x20, everything else as is (UTF-8)
//   binary       Base64 with "=" padding, as a JSON string
//
// Type tags: tf i8 i16 i32 i64 dbl str rec map set lst.
//
// Separators follow a stack of contexts: in an array a comma goes before
// every value but the first; in an object the first value is a key, then
// ':' and ',' alternate, and a number in a key position is quoted. A field
// is the key (its id) and a one-member object {tag: value}; the interface
// has no field end, so that object is closed by whatever comes next in its
// struct (the next field, the stop, the struct or message end).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/base64.hpp"
#include "protocol/concepts.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_common.hpp"
#include "protocol/kinds.hpp"
#include "protocol/types.hpp"

namespace korvane::protocol {

namespace standard_json {

// The tag of a type code, the same names korvane's own JSON form uses;
// empty for codes that have none (stop, void, 5, 7, 9, 16 and above).
constexpr std::string_view tag_of(std::uint8_t code) noexcept {
  const std::string_view name = json::json_type_name(code);
  return name == "stop" ? std::string_view() : name;
}

// Where separators go. Array: a comma before every value but the first.
// Object: nothing before the first value, then ':' and ',' alternately.
// A Field is the object around one field's value.
enum class Context : std::uint8_t { Array, Object, Field };

struct Level {
  Context context;
  bool first = true;
  bool key = true;  // Object and Field: the next value is a key

  // Steps to the next value: the separator due before it (0 for none), and
  // whether it is an object key. Writer and reader share this walk.
  struct Step {
    char separator;
    bool key;
  };
  Step next() noexcept {
    if (context == Context::Array) {
      const char separator = first ? 0 : ',';
      first = false;
      return {separator, false};
    }
    if (first) {
      first = false;
      key = true;
      return {0, true};
    }
    key = !key;
    return {key ? ',' : ':', key};
  }
};

// The %.17g text of a finite double: what the other implementations print.
inline void append_double17(std::string& out, double value) {
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%.17g", value);
  out.append(text, static_cast<std::size_t>(n));
}

}  // namespace standard_json

class StandardJSONProtocolWriter {
 public:
  static constexpr ProtocolType kProtocol = ProtocolType::StandardJSON;

  explicit StandardJSONProtocolWriter(std::string& out) : out_(out) {}

  ProtocolResult<void> write_message_begin(const MessageHeader& header) {
    levels_.clear();
    begin(standard_json::Context::Array, '[');
    put_integer(1);
    put_string(header.name);
    put_integer(header.message_type);
    put_integer(header.sequence_number);
    body_pending_ = true;
    return {};
  }
  // Closes the body struct (opened by the fields if no struct begin came)
  // and the message.
  ProtocolResult<void> write_message_end() {
    open_body();
    close_field();
    if (!end(standard_json::Context::Object, '}') || !end(standard_json::Context::Array, ']')) [[unlikely]]
      return underflow();
    return {};
  }

  ProtocolResult<void> write_struct_begin() {
    body_pending_ = false;  // a message's body, or a struct inside a value
    begin(standard_json::Context::Object, '{');
    return {};
  }
  ProtocolResult<void> write_struct_end() {
    close_field();
    if (!end(standard_json::Context::Object, '}')) [[unlikely]]
      return underflow();
    return {};
  }

  ProtocolResult<void> write_field_begin(std::uint8_t type, std::int16_t id) {
    const std::string_view tag = standard_json::tag_of(type);
    if (tag.empty()) [[unlikely]]
      return Unexpected(ProtocolError::invalid_type(type));
    open_body();
    close_field();
    put_integer(id);
    begin(standard_json::Context::Field, '{');
    put_string(tag);
    return {};
  }
  ProtocolResult<void> write_field_stop() {
    open_body();
    close_field();
    return {};
  }

  ProtocolResult<void> write_list_begin(const ListHeader& header) { return sequence_begin(header); }
  ProtocolResult<void> write_list_end() { return array_end(); }
  ProtocolResult<void> write_set_begin(const ListHeader& header) { return sequence_begin(header); }
  ProtocolResult<void> write_set_end() { return array_end(); }

  ProtocolResult<void> write_map_begin(const MapHeader& header) {
    const std::string_view key = standard_json::tag_of(header.key_type);
    const std::string_view value = standard_json::tag_of(header.value_type);
    if (key.empty()) [[unlikely]]
      return Unexpected(ProtocolError::invalid_type(header.key_type));
    if (value.empty()) [[unlikely]]
      return Unexpected(ProtocolError::invalid_type(header.value_type));
    begin(standard_json::Context::Array, '[');
    put_string(key);
    put_string(value);
    put_integer(header.size);
    begin(standard_json::Context::Object, '{');
    return {};
  }
  ProtocolResult<void> write_map_end() {
    if (!end(standard_json::Context::Object, '}') || !end(standard_json::Context::Array, ']')) [[unlikely]]
      return underflow();
    return {};
  }

  ProtocolResult<void> write_bool(bool value) {
    put_integer(value ? 1 : 0);
    return {};
  }
  ProtocolResult<void> write_byte(std::int8_t value) {
    put_integer(value);
    return {};
  }
  ProtocolResult<void> write_i16(std::int16_t value) {
    put_integer(value);
    return {};
  }
  ProtocolResult<void> write_i32(std::int32_t value) {
    put_integer(value);
    return {};
  }
  ProtocolResult<void> write_i64(std::int64_t value) {
    put_integer(value);
    return {};
  }
  ProtocolResult<void> write_double(double value) {
    const bool key = separate();
    if (!std::isfinite(value)) {
      out_.push_back('"');
      out_.append(std::isnan(value) ? "NaN" : value < 0 ? "-Infinity" : "Infinity");
      out_.push_back('"');
      return {};
    }
    if (key) out_.push_back('"');
    standard_json::append_double17(out_, value);
    if (key) out_.push_back('"');
    return {};
  }
  ProtocolResult<void> write_string(std::string_view text) {
    put_string(text);
    return {};
  }
  ProtocolResult<void> write_binary(std::string_view bytes) {
    separate();
    out_.push_back('"');
    base64::encode_append(out_, bytes);
    out_.push_back('"');
    return {};
  }

 private:
  // The separator before a value; true when the value is an object key.
  bool separate() {
    if (levels_.empty()) return false;
    const standard_json::Level::Step step = levels_.back().next();
    if (step.separator) out_.push_back(step.separator);
    return step.key;
  }

  void begin(standard_json::Context context, char bracket) {
    separate();
    out_.push_back(bracket);
    levels_.push_back({context});
  }
  // Pops a level of `context` and writes its closing bracket; false when
  // the top is not such a level.
  bool end(standard_json::Context context, char bracket) {
    if (levels_.empty() || levels_.back().context != context) return false;
    levels_.pop_back();
    out_.push_back(bracket);
    return true;
  }

  // The body of a message written without a struct begin.
  void open_body() {
    if (!body_pending_) return;
    body_pending_ = false;
    begin(standard_json::Context::Object, '{');
  }
  void close_field() {
    if (!levels_.empty() && levels_.back().context == standard_json::Context::Field)
      end(levels_.back().context, '}');
  }

  template <class I>
  void put_integer(I value) {
    const bool key = separate();
    if (key) out_.push_back('"');
    json::append_integer(out_, value);
    if (key) out_.push_back('"');
  }
  void put_string(std::string_view text) {
    separate();
    json::append_string(out_, text);
  }

  ProtocolResult<void> sequence_begin(const ListHeader& header) {
    const std::string_view tag = standard_json::tag_of(header.element_type);
    if (tag.empty()) [[unlikely]]
      return Unexpected(ProtocolError::invalid_type(header.element_type));
    begin(standard_json::Context::Array, '[');
    put_string(tag);
    put_integer(header.size);
    return {};
  }
  ProtocolResult<void> array_end() {
    if (!end(standard_json::Context::Array, ']')) [[unlikely]]
      return underflow();
    return {};
  }

  [[gnu::cold]] static Unexpected<ProtocolError> underflow() {
    return Unexpected(ProtocolError::io({IoErrorKind::Other, "stack underflow"}));
  }

  std::string& out_;
  std::vector<standard_json::Level> levels_;
  bool body_pending_ = false;
};

static_assert(OutputProtocol<StandardJSONProtocolWriter>);

}  // namespace korvane::protocol
