/*
 * Turns IDL text into tokens with two lexers that share the keyword table, the punctuation table
 * and the name rule. Lexer serves the plain grammar: it skips blanks and comments, and reads
 * quoted text without escapes, decimal integers, names and punctuation. When no rule matches, it
 * fails with a preview of the rest of the text, unless only Unicode whitespace is left. FullLexer
 * serves the whole language: it adds escapes, either quote, signs, hex and floating-point
 * literals, and '&'. It errors on an unclosed comment, records each token's byte offset, and reads
 * names by running Lexer's name rule on the rest of its text.
 */
#include "parser/lexer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "parser/debug_text.hpp"
#include "parser/unicode.hpp"

namespace korvane::parser::lexer {
namespace {

// This macro passes a failed Expected's error straight out of the enclosing function. It is used
// by FullLexer::run.
#define KORVANE_LEX_CHECK(expr)                                          \
  do {                                                                   \
    auto lex_result_ = (expr);                                           \
    if (!lex_result_) return Unexpected(std::move(lex_result_).error()); \
  } while (0)

// These are the byte limits for the preview and for a literal quoted in an error message.
constexpr std::size_t kPreviewBytes = 40;
constexpr std::size_t kLiteralShownBytes = 40;

// is_keyword searches this table linearly.
constexpr std::array<std::string_view, 14> kKeywords = {
    "enum",    "const",   "union",   "struct",   "oneway",   "throws",    "service",
    "include", "typedef", "extends", "required", "optional", "namespace", "exception",
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Both lexers share this table. FullLexer handles '&' separately.
std::optional<Token::Kind> punctuation(char c) {
  switch (c) {
    case '(':
      return Token::Kind::LeftParen;
    case ')':
      return Token::Kind::RightParen;
    case ',':
      return Token::Kind::Comma;
    case ';':
      return Token::Kind::Semicolon;
    case '<':
      return Token::Kind::LessThan;
    case '>':
      return Token::Kind::GreaterThan;
    case '[':
      return Token::Kind::LeftBracket;
    case ']':
      return Token::Kind::RightBracket;
    case '{':
      return Token::Kind::LeftBrace;
    case '}':
      return Token::Kind::RightBrace;
    case ':':
      return Token::Kind::Colon;
    case '=':
      return Token::Kind::Equal;
    case '.':
      return Token::Kind::Dot;
    case '*':
      return Token::Kind::Asterisk;
    default:
      return std::nullopt;
  }
}

// Only these four separate tokens; other whitespace (form feed, U+00A0, ...)
// is accepted only at the very end of the text.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the text as UTF-8 code points. An empty text counts as whitespace.
bool only_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode_utf8(text, i);
    if (!unicode::is_white_space(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

// The remainder with Unicode whitespace trimmed from both ends, then cut to
// at most 40 bytes on a character boundary.
std::string_view preview(std::string_view rest) {
  // begin starts at size() as "no non-white character yet", and end is one past the last non-white
  // character. For "  ab ", begin is 2 and end is 4, giving "ab".
  std::size_t begin = rest.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < rest.size();) {
    const auto d = unicode::decode_utf8(rest, i);
    if (!unicode::is_white_space(d.code_point)) {
      if (begin == rest.size()) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  if (begin >= end) return {};
  const std::string_view trimmed = rest.substr(begin, end - begin);
  std::size_t cut = 0;
  // The text is cut before any character that would cross 40 bytes. A 3-byte character starting at
  // byte 39 is dropped whole.
  while (cut < trimmed.size()) {
    const std::size_t next = cut + unicode::decode_utf8(trimmed, cut).length;
    if (next > kPreviewBytes) break;
    cut = next;
  }
  return trimmed.substr(0, cut);
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Expected<std::vector<Token>, ParseError> run() {
    std::vector<Token> tokens;
    while (true) {
      const std::size_t iteration_start = pos_;
      skip_insignificant();
      if (pos_ == text_.size()) return tokens;
      const std::size_t token_start = pos_;
      auto token = read_token();
      if (!token) return Unexpected(std::move(token).error());
      // read_token returns an empty token without moving when no rule matches, for example on an
      // unclosed string, a lone '-' or an unclosed comment. A remainder such as a form feed or
      // U+00A0 then still ends the text cleanly.
      if (pos_ == token_start) {
        const std::string_view rest = text_.substr(pos_);
        if (only_white_space(rest)) return tokens;
        return Unexpected(
            ParseError::syntax("Unexpected input: " + quoted(preview(text_.substr(iteration_start)))));
      }
      tokens.push_back(std::move(*token));
    }
  }

  // The name rule, for FullLexer: reads a name at the start of this text and
  // advances `outer` past it.
  Token run_name(std::size_t& outer) {
    Token token = read_name();
    outer += pos_;
    return token;
  }

 private:
  bool at(std::size_t offset, char c) const {
    return pos_ + offset < text_.size() && text_[pos_ + offset] == c;
  }

  // A '#' or '//' comment stops at its newline, which the next pass skips as a blank.
  void skip_insignificant() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_blank(c)) {
        ++pos_;
      } else if (c == '#' || (c == '/' && at(1, '/'))) {
        const std::size_t newline = text_.find('\n', pos_);
        pos_ = newline == std::string_view::npos ? text_.size() : newline;
      } else if (c == '/' && at(1, '*')) {
        const std::size_t close = text_.find("*/", pos_ + 2);
        // An unclosed block comment is no comment: the lexer then fails on it.
        if (close == std::string_view::npos) return;
        pos_ = close + 2;
      } else {
        return;
      }
    }
  }

  // Reads one token at pos_. Leaves pos_ unchanged when no rule matches.
  Expected<Token, ParseError> read_token() {
    // Plain strings have no escapes and may span lines; they end at the next '"'. An unclosed one
    // yields the empty token, which becomes "Unexpected input".
    const char c = text_[pos_];
    if (c == '"') {
      const std::size_t close = text_.find('"', pos_ + 1);
      if (close == std::string_view::npos) return Token{};
      Token t{Token::Kind::String, std::string(text_.substr(pos_ + 1, close - pos_ - 1)), 0};
      pos_ = close + 1;
      return t;
    }
    // A '-' starts a number only when a digit follows it.
    if (is_ascii_digit(c) || (c == '-' && pos_ + 1 < text_.size() && is_ascii_digit(text_[pos_ + 1]))) {
      return read_number();
    }
    // A name must start with an ASCII letter or '_', and read_name relies on that because it skips
    // the first byte unchecked.
    if (is_ascii_letter(c) || c == '_') return read_name();
    if (auto kind = punctuation(c)) {
      ++pos_;
      return Token{*kind, {}, 0};
    }
    return Token{};
  }

  Expected<Token, ParseError> read_number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    // Accumulated towards the sign so that the most negative value fits.
    std::int64_t value = 0;
    bool overflow = false;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) {
      const int digit = text_[pos_] - '0';
      if (!overflow) {
        if (negative) {
          // Division truncates toward zero. For "-9223372036854775808", the value after 18 digits
          // is -922337203685477580, and (kMin + 8) / 10 equals that value. So the value is not
          // below it, and value * 10 - 8 lands exactly on kMin.
          overflow = value < (kMin + digit) / 10;
          if (!overflow) value = value * 10 - digit;
        } else {
          // For "9223372036854775808", the value after 18 digits is 922337203685477580, which is
          // greater than (kMax - 8) / 10 = 922337203685477579, so the literal overflows.
          overflow = value > (kMax - digit) / 10;
          if (!overflow) value = value * 10 + digit;
        }
      }
      // The remaining digits are still consumed after an overflow, so the message quotes the
      // literal from its start.
      ++pos_;
    }
    if (overflow) {
      // The message shows at most the first 40 bytes, with "..." after them when the literal is
      // longer.
      std::string literal(text_.substr(start, std::min(pos_ - start, kLiteralShownBytes)));
      if (pos_ - start > kLiteralShownBytes) literal += "...";
      return Unexpected(ParseError::syntax("Integer literal out of range: " + literal));
    }
    return Token{Token::Kind::Number, {}, value};
  }

  Token read_name() {
    const std::size_t start = pos_++;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // ASCII bytes are checked directly. A byte at or above 0x80 is decoded as UTF-8 and kept
      // only if it is a name-continuing code point.
      if (static_cast<unsigned char>(c) < 0x80) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') break;
        ++pos_;
        continue;
      }
      const auto d = unicode::decode_utf8(text_, pos_);
      if (!unicode::is_name_continue(d.code_point)) break;
      pos_ += d.length;
    }
    std::string word(text_.substr(start, pos_ - start));
    const auto kind = is_keyword(word) ? Token::Kind::Keyword : Token::Kind::Identifier;
    return Token{kind, std::move(word), 0};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The full grammar. Separate from Lexer so that the plain grammar stays
// exactly as it is.
class FullLexer {
 public:
  explicit FullLexer(std::string_view text) : text_(text) {}

  // offsets[i] is the byte offset in the text where tokens[i] starts. The two vectors grow
  // together.
  Expected<TokenStream, LexError> run() {
    TokenStream out;
    while (true) {
      KORVANE_LEX_CHECK(skip_insignificant());
      if (pos_ == text_.size()) return out;
      const std::size_t start = pos_;
      auto token = read_token();
      if (!token) return Unexpected(std::move(token).error());
      out.tokens.push_back(std::move(*token));
      out.offsets.push_back(static_cast<std::uint32_t>(start));
    }
  }

 private:
  Unexpected<LexError> fail(std::size_t offset, std::string message) const {
    return Unexpected(LexError{offset, std::move(message)});
  }
  // Lookahead past the end reads '\0', which matches no rule, so callers need no bounds test.
  char at(std::size_t offset) const { return pos_ + offset < text_.size() ? text_[pos_ + offset] : '\0'; }

  Expected<void, LexError> skip_insignificant() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_blank(c)) {
        ++pos_;
      } else if (c == '#' || (c == '/' && at(1) == '/')) {
        const std::size_t newline = text_.find('\n', pos_);
        pos_ = newline == std::string_view::npos ? text_.size() : newline;
      } else if (c == '/' && at(1) == '*') {
        const std::size_t close = text_.find("*/", pos_ + 2);
        // Unlike Lexer, an unclosed block comment is an error at the comment's offset.
        if (close == std::string_view::npos) return fail(pos_, "unterminated comment");
        pos_ = close + 2;
      } else {
        return {};
      }
    }
    return {};
  }

  Expected<Token, LexError> read_token() {
    const char c = text_[pos_];
    if (c == '"' || c == '\'') return read_string(c);
    // A sign starts a number only before a digit, or before '.' and a digit. So "+1", "-.5" and
    // ".5" are numbers, while a lone '+' is an unexpected character.
    const bool sign = c == '+' || c == '-';
    const char first = sign ? at(1) : c;
    if (is_ascii_digit(first) || (first == '.' && is_ascii_digit(sign ? at(2) : at(1)))) return read_number();
    // The name rule runs on the rest of the text, and run_name advances pos_ past the name.
    if (is_ascii_letter(c) || c == '_') return Lexer(text_.substr(pos_)).run_name(pos_);
    if (auto kind = punctuation(c)) {
      ++pos_;
      return Token{*kind, {}, 0};
    }
    if (c == '&') {
      ++pos_;
      return Token{Token::Kind::Ampersand, {}, 0};
    }
    // The error quotes the whole UTF-8 character, not just its first byte.
    const auto d = unicode::decode_utf8(text_, pos_);
    return fail(pos_, "unexpected character " + quoted(text_.substr(pos_, d.length)));
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after `\u` at pos_; -1 when they are not there.
  long read_hex4() {
    long value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(at(static_cast<std::size_t>(i)));
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    pos_ += 4;
    return value;
  }

  // A string ends at its own quote on the same line.
  Expected<Token, LexError> read_string(char quote) {
    // start stays at the opening quote, so that it can be used as the error offset.
    const std::size_t start = pos_++;
    Token token{Token::Kind::String, {}, 0};
    std::string& out = token.text;
    while (true) {
      if (pos_ >= text_.size() || text_[pos_] == '\n') return fail(start, "unterminated string");
      const char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        return token;
      }
      // Every byte other than a backslash, including non-ASCII ones, is copied as it is.
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      // pos_ skips the backslash and the escape letter together. At the end of the text, e is '\0'
      // and falls to the unknown-escape error. The substr there is limited to the bytes that
      // remain.
      const std::size_t escape = pos_;
      const char e = at(1);
      pos_ += 2;
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '"':
        case '\'':
        case '\\':
          out += e;
          break;
        case 'u': {
          long cp = read_hex4();
          if (cp < 0) return fail(escape, "\\u needs four hexadecimal digits");
          if (cp >= 0xD800 && cp < 0xDC00) {
            long low = -1;
            if (at(0) == '\\' && at(1) == 'u') {
              pos_ += 2;
              low = read_hex4();
            }
            if (low < 0xDC00 || low > 0xDFFF) return fail(escape, "unpaired surrogate in \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(escape, "unpaired surrogate in \\u escape");
          }
          unicode::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail(escape,
                      "unknown escape " +
                          quoted(text_.substr(escape, std::min<std::size_t>(2, text_.size() - escape))));
      }
    }
  }

  // [+-] then decimal digits, 0x and hex digits, or a decimal with a
  // fraction and/or an exponent.
  Expected<Token, LexError> read_number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    // A '+' is skipped, and only the sign of '-' is kept.
    if (text_[pos_] == '+' || negative) ++pos_;
    if (at(0) == '0' && (at(1) == 'x' || at(1) == 'X')) {
      pos_ += 2;
      const std::size_t digits = pos_;
      std::uint64_t magnitude = 0;
      bool overflow = false;
      while (pos_ < text_.size() && hex_digit(text_[pos_]) >= 0) {
        // This is checked before shifting, because a magnitude above max >> 4 would lose bits. The
        // seventeenth significant hex digit therefore overflows.
        overflow = overflow || magnitude > (std::numeric_limits<std::uint64_t>::max() >> 4);
        magnitude = magnitude << 4 | static_cast<std::uint64_t>(hex_digit(text_[pos_]));
        ++pos_;
      }
      // "0x" with no digits after it fails at the literal's start.
      if (pos_ == digits) return fail(start, "hexadecimal literal without digits");
      return integer(start, negative, magnitude, overflow);
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
    while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      overflow = overflow || magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
    bool real = false;
    // A fraction needs a digit after '.', so in "1." the '.' is left to become a Dot token.
    if (at(0) == '.' && is_ascii_digit(at(1))) {
      real = true;
      ++pos_;
      while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
    }
    // The exponent is taken only when digits follow. In "1e", the 'e' is left to start a name.
    if (at(0) == 'e' || at(0) == 'E') {
      const std::size_t sign = (at(1) == '+' || at(1) == '-') ? 1 : 0;
      if (is_ascii_digit(at(1 + sign))) {
        real = true;
        pos_ += 1 + sign;
        while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
      }
    }
    if (!real) return integer(start, negative, magnitude, overflow);
    const std::string_view literal = text_.substr(start, pos_ - start);
    Token token{Token::Kind::Float, {}, 0};
    // from_chars reads no '+' and, unlike strtod, ignores the C locale.
    const std::string_view digits = literal.front() == '+' ? literal.substr(1) : literal;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), token.real);
    // The literal fails when from_chars rejects it, stops early, or gives an infinite value.
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(token.real))
      return fail(start, "floating-point literal out of range: " +
                             std::string(literal.substr(0, kLiteralShownBytes)));
    return token;
  }

  Expected<Token, LexError> integer(std::size_t start, bool negative, std::uint64_t magnitude,
                                    bool overflow) {
    // A negative literal may reach 2^63, which is INT64_MIN, and a positive one only 2^63 - 1. So
    // 0x8000000000000000 is out of range while -0x8000000000000000 fits.
    constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
    if (overflow || magnitude > (negative ? kMaxMagnitude : kMaxMagnitude - 1)) {
      std::string literal(text_.substr(start, std::min(pos_ - start, kLiteralShownBytes)));
      if (pos_ - start > kLiteralShownBytes) literal += "...";
      return fail(start, "integer literal out of range: " + literal);
    }
    // In unsigned arithmetic, 0 - magnitude wraps to the two's-complement bits of the negative
    // value. A magnitude of 2^63 becomes INT64_MIN.
    const std::int64_t value =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return Token{Token::Kind::Number, {}, value};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// This is a linear scan over the 14 entries, and the match is case-sensitive.
bool is_keyword(std::string_view word) noexcept {
  for (std::string_view k : kKeywords)
    if (k == word) return true;
  return false;
}

// Each call lexes with a fresh Lexer, so no state carries over between texts.
Expected<std::vector<Token>, ParseError> tokenize(std::string_view text) { return Lexer(text).run(); }

// FullLexer is likewise fresh for each call.
Expected<TokenStream, LexError> tokenize_full(std::string_view text) { return FullLexer(text).run(); }

}  // namespace korvane::parser::lexer
