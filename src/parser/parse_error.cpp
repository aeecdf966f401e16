/*
 * Renders a parse error as one line chosen by its kind: the offending token's debug text, the
 * syntax message, or a fixed end-of-input text.
 */
#include "parser/parse_error.hpp"

#include "parser/debug_text.hpp"

namespace korvane::parser {

std::string ParseError::display() const {
  switch (kind) {
    case Kind::UnexpectedToken:
      return "Unexpected token: " + debug_text(token);
    case Kind::Syntax:
      return "Syntax error: " + message;
    case Kind::EndOfInput:
      break;
  }
  return "End of input";
}

}  // namespace korvane::parser
