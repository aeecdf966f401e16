/*
 * Tests lexer::tokenize on its own. lex joins the tokens' debug texts with spaces, or returns
 * "error: " plus the error's display text, so both outcomes compare as one string. The LexerTable
 * cases cover accepted token streams and then failures, where the message previews the input the
 * lexer could not read. LargeInputIsLinear checks that long token runs, an unclosed comment and a
 * long whitespace tail finish without quadratic work.
 */
#include "parser/lexer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "parser/debug_text.hpp"

namespace korvane::parser {
namespace {

// The tokens' debug texts joined by spaces, or "error: " + the display text.
std::string lex(std::string_view text) {
  auto tokens = lexer::tokenize(text);
  if (!tokens) return "error: " + tokens.error().display();
  std::string out;
  for (const auto& token : *tokens) {
    // A space goes only between tokens, so empty or comment-only input gives "", as the first
    // cases expect.
    if (!out.empty()) out += ' ';
    out += debug_text(token);
  }
  return out;
}

struct LexCase {
  std::string text;
  std::string expected;
};

class LexerTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexerTable, Tokenizes) { EXPECT_EQ(lex(GetParam().text), GetParam().expected) << GetParam().text; }

// This lexer has no floats or hex: "1.5" is Number, Dot, Number, and "0x1F" is Number(0) followed
// by an identifier. A '-' directly before digits belongs to the number ("a-1" gives Number(-1)),
// leading zeros are dropped (007 is 7), keywords match only whole, lowercase words, and type names
// such as bool or list stay identifiers.
INSTANTIATE_TEST_SUITE_P(
    Tokens, LexerTable,
    ::testing::Values(
        LexCase{"", ""}, LexCase{" \t\r\n ", ""}, LexCase{"// c\n# d\n/* e\n */", ""},
        LexCase{"/* a */ /* b */x", "Identifier(\"x\")"},
        LexCase{"/* a /* b */ c", "Identifier(\"c\")"},  // comments do not nest
        LexCase{"x // no newline", "Identifier(\"x\")"}, LexCase{"x # no newline", "Identifier(\"x\")"},
        LexCase{
            "(),;<>[]{}:=.*",
            "LeftParen RightParen Comma Semicolon LessThan GreaterThan LeftBracket RightBracket LeftBrace "
            "RightBrace Colon Equal Dot Asterisk"},
        LexCase{"1.5", "Number(1) Dot Number(5)"}, LexCase{"0x1F", "Number(0) Identifier(\"x1F\")"},
        LexCase{"-12 007", "Number(-12) Number(7)"}, LexCase{"a-1", "Identifier(\"a\") Number(-1)"},
        LexCase{"9223372036854775807 -9223372036854775808",
                "Number(9223372036854775807) Number(-9223372036854775808)"},
        LexCase{"shared.Point", "Identifier(\"shared\") Dot Identifier(\"Point\")"},
        LexCase{"struct Struct STRUCT structure",
                "Keyword(\"struct\") Identifier(\"Struct\") "
                "Identifier(\"STRUCT\") Identifier(\"structure\")"},
        LexCase{
            "enum const union oneway throws service include typedef extends required optional namespace "
            "exception",
            "Keyword(\"enum\") Keyword(\"const\") Keyword(\"union\") Keyword(\"oneway\") Keyword(\"throws\") "
            "Keyword(\"service\") Keyword(\"include\") Keyword(\"typedef\") Keyword(\"extends\") "
            "Keyword(\"required\") Keyword(\"optional\") Keyword(\"namespace\") Keyword(\"exception\")"},
        LexCase{"bool void true list",
                "Identifier(\"bool\") Identifier(\"void\") Identifier(\"true\") "
                "Identifier(\"list\")"},
        // Names continue with letters and numerals of any script: é, ², Ⅻ, Arabic-Indic digit.
        LexCase{"_x9 aé1 a²Ⅻ٣", "Identifier(\"_x9\") Identifier(\"aé1\") Identifier(\"a²Ⅻ٣\")"},
        LexCase{"a\u00a0", "Identifier(\"a\")"},  // Unicode whitespace only at the end
        LexCase{"a\f\v\u3000\u2029 ", "Identifier(\"a\")"},
        // Strings have no escapes: a backslash before a quote does not escape it.
        LexCase{"\"a\nb\"", "String(\"a\\nb\")"}, LexCase{"\"a\\\" b", "String(\"a\\\\\") Identifier(\"b\")"},
        LexCase{"\"\"", "String(\"\")"}, LexCase{"\"a // b\"", "String(\"a // b\")"},
        LexCase{"struct A {}  // trailing", "Keyword(\"struct\") Identifier(\"A\") LeftBrace RightBrace"}));

// The preview is the input from where the failed token began, cut to 40 bytes: "$" plus 50 'a'
// shows "$" plus 39 'a'. With "$" plus 38 'a' and then a two-byte character, that character would
// cross byte 40, so 39 bytes are shown. Control characters are shown escaped, malformed bytes
// appear as one fixed replacement sequence, and out-of-range integers show at most 40 digits
// followed by "...".
INSTANTIATE_TEST_SUITE_P(
    Failures, LexerTable,
    ::testing::Values(LexCase{"a - 1", "error: Syntax error: Unexpected input: \"- 1\""},
                      LexCase{"+1", "error: Syntax error: Unexpected input: \"+1\""},
                      LexCase{"éa", "error: Syntax error: Unexpected input: \"éa\""},
                      LexCase{"x \"abc", "error: Syntax error: Unexpected input: \"\\\"abc\""},
                      LexCase{"struct A {} /* open", "error: Syntax error: Unexpected input: \"/* open\""},
                      LexCase{"enum E { A } \n $$$ \n\t", "error: Syntax error: Unexpected input: \"$$$\""},
                      // The preview starts where the failed iteration did, comments included.
                      LexCase{"a /* c */ $", "error: Syntax error: Unexpected input: \"/* c */ $\""},
                      // A form feed between tokens is not skipped; whitespace is trimmed off the preview.
                      LexCase{"a \f b", "error: Syntax error: Unexpected input: \"b\""},
                      LexCase{"a\u00a0b", "error: Syntax error: Unexpected input: \"b\""},
                      LexCase{"a 'b' \\", "error: Syntax error: Unexpected input: \"'b' \\\\\""},
                      LexCase{"x \x01", "error: Syntax error: Unexpected input: \"\\u{1}\""},
                      LexCase{"x \xff", "error: Syntax error: Unexpected input: \"\xEF\xBF\xBD\""},
                      LexCase{"x\xC3", "error: Syntax error: Unexpected input: \"\xEF\xBF\xBD\""},
                      // Cut to 40 bytes; a character split by the cut is left out.
                      LexCase{"$" + std::string(50, 'a'),
                              "error: Syntax error: Unexpected input: \"$" + std::string(39, 'a') + "\""},
                      LexCase{"$" + std::string(38, 'a') + "éz",
                              "error: Syntax error: Unexpected input: \"$" + std::string(38, 'a') + "\""},
                      LexCase{"$" + std::string(37, 'a') + "é  ",
                              "error: Syntax error: Unexpected input: \"$" + std::string(37, 'a') + "é\""},
                      LexCase{"9223372036854775808",
                              "error: Syntax error: Integer literal out of range: 9223372036854775808"},
                      LexCase{"-9223372036854775809",
                              "error: Syntax error: Integer literal out of range: -9223372036854775809"},
                      LexCase{"1: i32 x = 99999999999999999999",
                              "error: Syntax error: Integer literal out of range: 99999999999999999999"},
                      LexCase{std::string(1000, '7'), "error: Syntax error: Integer literal out of range: " +
                                                          std::string(40, '7') + "..."}));

TEST(Lexer, LargeInputIsLinear) {
  // Megabytes of tokens, an unclosed comment at the end, and a long
  // whitespace tail: each is one pass, none may go quadratic.
  std::string text;
  // Each copy "struct S { 1: i32 x } " is 8 tokens, so 50000 copies must give 400000.
  for (int i = 0; i < 50000; ++i) text += "struct S { 1: i32 x } ";
  auto tokens = lexer::tokenize(text);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->size(), 50000u * 8);
  EXPECT_EQ(lex("x /*" + std::string(1 << 20, '*')).substr(0, 48),
            "error: Syntax error: Unexpected input: \"/*******");
  // A megabyte of trailing form feeds is accepted as end-of-input whitespace, unlike the form feed
  // between tokens in "a \f b".
  EXPECT_EQ(lex("x" + std::string(1 << 20, '\f')), "Identifier(\"x\")");
}

}  // namespace
}  // namespace korvane::parser
