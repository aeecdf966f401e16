/*
 * Implements equality, lookup and editing for the document model, plus the IDL spelling of types.
 * Type equality recurses through the shared element nodes. Value equality compares storage
 * directly unless a packed list is involved, in which case it compares unpacked elements one by
 * one. FieldValues keeps one unordered vector of name/value pairs: set replaces a value in place,
 * append adds an entry without checking, and both erase paths move the last entry into the gap.
 */
#include "parser/ast.hpp"

#include <algorithm>
#include <tuple>

namespace korvane::parser::ast {

// Scalar kinds carry no payload, so the default branch needs only the kind check above. Struct
// types match on name_ alone, so "Money" and "shared.Money" compare unequal.
bool operator==(const ThriftType& a, const ThriftType& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ThriftType::Kind::List:
    case ThriftType::Kind::Set:
      return a.element() == b.element();
    case ThriftType::Kind::Map:
      return a.key() == b.key() && a.value() == b.value();
    case ThriftType::Kind::Struct:
      return a.name_ == b.name_;
    default:
      return true;
  }
}

bool operator==(const ThriftValue& a, const ThriftValue& b) {
  // With neither side packed, variant equality compares the index first, so a List never equals a
  // Set and Byte(1) never equals I32(1).
  if (!a.is_packed() && !b.is_packed()) return a.storage_ == b.storage_;
  // Kind is checked before list_size(), which only works on List or Set values, so a packed list
  // against an I32 stops here. Packed I32 {1, 2} against a generic List [I32(1), I32(2)] passes
  // and is compared element by element. Two packed lists with different element kinds fail on the
  // first element, because unpack yields values of different kinds.
  if (a.kind() != b.kind() || a.list_size() != b.list_size()) return false;
  for (std::size_t i = 0; i < a.list_size(); ++i) {
    auto at = [i](const ThriftValue& v) {
      return v.is_packed() ? ThriftValue::unpack(v.as_packed(), i) : v.as_list()[i];
    };
    if (!(at(a) == at(b))) return false;
  }
  return true;
}

const ThriftValue* FieldValues::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

ThriftValue* FieldValues::find(std::string_view name) {
  for (auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

void FieldValues::set(std::string name, ThriftValue value) {
  if (ThriftValue* existing = find(name)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

// No duplicate check: appending a name that is already present leaves two entries, and find() then
// sees only the first.
void FieldValues::append(const std::string& name, ThriftValue&& value) {
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                        std::forward_as_tuple(std::move(value)));
}

// Matches by address, not by value, so the pointer must come from find() or from iteration on this
// object, with no insert since that could have moved the vector. An address that is not found
// changes nothing.
void FieldValues::erase_value(const ThriftValue* value) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (&it->second != value) continue;
    // Entries have no meaningful order: fill the gap with the last one.
    if (it + 1 != entries_.end()) *it = std::move(entries_.back());
    entries_.pop_back();
    return;
  }
}

bool FieldValues::erase(std::string_view name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
  if (it == entries_.end()) return false;
  // Entries have no meaningful order: fill the gap with the last one.
  if (it + 1 != entries_.end()) *it = std::move(entries_.back());
  entries_.pop_back();
  return true;
}

// Equal as maps: same names with equal values, whatever the order.
bool operator==(const FieldValues& a, const FieldValues& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    const ThriftValue* other = b.find(name);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

// Recurses through element, key and value types. For example, map<string, list<byte>> spells
// "map<string, list<byte>>" with byte_name "byte" and "map<string, list<i8>>" with the default.
std::string idl_spelling(const ThriftType& type, std::string_view byte_name) {
  using K = ThriftType::Kind;
  switch (type.kind()) {
    case K::Bool:
      return "bool";
    case K::Byte:
      return std::string(byte_name);
    case K::I16:
      return "i16";
    case K::I32:
      return "i32";
    case K::I64:
      return "i64";
    case K::Double:
      return "double";
    case K::String:
      return "string";
    case K::Binary:
      return "binary";
    case K::List:
      return "list<" + idl_spelling(type.element(), byte_name) + ">";
    case K::Set:
      return "set<" + idl_spelling(type.element(), byte_name) + ">";
    case K::Map:
      return "map<" + idl_spelling(type.key(), byte_name) + ", " + idl_spelling(type.value(), byte_name) +
             ">";
    case K::Struct:
      return type.name();
  }
  return "?";
}

}  // namespace korvane::parser::ast

// Fails the build if a change to Storage, such as a larger inline alternative, pushes ThriftValue
// past 40 bytes.
static_assert(sizeof(korvane::parser::ast::ThriftValue) <= 40, "ThriftValue should stay small");
