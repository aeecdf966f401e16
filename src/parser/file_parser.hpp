#pragma once
// One IDL file in the whole language: parsed, its names resolved in its own
// scope and the scopes of its includes, checked, and added to the document
// that the loader builds.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "parser/ast.hpp"
#include "parser/idl_files.hpp"
#include "parser/inheritance.hpp"
#include "parser/parser_impl.hpp"

namespace korvane::parser {

// What a file offers to the files that include it.
struct FileScope {
  // "" for the root file, "<include name>." for the others: the prefix of
  // every key this file's definitions have in the document.
  std::string prefix;
  struct Type {
    enum class Kind : std::uint8_t { Typedef, Enum, Struct, Service } kind;
    ParsedType type;  // resolved: the real type, I32 for an enum, the struct's key
  };
  std::unordered_map<std::string, Type> types;
  std::unordered_map<std::string, ast::ThriftConstant> constants;  // values resolved
};

// The loader's side of an `include`.
class IncludeHost {
 public:
  virtual ~IncludeHost() = default;
  // The scope of the file that `path` names, read and parsed once; `where`
  // is "file:line:col: " of the include, for the messages.
  virtual Expected<const FileScope*, LoadError> include(const std::string& path,
                                                        const std::string& where) = 0;
};

// Struct key to field name to the field's type with its enums named
// (ParsedType::enums), for the fields whose type holds an enum: enum members
// in struct values are looked up there.
using FieldEnums =
    std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<const ast::ThriftType>>>;

struct FileContext {
  std::string display_path;  // as messages name the file
  std::string_view text;
  std::string prefix;
  IncludeHost* host;
  ast::ThriftDocument* document;  // where definitions go, under their keys
  InheritanceBudget* budget;
  std::unordered_set<std::string>* exceptions;  // the keys of every exception declared so far
  FieldEnums* field_enums;                      // of every struct completed so far
  bool root;  // the root file also gives the document its includes and namespaces
};

// "file:line:col: " for a byte offset of `text`; the column counts characters.
std::string location(const std::string& display_path, std::string_view text, std::size_t offset);

Expected<FileScope, LoadError> parse_idl_file(const FileContext& context);

}  // namespace korvane::parser
