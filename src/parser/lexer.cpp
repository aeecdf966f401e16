#include "parser/lexer.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "parser/debug_text.hpp"
#include "parser/unicode.hpp"

namespace korvane::parser::lexer {
namespace {

constexpr std::size_t kPreviewBytes = 40;
constexpr std::size_t kLiteralShownBytes = 40;

constexpr std::array<std::string_view, 14> kKeywords = {
    "enum",    "const",   "union",   "struct",   "oneway",   "throws",    "service",
    "include", "typedef", "extends", "required", "optional", "namespace", "exception",
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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
      if (pos_ == token_start) {
        const std::string_view rest = text_.substr(pos_);
        if (only_white_space(rest)) return tokens;
        return Unexpected(
            ParseError::syntax("Unexpected input: " + quoted(preview(text_.substr(iteration_start)))));
      }
      tokens.push_back(std::move(*token));
    }
  }

 private:
  bool at(std::size_t offset, char c) const {
    return pos_ + offset < text_.size() && text_[pos_ + offset] == c;
  }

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
    const char c = text_[pos_];
    if (c == '"') {
      const std::size_t close = text_.find('"', pos_ + 1);
      if (close == std::string_view::npos) return Token{};
      Token t{Token::Kind::String, std::string(text_.substr(pos_ + 1, close - pos_ - 1)), 0};
      pos_ = close + 1;
      return t;
    }
    if (is_ascii_digit(c) || (c == '-' && pos_ + 1 < text_.size() && is_ascii_digit(text_[pos_ + 1]))) {
      return read_number();
    }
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
          overflow = value < (kMin + digit) / 10;
          if (!overflow) value = value * 10 - digit;
        } else {
          overflow = value > (kMax - digit) / 10;
          if (!overflow) value = value * 10 + digit;
        }
      }
      ++pos_;
    }
    if (overflow) {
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

}  // namespace

bool is_keyword(std::string_view word) noexcept {
  for (std::string_view k : kKeywords)
    if (k == word) return true;
  return false;
}

Expected<std::vector<Token>, ParseError> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace korvane::parser::lexer
