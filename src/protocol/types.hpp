#pragma once
// The vocabulary the three wire protocols share: type codes, message types
// and the header records passed between a protocol and its caller.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "parser/ast.hpp"

namespace korvane::protocol {

// One unsigned byte on every protocol. 5, 7, 9 and 16+ are not types.
enum class TType : std::uint8_t {
  Stop = 0,
  Void = 1,
  Bool = 2,
  Byte = 3,
  Double = 4,
  I16 = 6,
  I32 = 8,
  I64 = 10,
  String = 11,
  Struct = 12,
  Map = 13,
  Set = 14,
  List = 15,
};

// What a struct field header may carry (Void accepted, Stop handled apart).
constexpr bool is_field_type(std::uint8_t code) noexcept {
  return code >= 1 && code <= 15 && code != 5 && code != 7 && code != 9;
}
// What list, set and map headers may carry: the field types plus Stop.
constexpr bool is_element_type(std::uint8_t code) noexcept { return code == 0 || is_field_type(code); }

// A wire type code as a word for messages: "i32", "struct"; "type 7" for
// a code that is no type.
inline std::string wire_type_name(std::uint8_t code) {
  switch (code) {
    case 2:
      return "bool";
    case 3:
      return "byte";
    case 4:
      return "double";
    case 6:
      return "i16";
    case 8:
      return "i32";
    case 10:
      return "i64";
    case 11:
      return "string";
    case 12:
      return "struct";
    case 13:
      return "map";
    case 14:
      return "set";
    case 15:
      return "list";
    default:
      return "type " + std::to_string(code);
  }
}

enum class MessageType : std::uint8_t { Call = 1, Reply = 2, Exception = 3, Oneway = 4 };

struct MessageHeader {
  std::string name;
  std::uint8_t message_type = 0;
  std::int32_t sequence_number = 0;
};

struct FieldHeader {
  std::optional<std::string> name;  // no reader fills it
  std::uint8_t field_type = 0;      // 0: end of struct
  std::int16_t id = 0;
};

struct ListHeader {
  std::uint8_t element_type = 0;
  std::int32_t size = 0;
};

struct MapHeader {
  std::uint8_t key_type = 0;
  std::uint8_t value_type = 0;
  std::int32_t size = 0;
};

// Type code of a declared type; any named type is a struct.
constexpr std::uint8_t type_code(parser::ast::ThriftType::Kind kind) noexcept {
  using K = parser::ast::ThriftType::Kind;
  switch (kind) {
    case K::Bool:
      return 2;
    case K::Byte:
      return 3;
    case K::I16:
      return 6;
    case K::I32:
      return 8;
    case K::I64:
      return 10;
    case K::Double:
      return 4;
    case K::String:
    case K::Binary:
      return 11;
    case K::List:
      return 15;
    case K::Set:
      return 14;
    case K::Map:
      return 13;
    case K::Struct:
      return 12;
  }
  return 12;
}
inline std::uint8_t type_code(const parser::ast::ThriftType& type) noexcept { return type_code(type.kind()); }

namespace detail {
// Every value kind has the number of the type kind of the same name.
constexpr bool value_kinds_match_type_kinds() {
  using V = parser::ast::ThriftValue::Kind;
  using T = parser::ast::ThriftType::Kind;
  constexpr std::pair<V, T> same[] = {{V::Bool, T::Bool},     {V::Byte, T::Byte},     {V::I16, T::I16},
                                      {V::I32, T::I32},       {V::I64, T::I64},       {V::Double, T::Double},
                                      {V::String, T::String}, {V::Binary, T::Binary}, {V::List, T::List},
                                      {V::Set, T::Set},       {V::Map, T::Map},       {V::Struct, T::Struct}};
  for (const auto& [v, t] : same)
    if (static_cast<int>(v) != static_cast<int>(t)) return false;
  return true;
}
}  // namespace detail

// The same mapping for a value when no schema is at hand, through the type
// kind of the same name.
static_assert(detail::value_kinds_match_type_kinds(), "ThriftValue::Kind and ThriftType::Kind must line up");
constexpr std::uint8_t type_code(parser::ast::ThriftValue::Kind kind) noexcept {
  return type_code(static_cast<parser::ast::ThriftType::Kind>(kind));
}
inline std::uint8_t type_code(const parser::ast::ThriftValue& value) noexcept {
  return type_code(value.kind());
}

}  // namespace korvane::protocol
