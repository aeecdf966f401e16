#pragma once
// What the JSON protocol's writer and reader share, and what the value layer
// reuses when it reads plain JSON documents: type names, the depth-limited
// parser, the decimal text rules for integers and doubles, the lenient
// scalar readings and the printing of strings and numbers.
//
// Type names on the wire:
//   tf  bool     i8  byte   i16  i16   i32 i32   i64 i64   dbl double
//   str string/binary       rec  struct  map map   set set   lst list
//   stop  written for codes 0 and 1 (and for codes that are not types);
//         never read back as a type name.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "protocol/errors.hpp"
#include "protocol/nesting.hpp"

namespace korvane::protocol::json {

// The value tree. Its objects keep one member per key, in ascending byte
// order of the keys (std::map over std::string).
using Json = nlohmann::json;
using Object = Json::object_t;
using Array = Json::array_t;

// Arrays and objects may nest this deep; one more level is a parse error.
// Each level of a value takes at most two (a struct field's [type, value]
// array and the struct's object; a map's array and its object), the
// outermost struct one more and a message's array another: values as deep
// as kMaxNesting fit.
inline constexpr std::size_t kMaxDepth = 2 * kMaxNesting + 3;

// ---------------------------------------------------------------------------
// Type names

constexpr std::string_view json_type_name(std::uint8_t code) noexcept {
  switch (code) {
    case 2:
      return "tf";
    case 3:
      return "i8";
    case 4:
      return "dbl";
    case 6:
      return "i16";
    case 8:
      return "i32";
    case 10:
      return "i64";
    case 11:
      return "str";
    case 12:
      return "rec";
    case 13:
      return "map";
    case 14:
      return "set";
    case 15:
      return "lst";
    default:
      return "stop";
  }
}

// Map keys travel as object member names: scalars and strings only, never
// structs or containers (rec, map, set, lst).
constexpr bool is_text_key_type(std::uint8_t code) noexcept { return code < 12 || code > 15; }

// Exact, case-sensitive. "stop" and anything that is not a string are not
// type names.
inline std::optional<std::uint8_t> json_name_to_ttype(const Json& value) noexcept {
  const auto* text = value.get_ptr<const Json::string_t*>();
  if (text == nullptr) return std::nullopt;
  const std::string_view s = *text;
  if (s.size() == 2) {
    if (s == "tf") return 2;
    if (s == "i8") return 3;
  } else if (s.size() == 3) {
    if (s == "i32") return 8;
    if (s == "str") return 11;
    if (s == "i64") return 10;
    if (s == "dbl") return 4;
    if (s == "i16") return 6;
    if (s == "rec") return 12;
    if (s == "lst") return 15;
    if (s == "map") return 13;
    if (s == "set") return 14;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Parsing

// Exactly one JSON document; only spaces, tabs, line feeds and carriage
// returns may surround it. Nesting deeper than kMaxDepth is refused. Errors
// are InvalidData, carrying the parser's message. The parser and the
// destruction of the tree are iterative, so hostile input cannot exhaust the
// stack. Bytes are not checked for UTF-8 outside strings beyond what JSON
// syntax demands; callers that need a UTF-8 verdict of their own check first.
IoResult<Json> parse_document(std::string_view text);

// ---------------------------------------------------------------------------
// Decimal text

// A signed decimal integer with at most one leading "+" or "-" and nothing
// else: no spaces, no empty digits, no overflow.
template <class T>
inline std::optional<T> parse_decimal_int(std::string_view text) noexcept {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// A decimal floating-point number: optional sign, then "inf", "infinity" or
// "nan" in any letter case, or digits with an optional fraction (at least
// one digit on either side of the point) and an optional exponent with at
// least one digit. Values beyond the double range become infinity or zero.
std::optional<double> parse_decimal_double(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Lenient scalar readings: a value of the wrong JSON kind reads as zero.
// Numbers that fit 64 bits are integers in the tree: non-negative ones
// unsigned, negative ones signed.

namespace detail {
inline constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The integer as a signed 64-bit value; nothing for unsigned 2^63 or more,
// doubles and non-numbers.
inline std::optional<std::int64_t> integer_of(const Json& value) noexcept {
  if (const auto* u = value.get_ptr<const Json::number_unsigned_t*>()) {
    if (*u <= kI64Max) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* i = value.get_ptr<const Json::number_integer_t*>()) return *i;
  return std::nullopt;
}
}  // namespace detail

// true/false as such; a non-zero integer below 2^63 in magnitude is true.
inline bool lenient_bool(const Json& value) noexcept {
  if (const auto* b = value.get_ptr<const Json::boolean_t*>()) return *b;
  const auto i = detail::integer_of(value);
  return i && *i != 0;
}

// An integer cut to the low bits of T (two's complement); anything else 0.
// Also the rule for container counts and sequence numbers.
template <class T>
inline T lenient_int(const Json& value) noexcept {
  const auto i = detail::integer_of(value);
  if (!i) return 0;
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<std::uint64_t>(*i)));
}

// An integer as is, or a string read as a decimal integer; anything else 0.
inline std::int64_t lenient_i64(const Json& value) noexcept {
  if (const auto* s = value.get_ptr<const Json::string_t*>())
    return parse_decimal_int<std::int64_t>(*s).value_or(0);
  return detail::integer_of(value).value_or(0);
}

// Any number, or a string read as a decimal double; anything else 0.0.
inline double lenient_double(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::number_float:
      return *value.get_ptr<const Json::number_float_t*>();
    case Json::value_t::number_unsigned:
      return static_cast<double>(*value.get_ptr<const Json::number_unsigned_t*>());
    case Json::value_t::number_integer:
      return static_cast<double>(*value.get_ptr<const Json::number_integer_t*>());
    case Json::value_t::string:
      return parse_decimal_double(*value.get_ptr<const Json::string_t*>()).value_or(0.0);
    default:
      return 0.0;
  }
}

// ---------------------------------------------------------------------------
// Strict scalar readings: what the writer prints for a type and nothing
// else. No wrapping into the width, no zero for a value of another kind:
// nothing when the value does not fit, and mismatch() says why.

// true/false, or the integers 1 and 0 (the writer's form).
inline std::optional<bool> strict_bool(const Json& value) noexcept {
  if (const auto* b = value.get_ptr<const Json::boolean_t*>()) return *b;
  const auto i = detail::integer_of(value);
  if (i && (*i == 0 || *i == 1)) return *i == 1;
  return std::nullopt;
}

// An integer within T's range.
template <class T>
inline std::optional<T> strict_int(const Json& value) noexcept {
  const auto i = detail::integer_of(value);
  if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*i);
}

// An integer within 64 signed bits, or its decimal text (the writer's form).
inline std::optional<std::int64_t> strict_i64(const Json& value) noexcept {
  if (const auto* s = value.get_ptr<const Json::string_t*>()) return parse_decimal_int<std::int64_t>(*s);
  return detail::integer_of(value);
}

// Any number, or decimal text ("NaN" and "Infinity" among it).
inline std::optional<double> strict_double(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::number_float:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return lenient_double(value);
    case Json::value_t::string:
      return parse_decimal_double(*value.get_ptr<const Json::string_t*>());
    default:
      return std::nullopt;
  }
}

// "expected <expected>, found <what the value is>": a scalar as it is
// written (long text cut short), "an array" or "an object".
std::string mismatch(std::string_view expected, const Json& found);

// An integer in the tree's normal form: unsigned when non-negative.
inline Json make_integer(std::int64_t value) {
  if (value >= 0) return Json(static_cast<std::uint64_t>(value));
  return Json(value);
}

// ---------------------------------------------------------------------------
// Printing

template <class I>
inline void append_integer(std::string& out, I value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

// JSON numbers have no NaN or infinities: such a double travels as a string
// holding its name, which the double readings parse back. A NaN keeps its
// sign ("-NaN"), not its payload bits.
inline std::string_view non_finite_name(double value) noexcept {
  if (std::isnan(value)) return std::signbit(value) ? "-NaN" : "NaN";
  return value < 0 ? "-Infinity" : "Infinity";
}

// The shortest text that reads back as the same double, always with a point
// or an exponent so that it reads back as a double ("1.0", "1e+300"). A
// non-finite value prints as the JSON string of its name ("NaN").
void append_double(std::string& out, double value);

namespace detail {
void append_escaped_slow(std::string& out, std::string_view text);
}

// A JSON string: '"' and '\' escaped, \b \t \n \f \r for those bytes,
// \u00xx (lowercase hex) for the other bytes below 0x20; everything else,
// '/' and non-ASCII included, unchanged.
inline void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  bool plain = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) [[likely]]
    out.append(text);
  else
    detail::append_escaped_slow(out, text);
  out.push_back('"');
}

}  // namespace korvane::protocol::json
