// Type expressions: base types, containers, and named types resolved against
// the typedefs (and enums) declared so far.

#include <algorithm>

#include "parser/parser_impl.hpp"

namespace korvane::parser {

using ast::ThriftType;

namespace {

ParseError too_deep() {
  return ParseError::syntax("Type nesting deeper than " + std::to_string(kMaxTypeNesting) + " levels");
}

ParseError too_large() {
  return ParseError::syntax("Type expression larger than " + std::to_string(kMaxTypeSize) +
                            " nodes and name bytes");
}

// Measures a container from its elements; fails past the bounds.
Expected<ParsedType, ParseError> container(ThriftType type, const ParsedType& a, const ParsedType* b) {
  const int height = 1 + std::max(a.height, b ? b->height : 0);
  const std::uint64_t size = 1 + a.size + (b ? b->size : 0);
  if (height > kMaxTypeNesting) return Unexpected(too_deep());
  if (size > kMaxTypeSize) return Unexpected(too_large());
  return ParsedType{std::move(type), height, size};
}

}  // namespace

Parser::Result<ThriftType> Parser::parse_type() {
  KORVANE_PARSE_TRY(parsed, parse_type_expr(0));
  return std::move(parsed.type);
}

Parser::Result<ParsedType> Parser::parse_type_expr(int depth) {
  // Checked before recursing: the measures below only exist afterwards.
  if (depth > kMaxTypeNesting) return Unexpected(too_deep());
  KORVANE_PARSE_TRY(token, expect(Kind::Identifier));
  const std::string& word = token.text;
  using K = ThriftType::Kind;
  if (word == "bool") return ParsedType{ThriftType(K::Bool)};
  // `i8` is the current name of the byte type, `byte` its older alias.
  if (word == "byte" || word == "i8") return ParsedType{ThriftType(K::Byte)};
  if (word == "i16") return ParsedType{ThriftType(K::I16)};
  if (word == "i32") return ParsedType{ThriftType(K::I32)};
  if (word == "i64") return ParsedType{ThriftType(K::I64)};
  if (word == "double") return ParsedType{ThriftType(K::Double)};
  if (word == "string") return ParsedType{ThriftType(K::String)};
  if (word == "binary") return ParsedType{ThriftType(K::Binary)};
  if (word == "list" || word == "set") {
    KORVANE_PARSE_CHECK(expect(Kind::LessThan));
    KORVANE_PARSE_TRY(element, parse_type_expr(depth + 1));
    KORVANE_PARSE_CHECK(expect(Kind::GreaterThan));
    ThriftType type = word == "list" ? ThriftType::list(element.type) : ThriftType::set(element.type);
    return container(std::move(type), element, nullptr);
  }
  if (word == "map") {
    KORVANE_PARSE_CHECK(expect(Kind::LessThan));
    KORVANE_PARSE_TRY(key, parse_type_expr(depth + 1));
    KORVANE_PARSE_CHECK(expect(Kind::Comma));
    KORVANE_PARSE_TRY(value, parse_type_expr(depth + 1));
    KORVANE_PARSE_CHECK(expect(Kind::GreaterThan));
    return container(ThriftType::map(key.type, value.type), key, &value);
  }
  KORVANE_PARSE_TRY(parts, dotted_path(std::move(token.text)));
  // A qualified name falls back to its last part: `shared.Point` finds a
  // local typedef `Point`.
  std::string joined = detail::join_path(parts);
  if (auto it = typedefs_.find(joined); it != typedefs_.end()) return it->second;
  if (auto it = typedefs_.find(parts.back()); it != typedefs_.end()) return it->second;
  const std::uint64_t size = 1 + joined.size();
  if (size > kMaxTypeSize) return Unexpected(too_large());
  return ParsedType{ThriftType::named(std::move(joined)), 0, size};
}

}  // namespace korvane::parser
