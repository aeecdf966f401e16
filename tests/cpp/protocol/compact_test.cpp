// Compact protocol (this system's form): byte-exact tables of writes and
// reads, field-id deltas and the id stack, bool folding, the error paths.

#include "protocol/compact.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "wire_test_support.hpp"

namespace korvane::protocol {
namespace {

using namespace testing;
using R = CompactProtocolReader;
using W = CompactProtocolWriter;

// Checks the compact protocol writer and reader against hex tables through the same case helpers
// as the binary tests. The tables cover message headers, field headers written as a delta from the
// last id or in a long form, bools folded into the field header, zigzag varints, container
// headers, refused types, truncated input and huge declared lengths. Each struct level keeps its
// last field id on a stack shared by field_begin, struct_begin and struct_end, so a nested struct
// restarts ids from zero and the outer id resumes after it. The deep-nesting test drives that
// stack through forty levels and back.
void write_i32_field(W& w, std::int16_t id, std::int32_t value) {
  (void)w.write_field_begin(8, id);
  (void)w.write_i32(value);
}

// Writes a list header of i32 elements, then the values 0 to size - 1. Each i zigzags to 2i, a
// single byte while 2i is below 128, which gives the 00 02 04 ... runs in the list rows.
void write_i32_list(W& w, std::int32_t size) {
  (void)w.write_list_begin({8, size});
  for (std::int32_t i = 0; i < size; ++i) (void)w.write_i32(i);
}

// In the first row, 82 is the protocol id and 21 is message type 1 in the top 3 bits over version
// 1. 02 is sequence 1 zigzagged, 08 is name length 4 zigzagged, then come the name and stop 00. In
// the second row type 4 gives 81, and sequence -1 zigzags to 01.
TEST(CompactWriter, WritesTheWireForm) {
  // Outside a field a bool is a whole byte, 01 or 02. Integers are zigzagged, then written 7 bits
  // per byte, low group first. 64 becomes 128, written 80 01. i32 min becomes 0xffffffff, five
  // bytes ending 0f. 8192 becomes 2^14, three bytes. -(2^55) becomes 2^56 - 1, eight bytes, and
  // 2^55 becomes 2^56, nine. Lists of up to 14 put the size in the high nibble (e5). 15 writes f5,
  // then zigzag 15 as 1e. A non-empty map writes its zigzag size, 100 as c8 01, then one byte of
  // key and value nibbles.
  run_write_cases<W>({
      {"call with empty arguments",
       [](W& w) {
         (void)w.write_message_begin({"ping", 1, 1});
         (void)w.write_field_stop();
       },
       "82 21 02 08 70 69 6e 67 00"},
      {"oneway, negative sequence number",
       [](W& w) {
         (void)w.write_message_begin({"", 4, -1});
       },
       "82 81 01 00"},
      {"i32 field 1 = 5",
       [](W& w) {
         // A short field header is delta << 4 | type nibble. i32 (type 8) is nibble 5 and the
         // first delta from 0 is 1, so the header is 15, and 5 zigzagged is 0a.
         write_i32_field(w, 1, 5);
         (void)w.write_field_stop();
       },
       "15 0a 00"},
      {"ids 1, 20, 21: short, long, short",
       [](W& w) {
         // Id 20 is a delta of 19, too large for the nibble, so it takes the long form: 05, then
         // the id as a big-endian i16, 00 14. Id 21 is a delta of 1 again.
         write_i32_field(w, 1, 1);
         write_i32_field(w, 20, 2);
         write_i32_field(w, 21, 3);
       },
       "15 02  05 00 14 04  15 06"},
      {"delta 15 is short, 16, 0 and negative are long",
       [](W& w) {
         // From 0 to 15 is delta 15, the largest short form (f5). From 15 to 31 is 16, from 31 to
         // 31 is 0, and from 31 to -3 is negative, so all three are long. -3 is written as ff fd.
         write_i32_field(w, 15, 0);
         write_i32_field(w, 31, 0);
         write_i32_field(w, 31, 0);
         write_i32_field(w, -3, 0);
       },
       "f5 00  05 00 1f 00  05 00 1f 00  05 ff fd 00"},
      {"bool fields fold into the header",
       [](W& w) {
         // A bool field's header carries the value as its type nibble, 1 for true and 2 for false,
         // so nothing appears until write_bool, and the value adds no byte. Id 3 gives delta 2 and
         // false, so 22; id 4 gives 11. Id 300 needs the long form 02 01 2c, since 0x012c is 300.
         write_i32_field(w, 1, 0);
         (void)w.write_field_begin(2, 3);
         (void)w.write_bool(false);
         (void)w.write_field_begin(2, 4);
         (void)w.write_bool(true);
         (void)w.write_field_begin(2, 300);
         (void)w.write_bool(false);
       },
       "15 00  22  11  02 01 2c"},
      {"ids restart inside a nested struct and continue after it",
       [](W& w) {
         // Field 5 gives 55 02. Struct field 6 is delta 1 with nibble c, so 1c.
         write_i32_field(w, 5, 1);
         (void)w.write_field_begin(12, 6);
         (void)w.write_struct_begin();
         // Inside the new struct the last id starts at 0, so id 1 is delta 1 again.
         write_i32_field(w, 1, 2);
         (void)w.write_field_stop();
         (void)w.write_struct_end();
         // struct_end brings back the outer last id 6, so id 7 is delta 1 and short; measured from
         // the inner 1 it would differ.
         write_i32_field(w, 7, 3);
       },
       "55 02  1c  15 04 00  15 06"},
      {"bools outside fields, byte, ints as zigzag varints",
       [](W& w) {
         (void)w.write_bool(true);
         (void)w.write_bool(false);
         (void)w.write_byte(-1);
         (void)w.write_i16(-1);
         (void)w.write_i32(64);
         (void)w.write_i32(std::numeric_limits<std::int32_t>::min());
         (void)w.write_i64(std::numeric_limits<std::int64_t>::min());
       },
       "01 02 ff 01 80 01 ff ff ff ff 0f ff ff ff ff ff ff ff ff ff 01"},
      {"varints of 3, 8 and 9 bytes",
       [](W& w) {
         (void)w.write_i32(8192);
         (void)w.write_i64(-(std::int64_t{1} << 55));
         (void)w.write_i64(std::int64_t{1} << 55);
       },
       "80 80 01  ff ff ff ff ff ff ff 7f  80 80 80 80 80 80 80 80 01"},
      {"doubles are big-endian", [](W& w) { (void)w.write_double(1.0); }, "3f f0 00 00 00 00 00 00"},
      {"string and binary lengths are zigzag",
       [](W& w) {
         (void)w.write_string("h\xc3\xa9");
         (void)w.write_binary("");
       },
       "06 68 c3 a9 00"},
      {"14 elements: E5", [](W& w) { write_i32_list(w, 14); },
       "e5 00 02 04 06 08 0a 0c 0e 10 12 14 16 18 1a"},
      {"15 elements: F5 1E", [](W& w) { write_i32_list(w, 15); },
       "f5 1e 00 02 04 06 08 0a 0c 0e 10 12 14 16 18 1a 1c"},
      {"set of bools, negative size takes the long form",
       [](W& w) {
         (void)w.write_set_begin({2, 1});
         (void)w.write_set_begin({11, -1});
       },
       "11 f8 01"},
      {"maps: empty is 00; else size then nibbles",
       [](W& w) {
         (void)w.write_map_begin({11, 10, 0});
         (void)w.write_map_begin({11, 10, 1});
         (void)w.write_map_begin({2, 12, 100});
       },
       "00  02 86  c8 01 1c"},
  });
}

// Each refused call must add nothing: afterwards out holds only the single 00 of the empty map.
TEST(CompactWriter, RefusesWhatHasNoWireForm) {
  std::string out;
  // The writer is held through a pointer so it can be destroyed before out is read.
  auto w_owner = std::make_unique<W>(out);
  W& w = *w_owner;
  // Types 1, 5, 7, 9 and 16 have no field-header nibble here, and the error text repeats the type.
  for (std::uint8_t type : {1, 5, 7, 9, 16}) {
    auto r = w.write_field_begin(type, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Invalid type: " + std::to_string(type));
  }
  // Element types are checked too: 9 for a list element here, and 7 for a map value on the next
  // line.
  EXPECT_FALSE(w.write_list_begin({9, 1}));
  EXPECT_FALSE(w.write_map_begin({8, 7, 1}));
  EXPECT_TRUE(w.write_map_begin({9, 7, 0}));  // empty maps carry no types
  // Only what was pushed can be popped: the initial entry belongs to the
  // outermost struct.
  EXPECT_TRUE(w.write_struct_begin());
  EXPECT_TRUE(w.write_struct_end());
  // A second struct_end would pop the outermost struct's entry, so it fails.
  EXPECT_FALSE(w.write_struct_end());
  // Destroying the writer before hex(out) makes the expected bytes whatever it leaves in the
  // string.
  w_owner.reset();
  EXPECT_EQ(hex(out), "00");
}

// The reader inverts the writer's header: 82 e1 holds message type 7 in the top 3 bits, and 01
// zigzags back to -1.
TEST(CompactReader, ReadsTheWireForm) {
  // Any header whose low nibble is 0 is a stop, so 10 reads as field(0,0). A long id may be
  // negative, and the next delta adds to it: -3 + 1 = -2. 80 80 08 is 2^17, which zigzags to
  // 65536, whose low 16 bits are 0. Over-long varints drop the high bits instead of failing.
  run_read_cases<R>({
      {"call with empty arguments", "82 21 02 08 70 69 6e 67 00",
       [](R& r) { return Trace() << r.read_message_begin() << r.read_field_begin(); },
       "message(\"ping\",1,1) field(0,0)"},
      {"type in the top 3 bits, zigzag sequence", "82 e1 01 00",
       [](R& r) { return Trace() << r.read_message_begin(); }, "message(\"\",7,-1)"},
      {"i32 field 1 = 5", "15 0a 00",
       [](R& r) { return Trace() << r.read_field_begin() << r.read_i32() << r.read_field_begin(); },
       "field(8,1) 5 field(0,0)"},
      {"ids 1, 20, 21", "15 02  05 00 14 04  15 06",
       [](R& r) {
         // The long-form id 20 becomes the new last id, so the next short header 15 decodes as 21.
         return Trace() << r.read_field_begin() << r.read_i32() << r.read_field_begin() << r.read_i32()
                        << r.read_field_begin() << r.read_i32();
       },
       "field(8,1) 1 field(8,20) 2 field(8,21) 3"},
      {"a long id can be negative; deltas continue from it", "05 ff fd 00  15 00",
       [](R& r) { return Trace() << r.read_field_begin() << r.read_i32() << r.read_field_begin(); },
       "field(8,-3) 0 field(8,-2)"},
      {"bool field 22: the value comes from the header", "15 00  22  11  01",
       [](R& r) {
         // After a bool field header, read_bool returns the value from that header and consumes no
         // byte. The third read_bool has no header pending, so it reads the plain byte 01.
         return Trace() << r.read_field_begin() << r.read_i32() << r.read_field_begin() << r.read_bool()
                        << r.read_field_begin() << r.read_bool() << r.read_bool();
       },
       "field(8,1) 0 field(2,3) false field(2,4) true true"},
      {"ids restart inside a nested struct and continue after it", "55 02  1c  15 04 00  15 06",
       [](R& r) {
         // read_struct_begin starts the nested struct at last id 0 and read_struct_end brings back
         // 6, so the final 15 decodes as id 7.
         return Trace() << r.read_field_begin() << r.read_i32() << r.read_field_begin()
                        << r.read_struct_begin() << r.read_field_begin() << r.read_i32()
                        << r.read_field_begin() << r.read_struct_end() << r.read_field_begin()
                        << r.read_i32();
       },
       "field(8,5) 1 field(12,6) ok field(8,1) 2 field(0,0) ok field(8,7) 3"},
      {"a low nibble of 0 is stop, whatever the high nibble", "10",
       [](R& r) { return Trace() << r.read_field_begin(); }, "field(0,0)"},
      {"every field nibble", "13 14 15 16 17 18 19 1a 1b 1c",
       [](R& r) {
         // Each byte is delta 1 over a different nibble, so the ids run 1 to 10. The row fixes the
         // whole nibble table: 3 to 3, 4 to 6, 5 to 8, 6 to 10, 7 to 4, 8 to 11, 9 to 15, a to 14,
         // b to 13 and c to 12.
         Trace t;
         for (int i = 0; i < 10; ++i) t << r.read_field_begin();
         return t;
       },
       "field(3,1) field(6,2) field(8,3) field(10,4) field(4,5) field(11,6) field(15,7) field(14,8) "
       "field(13,9) "
       "field(12,10)"},
      {"bools outside fields: only 01 is true", "01 02 00 ff",
       [](R& r) { return Trace() << r.read_bool() << r.read_bool() << r.read_bool() << r.read_bool(); },
       "true false false false"},
      {"numbers", "ff 01 80 01 ff ff ff ff 0f ff ff ff ff ff ff ff ff ff 01 3f f0 00 00 00 00 00 00",
       [](R& r) {
         // ff is the raw byte -1. The rest are zigzag varints, so 01 is -1 and 80 01 is 128, which
         // decodes to 64.
         return Trace() << r.read_byte() << r.read_i16() << r.read_i32() << r.read_i32() << r.read_i64()
                        << r.read_double();
       },
       "-1 -1 64 -2147483648 -9223372036854775808 1"},
      {"i16 keeps the low 16 bits of a wider value", "80 80 08", [](R& r) { return Trace() << r.read_i16(); },
       "0"},
      {"over-long varints decode without failing",
       "80 80 80 80 80 80 80 80 80 80 80 80 00  ff ff ff ff ff ff ff ff ff ff ff 7f",
       [](R& r) { return Trace() << r.read_i32() << r.read_i64(); }, "0 -9223372036854775808"},
      {"strings and binaries", "06 68 c3 a9  00  04 00 ff",
       [](R& r) { return Trace() << r.read_string() << r.read_string() << r.read_binary(); },
       "\"h\\xc3\\xa9\" \"\" \"\\x00\\xff\""},
      {"list headers E5 and F5 1E", "e5 f5 1e f5 01",
       [](R& r) {
         // f5 01 is the long list form with zigzag size 1, returned as -1. read_set_begin's result
         // prints in the list form.
         return Trace() << r.read_list_begin() << r.read_list_end() << r.read_set_begin()
                        << r.read_list_begin();
       },
       "list(8,14) ok list(8,15) list(8,-1)"},
      {"element nibbles 1 and 2 are both bool", "11 22 0c",
       [](R& r) { return Trace() << r.read_list_begin() << r.read_list_begin() << r.read_set_begin(); },
       "list(2,1) list(2,2) list(12,0)"},
      {"empty map is 00 with no types", "00", [](R& r) { return Trace() << r.read_map_begin(); },
       "map(0,0,0)"},
      {"map header", "02 86  c8 01 1c",
       [](R& r) { return Trace() << r.read_map_begin() << r.read_map_begin(); },
       "map(11,10,1) map(2,12,100)"},
  });
}

// Message headers must start with 82 and carry version 1 in the next byte. Lengths are zigzag, so
// 09 is -5, 01 is -1, and ff ff ff ff 0f is i32 min. The refused nibbles 13, 14 and 15 lie past c,
// the last one the read tables accept. In the last row 08 is length 4, and the final e2 opens a
// sequence that the string ends inside.
TEST(CompactReader, RejectsBadInput) {
  run_read_cases<R>({
      {"protocol id", "80 01 00 01", [](R& r) { return Trace() << r.read_message_begin(); },
       "InvalidData(Bad protocol id)"},
      {"protocol version", "82 22 02 00", [](R& r) { return Trace() << r.read_message_begin(); },
       "InvalidData(Bad protocol version)"},
      {"name is not UTF-8", "82 21 02 02 c0", [](R& r) { return Trace() << r.read_message_begin(); },
       "InvalidData(invalid utf-8 sequence of 1 bytes from index 0)"},
      {"negative name length", "82 21 02 09", [](R& r) { return Trace() << r.read_message_begin(); },
       "InvalidData(negative length: -5)"},
      {"field nibble 13, short form", "1d", [](R& r) { return Trace() << r.read_field_begin(); },
       "Invalid field type"},
      {"field nibble 15, long form", "0f 00 07", [](R& r) { return Trace() << r.read_field_begin(); },
       "Invalid field type"},
      {"list nibble 14", "3e", [](R& r) { return Trace() << r.read_list_begin(); }, "Invalid field type"},
      {"map key nibble 13", "02 d5", [](R& r) { return Trace() << r.read_map_begin(); },
       "Invalid field type"},
      {"map value nibble 15", "02 5f", [](R& r) { return Trace() << r.read_map_begin(); },
       "Invalid field type"},
      {"negative string length", "01 41", [](R& r) { return Trace() << r.read_string(); },
       "InvalidData(negative length: -1)"},
      {"negative binary length", "ff ff ff ff 0f", [](R& r) { return Trace() << r.read_binary(); },
       "InvalidData(negative length: -2147483648)"},
      {"incomplete UTF-8 at the end", "08 61 62 63 e2", [](R& r) { return Trace() << r.read_string(); },
       "InvalidData(incomplete utf-8 byte sequence from index 3)"},
  });
}

// A varint that keeps its continuation bit to the end of input counts as end of input, not an
// over-long error. 82 21 80 stops inside the sequence number, and f5 80 inside the list size.
TEST(CompactReader, ShortInputIsEndOfInput) {
  const char* eof = "UnexpectedEof(failed to fill whole buffer)";
  run_read_cases<R>({
      {"protocol id", "", [](R& r) { return Trace() << r.read_message_begin(); }, eof},
      {"version byte", "82", [](R& r) { return Trace() << r.read_message_begin(); }, eof},
      {"sequence number", "82 21 80", [](R& r) { return Trace() << r.read_message_begin(); }, eof},
      {"name", "82 21 02 08 70", [](R& r) { return Trace() << r.read_message_begin(); }, eof},
      {"field header", "", [](R& r) { return Trace() << r.read_field_begin(); }, eof},
      {"long field id", "05 00", [](R& r) { return Trace() << r.read_field_begin(); }, eof},
      {"list size varint", "f5 80", [](R& r) { return Trace() << r.read_list_begin(); }, eof},
      {"map types byte", "02", [](R& r) { return Trace() << r.read_map_begin(); }, eof},
      {"bool", "", [](R& r) { return Trace() << r.read_bool(); }, eof},
      {"byte", "", [](R& r) { return Trace() << r.read_byte(); }, eof},
      {"varint never ends", "ff ff ff ff ff ff ff ff ff ff ff ff",
       [](R& r) { return Trace() << r.read_i64(); }, eof},
      {"double", "3f f0 00 00 00 00 00", [](R& r) { return Trace() << r.read_double(); }, eof},
      {"string bytes", "0a 61 62", [](R& r) { return Trace() << r.read_string(); }, eof},
  });
}

TEST(CompactReader, HugeDeclaredLengthsAllocateNothing) {
  // d0 0f is 0x50 + 15 * 128 = 2000, which zigzags to 1000.
  const std::string input = unhex("d0 0f") + std::string(10, 'a');  // 1000 declared, 10 present
  for (bool as_text : {true, false}) {
    ByteCursor cursor(input);
    R reader(cursor);
    AllocationProbe probe;
    auto result = as_text ? reader.read_string() : reader.read_binary();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().io_error().kind, IoErrorKind::UnexpectedEof);
    // No allocation may reach the declared 1000, so nothing was sized from the length before the
    // input ran out.
    EXPECT_LT(probe.largest(), 1000u);
  }
}

// Deeper than the id stack keeps inline: ids must still restart and resume
// at every level.
TEST(CompactProtocol, DeepNestingKeepsEveryLevelsLastId) {
  // Forty levels must exceed the inline part of the id stack, so the stack has to grow and keep
  // every entry.
  constexpr int kDepth = 40;
  std::string out;
  {
    W w(out);
    for (int level = 0; level < kDepth; ++level) {
      // At level k the new struct's last id is 0, so id k + 1 is a delta of k + 1. That is short
      // up to level 14 and long from level 15, so both forms occur inside nesting.
      write_i32_field(w, static_cast<std::int16_t>(level + 1), level);
      (void)w.write_field_begin(12, static_cast<std::int16_t>(level + 2));
      ASSERT_TRUE(w.write_struct_begin());
    }
    for (int level = kDepth - 1; level >= 0; --level) {
      (void)w.write_field_stop();
      ASSERT_TRUE(w.write_struct_end());
      // struct_end restores this level's last id, k + 2, so id k + 3 is delta 1; a lost entry
      // would change the delta and the id read back.
      write_i32_field(w, static_cast<std::int16_t>(level + 3), -level);
    }
  }

  ByteCursor cursor(out);
  R r(cursor);
  for (int level = 0; level < kDepth; ++level) {
    EXPECT_EQ(show(*r.read_field_begin()),
              show(FieldHeader{std::nullopt, 8, static_cast<std::int16_t>(level + 1)}));
    EXPECT_EQ(*r.read_i32(), level);
    EXPECT_EQ(r.read_field_begin()->id, level + 2);
    ASSERT_TRUE(r.read_struct_begin());
  }
  for (int level = kDepth - 1; level >= 0; --level) {
    // Type 0 is the stop that closes the innermost open struct.
    EXPECT_EQ(r.read_field_begin()->field_type, 0);
    ASSERT_TRUE(r.read_struct_end());
    // The resumed id must be k + 3 at every depth, which fails if any level's entry was lost or
    // overwritten when the stack grew.
    EXPECT_EQ(r.read_field_begin()->id, level + 3);
    EXPECT_EQ(*r.read_i32(), -level);
  }
  // No bytes are left, so writer and reader agreed on the size of every header.
  EXPECT_EQ(cursor.remaining(), 0u);
}

}  // namespace
}  // namespace korvane::protocol
