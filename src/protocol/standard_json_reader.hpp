/*
 * Parses one message or value by pairing each read with the separator the writer put before it:
 * every value read first calls separate(), which asks the top standard_json::Level for the due ','
 * or ':' and whether the value sits in a key position (and so is quoted), then takes the token
 * itself. begin and end push and pop levels while checking brackets, so calls must come in the
 * order the writer made them. A field's one-member object is never closed by its own call; the
 * next read_field_begin or read_struct_end closes it. read_message_begin resets the level stack,
 * so each message starts from the top.
 */
#pragma once
// Reads the published Thrift JSON protocol (see standard_json_writer.hpp)
// as it streams, with the writer's stack of contexts: every separator, key
// quote and bracket is checked where it is due. Blanks between tokens are
// allowed. Strings take every JSON escape, surrogate pairs included, and
// must be UTF-8; Base64 is read with or without its "=" padding. Numbers
// must fit the type read; an integer is never read from a fraction or an
// exponent. Errors are InvalidData naming the byte offset; running out of
// input is the usual end of input.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/base64.hpp"
#include "protocol/byte_cursor.hpp"
#include "protocol/concepts.hpp"
#include "protocol/errors.hpp"
#include "protocol/kinds.hpp"
#include "protocol/standard_json_writer.hpp"
#include "protocol/types.hpp"
#include "protocol/utf8.hpp"

namespace korvane::protocol {

namespace standard_json {

// The type code of a tag; nullopt for anything else.
constexpr std::optional<std::uint8_t> code_of(std::string_view tag) noexcept {
  // A linear walk over the eleven codes that carry a tag, comparing spellings; a string matching
  // none of them gives nullopt, which read_tag reports as "unknown type tag".
  for (std::uint8_t code : {2, 3, 4, 6, 8, 10, 11, 12, 13, 14, 15})
    if (tag_of(code) == tag) return code;
  return std::nullopt;
}

}  // namespace standard_json

// Holds the caller's cursor by reference, so the cursor must outlive the reader; the level stack
// and the scratch string are the only state kept between calls.
class StandardJSONProtocolReader {
 public:
  static constexpr ProtocolType kProtocol = ProtocolType::StandardJSON;

  explicit StandardJSONProtocolReader(ByteCursor& cursor) noexcept : cursor_(cursor) {}

  // Bytes left: every element takes at least one, so this bounds what a
  // container can hold.
  std::size_t remaining_bytes() const noexcept { return cursor_.remaining(); }

  // The header, and the body's opening brace: its fields follow at once.
  ProtocolResult<MessageHeader> read_message_begin() {
    // Drops any levels left by an earlier message that failed midway, so the opening '[' is read
    // as a top-level value with no separator before it.
    levels_.clear();
    if (auto r = begin(standard_json::Context::Array, '['); !r) return Unexpected(std::move(r.error()));
    // The range 1 to 1 accepts exactly the version 1 the writer emits.
    auto version = read_integer(1, 1, "message version");
    if (!version) return Unexpected(std::move(version.error()));
    auto name = read_string();
    if (!name) return Unexpected(std::move(name.error()));
    auto type = read_integer(0, 255, "message type");
    if (!type) return Unexpected(std::move(type.error()));
    auto sequence = read_integer(std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max(), "sequence number");
    if (!sequence) return Unexpected(std::move(sequence.error()));
    // The body's Object level is pushed here, which is why the first field's id needs no
    // separator.
    if (auto r = begin(standard_json::Context::Object, '{'); !r) return Unexpected(std::move(r.error()));
    return MessageHeader{std::move(*name), static_cast<std::uint8_t>(*type),
                         static_cast<std::int32_t>(*sequence)};
  }

  ProtocolResult<void> read_struct_begin() { return begin(standard_json::Context::Object, '{'); }
  ProtocolResult<void> read_struct_end() {
    // The last field's object is still open, so its '}' is consumed before the struct's own; in
    // {"1":{"i32":5}} the first '}' closes the Field level and the second the Object.
    if (auto r = close_field(); !r) return r;
    return end(standard_json::Context::Object, '}');
  }

  // The stop header at the struct's closing brace, which stays for
  // read_struct_end.
  ProtocolResult<FieldHeader> read_field_begin() {
    // Closes the previous field's {tag: value} object, since the interface has no field end to do
    // it.
    if (auto r = close_field(); !r) return Unexpected(std::move(r.error()));
    // Field headers are only valid directly inside an Object level; any other top means the calls
    // came out of order.
    if (levels_.empty() || levels_.back().context != standard_json::Context::Object) [[unlikely]]
      return Unexpected(ProtocolError::invalid_field_type());
    skip_blanks();
    if (cursor_.remaining() == 0) [[unlikely]]
      return end_of_input();
    // The '}' is only peeked, not consumed, and the Object level is not advanced, so
    // read_struct_end can still match it.
    if (*cursor_.current() == '}') return FieldHeader{std::nullopt, 0, 0};
    // The id sits in a key position, so read_integer expects it quoted: the first field reads "1"
    // with no separator, later ones ,"2" because Level::next alternates ':' and ','.
    auto id = read_integer(std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max(),
                           "field id");
    if (!id) return Unexpected(std::move(id.error()));
    // Consumes the ':' then '{'; the tag that follows is the Field level's first key, and the
    // value after it takes the ':' from that level.
    if (auto r = begin(standard_json::Context::Field, '{'); !r) return Unexpected(std::move(r.error()));
    auto type = read_tag();
    if (!type) return Unexpected(std::move(type.error()));
    return FieldHeader{std::nullopt, *type, static_cast<std::int16_t>(*id)};
  }

  // Lists and sets share one layout, ["tag",size,elements...]; the Array level stays open so each
  // element takes its comma.
  ProtocolResult<ListHeader> read_list_begin() { return sequence_begin(); }
  ProtocolResult<void> read_list_end() { return end(standard_json::Context::Array, ']'); }
  ProtocolResult<ListHeader> read_set_begin() { return sequence_begin(); }
  ProtocolResult<void> read_set_end() { return end(standard_json::Context::Array, ']'); }

  // The outer array holds the key tag, value tag and size; the pairs follow in an inner object,
  // whose keys are read in key position and so arrive quoted.
  ProtocolResult<MapHeader> read_map_begin() {
    if (auto r = begin(standard_json::Context::Array, '['); !r) return Unexpected(std::move(r.error()));
    auto key = read_tag();
    if (!key) return Unexpected(std::move(key.error()));
    auto value = read_tag();
    if (!value) return Unexpected(std::move(value.error()));
    auto size = read_size();
    if (!size) return Unexpected(std::move(size.error()));
    if (auto r = begin(standard_json::Context::Object, '{'); !r) return Unexpected(std::move(r.error()));
    return MapHeader{*key, *value, *size};
  }
  // Inner object first, then the outer array, the reverse of read_map_begin.
  ProtocolResult<void> read_map_end() {
    if (auto r = end(standard_json::Context::Object, '}'); !r) return r;
    return end(standard_json::Context::Array, ']');
  }

  ProtocolResult<bool> read_bool() {
    // Any integer in the int64 range is accepted and anything nonzero is true, though the writer
    // only emits 1 or 0.
    auto value = read_integer(std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max(), "bool");
    if (!value) return Unexpected(std::move(value.error()));
    return *value != 0;
  }
  ProtocolResult<std::int8_t> read_byte() { return read_int<std::int8_t>("i8"); }
  ProtocolResult<std::int16_t> read_i16() { return read_int<std::int16_t>("i16"); }
  ProtocolResult<std::int32_t> read_i32() { return read_int<std::int32_t>("i32"); }
  ProtocolResult<std::int64_t> read_i64() { return read_int<std::int64_t>("i64"); }

  // A JSON number, or a string: "NaN", "Infinity", "-Infinity", or a
  // number (as map keys carry them).
  ProtocolResult<double> read_double() {
    // The key flag is not used: a quoted number is accepted in any position, not only as a map
    // key.
    auto key = separate();
    if (!key) return Unexpected(std::move(key.error()));
    skip_blanks();
    if (cursor_.remaining() == 0) [[unlikely]]
      return end_of_input();
    const std::size_t at = cursor_.position();
    if (*cursor_.current() == '"') {
      std::string text;
      if (auto r = take_string(&text); !r) return Unexpected(std::move(r.error()));
      if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (text == "Infinity") return std::numeric_limits<double>::infinity();
      if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
      // A quoted number such as the map key "2.5" is parsed like an unquoted one.
      if (auto number = parse_double(text)) return *number;
      return bad(at, "expected a double");
    }
    // Blanks were already skipped, so the numeric run starts at the first non-blank byte.
    const std::string_view text = take_numeric();
    if (auto number = parse_double(text)) return *number;
    return bad(at, "expected a double");
  }

  ProtocolResult<std::string> read_string() {
    auto text = read_string_view();
    if (!text) return Unexpected(std::move(text.error()));
    return std::string(*text);
  }
  // The text, valid until the next read on this reader.
  ProtocolResult<std::string_view> read_string_view() {
    // scratch_ is cleared and refilled on every call, which is what limits the returned view's
    // life.
    auto key = separate();
    if (!key) return Unexpected(std::move(key.error()));
    const std::size_t at = cursor_.position();
    scratch_.clear();
    if (auto r = take_string(&scratch_); !r) return Unexpected(std::move(r.error()));
    if (!utf8::is_valid(scratch_)) [[unlikely]]
      return bad(at, "string is not valid UTF-8");
    return std::string_view(scratch_);
  }
  // Binary is not checked for UTF-8; only the Base64 decoding can reject it.
  ProtocolResult<std::string> read_binary() {
    auto key = separate();
    if (!key) return Unexpected(std::move(key.error()));
    const std::size_t at = cursor_.position();
    std::string text;
    if (auto r = take_string(&text); !r) return Unexpected(std::move(r.error()));
    // Other writers leave the padding out.
    if (text.size() % 4 != 0) text.append(4 - text.size() % 4, '=');
    auto bytes = base64::decode(text);
    if (!bytes) return bad(at, ("Base64 error: " + bytes.error()).c_str());
    return std::move(*bytes);
  }
  // Passing null still walks every escape and surrogate pair, so malformed strings fail here too,
  // but no UTF-8 check is made.
  ProtocolResult<void> skip_string() {
    auto key = separate();
    if (!key) return Unexpected(std::move(key.error()));
    return take_string(nullptr);
  }

 private:
  [[gnu::cold]] Unexpected<ProtocolError> end_of_input() {
    cursor_.seek_end();
    return Unexpected(ProtocolError::eof());
  }
  // The offset is the cursor position given by the caller, usually where the token's leading
  // blanks or quote begin.
  [[gnu::cold]] static Unexpected<ProtocolError> bad(std::size_t at, const char* what) {
    return Unexpected(
        ProtocolError::invalid_data(std::string("JSON: ") + what + " at byte " + std::to_string(at)));
  }

  // Only the four JSON whitespace bytes count as blanks.
  void skip_blanks() noexcept {
    while (cursor_.remaining() > 0) {
      const std::uint8_t c = *cursor_.current();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      cursor_.advance(1);
    }
  }

  ProtocolResult<void> expect(char c) {
    skip_blanks();
    if (cursor_.remaining() == 0) [[unlikely]]
      return end_of_input();
    if (*cursor_.current() != static_cast<std::uint8_t>(c)) [[unlikely]] {
      // Built at run time because the expected character varies; the trailing zero makes it usable
      // as a C string for bad.
      const char what[] = {'e', 'x', 'p', 'e', 'c', 't', 'e', 'd', ' ', '\'', c, '\'', '\0'};
      return bad(cursor_.position(), what);
    }
    cursor_.advance(1);
    return {};
  }

  // Reads the separator due before the next value; true when that value is
  // an object key.
  ProtocolResult<bool> separate() {
    // With no open level the value is top level: no separator, not a key.
    if (levels_.empty()) return false;
    const standard_json::Level::Step step = levels_.back().next();
    if (step.separator) {
      if (auto r = expect(step.separator); !r) return Unexpected(std::move(r.error()));
    }
    return step.key;
  }

  // The separator belongs to the enclosing level and must be read before the new level is pushed,
  // or the wrong level would advance.
  ProtocolResult<void> begin(standard_json::Context context, char bracket) {
    if (auto key = separate(); !key) return Unexpected(std::move(key.error()));
    if (auto r = expect(bracket); !r) return r;
    levels_.push_back({context});
    return {};
  }
  ProtocolResult<void> end(standard_json::Context context, char bracket) {
    // The context is checked before any byte is read, so a call out of order fails without
    // consuming input.
    if (levels_.empty() || levels_.back().context != context) [[unlikely]]
      return Unexpected(ProtocolError::invalid_field_type());
    if (auto r = expect(bracket); !r) return r;
    levels_.pop_back();
    return {};
  }
  ProtocolResult<void> close_field() {
    // Nothing to close when the top is not a Field, as for a struct with no fields yet.
    if (levels_.empty() || levels_.back().context != standard_json::Context::Field) return {};
    return end(standard_json::Context::Field, '}');
  }

  // The characters a JSON number is made of, taken as they come.
  std::string_view take_numeric() noexcept {
    // Greedy and unvalidated: "1-2" or "1.5" is taken whole and left for from_chars and the
    // end-pointer check to reject.
    const auto* start = reinterpret_cast<const char*>(cursor_.current());
    std::size_t n = 0;
    while (n < cursor_.remaining()) {
      const char c = start[n];
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
      ++n;
    }
    cursor_.advance(n);
    return {start, n};
  }

  static std::optional<double> parse_double(std::string_view text) noexcept {
    // from_chars does not accept a leading '+', so it is stripped; a lone "+" becomes empty and is
    // rejected below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;  // "inf" and "nan" spelled as numbers
    return value;
  }

  // An integer from `low` to `high`; quoted in a key position.
  ProtocolResult<std::int64_t> read_integer(std::int64_t low, std::int64_t high, const char* what) {
    // In a key position the digits must be wrapped in quotes, as in "7"; elsewhere only blanks may
    // precede them.
    auto key = separate();
    if (!key) return Unexpected(std::move(key.error()));
    if (*key) {
      if (auto r = expect('"'); !r) return Unexpected(std::move(r.error()));
    } else {
      skip_blanks();
    }
    const std::size_t at = cursor_.position();
    const std::string_view text = take_numeric();
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects fractions and exponents, since from_chars stops at '.' or 'e' and the end pointer
    // then falls short, and values too large for int64.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) [[unlikely]] {
      // No digits because the input ran out is end of input, not bad data.
      if (text.empty() && cursor_.remaining() == 0) return end_of_input();
      return bad(at, (std::string("expected an integer (") + what + ")").c_str());
    }
    if (value < low || value > high) [[unlikely]]
      return bad(at, (std::string("number out of range for ") + what).c_str());
    if (*key) {
      if (auto r = expect('"'); !r) return Unexpected(std::move(r.error()));
    }
    return value;
  }

  template <class T>
  ProtocolResult<T> read_int(const char* what) {
    // The cast cannot truncate because the range check already used T's limits.
    auto value = read_integer(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), what);
    if (!value) return Unexpected(std::move(value.error()));
    return static_cast<T>(*value);
  }

  ProtocolResult<std::int32_t> read_size() {
    // Negative sizes are refused; the upper bound keeps the value in int32.
    auto size = read_integer(0, std::numeric_limits<std::int32_t>::max(), "size");
    if (!size) return Unexpected(std::move(size.error()));
    return static_cast<std::int32_t>(*size);
  }

  ProtocolResult<std::uint8_t> read_tag() {
    auto key = separate();
    if (!key) return Unexpected(std::move(key.error()));
    const std::size_t at = cursor_.position();
    std::string tag;
    // Escapes in a tag are decoded before it is compared.
    if (auto r = take_string(&tag); !r) return Unexpected(std::move(r.error()));
    const auto code = standard_json::code_of(tag);
    if (!code) [[unlikely]]
      return bad(at, "unknown type tag");
    return *code;
  }

  ProtocolResult<ListHeader> sequence_begin() {
    if (auto r = begin(standard_json::Context::Array, '['); !r) return Unexpected(std::move(r.error()));
    auto element = read_tag();
    if (!element) return Unexpected(std::move(element.error()));
    auto size = read_size();
    if (!size) return Unexpected(std::move(size.error()));
    return ListHeader{*element, *size};
  }

  // Returns -1 for a non-hex byte so take_hex4 can report it.
  static int hex_value(std::uint8_t c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits after "\u"; -1 when they are not.
  ProtocolResult<int> take_hex4() {
    // Digits are read in place and the cursor advances only once all four are valid; "00e9" gives
    // 0xE9, which is 233.
    if (cursor_.remaining() < 4) [[unlikely]]
      return end_of_input();
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(cursor_.current()[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    cursor_.advance(4);
    return unit;
  }

  // Standard UTF-8 encoding by range: 0xE9 becomes the two bytes 0xC3 0xA9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One JSON string, its escapes decoded into `out` (nothing kept when
  // `out` is null). Bytes are not checked for UTF-8 here.
  ProtocolResult<void> take_string(std::string* out) {
    // Plain runs are appended in bulk; the scan stops only at a quote, a backslash or a control
    // byte.
    if (auto r = expect('"'); !r) return r;
    for (;;) {
      const auto* p = cursor_.current();
      const std::size_t left = cursor_.remaining();
      std::size_t n = 0;
      while (n < left && p[n] != '"' && p[n] != '\\' && p[n] >= 0x20) ++n;
      if (out) out->append(reinterpret_cast<const char*>(p), n);
      cursor_.advance(n);
      // The input ended before the closing quote.
      if (n == left) [[unlikely]]
        return end_of_input();
      const std::uint8_t c = p[n];
      // The offset of the quote, backslash or control byte, used in any error this step reports.
      const std::size_t at = cursor_.position();
      cursor_.advance(1);
      if (c == '"') return {};
      if (c < 0x20) [[unlikely]]
        return bad(at, "unescaped control character in string");
      if (cursor_.remaining() == 0) [[unlikely]]
        return end_of_input();
      const std::uint8_t e = *cursor_.current();
      cursor_.advance(1);
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return bad(at, "unknown escape in string");
      }
      if (e != 'u') {
        if (out) out->push_back(plain);
        continue;
      }
      auto unit = take_hex4();
      if (!unit) return Unexpected(std::move(unit.error()));
      if (*unit < 0) [[unlikely]]
        return bad(at, "bad \\u escape in string");
      std::uint32_t cp = static_cast<std::uint32_t>(*unit);
      // A low surrogate must only ever follow a high one.
      if (cp >= 0xDC00 && cp <= 0xDFFF) [[unlikely]]
        return bad(at, "low surrogate without a high one in string");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (cursor_.remaining() < 2) [[unlikely]]
          return end_of_input();
        if (cursor_.current()[0] != '\\' || cursor_.current()[1] != 'u') [[unlikely]]
          return bad(at, "high surrogate without a low one in string");
        cursor_.advance(2);
        auto low = take_hex4();
        if (!low) return Unexpected(std::move(low.error()));
        if (*low < 0xDC00 || *low > 0xDFFF) [[unlikely]]
          return bad(at, "high surrogate without a low one in string");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(*low) - 0xDC00);
      }
      if (out) append_utf8(*out, cp);
    }
  }

  ByteCursor& cursor_;
  // Uses the writer's Level type, so both sides walk the separators with the same Level::next.
  std::vector<standard_json::Level> levels_;
  std::string scratch_;  // behind read_string_view
};

// Compilation fails if the reader stops meeting the InputProtocol concept.
static_assert(InputProtocol<StandardJSONProtocolReader>);

}  // namespace korvane::protocol
