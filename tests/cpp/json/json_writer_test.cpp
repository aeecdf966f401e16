// The printed text of JSONProtocolWriter, byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "json_test_support.hpp"

namespace korvane::protocol::json_test {
namespace {

// Non-finite doubles have no JSON number form; the cases below show them printed as the quoted
// names "NaN", "Infinity" and "-Infinity", both as values and as map keys.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One scalar written as field 1 of a struct: {"1":[<type name>,<printed>]}.
struct ScalarCase {
  // Label streamed with a failing expectation to tell rows apart.
  const char* name;
  // Type code given to field(); the printed type name follows this code, not the write call, so
  // codes 1 and 7 with an i32 value both print "stop", and binary under code 11 prints "str".
  std::uint8_t type;
  ScriptFn write;
  // The [type name, value] pair alone; the loop wraps it as {"1":...}.
  std::string printed;
};

// Each case is printed inside a one-field struct, so the whole output must equal {"1":<printed>}.
// Binary values print as base64 under "str": "abc" is 0x61 0x62 0x63, regrouped into six-bit
// values 24, 22, 9, 35, giving YWJj; bytes fb ff fe give 62, 63, 63, 62, hence +//+; one or two
// bytes are padded with = to four characters.
TEST(JsonWriter, ScalarsInAField) {
  const ScalarCase cases[] = {
      {"bool true", 2, [](Script& s) { s.boolean(true); }, R"(["tf",1])"},
      {"bool false", 2, [](Script& s) { s.boolean(false); }, R"(["tf",0])"},
      {"byte min", 3, [](Script& s) { s.byte(-128); }, R"(["i8",-128])"},
      {"i16 min", 6, [](Script& s) { s.i16(-32768); }, R"(["i16",-32768])"},
      {"i32 max", 8, [](Script& s) { s.i32(2147483647); }, R"(["i32",2147483647])"},
      {"i64 min", 10, [](Script& s) { s.i64(std::numeric_limits<std::int64_t>::min()); },
       R"(["i64","-9223372036854775808"])"},
      {"i64 max", 10, [](Script& s) { s.i64(std::numeric_limits<std::int64_t>::max()); },
       R"(["i64","9223372036854775807"])"},
      {"i64 zero", 10, [](Script& s) { s.i64(0); }, R"(["i64","0"])"},
      {"double fraction", 4, [](Script& s) { s.dbl(0.1); }, R"(["dbl",0.1])"},
      {"double integral keeps a point", 4, [](Script& s) { s.dbl(100.0); }, R"(["dbl",100.0])"},
      {"double negative zero", 4, [](Script& s) { s.dbl(-0.0); }, R"(["dbl",-0.0])"},
      {"double large", 4, [](Script& s) { s.dbl(1e300); }, R"(["dbl",1e+300])"},
      {"double smallest subnormal", 4, [](Script& s) { s.dbl(5e-324); }, R"(["dbl",5e-324])"},
      {"double NaN", 4, [](Script& s) { s.dbl(kNaN); }, R"(["dbl","NaN"])"},
      {"double +inf", 4, [](Script& s) { s.dbl(kInf); }, R"(["dbl","Infinity"])"},
      {"double -inf", 4, [](Script& s) { s.dbl(-kInf); }, R"(["dbl","-Infinity"])"},
      {"string plain", 11, [](Script& s) { s.str("hello"); }, R"(["str","hello"])"},
      {"string empty", 11, [](Script& s) { s.str(""); }, R"(["str",""])"},
      {"string escapes", 11, [](Script& s) { s.str(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\x00-", 16)); },
       R"(["str","q\"b\\s/\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"(\u0000-"])"},
      {"string non-ASCII unchanged", 11, [](Script& s) { s.str("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"); },
       "[\"str\",\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]"},
      {"binary empty", 11, [](Script& s) { s.bin(""); }, R"(["str",""])"},
      {"binary one byte", 11, [](Script& s) { s.bin("a"); }, R"(["str","YQ=="])"},
      {"binary two bytes", 11, [](Script& s) { s.bin("ab"); }, R"(["str","YWI="])"},
      {"binary three bytes", 11, [](Script& s) { s.bin("abc"); }, R"(["str","YWJj"])"},
      {"binary high bytes use + and /", 11, [](Script& s) { s.bin("\xfb\xff\xfe"); }, R"(["str","+//+"])"},
      {"void and stop codes", 1, [](Script& s) { s.i32(1); }, R"(["stop",1])"},
      {"code that is no type", 7, [](Script& s) { s.i32(1); }, R"(["stop",1])"},
  };
  for (const auto& c : cases) {
    const std::string text = print([&](Script& s) {
      // Field id 1 is announced before the value so the value has a pending field to land in; a
      // value with none is dropped, as the Documents cases show.
      s.struct_begin().field(c.type, 1);
      c.write(s);
      // Nothing appears in the output until this outermost struct_end, when the struct's text is
      // printed whole.
      s.stop().struct_end();
    });
    EXPECT_EQ(text, "{\"1\":" + c.printed + "}") << c.name;
  }
}

// A whole script and the exact text it must print, for shapes beyond a single field.
struct DocumentCase {
  const char* name;
  ScriptFn write;
  std::string printed;
};

TEST(JsonWriter, Documents) {
  const DocumentCase cases[] = {
      {"empty struct", [](Script& s) { s.struct_begin().struct_end(); }, "{}"},
      {"field ids and type names",
       [](Script& s) { s.struct_begin().field(8, 1).i32(5).field(11, 2).str("x").struct_end(); },
       R"({"1":["i32",5],"2":["str","x"]})"},
      {"members in byte order of keys",
       [](Script& s) {
         // Member names sort as byte strings, not numbers: "1" < "10" because a prefix sorts
         // first, and "10" < "2" because '1' < '2'; negative ids sort earlier still since '-' is
         // 0x2d, below every digit.
         s.struct_begin().field(8, 2).i32(2).field(8, 10).i32(10).field(8, 1).i32(1).struct_end();
       },
       R"({"1":["i32",1],"10":["i32",10],"2":["i32",2]})"},
      {"negative ids sort before digits",
       [](Script& s) { s.struct_begin().field(8, 1).i32(1).field(8, -1).i32(-1).struct_end(); },
       R"({"-1":["i32",-1],"1":["i32",1]})"},
      {"repeated field id: last write wins",
       [](Script& s) { s.struct_begin().field(8, 1).i32(1).field(11, 1).str("b").struct_end(); },
       R"({"1":["str","b"]})"},
      {"value without a pending field is dropped",
       [](Script& s) { s.struct_begin().i32(9).field(8, 1).i32(1).i32(2).struct_end(); },
       R"({"1":["i32",1]})"},
      {"container without a pending field is dropped",
       [](Script& s) { s.struct_begin().list_begin(8, 1).i32(1).list_end().field(8, 2).i32(2).struct_end(); },
       R"({"2":["i32",2]})"},
      {"list",
       [](Script& s) {
         // A list prints as [element type, count, elements...], here ["i32",3,1,2,3]; the set case
         // uses the same inner form and keeps write order, unsorted.
         s.struct_begin().field(15, 3).list_begin(8, 3).i32(1).i32(2).i32(3).list_end().struct_end();
       },
       R"({"3":["lst",["i32",3,1,2,3]]})"},
      {"empty list",
       [](Script& s) { s.struct_begin().field(15, 1).list_begin(11, 0).list_end().struct_end(); },
       R"({"1":["lst",["str",0]]})"},
      {"set is written as a list",
       [](Script& s) {
         s.struct_begin().field(14, 1).set_begin(11, 2).str("b").str("a").set_end().struct_end();
       },
       R"({"1":["set",["str",2,"b","a"]]})"},
      {"list count is what was written, not the header",
       [](Script& s) { s.struct_begin().field(15, 1).list_begin(8, 5).i32(7).list_end().struct_end(); },
       R"({"1":["lst",["i32",1,7]]})"},
      {"nested lists and structs",
       [](Script& s) {
         // The inner i64 list prints its element as quoted "-1", and a list of structs names its
         // element type "rec" (code 12), with each struct printed inline.
         s.struct_begin().field(15, 1).list_begin(15, 2);
         s.list_begin(10, 1).i64(-1).list_end();
         s.list_begin(12, 1).struct_begin().field(2, 5).boolean(true).struct_end().list_end();
         s.list_end().struct_end();
       },
       R"({"1":["lst",["lst",2,["i64",1,"-1"],["rec",1,{"5":["tf",1]}]]]})"},
      {"map",
       [](Script& s) {
         // A map prints as [key type, value type, count, {key: value}], with values bare inside
         // the object rather than as [type, value] pairs.
         s.struct_begin().field(13, 4).map_begin(11, 8, 1).str("a").i32(1).map_end().struct_end();
       },
       R"({"4":["map",["str","i32",1,{"a":1}]]})"},
      {"map keys in byte order",
       [](Script& s) {
         // Written outside any struct, the map prints on its own. Keys sort bytewise: "10" < "9" <
         // "a" < "b" since '1' < '9' < 'a'.
         s.map_begin(11, 8, 4).str("b").i32(1).str("a").i32(2).str("10").i32(3).str("9").i32(4).map_end();
       },
       R"(["str","i32",4,{"10":3,"9":4,"a":2,"b":1}])"},
      {"colliding keys: last write wins and the count shrinks",
       [](Script& s) { s.map_begin(8, 11, 2).i32(1).str("a").i32(1).str("b").map_end(); },
       R"(["i32","str",1,{"1":"b"}])"},
      {"keys of different kinds collide by their text",
       [](Script& s) { s.map_begin(11, 8, 3).i32(5).i32(1).str("5").i32(2).i64(5).i32(3).map_end(); },
       R"(["str","i32",1,{"5":3}])"},
      {"bool and double keys print as numbers, non-finite ones by name",
       [](Script& s) {
         // Keys become text: true gives "1", 1.5 gives "1.5", 2.0 gives "2.0". Sorted bytewise,
         // "-Infinity" comes first ('-' is 0x2d) and "NaN" last ('N' sorts after digits); boolean
         // values print as 1 and 0.
         s.map_begin(4, 2, 5).boolean(true).boolean(true).dbl(1.5).boolean(false).dbl(kNaN).boolean(true);
         s.dbl(2.0).boolean(false).dbl(-kInf).boolean(true).map_end();
       },
       R"(["dbl","tf",5,{"-Infinity":1,"1":1,"1.5":0,"2.0":0,"NaN":1}])"},
      {"i64 and binary keys are their text, unquoted",
       [](Script& s) { s.map_begin(10, 11, 2).i64(-5).bin("ab").bin("ab").i64(7).map_end(); },
       R"(["i64","str",2,{"-5":"YWI=","YWI=":"7"}])"},
      {"string keys are escaped once",
       [](Script& s) { s.map_begin(11, 11, 1).str("a\"b\n").str("v").map_end(); },
       R"(["str","str",1,{"a\"b\n":"v"}])"},
      {"a struct written as a key becomes its compact JSON text",
       [](Script& s) {
         // The key struct is printed to its own JSON text, which then becomes the member name and
         // is escaped once more, hence the \" inside the key.
         s.map_begin(11, 8, 1).struct_begin().field(11, 1).str("k").struct_end().i32(1).map_end();
       },
       R"(["str","i32",1,{"{\"1\":[\"str\",\"k\"]}":1}])"},
      {"a key without a value is dropped",
       [](Script& s) { s.map_begin(8, 8, 2).i32(1).i32(2).i32(3).map_end(); }, R"(["i32","i32",1,{"1":2}])"},
      {"empty map", [](Script& s) { s.map_begin(11, 11, 0).map_end(); }, R"(["str","str",0,{}])"},
      {"call of ping", [](Script& s) { s.message_begin("ping", 1, 1).struct_begin().message_end(); },
       "[1,\"ping\",1,1,{}]"},
      {"reply with negative sequence number",
       [](Script& s) { s.message_begin("add", 2, -1).struct_begin().field(8, 0).i32(7).message_end(); },
       R"([1,"add",2,-1,{"0":["i32",7]}])"},
      {"message name is escaped",
       [](Script& s) { s.message_begin("a\"\\", 4, 0).struct_begin().message_end(); },
       R"([1,"a\"\\",4,0,{}])"},
      {"values written in a message frame are dropped",
       [](Script& s) { s.message_begin("m", 1, 2).i32(5).struct_begin().message_end(); }, "[1,\"m\",1,2,{}]"},
      {"message frame closed by a container end", [](Script& s) { s.message_begin("m", 3, 9).struct_end(); },
       "[1,\"m\",3,9]"},
      {"top-level scalar prints at once", [](Script& s) { s.i32(5).str("x"); }, "5\"x\""},
      {"each finished document is appended",
       [](Script& s) { s.struct_begin().struct_end().list_begin(8, 0).list_end(); }, R"({}["i32",0])"},
  };
  for (const auto& c : cases) EXPECT_EQ(print(c.write), c.printed) << c.name;
}

TEST(JsonWriter, AppendsToWhatTheBufferHolds) {
  std::string out = "prefix:";
  // The writer is handed a string that already holds text and adds to its end rather than
  // replacing it.
  JSONProtocolWriter writer(out);
  Script(writer).struct_begin().struct_end();
  EXPECT_EQ(out, "prefix:{}");
}

TEST(JsonWriter, NothingIsPrintedBeforeTheOutermostEnd) {
  std::string out;
  JSONProtocolWriter writer(out);
  Script s(writer);
  // The inner struct_end closes only a nested frame, so nothing has reached out yet.
  s.struct_begin().field(12, 1).struct_begin().field(8, 1).i32(1).struct_end();
  EXPECT_EQ(out, "");
  // Closing the outermost frame prints the whole document at once.
  s.struct_end();
  EXPECT_EQ(out, R"({"1":["rec",{"1":["i32",1]}]})");
}

// A writer is used for many values in a row; frames it reuses must start
// clean.
TEST(JsonWriter, ReusedFramesStartEmpty) {
  // First map: key 1 has no value, so it is dropped and the count printed is 0. Second map starts
  // with no pending key, so 2 pairs with 3 and the count is 1. Likewise the first struct's field 1
  // has no value and prints {}, and the second struct's i32 has no pending field and is dropped.
  const std::string text = print([](Script& s) {
    s.map_begin(8, 8, 1).i32(1).map_end();  // leaves a pending key behind
    s.map_begin(8, 8, 1).i32(2).i32(3).map_end();
    s.struct_begin().field(8, 1).struct_end();  // leaves a pending field behind
    s.struct_begin().i32(4).struct_end();
  });
  EXPECT_EQ(text, R"(["i32","i32",0,{}]["i32","i32",1,{"2":3}]{}{})");
}

// Member names are text: no reader could take a struct or container back
// out of one, so such maps are refused before anything is written.
TEST(JsonWriter, MapsKeyedByStructsOrContainersAreRefused) {
  // Codes 12, 13, 14 and 15 are the struct, map, set and list codes, printed elsewhere as "rec",
  // "map", "set" and "lst".
  for (const std::uint8_t key : {12, 13, 14, 15}) {
    std::string out;
    JSONProtocolWriter writer(out);
    Script(writer).struct_begin().field(13, 1);
    // Called on the writer directly to see its result; the map header announces 0 entries.
    const auto result = writer.write_map_begin({key, 8, 0});
    ASSERT_FALSE(result) << int{key};
    EXPECT_TRUE(result.error().is_unrepresentable()) << int{key};
    EXPECT_EQ(result.error().io_error().message,
              "a map keyed by structs, lists, sets or maps has no JSON form");
    // The refused map left the outer struct open with field 1 still pending and no value, so
    // closing it prints {}.
    Script(writer).struct_end();
    EXPECT_EQ(out, "{}");
  }
}

TEST(JsonWriter, EndOperationsOnAnEmptyStackUnderflow) {
  using End = ProtocolResult<void> (JSONProtocolWriter::*)();
  // Pointers to the five end methods, each tried on a fresh writer whose frame stack is empty.
  const std::pair<const char*, End> ends[] = {
      {"write_struct_end", &JSONProtocolWriter::write_struct_end},
      {"write_list_end", &JSONProtocolWriter::write_list_end},
      {"write_set_end", &JSONProtocolWriter::write_set_end},
      {"write_map_end", &JSONProtocolWriter::write_map_end},
      {"write_message_end", &JSONProtocolWriter::write_message_end},
  };
  for (const auto& [name, end] : ends) {
    std::string out;
    JSONProtocolWriter writer(out);
    const auto result = (writer.*end)();
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind(), ProtocolError::Kind::Io) << name;
    EXPECT_EQ(result.error().io_error().kind, IoErrorKind::Other) << name;
    EXPECT_EQ(result.error().display(), "IO error: stack underflow") << name;
    EXPECT_EQ(out, "") << name;
  }
}

TEST(JsonWriter, MessageEndNeedsTwoFrames) {
  std::string out;
  JSONProtocolWriter writer(out);
  ASSERT_TRUE(writer.write_struct_begin());
  // Only one frame is open, but a message end needs the message frame and its body, so it
  // underflows.
  const auto result = writer.write_message_end();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "IO error: stack underflow");
  // Both attempts popped what there was: the stack is empty again.
  EXPECT_EQ(writer.write_struct_end().error().display(), "IO error: stack underflow");
  // After both failures the writer still works, starting again from an empty stack.
  Script(writer).struct_begin().struct_end();
  EXPECT_EQ(out, "{}");
}

// Closing a "message" whose outer frame is not a message cannot print one;
// it fails instead of dropping what was written.
TEST(JsonWriter, MessageEndOverAStructFails) {
  std::string out;
  JSONProtocolWriter writer(out);
  // Two struct frames are open, with a field and value written into the inner one.
  Script(writer).struct_begin().field(8, 1).struct_begin().field(8, 1).i32(1);
  const auto result = writer.write_message_end();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ProtocolError::Kind::Io);
  EXPECT_EQ(result.error().io_error().kind, IoErrorKind::Other);
  // Nothing is printed for the two frames it popped.
  EXPECT_EQ(out, "");
  EXPECT_FALSE(writer.write_struct_end());  // both frames are gone
}

}  // namespace
}  // namespace korvane::protocol::json_test
