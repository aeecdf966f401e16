/*
 * Writes parsed ThriftValues to an output protocol, taking each type code from the value itself
 * rather than from a schema. Packed lists keep their elements as raw 64-bit words plus one element
 * kind, so `write_packed_items` and `packed_item` turn each word back into its kind.
 * `write_thrift_value` recurses through lists, sets, maps and structs. For structs it asks the
 * `StructMap` for a definition to get field ids and order. `value_kind_name` gives the short names
 * used in messages.
 */
#pragma once
// ThriftValues written without a declared type (type codes come from the
// values themselves), and the pieces the struct writer's typed writing of
// native values shares. Touches no Python.

#include <cstring>
#include <string>

#include "parser/ast.hpp"
#include "protocol/concepts.hpp"
#include "protocol/errors.hpp"
#include "protocol/types.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

// The elements of a packed list, each as its element kind says.
template <protocol::OutputProtocol W>
protocol::ProtocolResult<void> write_packed_items(W& w, const parser::ast::PackedList& list) {
  using K = parser::ast::ThriftValue::Kind;
  // Every word in the list shares this one kind, so the switch below picks the write call once per
  // element from the same value.
  const auto kind = static_cast<K>(list.element);
  for (const std::int64_t word : list.words) {
    protocol::ProtocolResult<void> r;
    switch (kind) {
      case K::Byte:
        r = w.write_byte(static_cast<std::int8_t>(word));
        break;
      case K::I16:
        r = w.write_i16(static_cast<std::int16_t>(word));
        break;
      case K::I32:
        r = w.write_i32(static_cast<std::int32_t>(word));
        break;
      case K::Double: {
        double d;
        // For doubles the word holds the IEEE bit pattern, not a converted number; memcpy copies
        // the bits without breaking aliasing rules.
        std::memcpy(&d, &word, sizeof d);
        r = w.write_double(d);
        break;
      }
      // Any kind other than the four above, I64 included, is written as a full i64.
      default:
        r = w.write_i64(word);
        break;
    }
    // The loop stops at the first failed write and returns that error; elements already written
    // stay in the output.
    if (!r) return r;
  }
  return {};
}

// Element `i` of a packed list as a value of its own.
inline parser::ast::ThriftValue packed_item(const parser::ast::PackedList& list, std::size_t i) {
  using K = parser::ast::ThriftValue::Kind;
  using V = parser::ast::ThriftValue;
  // `i` must be below `list.words.size()`, since the word is read without a range check.
  const std::int64_t word = list.words[i];
  switch (static_cast<K>(list.element)) {
    case K::Byte:
      return V::make_byte(static_cast<std::int8_t>(word));
    case K::I16:
      return V::make_i16(static_cast<std::int16_t>(word));
    case K::I32:
      return V::make_i32(static_cast<std::int32_t>(word));
    case K::Double: {
      double d;
      std::memcpy(&d, &word, sizeof d);
      return V::make_double(d);
    }
    default:
      return V::make_i64(word);
  }
}

template <protocol::OutputProtocol W>
protocol::ProtocolResult<void> write_packed(W& w, const parser::ast::PackedList& list) {
  using K = parser::ast::ThriftValue::Kind;
  // An empty packed list gets the same header code the generic list path uses for an empty list,
  // since it has no element to take a code from.
  const std::uint8_t code = list.words.empty() ? 11 : protocol::type_code(static_cast<K>(list.element));
  if (auto r = w.write_list_begin({code, static_cast<std::int32_t>(list.words.size())}); !r) return r;
  if (auto r = write_packed_items(w, list); !r) return r;
  return w.write_list_end();
}

// What a value is, for messages: "i32", "string", "struct", ...
inline const char* value_kind_name(const parser::ast::ThriftValue& value) noexcept {
  using K = parser::ast::ThriftValue::Kind;
  switch (value.kind()) {
    case K::Bool:
      return "bool";
    case K::Byte:
      return "i8";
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
      return "list";
    case K::Set:
      return "set";
    case K::Map:
      return "map";
    case K::Struct:
      return "struct";
  }
  // Reached only if the kind holds a value outside the enumerators handled above.
  return "value";
}

template <protocol::OutputProtocol W>
protocol::ProtocolResult<void> write_thrift_value(W& w, const parser::ast::ThriftValue& value,
                                                  const StructMap& struct_map) {
  using K = parser::ast::ThriftValue::Kind;
  using protocol::type_code;
  switch (value.kind()) {
    case K::Bool:
      return w.write_bool(value.as_bool());
    case K::Byte:
      return w.write_byte(value.as_byte());
    case K::I16:
      return w.write_i16(value.as_i16());
    case K::I32:
      return w.write_i32(value.as_i32());
    case K::I64:
      return w.write_i64(value.as_i64());
    case K::Double:
      return w.write_double(value.as_double());
    case K::String:
      return w.write_string(value.as_string());
    case K::Binary:
      return w.write_binary(value.as_binary());
    case K::List:
    case K::Set: {
      // Sets share this branch, so they get the same list begin and end calls as lists.
      if (value.is_packed()) return write_packed(w, value.as_packed());
      // The first element's kind names the element type (string when empty).
      const auto& items = value.as_list();
      std::uint8_t code = items.empty() ? 11 : type_code(items.front());
      if (auto r = w.write_list_begin({code, static_cast<std::int32_t>(items.size())}); !r) return r;
      for (const auto& item : items)
        if (auto r = write_thrift_value(w, item, struct_map); !r) return r;
      return w.write_list_end();
    }
    case K::Map: {
      const auto& pairs = value.as_map();
      // Keys and values take their codes from the first pair; an empty map writes 11 for both,
      // with a size of 0.
      std::uint8_t key = pairs.empty() ? 11 : type_code(pairs.front().first);
      std::uint8_t val = pairs.empty() ? 11 : type_code(pairs.front().second);
      if (auto r = w.write_map_begin({key, val, static_cast<std::int32_t>(pairs.size())}); !r) return r;
      for (const auto& [k, v] : pairs) {
        if (auto r = write_thrift_value(w, k, struct_map); !r) return r;
        if (auto r = write_thrift_value(w, v, struct_map); !r) return r;
      }
      return w.write_map_end();
    }
    case K::Struct:
      // Structs leave the switch and are written by the code after it.
      break;
  }
  const auto& s = value.as_struct();
  if (auto r = w.write_struct_begin(); !r) return r;
  // A definition is used only when the struct has a name and that name is found in `struct_map`;
  // otherwise `def` stays null.
  const StructDef* def = s.name ? find_struct(struct_map, *s.name) : nullptr;
  auto write_field = [&](std::int16_t id,
                         const parser::ast::ThriftValue& v) -> protocol::ProtocolResult<void> {
    // The field header carries the value's own type code, which need not match any declared field
    // type.
    if (auto r = w.write_field_begin(type_code(v), id); !r) return r;
    return write_thrift_value(w, v, struct_map);
  };
  if (def) {
    // Present fields in declaration order; names the struct lacks are dropped.
    for (const auto& field : def->fields)
      if (const auto* v = s.fields.find(field.name))
        if (auto r = write_field(field.id, *v); !r) return r;
  } else {
    // Without a definition no ids are known, so every field is written with id 0, in the order
    // `s.fields` iterates.
    for (const auto& [name, v] : s.fields)
      if (auto r = write_field(0, v); !r) return r;
  }
  // The stop marker closes the field list before the struct end.
  if (auto r = w.write_field_stop(); !r) return r;
  return w.write_struct_end();
}

}  // namespace korvane::python
