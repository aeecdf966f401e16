#pragma once
// The declaration parser behind parse_document: one pass over the tokens,
// no backtracking. Names resolve only against declarations seen earlier in
// the same text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parser/ast.hpp"
#include "parser/inheritance.hpp"
#include "parser/parse_error.hpp"
#include "parser/token.hpp"
#include "support/expected.hpp"

// Propagates the error of an Expected, or binds its value to `var`.
#define KORVANE_PARSE_TRY(var, expr)                                                  \
  auto var##_result_ = (expr);                                                        \
  if (!var##_result_) return ::korvane::Unexpected(std::move(var##_result_).error()); \
  auto var = std::move(var##_result_).value()

#define KORVANE_PARSE_CHECK(expr)                                                       \
  do {                                                                                  \
    auto check_result_ = (expr);                                                        \
    if (!check_result_) return ::korvane::Unexpected(std::move(check_result_).error()); \
  } while (0)

namespace korvane::parser {

// Container types nest at most this deep, typedefs expanded; deeper input is
// a Syntax error rather than a stack overflow in whatever walks the type.
// Default values follow their declared type, so this bounds them too.
inline constexpr int kMaxTypeNesting = 256;
// Bound on a type written out in full (nodes plus name bytes, typedefs
// expanded). Typedefs share subtrees, so without it `typedef map<T, T> T`
// repeated a few dozen times makes a type whose text has no end.
inline constexpr std::uint64_t kMaxTypeSize = std::uint64_t{1} << 20;

namespace detail {
// `a.b.c` from its parts; a dotted path always has at least one.
inline std::string join_path(const std::vector<std::string>& parts) {
  std::string joined = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) (joined += '.') += parts[i];
  return joined;
}
}  // namespace detail

// A type with the measures the bounds above apply to.
struct ParsedType {
  ParsedType(ast::ThriftType t = {}, int h = 0, std::uint64_t s = 1,
             std::shared_ptr<const ast::ThriftType> e = nullptr)
      : type(std::move(t)), height(h), size(s), enums(std::move(e)) {}

  ast::ThriftType type;
  int height = 0;          // container levels
  std::uint64_t size = 1;  // nodes plus name bytes, typedefs expanded
  // IDL files only: the same type with each enum as Struct(<enum's key>),
  // when the type holds an enum; enum members in values are looked up there.
  std::shared_ptr<const ast::ThriftType> enums;
};

class Parser {
 public:
  using Token = lexer::Token;
  using Kind = Token::Kind;
  template <class T>
  using Result = Expected<T, ParseError>;
  using Status = Expected<void, ParseError>;

  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<ast::ThriftDocument> parse_document() &&;

 private:
  // Token primitives.
  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool next_is(Kind kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }
  bool next_is_keyword(std::string_view word) const {
    return next_is(Kind::Keyword) && tokens_[pos_].text == word;
  }
  bool consume_if(Kind kind) {
    if (!next_is(kind)) return false;
    ++pos_;
    return true;
  }
  Result<Token> consume();
  Result<Token> expect(Kind kind);
  // A Keyword or Identifier token's text.
  Result<std::string> expect_word();
  Status skip_annotations();
  Result<std::vector<std::string>> dotted_path(std::string first);
  // The last part of the `extends` path, or nothing without `extends`.
  Result<std::optional<std::string>> optional_extends();

  // Declarations.
  Status parse_include();
  Status parse_namespace();
  Status parse_typedef();
  Status parse_const();
  Status parse_enum();
  Status parse_struct();
  Status parse_service();
  Result<ast::ThriftMethod> parse_method();
  Result<std::vector<ast::ThriftField>> parse_field_list(Kind closing);
  Result<ast::ThriftField> parse_field();
  Result<ast::ThriftType> parse_type();
  Result<ParsedType> parse_type_expr(int depth);

  // Default values (default_value.cpp).
  Result<ast::ThriftValue> parse_default(const ast::ThriftType& type);
  Result<std::int64_t> parse_integer_default();
  Result<ast::ValueList> parse_default_sequence(const ast::ThriftType& element);
  Result<ast::ValuePairs> parse_default_map(const ast::ThriftType& key, const ast::ThriftType& value);
  // Parses a default of `type`; on failure drops the error, skips the whole
  // value from its first token and yields nothing.
  std::optional<ast::ThriftValue> parse_default_or_skip(const ast::ThriftType& type);
  void skip_default_value();

  // Inheritance (inheritance.cpp).
  Result<std::vector<ast::ThriftField>> merge_struct_parent(const std::optional<std::string>& parent,
                                                            std::vector<ast::ThriftField> own);
  Result<std::vector<ast::ThriftMethod>> merge_service_parent(const std::optional<std::string>& parent,
                                                              std::vector<ast::ThriftMethod> own);

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  // Every typedef and every enum name (as I32) declared so far.
  std::unordered_map<std::string, ParsedType> typedefs_;
  InheritanceBudget inherited_;
  // The document doubles as the enum value, struct and service tables: each
  // holds exactly the declarations completed so far, later ones replacing
  // earlier ones of the same name.
  ast::ThriftDocument document_;
};

}  // namespace korvane::parser
