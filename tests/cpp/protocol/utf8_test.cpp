// The UTF-8 validator: well-formed text passes, and the first fault is
// located exactly, also behind runs of ASCII that take the fast path.

#include "protocol/utf8.hpp"

#include <gtest/gtest.h>

#include "wire_test_support.hpp"

namespace korvane::protocol {
namespace {

TEST(Utf8, AcceptsWellFormedText) {
  for (const char* text : {"", "plain ascii", "0123456789abcdef0123456789abcdefX", "\x7f",
                           "\xc2\x80 \xdf\xbf", "\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf",
                           "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", "0123456789abcdef\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(utf8::is_valid(text)) << testing::hex(text);
  }
  EXPECT_TRUE(utf8::is_valid(std::string_view("a\0b", 3)));
}

TEST(Utf8, LocatesTheFirstFault) {
  struct Case {
    const char* hex;
    const char* message;
  };
  const Case cases[] = {
      {"80", "invalid utf-8 sequence of 1 bytes from index 0"},           // lone continuation
      {"61 62 63 ff", "invalid utf-8 sequence of 1 bytes from index 3"},  // never a lead byte
      {"c0 80", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong NUL
      {"c1 bf", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
      {"e0 80 80", "invalid utf-8 sequence of 1 bytes from index 0"},     // overlong 3-byte
      {"ed a0 80", "invalid utf-8 sequence of 1 bytes from index 0"},     // surrogate
      {"f0 80 80 80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong 4-byte
      {"f4 90 80 80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"f5 80 80 80", "invalid utf-8 sequence of 1 bytes from index 0"},  // no such lead
      {"e2 82 41", "invalid utf-8 sequence of 2 bytes from index 0"},     // cut by ASCII
      {"f0 9f 98 41", "invalid utf-8 sequence of 3 bytes from index 0"},  // cut by ASCII
      {"c3 a9 e2 82", "incomplete utf-8 byte sequence from index 2"},     // ends inside
      {"30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 c3 28",           // behind the fast path
       "invalid utf-8 sequence of 1 bytes from index 16"},
      {"30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 67 f0 9f 98",
       "incomplete utf-8 byte sequence from index 17"},
  };
  for (const Case& c : cases) {
    const std::string bytes = testing::unhex(c.hex);
    auto error = utf8::validate(bytes);
    ASSERT_TRUE(error.has_value()) << c.hex;
    EXPECT_EQ(error->message(), c.message) << c.hex;
  }
}

// The inline ASCII check reads words and overlapping tails: a stray byte
// must be seen at every position of every short length.
TEST(Utf8, StrayByteIsSeenAnywhere) {
  for (std::size_t n = 1; n <= 80; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::string text(n, 'a');
      text[at] = '\x80';
      EXPECT_FALSE(utf8::is_valid(text)) << n << " " << at;
    }
  }
}

}  // namespace
}  // namespace korvane::protocol
