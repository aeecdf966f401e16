// One IDL file in the whole language. Parsing records the declarations with
// their positions and leaves names as written; once the file is read, every
// name is resolved against the file's own scope and the scopes of its
// includes, defaults and constants are converted to their types, and the
// checks run. Only then do the definitions enter the document, so that a
// file may refer to types declared further down.

#include "parser/file_parser.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "parser/debug_text.hpp"
#include "parser/lexer.hpp"
#include "parser/unicode.hpp"

namespace korvane::parser {

using ast::ThriftType;
using ast::ThriftValue;

std::string location(const std::string& display_path, std::string_view text, std::size_t offset) {
  // An offset past the end is clamped, so the end-of-file offset that `offset()` returns points
  // just after the last character.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  std::size_t column = 1;
  // Each step moves by one whole encoded character, so a two-byte character before the offset adds
  // one column, not two.
  for (std::size_t i = line_start; i < offset; i += unicode::decode_utf8(text, i).length) ++column;
  return display_path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

namespace {

using lexer::Token;
using Kind = Token::Kind;

// A failure inside this file: a byte offset into the file's text and a message. `parse_idl_file`
// turns both into a located LoadError. An include failure carries an empty message, because the
// included file's own error is reported in its place.
struct Failure {
  std::size_t offset = 0;
  std::string message;
};
template <class T>
using Result = Expected<T, Failure>;
using Status = Expected<void, Failure>;

// Shorthand so a check can `return fail(...)` from any function that returns a Result or a Status.
Unexpected<Failure> fail(std::size_t offset, std::string message) {
  return Unexpected(Failure{offset, std::move(message)});
}

// A value as written, before its type is known.
struct Literal {
  // What the source text showed, before the declared type is known. Int is the default kind, and
  // `parse_literal` leaves it set for Number tokens.
  enum class Kind : std::uint8_t { Int, Double, String, Name, List, Map };
  Kind kind = Kind::Int;
  // The byte offset of the value's first token, used for conversion errors that are found only
  // after the whole file is read.
  std::size_t offset = 0;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;            // String, Name (dotted)
  // A map literal is kept flat: `{1: "a", 2: "b"}` holds four items, with the keys at even
  // indices. `parse_literal` always pushes them in pairs.
  std::vector<Literal> items;  // List; Map as key, value, key, value, ...
};

// A field as parsed. Its type is still a name, and its default is still unconverted.
// `finish_field` later resolves both and fills `enums`.
struct PendingField {
  ast::ThriftField field;  // field_type as written
  // The offset of the field's start. It is reported for duplicate ids or names and for throws
  // entries that are not exceptions.
  std::size_t offset = 0;
  std::size_t type_offset = 0;
  std::optional<Literal> default_literal;
  std::shared_ptr<const ThriftType> enums;  // once resolved: ParsedType::enums
};

// A struct, union or exception waiting for resolution. `parent` is the `extends` name as written,
// and it may be dotted.
struct PendingStruct {
  std::string name;
  // The keyword, used in duplicate-field messages as "struct S", "union S" or "exception S".
  const char* what = "struct";
  ast::ThriftStruct::Kind kind = ast::ThriftStruct::Kind::Struct;
  std::size_t offset = 0;
  std::optional<std::string> parent;
  std::size_t parent_offset = 0;
  std::vector<PendingField> fields;
};

// A service method as parsed. A `void` return is stored as a named type "void", which
// `finish_service` keeps without resolving.
struct PendingMethod {
  std::string name;
  std::size_t offset = 0;
  ThriftType return_type;
  std::size_t return_offset = 0;
  bool oneway = false;
  std::vector<PendingField> arguments;
  std::vector<PendingField> exceptions;
};

// A service waiting for resolution. Its methods are checked and its parent is merged in
// `finish_service`.
struct PendingService {
  std::string name;
  std::size_t offset = 0;
  std::optional<std::string> parent;
  std::size_t parent_offset = 0;
  std::vector<PendingMethod> methods;
};

// A typedef, resolved on demand. `state` moves from Open to Resolving to Done. Reaching a typedef
// that is still Resolving means the chain has come back to itself.
struct PendingTypedef {
  std::string name;
  ThriftType type;
  std::size_t offset = 0;
  enum class State : std::uint8_t { Open, Resolving, Done } state = State::Open;
  // Filled when `state` becomes Done. Later lookups return this cached result instead of resolving
  // the typedef again.
  ParsedType resolved;
};

// A constant whose type and value are converted in declaration order by `finish_const`.
struct PendingConst {
  std::string name;
  ThriftType type;
  std::size_t offset = 0;
  std::size_t type_offset = 0;
  Literal value;
};

// How a token reads in a message.
std::string describe(const Token& token) {
  // How a token reads in "unexpected X, expected Y" messages. Words are quoted as written, strings
  // are escaped through `quoted`, and numbers are printed with their value.
  switch (token.kind) {
    case Kind::Keyword:
    case Kind::Identifier:
      return "'" + token.text + "'";
    case Kind::String:
      return "string " + quoted(token.text);
    case Kind::Number:
      return "number " + std::to_string(token.number);
    case Kind::Float:
      return "number " + format_double(token.real);
    case Kind::Ampersand:
      return "'&'";
    case Kind::Comma:
      return "','";
    case Kind::Semicolon:
      return "';'";
    case Kind::LeftParen:
      return "'('";
    case Kind::RightParen:
      return "')'";
    case Kind::LeftBrace:
      return "'{'";
    case Kind::RightBrace:
      return "'}'";
    case Kind::LeftBracket:
      return "'['";
    case Kind::RightBracket:
      return "']'";
    case Kind::LessThan:
      return "'<'";
    case Kind::GreaterThan:
      return "'>'";
    case Kind::Colon:
      return "':'";
    case Kind::Equal:
      return "'='";
    case Kind::Dot:
      return "'.'";
    case Kind::Asterisk:
      return "'*'";
  }
  // Reached only for a kind that the switch does not list.
  return "?";
}

// How a literal reads in type-mismatch messages. An integer is printed bare, for example "300 is
// not a value of type byte".
std::string describe(const Literal& literal) {
  switch (literal.kind) {
    case Literal::Kind::Int:
      return std::to_string(literal.integer);
    case Literal::Kind::Double:
      return format_double(literal.real);
    case Literal::Kind::String:
      return "string " + quoted(literal.text);
    case Literal::Kind::Name:
      return "'" + literal.text + "'";
    case Literal::Kind::List:
      return "a list";
    case Literal::Kind::Map:
      return "a map";
  }
  return "?";
}

// Wraps a resolved container type together with its height and node count. The height is one more
// than the taller argument. The size is one plus the sizes of the arguments. For example, a value
// with height 1 and size 3 inside a map whose key has height 0 and size 1 gives height 2 and size
// 5.
Expected<ParsedType, std::string> measured_container(ThriftType type, const ParsedType& a,
                                                     const ParsedType* b) {
  const int height = 1 + std::max(a.height, b ? b->height : 0);
  const std::uint64_t size = 1 + a.size + (b ? b->size : 0);
  // The bounds give a string error. The caller attaches the offset of the type being resolved.
  if (height > kMaxTypeNesting)
    return Unexpected("type nesting deeper than " + std::to_string(kMaxTypeNesting) + " levels");
  if (size > kMaxTypeSize) return Unexpected("type larger than " + std::to_string(kMaxTypeSize) + " nodes");
  return ParsedType{std::move(type), height, size};
}

// Reads a whole file in two phases. The first records pending declarations; the second resolves
// names and converts values. `run` may be called once, because it is rvalue-qualified and moves
// `scope_` out.
class FileParser {
 public:
  // The lexer's offsets are kept parallel to the tokens, so `offsets_[i]` is the byte offset of
  // `tokens_[i]`. The scope's prefix is what turns a local name into a document key.
  FileParser(const FileContext& context, lexer::TokenStream stream)
      : context_(context), tokens_(std::move(stream.tokens)), offsets_(std::move(stream.offsets)) {
    scope_.prefix = context.prefix;
  }

  // Every declaration is read before any name is resolved, which is what lets a field use a type
  // declared further down. The first failure ends the run.
  Result<FileScope> run() && {
    while (peek()) KORVANE_PARSE_CHECK(declaration());
    KORVANE_PARSE_CHECK(resolve());
    return std::move(scope_);
  }

  // Errors of nested includes arrive complete; they pass through here.
  std::optional<LoadError> include_error;

 private:
  // -------------------------------------------------------------------------
  // Tokens

  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  // Both helpers return false at the end of the tokens, so a caller never reads past the vector.
  bool next_is(Kind kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }
  // Contextual words such as "extends", "oneway" or "required" are matched whether the lexer
  // marked them as identifiers or as keywords.
  bool next_word(std::string_view word) const {
    return pos_ < tokens_.size() &&
           (tokens_[pos_].kind == Kind::Identifier || tokens_[pos_].kind == Kind::Keyword) &&
           tokens_[pos_].text == word;
  }
  // At the end of the tokens, the end of the text is returned, so "unexpected end of file" points
  // just after the last character.
  std::size_t offset() const { return pos_ < tokens_.size() ? offsets_[pos_] : context_.text.size(); }
  bool consume_if(Kind kind) {
    if (!next_is(kind)) return false;
    ++pos_;
    return true;
  }
  // Consumes at most one optional comma or semicolon. Given ",;", only the comma is taken here.
  void separator() {
    if (!consume_if(Kind::Comma)) consume_if(Kind::Semicolon);
  }

  // Builds the failure without consuming anything, for example "unexpected ']', expected a type"
  // at the current token.
  Unexpected<Failure> unexpected(std::string_view expected) const {
    const std::string found = pos_ < tokens_.size() ? describe(tokens_[pos_]) : "end of file";
    return fail(offset(), "unexpected " + found + ", expected " + std::string(expected));
  }

  // On success, the token is moved out and `pos_` steps past it. `pos_` only moves forward in this
  // class, so the moved-from slot is not read again.
  Result<Token> expect(Kind kind, std::string_view expected) {
    if (!next_is(kind)) return unexpected(expected);
    return std::move(tokens_[pos_++]);
  }

  // A name that is not a reserved word.
  Result<std::string> expect_name(std::string_view expected) {
    // A reserved word gets its own message, which is clearer than a generic "unexpected".
    if (next_is(Kind::Keyword))
      return fail(offset(),
                  "'" + tokens_[pos_].text + "' is a reserved word, expected " + std::string(expected));
    KORVANE_PARSE_TRY(token, expect(Kind::Identifier, expected));
    return std::move(token.text);
  }

  // A reserved word followed by '.': the first part of a dotted name, as
  // in `service.thrift`'s types (`service.Name`).
  bool word_before_dot() const {
    // Looks two tokens ahead, so a reserved word is allowed only as the first part of a dotted
    // name.
    return next_is(Kind::Keyword) && pos_ + 1 < tokens_.size() && tokens_[pos_ + 1].kind == Kind::Dot;
  }

  // The parts after the first of `a.b.c`, appended to `name`. Reserved
  // words are parts like any other (`com.example.service`, `inc.enum.Name`).
  Status dotted_rest(std::string& name) {
    // Keeps appending while a '.' follows. Given "inc" and the tokens ". Color . RED", the name
    // becomes "inc.Color.RED". A '.' without a word after it is an error, reported after the dot
    // has been consumed.
    while (consume_if(Kind::Dot)) {
      if (!next_is(Kind::Identifier) && !next_is(Kind::Keyword)) return unexpected("a name after '.'");
      (name += '.') += tokens_[pos_++].text;
    }
    return {};
  }

  // `a.b.c` as one name.
  Result<std::string> dotted_name(std::string_view expected) {
    // The first part may be a reserved word only if a '.' follows it. `service.Name` is read as
    // one name, but a bare `service` fails here.
    std::string name;
    if (word_before_dot()) {
      name = tokens_[pos_++].text;
    } else {
      KORVANE_PARSE_TRY(first, expect_name(expected));
      name = std::move(first);
    }
    KORVANE_PARSE_CHECK(dotted_rest(name));
    return name;
  }

  // `( key = "value", key2, ... )`, any number of groups; dropped.
  Status annotations() {
    // Each group repeats until ')'. Every entry is a dotted name with an optional `= value` of one
    // token, followed by an optional separator. At end of file, `dotted_name` fails, so an
    // unclosed group cannot loop forever.
    while (consume_if(Kind::LeftParen)) {
      while (!consume_if(Kind::RightParen)) {
        KORVANE_PARSE_CHECK(dotted_name("an annotation name or ')'"));
        if (consume_if(Kind::Equal)) {
          if (!next_is(Kind::String) && !next_is(Kind::Number) && !next_is(Kind::Float) &&
              !next_is(Kind::Identifier))
            return unexpected("an annotation value");
          ++pos_;
        }
        separator();
      }
    }
    return {};
  }

  // -------------------------------------------------------------------------
  // Declarations

  Status declaration() {
    // `run` calls this only while a token remains, so the dereference has a token. A token that is
    // not a word yields an empty word and ends in "expected a declaration".
    const Token& token = *peek();
    const std::string_view word =
        token.kind == Kind::Keyword || token.kind == Kind::Identifier ? std::string_view(token.text) : "";
    if (word == "include") return parse_include();
    // The path is required but discarded; nothing is recorded for a cpp_include.
    if (word == "cpp_include") {
      ++pos_;
      KORVANE_PARSE_CHECK(expect(Kind::String, "a path in quotes"));
      separator();
      return {};
    }
    if (word == "namespace") return parse_namespace();
    if (word == "typedef") return parse_typedef();
    if (word == "const") return parse_const();
    if (word == "enum") return parse_enum();
    if (word == "senum") return parse_senum();
    if (word == "struct" || word == "union" || word == "exception") return parse_struct();
    if (word == "service") return parse_service();
    return unexpected("a declaration");
  }

  // The host loads the included file, given the path and a location prefix for its messages. On
  // failure, its complete LoadError is kept in `include_error`, and an empty failure stops this
  // parse.
  Status parse_include() {
    ++pos_;
    // The offset of the path string, because the keyword has already been consumed.
    const std::size_t at = offset();
    KORVANE_PARSE_TRY(path, expect(Kind::String, "an include path in quotes"));
    separator();
    auto scope = context_.host->include(path.text, location(context_.display_path, context_.text, at));
    if (!scope) {
      include_error = std::move(scope).error();
      return fail(at, {});
    }
    // The include's name is the prefix that qualifies its types and constants here, as in
    // `inc.Name`.
    const std::string name = include_name(path.text);
    const auto [it, added] = includes_.try_emplace(name, *scope);
    // Including the same scope twice is accepted. Two different files that would share one include
    // name are rejected.
    if (!added && it->second != *scope) return fail(at, "two included files are named '" + name + "'");
    // Only the root file records include paths in the document. Nested files contribute only their
    // scopes.
    if (context_.root) context_.document->includes.push_back(std::move(path.text));
    return {};
  }

  // The scope is `*` or a dotted name, and the namespace is a quoted string or a dotted name. Only
  // the root file stores it, and a later line for the same scope overwrites an earlier one.
  Status parse_namespace() {
    ++pos_;
    std::string scope;
    if (consume_if(Kind::Asterisk)) {
      scope = "*";
    } else {
      KORVANE_PARSE_TRY(name, dotted_name("a namespace scope"));
      scope = std::move(name);
    }
    std::string name;
    if (next_is(Kind::String)) {
      name = std::move(tokens_[pos_++].text);
    } else {
      KORVANE_PARSE_TRY(dotted, dotted_name("a namespace"));
      name = std::move(dotted);
    }
    KORVANE_PARSE_CHECK(annotations());
    separator();
    if (context_.root) context_.document->namespaces[std::move(scope)] = std::move(name);
    return {};
  }

  // Typedefs, enums, structs and services share one table of local names, so any two of them with
  // the same name conflict. `index` points into the vector for that kind. Enums pass 0 because
  // their record goes straight into the document.
  Status declare_type(const std::string& name, std::size_t at, FileScope::Type::Kind kind,
                      std::size_t index) {
    if (types_.contains(name)) return fail(at, "'" + name + "' is already defined");
    types_.emplace(name, Declared{kind, index});
    return {};
  }

  // The type stays unresolved here. `at` is the offset of the type, which is where resolution
  // errors for this typedef are reported.
  Status parse_typedef() {
    ++pos_;
    const std::size_t at = offset();
    KORVANE_PARSE_TRY(type, parse_type(0));
    const std::size_t name_at = offset();
    KORVANE_PARSE_TRY(name, expect_name("the typedef's name"));
    KORVANE_PARSE_CHECK(annotations());
    separator();
    // The name is declared before the record is pushed, so `typedefs_.size()` is the index the
    // record is about to take.
    KORVANE_PARSE_CHECK(declare_type(name, name_at, FileScope::Type::Kind::Typedef, typedefs_.size()));
    typedefs_.push_back(
        PendingTypedef{std::move(name), std::move(type), at, PendingTypedef::State::Open, {}});
    return {};
  }

  // The value is kept as a Literal until resolution, when the declared type is known. Constants
  // have their own namespace, separate from types.
  Status parse_const() {
    ++pos_;
    PendingConst constant;
    constant.type_offset = offset();
    KORVANE_PARSE_TRY(type, parse_type(0));
    constant.type = std::move(type);
    constant.offset = offset();
    KORVANE_PARSE_TRY(name, expect_name("the constant's name"));
    constant.name = std::move(name);
    KORVANE_PARSE_CHECK(expect(Kind::Equal, "'='"));
    KORVANE_PARSE_TRY(value, parse_literal(0));
    constant.value = std::move(value);
    separator();
    // Checked at parse time, because `scope_.constants` fills up only as `finish_const` runs.
    if (!constant_names_.insert(constant.name).second)
      return fail(constant.offset, "constant '" + constant.name + "' is already defined");
    // Source order among constants, structs and services is recorded, because a value can refer
    // only to constants and structs that were finished before it.
    declarations_.push_back({Declaration::Const, constants_.size()});
    constants_.push_back(std::move(constant));
    return {};
  }

  // Members are numbered from 0, and each implicit value is the previous value plus one. For
  // example, `A, B = 5, C` gives 0, 5 and 6. Every value must fit in 32 bits. The enum goes into
  // the document at once, so its members are available during resolution wherever the enum appears
  // in the file.
  Status parse_enum() {
    ++pos_;
    const std::size_t at = offset();
    KORVANE_PARSE_TRY(name, expect_name("the enum's name"));
    KORVANE_PARSE_CHECK(expect(Kind::LeftBrace, "'{'"));
    ast::ThriftEnum record{context_.prefix + name, {}};
    std::int64_t next = 0;
    while (!consume_if(Kind::RightBrace)) {
      const std::size_t member_at = offset();
      KORVANE_PARSE_TRY(member, expect_name("an enum member or '}'"));
      std::int64_t value = next;
      if (consume_if(Kind::Equal)) {
        const std::size_t value_at = offset();
        KORVANE_PARSE_TRY(number, expect(Kind::Number, "an integer"));
        value = number.number;
        // Explicit values outside the int32 range are rejected with the offset of the number.
        if (value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max())
          return fail(value_at, "enum value " + std::to_string(value) + " does not fit in 32 bits");
      } else if (value > std::numeric_limits<std::int32_t>::max()) {
        // Only an implicit value can overflow this way. After `A = 2147483647`, the next member
        // `B` would be 2147483648.
        return fail(member_at, "enum value of '" + member + "' does not fit in 32 bits");
      }
      // The members are keyed by name, so a repeated name is rejected, while two names that share
      // a value are allowed.
      if (!record.values.emplace(member, static_cast<std::int32_t>(value)).second)
        return fail(member_at, "enum member '" + member + "' is defined twice in enum " + name);
      next = value + 1;
      KORVANE_PARSE_CHECK(annotations());
      separator();
    }
    KORVANE_PARSE_CHECK(annotations());
    separator();
    KORVANE_PARSE_CHECK(declare_type(name, at, FileScope::Type::Kind::Enum, 0));
    context_.document->enums.insert_or_assign(record.name, std::move(record));
    return {};
  }

  // The deprecated string enum: a set of strings, typed as string.
  Status parse_senum() {
    ++pos_;
    const std::size_t at = offset();
    KORVANE_PARSE_TRY(name, expect_name("the senum's name"));
    KORVANE_PARSE_CHECK(expect(Kind::LeftBrace, "'{'"));
    while (!consume_if(Kind::RightBrace)) {
      KORVANE_PARSE_CHECK(expect(Kind::String, "a string or '}'"));
      separator();
    }
    KORVANE_PARSE_CHECK(annotations());
    separator();
    KORVANE_PARSE_CHECK(declare_type(name, at, FileScope::Type::Kind::Typedef, typedefs_.size()));
    typedefs_.push_back(PendingTypedef{
        std::move(name), ThriftType(ThriftType::Kind::String), at, PendingTypedef::State::Open, {}});
    return {};
  }

  // Sets `at` only when `extends` is present. Otherwise it returns an empty optional and leaves
  // `at` untouched.
  Result<std::optional<std::string>> optional_extends(std::size_t& at) {
    if (!next_word("extends")) return std::optional<std::string>();
    ++pos_;
    at = offset();
    KORVANE_PARSE_TRY(parent, dotted_name("the name of the parent"));
    return std::optional<std::string>(std::move(parent));
  }

  // The keyword decides both the message word and the struct kind. An `xsd_all` word is skipped.
  // The fields are parsed up to the closing brace before the name is declared.
  Status parse_struct() {
    PendingStruct record;
    const std::string keyword = tokens_[pos_++].text;
    record.what = keyword == "union" ? "union" : keyword == "exception" ? "exception" : "struct";
    using SK = ast::ThriftStruct::Kind;
    record.kind = keyword == "union" ? SK::Union : keyword == "exception" ? SK::Exception : SK::Struct;
    record.offset = offset();
    KORVANE_PARSE_TRY(name, expect_name("a name"));
    record.name = std::move(name);
    KORVANE_PARSE_TRY(parent, optional_extends(record.parent_offset));
    record.parent = std::move(parent);
    if (next_word("xsd_all")) ++pos_;
    KORVANE_PARSE_CHECK(annotations());
    KORVANE_PARSE_CHECK(expect(Kind::LeftBrace, "'{'"));
    KORVANE_PARSE_TRY(fields, parse_field_list(Kind::RightBrace));
    record.fields = std::move(fields);
    KORVANE_PARSE_CHECK(annotations());
    separator();
    KORVANE_PARSE_CHECK(
        declare_type(record.name, record.offset, FileScope::Type::Kind::Struct, structs_.size()));
    // Exceptions are recorded by their full key while parsing, so the throws check in
    // `finish_service` can compare against resolved type names.
    if (keyword == "exception") context_.exceptions->insert(context_.prefix + record.name);
    declarations_.push_back({Declaration::Struct, structs_.size()});
    structs_.push_back(std::move(record));
    return {};
  }

  // A service and its methods. The end-of-file check gives a clearer message than the one
  // `parse_method` would report.
  Status parse_service() {
    ++pos_;
    PendingService record;
    record.offset = offset();
    KORVANE_PARSE_TRY(name, expect_name("the service's name"));
    record.name = std::move(name);
    KORVANE_PARSE_TRY(parent, optional_extends(record.parent_offset));
    record.parent = std::move(parent);
    KORVANE_PARSE_CHECK(annotations());
    KORVANE_PARSE_CHECK(expect(Kind::LeftBrace, "'{'"));
    while (!consume_if(Kind::RightBrace)) {
      if (!peek()) return unexpected("a method or '}'");
      KORVANE_PARSE_TRY(method, parse_method());
      record.methods.push_back(std::move(method));
    }
    KORVANE_PARSE_CHECK(annotations());
    separator();
    KORVANE_PARSE_CHECK(
        declare_type(record.name, record.offset, FileScope::Type::Kind::Service, services_.size()));
    declarations_.push_back({Declaration::Service, services_.size()});
    services_.push_back(std::move(record));
    return {};
  }

  // Reads an optional `oneway`, a return type or `void`, the name, the arguments in parentheses,
  // and an optional `throws (...)` list of fields.
  Result<PendingMethod> parse_method() {
    PendingMethod method;
    if (next_word("oneway")) {
      ++pos_;
      method.oneway = true;
    }
    method.return_offset = offset();
    if (next_word("void")) {
      ++pos_;
      // `void` is not a type, so it is stored as the marker name "void", which `finish_service`
      // recognises.
      method.return_type = ThriftType::named("void");
    } else {
      KORVANE_PARSE_TRY(type, parse_type(0));
      method.return_type = std::move(type);
    }
    method.offset = offset();
    KORVANE_PARSE_TRY(name, expect_name("the method's name"));
    method.name = std::move(name);
    KORVANE_PARSE_CHECK(expect(Kind::LeftParen, "'('"));
    KORVANE_PARSE_TRY(arguments, parse_field_list(Kind::RightParen));
    method.arguments = std::move(arguments);
    if (next_word("throws")) {
      ++pos_;
      KORVANE_PARSE_CHECK(expect(Kind::LeftParen, "'('"));
      KORVANE_PARSE_TRY(exceptions, parse_field_list(Kind::RightParen));
      method.exceptions = std::move(exceptions);
    }
    KORVANE_PARSE_CHECK(annotations());
    separator();
    return method;
  }

  // Fields up to and including `closing`. Fields without an id get -1, -2,
  // ... in declaration order.
  Result<std::vector<PendingField>> parse_field_list(Kind closing) {
    std::vector<PendingField> fields;
    std::int32_t next_auto_id = -1;
    while (!consume_if(closing)) {
      // Without this check, end of file would surface as a field error. This way the message names
      // the missing closer.
      if (!peek()) return unexpected(closing == Kind::RightBrace ? "a field or '}'" : "a field or ')'");
      KORVANE_PARSE_TRY(field, parse_field(next_auto_id));
      fields.push_back(std::move(field));
    }
    return fields;
  }

  // An id is explicit only when a Number token is directly followed by ':'. Explicit ids are
  // positive and implicit ones are negative, so the two kinds never collide within a list.
  Result<PendingField> parse_field(std::int32_t& next_auto_id) {
    PendingField pending;
    pending.offset = offset();
    ast::ThriftField& field = pending.field;
    if (next_is(Kind::Number) && pos_ + 1 < tokens_.size() && tokens_[pos_ + 1].kind == Kind::Colon) {
      const std::int64_t id = tokens_[pos_].number;
      // For example, `0: i32 x` or `40000: i32 x` is rejected here, before the tokens are
      // consumed.
      if (id < 1 || id > std::numeric_limits<std::int16_t>::max())
        return fail(pending.offset, "field id " + std::to_string(id) + " is out of range (1 to 32767)");
      field.id = static_cast<std::int16_t>(id);
      pos_ += 2;
    } else {
      // The counter runs -1, -2, down to -32768. After that it is below the int16 range, which
      // allows at most 32768 fields without an id.
      if (next_auto_id < std::numeric_limits<std::int16_t>::min())
        return fail(pending.offset, "too many fields without an id");
      field.id = static_cast<std::int16_t>(next_auto_id--);
    }
    if (next_word("required")) {
      ++pos_;
      field.required = true;
    } else if (next_word("optional")) {
      ++pos_;
    }
    pending.type_offset = offset();
    KORVANE_PARSE_TRY(type, parse_type(0));
    field.field_type = std::move(type);
    consume_if(Kind::Ampersand);  // a reference in generated C++; nothing on the wire
    KORVANE_PARSE_TRY(name, expect_name("the field's name"));
    field.name = std::move(name);
    // Only the literal is stored here. It is checked against the field's type in `finish_field`,
    // after names are resolved.
    if (consume_if(Kind::Equal)) {
      KORVANE_PARSE_TRY(value, parse_literal(0));
      pending.default_literal = std::move(value);
    }
    while (next_word("xsd_optional") || next_word("xsd_nillable")) ++pos_;
    KORVANE_PARSE_CHECK(annotations());
    separator();
    return pending;
  }

  // A type as written: named types stay names until the file is resolved.
  Result<ThriftType> parse_type(int depth) {
    // Each container argument adds one level of depth. In `list<list<i32>>`, for example, the
    // inner i32 is parsed at depth 2.
    if (depth > kMaxTypeNesting)
      return fail(offset(), "type nesting deeper than " + std::to_string(kMaxTypeNesting) + " levels");
    const std::size_t at = offset();
    // Allows an include whose name is a reserved word, as in `service.Name`. The annotations after
    // it are consumed here because this branch returns early.
    if (word_before_dot()) {
      std::string name = std::move(tokens_[pos_++].text);
      KORVANE_PARSE_CHECK(dotted_rest(name));
      KORVANE_PARSE_CHECK(annotations());
      return ThriftType::named(std::move(name));
    }
    if (next_is(Kind::Keyword))
      return fail(at, "'" + tokens_[pos_].text + "' is a reserved word, expected a type");
    KORVANE_PARSE_TRY(token, expect(Kind::Identifier, "a type"));
    const std::string& word = token.text;
    using K = ThriftType::Kind;
    ThriftType type;
    if (word == "bool") {
      type = ThriftType(K::Bool);
    } else if (word == "byte" || word == "i8") {
      type = ThriftType(K::Byte);
    } else if (word == "i16") {
      type = ThriftType(K::I16);
    } else if (word == "i32") {
      type = ThriftType(K::I32);
    } else if (word == "i64") {
      type = ThriftType(K::I64);
    } else if (word == "double") {
      type = ThriftType(K::Double);
    } else if (word == "string" || word == "slist") {
      type = ThriftType(K::String);
    } else if (word == "binary") {
      type = ThriftType(K::Binary);
    } else if (word == "uuid") {
      return fail(at, "the uuid type is not supported");
    } else if (word == "list" || word == "set" || word == "map") {
      // An optional `cpp_type "..."` may come before '<'. The string is discarded.
      if (next_word("cpp_type")) {
        ++pos_;
        KORVANE_PARSE_CHECK(expect(Kind::String, "a C++ type name in quotes"));
      }
      KORVANE_PARSE_CHECK(expect(Kind::LessThan, "'<'"));
      KORVANE_PARSE_TRY(first, parse_type(depth + 1));
      if (word == "map") {
        KORVANE_PARSE_CHECK(expect(Kind::Comma, "','"));
        KORVANE_PARSE_TRY(second, parse_type(depth + 1));
        type = ThriftType::map(std::move(first), std::move(second));
      } else {
        type = word == "list" ? ThriftType::list(std::move(first)) : ThriftType::set(std::move(first));
      }
      KORVANE_PARSE_CHECK(expect(Kind::GreaterThan, "'>'"));
    } else {
      std::string name = std::move(token.text);
      KORVANE_PARSE_CHECK(dotted_rest(name));
      type = ThriftType::named(std::move(name));
    }
    KORVANE_PARSE_CHECK(annotations());
    return type;
  }

  // Reads a value of any shape. Numbers, floats and strings are single tokens. Names are dotted,
  // and `true` or `false` arrive here as names. Lists and maps recurse, and the depth bound guards
  // against deep nesting.
  Result<Literal> parse_literal(int depth) {
    if (depth > kMaxTypeNesting)
      return fail(offset(), "value nested deeper than " + std::to_string(kMaxTypeNesting) + " levels");
    Literal literal;
    literal.offset = offset();
    if (next_is(Kind::Number)) {
      literal.integer = tokens_[pos_++].number;
    } else if (next_is(Kind::Float)) {
      literal.kind = Literal::Kind::Double;
      literal.real = tokens_[pos_++].real;
    } else if (next_is(Kind::String)) {
      literal.kind = Literal::Kind::String;
      literal.text = std::move(tokens_[pos_++].text);
    } else if (next_is(Kind::Identifier) || word_before_dot()) {
      literal.kind = Literal::Kind::Name;
      KORVANE_PARSE_TRY(name, dotted_name("a value"));
      literal.text = std::move(name);
    } else if (consume_if(Kind::LeftBracket)) {
      literal.kind = Literal::Kind::List;
      while (!consume_if(Kind::RightBracket)) {
        // Gives "expected a value or ']'" at end of file, instead of the less specific message
        // from the recursive call.
        if (!peek()) return unexpected("a value or ']'");
        KORVANE_PARSE_TRY(item, parse_literal(depth + 1));
        literal.items.push_back(std::move(item));
        separator();
      }
    } else if (consume_if(Kind::LeftBrace)) {
      literal.kind = Literal::Kind::Map;
      while (!consume_if(Kind::RightBrace)) {
        if (!peek()) return unexpected("a key or '}'");
        KORVANE_PARSE_TRY(key, parse_literal(depth + 1));
        KORVANE_PARSE_CHECK(expect(Kind::Colon, "':'"));
        KORVANE_PARSE_TRY(value, parse_literal(depth + 1));
        literal.items.push_back(std::move(key));
        literal.items.push_back(std::move(value));
        separator();
      }
    } else {
      return unexpected("a value");
    }
    return literal;
  }

  // -------------------------------------------------------------------------
  // Resolution

  Status resolve() {
    for (std::size_t i = 0; i < typedefs_.size(); ++i) KORVANE_PARSE_CHECK(resolve_typedef(i));
    for (const Declaration& d : declarations_) {
      switch (d.kind) {
        case Declaration::Const:
          KORVANE_PARSE_CHECK(finish_const(constants_[d.index]));
          break;
        case Declaration::Struct:
          KORVANE_PARSE_CHECK(finish_struct(structs_[d.index]));
          break;
        case Declaration::Service:
          KORVANE_PARSE_CHECK(finish_service(services_[d.index]));
          break;
      }
    }
    using TK = FileScope::Type::Kind;
    // Services are published with an empty type; only their kind matters to files that include
    // this one.
    for (const auto& [name, declared] : types_) {
      FileScope::Type type{declared.kind, {}};
      if (declared.kind == TK::Typedef) type.type = typedefs_[declared.index].resolved;
      // `types_` keeps names without the prefix. The type carries the prefixed key, which is how
      // the document stores it.
      if (declared.kind == TK::Enum) type.type = enum_type(context_.prefix + name);
      if (declared.kind == TK::Struct) type.type = named(context_.prefix + name);
      scope_.types.emplace(name, std::move(type));
    }
    return {};
  }

  // An enum travels as i32. A named type with the enum's document key is kept alongside it, so
  // defaults can look up member names.
  static ParsedType enum_type(std::string key) {
    return ParsedType{ThriftType(ThriftType::Kind::I32), 0, 1,
                      std::make_shared<const ThriftType>(ThriftType::named(std::move(key)))};
  }

  // The node count includes the length of the key. A key such as "p.Point" has 7 characters and
  // counts as 8 toward kMaxTypeSize.
  static ParsedType named(std::string key) {
    const std::uint64_t size = 1 + key.size();
    return ParsedType{ThriftType::named(std::move(key)), 0, size};
  }

  // A typedef is resolved only once, and later calls return at once. Resolving A in `typedef B A;
  // typedef A B` looks up B, which looks back at A while A is still Resolving, so the cycle is
  // reported at A's offset.
  Status resolve_typedef(std::size_t index) {
    PendingTypedef& t = typedefs_[index];
    if (t.state == PendingTypedef::State::Done) return {};
    if (t.state == PendingTypedef::State::Resolving)
      return fail(t.offset, "typedef '" + t.name + "' refers to itself");
    // Counts how many typedefs are being resolved inside one another. A long chain of typedefs is
    // rejected before it goes too deep.
    if (++typedef_depth_ > kMaxTypeNesting)
      return fail(t.offset,
                  "typedefs refer to each other more than " + std::to_string(kMaxTypeNesting) + " deep");
    t.state = PendingTypedef::State::Resolving;
    // `t` may not survive: resolving refers to other typedefs by index only.
    KORVANE_PARSE_TRY(resolved, resolve_type(typedefs_[index].type, typedefs_[index].offset));
    typedefs_[index].resolved = std::move(resolved);
    typedefs_[index].state = PendingTypedef::State::Done;
    --typedef_depth_;
    return {};
  }

  // Each container level and each typedef hop is one level of recursion.
  // Resolved types are at most kMaxTypeNesting high, and typedef chains at
  // most that deep, so more than twice that is never a valid type; the
  // bound keeps typedefs of deeply nested typedefs off the stack's end.
  Result<ParsedType> resolve_type(const ThriftType& type, std::size_t at) {
    // The depth counter is raised before each descent and lowered on every return, including
    // failed ones.
    if (resolve_depth_ > 2 * kMaxTypeNesting + 2)
      return fail(at, "type nesting deeper than " + std::to_string(kMaxTypeNesting) + " levels");
    ++resolve_depth_;
    auto resolved = resolve_type_unbounded(type, at);
    --resolve_depth_;
    return resolved;
  }

  // Containers are rebuilt from their resolved arguments. A parallel `enums` type is built only
  // when some argument holds an enum. For example, `map<Color, string>` becomes `map<i32,
  // string>`, with enums of `map<Color key, string>`. Names go to `lookup_type`, and base types
  // pass through unchanged.
  Result<ParsedType> resolve_type_unbounded(const ThriftType& type, std::size_t at) {
    using K = ThriftType::Kind;
    switch (type.kind()) {
      case K::List:
      case K::Set: {
        KORVANE_PARSE_TRY(element, resolve_type(type.element(), at));
        const auto of = [&](const ThriftType& e) {
          return type.is(K::List) ? ThriftType::list(e) : ThriftType::set(e);
        };
        auto measured = measured_container(of(element.type), element, nullptr);
        if (!measured) return fail(at, std::move(measured).error());
        if (element.enums) measured->enums = std::make_shared<const ThriftType>(of(*element.enums));
        return std::move(measured).value();
      }
      case K::Map: {
        KORVANE_PARSE_TRY(key, resolve_type(type.key(), at));
        KORVANE_PARSE_TRY(value, resolve_type(type.value(), at));
        auto measured = measured_container(ThriftType::map(key.type, value.type), key, &value);
        if (!measured) return fail(at, std::move(measured).error());
        if (key.enums || value.enums)
          measured->enums = std::make_shared<const ThriftType>(
              ThriftType::map(key.enums ? *key.enums : key.type, value.enums ? *value.enums : value.type));
        return std::move(measured).value();
      }
      case K::Struct:
        return lookup_type(type.name(), at);
      default:
        return ParsedType{type};
    }
  }

  // A name without a dot is local. A typedef is resolved on the spot, so its position in the file
  // does not matter. Enums and structs become their prefixed keys, and services are rejected. A
  // dotted name is looked up in an include.
  Result<ParsedType> lookup_type(const std::string& name, std::size_t at) {
    using TK = FileScope::Type::Kind;
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) {
      const auto it = types_.find(name);
      if (it == types_.end()) return fail(at, "unknown type '" + name + "'");
      switch (it->second.kind) {
        case TK::Typedef:
          KORVANE_PARSE_CHECK(resolve_typedef(it->second.index));
          return typedefs_[it->second.index].resolved;
        case TK::Enum:
          return enum_type(context_.prefix + name);
        case TK::Struct:
          return named(context_.prefix + name);
        case TK::Service:
          break;
      }
      return fail(at, "'" + name + "' is a service, not a type");
    }
    // Only the first dot splits the name: for `a.b.c`, the text after it, "b.c", is looked up in
    // include `a`.
    KORVANE_PARSE_TRY(found, included_type(name, at));
    if (found->kind == TK::Service) return fail(at, "'" + name + "' is a service, not a type");
    return found->type;
  }

  // `inc.Name` in the scope of the include named `inc`.
  Result<const FileScope::Type*> included_type(const std::string& name, std::size_t at) {
    const std::size_t dot = name.find('.');
    const std::string include = name.substr(0, dot);
    const auto scope = includes_.find(include);
    if (scope == includes_.end())
      return fail(at, "unknown type '" + name + "': no include is named '" + include + "'");
    const auto it = scope->second->types.find(name.substr(dot + 1));
    if (it == scope->second->types.end()) return fail(at, "unknown type '" + name + "'");
    return &it->second;
  }

  // Resolves a field's type and converts its default.
  Status finish_field(PendingField& pending) {
    KORVANE_PARSE_TRY(type, resolve_type(pending.field.field_type, pending.type_offset));
    pending.field.field_type = std::move(type.type);
    // The shadow is copied here for `finish_struct` before `type.enums` is moved into the field
    // below. The conversion in between still reads it through `get()`.
    pending.enums = type.enums;
    if (pending.default_literal) {
      KORVANE_PARSE_TRY(value, convert(*pending.default_literal, pending.field.field_type, type.enums.get()));
      pending.field.default_value = std::move(value);
    }
    pending.field.enum_type = std::move(type.enums);
    return {};
  }

  // Resolves a field list and checks that ids and names are unique.
  // `where` makes the "struct S" of the messages, only when one is needed.
  template <class Where>
  Result<std::vector<ast::ThriftField>> finish_fields(std::vector<PendingField>& pending,
                                                      const Where& where) {
    std::vector<ast::ThriftField> fields;
    fields.reserve(pending.size());  // `names` views the names held by `fields`
    // Small lists, the usual case, are checked pairwise without allocating.
    constexpr std::size_t kSmall = 32;
    std::unordered_set<std::int16_t> ids;
    std::unordered_set<std::string_view> names;
    for (PendingField& p : pending) {
      KORVANE_PARSE_CHECK(finish_field(p));
      bool id_taken = false;
      bool name_taken = false;
      // The list's size does not change inside the loop, so one way of checking applies to the
      // whole list.
      if (pending.size() <= kSmall) {
        for (const auto& f : fields) {
          id_taken = id_taken || f.id == p.field.id;
          name_taken = name_taken || f.name == p.field.name;
        }
      } else {
        id_taken = !ids.insert(p.field.id).second;
        // The name is only tested here. It is added after the field moves into `fields`, so the
        // view points at the string stored there and not at the moved-from one.
        name_taken = names.contains(p.field.name);
      }
      if (id_taken)
        return fail(p.offset, "field id " + std::to_string(p.field.id) + " is used twice in " + where());
      if (name_taken) return fail(p.offset, "field name '" + p.field.name + "' is used twice in " + where());
      fields.push_back(std::move(p.field));
      if (pending.size() > kSmall) names.insert(fields.back().name);
    }
    return fields;
  }

  // The key of a struct or service that `extends` names, once complete.
  Result<std::string> parent_key(const std::string& name, std::size_t at, FileScope::Type::Kind kind,
                                 const std::unordered_set<std::string>& completed) {
    const char* what = kind == FileScope::Type::Kind::Struct ? "struct" : "service";
    if (name.find('.') == std::string::npos) {
      if (!completed.contains(name))
        return fail(at,
                    std::string("unknown parent ") + what + " '" + name + "' (it must be declared before)");
      return context_.prefix + name;
    }
    const std::size_t dot = name.find('.');
    const auto scope = includes_.find(name.substr(0, dot));
    if (scope != includes_.end()) {
      const auto it = scope->second->types.find(name.substr(dot + 1));
      if (it != scope->second->types.end() && it->second.kind == kind)
        return scope->second->prefix + name.substr(dot + 1);
    }
    return fail(at, std::string("unknown parent ") + what + " '" + name + "'");
  }

  // Finishes the fields, merges them after the parent's if there is one, and stores the struct
  // under its prefixed key. It also records which fields hold enums, so struct values can name
  // enum members.
  Status finish_struct(PendingStruct& record) {
    const std::string key = context_.prefix + record.name;
    KORVANE_PARSE_TRY(
        fields, finish_fields(record.fields, [&] { return std::string(record.what) + " " + record.name; }));
    // The fields whose type holds an enum, the parent's first.
    std::unordered_map<std::string, std::shared_ptr<const ThriftType>> enums;
    // `fields` and `record.fields` line up by index, because `finish_fields` produces one field
    // per pending field, in order, or fails.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (record.fields[i].enums) enums.emplace(fields[i].name, record.fields[i].enums);
    if (record.parent) {
      KORVANE_PARSE_TRY(parent, parent_key(*record.parent, record.parent_offset,
                                           FileScope::Type::Kind::Struct, done_structs_));
      auto merged = merge_fields(context_.document->structs.at(parent).fields, *record.parent,
                                 std::move(fields), *context_.budget);
      if (!merged) return fail(record.parent_offset, std::move(merged).error().message);
      fields = std::move(merged).value();
      // `insert` leaves existing keys alone, so an entry for the struct's own field keeps its
      // value when the parent has a field of the same name.
      if (const auto it = context_.field_enums->find(parent); it != context_.field_enums->end())
        enums.insert(it->second.begin(), it->second.end());
    }
    context_.document->structs.insert_or_assign(key, ast::ThriftStruct{key, std::move(fields), record.kind});
    // Marked as done only after it is stored. Later structs may then extend it, and `parent_key`
    // can find it in the document.
    done_structs_.insert(record.name);
    // A struct without enum fields gets no entry. Any entry already stored under the same key is
    // removed.
    if (enums.empty()) {
      context_.field_enums->erase(key);
    } else {
      context_.field_enums->insert_or_assign(key, std::move(enums));
    }
    return {};
  }

  // Method names must be unique within the service. Each method's return type, arguments and
  // throws are resolved. Every throws entry must name an exception type, and a oneway method may
  // throw nothing. A parent's methods are merged in last.
  Status finish_service(PendingService& record) {
    const std::string key = context_.prefix + record.name;
    std::vector<ast::ThriftMethod> methods;
    std::unordered_set<std::string> names;
    for (PendingMethod& m : record.methods) {
      if (!names.insert(m.name).second)
        return fail(m.offset, "method '" + m.name + "' is defined twice in service " + record.name);
      ast::ThriftMethod method;
      method.name = m.name;
      method.oneway = m.oneway;
      // The "void" marker from `parse_method` is kept as is, because it names no declared type.
      if (m.return_type.is(ThriftType::Kind::Struct) && m.return_type.name() == "void") {
        method.return_type = m.return_type;
      } else {
        KORVANE_PARSE_TRY(type, resolve_type(m.return_type, m.return_offset));
        method.return_type = std::move(type.type);
        method.enum_return_type = std::move(type.enums);
      }
      KORVANE_PARSE_TRY(arguments, finish_fields(m.arguments, [&] {
                          return "the arguments of " + record.name + "." + m.name;
                        }));
      KORVANE_PARSE_TRY(exceptions, finish_fields(m.exceptions, [&] {
                          return "the throws of " + record.name + "." + m.name;
                        }));
      // `exceptions[i]` came from `m.exceptions[i]`, so the pending entry supplies the offset for
      // the message.
      for (std::size_t i = 0; i < exceptions.size(); ++i) {
        const ThriftType& type = exceptions[i].field_type;
        // A throws entry must resolve to a named type whose key was recorded when an exception was
        // parsed.
        if (!type.is(ThriftType::Kind::Struct) || !context_.exceptions->contains(type.name()))
          return fail(m.exceptions[i].offset, "'" + exceptions[i].name + "' in the throws of " + record.name +
                                                  "." + m.name + " is not an exception");
      }
      if (m.oneway && !exceptions.empty())
        return fail(m.offset, "oneway method '" + m.name + "' cannot throw exceptions");
      method.arguments = std::move(arguments);
      method.exceptions = std::move(exceptions);
      methods.push_back(std::move(method));
    }
    if (record.parent) {
      KORVANE_PARSE_TRY(parent, parent_key(*record.parent, record.parent_offset,
                                           FileScope::Type::Kind::Service, done_services_));
      auto merged = merge_methods(context_.document->services.at(parent).methods, *record.parent,
                                  std::move(methods), *context_.budget);
      if (!merged) return fail(record.parent_offset, std::move(merged).error().message);
      methods = std::move(merged).value();
    }
    context_.document->services.insert_or_assign(key, ast::ThriftService{key, std::move(methods)});
    done_services_.insert(record.name);
    return {};
  }

  // The value is converted to the resolved type. The constant is then added to the document and to
  // `scope_.constants`, where later constants, defaults and including files can find it by name.
  Status finish_const(PendingConst& constant) {
    KORVANE_PARSE_TRY(type, resolve_type(constant.type, constant.type_offset));
    KORVANE_PARSE_TRY(value, convert(constant.value, type.type, type.enums.get()));
    ast::ThriftConstant done{context_.prefix + constant.name, std::move(type.type), std::move(value),
                             std::move(type.enums)};
    // The document gets a copy, and the scope keeps the original.
    context_.document->constants.push_back(done);
    scope_.constants.emplace(constant.name, std::move(done));
    return {};
  }

  // -------------------------------------------------------------------------
  // Values

  // A name in a value: true and false, a constant, or an enum member.
  Result<std::variant<std::int64_t, const ast::ThriftConstant*>> resolve_name(const Literal& literal) {
    const std::string& name = literal.text;
    if (name == "true") return std::int64_t{1};
    if (name == "false") return std::int64_t{0};
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) {
      if (const auto it = scope_.constants.find(name); it != scope_.constants.end()) return &it->second;
      return fail(literal.offset, "unknown constant '" + name + "'");
    }
    const std::string first = name.substr(0, dot);
    const std::string rest = name.substr(dot + 1);
    const FileScope* in = nullptr;
    std::string enum_name;
    std::string member;
    if (const auto inc = includes_.find(first); inc != includes_.end()) {
      in = inc->second;
      if (const auto it = in->constants.find(rest); it != in->constants.end()) return &it->second;
      const std::size_t dot2 = rest.find('.');
      if (dot2 != std::string::npos) {
        enum_name = rest.substr(0, dot2);
        member = rest.substr(dot2 + 1);
      }
    } else if (rest.find('.') == std::string::npos) {
      in = &scope_;
      enum_name = first;
      member = rest;
    }
    if (in && !enum_name.empty()) {
      // Local types are checked in `types_`, because `scope_.types` is filled only at the end of
      // `resolve`.
      const bool is_enum = in == &scope_ ? (types_.contains(enum_name) &&
                                            types_.at(enum_name).kind == FileScope::Type::Kind::Enum)
                                         : (in->types.contains(enum_name) &&
                                            in->types.at(enum_name).kind == FileScope::Type::Kind::Enum);
      if (is_enum) {
        // The enum is stored under the prefix of the scope that declared it, which is
        // `context_.prefix` for local enums.
        const auto& values = context_.document->enums.at(in->prefix + enum_name).values;
        if (const auto it = values.find(member); it != values.end()) return std::int64_t{it->second};
        return fail(literal.offset, "enum " + enum_name + " has no member '" + member + "'");
      }
    }
    return fail(literal.offset, "unknown constant or enum value '" + name + "'");
  }

  static Unexpected<Failure> mismatch(std::size_t at, const std::string& found, const ThriftType& type) {
    return fail(at, found + " is not a value of type " + ast::idl_spelling(type, "byte"));
  }

  // Checks that `n` fits the target type. A bool accepts only 0 or 1, i64 accepts any value, and
  // double takes the converted value. For example, 300 for a byte fails with "does not fit in type
  // byte", and 1 for a bool gives true.
  static Result<ThriftValue> integer_value(std::int64_t n, const ThriftType& type, std::size_t at) {
    using K = ThriftType::Kind;
    const auto fits = [&](std::int64_t lo, std::int64_t hi) { return n >= lo && n <= hi; };
    switch (type.kind()) {
      case K::Bool:
        if (n == 0 || n == 1) return ThriftValue::make_bool(n == 1);
        break;
      case K::Byte:
        if (fits(-128, 127)) return ThriftValue::make_byte(static_cast<std::int8_t>(n));
        break;
      case K::I16:
        if (fits(-32768, 32767)) return ThriftValue::make_i16(static_cast<std::int16_t>(n));
        break;
      case K::I32:
        if (fits(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()))
          return ThriftValue::make_i32(static_cast<std::int32_t>(n));
        break;
      case K::I64:
        return ThriftValue::make_i64(n);
      case K::Double:
        // Integers above 2^53 in magnitude become the nearest representable double.
        return ThriftValue::make_double(static_cast<double>(n));
      default:
        return mismatch(at, std::to_string(n), type);
    }
    return fail(at, std::to_string(n) + " does not fit in type " + ast::idl_spelling(type, "byte"));
  }

  // A member of the enum whose key `enums` names, by the last part of a
  // dotted name whatever comes before it (`Other.RED`, `inc.Color.RED`).
  std::optional<std::int64_t> declared_member(const ThriftType* enums, const std::string& name) const {
    // The shadow must be the enum itself, a named type, and not a container of one. A name without
    // a dot, such as a bare `RED`, never matches here.
    const std::size_t dot = name.rfind('.');
    if (!enums || !enums->is(ThriftType::Kind::Struct) || dot == std::string::npos) return std::nullopt;
    const auto e = context_.document->enums.find(enums->name());
    if (e == context_.document->enums.end()) return std::nullopt;
    const auto it = e->second.values.find(name.substr(dot + 1));
    if (it == e->second.values.end()) return std::nullopt;
    return it->second;
  }

  // `enums`: the declared type with its enums named (ParsedType::enums),
  // or null when it holds none.
  Result<ThriftValue> convert(const Literal& literal, const ThriftType& type, const ThriftType* enums) {
    using K = ThriftType::Kind;
    using L = Literal::Kind;
    // Gives the matching part of the enum shadow for a container's elements, keys or values. For a
    // `list<Color>` field it gives the Color name, so each item can use `declared_member`. When
    // there is no shadow, or the shadow is the enum itself, it gives null.
    const auto part = [&](const ThriftType& (ThriftType::*of)() const) {
      return enums && !enums->is(K::Struct) ? &((*enums).*of)() : nullptr;
    };
    switch (literal.kind) {
      // When a name is not a constant, the field's own enum is tried before any failure is
      // reported. So when both paths find a member, the field's enum wins: `Other.RED` on a Color
      // field takes Color's RED.
      case L::Name: {
        // Constants come first; then, for an enum, its member of that name.
        auto resolved = resolve_name(literal);
        const bool constant = resolved && std::holds_alternative<const ast::ThriftConstant*>(*resolved);
        if (!constant)
          if (const auto member = declared_member(enums, literal.text))
            return integer_value(*member, type, literal.offset);
        // Reached only when the field's enum had no such member, so the error comes from
        // `resolve_name`.
        if (!resolved) return Unexpected(std::move(resolved).error());
        auto& found = *resolved;
        if (const auto* n = std::get_if<std::int64_t>(&found)) return integer_value(*n, type, literal.offset);
        // The name is passed on so that a failed conversion reads as "constant 'NAME' is not a
        // value of type ...".
        return coerce(std::get<const ast::ThriftConstant*>(found)->value, type, literal.offset, literal.text);
      }
      case L::Int:
        return integer_value(literal.integer, type, literal.offset);
      case L::Double:
        if (type.is(K::Double)) return ThriftValue::make_double(literal.real);
        break;
      case L::String:
        if (type.is(K::String)) return ThriftValue::make_string(literal.text);
        if (type.is(K::Binary)) return ThriftValue::make_binary(literal.text);
        break;
      case L::List:
        if (type.is(K::List) || type.is(K::Set)) {
          ast::ValueList items;
          items.reserve(literal.items.size());
          for (const Literal& item : literal.items) {
            KORVANE_PARSE_TRY(value, convert(item, type.element(), part(&ThriftType::element)));
            items.push_back(std::move(value));
          }
          return type.is(K::List) ? ThriftValue::make_list(std::move(items))
                                  : ThriftValue::make_set(std::move(items));
        }
        break;
      case L::Map:
        if (type.is(K::Map)) {
          ast::ValuePairs pairs;
          pairs.reserve(literal.items.size() / 2);
          // `parse_literal` pushes keys and values in pairs, so the item count is always even.
          for (std::size_t i = 0; i + 1 < literal.items.size(); i += 2) {
            KORVANE_PARSE_TRY(key, convert(literal.items[i], type.key(), part(&ThriftType::key)));
            KORVANE_PARSE_TRY(value, convert(literal.items[i + 1], type.value(), part(&ThriftType::value)));
            pairs.emplace_back(std::move(key), std::move(value));
          }
          return ThriftValue::make_map(std::move(pairs));
        }
        // `{}` is also an empty list or set.
        if (literal.items.empty() && type.is(K::List)) return ThriftValue::make_list({});
        if (literal.items.empty() && type.is(K::Set)) return ThriftValue::make_set({});
        if (type.is(K::Struct)) return struct_value(literal, type);
        break;
    }
    return mismatch(literal.offset, describe(literal), type);
  }

  // `{ "field": value, ... }` for a struct type.
  Result<ThriftValue> struct_value(const Literal& literal, const ThriftType& type) {
    const auto it = context_.document->structs.find(type.name());
    if (it == context_.document->structs.end())
      return fail(literal.offset, "struct " + type.name() + " is used in a value before its declaration");
    const std::vector<ast::ThriftField>& fields = it->second.fields;
    const auto enums = context_.field_enums->find(type.name());
    ast::StructValue value{type.name(), {}};
    for (std::size_t i = 0; i + 1 < literal.items.size(); i += 2) {
      const Literal& key = literal.items[i];
      if (key.kind != Literal::Kind::String)
        return fail(key.offset, "a field name in quotes is expected, found " + describe(key));
      const auto field =
          std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.name == key.text; });
      if (field == fields.end()) return fail(key.offset, type.name() + " has no field " + quoted(key.text));
      const ThriftType* field_enums = nullptr;
      if (enums != context_.field_enums->end())
        if (const auto e = enums->second.find(key.text); e != enums->second.end())
          field_enums = e->second.get();
      KORVANE_PARSE_TRY(v, convert(literal.items[i + 1], field->field_type, field_enums));
      value.fields.set(key.text, std::move(v));
    }
    return ThriftValue::make_struct(std::move(value));
  }

  // A constant's value where another type is expected.
  static Result<ThriftValue> coerce(const ThriftValue& value, const ThriftType& type, std::size_t at,
                                    const std::string& name) {
    using K = ThriftType::Kind;
    using VK = ThriftValue::Kind;
    switch (value.kind()) {
      case VK::Byte:
        return integer_value(value.as_byte(), type, at);
      case VK::I16:
        return integer_value(value.as_i16(), type, at);
      case VK::I32:
        return integer_value(value.as_i32(), type, at);
      case VK::I64:
        return integer_value(value.as_i64(), type, at);
      case VK::Bool:
        if (type.is(K::Bool)) return value;
        return integer_value(value.as_bool() ? 1 : 0, type, at);
      case VK::Double:
        if (type.is(K::Double)) return value;
        break;
      case VK::String:
      case VK::Binary:
        if (type.is(K::String))
          return ThriftValue::make_string(value.kind() == VK::String ? value.as_string() : value.as_binary());
        if (type.is(K::Binary))
          return ThriftValue::make_binary(value.kind() == VK::String ? value.as_string() : value.as_binary());
        break;
      case VK::List:
      case VK::Set:
        if (type.is(K::List) || type.is(K::Set)) {
          ast::ValueList items;
          for (const ThriftValue& item : value.as_list()) {
            KORVANE_PARSE_TRY(v, coerce(item, type.element(), at, name));
            items.push_back(std::move(v));
          }
          return type.is(K::List) ? ThriftValue::make_list(std::move(items))
                                  : ThriftValue::make_set(std::move(items));
        }
        break;
      case VK::Map:
        if (type.is(K::Map)) {
          ast::ValuePairs pairs;
          for (const auto& [k, v] : value.as_map()) {
            KORVANE_PARSE_TRY(key, coerce(k, type.key(), at, name));
            KORVANE_PARSE_TRY(item, coerce(v, type.value(), at, name));
            pairs.emplace_back(std::move(key), std::move(item));
          }
          return ThriftValue::make_map(std::move(pairs));
        }
        break;
      case VK::Struct:
        if (type.is(K::Struct) && value.as_struct().name == type.name()) return value;
        break;
    }
    return mismatch(at, "constant '" + name + "'", type);
  }

  // -------------------------------------------------------------------------

  struct Declared {
    // Which kind of declaration a local type name refers to.
    FileScope::Type::Kind kind;
    std::size_t index;  // into typedefs_, structs_ or services_
  };
  // One entry per constant, struct or service, in source order, so `resolve` finishes them in that
  // order.
  struct Declaration {
    enum Kind : std::uint8_t { Const, Struct, Service } kind;
    std::size_t index;
  };

  // Held by reference, so the FileContext must outlive the parser.
  const FileContext& context_;
  std::vector<Token> tokens_;
  std::vector<std::uint32_t> offsets_;
  std::size_t pos_ = 0;

  // Maps each include name to its scope. The scopes are not owned here.
  std::unordered_map<std::string, const FileScope*> includes_;  // by include name
  // Local type names without the prefix. Unlike `scope_.types`, this is complete as soon as
  // parsing ends, which is why resolution reads it.
  std::unordered_map<std::string, Declared> types_;
  std::unordered_set<std::string> constant_names_;
  std::vector<PendingTypedef> typedefs_;
  std::vector<PendingStruct> structs_;
  std::vector<PendingService> services_;
  std::vector<PendingConst> constants_;
  std::vector<Declaration> declarations_;  // structs, services and constants in order
  // Names, without the prefix, of the structs finished so far. `parent_key` accepts only these as
  // local parents.
  std::unordered_set<std::string> done_structs_;
  std::unordered_set<std::string> done_services_;
  // The current depth of nested `resolve_typedef` calls, bounded by kMaxTypeNesting.
  int typedef_depth_ = 0;
  // The current depth of nested `resolve_type` calls, bounded in `resolve_type`.
  int resolve_depth_ = 0;
  // The result of `run`: the prefix, the published types and the finished constants.
  FileScope scope_;
};

}  // namespace

// Tokenizes the whole text, then parses and resolves it. Lexer and parser failures are given this
// file's location. An include failure is returned as the included file reported it.
Expected<FileScope, LoadError> parse_idl_file(const FileContext& context) {
  const auto located = [&](std::size_t offset, std::string message) {
    return Unexpected(LoadError{LoadError::Kind::Invalid, 0, context.display_path,
                                location(context.display_path, context.text, offset) + message});
  };
  auto tokens = lexer::tokenize_full(context.text);
  if (!tokens) return located(tokens.error().offset, std::move(tokens.error().message));
  FileParser parser(context, std::move(tokens).value());
  auto scope = std::move(parser).run();
  if (scope) return std::move(scope).value();
  // `run` moves out only `scope_`, so `include_error` can still be read after the call.
  if (parser.include_error) return Unexpected(std::move(*parser.include_error));
  return located(scope.error().offset, std::move(scope.error().message));
}

}  // namespace korvane::parser
