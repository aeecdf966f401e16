/*
 * Renders the document model and lexer tokens as text in forms such as I32(5), List([...]), Struct
 * { name: None, fields: {...} } and ThriftField { ... }. Each public debug_text starts an empty
 * string and hands it to an append_* helper. The helpers all write into that one string and
 * recurse through containers and nested declarations. append_quoted and format_double format every
 * string and double. append_list and append_map give all collections the same brackets and ", "
 * separators.
 */
#include "parser/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "parser/token.hpp"
#include "parser/unicode.hpp"

namespace korvane::parser {
namespace {

using ast::ThriftType;
using ast::ThriftValue;

void append_hex(std::string& out, char32_t c) {
  char buf[8];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  out.append(buf, end);
  out += '}';
}

// 24 bytes fit any 64-bit integer with its sign. An int8_t goes through the integer overload of
// to_chars, so a Byte prints as a number, not a character.
template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// "[a, b]" with each element appended by `each`.
template <class Range, class Each>
void append_list(std::string& out, const Range& items, Each each) {
  out += '[';
  // Writes ", " only between items; an empty range gives "[]".
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    each(out, item);
  }
  out += ']';
}

// "{k: v, k: v}" in iteration order.
template <class Map, class Each>
void append_map(std::string& out, const Map& map, Each each_value) {
  // Keys always go through append_quoted, so Map must have string-like keys. For the document's
  // unordered_map members, the order is the hash table's, not the declaration order.
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    each_value(out, value);
  }
  out += '}';
}

void append_type(std::string& out, const ThriftType& type) {
  switch (type.kind()) {
    case ThriftType::Kind::Bool:
      out += "Bool";
      return;
    case ThriftType::Kind::Byte:
      out += "Byte";
      return;
    case ThriftType::Kind::I16:
      out += "I16";
      return;
    case ThriftType::Kind::I32:
      out += "I32";
      return;
    case ThriftType::Kind::I64:
      out += "I64";
      return;
    case ThriftType::Kind::Double:
      out += "Double";
      return;
    case ThriftType::Kind::String:
      out += "String";
      return;
    case ThriftType::Kind::Binary:
      out += "Binary";
      return;
    case ThriftType::Kind::List:
    case ThriftType::Kind::Set:
      // List and Set share one layout and differ only in the prefix, e.g. List(Struct("Money")).
      out += type.is(ThriftType::Kind::List) ? "List(" : "Set(";
      append_type(out, type.element());
      out += ')';
      return;
    case ThriftType::Kind::Map:
      out += "Map(";
      append_type(out, type.key());
      out += ", ";
      append_type(out, type.value());
      out += ')';
      return;
    case ThriftType::Kind::Struct:
      out += "Struct(";
      append_quoted(out, type.name());
      out += ')';
      return;
  }
}

void append_value(std::string& out, const ThriftValue& value) {
  // Writes name(...) around whatever body appends, e.g. I32(7).
  const auto wrap = [&](const char* name, auto&& body) {
    out += name;
    out += '(';
    body();
    out += ')';
  };
  switch (value.kind()) {
    case ThriftValue::Kind::Bool:
      return wrap("Bool", [&] { append_bool(out, value.as_bool()); });
    case ThriftValue::Kind::Byte:
      return wrap("Byte", [&] { append_int(out, value.as_byte()); });
    case ThriftValue::Kind::I16:
      return wrap("I16", [&] { append_int(out, value.as_i16()); });
    case ThriftValue::Kind::I32:
      return wrap("I32", [&] { append_int(out, value.as_i32()); });
    case ThriftValue::Kind::I64:
      return wrap("I64", [&] { append_int(out, value.as_i64()); });
    case ThriftValue::Kind::Double:
      return wrap("Double", [&] { out += format_double(value.as_double()); });
    case ThriftValue::Kind::String:
      return wrap("String", [&] { append_quoted(out, value.as_string()); });
    case ThriftValue::Kind::Binary:
      // Each byte is cast to unsigned char before printing, so bytes 0x01 0xFF show as Binary([1,
      // 255]) and not with -1.
      return wrap("Binary", [&] {
        append_list(out, value.as_binary(),
                    [](std::string& o, char b) { append_int(o, static_cast<unsigned char>(b)); });
      });
    case ThriftValue::Kind::List:
    case ThriftValue::Kind::Set:
      // for_each_element unpacks packed lists, so a packed list and a generic list of the same
      // numbers both render as List([I32(1), I32(2)]). A Set also prints its elements in square
      // brackets.
      return wrap(value.is(ThriftValue::Kind::List) ? "List" : "Set", [&] {
        out += '[';
        bool first = true;
        value.for_each_element([&](const ThriftValue& item) {
          if (!first) out += ", ";
          first = false;
          append_value(out, item);
        });
        out += ']';
      });
    case ThriftValue::Kind::Map:
      return wrap("Map", [&] {
        append_list(out, value.as_map(), [](std::string& o, const auto& pair) {
          o += '(';
          append_value(o, pair.first);
          o += ", ";
          append_value(o, pair.second);
          o += ')';
        });
      });
    // Structs do not use wrap: the optional name prints as Some("T") or None, and the fields
    // follow FieldValues' own vector order through append_map.
    case ThriftValue::Kind::Struct: {
      const auto& record = value.as_struct();
      out += "Struct { name: ";
      if (record.name) {
        out += "Some(";
        append_quoted(out, *record.name);
        out += ')';
      } else {
        out += "None";
      }
      out += ", fields: ";
      append_map(out, record.fields, append_value);
      out += " }";
      return;
    }
  }
}

// enum_type is not printed, so fields that differ only in it render the same.
void append_field(std::string& out, const ast::ThriftField& field) {
  out += "ThriftField { id: ";
  append_int(out, field.id);
  out += ", name: ";
  append_quoted(out, field.name);
  out += ", required: ";
  append_bool(out, field.required);
  out += ", field_type: ";
  append_type(out, field.field_type);
  out += ", default_value: ";
  if (field.default_value) {
    out += "Some(";
    append_value(out, *field.default_value);
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
}

void append_struct(std::string& out, const ast::ThriftStruct& record) {
  out += "ThriftStruct { name: ";
  append_quoted(out, record.name);
  out += ", fields: ";
  append_list(out, record.fields, append_field);
  out += " }";
}

void append_enum(std::string& out, const ast::ThriftEnum& record) {
  out += "ThriftEnum { name: ";
  append_quoted(out, record.name);
  out += ", values: ";
  append_map(out, record.values, [](std::string& o, std::int32_t v) { append_int(o, v); });
  out += " }";
}

void append_method(std::string& out, const ast::ThriftMethod& method) {
  out += "ThriftMethod { name: ";
  append_quoted(out, method.name);
  out += ", return_type: ";
  append_type(out, method.return_type);
  out += ", arguments: ";
  append_list(out, method.arguments, append_field);
  out += ", exceptions: ";
  append_list(out, method.exceptions, append_field);
  out += ", oneway: ";
  append_bool(out, method.oneway);
  out += " }";
}

void append_service(std::string& out, const ast::ThriftService& service) {
  out += "ThriftService { name: ";
  append_quoted(out, service.name);
  out += ", methods: ";
  append_list(out, service.methods, append_method);
  out += " }";
}

const char* token_name(lexer::Token::Kind kind) {
  using K = lexer::Token::Kind;
  switch (kind) {
    case K::Keyword:
      return "Keyword";
    case K::Identifier:
      return "Identifier";
    case K::Number:
      return "Number";
    case K::String:
      return "String";
    case K::Comma:
      return "Comma";
    case K::Semicolon:
      return "Semicolon";
    case K::LeftParen:
      return "LeftParen";
    case K::RightParen:
      return "RightParen";
    case K::LeftBrace:
      return "LeftBrace";
    case K::RightBrace:
      return "RightBrace";
    case K::LeftBracket:
      return "LeftBracket";
    case K::RightBracket:
      return "RightBracket";
    case K::LessThan:
      return "LessThan";
    case K::GreaterThan:
      return "GreaterThan";
    case K::Colon:
      return "Colon";
    case K::Equal:
      return "Equal";
    case K::Dot:
      return "Dot";
    case K::Asterisk:
      return "Asterisk";
    case K::Float:
      return "Float";
    case K::Ampersand:
      return "Ampersand";
  }
  return "?";
}

}  // namespace

// The listed escapes are handled first, then printable ASCII (0x20 to 0x7E) is copied byte by
// byte. Every other byte falls to UTF-8 decoding: other control characters, DEL and the first byte
// of any multi-byte sequence. The two-sided range test rejects bytes of 0x80 and above whether
// char is signed or unsigned.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += c;
      ++i;
      continue;
    }
    const auto d = unicode::decode_utf8(text, i);
    if (!unicode::is_printable(d.code_point) || unicode::is_grapheme_extend(d.code_point)) {
      append_hex(out, d.code_point);
    } else if (d.code_point == unicode::kReplacement && d.length == 1) {
      // A one-byte U+FFFD result stands for a byte that is not UTF-8, so the encoded replacement
      // character is written instead of the raw byte. A real U+FFFD in the input decodes with
      // length 3 and is copied by the next branch.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  // The two extra bytes cover the quotes; escapes may grow the string further.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string format_double(double value) {
  // NaN is tested before the sign, so a NaN with its sign bit set still prints "NaN". The signbit
  // test below then keeps -0.0 as "-0.0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude == 0) return out + "0.0";

  // Shortest round-trip digits d1[.d2...]e[+-]xx; re-laid out below.
  char buf[40];
  // Scientific to_chars with no precision gives the shortest digits that round-trip. For example,
  // 123.45 becomes "1.2345e+02", so digits is "12345" and exponent is 2 (atoi accepts the leading
  // plus and zero).
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  // 1e16 comes out of to_chars as "1e+16" and prints "1e16", and 1.5e-7 prints "1.5e-7";
  // append_int drops the plus sign and the zero padding. Exactly 1e-4 is not below the bound, so
  // it goes to the fixed branch and prints "0.0001".
  if (magnitude >= 1e16 || magnitude < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    append_int(out, exponent);
  } else if (exponent >= 0) {
    // The decimal point goes after exponent + 1 digits, with zeros added when the digits run out.
    // 123.45 gives "123.45", and 1500.0 (digits "15", exponent 3) gives "1500.0".
    const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_digits);
      out += '.';
      out.append(digits, int_digits);
    }
  } else {
    // Here exponent runs from -1 to -4, giving -exponent - 1 leading zeros; 0.00123 (digits "123",
    // exponent -3) becomes "0.00123".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string debug_text(const ast::ThriftType& type) {
  std::string out;
  append_type(out, type);
  return out;
}

std::string debug_text(const ast::ThriftValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string debug_text(const ast::ThriftField& field) {
  std::string out;
  append_field(out, field);
  return out;
}

std::string debug_text(std::span<const ast::ThriftField> fields) {
  std::string out;
  append_list(out, fields, append_field);
  return out;
}

std::string debug_text(const ast::ThriftStruct& record) {
  std::string out;
  append_struct(out, record);
  return out;
}

std::string debug_text(const ast::ThriftEnum& record) {
  std::string out;
  append_enum(out, record);
  return out;
}

std::string debug_text(const ast::ThriftMethod& method) {
  std::string out;
  append_method(out, method);
  return out;
}

std::string debug_text(const ast::ThriftService& service) {
  std::string out;
  append_service(out, service);
  return out;
}

// The document's constants are not printed. Includes keep their vector order, while the four maps
// print in hash order.
std::string debug_text(const ast::ThriftDocument& document) {
  std::string out = "ThriftDocument { includes: ";
  append_list(out, document.includes, [](std::string& o, const std::string& s) { append_quoted(o, s); });
  out += ", namespaces: ";
  append_map(out, document.namespaces, [](std::string& o, const std::string& s) { append_quoted(o, s); });
  out += ", structs: ";
  append_map(out, document.structs, append_struct);
  out += ", enums: ";
  append_map(out, document.enums, append_enum);
  out += ", services: ";
  append_map(out, document.services, append_service);
  out += " }";
  return out;
}

// Only Keyword, Identifier and String tokens show their text, Number shows its integer and Float
// its double; every other kind prints just its name, e.g. Comma.
std::string debug_text(const lexer::Token& token) {
  using K = lexer::Token::Kind;
  std::string out = token_name(token.kind);
  switch (token.kind) {
    case K::Keyword:
    case K::Identifier:
    case K::String:
      out += '(';
      append_quoted(out, token.text);
      out += ')';
      break;
    case K::Number:
      out += '(';
      append_int(out, token.number);
      out += ')';
      break;
    case K::Float:
      out += '(';
      out += format_double(token.real);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

}  // namespace korvane::parser
