// Default values of fields and constants, parsed against the declared type.
// A default that does not fit is dropped, and the whole value is skipped from
// its first token, so that a failure inside brackets never leaves the parser
// inside the literal.

#include "parser/parser_impl.hpp"

namespace korvane::parser {

using ast::ThriftType;
using ast::ThriftValue;

std::optional<ThriftValue> Parser::parse_default_or_skip(const ThriftType& type) {
  const std::size_t start = pos_;
  auto value = parse_default(type);
  if (value) return std::move(value).value();
  pos_ = start;
  skip_default_value();
  return std::nullopt;
}

Parser::Result<ThriftValue> Parser::parse_default(const ThriftType& type) {
  using K = ThriftType::Kind;
  switch (type.kind()) {
    case K::Bool: {
      KORVANE_PARSE_TRY(token, consume());
      if (token.kind == Kind::Number) return ThriftValue::make_bool(token.number != 0);
      if ((token.kind == Kind::Identifier || token.kind == Kind::Keyword) &&
          (token.text == "true" || token.text == "false"))
        return ThriftValue::make_bool(token.text == "true");
      return Unexpected(ParseError::unexpected(std::move(token)));
    }
    case K::Byte:
    case K::I16:
    case K::I32:
    case K::I64:
    case K::Double: {
      // Narrow types keep the low bits of the literal, as the wire would.
      KORVANE_PARSE_TRY(n, parse_integer_default());
      const auto bits = static_cast<std::uint64_t>(n);
      switch (type.kind()) {
        case K::Byte:
          return ThriftValue::make_byte(static_cast<std::int8_t>(static_cast<std::uint8_t>(bits)));
        case K::I16:
          return ThriftValue::make_i16(static_cast<std::int16_t>(static_cast<std::uint16_t>(bits)));
        case K::I32:
          return ThriftValue::make_i32(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)));
        case K::I64:
          return ThriftValue::make_i64(n);
        default:
          return ThriftValue::make_double(static_cast<double>(n));
      }
    }
    case K::String: {
      KORVANE_PARSE_TRY(token, consume());
      if (token.kind != Kind::String && token.kind != Kind::Identifier && token.kind != Kind::Keyword)
        return Unexpected(ParseError::unexpected(std::move(token)));
      return ThriftValue::make_string(std::move(token.text));
    }
    case K::Binary: {
      KORVANE_PARSE_TRY(token, expect(Kind::String));
      return ThriftValue::make_binary(std::move(token.text));
    }
    case K::List:
    case K::Set: {
      KORVANE_PARSE_TRY(elements, parse_default_sequence(type.element()));
      return type.is(K::List) ? ThriftValue::make_list(std::move(elements))
                              : ThriftValue::make_set(std::move(elements));
    }
    case K::Map: {
      KORVANE_PARSE_TRY(pairs, parse_default_map(type.key(), type.value()));
      return ThriftValue::make_map(std::move(pairs));
    }
    case K::Struct:
      // Struct literals are not interpreted: only their extent is found.
      skip_default_value();
      return ThriftValue::make_struct(ast::StructValue{type.name(), {}});
  }
  return Unexpected(ParseError::end_of_input());
}

// A number, or `Enum.MEMBER` of an enum declared earlier.
Parser::Result<std::int64_t> Parser::parse_integer_default() {
  KORVANE_PARSE_TRY(token, consume());
  if (token.kind == Kind::Number) return token.number;
  if (token.kind != Kind::Identifier && token.kind != Kind::Keyword)
    return Unexpected(ParseError::unexpected(std::move(token)));
  KORVANE_PARSE_TRY(parts, dotted_path(std::move(token.text)));
  if (parts.size() == 2) {
    if (auto e = document_.enums.find(parts[0]); e != document_.enums.end()) {
      if (auto m = e->second.values.find(parts[1]); m != e->second.values.end())
        return std::int64_t{m->second};
    }
  }
  return Unexpected(ParseError::syntax("Unknown numeric default value: " + detail::join_path(parts)));
}

// `[a, b; c]`: elements separated by an optional comma or semicolon.
Parser::Result<ast::ValueList> Parser::parse_default_sequence(const ThriftType& element) {
  KORVANE_PARSE_CHECK(expect(Kind::LeftBracket));
  ast::ValueList elements;
  while (const Token* next = peek()) {
    if (next->kind == Kind::RightBracket) break;
    const std::size_t start = pos_;
    KORVANE_PARSE_TRY(value, parse_default(element));
    // A struct-typed element is a skip, which consumes nothing in front of
    // `)` or `}`; without this check the loop would never end.
    if (pos_ == start) return Unexpected(ParseError::unexpected(*next));
    elements.push_back(std::move(value));
    if (!consume_if(Kind::Comma)) consume_if(Kind::Semicolon);
  }
  KORVANE_PARSE_CHECK(expect(Kind::RightBracket));
  return elements;
}

Parser::Result<ast::ValuePairs> Parser::parse_default_map(const ThriftType& key, const ThriftType& value) {
  KORVANE_PARSE_CHECK(expect(Kind::LeftBrace));
  ast::ValuePairs pairs;
  while (peek() && !next_is(Kind::RightBrace)) {
    KORVANE_PARSE_TRY(k, parse_default(key));
    KORVANE_PARSE_CHECK(expect(Kind::Colon));
    KORVANE_PARSE_TRY(v, parse_default(value));
    pairs.emplace_back(std::move(k), std::move(v));
    if (!consume_if(Kind::Comma)) consume_if(Kind::Semicolon);
  }
  KORVANE_PARSE_CHECK(expect(Kind::RightBrace));
  return pairs;
}

// Consumes one value of unknown shape: a run of names, strings and
// punctuation, with bracketed groups taken whole. Stops in front of a
// Number or Keyword at depth 0, which is how it finds the next field's id.
// Depth is counted, not recursed, so any nesting is safe.
void Parser::skip_default_value() {
  const Token* first = peek();
  if (!first || first->kind == Kind::Comma || first->kind == Kind::Semicolon ||
      first->kind == Kind::RightParen || first->kind == Kind::RightBrace)
    return;
  std::size_t parens = 0, braces = 0, brackets = 0;
  const auto open = [&](Kind kind) {
    if (kind == Kind::LeftParen) ++parens;
    if (kind == Kind::LeftBrace) ++braces;
    if (kind == Kind::LeftBracket) ++brackets;
  };
  open(tokens_[pos_++].kind);
  while (pos_ < tokens_.size()) {
    const Kind kind = tokens_[pos_].kind;
    if (parens > 0 || braces > 0 || brackets > 0) {
      ++pos_;
      open(kind);
      if (kind == Kind::RightParen && parens > 0) --parens;
      if (kind == Kind::RightBrace && braces > 0) --braces;
      if (kind == Kind::RightBracket && brackets > 0) --brackets;
      continue;
    }
    switch (kind) {
      case Kind::Identifier:
      case Kind::String:
      case Kind::LessThan:
      case Kind::GreaterThan:
      case Kind::Colon:
      case Kind::Equal:
      case Kind::Dot:
      case Kind::Asterisk:
      case Kind::RightBracket:
        ++pos_;
        break;
      case Kind::LeftParen:
      case Kind::LeftBrace:
      case Kind::LeftBracket:
        ++pos_;
        open(kind);
        break;
      default:
        return;  // Keyword, Number, Comma, Semicolon, RightParen, RightBrace
    }
  }
}

}  // namespace korvane::parser
