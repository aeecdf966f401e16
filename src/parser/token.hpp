#pragma once

#include <cstdint>
#include <string>

namespace korvane::parser::lexer {

struct Token {
  enum class Kind : std::uint8_t {
    Keyword,
    Identifier,
    Number,
    String,
    Comma,
    Semicolon,
    LeftParen,
    RightParen,
    LeftBrace,
    RightBrace,
    LeftBracket,
    RightBracket,
    LessThan,
    GreaterThan,
    Colon,
    Equal,
    Dot,
    Asterisk,
    // Only the full grammar (tokenize_full) makes these.
    Float,
    Ampersand,
  };

  Kind kind = Kind::Comma;
  std::string text;         // Keyword, Identifier, String
  std::int64_t number = 0;  // Number
  double real = 0;          // Float
};

}  // namespace korvane::parser::lexer
