// `extends` on structs and services, flattened while parsing: the parent's
// fields or methods are copied in front of the declaration's own. Duplicate
// checks use hash sets so that wide declarations stay linear, and the copies
// are counted so that deep chains stay bounded.

#include <unordered_set>

#include "parser/parser_impl.hpp"

namespace korvane::parser {

Parser::Status Parser::count_inherited(std::size_t n) {
  inherited_copies_ += n;
  if (inherited_copies_ > kMaxInheritedCopies)
    return Unexpected(ParseError::syntax("Inheritance copies more than " +
                                         std::to_string(kMaxInheritedCopies) + " fields and methods"));
  return {};
}

Parser::Result<std::vector<ast::ThriftField>> Parser::merge_struct_parent(
    const std::optional<std::string>& parent, std::vector<ast::ThriftField> own) {
  if (!parent) return own;
  const auto it = document_.structs.find(*parent);
  if (it == document_.structs.end())
    return Unexpected(ParseError::syntax("Unknown parent struct: " + *parent));
  KORVANE_PARSE_CHECK(count_inherited(it->second.fields.size()));
  // Reserved up front: `names` views the names held by `merged`.
  std::vector<ast::ThriftField> merged;
  merged.reserve(it->second.fields.size() + own.size());
  merged.insert(merged.end(), it->second.fields.begin(), it->second.fields.end());
  std::unordered_set<std::int16_t> ids;
  std::unordered_set<std::string_view> names;
  for (const auto& field : merged) {
    ids.insert(field.id);
    names.insert(field.name);
  }
  for (auto& field : own) {
    // Own fields are checked against each other too, once a parent exists.
    if (ids.contains(field.id) || names.contains(field.name))
      return Unexpected(
          ParseError::syntax("Duplicate inherited field '" + field.name + "' in extends " + *parent));
    merged.push_back(std::move(field));
    ids.insert(merged.back().id);
    names.insert(merged.back().name);
  }
  return merged;
}

Parser::Result<std::vector<ast::ThriftMethod>> Parser::merge_service_parent(
    const std::optional<std::string>& parent, std::vector<ast::ThriftMethod> own) {
  if (!parent) return own;
  const auto it = document_.services.find(*parent);
  if (it == document_.services.end())
    return Unexpected(ParseError::syntax("Unknown parent service: " + *parent));
  KORVANE_PARSE_CHECK(count_inherited(it->second.methods.size()));
  std::vector<ast::ThriftMethod> merged;
  merged.reserve(it->second.methods.size() + own.size());
  merged.insert(merged.end(), it->second.methods.begin(), it->second.methods.end());
  std::unordered_set<std::string_view> names;
  for (const auto& method : merged) names.insert(method.name);
  for (auto& method : own) {
    if (names.contains(method.name))
      return Unexpected(
          ParseError::syntax("Duplicate inherited method '" + method.name + "' in extends " + *parent));
    merged.push_back(std::move(method));
    names.insert(merged.back().name);
  }
  return merged;
}

}  // namespace korvane::parser
