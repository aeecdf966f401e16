#pragma once
// IDL text to tokens. No positions are kept: errors show a preview of the
// text that no token rule accepted instead.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parser/parse_error.hpp"
#include "parser/token.hpp"
#include "support/expected.hpp"

namespace korvane::parser::lexer {

// The 14 reserved words; every other name is an Identifier.
bool is_keyword(std::string_view word) noexcept;

// Tokenizes the whole text. Fails only with ParseError Syntax: "Unexpected
// input: <preview>" for text no rule accepts, "Integer literal out of range:
// <literal>" for a literal beyond signed 64 bits.
Expected<std::vector<Token>, ParseError> tokenize(std::string_view text);

// The whole language of IDL files: strings in either quote with escapes,
// signed, hexadecimal and floating-point literals, and a block comment must
// close. Every token comes with the byte offset where it starts.
struct TokenStream {
  std::vector<Token> tokens;
  std::vector<std::uint32_t> offsets;
};
struct LexError {
  std::size_t offset = 0;
  std::string message;
};
Expected<TokenStream, LexError> tokenize_full(std::string_view text);

}  // namespace korvane::parser::lexer
