#pragma once
// IDL text to document model.

#include <string_view>

#include "parser/ast.hpp"
#include "parser/parse_error.hpp"
#include "support/expected.hpp"

namespace korvane::parser {

// Tokenizes and parses one IDL text. Never reads another file.
Expected<ast::ThriftDocument, ParseError> parse_document(std::string_view text);

}  // namespace korvane::parser
