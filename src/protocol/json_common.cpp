// The cold and bulky parts of the JSON helpers: building the value tree
// under a depth limit, double text in both directions, escaping.

#include "protocol/json_common.hpp"

#include <algorithm>
#include <vector>

namespace korvane::protocol::json {

namespace {

// Builds the tree from the parser's events, as the library's own builder
// does, but refuses to open a level beyond kMaxDepth. The parser drives it
// from a loop with its own state stack, so nothing here recurses.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  // The parser reports only negative literals here, plus "-0": keep the
  // tree's normal form (non-negative integers are unsigned).
  bool number_integer(Json::number_integer_t value) { return put(make_integer(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A repeated key replaces the earlier member.
  bool key(Json::string_t& key) {
    member_ = &(*open_.back()->get_ptr<Object*>())[std::move(key)];
    return true;
  }

  // `position` counts the bytes read, the one that failed included.
  bool parse_error(std::size_t position, const std::string&, const Json::exception& error) {
    error_position_ = position;
    message_ = error.what();
    return false;
  }

  bool too_deep() const noexcept { return too_deep_; }
  std::size_t error_position() const noexcept { return error_position_; }
  std::string& message() noexcept { return message_; }

 private:
  // Where the next value goes: the root, the end of the open array, or the
  // member named by the last key. Pointers to open containers stay valid:
  // nothing is added to an array while one of its elements is open, and
  // map nodes never move.
  template <class V>
  Json* place(V&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(value));
      return &root_;
    }
    Json* parent = open_.back();
    if (auto* array = parent->get_ptr<Array*>()) {
      array->emplace_back(std::forward<V>(value));
      return &array->back();
    }
    *member_ = Json(std::forward<V>(value));
    return member_;
  }

  template <class V>
  bool put(V&& value) {
    place(std::forward<V>(value));
    return true;
  }

  bool open(Json::value_t type) {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(place(type));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;  // bytes read when the parser failed
  std::string message_;
};

// The library prefixes its messages with "[json.exception.parse_error.101] ";
// users see the rest.
std::string without_exception_tag(std::string message) {
  if (message.size() > 1 && message.front() == '[') {
    const auto end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

[[gnu::cold, gnu::noinline]] IoError parse_failure(std::string message) {
  return IoError::invalid_data(without_exception_tag(std::move(message)));
}

bool ascii_iequal(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

IoResult<Json> parse_document(std::string_view text) {
  // The library would skip a byte order mark; a document is JSON text only.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return Unexpected(parse_failure("parse error at line 1, column 1: unexpected byte order mark"));
  // The library's lexer takes a NUL byte for the end of the input, which
  // would let anything after one pass unseen. No JSON text holds a raw NUL
  // (inside strings it must be escaped): parse what comes before the first
  // one, and refuse the NUL unless the text is already wrong before it.
  const std::size_t nul = text.find('\0');
  const std::string_view before_nul = text.substr(0, nul);
  Json root;
  DepthLimitedBuilder builder(root);
  const bool ok =
      Json::sax_parse(before_nul.data(), before_nul.data() + before_nul.size(), &builder,
                      nlohmann::json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  if (builder.too_deep())
    return Unexpected(parse_failure("arrays and objects nested deeper than " + std::to_string(kMaxDepth)));
  if (nul != std::string_view::npos && (ok || builder.error_position() > nul))
    return Unexpected(
        parse_failure("parse error at byte " + std::to_string(nul + 1) + ": unexpected NUL byte"));
  if (!ok) return Unexpected(parse_failure(std::move(builder.message())));
  return root;
}

std::optional<double> parse_decimal_double(std::string_view text) noexcept {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ascii_iequal(body, "nan"))
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] [e [sign] digits], with a digit before or after the point.
  std::size_t i = 0;
  const std::size_t n = body.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(body[i])) ++i, ++int_digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;

  double value = 0.0;
  const auto [stop, error] = std::from_chars(body.data(), body.data() + n, value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // Beyond the double range one way or the other: the decimal magnitude of
    // the first significant digit says which.
    std::int64_t magnitude = 0;
    bool seen = false;
    for (std::size_t k = 0; k < mantissa_end; ++k) {
      const char c = body[k];
      if (c == '.') continue;
      const bool in_int = k < int_digits;
      if (!seen && c != '0') {
        seen = true;
        magnitude = in_int ? static_cast<std::int64_t>(int_digits - k)
                           : -static_cast<std::int64_t>(k - int_digits - 1);
      }
    }
    if (mantissa_end < n) {
      // Clamp the exponent text: anything past a few digits is out of range anyway.
      std::string_view exp = body.substr(mantissa_end + 1);
      bool exp_negative = false;
      if (exp.front() == '+' || exp.front() == '-') {
        exp_negative = exp.front() == '-';
        exp.remove_prefix(1);
      }
      std::int64_t e = 0;
      for (const char c : exp) e = std::min<std::int64_t>(e * 10 + (c - '0'), 1'000'000'000);
      magnitude += exp_negative ? -e : e;
    }
    value = (seen && magnitude > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc{} || stop != body.data() + n) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string mismatch(std::string_view expected, const Json& found) {
  std::string text = "expected " + std::string(expected) + ", found ";
  if (found.is_array()) return text + "an array";
  if (found.is_object()) return text + "an object";
  std::string shown = found.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
  return text + shown;
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.push_back('"');
    out.append(non_finite_name(value));
    out.push_back('"');
    return;
  }
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  const std::string_view printed(text, static_cast<std::size_t>(result.ptr - text));
  out.append(printed);
  if (printed.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

namespace detail {

void append_escaped_slow(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char short_form = 0;
    switch (c) {
      case '"':
        short_form = '"';
        break;
      case '\\':
        short_form = '\\';
        break;
      case 0x08:
        short_form = 'b';
        break;
      case 0x09:
        short_form = 't';
        break;
      case 0x0A:
        short_form = 'n';
        break;
      case 0x0C:
        short_form = 'f';
        break;
      case 0x0D:
        short_form = 'r';
        break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (short_form != 0) {
      const char escape[2] = {'\\', short_form};
      out.append(escape, 2);
    } else {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, 6);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace detail

}  // namespace korvane::protocol::json
