#pragma once
// IDL files: a file and everything it includes, in the whole language that
// IDL files are written in, checked as a compiler checks them.
//
// Scopes: the root file's definitions keep their names; an included file's
// are known everywhere as `<include name>.<Name>`, and names inside a file
// resolve in that file's own scope. Typedefs and enums are resolved to their
// real types, so the resulting document has only struct names left.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parser/ast.hpp"
#include "support/expected.hpp"

namespace korvane::parser {

// Includes nest at most this deep, and all files read together hold at most
// this many bytes.
inline constexpr int kMaxIncludeDepth = 64;
inline constexpr std::uint64_t kMaxIdlBytes = std::uint64_t{64} << 20;

struct LoadError {
  enum class Kind : std::uint8_t {
    Io,       // a file could not be read: error_number and path tell why
    Invalid,  // the IDL is wrong: message is "file:line:col: what"
  };
  Kind kind = Kind::Invalid;
  int error_number = 0;
  std::string path;
  std::string message;
};

// Where the loader gets its files: the file system, or a table in tests.
class SourceFiles {
 public:
  virtual ~SourceFiles() = default;
  // The identity of `path` when something exists there (two paths to one
  // file give the same identity), or nothing.
  virtual std::optional<std::string> identity(const std::string& path) = 0;
  // At most `limit` + 1 bytes of the file.
  virtual Expected<std::string, LoadError> read(const std::string& path, std::uint64_t limit) = 0;
};

// The include name of an include path: the text after the last '/', less
// one ".thrift" suffix. "common/shared.thrift" -> "shared".
std::string include_name(const std::string& path);

// Loads `path` and its includes, searched relative to the including file's
// folder first, then in `include_dirs` in order.
Expected<ast::ThriftDocument, LoadError> load_idl(const std::string& path,
                                                  const std::vector<std::string>& include_dirs,
                                                  SourceFiles& files);
// The same, from the file system.
Expected<ast::ThriftDocument, LoadError> load_idl_file(const std::string& path,
                                                       const std::vector<std::string>& include_dirs);

}  // namespace korvane::parser
