#pragma once
// The few Unicode facts the IDL front end needs: UTF-8 decoding and the
// character classes of names, whitespace and printable text. The class tables
// are generated (scripts/gen_unicode_tables.py) as sorted, disjoint ranges.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::parser::unicode {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

template <std::size_t N>
constexpr bool in_table(const CodePointRange (&table)[N], char32_t c) noexcept {
  const auto* it =
      std::upper_bound(table, table + N, c, [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != table && c <= (it - 1)->last;
}

// Alphabetic, or general category Nd, Nl or No.
bool is_name_continue(char32_t c) noexcept;
// The White_Space property (ASCII tab to carriage return and space included).
bool is_white_space(char32_t c) noexcept;
// Not a control, format, surrogate, private-use, unassigned or separator
// character; U+0020 is printable.
bool is_printable(char32_t c) noexcept;
// Combining marks and other characters that extend the preceding grapheme.
bool is_grapheme_extend(char32_t c) noexcept;

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed, at least 1
};

// Appends the UTF-8 form of a code point (at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the character starting at text[pos] (pos < text.size()). A byte
// that does not start a well-formed sequence (overlong, surrogate, beyond
// U+10FFFF, truncated) decodes as U+FFFD of length 1, so that any byte string
// can be walked without failing.
constexpr Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (text.size() - pos < length) return {kReplacement, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, length};
}

}  // namespace korvane::parser::unicode
