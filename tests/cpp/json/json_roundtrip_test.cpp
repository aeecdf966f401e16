// What JSONProtocolWriter prints, JSONProtocolReader reads back: a nested
// message, then seeded random values of the kinds whose text is easy to get
// wrong (doubles, strings, binaries, i64, map keys).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "json_test_support.hpp"

namespace korvane::protocol::json_test {
namespace {

// Unwraps a reader result; on an error it records a non-fatal failure with the error's display
// text and returns a value-initialized T so the test keeps going, e.g. a failed read_i32 yields 0.
template <class T>
T get(ProtocolResult<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().display();
  if (!result) return T{};
  return std::move(*result);
}

// Checks the next field header against an expected type and id; calls with (0, 0) check the stop
// marker that ends a struct.
FieldHeader expect_field(JSONProtocolReader& r, std::uint8_t type, std::int16_t id) {
  const FieldHeader h = get(r.read_field_begin());
  EXPECT_EQ(h.field_type, type);
  EXPECT_EQ(h.id, id);
  return h;
}

// Field ids come back sorted as text and map entries by key text, so the reads below follow that
// order rather than the order of the script.
TEST(JsonRoundTrip, NestedMessage) {
  std::string out;
  JSONProtocolWriter writer(out);
  Script s(writer);
  // Name, message type 2 and sequence number 123456 are all checked after the read.
  s.message_begin("get_profile", 2, 123456).struct_begin();
  // Field type 12 is a struct that wraps every other field; its id is 0.
  s.field(12, 0).struct_begin();
  s.field(2, 1).boolean(true);
  s.field(3, 2).byte(-7);
  s.field(6, 3).i16(-300);
  s.field(8, 4).i32(70000);
  s.field(10, 5).i64(std::numeric_limits<std::int64_t>::min());
  s.field(4, 6).dbl(-2.5e-8);
  // Mixes a newline, double quotes and three bytes above 0x7f, so both escaping and multibyte text
  // must survive.
  s.field(11, 7).str("line\nbreak \"quoted\" \xe2\x82\xac");
  // The explicit length 3 keeps the embedded zero byte; constructing from the bare literal would
  // stop at it.
  s.field(11, 8).bin(std::string("\x00\xff\x10", 3));
  // A list of two maps: the first has string keys written "b" before "a", with lists of i64 as
  // values; the second map is empty.
  s.field(15, 9).list_begin(13, 2);
  s.map_begin(11, 15, 2)
      .str("b")
      .list_begin(10, 1)
      .i64(1)
      .list_end()
      .str("a")
      .list_begin(10, 0)
      .list_end()
      .map_end();
  s.map_begin(11, 15, 0).map_end();
  s.list_end();
  // Map from i32 (type 8) to struct (type 12), with keys -1 and 2 written in that order.
  s.field(13, 10).map_begin(8, 12, 2);
  s.i32(-1).struct_begin().field(11, 1).str("minus").struct_end();
  // An empty struct reads back as just its stop marker.
  s.i32(2).struct_begin().struct_end();
  s.map_end();
  // A two-element set whose second binary is empty, so a zero-length binary must round-trip.
  s.field(14, 11).set_begin(11, 2).bin("x").bin("").set_end();
  s.struct_end();
  s.message_end();

  ByteCursor cursor(out);
  JSONProtocolReader r(cursor);
  const MessageHeader header = get(r.read_message_begin());
  EXPECT_EQ(header.name, "get_profile");
  EXPECT_EQ(header.message_type, 2);
  EXPECT_EQ(header.sequence_number, 123456);
  expect_field(r, 12, 0);
  ASSERT_TRUE(r.read_struct_begin());
  // Members come back in key order: 1, 10, 11, 2, 3, ..., 9.
  expect_field(r, 2, 1);
  EXPECT_TRUE(get(r.read_bool()));
  expect_field(r, 13, 10);
  // Key type, value type and size come back exactly as they were written.
  const MapHeader by_id = get(r.read_map_begin());
  EXPECT_EQ(by_id.key_type, 8);
  EXPECT_EQ(by_id.value_type, 12);
  EXPECT_EQ(by_id.size, 2);
  EXPECT_EQ(get(r.read_i32()), -1);  // "-1" sorts before "2"
  ASSERT_TRUE(r.read_struct_begin());
  expect_field(r, 11, 1);
  EXPECT_EQ(get(r.read_string()), "minus");
  // After "minus" the struct has no more fields, so the reader yields the stop marker.
  expect_field(r, 0, 0);
  ASSERT_TRUE(r.read_struct_end());
  EXPECT_EQ(get(r.read_i32()), 2);
  ASSERT_TRUE(r.read_struct_begin());
  expect_field(r, 0, 0);
  ASSERT_TRUE(r.read_struct_end());
  ASSERT_TRUE(r.read_map_end());
  // As text, "11" sorts after "10" and before "2".
  expect_field(r, 14, 11);
  const ListHeader set = get(r.read_set_begin());
  EXPECT_EQ(set.size, 2);
  EXPECT_EQ(get(r.read_binary()), "x");
  EXPECT_EQ(get(r.read_binary()), "");
  ASSERT_TRUE(r.read_set_end());
  // Fields 2 through 9 are single digits, so from here on text order matches numeric order.
  expect_field(r, 3, 2);
  EXPECT_EQ(get(r.read_byte()), -7);
  expect_field(r, 6, 3);
  EXPECT_EQ(get(r.read_i16()), -300);
  expect_field(r, 8, 4);
  EXPECT_EQ(get(r.read_i32()), 70000);
  expect_field(r, 10, 5);
  EXPECT_EQ(get(r.read_i64()), std::numeric_limits<std::int64_t>::min());
  expect_field(r, 4, 6);
  EXPECT_EQ(get(r.read_double()), -2.5e-8);
  expect_field(r, 11, 7);
  EXPECT_EQ(get(r.read_string()), "line\nbreak \"quoted\" \xe2\x82\xac");
  expect_field(r, 11, 8);
  EXPECT_EQ(get(r.read_binary()), std::string("\x00\xff\x10", 3));
  expect_field(r, 15, 9);
  const ListHeader maps = get(r.read_list_begin());
  EXPECT_EQ(maps.element_type, 13);
  EXPECT_EQ(maps.size, 2);
  const MapHeader first = get(r.read_map_begin());
  EXPECT_EQ(first.size, 2);
  // "a" was written second but is read first because map entries come back in key order.
  EXPECT_EQ(get(r.read_string()), "a");
  EXPECT_EQ(get(r.read_list_begin()).size, 0);
  ASSERT_TRUE(r.read_list_end());
  EXPECT_EQ(get(r.read_string()), "b");
  const ListHeader longs = get(r.read_list_begin());
  EXPECT_EQ(longs.element_type, 10);
  EXPECT_EQ(get(r.read_i64()), 1);
  ASSERT_TRUE(r.read_list_end());
  ASSERT_TRUE(r.read_map_end());
  EXPECT_EQ(get(r.read_map_begin()).size, 0);
  ASSERT_TRUE(r.read_map_end());
  ASSERT_TRUE(r.read_list_end());
  expect_field(r, 0, 0);
  ASSERT_TRUE(r.read_struct_end());
  // This last stop marker ends the struct written right after message_begin.
  expect_field(r, 0, 0);
}

// Fixture with a seeded mt19937_64 and generators for text, bytes and finite doubles. The seed is
// recorded and added to failure messages, so a failing run can be repeated.
class JsonRandomRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // KORVANE_TEST_SEED replays a failure.
    const char* fixed = std::getenv("KORVANE_TEST_SEED");
    // Without the variable, each test gets a fresh random_device seed; std::stoul throws on
    // non-numeric text, and the cast keeps only the low 32 bits.
    seed_ = fixed ? static_cast<std::uint32_t>(std::stoul(fixed)) : std::random_device{}();
    rng_.seed(seed_);
    // RecordProperty also writes the seed into the XML test report.
    RecordProperty("seed", std::to_string(seed_));
  }

  std::string seed_text() const { return "seed " + std::to_string(seed_); }

  // A valid UTF-8 string, heavy on what needs escaping.
  std::string random_text(int max_length = 12) {
    std::string text;
    // Length counts code points, from 0 to max_length, so empty strings occur.
    const int length = std::uniform_int_distribution<int>(0, max_length)(rng_);
    for (int i = 0; i < length; ++i) {
      std::uint32_t cp;
      // Five equally likely ranges: control characters, the three JSON-escaped punctuation marks,
      // ASCII 0x20..0x7f, 0x80..0xd7ff, and 0xe000..0x10ffff. The surrogate range 0xd800..0xdfff
      // is skipped because it has no valid UTF-8 form.
      switch (std::uniform_int_distribution<int>(0, 4)(rng_)) {
        case 0:
          cp = std::uniform_int_distribution<std::uint32_t>(0, 0x1f)(rng_);
          break;
        case 1:
          // The index only runs 0..2, so the literal's terminating NUL is never picked.
          cp = "\"\\/"[std::uniform_int_distribution<int>(0, 2)(rng_)];
          break;
        case 2:
          cp = std::uniform_int_distribution<std::uint32_t>(0x20, 0x7f)(rng_);
          break;
        case 3:
          cp = std::uniform_int_distribution<std::uint32_t>(0x80, 0xd7ff)(rng_);
          break;
        default:
          cp = std::uniform_int_distribution<std::uint32_t>(0xe000, 0x10ffff)(rng_);
          break;
      }
      append_utf8(text, cp);
    }
    return text;
  }

  std::string random_bytes() {
    // Between 0 and 40 bytes, each uniform over 0..255, so empty blobs and zero bytes both appear.
    std::string bytes(std::uniform_int_distribution<std::size_t>(0, 40)(rng_), '\0');
    for (char& c : bytes) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng_));
    return bytes;
  }

  double random_double() {
    for (;;) {
      // Reinterpreting 64 random bits covers subnormals, both zeros and every exponent. Patterns
      // whose exponent bits are all ones (infinities and NaNs) are drawn again; that is about 1
      // draw in 2048, so the loop ends quickly.
      const double d = std::bit_cast<double>(std::uniform_int_distribution<std::uint64_t>()(rng_));
      if (std::isfinite(d)) return d;
    }
  }

  // Standard UTF-8 encoding: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, otherwise 4.
  // Example: 0xe9 becomes 0xc3 0xa9 (0xc0|3, then 0x80|0x29). Callers pass at most 0x10ffff, so a
  // four-byte lead byte stays at or below 0xf4.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // seed_ is kept only for reports and messages; rng_ holds the state that every generator draws
  // from.
  std::uint32_t seed_ = 0;
  std::mt19937_64 rng_;
};

// Lists of each scalar kind: every element must come back bit for bit.
TEST_F(JsonRandomRoundTrip, ScalarLists) {
  constexpr int kCount = 2000;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Fixed cases come first: signed zeros, the smallest subnormal, the most negative finite value,
  // 0.1 (which has no exact binary form), large powers of ten, an integral value, and infinities
  // and NaNs of both signs.
  std::vector<double> doubles = {0.0,
                                 -0.0,
                                 5e-324,
                                 -std::numeric_limits<double>::max(),
                                 0.1,
                                 1e21,
                                 1e22,
                                 123.0,
                                 kInf,
                                 -kInf,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::quiet_NaN()};
  std::vector<std::string> texts, blobs;
  std::vector<std::int64_t> longs = {std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max(), 0, -1};
  // Each pass adds one random value per list, so doubles ends with 12 + 2000 entries and longs
  // with 4 + 2000.
  for (int i = 0; i < kCount; ++i) {
    doubles.push_back(random_double());
    texts.push_back(random_text());
    blobs.push_back(random_bytes());
    // A random 64-bit pattern cast to signed covers the whole int64 range, negatives included.
    longs.push_back(static_cast<std::int64_t>(std::uniform_int_distribution<std::uint64_t>()(rng_)));
  }
  // A lone NUL character checks that code point zero passes through a string.
  texts.push_back(std::string("\0", 1));

  const std::string out = print([&](Script& s) {
    s.struct_begin();
    // Every list is begun with size 0, yet the read-back size of the doubles list must equal the
    // real element count.
    s.field(15, 1).list_begin(4, 0);
    for (double d : doubles) s.dbl(d);
    s.list_end();
    s.field(15, 2).list_begin(11, 0);
    for (const auto& t : texts) s.str(t);
    s.list_end();
    s.field(15, 3).list_begin(11, 0);
    for (const auto& b : blobs) s.bin(b);
    s.list_end();
    s.field(15, 4).list_begin(10, 0);
    for (auto v : longs) s.i64(v);
    s.list_end();
    s.struct_end();
  });

  ByteCursor cursor(out);
  JSONProtocolReader r(cursor);
  ASSERT_TRUE(r.read_struct_begin()) << seed_text();
  expect_field(r, 15, 1);
  ASSERT_EQ(get(r.read_list_begin()).size, static_cast<std::int32_t>(doubles.size()));
  for (double d : doubles) {
    const double back = get(r.read_double());
    // Compares raw bits, so 0.0 and -0.0 differ and NaN compares equal to itself with its sign
    // kept; comparing the doubles directly would fail on every NaN.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d))
        << d << ", " << seed_text();
  }
  ASSERT_TRUE(r.read_list_end());
  expect_field(r, 15, 2);
  // Only element values are checked for the remaining lists, not their declared sizes.
  ASSERT_TRUE(r.read_list_begin());
  for (const auto& t : texts) ASSERT_EQ(get(r.read_string()), t) << seed_text();
  ASSERT_TRUE(r.read_list_end());
  expect_field(r, 15, 3);
  ASSERT_TRUE(r.read_list_begin());
  for (const auto& b : blobs) ASSERT_EQ(get(r.read_binary()), b) << seed_text();
  ASSERT_TRUE(r.read_list_end());
  expect_field(r, 15, 4);
  ASSERT_TRUE(r.read_list_begin());
  for (auto v : longs) ASSERT_EQ(get(r.read_i64()), v) << seed_text();
}

// Random keys with repeats: each distinct key comes back once, with the last
// value written for it, in byte order of the key text.
TEST_F(JsonRandomRoundTrip, MapKeysOfEveryScalarKind) {
  // 200 independent rounds, each writing 0 to 12 entries into all four maps.
  for (int round = 0; round < 200; ++round) {
    std::map<std::string, std::int32_t> i32_expected, str_expected;
    std::map<std::string, std::int64_t> i64_expected;
    std::map<std::string, std::string> bin_expected;
    std::vector<std::pair<std::int32_t, std::int32_t>> i32_pairs;
    std::vector<std::pair<std::string, std::int32_t>> str_pairs;
    std::vector<std::pair<std::int64_t, std::int64_t>> i64_pairs;
    std::vector<std::pair<std::string, std::string>> bin_pairs;
    const int n = std::uniform_int_distribution<int>(0, 12)(rng_);
    for (int i = 0; i < n; ++i) {
      // Keys drawn from -20..20 repeat often. Expectations are keyed by decimal text because
      // entries come back in that order, e.g. "-1" < "-20" < "0" < "10" < "2".
      const auto k32 = std::uniform_int_distribution<std::int32_t>(-20, 20)(rng_);
      const auto k64 =
          static_cast<std::int64_t>(std::uniform_int_distribution<std::uint64_t>()(rng_) >> (i % 64));
      // At most two code points, so repeated keys, including the empty key, are likely.
      const std::string ks = random_text(2);
      // The key is i % 3 bytes long, at most, so i = 0, 3, 6 and 9 all use the empty key; substr
      // also copes with a shorter blob.
      const std::string kb = random_bytes().substr(0, i % 3);
      i32_pairs.emplace_back(k32, i);
      // Assigning into the expected map keeps the last value written for a repeated key.
      i32_expected[std::to_string(k32)] = i;
      str_pairs.emplace_back(ks, i);
      str_expected[ks] = i;
      i64_pairs.emplace_back(k64, i);
      i64_expected[std::to_string(k64)] = i;
      bin_pairs.emplace_back(kb, std::to_string(i));
      bin_expected[kb] = std::to_string(i);
    }
    const std::string out = print([&](Script& s) {
      s.struct_begin();
      // The declared size n includes duplicates; the size read back is compared with the count of
      // distinct keys.
      s.field(13, 1).map_begin(8, 8, n);
      for (auto [k, v] : i32_pairs) s.i32(k).i32(v);
      s.map_end();
      s.field(13, 2).map_begin(11, 8, n);
      for (const auto& [k, v] : str_pairs) s.str(k).i32(v);
      s.map_end();
      s.field(13, 3).map_begin(10, 10, n);
      for (auto [k, v] : i64_pairs) s.i64(k).i64(v);
      s.map_end();
      s.field(13, 4).map_begin(11, 11, n);
      for (const auto& [k, v] : bin_pairs) s.bin(k).str(v);
      s.map_end();
      s.struct_end();
    });

    ByteCursor cursor(out);
    JSONProtocolReader r(cursor);
    ASSERT_TRUE(r.read_struct_begin());
    expect_field(r, 13, 1);
    ASSERT_EQ(get(r.read_map_begin()).size, static_cast<std::int32_t>(i32_expected.size())) << seed_text();
    for (const auto& [k, v] : i32_expected) {
      // Turning the key back into decimal text lets it be matched against the text-ordered
      // expectations.
      ASSERT_EQ(std::to_string(get(r.read_i32())), k) << seed_text();
      ASSERT_EQ(get(r.read_i32()), v) << seed_text();
    }
    ASSERT_TRUE(r.read_map_end());
    expect_field(r, 13, 2);
    ASSERT_EQ(get(r.read_map_begin()).size, static_cast<std::int32_t>(str_expected.size())) << seed_text();
    for (const auto& [k, v] : str_expected) {
      ASSERT_EQ(get(r.read_string()), k) << seed_text();
      ASSERT_EQ(get(r.read_i32()), v) << seed_text();
    }
    ASSERT_TRUE(r.read_map_end());
    expect_field(r, 13, 3);
    ASSERT_EQ(get(r.read_map_begin()).size, static_cast<std::int32_t>(i64_expected.size())) << seed_text();
    for (const auto& [k, v] : i64_expected) {
      ASSERT_EQ(std::to_string(get(r.read_i64())), k) << seed_text();
      ASSERT_EQ(get(r.read_i64()), v) << seed_text();
    }
    ASSERT_TRUE(r.read_map_end());
    expect_field(r, 13, 4);
    const std::int32_t bin_size = get(r.read_map_begin()).size;
    ASSERT_EQ(bin_size, static_cast<std::int32_t>(bin_expected.size())) << seed_text();
    // Binary keys come back in the order of their Base64 text.
    std::map<std::string, std::string> bin_back;
    // Entries are gathered into a map and compared as a whole, so their arrival order does not
    // affect the check.
    for (std::int32_t i = 0; i < bin_size; ++i) {
      std::string k = get(r.read_binary());
      bin_back[k] = get(r.read_string());
    }
    ASSERT_EQ(bin_back, bin_expected) << seed_text();
  }
}

}  // namespace
}  // namespace korvane::protocol::json_test
