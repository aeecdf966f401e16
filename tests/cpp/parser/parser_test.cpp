/*
 * Tests parse_document, the plain single-text parser. It resolves only typedefs and enums declared
 * earlier, drops defaults that do not fit their type, flattens extends into copies of the parent's
 * members, and reports "Unexpected token", "End of input" or syntax errors. error_of returns the
 * display text, and parse_ok records a failure but still returns a document, so later checks in
 * the same test still run. Parameterized tables cover field types and defaults, and then
 * declaration and inheritance errors. The remaining tests hold limits on type nesting, skipped
 * depth, written-out type size and inheritance copying.
 */
#include "parser/parser.hpp"

#include <gtest/gtest.h>

#include <string>

#include "parser/debug_text.hpp"

namespace korvane::parser {
namespace {

std::string error_of(std::string_view text) {
  auto doc = parse_document(text);
  // Uses display(), which for lexer failures includes the "Syntax error: " prefix the error tables
  // expect.
  return doc ? "no error" : doc.error().display();
}

ast::ThriftDocument parse_ok(std::string_view text) {
  auto doc = parse_document(text);
  EXPECT_TRUE(doc) << text << "\n -> " << doc.error().display();
  // On failure an empty document is returned; a later at() on it throws, which gtest reports as a
  // failure of that test.
  return doc ? std::move(doc).value() : ast::ThriftDocument{};
}

// Lists "name=id " in stored order, which for a child struct puts the inherited fields first.
std::string field_names(const ast::ThriftStruct& s) {
  std::string out;
  for (const auto& f : s.fields) out += f.name + "=" + std::to_string(f.id) + " ";
  return out;
}

// ---------------------------------------------------------------------------
// Fields: types, typedef and enum resolution, defaults.

struct FieldCase {
  std::string idl;       // declares struct S
  std::size_t index;     // which field of S
  std::string expected;  // its debug text
};

class FieldTable : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldTable, ParsesField) {
  const auto doc = parse_ok(GetParam().idl);
  const auto it = doc.structs.find("S");
  ASSERT_NE(it, doc.structs.end()) << GetParam().idl;
  // Guards the index so a wrong case fails cleanly instead of reading past the field list.
  ASSERT_LT(GetParam().index, it->second.fields.size()) << GetParam().idl;
  EXPECT_EQ(debug_text(it->second.fields[GetParam().index]), GetParam().expected) << GetParam().idl;
}

// Same debug_text format as ThriftField prints, but with required given before the type, and no
// default arguments.
std::string field(int id, std::string name, bool required, std::string type, std::string def) {
  return "ThriftField { id: " + std::to_string(id) + ", name: \"" + name +
         "\", required: " + (required ? "true" : "false") + ", field_type: " + type +
         ", default_value: " + def + " }";
}

// A typedef counts only if it is declared before its use; otherwise the name stays
// Struct("Timestamp"). L keeps the i64 that T had when L was declared, even after T is redefined
// as i32. shared.Point stays a struct name unless a local typedef Point exists, which then gives
// I64. i8 reads as Byte and uuid as a struct name. Id 70000 is stored as 4464 (70000 - 65536),
// while -1 is kept as written.
INSTANTIATE_TEST_SUITE_P(
    Types, FieldTable,
    ::testing::Values(
        FieldCase{"struct S { 1: map<string, list<i32>> m }", 0,
                  field(1, "m", false, "Map(String, List(I32))", "None")},
        FieldCase{"struct S { 1: set<binary> s; 2: byte b, 3: i16 c 4: double d }", 3,
                  field(4, "d", false, "Double", "None")},
        FieldCase{"typedef i64 Timestamp struct S { 1: Timestamp t }", 0,
                  field(1, "t", false, "I64", "None")},
        FieldCase{"struct S { 1: Timestamp t } typedef i64 Timestamp", 0,
                  field(1, "t", false, "Struct(\"Timestamp\")", "None")},
        FieldCase{"typedef i64 T typedef list<T> L typedef i32 T struct S { 1: L l }", 0,
                  field(1, "l", false, "List(I64)", "None")},
        FieldCase{"typedef i64 T (a = \"b\") struct S { 1: T t }", 0, field(1, "t", false, "I64", "None")},
        FieldCase{"struct S { 1: shared.Point p }", 0,
                  field(1, "p", false, "Struct(\"shared.Point\")", "None")},
        FieldCase{"typedef i64 Point struct S { 1: shared.Point p }", 0, field(1, "p", false, "I64", "None")},
        FieldCase{"struct S { 1: i8 a }", 0, field(1, "a", false, "Byte", "None")},
        FieldCase{"struct S { 1: list<i8> a = [-1] }", 0,
                  field(1, "a", false, "List(Byte)", "Some(List([Byte(-1)]))")},
        FieldCase{"struct S { 1: uuid a }", 0, field(1, "a", false, "Struct(\"uuid\")", "None")},
        FieldCase{"struct S { 70000: i32 x }", 0, field(4464, "x", false, "I32", "None")},
        FieldCase{"struct S { -1: optional i32 x }", 0, field(-1, "x", false, "I32", "None")},
        FieldCase{"struct S { 1: required i32 (note = \"x\") a = 5 (other = \"y\"); }", 0,
                  field(1, "a", true, "I32", "Some(I32(5))")}));

// An enum default resolves only as Color.RED with the enum declared earlier; a bare RED gives no
// default, and a later enum gives an empty struct value. Integers wrap to the field's width: 300
// as a byte is 44 (300 - 256), -32769 as i16 is 32767 (+65536), and 4294967297 as i32 is 1 (2^32 +
// 1). A bare word is kept as a string default, and a struct default keeps only its type name.
INSTANTIATE_TEST_SUITE_P(
    Defaults, FieldTable,
    ::testing::Values(
        FieldCase{"enum Color { RED = 3 } struct S { 1: Color c = Color.RED }", 0,
                  field(1, "c", false, "I32", "Some(I32(3))")},
        FieldCase{"enum Color { RED = 3 } struct S { 1: Color c = RED }", 0,
                  field(1, "c", false, "I32", "None")},
        FieldCase{
            "struct S { 1: Color c = Color.RED } enum Color { RED = 3 }", 0,
            field(1, "c", false, "Struct(\"Color\")", "Some(Struct { name: Some(\"Color\"), fields: {} })")},
        FieldCase{"enum Color { RED = 3 } struct S { 1: i32 x = Color.GREEN, 2: i32 y = 4 }", 1,
                  field(2, "y", false, "I32", "Some(I32(4))")},
        FieldCase{"enum E { A = -2 } struct S { 1: i64 x = E.A }", 0,
                  field(1, "x", false, "I64", "Some(I64(-2))")},
        FieldCase{"struct S { 1: byte b = 300 }", 0, field(1, "b", false, "Byte", "Some(Byte(44))")},
        FieldCase{"struct S { 1: i16 b = -32769 }", 0, field(1, "b", false, "I16", "Some(I16(32767))")},
        FieldCase{"struct S { 1: i32 big = 4294967297 }", 0, field(1, "big", false, "I32", "Some(I32(1))")},
        FieldCase{"struct S { 1: bool f = 0 }", 0, field(1, "f", false, "Bool", "Some(Bool(false))")},
        FieldCase{"struct S { 1: bool f = true }", 0, field(1, "f", false, "Bool", "Some(Bool(true))")},
        FieldCase{"struct S { 1: bool f = yes 2: i32 n }", 0, field(1, "f", false, "Bool", "None")},
        FieldCase{"struct S { 1: string s = hello }", 0,
                  field(1, "s", false, "String", "Some(String(\"hello\"))")},
        FieldCase{"struct S { 1: string s = 5; 2: i32 n }", 1, field(2, "n", false, "I32", "None")},
        FieldCase{"struct S { 1: binary b = \"hi\" }", 0,
                  field(1, "b", false, "Binary", "Some(Binary([104, 105]))")},
        FieldCase{"struct S { 1: double d = 2 }", 0, field(1, "d", false, "Double", "Some(Double(2.0))")},
        FieldCase{"struct S { 1: list<i32> l = [1, 2, 3] }", 0,
                  field(1, "l", false, "List(I32)", "Some(List([I32(1), I32(2), I32(3)]))")},
        FieldCase{"struct S { 1: list<i32> l = [1; 2] }", 0,
                  field(1, "l", false, "List(I32)", "Some(List([I32(1), I32(2)]))")},
        FieldCase{"struct S { 1: set<i32> s = [1, 1] }", 0,
                  field(1, "s", false, "Set(I32)", "Some(Set([I32(1), I32(1)]))")},
        FieldCase{"struct S { 1: map<string, i32> m = {\"a\": 1, \"b\": 2} }", 0,
                  field(1, "m", false, "Map(String, I32)",
                        "Some(Map([(String(\"a\"), I32(1)), (String(\"b\"), I32(2))]))")},
        FieldCase{"struct S { 1: map<string, list<i32>> m = {\"a\": [1, 2]; \"b\": []} }", 0,
                  field(1, "m", false, "Map(String, List(I32))",
                        "Some(Map([(String(\"a\"), List([I32(1), I32(2)])), (String(\"b\"), List([]))]))")},
        FieldCase{
            "struct S { 1: Point p = {\"x\": 1, \"y\": [2, (3)]} 2: i32 n }", 0,
            field(1, "p", false, "Struct(\"Point\")", "Some(Struct { name: Some(\"Point\"), fields: {} })")},
        FieldCase{"struct S { 1: Point p = Foo(1, 2) 2: i32 n }", 1, field(2, "n", false, "I32", "None")},
        // A default that does not fit is skipped whole, brackets and all: the
        // field has no default and the fields after it are kept.
        FieldCase{"struct S { 1: list<i32> l = [x] 2: i32 n }", 0, field(1, "l", false, "List(I32)", "None")},
        FieldCase{"struct S { 1: list<i32> l = [x] 2: i32 n }", 1, field(2, "n", false, "I32", "None")},
        FieldCase{"struct S { 1: set<i32> a = {}, 2: i32 b }", 0, field(1, "a", false, "Set(I32)", "None")},
        FieldCase{"struct S { 1: set<i32> a = {}, 2: i32 b }", 1, field(2, "b", false, "I32", "None")},
        FieldCase{"struct S { 1: map<i32, i32> a = [], 2: i32 b = 7 }", 1,
                  field(2, "b", false, "I32", "Some(I32(7))")},
        FieldCase{"struct S { 1: list<i32> a = {\"x\": [1, {2}]}, 2: i32 b }", 1,
                  field(2, "b", false, "I32", "None")},
        FieldCase{"struct S { 1: list<list<i32>> a = [[1, x], [2]]; 2: i32 b }", 1,
                  field(2, "b", false, "I32", "None")},
        FieldCase{"struct S { 1: map<string, i32> a = {\"k\": [1]} 2: i32 b }", 1,
                  field(2, "b", false, "I32", "None")},
        FieldCase{"struct S { 1: list<i32> l = [1, x, 3] }", 0, field(1, "l", false, "List(I32)", "None")},
        FieldCase{"struct S { 1: bool f = yes 2: i32 n = 4 }", 1,
                  field(2, "n", false, "I32", "Some(I32(4))")},
        // An empty default takes nothing, not the brace that ends the struct.
        FieldCase{"struct S { 1: i32 x = }", 0, field(1, "x", false, "I32", "None")}));

// ---------------------------------------------------------------------------
// Whole documents.

TEST(Parser, TopLevelAndBookkeeping) {
  // Empty input is a valid empty document, and unknown top-level tokens are skipped without adding
  // anything.
  EXPECT_TRUE(parse_ok("").structs.empty());
  const auto skipped = parse_ok("hello world ; 42 \"x\" oneway } extends");
  EXPECT_TRUE(skipped.structs.empty() && skipped.includes.empty() && skipped.namespaces.empty());

  // Repeated includes are all kept in order, a later namespace for the same scope replaces the
  // earlier one (py ends as "b"), a later struct S replaces the first, and a constant with an
  // unknown value does not fail.
  const auto doc = parse_ok(R"(
    include "a.thrift"; include "a.thrift"
    namespace * foo.bar
    namespace java "com.example"
    namespace py a  namespace py b;
    const i32 X = SOMETHING_UNKNOWN;
    const double D = 2.5
    const map<string, i32> M = {"a": 1}
    struct S { 1: i32 a } ;
    struct S { 1: i32 a, 2: i32 b }
    union U { 1: string s }
    exception E { 1: string why }
  )");
  EXPECT_EQ(doc.includes, (std::vector<std::string>{"a.thrift", "a.thrift"}));
  EXPECT_EQ(doc.namespaces.at("*"), "foo.bar");
  EXPECT_EQ(doc.namespaces.at("java"), "com.example");
  EXPECT_EQ(doc.namespaces.at("py"), "b");
  EXPECT_EQ(doc.namespaces.size(), 3u);
  EXPECT_EQ(field_names(doc.structs.at("S")), "a=1 b=2 ");
  // Unions and exceptions are stored with structs, so S, U and E make three.
  EXPECT_EQ(doc.structs.size(), 3u);
  EXPECT_EQ(parse_ok("struct S { 1: i32 a; 2: i32 b }").structs.at("S").fields.size(), 2u);
}

// Implicit values continue one past the previous value (B = 5 makes C 6 and D 7). A repeated name
// keeps its last value (A = 1, then A becomes 2). 4294967297 wraps to 1, the member after
// 2147483647 wraps to -2147483648, and separators alone give an empty enum.
TEST(Parser, Enums) {
  struct Case {
    std::string idl;
    std::vector<std::pair<std::string, std::int32_t>> values;
  };
  const Case cases[] = {
      {"enum E { A, B = 5, C; D }", {{"A", 0}, {"B", 5}, {"C", 6}, {"D", 7}}},
      {"enum E { A = 1, A }", {{"A", 2}}},
      {"enum E { A = 4294967297 }", {{"A", 1}}},
      {"enum E { A = 2147483647, B } (x = \"y\");", {{"A", 2147483647}, {"B", -2147483648}}},
      {"enum E { ,; }", {}},
  };
  for (const auto& c : cases) {
    const auto doc = parse_ok(c.idl);
    const auto& values = doc.enums.at("E").values;
    // The size check makes extra members fail too, not only wrong values.
    EXPECT_EQ(values.size(), c.values.size()) << c.idl;
    for (const auto& [name, value] : c.values) EXPECT_EQ(values.at(name), value) << c.idl << " " << name;
  }
}

TEST(Parser, Services) {
  // Methods may be separated by ',' or ';', and an argument list may end with a separator before
  // ')'.
  const auto doc = parse_ok(
      "exception E { 1: string why }"
      "service S { oneway void ping(), i32 add(1: i32 a, 2: i32 b) throws (1: E e); string echo(1: string "
      "s;) }");
  const auto& methods = doc.services.at("S").methods;
  ASSERT_EQ(methods.size(), 3u);
  // A void return is written as Struct("void"), and oneway sets the flag.
  EXPECT_EQ(debug_text(methods[0]),
            "ThriftMethod { name: \"ping\", return_type: Struct(\"void\"), arguments: [], exceptions: [], "
            "oneway: true }");
  EXPECT_EQ(methods[1].name, "add");
  EXPECT_FALSE(methods[1].oneway);
  EXPECT_EQ(methods[1].arguments.size(), 2u);
  ASSERT_EQ(methods[1].exceptions.size(), 1u);
  EXPECT_EQ(debug_text(methods[1].exceptions[0].field_type), "Struct(\"E\")");
  EXPECT_EQ(methods[2].arguments[0].name, "s");
}

TEST(Parser, InheritanceFlattens) {
  // Each child copies its parent's members at declaration time: A, whose parent is written
  // shared.B, gets B's already-flattened fields, the second Self extends the first and replaces
  // it, and redefining C afterwards leaves B unchanged. Service R collects p, q and r in order.
  const auto doc = parse_ok(R"(
    struct C { 1: i32 c }
    struct B extends C { 2: i32 b }
    exception A extends shared.B { 3: i32 a }
    union A2 extends A { 4: i32 d }
    struct Self { 1: i32 x } struct Self extends Self { 2: i32 y }
    struct C { 9: i32 changed }
    service P { void p() }
    service Q extends P { void q() }
    service R extends Q { void r() }
  )");
  EXPECT_EQ(field_names(doc.structs.at("B")), "c=1 b=2 ");
  EXPECT_EQ(field_names(doc.structs.at("A")), "c=1 b=2 a=3 ");
  EXPECT_EQ(field_names(doc.structs.at("A2")), "c=1 b=2 a=3 d=4 ");
  EXPECT_EQ(field_names(doc.structs.at("Self")), "x=1 y=2 ");
  std::string names;
  for (const auto& m : doc.services.at("R").methods) names += m.name;
  EXPECT_EQ(names, "pqr");
  // Without a parent, duplicates are not checked.
  EXPECT_EQ(parse_ok("struct S { 2: i32 a; 2: i32 a }").structs.at("S").fields.size(), 2u);
}

// ---------------------------------------------------------------------------
// Errors.

struct ErrorCase {
  std::string idl;
  std::string expected;
};

class ErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTable, Fails) { EXPECT_EQ(error_of(GetParam().idl), GetParam().expected) << GetParam().idl; }

// A parent struct with field 1 "id", prefixed to the inheritance error cases.
constexpr const char* kBase = "struct Base { 1: i32 id } ";

// The parser reports the first token that does not fit, or "End of input" when text runs out. It
// rejects annotations on list element types, before a default, on enum members and between a
// typedef's type and its name, which the loader accepts. Lexer failures come through with the
// lexer's own message.
INSTANTIATE_TEST_SUITE_P(
    Declarations, ErrorTable,
    ::testing::Values(ErrorCase{"struct 5 {}", "Unexpected token: Number(5)"},
                      ErrorCase{"struct S {", "End of input"}, ErrorCase{"struct", "End of input"},
                      ErrorCase{"struct S { 1: i32 a (x = \"y\" }", "End of input"},
                      ErrorCase{"struct S { i32 a }", "Unexpected token: Identifier(\"i32\")"},
                      ErrorCase{"struct S { 1 i32 a }", "Unexpected token: Identifier(\"i32\")"},
                      ErrorCase{"struct S { 1: struct a }", "Unexpected token: Keyword(\"struct\")"},
                      ErrorCase{"struct S { 1: i32 enum }", "Unexpected token: Keyword(\"enum\")"},
                      ErrorCase{"struct S { 1: list<i32 (a = \"b\")> l }", "Unexpected token: LeftParen"},
                      ErrorCase{"struct S { 1: map<i32 i32> m }", "Unexpected token: Identifier(\"i32\")"},
                      ErrorCase{"struct S { 1: i32 a (note = \"x\") = 5 }", "Unexpected token: Equal"},
                      ErrorCase{"struct S { 1: double d = 2.5 }", "Unexpected token: Dot"},
                      ErrorCase{"enum E { A = B }", "Unexpected token: Identifier(\"B\")"},
                      ErrorCase{"enum E { A (x = \"y\") }", "Unexpected token: LeftParen"},
                      ErrorCase{"enum E { struct }", "Unexpected token: Keyword(\"struct\")"},
                      ErrorCase{"enum E { A", "End of input"},
                      ErrorCase{"include foo", "Unexpected token: Identifier(\"foo\")"},
                      ErrorCase{"namespace 5 x", "Unexpected token: Number(5)"},
                      ErrorCase{"namespace py a.5", "Unexpected token: Number(5)"},
                      ErrorCase{"namespace py", "End of input"},
                      ErrorCase{"typedef i32 (a = \"b\") T", "Unexpected token: LeftParen"},
                      ErrorCase{"const i32 = 5", "Unexpected token: Equal"},
                      ErrorCase{"service S { void f() throws 1: E e }", "Unexpected token: Number(1)"},
                      ErrorCase{"service S { void f(1: i32 a }", "Unexpected token: RightBrace"},
                      ErrorCase{"service S { void f(1: i32 a", "End of input"},
                      ErrorCase{"struct S extends 5 {}", "Unexpected token: Number(5)"},
                      ErrorCase{"struct S { $ }", "Syntax error: Unexpected input: \"$ }\""}));

// The parent must already be declared. With a parent present, each own field is checked against
// the inherited fields and the earlier own fields by name and by id, and the child's field is
// named (the repeated id 2 reports 'b'). Grandparent fields count too, so A extending B reports
// Base's id.
INSTANTIATE_TEST_SUITE_P(
    Inheritance, ErrorTable,
    ::testing::Values(
        ErrorCase{"struct Child extends Missing {}", "Syntax error: Unknown parent struct: Missing"},
        ErrorCase{"struct Child extends Later {} struct Later {}",
                  "Syntax error: Unknown parent struct: Later"},
        ErrorCase{std::string(kBase) + "struct Child extends Base { 1: string other }",
                  "Syntax error: Duplicate inherited field 'other' in extends Base"},
        ErrorCase{std::string(kBase) + "struct Child extends Base { 5: i32 id }",
                  "Syntax error: Duplicate inherited field 'id' in extends Base"},
        ErrorCase{std::string(kBase) + "struct Child extends Base { 2: i32 a; 2: i32 b }",
                  "Syntax error: Duplicate inherited field 'b' in extends Base"},
        ErrorCase{std::string(kBase) + "struct B extends Base { 2: i32 b } struct A extends B { 3: i32 id }",
                  "Syntax error: Duplicate inherited field 'id' in extends B"},
        ErrorCase{"service Base { void ping() } service Child extends Base { void ping() }",
                  "Syntax error: Duplicate inherited method 'ping' in extends Base"},
        ErrorCase{"service Base {} service Child extends Base { void a(), i32 a() }",
                  "Syntax error: Duplicate inherited method 'a' in extends Base"},
        ErrorCase{"service S extends Later {} service Later {}",
                  "Syntax error: Unknown parent service: Later"}));

// ---------------------------------------------------------------------------
// Hostile input: bounded depth, iterative skips, no crash on any prefix.

std::string nested_type(int depth) {
  // Wraps "i32" in depth list<> layers; nested_type(2) is "list<list<i32>>".
  std::string t = "i32";
  for (int i = 0; i < depth; ++i) t = "list<" + t + ">";
  return t;
}

TEST(Parser, TypeNestingIsBounded) {
  // Exactly 256 levels are accepted, and 257 fail.
  EXPECT_EQ(error_of("struct S { 1: " + nested_type(256) + " x }"), "no error");
  EXPECT_EQ(error_of("struct S { 1: " + nested_type(257) + " x }"),
            "Syntax error: Type nesting deeper than 256 levels");
  std::string deep_map = "typedef ";
  // 100000 unclosed "map<" must stop at the nesting limit instead of recursing through all of
  // them.
  for (int i = 0; i < 100000; ++i) deep_map += "map<";
  EXPECT_EQ(error_of(deep_map), "Syntax error: Type nesting deeper than 256 levels");

  // Through typedefs: each line adds one level to an already deep type.
  std::string chain = "typedef i32 T0\n";
  // T0 is i32 and each Ti wraps the previous one in one more list, so T257 reaches 257 levels, one
  // more than allowed.
  for (int i = 1; i <= 257; ++i)
    chain += "typedef list<T" + std::to_string(i - 1) + "> T" + std::to_string(i) + "\n";
  EXPECT_EQ(error_of(chain), "Syntax error: Type nesting deeper than 256 levels");
  // rfind finds the last "typedef", so the substring drops the final line and leaves 256 levels,
  // which pass.
  EXPECT_EQ(error_of(chain.substr(0, chain.rfind("typedef"))), "no error");

  // Shared subtrees: each line doubles the written-out type.
  std::string doubling = "typedef i32 T\n";
  // Each line redefines T as map<T, T> of the previous T, so the written-out type doubles 64 times
  // while the depth stays at 64; the node and name-byte limit of 1048576 stops it.
  for (int i = 0; i < 64; ++i) doubling += "typedef map<T, T> T\n";
  EXPECT_EQ(error_of(doubling), "Syntax error: Type expression larger than 1048576 nodes and name bytes");
}

TEST(Parser, DeepValuesAndAnnotationsAreSkippedIteratively) {
  const std::size_t n = 100000;
  // 100000 brackets each way, far deeper than the nesting limit, so skipping must not recurse.
  const std::string open(n, '['), close(n, ']');
  // A struct-typed default of any depth is skipped whole.
  auto doc = parse_ok("struct S { 1: Point p = " + open + close + " 2: i32 n }");
  EXPECT_EQ(doc.structs.at("S").fields.size(), 2u);
  // So is a list default that fails at depth 2.
  doc = parse_ok("struct S { 1: list<i32> l = " + open + close + " 2: i32 n }");
  EXPECT_EQ(doc.structs.at("S").fields.size(), 2u);
  EXPECT_FALSE(doc.structs.at("S").fields[0].default_value);
  // An unclosed default runs out of input instead of failing on depth.
  EXPECT_EQ(error_of("struct S { 1: Point p = " + open), "End of input");
  // Parentheses at top level are skipped as balanced groups; an unbalanced run ends in "End of
  // input".
  EXPECT_EQ(error_of("struct S {} " + std::string(n, '(') + std::string(n, ')')), "no error");
  EXPECT_EQ(error_of("struct S {} " + std::string(n, '(')), "End of input");
}

TEST(Parser, StructListDefaultThatStallsEnds) {
  // The skip of the struct element eats `]` and the next field; the element
  // after it would then consume nothing in front of `}` forever. The default
  // fails instead, and is skipped whole, so the next field survives.
  const auto doc = parse_ok("struct S { 1: list<Point> l = [{\"x\": 1}] 2: i32 n } struct T {}");
  ASSERT_EQ(doc.structs.at("S").fields.size(), 2u);
  EXPECT_FALSE(doc.structs.at("S").fields[0].default_value);
  EXPECT_EQ(doc.structs.size(), 2u);
  // A constant whose list default stops at an unmatched ')' is still accepted without error.
  EXPECT_EQ(error_of("const list<Point> P = [ )"), "no error");
}

TEST(Parser, EveryPrefixParsesOrFails) {
  // Uses most of the grammar: includes, namespaces, qualified names, annotations, inheritance, and
  // defaults that are dropped.
  const std::string idl = R"(
    include "shared.thrift"
    namespace py demo.api
    typedef map<string, list<shared.Point>> Index
    const list<i32> PRIMES = [2, 3, 5];
    enum Color { RED = 1, GREEN; BLUE = -3 } (meta = "x")
    struct Base { 1: required i64 id = 7 (a = "b"), 2: Color c = Color.GREEN }
    union Child extends Base { 3: Index idx = {"k": [{"x": 1}]}; 4: binary raw = "\x" }
    exception Oops { 1: string why = because }
    service Api { oneway void ping(), Child get(1: i64 id) throws (1: Oops oops); }
    service More extends shared.Api { i32 count() }
  )";
  ASSERT_EQ(error_of(idl), "no error");
  // Each proper prefix must either parse or fail with a non-empty message; the loop also requires
  // no crash and no hang on any cut.
  for (std::size_t len = 0; len < idl.size(); ++len) {
    auto result = parse_document(std::string_view(idl).substr(0, len));
    if (!result) {
      EXPECT_FALSE(result.error().display().empty());
    }
  }
}

TEST(Parser, WideInheritanceIsLinear) {
  // 30000 own fields checked against 30000 inherited ones.
  std::string base = "struct Base {", child = "struct Child extends Base {";
  // Base ids run 0 to 29999 and child ids 30000 to 59999, with distinct names, so no duplicate is
  // found and the child holds all 60000 fields; checking each own field against the inherited ones
  // must stay linear.
  for (int i = 0; i < 30000; ++i) {
    base += " " + std::to_string(i) + ": i32 b" + std::to_string(i);
    child += " " + std::to_string(i + 30000) + ": i32 c" + std::to_string(i);
  }
  const auto doc = parse_ok(base + " } " + child + " }");
  EXPECT_EQ(doc.structs.at("Child").fields.size(), 60000u);
}

TEST(Parser, InheritanceChainsAreBounded) {
  // Each declaration extends the one before, so the copies grow with the
  // square of the chain: 2000 links would copy two million members.
  auto chain = [](int n, bool services, const std::string& base = "") {
    // chain(n, services, base) declares T0 to T(n-1), each extending the previous one; T0 gets
    // base as its body when given, and every other link adds one field or method of its own.
    std::string idl;
    for (int i = 0; i < n; ++i) {
      const std::string id = std::to_string(i);
      idl += std::string(services ? "service T" : "struct T") + id;
      if (i > 0) idl += " extends T" + std::to_string(i - 1);
      if (i == 0 && !base.empty())
        idl += " { " + base + " } ";
      else
        idl += services ? " { void m" + id + "() } " : " { " + std::to_string(i + 1) + ": i32 f" + id + " } ";
    }
    return idl;
  };
  const std::string message = "Syntax error: Inheritance copies more than 67108864 bytes of declarations";
  // 2000 links copy about two million members and pass the 67108864-byte limit, for both structs
  // and services; 300 links still parse, with T299 holding 300 fields.
  EXPECT_EQ(error_of(chain(2000, false)), message);
  EXPECT_EQ(error_of(chain(2000, true)), message);
  EXPECT_EQ(parse_ok(chain(300, false)).structs.at("T299").fields.size(), 300u);
  // A few members can be large: a 200 KB default copied by 400 links.
  const std::string big = "1: string s = \"" + std::string(200000, 'x') + "\"";
  EXPECT_EQ(error_of(chain(400, false, big)), message);
  EXPECT_EQ(error_of(chain(400, true, "void m(" + big + ")")), message);
  EXPECT_EQ(parse_ok(chain(100, false, big)).structs.at("T99").fields.size(), 100u);
}

}  // namespace
}  // namespace korvane::parser
