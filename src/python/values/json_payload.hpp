#pragma once
// Plain JSON documents under declared types, without Python: values stand
// bare, structs are objects keyed by field *name*, IDL defaults fill what is
// absent. The value layer raises the errors; the fuzz targets drive it
// directly.
//
//   bool                  true/false, or the integers 1 and 0
//   byte, i16, i32, i64   an integer or its decimal text, within the width
//   double                a number, or decimal text ("NaN", "-Infinity")
//   string                a string
//   binary                Base64 text, or the text's own bytes when it is not
//   list, set             an array
//   map                   an object; keys are member names read by the key type
//   struct                an object keyed by field name; a member that is
//                         null counts as absent
//
// Anything else is an error (Read: "expected i8, found 300"), never a zero,
// "" or an empty container. Recursion follows the document, whose nesting
// the parser bounds.

#include <cstdint>
#include <optional>
#include <string>

#include "parser/ast.hpp"
#include "protocol/json_common.hpp"
#include "python/boundary/error_path.hpp"
#include "python/schema/schema.hpp"
#include "support/expected.hpp"

namespace korvane::python {

struct JsonValueError {
  // TypeError, ValueError, or OSError "Read error: " + message.
  enum class Kind : std::uint8_t { Type, Value, Read } kind;
  std::string message;
  ErrorPath path;  // where in the value, below the value converted
};

// Map keys are object member names, read by the key type: bool from "1",
// "true", "0" or "false", integers (within the key type's width) and doubles
// from their decimal text, strings as they are, binary keys through
// `make.bytes`; other text gives `make.refused(expected type, text)`.
// Structs and containers have no text form: `make.no_text_form()`.
template <class Make>
auto convert_json_key(const std::string& text, const parser::ast::ThriftType& key_type, Make&& make) {
  using Kind = parser::ast::ThriftType::Kind;
  namespace json = protocol::json;
  switch (key_type.kind()) {
    case Kind::Bool:
      if (text == "1" || text == "true" || text == "0" || text == "false")
        return make.boolean(text == "1" || text == "true");
      return make.refused("bool", text);
    case Kind::Byte:
      if (auto v = json::parse_decimal_int<std::int8_t>(text)) return make.integer(key_type.kind(), *v);
      return make.refused("i8", text);
    case Kind::I16:
      if (auto v = json::parse_decimal_int<std::int16_t>(text)) return make.integer(key_type.kind(), *v);
      return make.refused("i16", text);
    case Kind::I32:
      if (auto v = json::parse_decimal_int<std::int32_t>(text)) return make.integer(key_type.kind(), *v);
      return make.refused("i32", text);
    case Kind::I64:
      if (auto v = json::parse_decimal_int<std::int64_t>(text)) return make.integer(key_type.kind(), *v);
      return make.refused("i64", text);
    case Kind::Double:
      if (auto v = json::parse_decimal_double(text)) return make.real(*v);
      return make.refused("double", text);
    case Kind::String:
      return make.text(text);
    case Kind::Binary:
      return make.bytes(text);
    case Kind::List:
    case Kind::Set:
    case Kind::Map:
    case Kind::Struct:
      break;
  }
  return make.no_text_form();
}

inline constexpr const char* kNoTextKeys = "JSON map keys cannot be read as structs, lists, sets or maps";

// An integer, or a decimal string with at most one sign; nothing for
// anything else (floats included) and for integers beyond 64 signed bits.
std::optional<std::int64_t> json_integer(const protocol::json::Json& node) noexcept;

// "expected JSON integer" (Value) where an integer is malformed; kNoTextKeys
// (Type) for a map keyed by structs or containers.
Expected<parser::ast::ThriftValue, JsonValueError> json_payload_value(const parser::ast::ThriftType& type,
                                                                      const protocol::json::Json& node,
                                                                      const StructMap& struct_map);

}  // namespace korvane::python
