// Binary protocol: byte-exact tables of writes and reads, the error paths,
// and bounds on what a reader allocates.

#include "protocol/binary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire_test_support.hpp"

namespace korvane::protocol {
namespace {

using namespace testing;
using R = BinaryProtocolReader;
using W = BinaryProtocolWriter;

// Checks the binary protocol writer and reader against hex tables. Each write case pairs a name, a
// sequence of writer calls and the exact bytes expected. Each read case pairs a name, input hex,
// reader calls collected into a Trace, and the expected trace text. The writer W works on a
// caller's std::string and the reader R on a ByteCursor over the input. Beyond the plain wire
// form, the tests pin down which inputs are refused and with what text, that each truncated input
// in the table ends as UnexpectedEof, and that a declared length larger than the input fails
// before anything of that size is allocated.
TEST(BinaryWriter, WritesTheWireForm) {
  // In the first row, 80 01 00 01 is the version word with message type 1 in its low byte, 00 00
  // 00 04 the name length, 70 69 6e 67 the name, 00 00 00 01 the sequence number and 00 the stop.
  // A sequence of -2 is its two's complement ff ff ff fe, and -0.0 keeps its sign bit as 80 00 ...
  // In the last row a map size of 70000 is 0x00011170, so 00 01 11 70, and a list size of -1 goes
  // out unchanged as ff ff ff ff.
  run_write_cases<W>({
      {"call with empty arguments",
       [](W& w) {
         (void)w.write_message_begin({"ping", 1, 1});
         (void)w.write_field_stop();
         (void)w.write_message_end();
       },
       "80 01 00 01  00 00 00 04  70 69 6e 67  00 00 00 01  00"},
      {"reply, negative sequence, non-ASCII name",
       [](W& w) {
         (void)w.write_message_begin({"\xc3\xa9", 2, -2});
       },
       "80 01 00 02  00 00 00 02 c3 a9  ff ff ff fe"},
      {"struct markers write nothing, fields do",
       [](W& w) {
         (void)w.write_struct_begin();
         (void)w.write_field_begin(8, 1);
         (void)w.write_i32(5);
         (void)w.write_field_begin(1, -1);
         (void)w.write_field_stop();
         (void)w.write_struct_end();
       },
       "08 00 01 00 00 00 05  01 ff ff  00"},
      {"scalars",
       [](W& w) {
         (void)w.write_bool(true);
         (void)w.write_bool(false);
         (void)w.write_byte(-1);
         (void)w.write_i16(-2);
         (void)w.write_i32(std::numeric_limits<std::int32_t>::min());
         (void)w.write_i64(0x0102030405060708);
         (void)w.write_double(1.0);
         (void)w.write_double(-0.0);
       },
       "01 00 ff ff fe 80 00 00 00 01 02 03 04 05 06 07 08 3f f0 00 00 00 00 00 00 80 00 00 00 00 00 00 00"},
      {"strings and binaries are length-prefixed bytes",
       [](W& w) {
         (void)w.write_string("h\xc3\xa9");
         (void)w.write_string("");
         (void)w.write_binary(std::string_view("\0\xff", 2));
       },
       "00 00 00 03 68 c3 a9  00 00 00 00  00 00 00 02 00 ff"},
      {"container headers; ends write nothing",
       [](W& w) {
         (void)w.write_list_begin({8, 3});
         (void)w.write_list_end();
         (void)w.write_set_begin({11, 0});
         (void)w.write_set_end();
         (void)w.write_map_begin({11, 10, 70000});
         (void)w.write_map_end();
         (void)w.write_list_begin({12, -1});
       },
       "08 00 00 00 03  0b 00 00 00 00  0b 0a 00 01 11 70  0c ff ff ff ff"},
  });
}

// The writer appends after what the string held, through every growth step,
// and leaves exactly the written bytes behind, also when a write fails.
TEST(BinaryWriter, AppendsToTheCallersString) {
  // Each starting capacity makes the string reallocate at different points while the writer
  // appends, so the prefix and byte order are checked across several growth paths.
  for (std::size_t reserved : {0u, 7u, 300u, 100000u}) {
    SCOPED_TRACE(reserved);
    // The two bytes already present must stay at the front, because the writer appends rather than
    // overwrites.
    std::string out = "ab";
    out.reserve(reserved);
    {
      // The inner block ends the writer's lifetime before out is measured, so the checks see the
      // string as the writer leaves it.
      W w(out);
      // 10000 values at 4 bytes each add 40000 bytes.
      for (std::int32_t i = 0; i < 10000; ++i) ASSERT_TRUE(w.write_i32(i));
      ASSERT_TRUE(w.write_string(std::string(5000, 'x')));
      // A length of 2^31 is one past the largest i32, so it has no length prefix and the write
      // must fail; the size check below shows it added nothing.
      ASSERT_FALSE(w.write_string(std::string_view(out.data(), std::size_t{1} << 31)));
    }
    // 2 + 40000 + 4 + 5000 = 45006: the prefix, the i32s, one length prefix and the 5000 bytes,
    // with nothing from the failed write.
    ASSERT_EQ(out.size(), 2 + 40000 + 4 + 5000);
    EXPECT_EQ(out.substr(0, 2), "ab");
    // The last i32 is 9999 = 0x270f, at offset 2 + 4 * 9999 = 39998.
    EXPECT_EQ(hex(out.substr(2 + 4 * 9999, 4)), "00 00 27 0f");
    // The final byte is still the last x, so the failed write left no partial length prefix
    // behind.
    EXPECT_EQ(out.back(), 'x');
  }
}

// Reading mirrors the writer. In the third row, bits 8 to 15 of the version word are ff and are
// skipped, the low byte gives type 3, and ff ff ff ff is sequence -1.
TEST(BinaryReader, ReadsTheWireForm) {
  run_read_cases<R>({
      {"call with empty arguments", "80 01 00 01 00 00 00 04 70 69 6e 67 00 00 00 01 00",
       [](R& r) { return Trace() << r.read_message_begin() << r.read_field_begin(); },
       "message(\"ping\",1,1) field(0,0)"},
      {"reply with empty name", "80 01 00 02 00 00 00 00 00 00 00 07",
       [](R& r) { return Trace() << r.read_message_begin(); }, "message(\"\",2,7)"},
      {"bits 8 to 15 of the version word are ignored", "80 01 ff 03 00 00 00 01 78 ff ff ff ff",
       [](R& r) { return Trace() << r.read_message_begin(); }, "message(\"x\",3,-1)"},
      {"fields of every valid type, void included",
       "01 00 01  02 ff ff 7f  03 80 00 80  0a 00 0a  0b 01 02  00",
       [](R& r) {
         // Field ids are signed big-endian i16, so ff ff is -1, 80 00 is -32768 and 01 02 is 258.
         // A value is read by its own call, as read_bool and read_byte show, while headers whose
         // values are absent are read back to back.
         return Trace() << r.read_struct_begin() << r.read_field_begin() << r.read_field_begin()
                        << r.read_bool() << r.read_field_begin() << r.read_byte() << r.read_field_begin()
                        << r.read_field_begin() << r.read_field_begin() << r.read_struct_end();
       },
       "ok field(1,1) field(2,-1) true field(3,-32768) -128 field(10,10) field(11,258) field(0,0) ok"},
      {"any non-zero byte is true", "7f 01 00",
       [](R& r) { return Trace() << r.read_bool() << r.read_bool() << r.read_bool(); }, "true true false"},
      {"fixed-width numbers",
       "ff fe  80 00 00 00  7f ff ff ff ff ff ff ff  3f f0 00 00 00 00 00 00  ff f0 00 00 00 00 00 00",
       [](R& r) {
         // ff f0 00 00 00 00 00 00 is IEEE negative infinity, printed as -inf; 7f ff ff ff ff ff
         // ff ff is the largest i64.
         return Trace() << r.read_i16() << r.read_i32() << r.read_i64() << r.read_double() << r.read_double();
       },
       "-2 -2147483648 9223372036854775807 1 -inf"},
      {"strings and binaries", "00 00 00 03 68 c3 a9  00 00 00 00  00 00 00 02 00 ff",
       [](R& r) { return Trace() << r.read_string() << r.read_string() << r.read_binary(); },
       "\"h\\xc3\\xa9\" \"\" \"\\x00\\xff\""},
      {"container headers; negative sizes are returned as read",
       "0f 00 00 00 03  00 ff ff ff ff  0b 0a 00 00 00 02  00 00 00 00 00 00",
       [](R& r) {
         // Element types 15 and 0 pass in container headers even though 9 is refused below. The
         // last six zero bytes read as a map with key type 0, value type 0 and size 0.
         return Trace() << r.read_list_begin() << r.read_list_end() << r.read_set_begin() << r.read_set_end()
                        << r.read_map_begin() << r.read_map_end() << r.read_map_begin();
       },
       "list(15,3) ok list(0,-1) ok map(11,10,2) ok map(0,0,0)"},
  });
}

// A bad field type is reported as Invalid type with its number, while a bad container element type
// carries only Invalid field type. Negative lengths are printed in decimal and a bad version word
// in full hex.
TEST(BinaryReader, RejectsBadInput) {
  // In the short-input map row the size bytes are missing, yet the error is the type, so the value
  // type is checked before the size is read. The surrogate bytes ed a0 80 fail as a string but
  // come back unchanged from read_binary.
  run_read_cases<R>({
      {"length instead of version word", "00 00 00 04 70 69 6e 67",
       [](R& r) { return Trace() << r.read_message_begin(); }, "InvalidData(Bad version: 0x00000004)"},
      {"version word 0000000c", "00 00 00 0c", [](R& r) { return Trace() << r.read_message_begin(); },
       "InvalidData(Bad version: 0x0000000c)"},
      {"version 2", "80 02 00 01 00 00 00 00 00 00 00 00",
       [](R& r) { return Trace() << r.read_message_begin(); }, "InvalidData(Bad version: 0x80020001)"},
      {"negative name length", "80 01 00 01 ff ff ff fb 00 00 00 00",
       [](R& r) { return Trace() << r.read_message_begin(); }, "InvalidData(negative length: -5)"},
      {"name is not UTF-8", "80 01 00 01 00 00 00 02 41 ff 00 00 00 00",
       [](R& r) { return Trace() << r.read_message_begin(); },
       "InvalidData(invalid utf-8 sequence of 1 bytes from index 1)"},
      {"field types 5, 7, 9 and above 15", "05 00 01", [](R& r) { return Trace() << r.read_field_begin(); },
       "Invalid type: 5"},
      {"field type 7", "07", [](R& r) { return Trace() << r.read_field_begin(); }, "Invalid type: 7"},
      {"field type 9", "09 00 01", [](R& r) { return Trace() << r.read_field_begin(); }, "Invalid type: 9"},
      {"field type 16", "10 00 01", [](R& r) { return Trace() << r.read_field_begin(); }, "Invalid type: 16"},
      {"field type 200", "c8", [](R& r) { return Trace() << r.read_field_begin(); }, "Invalid type: 200"},
      {"list element type 9", "09 00 00 00 01", [](R& r) { return Trace() << r.read_list_begin(); },
       "Invalid field type"},
      {"set element type 16", "10", [](R& r) { return Trace() << r.read_set_begin(); }, "Invalid field type"},
      {"map key type 5", "05 08 00 00 00 01", [](R& r) { return Trace() << r.read_map_begin(); },
       "Invalid field type"},
      {"map value type 7, input short", "08 07", [](R& r) { return Trace() << r.read_map_begin(); },
       "Invalid field type"},
      {"negative string length", "ff ff ff fb 41", [](R& r) { return Trace() << r.read_string(); },
       "InvalidData(negative length: -5)"},
      {"negative binary length", "80 00 00 00", [](R& r) { return Trace() << r.read_binary(); },
       "InvalidData(negative length: -2147483648)"},
      {"string is not UTF-8 (surrogate)", "00 00 00 03 ed a0 80",
       [](R& r) { return Trace() << r.read_string(); },
       "InvalidData(invalid utf-8 sequence of 1 bytes from index 0)"},
      {"binary need not be UTF-8", "00 00 00 03 ed a0 80", [](R& r) { return Trace() << r.read_binary(); },
       "\"\\xed\\xa0\\x80\""},
  });
}

// Every truncation point, from the message header to the string bytes, must give this same
// UnexpectedEof text rather than a partial value or another error.
TEST(BinaryReader, ShortInputIsEndOfInput) {
  const char* eof = "UnexpectedEof(failed to fill whole buffer)";
  // The last row declares 0x7fffffff bytes with one present; it ends in UnexpectedEof like any
  // short read rather than failing on the size itself.
  run_read_cases<R>({
      {"message header", "80 01 00", [](R& r) { return Trace() << r.read_message_begin(); }, eof},
      {"message name", "80 01 00 01 00 00 00 04 70 69",
       [](R& r) { return Trace() << r.read_message_begin(); }, eof},
      {"sequence number", "80 01 00 01 00 00 00 00 00 00 01",
       [](R& r) { return Trace() << r.read_message_begin(); }, eof},
      {"field type", "", [](R& r) { return Trace() << r.read_field_begin(); }, eof},
      {"field id", "08 00", [](R& r) { return Trace() << r.read_field_begin(); }, eof},
      {"list size", "08 00 00 00", [](R& r) { return Trace() << r.read_list_begin(); }, eof},
      {"map size", "0b 0b 00 00 00", [](R& r) { return Trace() << r.read_map_begin(); }, eof},
      {"map value type", "0b", [](R& r) { return Trace() << r.read_map_begin(); }, eof},
      {"bool", "", [](R& r) { return Trace() << r.read_bool(); }, eof},
      {"byte", "", [](R& r) { return Trace() << r.read_byte(); }, eof},
      {"i16", "01", [](R& r) { return Trace() << r.read_i16(); }, eof},
      {"i32", "01 02 03", [](R& r) { return Trace() << r.read_i32(); }, eof},
      {"i64", "01 02 03 04 05 06 07", [](R& r) { return Trace() << r.read_i64(); }, eof},
      {"double", "3f f0 00 00", [](R& r) { return Trace() << r.read_double(); }, eof},
      {"string length", "00 00 00", [](R& r) { return Trace() << r.read_string(); }, eof},
      {"string bytes", "00 00 00 05 61 62", [](R& r) { return Trace() << r.read_string(); }, eof},
      {"binary length beyond the input", "7f ff ff ff 00", [](R& r) { return Trace() << r.read_binary(); },
       eof},
  });
}

// A declared length is checked against the input before anything of that
// size is made.
TEST(BinaryReader, HugeDeclaredLengthsAllocateNothing) {
  // 0x3e8 is 1000, so the declared length exceeds the ten bytes present by 990.
  const std::string input = unhex("00 00 03 e8") + std::string(10, 'a');  // 1000 declared, 10 present
  for (bool as_text : {true, false}) {
    ByteCursor cursor(input);
    R reader(cursor);
    // The probe starts after the cursor and reader exist, so their setup falls outside what it
    // measures.
    AllocationProbe probe;
    auto result = as_text ? reader.read_string() : reader.read_binary();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().io_error().kind, IoErrorKind::UnexpectedEof);
    // Staying under the declared 1000 shows that no buffer was sized from the length before the
    // input ran out.
    EXPECT_LT(probe.largest(), 1000u);
  }
}

}  // namespace
}  // namespace korvane::protocol
