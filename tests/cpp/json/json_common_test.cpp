// The helpers the JSON writer, reader and value layer share: Base64, the
// decimal text rules and the depth-limited parser.

#include "protocol/json_common.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "protocol/base64.hpp"

namespace korvane::protocol {
namespace {

// Lengths 0 to 9 hit each remainder mod 3 at least three times, and 256 start bytes stepped by 37
// put every byte value in every position. Encoded length is 4 per started group of 3: length 4
// gives (4 + 2) / 3 * 4 = 8.
TEST(Base64, EveryLengthAndByteRoundTrips) {
  for (std::size_t length = 0; length <= 9; ++length) {
    for (int start = 0; start < 256; ++start) {
      std::string bytes;
      for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>((start + 37 * i) & 0xff));
      const std::string text = base64::encode(bytes);
      ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
      // The distance from the end to the last non-'=' character is 1 plus the padding count:
      // remainder 1 gives 3 (two '='), remainder 2 gives 2 (one '='). For empty text,
      // find_last_not_of returns npos and 0 - npos wraps to 1, matching the no-padding case.
      ASSERT_EQ(text.size() - text.find_last_not_of('='), length % 3 == 0 ? 1u : 4 - length % 3);
      const auto back = base64::decode(text);
      ASSERT_TRUE(back) << text << ": " << back.error();
      ASSERT_EQ(*back, bytes) << text;
    }
  }
}

TEST(Base64, KnownVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64::encode(plain), encoded);
    const auto back = base64::decode(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, UrlSafeAlphabetAndWhitespaceAreRefused) {
  // The decoder accepts only the standard alphabet: '_' and '-' are refused, and so is any space,
  // newline or CR, leading, inner or trailing.
  for (const char* text : {"Zm8_", "Zm-v", "Zm9v\n", " Zm9v", "Zm9v Zg==", "Zg==\r\n"}) {
    const auto back = base64::decode(text);
    EXPECT_FALSE(back) << text;
  }
}

TEST(JsonDecimal, Integers) {
  using json::parse_decimal_int;
  // An explicit '+' is accepted like '-'; one past the type's maximum is refused rather than
  // clamped, for i64 and i8 alike.
  EXPECT_EQ(parse_decimal_int<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_decimal_int<std::int64_t>("+9223372036854775807"),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_decimal_int<std::int64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_decimal_int<std::int8_t>("-128"), std::int8_t{-128});
  EXPECT_EQ(parse_decimal_int<std::int8_t>("128"), std::nullopt);
  // Refused: empty text, a lone or doubled sign, trailing letters, a hex prefix, surrounding
  // spaces, a decimal point, and a non-ASCII digit.
  for (const char* bad : {"", "+", "-", "+-1", "-+1", "++1", "1a", "0x1", " 1", "1 ", "1.0", "\xef\xbc\x91"})
    EXPECT_EQ(parse_decimal_int<std::int64_t>(bad), std::nullopt) << bad;
}

TEST(JsonDecimal, Doubles) {
  using json::parse_decimal_double;
  // Values below half the smallest subnormal round to zero with their sign kept, so "2e-324" gives
  // 0.0 and "-1e-400" gives -0.0, while "5e-324" stays the smallest subnormal.
  const std::pair<const char*, double> good[] = {
      {"0", 0.0},         {"-0", -0.0},
      {"1.5", 1.5},       {"+1.5", 1.5},
      {".5", 0.5},        {"5.", 5.0},
      {"1e3", 1000.0},    {"1E-3", 0.001},
      {"1e+3", 1000.0},   {"00012", 12.0},
      {"5e-324", 5e-324}, {"2e-324", 0.0},
      {"-1e-400", -0.0},  {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& [text, value] : good) {
    const auto parsed = parse_decimal_double(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, value) << text;
    // The sign is checked apart from the value because -0.0 == 0.0 compares equal.
    EXPECT_EQ(std::signbit(*parsed), std::signbit(value)) << text;
  }
  // Infinity spellings match case-insensitively, and finite text that overflows gives an infinity
  // instead of failing: the last entry is 1e-45 * 1e400 = 1e355.
  const std::pair<const char*, double> infinite[] = {
      {"inf", 1},
      {"-INF", -1},
      {"+Infinity", 1},
      {"iNfInItY", 1},
      {"1e400", 1},
      {"-1.8e308", -1},
      {"0.000000000000000000000000000000000000000000001e400", 1},
  };
  for (const auto& [text, sign] : infinite) {
    const auto parsed = parse_decimal_double(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_TRUE(std::isinf(*parsed)) << text;
    EXPECT_EQ(std::signbit(*parsed), sign < 0) << text;
  }
  // NaN is accepted with either sign, but with no payload, as "nan(1)" below shows.
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto parsed = parse_decimal_double(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_TRUE(std::isnan(*parsed)) << text;
  }
  // Digits that fill the range but start far below it are still small.
  const auto tiny = parse_decimal_double("0." + std::string(400, '0') + "1e10");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 0.0);
  // A prefix of a word ("infinit") or a word with trailing text ("inf1") is refused, as are hex
  // floats, digit separators and commas.
  for (const char* bad : {"", ".", "-", "e5", "1e", "1e+", "1.2.3", "inf1", "infinit", "nan(1)", "0x1p3",
                          " 1", "1 ", "1_000", "1,5", "--1", "+-1"})
    EXPECT_EQ(parse_decimal_double(bad), std::nullopt) << bad;
}

TEST(JsonPrint, DoublesAreShortestAndReadBackAsDoubles) {
  // Integral values keep ".0" so they read back as doubles, exponents have at least two digits
  // ("1.5e-07"), and non-finite values go out as quoted strings carrying their sign.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {123.25, "123.25"},
      {std::numeric_limits<double>::infinity(), R"("Infinity")"},
      {-std::numeric_limits<double>::infinity(), R"("-Infinity")"},
      {std::numeric_limits<double>::quiet_NaN(), R"("NaN")"},
      {-std::numeric_limits<double>::quiet_NaN(), R"("-NaN")"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    json::append_double(out, value);
    EXPECT_EQ(out, text);
  }
}

TEST(JsonParse, DocumentsAndErrors) {
  // The repeated key "b" keeps its last value 2, and the dump lists keys in sorted order;
  // 18446744073709551615 (2^64 - 1) stays an unsigned integer.
  const auto doc = json::parse_document(R"({"b":1,"a":[true,null,-3,18446744073709551615,1.5,"s"],"b":2})");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->dump(), R"({"a":[true,null,-3,18446744073709551615,1.5,"s"],"b":2})");
  EXPECT_TRUE((*doc)["a"][3].is_number_unsigned());
  EXPECT_TRUE((*doc)["a"][2].is_number_integer() && !(*doc)["a"][2].is_number_unsigned());

  const auto negative_zero = json::parse_document("-0");
  ASSERT_TRUE(negative_zero);
  EXPECT_TRUE(negative_zero->is_number_unsigned());  // non-negative integers are unsigned

  const auto bad = json::parse_document("[1,2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
  // The position is reported as line and column; the missing ']' after "[1,2" is at column 5.
  EXPECT_EQ(bad.error().message.rfind("parse error at line 1, column 5", 0), 0u) << bad.error().message;

  // The library's lexer would stop at a NUL byte and accept what follows.
  const auto trailing_nul = json::parse_document(std::string("[1] \0 garbage", 14));
  // The NUL sits at zero-based index 4 and is reported as byte 5, so byte numbers count from one.
  ASSERT_FALSE(trailing_nul);
  EXPECT_EQ(trailing_nul.error().message, "parse error at byte 5: unexpected NUL byte");
  const auto error_before_nul = json::parse_document(std::string("[1,x\0]", 6));
  ASSERT_FALSE(error_before_nul);
  // When a syntax error comes before the NUL, it is reported as the ordinary error at its column:
  // 'x' is the fourth character.
  EXPECT_NE(error_before_nul.error().message.find("column 4"), std::string::npos)
      << error_before_nul.error().message;

  // 132 nested arrays are one level past the limit of 131.
  const auto deep = json::parse_document(std::string(132, '[') + std::string(132, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "arrays and objects nested deeper than 131");
}

}  // namespace
}  // namespace korvane::protocol
