/*
 * Tests the text renderings the parser uses for debugging and errors: string quoting with escapes,
 * double formatting, and the debug text of tokens, parse errors, types, values and AST records.
 * Each test compares exact strings, so any change to spacing, quoting or number format shows up
 * here.
 */
#include "parser/debug_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "parser/parse_error.hpp"
#include "parser/token.hpp"

namespace korvane::parser {
namespace {

using ast::ThriftType;
using ast::ThriftValue;
using lexer::Token;

TEST(DebugText, Quoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 'single'", "\"plain 'single'\""},
      {"\"\\\n\r\t", "\"\\\"\\\\\\n\\r\\t\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\u0085\u00a0\u2028\u200b\ue000", "\"\\u{85}\\u{a0}\\u{2028}\\u{200b}\\u{e000}\""},
      {"\U0010FFFF\U000E0001", "\"\\u{10ffff}\\u{e0001}\""},  // unassigned, format
      {"é中😀", "\"é中😀\""},
      {"e\u0301", "\"e\\u{301}\""},                                  // combining mark
      {"\xff\xc3", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // not UTF-8
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted(text), expected) << text;
}

// Plain decimal runs from 1e-4 up to below 1e16, with exponent form on either side and no plus
// sign or padding; the output always has a fractional part or an exponent, keeps the sign of -0.0,
// and uses the shortest digits that read back as the same double (0.1, not its full binary
// expansion).
TEST(DebugText, FormatDouble) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {-2.5e300, "-2.5e300"},
      {1e-4, "0.0001"},
      {0.000123, "0.000123"},
      {9.99e-5, "9.99e-5"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_double(value), expected) << expected;
}

// Kinds with a payload print it in parentheses, with text escaped as in quoted; other kinds print
// their bare name.
TEST(DebugText, Tokens) {
  const std::pair<Token, std::string> cases[] = {
      {Token{Token::Kind::Number, {}, -7}, "Number(-7)"},
      {Token{Token::Kind::String, "a\\b", 0}, "String(\"a\\\\b\")"},
      {Token{Token::Kind::String, "a\nb", 0}, "String(\"a\\nb\")"},
      {Token{Token::Kind::Keyword, "struct", 0}, "Keyword(\"struct\")"},
      {Token{Token::Kind::Identifier, "Foo", 0}, "Identifier(\"Foo\")"},
      {Token{Token::Kind::Comma, {}, 0}, "Comma"},
      {Token{Token::Kind::Asterisk, {}, 0}, "Asterisk"},
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(debug_text(token), expected);
}

// display puts a fixed prefix before the detail, and end of input has no detail.
TEST(DebugText, ParseErrors) {
  EXPECT_EQ(ParseError::unexpected(Token{Token::Kind::Identifier, "Foo", 0}).display(),
            "Unexpected token: Identifier(\"Foo\")");
  EXPECT_EQ(ParseError::unexpected(Token{Token::Kind::Comma, {}, 0}).display(), "Unexpected token: Comma");
  EXPECT_EQ(ParseError::syntax("Unknown parent struct: Base").display(),
            "Syntax error: Unknown parent struct: Base");
  EXPECT_EQ(ParseError::end_of_input().display(), "End of input");
}

// A named type prints as Struct with its dotted name kept whole.
TEST(DebugText, TypesValuesAndRecords) {
  using K = ThriftType::Kind;
  EXPECT_EQ(
      debug_text(ThriftType::map(ThriftType(K::String), ThriftType::list(ThriftType::named("shared.Point")))),
      "Map(String, List(Struct(\"shared.Point\")))");
  EXPECT_EQ(debug_text(ThriftType::set(ThriftType(K::Binary))), "Set(Binary)");

  ast::StructValue point{"Point", {}};
  point.fields.set("x", ThriftValue::make_i32(1));
  // Sets print duplicates as given, binary prints each byte as an unsigned decimal, and a struct's
  // name prints as Some(...) or None.
  const std::pair<ThriftValue, std::string> values[] = {
      {ThriftValue::make_double(3), "Double(3.0)"},
      {ThriftValue::make_double(1e16), "Double(1e16)"},
      {ThriftValue::make_bool(true), "Bool(true)"},
      {ThriftValue::make_byte(-128), "Byte(-128)"},
      {ThriftValue::make_i64(std::numeric_limits<std::int64_t>::min()), "I64(-9223372036854775808)"},
      {ThriftValue::make_binary("hi\xff"), "Binary([104, 105, 255])"},
      {ThriftValue::make_set({ThriftValue::make_i16(2), ThriftValue::make_i16(2)}), "Set([I16(2), I16(2)])"},
      {ThriftValue::make_list({}), "List([])"},
      {ThriftValue::make_map({{ThriftValue::make_string("a"), ThriftValue::make_i32(1)}}),
       "Map([(String(\"a\"), I32(1))])"},
      {ThriftValue::make_struct(point), "Struct { name: Some(\"Point\"), fields: {\"x\": I32(1)} }"},
      {ThriftValue::make_struct({}), "Struct { name: None, fields: {} }"},
  };
  for (const auto& [value, expected] : values) EXPECT_EQ(debug_text(value), expected);

  const ast::ThriftField count{2, "count", true, ThriftType(K::I32), ThriftValue::make_i32(5), nullptr};
  EXPECT_EQ(
      debug_text(count),
      "ThriftField { id: 2, name: \"count\", required: true, field_type: I32, default_value: Some(I32(5)) }");
  const ast::ThriftStruct record{"Point", {count}};
  EXPECT_EQ(debug_text(record),
            "ThriftStruct { name: \"Point\", fields: [ThriftField { id: 2, name: \"count\", required: true, "
            "field_type: I32, default_value: Some(I32(5)) }] }");
  // An empty field list prints as a bare pair of brackets.
  EXPECT_EQ(debug_text(std::span<const ast::ThriftField>()), "[]");
  // Enum values print as a map from name to number.
  EXPECT_EQ(debug_text(ast::ThriftEnum{"E", {{"A", -1}}}), "ThriftEnum { name: \"E\", values: {\"A\": -1} }");
}

}  // namespace
}  // namespace korvane::parser
