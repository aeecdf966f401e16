#pragma once
// `extends` on structs and services: the parent's fields or methods copied in
// front of the declaration's own, with the duplicate checks of both.

#include <cstdint>
#include <string>
#include <vector>

#include "parser/ast.hpp"
#include "parser/parse_error.hpp"
#include "support/expected.hpp"

namespace korvane::parser {

// Bound on the memory that `extends` copies, over the whole document (an
// estimate: records, names and default values). A chain of declarations
// that each extend the one before copies quadratically much, and so does a
// chain under one large default; without it a small text could ask for
// gigabytes.
inline constexpr std::uint64_t kMaxInheritedBytes = std::uint64_t{1} << 26;

// Counts what the merges of one document copied.
struct InheritanceBudget {
  std::uint64_t copied = 0;
};

// `parent_name` is the name as written after `extends`, for the messages.
Expected<std::vector<ast::ThriftField>, ParseError> merge_fields(const std::vector<ast::ThriftField>& parent,
                                                                 const std::string& parent_name,
                                                                 std::vector<ast::ThriftField> own,
                                                                 InheritanceBudget& budget);
Expected<std::vector<ast::ThriftMethod>, ParseError> merge_methods(
    const std::vector<ast::ThriftMethod>& parent, const std::string& parent_name,
    std::vector<ast::ThriftMethod> own, InheritanceBudget& budget);

}  // namespace korvane::parser
