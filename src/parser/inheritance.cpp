// `extends` on structs and services, flattened while parsing: the parent's
// fields or methods are copied in front of the declaration's own. Duplicate
// checks use hash sets so that wide declarations stay linear, and the copies
// are counted so that deep chains stay bounded.

#include "parser/inheritance.hpp"

#include <unordered_set>

#include "parser/parser_impl.hpp"

namespace korvane::parser {

namespace {

// What copying a declaration costs, roughly in bytes. Types share their
// subtrees, so only a named type's own name counts. Defaults follow their
// declared type, which bounds the recursion.
std::uint64_t value_bytes(const ast::ThriftValue& value) {
  using K = ast::ThriftValue::Kind;
  // Each value starts at its own record size and adds its payload. A string "abcd" costs
  // sizeof(ThriftValue) + 4, and a map adds the cost of every key and every value.
  std::uint64_t bytes = sizeof(ast::ThriftValue);
  switch (value.kind()) {
    case K::String:
      return bytes + value.as_string().size();
    case K::Binary:
      return bytes + value.as_binary().size();
    case K::List:
    case K::Set:
      // A packed list or set counts 8 bytes per stored word instead of recursing into items.
      if (value.is_packed()) return bytes + 8 * value.as_packed().words.size();
      for (const auto& item : value.as_list()) bytes += value_bytes(item);
      return bytes;
    case K::Map:
      for (const auto& [k, v] : value.as_map()) bytes += value_bytes(k) + value_bytes(v);
      return bytes;
    case K::Struct:
      for (const auto& [name, v] : value.as_struct().fields) bytes += name.size() + value_bytes(v);
      return bytes;
    default:
      return bytes;
  }
}

// A field with no default, named "id" and of type "i32", costs sizeof(ThriftField) + 2 + 3. Only
// the type's name is counted, not its subtree.
std::uint64_t field_bytes(const ast::ThriftField& field) {
  return sizeof(ast::ThriftField) + field.name.size() + field.field_type.name().size() +
         (field.default_value ? value_bytes(*field.default_value) : 0);
}

std::uint64_t fields_bytes(const std::vector<ast::ThriftField>& fields) {
  std::uint64_t bytes = 0;
  for (const auto& field : fields) bytes += field_bytes(field);
  return bytes;
}

// Arguments and exceptions are priced as fields, on top of each method's record, name and return
// type name.
std::uint64_t methods_bytes(const std::vector<ast::ThriftMethod>& methods) {
  std::uint64_t bytes = 0;
  for (const auto& method : methods)
    bytes += sizeof(ast::ThriftMethod) + method.name.size() + method.return_type.name().size() +
             fields_bytes(method.arguments) + fields_bytes(method.exceptions);
  return bytes;
}

}  // namespace

namespace {

// The total grows across every merge that shares this budget. Once it passes the limit it stays
// above it, so every later merge through the same budget fails too.
Expected<void, ParseError> count(InheritanceBudget& budget, std::uint64_t bytes) {
  budget.copied += bytes;
  if (budget.copied > kMaxInheritedBytes)
    return Unexpected(ParseError::syntax("Inheritance copies more than " +
                                         std::to_string(kMaxInheritedBytes) + " bytes of declarations"));
  return {};
}

}  // namespace

Expected<std::vector<ast::ThriftField>, ParseError> merge_fields(const std::vector<ast::ThriftField>& parent,
                                                                 const std::string& parent_name,
                                                                 std::vector<ast::ThriftField> own,
                                                                 InheritanceBudget& budget) {
  // Only the parent is charged. It is the part that gets copied, while `own` is moved in. The
  // charge comes before any copy, so an over-budget merge allocates nothing.
  KORVANE_PARSE_CHECK(count(budget, fields_bytes(parent)));
  // Reserved up front: `names` views the names held by `merged`.
  std::vector<ast::ThriftField> merged;
  // The capacity equals the final size, so the push_back calls below never reallocate.
  merged.reserve(parent.size() + own.size());
  merged.insert(merged.end(), parent.begin(), parent.end());
  // A clash in either the id or the name is a duplicate. Parent {1: a} with own {2: a} fails on
  // the name, and with own {1: b} fails on the id.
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
          ParseError::syntax("Duplicate inherited field '" + field.name + "' in extends " + parent_name));
    merged.push_back(std::move(field));
    ids.insert(merged.back().id);
    names.insert(merged.back().name);
  }
  // The order is every parent field first, then the own fields in the order they were written.
  return merged;
}

Expected<std::vector<ast::ThriftMethod>, ParseError> merge_methods(
    const std::vector<ast::ThriftMethod>& parent, const std::string& parent_name,
    std::vector<ast::ThriftMethod> own, InheritanceBudget& budget) {
  // This is the same scheme as merge_fields, but methods have no ids, so only names are checked.
  KORVANE_PARSE_CHECK(count(budget, methods_bytes(parent)));
  std::vector<ast::ThriftMethod> merged;
  // Reserved for the same reason as in merge_fields: `names` holds views into `merged`.
  merged.reserve(parent.size() + own.size());
  merged.insert(merged.end(), parent.begin(), parent.end());
  std::unordered_set<std::string_view> names;
  for (const auto& method : merged) names.insert(method.name);
  for (auto& method : own) {
    if (names.contains(method.name))
      return Unexpected(
          ParseError::syntax("Duplicate inherited method '" + method.name + "' in extends " + parent_name));
    merged.push_back(std::move(method));
    names.insert(merged.back().name);
  }
  return merged;
}

Parser::Result<std::vector<ast::ThriftField>> Parser::merge_struct_parent(
    const std::optional<std::string>& parent, std::vector<ast::ThriftField> own) {
  // Without `extends`, the own list comes back untouched. It is not charged and not checked for
  // duplicates here.
  if (!parent) return own;
  // The parent must already be in document_.structs under the exact name written after `extends`.
  const auto it = document_.structs.find(*parent);
  if (it == document_.structs.end())
    return Unexpected(ParseError::syntax("Unknown parent struct: " + *parent));
  // inherited_ is the one budget every merge of this Parser charges.
  return merge_fields(it->second.fields, *parent, std::move(own), inherited_);
}

Parser::Result<std::vector<ast::ThriftMethod>> Parser::merge_service_parent(
    const std::optional<std::string>& parent, std::vector<ast::ThriftMethod> own) {
  if (!parent) return own;
  // Services are looked up the same way, in document_.services.
  const auto it = document_.services.find(*parent);
  if (it == document_.services.end())
    return Unexpected(ParseError::syntax("Unknown parent service: " + *parent));
  return merge_methods(it->second.methods, *parent, std::move(own), inherited_);
}

}  // namespace korvane::parser
