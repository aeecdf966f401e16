/*
 * Wraps JSONProtocolWriter calls in a chainable Script that turns each failed result into a
 * non-fatal test failure, and print runs such a script against a fresh writer and returns the text
 * it produced. Doc bundles a text with the ByteCursor and JSONProtocolReader built over it, so a
 * reader can be created from a temporary string. The render overloads, read_rendered and kind_name
 * turn values, headers, results and errors into strings, letting one expected string describe any
 * outcome of a read.
 */
#pragma once
// Small drivers for the JSON protocol tests: a writer script that fails the
// test on any error, a reader over an owned text, and the rendering of read
// results as text so that tables can hold expectations of every kind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

namespace korvane::protocol::json_test {

// Every call must succeed; the first failure is reported with its text.
class Script {
 public:
  // Holds only a reference, so the writer must outlive the Script.
  explicit Script(JSONProtocolWriter& writer) : w_(writer) {}

  Script& message_begin(std::string name, std::uint8_t type, std::int32_t seq) {
    return check(w_.write_message_begin(MessageHeader{std::move(name), type, seq}));
  }
  Script& message_end() { return check(w_.write_message_end()); }
  Script& struct_begin() { return check(w_.write_struct_begin()); }
  Script& struct_end() { return check(w_.write_struct_end()); }
  Script& field(std::uint8_t type, std::int16_t id) { return check(w_.write_field_begin(type, id)); }
  Script& stop() { return check(w_.write_field_stop()); }
  Script& list_begin(std::uint8_t type, std::int32_t size) {
    return check(w_.write_list_begin({type, size}));
  }
  Script& list_end() { return check(w_.write_list_end()); }
  Script& set_begin(std::uint8_t type, std::int32_t size) { return check(w_.write_set_begin({type, size})); }
  Script& set_end() { return check(w_.write_set_end()); }
  Script& map_begin(std::uint8_t key, std::uint8_t value, std::int32_t size) {
    return check(w_.write_map_begin({key, value, size}));
  }
  Script& map_end() { return check(w_.write_map_end()); }
  Script& boolean(bool v) { return check(w_.write_bool(v)); }
  Script& byte(std::int8_t v) { return check(w_.write_byte(v)); }
  Script& i16(std::int16_t v) { return check(w_.write_i16(v)); }
  Script& i32(std::int32_t v) { return check(w_.write_i32(v)); }
  Script& i64(std::int64_t v) { return check(w_.write_i64(v)); }
  Script& dbl(double v) { return check(w_.write_double(v)); }
  Script& str(std::string_view v) { return check(w_.write_string(v)); }
  Script& bin(std::string_view v) { return check(w_.write_binary(v)); }

 private:
  // Returns *this even after a failure so that chained writes continue; gtest builds the display
  // text only when the check fails.
  Script& check(const ProtocolResult<void>& result) {
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return *this;
  }
  JSONProtocolWriter& w_;
};

using ScriptFn = std::function<void(Script&)>;

// Returns whatever the writer has put into out by the time fn returns.
inline std::string print(const ScriptFn& fn) {
  std::string out;
  JSONProtocolWriter writer(out);
  Script script(writer);
  fn(script);
  return out;
}

// A reader over its own copy of the text.
struct Doc {
  std::string text;
  ByteCursor cursor;
  JSONProtocolReader reader;
  // Members are built in declaration order: text is filled first, then the cursor over it, then
  // the reader over the cursor. Reordering the fields would bind the cursor to a string that is
  // not yet built.
  explicit Doc(std::string t) : text(std::move(t)), cursor(text), reader(cursor) {}
};

// Read results as text: "true", "-3", "1.5", the string itself, or
// "error: <display text>".
inline std::string render(bool v) { return v ? "true" : "false"; }
// std::to_string promotes the int8_t to int, so a byte prints as a number rather than as a
// character.
inline std::string render(std::int8_t v) { return std::to_string(v); }
inline std::string render(std::int16_t v) { return std::to_string(v); }
inline std::string render(std::int32_t v) { return std::to_string(v); }
inline std::string render(std::int64_t v) { return std::to_string(v); }
// Every NaN becomes "nan" whatever its sign or payload. Other values print with 17 significant
// digits, which is enough to tell any two doubles apart, e.g. 0.1 gives "0.10000000000000001".
// Forty characters cover the longest such output.
inline std::string render(double v) {
  if (std::isnan(v)) return "nan";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}
inline std::string render(const std::string& v) { return v; }

inline std::string render(const MessageHeader& h) {
  return h.name + " " + std::to_string(h.message_type) + " " + std::to_string(h.sequence_number);
}
inline std::string render(const FieldHeader& h) {
  return std::to_string(h.field_type) + " " + std::to_string(h.id);
}

// An error becomes "error: " plus its display text, a successful void result becomes "ok", and any
// other value goes to its matching overload.
template <class T>
std::string render(const ProtocolResult<T>& result) {
  if (!result) return "error: " + result.error().display();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return render(*result);
  }
}

enum class Op { Bool, Byte, I16, I32, I64, Double, String, Binary };

// Each name matches the reader method that read_rendered calls for that Op; "?" is returned only
// for a value outside the enum.
inline const char* op_name(Op op) {
  switch (op) {
    case Op::Bool:
      return "read_bool";
    case Op::Byte:
      return "read_byte";
    case Op::I16:
      return "read_i16";
    case Op::I32:
      return "read_i32";
    case Op::I64:
      return "read_i64";
    case Op::Double:
      return "read_double";
    case Op::String:
      return "read_string";
    case Op::Binary:
      return "read_binary";
  }
  return "?";
}

// Performs exactly one read of the chosen kind and renders it, so a table row of an Op and an
// expected string can describe any scalar read.
inline std::string read_rendered(JSONProtocolReader& r, Op op) {
  switch (op) {
    case Op::Bool:
      return render(r.read_bool());
    case Op::Byte:
      return render(r.read_byte());
    case Op::I16:
      return render(r.read_i16());
    case Op::I32:
      return render(r.read_i32());
    case Op::I64:
      return render(r.read_i64());
    case Op::Double:
      return render(r.read_double());
    case Op::String:
      return render(r.read_string());
    case Op::Binary:
      return render(r.read_binary());
  }
  return "?";
}

// InvalidFieldType and InvalidType are named directly. For Io errors the inner IoErrorKind is
// named instead, and any Io kind not listed falls back to "Io".
inline std::string kind_name(const ProtocolError& e) {
  switch (e.kind()) {
    case ProtocolError::Kind::InvalidFieldType:
      return "InvalidFieldType";
    case ProtocolError::Kind::InvalidType:
      return "InvalidType";
    case ProtocolError::Kind::Io:
      break;
  }
  switch (e.io_error().kind) {
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::Other:
      return "Other";
    default:
      return "Io";
  }
}

}  // namespace korvane::protocol::json_test
