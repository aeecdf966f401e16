#pragma once
// Plain JSON documents under declared types, without Python: values stand
// bare, structs are objects keyed by field *name*, IDL defaults fill what is
// absent. The value layer raises the errors; the fuzz targets drive it
// directly.
//
//   bool                  true/false, or an integer (non-zero is true)
//   byte, i16, i32, i64   an integer or its decimal text, cut to the width
//   double                a number, or decimal text ("NaN", "-Infinity")
//   string                a string
//   binary                Base64 text, or the text's own bytes when it is not
//   list, set             an array
//   map                   an object; keys are member names read by the key type
//   struct                an object keyed by field name
//
// Any other JSON kind reads as zero, "", no bytes, an empty container or a
// struct without fields. Only integers are strict. Recursion follows the
// document, whose nesting the parser bounds.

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
  enum class Kind : std::uint8_t { Type, Value } kind;  // TypeError or ValueError
  std::string message;
  ErrorPath path;  // where in the value, below the value converted
};

// Map keys are object member names, read by the key type: bool from "1" or
// "true", integers and doubles from their decimal text (0 when it is not),
// strings as they are, binary keys through `make.bytes`. Structs and
// containers have no text form: `make.no_text_form()`.
template <class Make>
auto convert_json_key(const std::string& text, const parser::ast::ThriftType& key_type, Make&& make) {
  using Kind = parser::ast::ThriftType::Kind;
  namespace json = protocol::json;
  switch (key_type.kind()) {
    case Kind::Bool:
      return make.boolean(text == "1" || text == "true");
    case Kind::Byte:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64:
      return make.integer(key_type.kind(), json::parse_decimal_int<std::int64_t>(text).value_or(0));
    case Kind::Double:
      return make.real(json::parse_decimal_double(text).value_or(0.0));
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
