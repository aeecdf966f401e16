#pragma once
// The one textual rendering of the document model. Parse errors and the
// Python reprs of schema objects print it, so it is user-visible.

#include <span>
#include <string>
#include <string_view>

#include "parser/ast.hpp"

namespace korvane::parser {

namespace lexer {
struct Token;
}

// Appends `text` in double quotes with the escapes of the model: \" \\ \n \r
// \t \0, and \u{x} (lowercase hex) for any other non-printable character and
// for combining marks (Grapheme_Extend). Bytes that are not UTF-8 show as
// U+FFFD, so the result is always valid UTF-8.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);
// Beats std::quoted, which argument-dependent lookup also finds for strings.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }

// Shortest round-trip text of a double: "1.0", "0.1", "1e16", "1e-7", "NaN",
// "inf", "-inf". Exponent form for a non-zero magnitude >= 1e16 or < 1e-4.
std::string format_double(double value);

std::string debug_text(const ast::ThriftType& type);
std::string debug_text(const ast::ThriftValue& value);
// ThriftField { id: 1, name: "x", required: false, field_type: I32, default_value: None }
std::string debug_text(const ast::ThriftField& field);
// [ThriftField { .. }, ThriftField { .. }]
std::string debug_text(std::span<const ast::ThriftField> fields);
std::string debug_text(const ast::ThriftStruct& record);
std::string debug_text(const ast::ThriftEnum& record);
std::string debug_text(const ast::ThriftMethod& method);
std::string debug_text(const ast::ThriftService& service);
std::string debug_text(const ast::ThriftDocument& document);
// Identifier("Foo"), Number(-7), Comma
std::string debug_text(const lexer::Token& token);

}  // namespace korvane::parser
