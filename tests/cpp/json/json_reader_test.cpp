// JSONProtocolReader: message headers, struct and container shapes, the
// lenient scalar rules, map keys by key type, and parsing.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "json_test_support.hpp"

namespace korvane::protocol::json_test {
namespace {

// ---------------------------------------------------------------------------
// Messages

TEST(JsonReader, CallWithEmptyBody) {
  // A message is the array [version, name, type, sequence number, body]; an empty body object
  // makes the first field read give the stop type 0 with id 0 and no name.
  Doc doc(R"([1,"ping",1,7,{}])");
  const auto header = doc.reader.read_message_begin();
  ASSERT_TRUE(header) << header.error().display();
  EXPECT_EQ(header->name, "ping");
  EXPECT_EQ(header->message_type, 1);
  EXPECT_EQ(header->sequence_number, 7);
  const auto field = doc.reader.read_field_begin();
  ASSERT_TRUE(field);
  EXPECT_EQ(field->field_type, 0);
  EXPECT_EQ(field->id, 0);
  EXPECT_FALSE(field->name.has_value());
}

TEST(JsonReader, MessageHeaderConversions) {
  struct Case {
    const char* text;
    std::string name;
    int type;
    std::int32_t seq;
  };
  // The type takes an integer's low 8 bits (258 is 0x102, giving 2) and anything that is no
  // integer reads as 1; the sequence number takes the low 32 bits as signed, so -4294967297
  // (-(2^32 + 1)) leaves 0xFFFFFFFF, giving -1.
  const Case cases[] = {
      {R"([1,"ping",-1,7,{}])", "ping", 1, 7},             // negative type reads as a call
      {R"([1,"ping",258,7,{}])", "ping", 2, 7},            // low 8 bits
      {R"([1,"ping",2.0,7,{}])", "ping", 1, 7},            // a double is no type
      {R"([1,"ping","2",7,{}])", "ping", 1, 7},            // nor is a string
      {R"([1,"ping",4,-1,{}])", "ping", 4, -1},            //
      {R"([1,"p",1,4294967298,{}])", "p", 1, 2},           // low 32 bits
      {R"([1,"p",1,4294967295,{}])", "p", 1, -1},          //
      {R"([1,"p",1,-4294967297,{}])", "p", 1, -1},         //
      {R"([1,"p",1,9223372036854775808,{}])", "p", 1, 0},  // unsigned 2^63 and up give 0
      {R"([1,"p",1,7.0,{}])", "p", 1, 0},                  // doubles give 0
      {R"([1,"p",1,"7",{}])", "p", 1, 0},                  // strings give 0
      {R"([9,5,1,1,{}])", "", 1, 1},                       // version ignored, non-string name is empty
      {R"([1,"p",1,1,{},"extra",[]])", "p", 1, 1},         // further elements ignored
  };
  for (const auto& c : cases) {
    Doc doc(c.text);
    const auto header = doc.reader.read_message_begin();
    ASSERT_TRUE(header) << c.text << ": " << header.error().display();
    EXPECT_EQ(header->name, c.name) << c.text;
    EXPECT_EQ(header->message_type, c.type) << c.text;
    EXPECT_EQ(header->sequence_number, c.seq) << c.text;
  }
}

TEST(JsonReader, MessageShapeErrors) {
  // Arrays with fewer than five elements fail as too short; a root that is no array fails as an
  // invalid field type.
  const std::pair<const char*, const char*> cases[] = {
      {R"([1,"ping",1,7])", "IO error: JSON message array too short"},
      {"[]", "IO error: JSON message array too short"},
      {R"({"a":1})", "Invalid field type"},
      {R"("ping")", "Invalid field type"},
      {"null", "Invalid field type"},
  };
  for (const auto& [text, error] : cases) {
    Doc doc(text);
    EXPECT_EQ(render(doc.reader.read_message_begin()), std::string("error: ") + error) << text;
  }
  Doc doc(R"([1,"ping",1,7])");
  const auto result = doc.reader.read_message_begin();
  ASSERT_FALSE(result);
  // The too-short error carries the InvalidData kind, like parse failures.
  EXPECT_EQ(result.error().io_error().kind, IoErrorKind::InvalidData);
}

TEST(JsonReader, BodyThatIsNotAnObjectReadsAsEmpty) {
  // A body that is an array, null or a string is read as an empty struct: the first field read is
  // stop, not an error.
  for (const char* text : {R"([1,"m",2,3,[["i32",1]]])", R"([1,"m",2,3,null])", R"([1,"m",2,3,"{}"])"}) {
    Doc doc(text);
    ASSERT_TRUE(doc.reader.read_message_begin()) << text;
    const auto field = doc.reader.read_field_begin();
    ASSERT_TRUE(field) << text;
    EXPECT_EQ(field->field_type, 0) << text;
  }
}

TEST(JsonReader, MessageBodyFields) {
  // Field type names map to wire codes (i32 is 8, i64 is 10), and an i64 value written as the
  // string "40" reads as 40.
  Doc doc(R"([1,"add",1,3,{"1":["i32",2],"2":["i64","40"]}])");
  ASSERT_TRUE(doc.reader.read_message_begin());
  auto f1 = doc.reader.read_field_begin();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->field_type, 8);
  EXPECT_EQ(f1->id, 1);
  EXPECT_EQ(render(doc.reader.read_i32()), "2");
  auto f2 = doc.reader.read_field_begin();
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->field_type, 10);
  EXPECT_EQ(render(doc.reader.read_i64()), "40");
  // After the last member, read_field_begin gives stop.
  EXPECT_EQ(doc.reader.read_field_begin()->field_type, 0);
}

// ---------------------------------------------------------------------------
// Structs and fields

TEST(JsonReader, FieldIdsFromKeys) {
  // Keys are parsed as strict decimal i16 with an optional single sign and leading zeros allowed;
  // a key out of range or malformed gives id 0, but the field's type and value still read.
  const std::pair<const char*, int> cases[] = {
      {"1", 1},      {"+5", 5}, {"-3", -3}, {"007", 7}, {"32767", 32767}, {"-32768", -32768}, {"32768", 0},
      {"-32769", 0}, {"x", 0},  {"", 0},    {"1 ", 0},  {" 1", 0},        {"+-1", 0},         {"--1", 0},
      {"+", 0},      {"-", 0},  {"1.0", 0}, {"1e2", 0}, {"\xd9\xa3", 0},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& [key, id] : cases) {
    Doc doc(std::string(R"({")") + key + R"(":["i32",5]})");
    ASSERT_TRUE(doc.reader.read_struct_begin()) << key;
    const auto field = doc.reader.read_field_begin();
    ASSERT_TRUE(field) << key;
    EXPECT_EQ(field->id, id) << "key \"" << key << "\"";
    EXPECT_EQ(field->field_type, 8) << key;
    EXPECT_EQ(render(doc.reader.read_i32()), "5") << key;
  }
}

TEST(JsonReader, FieldTypeNames) {
  // Names match exactly and case-sensitively; "stop" and "bool" are not accepted as field types,
  // nor are names with trailing spaces.
  const std::pair<const char*, int> names[] = {
      {"tf", 2},   {"i8", 3},    {"i16", 6},  {"i32", 8},   {"i64", 10}, {"dbl", 4},
      {"str", 11}, {"rec", 12},  {"map", 13}, {"set", 14},  {"lst", 15}, {"stop", -1},
      {"I32", -1}, {"bool", -1}, {"", -1},    {"i32 ", -1},
  };
  for (const auto& [name, code] : names) {
    Doc doc(std::string(R"({"1":[")") + name + R"(",0]})");
    ASSERT_TRUE(doc.reader.read_struct_begin());
    const auto field = doc.reader.read_field_begin();
    if (code < 0) {
      EXPECT_EQ(render(field), "error: Invalid field type") << name;
    } else {
      ASSERT_TRUE(field) << name;
      EXPECT_EQ(field->field_type, code) << name;
    }
  }
}

TEST(JsonReader, FieldShapeErrorsDoNotAdvance) {
  // The second read_field_begin gives the same error, so a malformed member is not consumed and
  // field 2 is never reached behind it.
  for (const char* member : {R"({"i32":5})", R"(["i32"])", "[]", R"([8,5])", "5", R"("i32")", "null"}) {
    Doc doc(std::string(R"({"1":)") + member + R"(,"2":["i32",2]})");
    ASSERT_TRUE(doc.reader.read_struct_begin()) << member;
    EXPECT_EQ(render(doc.reader.read_field_begin()), "error: Invalid field type") << member;
    EXPECT_EQ(render(doc.reader.read_field_begin()), "error: Invalid field type") << member;
  }
}

TEST(JsonReader, FieldsComeInKeyOrderAndExtraElementsAreIgnored) {
  // Members come in the parsed object's key order, which is string order: "1" < "10" < "2"; the
  // third element of field 10 is ignored.
  Doc doc(R"({"2":["i32",2],"10":["i32",10,"extra"],"1":["i32",1]})");
  ASSERT_TRUE(doc.reader.read_struct_begin());
  std::vector<int> ids;
  for (;;) {
    const auto field = doc.reader.read_field_begin();
    ASSERT_TRUE(field);
    if (field->field_type == 0) break;
    ids.push_back(field->id);
    EXPECT_EQ(render(doc.reader.read_i32()), std::to_string(field->id));
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 10, 2}));
  EXPECT_TRUE(doc.reader.read_struct_end());
}

TEST(JsonReader, DuplicateKeysKeepTheLastMember) {
  // With a repeated key only the last member exists, so one field is read, typed str, and then
  // stop.
  Doc doc(R"({"1":["i32",1],"1":["str","x"]})");
  ASSERT_TRUE(doc.reader.read_struct_begin());
  const auto field = doc.reader.read_field_begin();
  ASSERT_TRUE(field);
  EXPECT_EQ(field->field_type, 11);
  EXPECT_EQ(render(doc.reader.read_string()), "x");
  EXPECT_EQ(doc.reader.read_field_begin()->field_type, 0);
}

TEST(JsonReader, FieldValueIsTakenOnceAndOverwrittenWhenSkipped) {
  // A second read_field_begin replaces the unread value of field 1, and a taken value cannot be
  // read twice: the second read_i32 fails.
  Doc doc(R"({"1":["i32",1],"2":["i32",2]})");
  ASSERT_TRUE(doc.reader.read_struct_begin());
  ASSERT_TRUE(doc.reader.read_field_begin());
  ASSERT_TRUE(doc.reader.read_field_begin());  // field 1 left unread
  EXPECT_EQ(render(doc.reader.read_i32()), "2");
  EXPECT_EQ(render(doc.reader.read_i32()), "error: Invalid field type");
}

TEST(JsonReader, StructShapes) {
  {
    Doc doc("[]");
    // A root that is not an object is refused, yet it is taken, so a second begin finds nothing to
    // parse and fails as InvalidData.
    EXPECT_EQ(render(doc.reader.read_struct_begin()), "error: Invalid field type");
    // The root was taken; nothing is left to parse.
    const auto again = doc.reader.read_struct_begin();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().io_error().kind, IoErrorKind::InvalidData);
  }
  {
    // A "rec" value must itself be an object: field 1 nests struct reads, while field 2, whose
    // value is an array, is refused.
    Doc doc(R"({"1":["rec",{"5":["tf",1]}],"2":["rec",[]]})");
    ASSERT_TRUE(doc.reader.read_struct_begin());
    ASSERT_EQ(doc.reader.read_field_begin()->field_type, 12);
    ASSERT_TRUE(doc.reader.read_struct_begin());
    const auto inner = doc.reader.read_field_begin();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->id, 5);
    EXPECT_EQ(render(doc.reader.read_bool()), "true");
    EXPECT_EQ(doc.reader.read_field_begin()->field_type, 0);
    ASSERT_TRUE(doc.reader.read_struct_end());
    ASSERT_EQ(doc.reader.read_field_begin()->id, 2);
    EXPECT_EQ(render(doc.reader.read_struct_begin()), "error: Invalid field type");
  }
}

TEST(JsonReader, FieldBeginOutsideAStructIsStop) {
  // Inside a list, read_field_begin answers stop without taking anything, so read_i32 still gets
  // the list's single element 5.
  Doc doc(R"({"1":["lst",["i32",1,5]]})");
  ASSERT_TRUE(doc.reader.read_struct_begin());
  ASSERT_TRUE(doc.reader.read_field_begin());
  ASSERT_TRUE(doc.reader.read_list_begin());
  EXPECT_EQ(doc.reader.read_field_begin()->field_type, 0);  // top frame is the list
  EXPECT_EQ(render(doc.reader.read_i32()), "5");

  Doc empty("{}");
  EXPECT_EQ(empty.reader.read_field_begin()->field_type, 0);  // no frame at all
}

TEST(JsonReader, EndOperationsNeverFail) {
  Doc doc("{}");
  // End reads succeed even with no frame open, and none of them takes the root.
  EXPECT_TRUE(doc.reader.read_struct_end());
  EXPECT_TRUE(doc.reader.read_list_end());
  EXPECT_TRUE(doc.reader.read_set_end());
  EXPECT_TRUE(doc.reader.read_map_end());
  EXPECT_TRUE(doc.reader.read_struct_begin());  // the root is still there
}

// ---------------------------------------------------------------------------
// Lenient scalars: the field {"1":["<type>", <value>]} read with one op.

struct ScalarCase {
  Op op;
  const char* value;
  const char* expected;
};

// A value must be what the writer prints for its type; "E" marks one that is
// refused, saying what it found.
TEST(JsonReader, StrictScalars) {
  // Integer ops want JSON integers in range; bool also takes 0, 1 and -0; i64 and double also take
  // strings (i64 strictly decimal, double also infinity and NaN spellings); binary wants Base64.
  // 18446744073709551615 as a double rounds to the nearest double, shown as
  // 1.8446744073709552e+19.
  const ScalarCase cases[] = {
      {Op::Bool, "true", "true"},
      {Op::Bool, "false", "false"},
      {Op::Bool, "1", "true"},
      {Op::Bool, "0", "false"},
      {Op::Bool, "-1", "E"},
      {Op::Bool, "-0", "false"},
      {Op::Bool, "9223372036854775807", "E"},
      {Op::Bool, "9223372036854775808", "E"},
      {Op::Bool, "1.0", "E"},
      {Op::Bool, R"("true")", "E"},
      {Op::Bool, "null", "E"},
      {Op::Byte, "127", "127"},
      {Op::Byte, "300", "E"},
      {Op::Byte, "-129", "E"},
      {Op::Byte, "255", "E"},
      {Op::Byte, "1.0", "E"},
      {Op::Byte, R"("5")", "E"},
      {Op::Byte, "true", "E"},
      {Op::Byte, "18446744073709551615", "E"},
      {Op::I16, "65535", "E"},
      {Op::I16, "-32769", "E"},
      {Op::I32, "12", "12"},
      {Op::I32, R"("12")", "E"},
      {Op::I32, "2147483648", "E"},
      {Op::I32, "4294967296", "E"},
      {Op::I32, "-9223372036854775808", "E"},
      {Op::I32, "[1]", "E"},
      {Op::I64, "9223372036854775807", "9223372036854775807"},
      {Op::I64, "-9223372036854775808", "-9223372036854775808"},
      {Op::I64, "9223372036854775808", "E"},
      {Op::I64, "1.5", "E"},
      {Op::I64, "1e3", "E"},
      {Op::I64, R"("12")", "12"},
      {Op::I64, R"("+12")", "12"},
      {Op::I64, R"("-12")", "-12"},
      {Op::I64, R"("-9223372036854775808")", "-9223372036854775808"},
      {Op::I64, R"("9223372036854775808")", "E"},
      {Op::I64, R"("")", "E"},
      {Op::I64, R"("-")", "E"},
      {Op::I64, R"(" 1")", "E"},
      {Op::I64, R"("1.0")", "E"},
      {Op::I64, R"("0x10")", "E"},
      {Op::I64, "false", "E"},
      {Op::Double, "1.5", "1.5"},
      {Op::Double, "-2", "-2"},
      {Op::Double, "18446744073709551615", "1.8446744073709552e+19"},
      {Op::Double, "1e-400", "0"},
      {Op::Double, R"("2.5")", "2.5"},
      {Op::Double, R"("+.5e+1")", "5"},
      {Op::Double, R"("5.")", "5"},
      {Op::Double, R"("inf")", "inf"},
      {Op::Double, R"("-Infinity")", "-inf"},
      {Op::Double, R"("NaN")", "nan"},
      {Op::Double, R"("1e400")", "inf"},
      {Op::Double, R"("-1e400")", "-inf"},
      {Op::Double, R"("1e-400")", "0"},
      {Op::Double, R"("1e")", "E"},
      {Op::Double, R"(".")", "E"},
      {Op::Double, R"("abc")", "E"},
      {Op::Double, R"("infinit")", "E"},
      {Op::Double, R"("")", "E"},
      {Op::Double, "true", "E"},
      {Op::Double, "null", "E"},
      {Op::String, R"("x")", "x"},
      {Op::String, R"("\u00e9\n\"")", "\xc3\xa9\n\""},
      {Op::String, R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {Op::String, "5", "E"},
      {Op::String, "[]", "E"},
      {Op::Binary, R"("YWI=")", "ab"},
      {Op::Binary, R"("YQ==")", "a"},
      {Op::Binary, R"("")", ""},
      {Op::Binary, "5", "E"},
      {Op::Binary, "null", "E"},
  };
  for (const auto& c : cases) {
    // Every case declares the field as "i32" whatever the op, so the declared field type is not
    // checked against the read.
    Doc doc(std::string(R"({"1":["i32",)") + c.value + "]}");
    ASSERT_TRUE(doc.reader.read_struct_begin()) << c.value;
    ASSERT_TRUE(doc.reader.read_field_begin()) << c.value;
    const std::string got = read_rendered(doc.reader, c.op);
    // An "E" case checks only the message prefix; exact messages are checked in the next test.
    if (std::string_view(c.expected) == "E")
      EXPECT_EQ(got.rfind("error: IO error: expected ", 0), 0u)
          << op_name(c.op) << " of " << c.value << ": " << got;
    else
      EXPECT_EQ(got, c.expected) << op_name(c.op) << " of " << c.value;
  }
}

TEST(JsonReader, RefusedScalarsSayWhatWasFound) {
  // The found value is shown as JSON text, and a long string keeps its first 36 characters after
  // the opening quote, followed by "..." with no closing quote.
  const std::tuple<Op, const char*, const char*> cases[] = {
      {Op::Byte, "300", "expected i8, found 300"},
      {Op::I32, R"("abc")", R"(expected i32, found "abc")"},
      {Op::I32, "[1]", "expected i32, found an array"},
      {Op::String, "{}", "expected string, found an object"},
      {Op::Bool, "2", "expected bool, found 2"},
      {Op::String, "1.5", "expected string, found 1.5"},
      {Op::I64, R"("0123456789012345678901234567890123456789x")",
       R"(expected i64, found "012345678901234567890123456789012345...)"},
  };
  for (const auto& [op, value, message] : cases) {
    Doc doc(std::string(R"({"1":["i32",)") + value + "]}");
    ASSERT_TRUE(doc.reader.read_struct_begin());
    ASSERT_TRUE(doc.reader.read_field_begin());
    EXPECT_EQ(read_rendered(doc.reader, op), std::string("error: IO error: ") + message) << value;
  }
}

TEST(JsonReader, BinaryMustBeCanonicalBase64) {
  // Base64 must be padded to a multiple of 4, with '=' only at the end and the unused low bits of
  // the last character zero; offsets are zero-based characters, and the space in "YW I" is shown
  // as a hex byte, not a quoted character.
  const std::pair<const char*, const char*> cases[] = {
      {"YWI", "invalid length 3: padded Base64 is a multiple of 4 characters"},
      {"YQ", "invalid length 2: padded Base64 is a multiple of 4 characters"},
      {"YQ=", "invalid length 3: padded Base64 is a multiple of 4 characters"},
      {"YW=I", "misplaced '=' padding at offset 2"},
      {"Y===", "misplaced '=' padding at offset 1"},
      {"====", "misplaced '=' padding at offset 0"},
      {"YQ==YWI=", "misplaced '=' padding at offset 2"},
      {"Y!I=", "invalid character '!' at offset 1"},
      {"YW I", "invalid byte 0x20 at offset 2"},
      {"YWI-", "invalid character '-' at offset 3"},
      {"YR==", "non-zero trailing bits at offset 1"},
      {"YWJ=", "non-zero trailing bits at offset 2"},
  };
  for (const auto& [text, message] : cases) {
    Doc doc(std::string(R"({"1":["str",")") + text + R"("]})");
    ASSERT_TRUE(doc.reader.read_struct_begin());
    ASSERT_TRUE(doc.reader.read_field_begin());
    const auto bytes = doc.reader.read_binary();
    ASSERT_FALSE(bytes) << text;
    EXPECT_EQ(bytes.error().kind(), ProtocolError::Kind::Io) << text;
    EXPECT_EQ(bytes.error().io_error().kind, IoErrorKind::InvalidData) << text;
    EXPECT_EQ(bytes.error().io_error().message, message) << text;
  }
}

// Skipping takes a str value as it stands: text that is no Base64, or no
// string at all, must not fail the skip, and the next field still reads.
TEST(JsonReader, SkipStringTakesTheValueUndecoded) {
  // Field 1 holds text that is not Base64, field 2 a number and field 3 an empty string; each must
  // skip without error.
  Doc doc(R"({"1":["str","not Base64!"],"2":["str",7],"3":["str",""],"4":["i32",9]})");
  ASSERT_TRUE(doc.reader.read_struct_begin());
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(doc.reader.read_field_begin());
    EXPECT_TRUE(doc.reader.skip_string()) << id;
  }
  const auto next = doc.reader.read_field_begin();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 4);
  EXPECT_EQ(doc.reader.read_i32().value(), 9);
  // With no field taken there is no value, so the skip fails.
  EXPECT_FALSE(doc.reader.skip_string());  // nothing left to take
}

// ---------------------------------------------------------------------------
// Containers

TEST(JsonReader, ListsAndSets) {
  // A list or set value is [element type, count, elements...]; reading past the count fails as an
  // invalid field type.
  Doc doc(R"({"1":["lst",["i32",3,1,2,3]],"2":["set",["str",2,"a","b"]]})");
  ASSERT_TRUE(doc.reader.read_struct_begin());
  ASSERT_TRUE(doc.reader.read_field_begin());
  const auto list = doc.reader.read_list_begin();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->element_type, 8);
  EXPECT_EQ(list->size, 3);
  for (const char* v : {"1", "2", "3"}) EXPECT_EQ(render(doc.reader.read_i32()), v);
  EXPECT_EQ(render(doc.reader.read_i32()), "error: Invalid field type");
  ASSERT_TRUE(doc.reader.read_list_end());
  ASSERT_TRUE(doc.reader.read_field_begin());
  const auto set = doc.reader.read_set_begin();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->element_type, 11);
  EXPECT_EQ(set->size, 2);
  EXPECT_EQ(render(doc.reader.read_string()), "a");
  EXPECT_EQ(render(doc.reader.read_string()), "b");
  ASSERT_TRUE(doc.reader.read_set_end());
  EXPECT_EQ(doc.reader.read_field_begin()->field_type, 0);
}

// A count that disagrees with the elements present is refused, larger or
// smaller.
TEST(JsonReader, CountMustMatchTheElements) {
  // Field 1 declares 3 but holds 2, field 2 declares 1 but holds 2, and the map declares 2 but its
  // object holds 1 pair; all three are refused at begin.
  Doc doc(R"({"1":["lst",["i32",3,1,2]],"2":["lst",["i32",1,7,8]],"3":["map",["i32","i8",2,{"1":2}]]})");
  ASSERT_TRUE(doc.reader.read_struct_begin());
  ASSERT_TRUE(doc.reader.read_field_begin());
  const auto longer = doc.reader.read_list_begin();
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().display(), "IO error: JSON list declares 3 elements but holds 2");
  ASSERT_TRUE(doc.reader.read_field_begin());
  const auto shorter = doc.reader.read_list_begin();
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().display(), "IO error: JSON list declares 1 elements but holds 2");
  ASSERT_TRUE(doc.reader.read_field_begin());
  const auto map = doc.reader.read_map_begin();
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().display(), "IO error: JSON map declares 2 elements but holds 1");
}

TEST(JsonReader, ContainerCountsAndHeaderErrors) {
  struct Case {
    const char* value;
    const char* list;  // read_list_begin: "type size" or the error
    const char* map;   // read_map_begin: "key value size" or the error
  };
  // Each value goes through both begins: a list wants [type, count, ...] with an i32 count, and a
  // map wants [key type, value type, count, object]. Unlike the sequence number, a count out of
  // range is refused, not wrapped, and a count is read from the second element, so a map value
  // fails as a list at "i32".
  const Case cases[] = {
      {R"(["i32",0])", "8 0", "error: Invalid field type"},
      {R"(["i32",2])", "error: IO error: JSON list declares 2 elements but holds 0",
       "error: Invalid field type"},
      {R"(["i32",-1])", "error: IO error: JSON list declares -1 elements but holds 0",
       "error: Invalid field type"},
      {R"(["i32",4294967298])", "error: IO error: expected list count, found 4294967298",
       "error: Invalid field type"},
      {R"(["i32","3"])", R"(error: IO error: expected list count, found "3")", "error: Invalid field type"},
      {R"(["i32",3.0])", "error: IO error: expected list count, found 3.0", "error: Invalid field type"},
      {R"(["i32"])", "error: Invalid field type", "error: Invalid field type"},
      {R"(["x",0])", "error: Invalid field type", "error: Invalid field type"},
      {R"([8,0])", "error: Invalid field type", "error: Invalid field type"},
      {R"({})", "error: Invalid field type", "error: Invalid field type"},
      {R"(["str","i32",1,{"a":1}])", R"(error: IO error: expected list count, found "i32")", "11 8 1"},
      {R"(["str","i32",-2,{}])", R"(error: IO error: expected list count, found "i32")",
       "error: IO error: JSON map declares -2 elements but holds 0"},
      {R"(["str","i32",1])", R"(error: IO error: expected list count, found "i32")",
       "error: Invalid field type"},
      {R"(["str","i32",1,[]])", R"(error: IO error: expected list count, found "i32")",
       "error: Invalid field type"},
      {R"(["bool","str",1,{"true":"a"}])", "error: Invalid field type", "error: Invalid field type"},
      {R"(["str","stop",1,{}])", R"(error: IO error: expected list count, found "stop")",
       "error: Invalid field type"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"1":["lst",)") + c.value + "]}";
    {
      Doc doc(text);
      ASSERT_TRUE(doc.reader.read_struct_begin());
      ASSERT_TRUE(doc.reader.read_field_begin());
      const auto h = doc.reader.read_list_begin();
      const std::string got = h ? std::to_string(h->element_type) + " " + std::to_string(h->size)
                                : "error: " + h.error().display();
      EXPECT_EQ(got, c.list) << "list " << c.value;
    }
    {
      Doc doc(text);
      ASSERT_TRUE(doc.reader.read_struct_begin());
      ASSERT_TRUE(doc.reader.read_field_begin());
      const auto h = doc.reader.read_map_begin();
      const std::string got = h ? std::to_string(h->key_type) + " " + std::to_string(h->value_type) + " " +
                                      std::to_string(h->size)
                                : "error: " + h.error().display();
      EXPECT_EQ(got, c.map) << "map " << c.value;
    }
  }
}

TEST(JsonReader, MapPairsInKeyOrder) {
  // Pairs come in sorted key order ("10" < "a" < "b"), and once the declared pairs are read, the
  // next key read fails.
  Doc field(R"({"1":["map",["str","i32",3,{"b":2,"a":1,"10":3}]]})");
  ASSERT_TRUE(field.reader.read_struct_begin());
  ASSERT_TRUE(field.reader.read_field_begin());
  const auto map = field.reader.read_map_begin();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size, 3);
  std::string pairs;
  for (int i = 0; i < 3; ++i) {
    pairs += render(field.reader.read_string()) + "=";
    pairs += render(field.reader.read_i32()) + ";";
  }
  EXPECT_EQ(pairs, "10=3;a=1;b=2;");
  EXPECT_EQ(render(field.reader.read_string()), "error: Invalid field type");
  EXPECT_TRUE(field.reader.read_map_end());
  EXPECT_EQ(field.reader.read_field_begin()->field_type, 0);
}

// Map keys are strings on the wire; the key type decides what they read as.
TEST(JsonReader, MapKeysByKeyType) {
  struct Case {
    const char* key_type;
    const char* key;
    Op op;
    const char* expected;
  };
  // For integer key types the key text is parsed as decimal: an in-range failure reports a number,
  // while digits beyond 64 bits stay a string. "tf" takes only lowercase true and false or 1 and
  // 0, and a "str" key is never turned into a number.
  const Case cases[] = {
      {"i32", "7", Op::I32, "7"},
      {"i32", "+7", Op::I32, "7"},
      {"i32", "-7", Op::I32, "-7"},
      {"i32", "abc", Op::I32, R"(error: IO error: expected i32, found "abc")"},
      {"i32", "4294967297", Op::I32, "error: IO error: expected i32, found 4294967297"},
      {"i32", "99999999999999999999", Op::I32,
       R"(error: IO error: expected i32, found "99999999999999999999")"},
      {"i32", "7", Op::String, "error: IO error: expected string, found 7"},  // the key became an integer
      {"i8", "300", Op::Byte, "error: IO error: expected i8, found 300"},
      {"i16", "-1", Op::I16, "-1"},
      {"tf", "true", Op::Bool, "true"},
      {"tf", "1", Op::Bool, "true"},
      {"tf", "false", Op::Bool, "false"},
      {"tf", "0", Op::Bool, "false"},
      {"tf", "TRUE", Op::Bool, R"(error: IO error: expected bool, found "TRUE")"},
      {"tf", "yes", Op::Bool, R"(error: IO error: expected bool, found "yes")"},
      {"i64", "-5", Op::I64, "-5"},
      {"i64", "x", Op::I64, R"(error: IO error: expected i64, found "x")"},
      {"dbl", "1.5", Op::Double, "1.5"},
      {"dbl", "1.0", Op::Double, "1"},
      {"dbl", "-Infinity", Op::Double, "-inf"},
      {"dbl", "NaN", Op::Double, "nan"},
      {"str", "k", Op::String, "k"},
      {"str", "7", Op::I32, R"(error: IO error: expected i32, found "7")"},  // a string key stays a string
      {"str", "YWI=", Op::Binary, "ab"},
  };
  for (const auto& c : cases) {
    // Every map has value type i32 and the value 5, read after the key to show the key was taken.
    Doc doc(std::string(R"({"1":["map",[")") + c.key_type + R"(","i32",1,{")" + c.key + R"(":5}]]})");
    ASSERT_TRUE(doc.reader.read_struct_begin());
    ASSERT_TRUE(doc.reader.read_field_begin());
    ASSERT_TRUE(doc.reader.read_map_begin()) << c.key_type << " " << c.key;
    EXPECT_EQ(read_rendered(doc.reader, c.op), c.expected)
        << c.key_type << " key " << c.key << " by " << op_name(c.op);
    EXPECT_EQ(render(doc.reader.read_i32()), "5") << c.key_type << " " << c.key;
  }
}

TEST(JsonReader, ContainerKeysCannotBeReadBack) {
  // With a container key type the key cannot be read back as a struct, yet it is taken, so the
  // value still follows.
  for (const char* key_type : {"rec", "lst", "set", "map"}) {
    Doc doc(std::string(R"({"1":["map",[")") + key_type + R"(","i32",1,{"{}":5}]]})");
    ASSERT_TRUE(doc.reader.read_struct_begin());
    ASSERT_TRUE(doc.reader.read_field_begin());
    ASSERT_TRUE(doc.reader.read_map_begin());
    EXPECT_EQ(render(doc.reader.read_struct_begin()), "error: Invalid field type") << key_type;
    EXPECT_EQ(render(doc.reader.read_i32()), "5") << key_type;  // the key was taken
  }
}

// ---------------------------------------------------------------------------
// Parsing

TEST(JsonReader, DocumentSyntax) {
  struct Case {
    std::string text;
    bool parses;
  };
  // The document must be strict JSON: one value; only space, tab, CR and LF as whitespace; no NUL,
  // byte order mark or comments; no leading zeros, NaN, trailing commas, single quotes, lone
  // surrogates or raw control characters. 1e400 is refused here although doubles accept it as a
  // string.
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{} \t\r\n", true},
      {"{} {}", false},
      {"{}x", false},
      {"{}\f", false},
      {"{}\v", false},
      {std::string("{}\0", 3), false},
      {std::string("{} \0 {}", 7), false},
      {std::string("\0{}", 3), false},
      {std::string("{\"a\0\":1}", 9), false},
      {"\xef\xbb\xbf{}", false},  // byte order mark
      {"", false},
      {"   ", false},
      {"/**/{}", false},
      {"{\"1\":[\"i32\",01]}", false},
      {"{\"1\":[\"i32\",NaN]}", false},
      {"{\"1\":[\"i32\",1e400]}", false},
      {"{\"1\":[\"i32\",1,]}", false},
      {"{'1':1}", false},
      {"{\"\\ud800\":1}", false},  // lone surrogate
      {"{\"a\tb\":1}", false},     // raw control character in a string
  };
  for (const auto& c : cases) {
    Doc doc(c.text);
    const auto result = doc.reader.read_struct_begin();
    if (c.parses) {
      EXPECT_TRUE(result) << c.text << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().kind(), ProtocolError::Kind::Io) << c.text;
      EXPECT_EQ(result.error().io_error().kind, IoErrorKind::InvalidData) << c.text;
      EXPECT_EQ(doc.cursor.remaining(), 0u) << c.text;  // a parse failure used the input up
      // The library's own exception text must not leak into the message.
      EXPECT_EQ(result.error().io_error().message.find("[json.exception"), std::string::npos);
    }
  }
}

// Builds `depth` copies of `open`, then `inner`, then `depth` copies of `close`.
std::string nested(std::size_t depth, const char* open, const char* close, const char* inner) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// 131 levels: two for each of the 64 levels a value may nest, one for the
// outermost struct and one for the message.
TEST(JsonReader, NestingIsLimitedTo131) {
  struct Case {
    std::string text;
    bool parses;
  };
  // Each object member adds one level and an inner [] adds one: 130 + 1 = 131 passes. "[{\"k\":"
  // adds two per repetition: 65 * 2 + 1 = 131 passes, while 66 * 2 = 132 fails even with a scalar
  // inside.
  const Case cases[] = {
      {nested(131, "[", "]", ""), true},          {nested(132, "[", "]", ""), false},
      {nested(130, "{\"a\":", "}", "[]"), true},  {nested(131, "{\"a\":", "}", "[]"), false},
      {nested(65, "[{\"k\":", "}]", "[]"), true}, {nested(66, "[{\"k\":", "}]", "0"), false},
      {nested(100000, "[", "]", ""), false},      {std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    Doc doc(c.text);
    const auto result = doc.reader.read_message_begin();
    // read_message_begin parses whatever the document is, and shallow arrays still fail as too
    // short, so only Io errors other than that count as parse failures.
    const bool parse_error = !result && result.error().kind() == ProtocolError::Kind::Io &&
                             result.error().io_error().message != "JSON message array too short";
    EXPECT_EQ(!parse_error, c.parses) << c.text.substr(0, 40) << "... (" << c.text.size() << " bytes)"
                                      << (result ? "" : ": " + result.error().display());
  }
}

TEST(JsonReader, InvalidUtf8LeavesTheCursorAlone) {
  // Invalid UTF-8 is refused before parsing and leaves the cursor at 0, unlike syntax errors,
  // which use the input up.
  for (const char* text : {"{\"1\":[\"str\",\"\xff\"]}", "{\"1\":[\"str\",\"\xc3\"]}", "\xed\xa0\x80",
                           "{\"1\":[\"str\",\"\xc0\xaf\"]}"}) {
    Doc doc(text);
    const auto result = doc.reader.read_struct_begin();
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().io_error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(result.error().io_error().message, "stream did not contain valid UTF-8");
    EXPECT_EQ(doc.cursor.position(), 0u);
  }
}

TEST(JsonReader, ParsesFromTheCursorPositionToTheEnd) {
  // Parsing starts at the cursor's current position, after the two skipped bytes, and takes all
  // that remains.
  const std::string bytes = "\x01\x02{\"1\":[\"i32\",5]}";
  ByteCursor cursor(bytes);
  cursor.advance(2);
  JSONProtocolReader reader(cursor);
  ASSERT_TRUE(reader.read_struct_begin());
  EXPECT_EQ(cursor.remaining(), 0u);
  ASSERT_TRUE(reader.read_field_begin());
  EXPECT_EQ(render(reader.read_i32()), "5");
}

TEST(JsonReader, ScalarReadsDoNotParse) {
  // A scalar read with no struct begun fails at once; the document is parsed by the begin reads,
  // so the cursor stays put.
  Doc doc(R"({"1":["i32",5]})");
  EXPECT_EQ(render(doc.reader.read_i32()), "error: Invalid field type");
  EXPECT_EQ(doc.cursor.position(), 0u);
}

}  // namespace
}  // namespace korvane::protocol::json_test
