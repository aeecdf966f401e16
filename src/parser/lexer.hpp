#pragma once
// IDL text to tokens. No positions are kept: errors show a preview of the
// text that no token rule accepted instead.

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

}  // namespace korvane::parser::lexer
