/*
 * Tests load_idl, which reads "main.thrift" and its includes from an in-memory file map, resolves
 * names across files and checks the result with file:line:column errors. The helpers load and
 * error_of wrap a MemoryFiles map, so each test gives its file texts directly. describe turns one
 * named item of the loaded document into debug text. The parameterized Grammar and Errors suites
 * compare that text, or the error message, with expected strings. Further tests cover include
 * scoping and search directories, wide field lists, typedef depth, and the limits on include depth
 * and total size.
 */
#include "parser/idl_files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "parser/debug_text.hpp"
#include "parser/lexer.hpp"
#include "parser/memory_files.hpp"
#include "parser/parser.hpp"

namespace korvane::parser {
namespace {

// Loads "main.thrift" as the root from the given map, passing include_dirs through as the search
// path; IncludesResolveInTheirOwnScope uses it with {"inc"} so that a bare 'deep.thrift' is found
// as "inc/deep.thrift".
Expected<ast::ThriftDocument, LoadError> load(std::map<std::string, std::string> files,
                                              std::vector<std::string> include_dirs = {}) {
  MemoryFiles memory(std::move(files));
  return load_idl("main.thrift", include_dirs, memory);
}

// Returns "no error" on success so that success and failure compare as plain strings in one
// EXPECT_EQ; failure messages carry the "main.thrift:line:column: " prefix.
std::string error_of(std::string text) {
  auto doc = load({{"main.thrift", std::move(text)}});
  return doc ? "no error" : doc.error().message;
}

// What a name stands for in a document: a struct's fields, an enum, a
// constant's value, or a namespace.
std::string describe(const ast::ThriftDocument& doc, const std::string& what) {
  // Lookup order is structs, enums, services, constants, then namespaces, so a name present in
  // more than one table is described by the first table that has it.
  if (auto it = doc.structs.find(what); it != doc.structs.end()) return debug_text(it->second.fields);
  if (auto it = doc.enums.find(what); it != doc.enums.end()) {
    // Copying into a std::map sorts the members by name, so the output does not depend on the
    // order of the values container; for "enum E { A = 1; B, C = 0x10 }" it gives "A=1 B=2 C=16 ".
    std::map<std::string, std::int32_t> sorted(it->second.values.begin(), it->second.values.end());
    std::string out;
    for (const auto& [k, v] : sorted) out += k + "=" + std::to_string(v) + " ";
    return out;
  }
  if (auto it = doc.services.find(what); it != doc.services.end()) return debug_text(it->second);
  // Constants are searched in order, so the first constant with this name is the one described.
  for (const auto& c : doc.constants)
    if (c.name == what) return debug_text(c.type) + " " + debug_text(c.value);
  // Namespaces are keyed by scope, such as "py.twisted" or "*", and the value is the namespace
  // text itself.
  if (auto it = doc.namespaces.find(what); it != doc.namespaces.end()) return it->second;
  // A readable fallback, so a name the document lacks fails the comparison with a clear message
  // instead of throwing.
  return "(nothing named " + what + ")";
}

// One grammar case: IDL text for "main.thrift", the name passed to describe, and the exact text
// describe must return.
struct GrammarCase {
  std::string idl;
  std::string name;  // looked up with describe()
  std::string expected;
};

class Grammar : public ::testing::TestWithParam<GrammarCase> {};

// The ASSERT ends the case when loading fails, printing the IDL and the loader's message, because
// describe needs a document.
TEST_P(Grammar, Reads) {
  auto doc = load({{"main.thrift", GetParam().idl}});
  ASSERT_TRUE(doc) << GetParam().idl << "\n -> " << doc.error().message;
  EXPECT_EQ(describe(*doc, GetParam().name), GetParam().expected) << GetParam().idl;
}

// Builds the debug_text form of one ThriftField. It must match the spacing and quoting exactly;
// def "None" means no default value, and required is false unless given.
std::string field(int id, std::string name, std::string type, std::string def = "None",
                  bool required = false) {
  return "ThriftField { id: " + std::to_string(id) + ", name: \"" + name +
         "\", required: " + (required ? "true" : "false") + ", field_type: " + type +
         ", default_value: " + def + " }";
}

// Literal forms the loader reads: quote and backslash escapes in either quote style, hex with a
// sign (0x1F is 31, -0x10 is -16), the lowest i64, "+5", decimals and exponents (.5e3 is 500.0),
// an integer written for a double (3 becomes 3.0), binary from a string, ';' as a list separator,
// duplicate set members kept, nested struct values, and references to enum members and earlier
// constants converted to the declared type (an i32 5 stored as I64(5)).
INSTANTIATE_TEST_SUITE_P(
    Literals, Grammar,
    ::testing::Values(
        GrammarCase{R"(const string S = 'it\'s "q" \\ \n\t\r')", "S",
                    R"(String String("it's \"q\" \\ \n\t\r"))"},
        GrammarCase{R"(const string S = "a\"b\'c")", "S", R"(String String("a\"b'c"))"},
        GrammarCase{R"(const string S = "\u00e9\ud83d\ude00")", "S",
                    "String String(\"\xC3\xA9\xF0\x9F\x98\x80\")"},
        GrammarCase{"const i32 H = 0x1F", "H", "I32 I32(31)"},
        GrammarCase{"const i64 H = -0x10", "H", "I64 I64(-16)"},
        GrammarCase{"const i64 M = -9223372036854775808", "M", "I64 I64(-9223372036854775808)"},
        GrammarCase{"const i32 P = +5", "P", "I32 I32(5)"},
        GrammarCase{"const double D = 1.5", "D", "Double Double(1.5)"},
        GrammarCase{"const double D = -2e10", "D", "Double Double(-20000000000.0)"},
        GrammarCase{"const double D = .5e3", "D", "Double Double(500.0)"},
        GrammarCase{"const double D = +1E-2", "D", "Double Double(0.01)"},
        GrammarCase{"const double D = 3", "D", "Double Double(3.0)"},
        GrammarCase{"const bool T = true; const bool F = 0", "T", "Bool Bool(true)"},
        GrammarCase{"const binary B = 'hi'", "B", "Binary Binary([104, 105])"},
        GrammarCase{"const list<i16> L = [1; 2, 3]", "L", "List(I16) List([I16(1), I16(2), I16(3)])"},
        GrammarCase{"const set<string> S = ['a', 'a']", "S",
                    R"(Set(String) Set([String("a"), String("a")]))"},
        GrammarCase{
            "const map<string, list<i32>> M = {'a': [1], 'b': []}", "M",
            R"(Map(String, List(I32)) Map([(String("a"), List([I32(1)])), (String("b"), List([]))]))"},
        GrammarCase{
            "struct P { 1: i32 x, 2: list<P> kids } const P V = {'x': 1, 'kids': [{'x': 2}]}", "V",
            R"(Struct("P") Struct { name: Some("P"), fields: {"x": I32(1), "kids": List([Struct { name: Some("P"), fields: {"x": I32(2)} }])} })"},
        GrammarCase{"enum Color { RED = 3 } const Color C = Color.RED", "C", "I32 I32(3)"},
        GrammarCase{"const i32 A = 5 const i64 B = A", "B", "I64 I64(5)"},
        GrammarCase{"const list<i32> A = [1] const set<i64> B = A", "B", "Set(I64) Set([I64(1)])"}));

// Declaration forms: fields without an id, forward references, annotations after types, names and
// declarations, enum numbering that continues from the previous value (B after A = 1 is 2),
// service methods with trailing separators, namespaces with and without ';', cpp_include with
// cpp_type containers, slist read as string, senum read as a list of strings, and extends placing
// the parent's fields before the child's.
INSTANTIATE_TEST_SUITE_P(
    Declarations, Grammar,
    ::testing::Values(
        // Fields without an id are numbered -1, -2, ... in order.
        GrammarCase{"struct S { string a; i32 b, 5: i32 c; optional bool d }", "S",
                    "[" + field(-1, "a", "String") + ", " + field(-2, "b", "I32") + ", " +
                        field(5, "c", "I32") + ", " + field(-3, "d", "Bool") + "]"},
        // Names resolve to declarations further down the file.
        GrammarCase{"struct S { 1: T t = 4, 2: E e = E.B, 3: R r } typedef i64 T enum E { A, B } struct R {}",
                    "S",
                    "[" + field(1, "t", "I64", "Some(I64(4))") + ", " + field(2, "e", "I32", "Some(I32(1))") +
                        ", " + field(3, "r", "Struct(\"R\")") + "]"},
        // Annotations wherever they may stand, separators wherever allowed.
        GrammarCase{"typedef list<i32 (a = 'b')> (c = \"d\") L (e = 'f');\n"
                    "struct S (x = 'y', z) { 1: required L (k = 'v') l = [1] (w = '1'); } (s = 't');",
                    "S", "[" + field(1, "l", "List(I32)", "Some(List([I32(1)]))", true) + "]"},
        GrammarCase{"enum E { A = 1 (x = 'y'); B, C = 0x10 (z = 'w') } (e = 'f')", "E", "A=1 B=2 C=16 "},
        GrammarCase{
            "service S (a = 'b') { oneway void ping() (c = 'd'); i32 f(1: i32 x,) throws (1: X e), } "
            "(e = 'f') exception X {}",
            "S",
            R"(ThriftService { name: "S", methods: [ThriftMethod { name: "ping", return_type: Struct("void"), arguments: [], exceptions: [], oneway: true }, ThriftMethod { name: "f", return_type: I32, arguments: [ThriftField { id: 1, name: "x", required: false, field_type: I32, default_value: None }], exceptions: [ThriftField { id: 1, name: "e", required: false, field_type: Struct("X"), default_value: None }], oneway: false }] })"},
        GrammarCase{"namespace py.twisted a.b.c (x = 'y')\nnamespace * all", "py.twisted", "a.b.c"},
        GrammarCase{"namespace * all;", "*", "all"},
        GrammarCase{"cpp_include '<vector>' struct S { 1: slist s, 2: map cpp_type 'M' <i8, i16> m, "
                    "3: list cpp_type \"D\" <E> e } senum E { 'a', \"b\" }",
                    "S",
                    "[" + field(1, "s", "String") + ", " + field(2, "m", "Map(Byte, I16)") + ", " +
                        field(3, "e", "List(String)") + "]"},
        GrammarCase{"struct B { 1: i32 a } struct C extends B { 2: i32 b }", "C",
                    "[" + field(1, "a", "I32") + ", " + field(2, "b", "I32") + "]"}));

// Text that `parse` reads differently must keep its meaning there.
TEST(IdlFiles, PlainParseIsUnchanged) {
  // parse_document still lexes "2.5" as Number, Dot, Number and fails at the Dot, and tokenize
  // still rejects a single-quoted string; the loader accepts both in the Literals cases, so it
  // must read them without changing these two.
  auto doc = parse_document("struct S { 1: double d = 2.5 }");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().display(), "Unexpected token: Dot");
  auto strings = lexer::tokenize("'a'");
  ASSERT_FALSE(strings);
}

struct ErrorCase {
  std::string idl;
  std::string expected;
};

class Errors : public ::testing::TestWithParam<ErrorCase> {};

// Each message is "file:line:column: text" with 1-based lines and columns; in "service S { void
// f(1: i32 a, 1: i32 b) }" column 30 is the second "1:", the repeated id.
TEST_P(Errors, NameFileLineAndColumn) { EXPECT_EQ(error_of(GetParam().idl), GetParam().expected); }

// Checks that parse_document does not make: explicit field ids must be 1 to 32767 (0, -1 and 32768
// fail, while parse_document keeps -1 and wraps 70000), enum values must fit in 32 bits, defaults
// must fit their type instead of wrapping, and a struct used in a value or as a parent must be
// declared earlier. Lexer failures are reported with their own precise position.
INSTANTIATE_TEST_SUITE_P(
    Checks, Errors,
    ::testing::Values(
        ErrorCase{"struct Span {\n  1: i32 a,\n  3: i32 b,\n  3: i32 c }",
                  "main.thrift:4:3: field id 3 is used twice in struct Span"},
        ErrorCase{"union U { 1: i32 a, 2: string a }",
                  "main.thrift:1:21: field name 'a' is used twice in union U"},
        ErrorCase{"service S { void f(1: i32 a, 1: i32 b) }",
                  "main.thrift:1:30: field id 1 is used twice in the arguments of S.f"},
        ErrorCase{"service S { void f() throws (1: X a, 2: X a) } exception X {}",
                  "main.thrift:1:38: field name 'a' is used twice in the throws of S.f"},
        ErrorCase{"service S { void f() i32 f() }",
                  "main.thrift:1:26: method 'f' is defined twice in service S"},
        ErrorCase{"struct X {} service S { void f() throws (1: X x) }",
                  "main.thrift:1:42: 'x' in the throws of S.f is not an exception"},
        ErrorCase{"exception X {} service S { oneway void f() throws (1: X x) }",
                  "main.thrift:1:40: oneway method 'f' cannot throw exceptions"},
        ErrorCase{"struct S { 0: i32 a }", "main.thrift:1:12: field id 0 is out of range (1 to 32767)"},
        ErrorCase{"struct S { -1: i32 a }", "main.thrift:1:12: field id -1 is out of range (1 to 32767)"},
        ErrorCase{"struct S { 32768: i32 a }",
                  "main.thrift:1:12: field id 32768 is out of range (1 to 32767)"},
        ErrorCase{"struct S {}\n\nenum S { A }", "main.thrift:3:6: 'S' is already defined"},
        ErrorCase{"const i32 A = 1\nconst i32 A = 2", "main.thrift:2:11: constant 'A' is already defined"},
        ErrorCase{"enum E { A, A }", "main.thrift:1:13: enum member 'A' is defined twice in enum E"},
        ErrorCase{"enum E { A = 4294967297 }",
                  "main.thrift:1:14: enum value 4294967297 does not fit in 32 bits"},
        ErrorCase{"struct S { 1: Missing m }", "main.thrift:1:15: unknown type 'Missing'"},
        ErrorCase{"struct S { 1: other.T m }",
                  "main.thrift:1:15: unknown type 'other.T': no include is named 'other'"},
        ErrorCase{"service X {} struct S { 1: X m }", "main.thrift:1:28: 'X' is a service, not a type"},
        ErrorCase{"struct S { 1: void v }", "main.thrift:1:15: unknown type 'void'"},
        ErrorCase{"typedef A B\ntypedef B A", "main.thrift:1:9: typedef 'B' refers to itself"},
        ErrorCase{"struct S { 1: i8 b = 300 }", "main.thrift:1:22: 300 does not fit in type byte"},
        ErrorCase{"struct S { 1: bool b = 2 }", "main.thrift:1:24: 2 does not fit in type bool"},
        ErrorCase{"struct S { 1: i32 i = 1.5 }", "main.thrift:1:23: 1.5 is not a value of type i32"},
        ErrorCase{"struct S { 1: i32 i = 'x' }", "main.thrift:1:23: string \"x\" is not a value of type i32"},
        ErrorCase{"struct S { 1: string s = 5 }", "main.thrift:1:26: 5 is not a value of type string"},
        ErrorCase{"enum E { A } struct S { 1: E e = E.B }", "main.thrift:1:34: enum E has no member 'B'"},
        ErrorCase{"struct S { 1: i32 i = NOPE }", "main.thrift:1:23: unknown constant 'NOPE'"},
        ErrorCase{"struct P { 1: i32 x } const P V = {'y': 1}", "main.thrift:1:36: P has no field \"y\""},
        ErrorCase{"const P V = {} struct P {}",
                  "main.thrift:1:13: struct P is used in a value before its declaration"},
        ErrorCase{"struct C extends B {} struct B {}",
                  "main.thrift:1:18: unknown parent struct 'B' (it must be declared before)"},
        ErrorCase{"service B { void f() } service C extends B { void f() }",
                  "main.thrift:1:42: Duplicate inherited method 'f' in extends B"},
        ErrorCase{"struct S { 1: uuid u }", "main.thrift:1:15: the uuid type is not supported"},
        ErrorCase{"struct S { 1: i32 a }\n  junk",
                  "main.thrift:2:3: unexpected 'junk', expected a declaration"},
        ErrorCase{"struct S { 1: i32 struct }",
                  "main.thrift:1:19: 'struct' is a reserved word, expected the field's name"},
        ErrorCase{"struct S {", "main.thrift:1:11: unexpected end of file, expected a field or '}'"},
        ErrorCase{"const string S = 'abc\n'", "main.thrift:1:18: unterminated string"},
        ErrorCase{"const string S = '\\q'", "main.thrift:1:19: unknown escape \"\\\\q\""},
        ErrorCase{"const string S = '\\ud800'", "main.thrift:1:19: unpaired surrogate in \\u escape"},
        ErrorCase{"/* open", "main.thrift:1:1: unterminated comment"},
        ErrorCase{"struct S {}\n\t$", "main.thrift:2:2: unexpected character \"$\""},
        ErrorCase{"const i64 X = 9223372036854775808",
                  "main.thrift:1:15: integer literal out of range: 9223372036854775808"},
        ErrorCase{"const i32 X = 0x", "main.thrift:1:15: hexadecimal literal without digits"},
        ErrorCase{"const double X = 1e999", "main.thrift:1:18: floating-point literal out of range: 1e999"},
        // Columns count characters, not bytes.
        ErrorCase{"// \xC3\xA9\xC3\xA9\n\xC3\xA9 $", "main.thrift:2:1: unexpected character \"\xC3\xA9\""}));

// main includes lib/types.thrift, which includes deep.thrift; deep.thrift is only found under the
// "inc" directory. Names from an include take the included file's base name as prefix, so
// types.Point and main's own Point stay separate, types.Stamp resolves through deep.Time to I64,
// and types.Kind.B gives 1.
TEST(IdlFiles, IncludesResolveInTheirOwnScope) {
  auto doc = load({{"main.thrift",
                    "include 'lib/types.thrift'\n"
                    "struct Point { 1: string label }\n"
                    "struct S { 1: types.Stamp at = types.ZERO, 2: types.Point p, 3: Point q, "
                    "4: types.Kind k = types.Kind.B }\n"
                    "service Svc extends types.Base { void g() }"},
                   {"lib/types.thrift",
                    "include 'deep.thrift' typedef deep.Time Stamp const Stamp ZERO = 0 "
                    "enum Kind { A, B } struct Point { 1: double x, 2: Kind k } "
                    "service Base { Point f(1: Stamp s) }"},
                   {"inc/deep.thrift", "typedef i64 Time"}},
                  {"inc"});
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(describe(*doc, "S"), "[" + field(1, "at", "I64", "Some(I64(0))") + ", " +
                                     field(2, "p", "Struct(\"types.Point\")") + ", " +
                                     field(3, "q", "Struct(\"Point\")") + ", " +
                                     field(4, "k", "I32", "Some(I32(1))") + "]");
  // The included struct is stored under its qualified name, and its Kind field resolves within the
  // types scope to I32.
  EXPECT_EQ(describe(*doc, "types.Point"), "[" + field(1, "x", "Double") + ", " + field(2, "k", "I32") + "]");
  // Svc extends types.Base, so it has the inherited f followed by its own g; f's Stamp argument
  // resolves to I64 through two files.
  EXPECT_EQ(doc->services.at("Svc").methods.size(), 2u);
  EXPECT_EQ(debug_text(doc->services.at("Svc").methods[0].arguments), "[" + field(1, "s", "I64") + "]");
  // Only main's direct include is listed; deep.thrift, reached through types.thrift, does not
  // appear.
  EXPECT_EQ(doc->includes, std::vector<std::string>{"lib/types.thrift"});
}

// Long field lists are checked another way than short ones.
TEST(IdlFiles, WideFieldListsAreChecked) {
  std::string fields;
  for (int i = 1; i <= 40; ++i) fields += std::to_string(i) + ": i32 f" + std::to_string(i) + "\n";
  EXPECT_EQ(error_of("struct S {\n" + fields + "}"), "no error");
  EXPECT_EQ(error_of("struct S {\n" + fields + "7: i32 g }"),
            "main.thrift:42:1: field id 7 is used twice in struct S");
  EXPECT_EQ(error_of("service V { void m(" + fields + "41: i32 f40) }"),
            "main.thrift:41:1: field name 'f40' is used twice in the arguments of V.m");
}

// Typedefs declared before what they name resolve recursively; deep chains
// of deeply nested typedefs must fail cleanly, not run off the stack.
TEST(IdlFiles, TypedefResolutionIsBounded) {
  // chain(count, nesting) writes "typedef <T(i+1) wrapped in nesting list<>> Ti" for each i, so
  // each typedef names one declared below it, and it ends with "typedef i32 T<count>".
  const auto chain = [](int count, int nesting) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      std::string type = "T" + std::to_string(i + 1);
      for (int n = 0; n < nesting; ++n) type = "list<" + type + ">";
      text += "typedef " + type + " T" + std::to_string(i) + "\n";
    }
    return text + "typedef i32 T" + std::to_string(count) + "\n";
  };
  EXPECT_EQ(error_of(chain(300, 0)), "main.thrift:257:9: typedefs refer to each other more than 256 deep");
  EXPECT_EQ(error_of(chain(250, 250)), "main.thrift:3:9: type nesting deeper than 256 levels");
  // 130 links of 2 lists give 260 levels and fail, while 128 links give exactly 256 and load; the
  // depth counts list levels across typedefs.
  EXPECT_EQ(error_of(chain(130, 2)), "main.thrift:2:9: type nesting deeper than 256 levels");
  EXPECT_EQ(error_of(chain(128, 2)), "no error");
  // 250 plain links stay under the 256 limit, and a struct field using T0 resolves through all of
  // them.
  EXPECT_EQ(error_of(chain(250, 0) + "struct S { 1: T0 t }"), "no error");
}

// main includes f1, and each fi includes f(i+1) up to f(kMaxIncludeDepth + 1), which is empty. The
// error is charged to f63.thrift at column 9, the start of its include string.
TEST(IdlFiles, IncludeBounds) {
  // A chain one deeper than allowed.
  std::map<std::string, std::string> files{{"main.thrift", "include 'f1.thrift'"}};
  for (int i = 1; i <= kMaxIncludeDepth; ++i)
    files["f" + std::to_string(i) + ".thrift"] = "include 'f" + std::to_string(i + 1) + ".thrift'";
  files["f" + std::to_string(kMaxIncludeDepth + 1) + ".thrift"] = "";
  auto deep = load(files);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "f63.thrift:1:9: includes nest deeper than 64 levels");
  // Emptying f63 cuts the chain short of the limit, so it loads; files no include reaches are
  // ignored.
  files.erase("f64.thrift");
  files["f63.thrift"] = "";
  EXPECT_TRUE(load(files));

  // Files that are small each but large together.
  const std::string comment = "#" + std::string(kMaxIdlBytes / 2, 'x') + "\n";
  auto big = load({{"main.thrift", "include 'a.thrift' include 'b.thrift'\n" + comment},
                   {"a.thrift", comment},
                   {"b.thrift", comment}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "a.thrift: the IDL files hold more than 64 MiB in all");
}

}  // namespace
}  // namespace korvane::parser
