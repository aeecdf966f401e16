#pragma once

#include <string>

#include "parser/token.hpp"

namespace korvane::parser {

struct ParseError {
  enum class Kind : std::uint8_t { UnexpectedToken, Syntax, EndOfInput };

  Kind kind = Kind::EndOfInput;
  lexer::Token token;   // UnexpectedToken
  std::string message;  // Syntax

  static ParseError unexpected(lexer::Token t) { return {Kind::UnexpectedToken, std::move(t), {}}; }
  static ParseError syntax(std::string m) { return {Kind::Syntax, {}, std::move(m)}; }
  static ParseError end_of_input() { return {}; }

  // "Unexpected token: Comma", "Syntax error: ...", "End of input"
  std::string display() const;
};

}  // namespace korvane::parser
