#pragma once
// The one textual rendering of the document model. Parse errors and the
// Python reprs of schema objects print it, so it is user-visible.

#include <string>
#include <string_view>

#include "parser/ast.hpp"

namespace korvane::parser {

namespace lexer {
struct Token;
}

// Appends `text` in double quotes with the escapes of the model
// (\" \\ \n \r \t \0 and \u{X} for other non-printable characters).
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Shortest round-trip text of a double: "1.0", "1e16", "1e-7", "NaN", "inf".
std::string format_double(double value);

std::string debug_text(const ast::ThriftType& type);
std::string debug_text(const ast::ThriftValue& value);
// "ThriftField { id: 1, name: "x", required: false, field_type: I32, default_value: None }"
std::string debug_text(const ast::ThriftField& field);
std::string debug_text(const lexer::Token& token);

}  // namespace korvane::parser
