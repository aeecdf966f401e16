/*
 * Turns IDL text into a document model in one forward pass: parse_document tokenizes, then Parser
 * dispatches on each top-level keyword to a declaration parser that consumes that declaration's
 * tokens and records it in document_, or in typedefs_ for typedefs and enum names. Every step
 * yields a Result or Status, and the TRY and CHECK macros return the first error unchanged, so
 * parsing stops there. A declaration is registered only once complete, so type names resolve only
 * against earlier declarations.
 */
#include "parser/parser.hpp"

#include "parser/lexer.hpp"
#include "parser/parser_impl.hpp"

namespace korvane::parser {

using ast::ThriftType;

Expected<ast::ThriftDocument, ParseError> parse_document(std::string_view text) {
  auto tokens = lexer::tokenize(text);
  if (!tokens) return Unexpected(std::move(tokens).error());
  return Parser(std::move(tokens).value()).parse_document();
}

// ---------------------------------------------------------------------------
// Token primitives

// Tokens are moved out as they are consumed: the parser never looks back.
Parser::Result<Parser::Token> Parser::consume() {
  // Running past the last token is an EndOfInput error, which is what any declaration cut off
  // part-way reports.
  if (pos_ >= tokens_.size()) return Unexpected(ParseError::end_of_input());
  return std::move(tokens_[pos_++]);
}

Parser::Result<Parser::Token> Parser::expect(Kind kind) {
  KORVANE_PARSE_TRY(token, consume());
  // The wrong token is moved into the error so that its display names it.
  if (token.kind != kind) return Unexpected(ParseError::unexpected(std::move(token)));
  return token;
}

Parser::Result<std::string> Parser::expect_word() {
  KORVANE_PARSE_TRY(token, consume());
  if (token.kind != Kind::Keyword && token.kind != Kind::Identifier)
    return Unexpected(ParseError::unexpected(std::move(token)));
  return std::move(token.text);
}

// Annotations `( ... )` are dropped; only parentheses count for nesting.
Parser::Status Parser::skip_annotations() {
  // Several groups in a row are skipped. For `(a (b) c)` depth goes 1, 2, 1, 0; an unclosed group
  // fails with EndOfInput from consume.
  while (consume_if(Kind::LeftParen)) {
    std::size_t depth = 1;
    while (depth > 0) {
      KORVANE_PARSE_TRY(token, consume());
      if (token.kind == Kind::LeftParen) ++depth;
      if (token.kind == Kind::RightParen) --depth;
    }
  }
  return {};
}

// Holds `first` plus one part per `.word`: `a.b.c` gives {"a", "b", "c"}; a dot followed by a
// non-word fails.
Parser::Result<std::vector<std::string>> Parser::dotted_path(std::string first) {
  std::vector<std::string> parts;
  parts.push_back(std::move(first));
  while (consume_if(Kind::Dot)) {
    KORVANE_PARSE_TRY(part, expect_word());
    parts.push_back(std::move(part));
  }
  return parts;
}

Parser::Result<std::optional<std::string>> Parser::optional_extends() {
  if (!next_is_keyword("extends")) return std::optional<std::string>();
  ++pos_;
  KORVANE_PARSE_TRY(first, expect_word());
  KORVANE_PARSE_TRY(parts, dotted_path(std::move(first)));
  // Only the last part is kept: `extends shared.Base` gives "Base".
  return std::optional<std::string>(std::move(parts.back()));
}

// ---------------------------------------------------------------------------
// Top level

Parser::Result<ast::ThriftDocument> Parser::parse_document() && {
  while (const Token* token = peek()) {
    Status status;
    // Non-keyword tokens map to an empty word so they fall through to the skipping branch.
    const std::string_view word = token->kind == Kind::Keyword ? std::string_view(token->text) : "";
    if (word == "include") {
      status = parse_include();
    } else if (word == "namespace") {
      status = parse_namespace();
    } else if (word == "typedef") {
      status = parse_typedef();
    } else if (word == "const") {
      status = parse_const();
    } else if (word == "enum") {
      status = parse_enum();
    } else if (word == "struct" || word == "union" || word == "exception") {
      status = parse_struct();
    } else if (word == "service") {
      status = parse_service();
    } else {
      ++pos_;  // anything else at the top level is dropped unread
    }
    // A default-constructed Status is success, so the skipping branch never ends the loop.
    if (!status) return Unexpected(std::move(status).error());
  }
  // The document is moved out, which is why this member is callable only on an rvalue Parser.
  return std::move(document_);
}

// ---------------------------------------------------------------------------
// Declarations

Parser::Status Parser::parse_include() {
  // The dispatcher has only peeked at the keyword; each declaration parser steps over it first.
  ++pos_;
  KORVANE_PARSE_TRY(path, expect(Kind::String));
  consume_if(Kind::Semicolon);
  document_.includes.push_back(std::move(path.text));
  return {};
}

Parser::Status Parser::parse_namespace() {
  ++pos_;
  KORVANE_PARSE_TRY(scope, consume());
  if (scope.kind == Kind::Asterisk) {
    scope.text = "*";
  } else if (scope.kind != Kind::Keyword && scope.kind != Kind::Identifier) {
    return Unexpected(ParseError::unexpected(std::move(scope)));
  }
  KORVANE_PARSE_TRY(name, consume());
  // The name may also be a quoted String; it and any dotted continuation are joined, so `namespace
  // py a.b` maps "py" to "a.b", replacing an earlier entry for that scope.
  if (name.kind != Kind::Keyword && name.kind != Kind::Identifier && name.kind != Kind::String)
    return Unexpected(ParseError::unexpected(std::move(name)));
  KORVANE_PARSE_TRY(parts, dotted_path(std::move(name.text)));
  consume_if(Kind::Semicolon);
  document_.namespaces[std::move(scope.text)] = detail::join_path(parts);
  return {};
}

Parser::Status Parser::parse_typedef() {
  ++pos_;
  // parse_type_expr keeps the height and size measures, so every later use of the name is bounded
  // as if written out in full.
  KORVANE_PARSE_TRY(type, parse_type_expr(0));
  KORVANE_PARSE_TRY(name, expect(Kind::Identifier));
  consume_if(Kind::Semicolon);
  // Inserted only after its type is parsed, so a typedef cannot refer to itself; a repeated name
  // replaces the earlier one.
  typedefs_.insert_or_assign(std::move(name.text), std::move(type));
  return {};
}

// Constants are checked for shape and dropped; a bad value is skipped.
Parser::Status Parser::parse_const() {
  ++pos_;
  KORVANE_PARSE_TRY(type, parse_type());
  KORVANE_PARSE_CHECK(expect(Kind::Identifier));
  // The parsed value is discarded; the declared type only drives how the value is read or skipped.
  if (consume_if(Kind::Equal)) parse_default_or_skip(type);
  consume_if(Kind::Semicolon);
  return {};
}

Parser::Status Parser::parse_enum() {
  ++pos_;
  KORVANE_PARSE_TRY(name, expect(Kind::Identifier));
  KORVANE_PARSE_CHECK(expect(Kind::LeftBrace));
  ast::ThriftEnum record{name.text, {}};
  // Values without `=` count on from the previous one: `A, B = 5, C` gives A 0, B 5, C 6.
  std::int32_t counter = 0;
  while (peek() && !next_is(Kind::RightBrace)) {
    KORVANE_PARSE_TRY(token, consume());
    if (token.kind == Kind::Comma || token.kind == Kind::Semicolon) continue;
    if (token.kind != Kind::Identifier) return Unexpected(ParseError::unexpected(std::move(token)));
    std::int32_t value = counter;
    if (consume_if(Kind::Equal)) {
      KORVANE_PARSE_TRY(number, expect(Kind::Number));
      // Only the low 32 bits are kept: 4294967295 becomes -1.
      value = static_cast<std::int32_t>(static_cast<std::uint32_t>(number.number));
    }
    record.values.insert_or_assign(std::move(token.text), value);
    if (!consume_if(Kind::Comma)) consume_if(Kind::Semicolon);
    // Incremented as unsigned, so after 2147483647 the next implicit value wraps to -2147483648
    // rather than overflowing.
    counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1u);
  }
  KORVANE_PARSE_CHECK(expect(Kind::RightBrace));
  KORVANE_PARSE_CHECK(skip_annotations());
  consume_if(Kind::Semicolon);
  // Registering the enum name as an i32 typedef lets fields of the enum type resolve; it replaces
  // any earlier typedef of that name.
  typedefs_.insert_or_assign(name.text, ParsedType{ThriftType(ThriftType::Kind::I32)});
  document_.enums.insert_or_assign(std::move(name.text), std::move(record));
  return {};
}

// struct, union and exception produce the same record.
Parser::Status Parser::parse_struct() {
  ++pos_;
  KORVANE_PARSE_TRY(name, expect(Kind::Identifier));
  KORVANE_PARSE_TRY(parent, optional_extends());
  KORVANE_PARSE_CHECK(skip_annotations());
  KORVANE_PARSE_CHECK(expect(Kind::LeftBrace));
  KORVANE_PARSE_TRY(fields, parse_field_list(Kind::RightBrace));
  KORVANE_PARSE_CHECK(skip_annotations());
  // Parent fields are merged in before the record is stored; an error there fails the whole parse.
  KORVANE_PARSE_TRY(merged, merge_struct_parent(parent, std::move(fields)));
  document_.structs.insert_or_assign(name.text, ast::ThriftStruct{name.text, std::move(merged)});
  return {};
}

Parser::Status Parser::parse_service() {
  ++pos_;
  KORVANE_PARSE_TRY(name, expect(Kind::Identifier));
  KORVANE_PARSE_TRY(parent, optional_extends());
  KORVANE_PARSE_CHECK(skip_annotations());
  KORVANE_PARSE_CHECK(expect(Kind::LeftBrace));
  std::vector<ast::ThriftMethod> methods;
  // The loop also stops when tokens run out, so a missing `}` fails in the expect below with
  // EndOfInput.
  while (peek() && !next_is(Kind::RightBrace)) {
    KORVANE_PARSE_TRY(method, parse_method());
    methods.push_back(std::move(method));
  }
  KORVANE_PARSE_CHECK(expect(Kind::RightBrace));
  KORVANE_PARSE_CHECK(skip_annotations());
  KORVANE_PARSE_TRY(merged, merge_service_parent(parent, std::move(methods)));
  document_.services.insert_or_assign(name.text, ast::ThriftService{name.text, std::move(merged)});
  return {};
}

Parser::Result<ast::ThriftMethod> Parser::parse_method() {
  ast::ThriftMethod method;
  if (next_is_keyword("oneway")) {
    ++pos_;
    method.oneway = true;
  }
  KORVANE_PARSE_TRY(return_type, parse_type());
  method.return_type = std::move(return_type);
  KORVANE_PARSE_TRY(name, expect(Kind::Identifier));
  method.name = std::move(name.text);
  KORVANE_PARSE_CHECK(expect(Kind::LeftParen));
  KORVANE_PARSE_TRY(arguments, parse_field_list(Kind::RightParen));
  method.arguments = std::move(arguments);
  if (next_is_keyword("throws")) {
    ++pos_;
    KORVANE_PARSE_CHECK(expect(Kind::LeftParen));
    KORVANE_PARSE_TRY(exceptions, parse_field_list(Kind::RightParen));
    method.exceptions = std::move(exceptions);
  }
  KORVANE_PARSE_CHECK(skip_annotations());
  // At most one separator is taken after a method, a comma before a semicolon.
  if (!consume_if(Kind::Comma)) consume_if(Kind::Semicolon);
  return method;
}

// Fields up to and including `closing`, each optionally followed by a comma.
Parser::Result<std::vector<ast::ThriftField>> Parser::parse_field_list(Kind closing) {
  std::vector<ast::ThriftField> fields;
  while (peek() && !next_is(closing)) {
    KORVANE_PARSE_TRY(field, parse_field());
    fields.push_back(std::move(field));
    // Commas between fields are optional; a trailing semicolon is consumed by parse_field itself.
    consume_if(Kind::Comma);
  }
  KORVANE_PARSE_CHECK(expect(closing));
  return fields;
}

Parser::Result<ast::ThriftField> Parser::parse_field() {
  ast::ThriftField field;
  // Every field needs a numeric id: `i32 a` without `1:` is an unexpected-token error.
  KORVANE_PARSE_TRY(id, expect(Kind::Number));
  // Ids outside 16 bits keep their low 16 bits.
  field.id = static_cast<std::int16_t>(static_cast<std::uint16_t>(id.number));
  KORVANE_PARSE_CHECK(expect(Kind::Colon));
  // `optional` is consumed with no effect, leaving required false, the same as no qualifier.
  if (next_is_keyword("required")) {
    ++pos_;
    field.required = true;
  } else if (next_is_keyword("optional")) {
    ++pos_;
  }
  KORVANE_PARSE_TRY(type, parse_type());
  field.field_type = std::move(type);
  // Annotations are accepted both between type and name and after the name or default.
  KORVANE_PARSE_CHECK(skip_annotations());
  KORVANE_PARSE_TRY(name, expect(Kind::Identifier));
  field.name = std::move(name.text);
  // A malformed default is skipped and leaves default_value empty instead of failing the field.
  if (consume_if(Kind::Equal)) field.default_value = parse_default_or_skip(field.field_type);
  KORVANE_PARSE_CHECK(skip_annotations());
  consume_if(Kind::Semicolon);
  return field;
}

}  // namespace korvane::parser
