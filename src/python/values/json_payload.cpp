/*
 * Converts payload-shape JSON values into ThriftValues without touching Python. Every failure
 * comes back as a JsonValueError inside Expected instead of being raised. json_payload_value
 * dispatches on the declared kind: integers go through integer_value's width check, structs
 * through struct_value with IDL defaults, and containers recurse. When an element fails, `through`
 * adds that level's index or key step to the error's path on the way out. ValueKeys adapts
 * convert_json_key to build Results.
 */
#include "python/values/json_payload.hpp"

#include <limits>
#include <utility>

#include "protocol/base64.hpp"

namespace korvane::python {

using parser::ast::ThriftType;
using parser::ast::ThriftValue;
using protocol::json::Json;
using Kind = ThriftType::Kind;
namespace json = protocol::json;

namespace {

using Result = Expected<ThriftValue, JsonValueError>;

// A Value-kind error with an empty path; callers return it as the failed Result.
[[gnu::cold]] Unexpected<JsonValueError> not_an_integer() {
  return Unexpected(JsonValueError{JsonValueError::Kind::Value, "expected JSON integer", {}});
}

// A Read-kind error; json_payload_to_thrift_value raises it as OSError "Read error: ...".
[[gnu::cold]] Unexpected<JsonValueError> wrong_value(std::string_view expected, const Json& found) {
  return Unexpected(JsonValueError{JsonValueError::Kind::Read, json::mismatch(expected, found), {}});
}

// An error from inside a value, passing out through one level of it.
template <class Step>
[[gnu::cold]] Unexpected<JsonValueError> through(Result& failed, Step&& add) {
  // Moves the error out of the failed result, leaving that result spent. Each nesting level calls
  // this once, so the path gains one step per level.
  JsonValueError& error = failed.error();
  add(error.path);
  return Unexpected(std::move(error));
}

// Text that does not decode as Base64 is kept as its own bytes rather than reported as an error.
ThriftValue binary_of(const std::string& text) {
  auto bytes = protocol::base64::decode(text);
  return ThriftValue::make_binary(bytes ? std::move(*bytes) : text);
}

// The Result-returning counterpart of PyKeys. Its integer casts keep their values because
// convert_json_key parses at the key type's width.
struct ValueKeys {
  Result boolean(bool v) const { return ThriftValue::make_bool(v); }
  Result integer(Kind kind, std::int64_t v) const {
    switch (kind) {
      case Kind::Byte:
        return ThriftValue::make_byte(static_cast<std::int8_t>(v));
      case Kind::I16:
        return ThriftValue::make_i16(static_cast<std::int16_t>(v));
      case Kind::I32:
        return ThriftValue::make_i32(static_cast<std::int32_t>(v));
      default:
        return ThriftValue::make_i64(v);
    }
  }
  Result real(double v) const { return ThriftValue::make_double(v); }
  Result text(const std::string& v) const { return ThriftValue::make_string(v); }
  Result bytes(const std::string& v) const { return binary_of(v); }
  Result no_text_form() const {
    return Unexpected(JsonValueError{JsonValueError::Kind::Type, kNoTextKeys, {}});
  }
  Result refused(const char* expected, const std::string& text) const {
    return wrong_value(std::string(expected) + " key", Json(text));
  }
};

template <class T>
bool fits(std::int64_t v) noexcept {
  return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

// Example: 300 or "300" for a byte gives 300 from json_integer, fits<int8_t> fails, and the result
// is a Read error expecting i8. 1.5 gives no integer, so it is a Value error. i64 needs no check,
// since json_integer already stays within 64 bits.
Result integer_value(Kind kind, const Json& node) {
  const auto v = json_integer(node);
  if (!v) return not_an_integer();
  const bool in_range = kind == Kind::Byte  ? fits<std::int8_t>(*v)
                        : kind == Kind::I16 ? fits<std::int16_t>(*v)
                        : kind == Kind::I32 ? fits<std::int32_t>(*v)
                                            : true;
  if (!in_range) return wrong_value(kind == Kind::Byte ? "i8" : kind == Kind::I16 ? "i16" : "i32", node);
  return ValueKeys{}.integer(kind, *v);
}

// Only declared fields are read, and members with other names are ignored. A null member counts as
// absent, so the field's default, when it has one, is copied in.
Result struct_value(const ThriftType& type, const Json& node, const StructMap& map) {
  parser::ast::StructValue value;
  value.name = type.name();
  const StructDef* def = find_struct(map, type.name());
  const auto* members = node.get_ptr<const Json::object_t*>();
  if (def && !members) return wrong_value("an object", node);
  if (def) {
    for (const auto& field : def->fields) {
      auto it = members->find(field.name);
      if (it != members->end() && !it->second.is_null()) {
        auto converted = json_payload_value(field.field_type, it->second, map);
        if (!converted) return through(converted, [&](ErrorPath& path) { path.field(field.name); });
        value.fields.set(field.name, std::move(*converted));
      } else if (field.default_value) {
        value.fields.set(field.name, *field.default_value);
      }
    }
  }
  return ThriftValue::make_struct(std::move(value));
}

}  // namespace

std::optional<std::int64_t> json_integer(const Json& node) noexcept {
  // Text is parsed as signed decimal. Other nodes go to integer_of, which gives nothing for
  // non-integers.
  if (const auto* text = node.get_ptr<const Json::string_t*>())
    return json::parse_decimal_int<std::int64_t>(*text);
  return json::detail::integer_of(node);
}

// Struct breaks out of the switch, so struct_value also receives any kind that matches no case.
Result json_payload_value(const ThriftType& type, const Json& node, const StructMap& map) {
  switch (type.kind()) {
    case Kind::Bool:
      if (auto v = json::strict_bool(node)) return ThriftValue::make_bool(*v);
      return wrong_value("bool", node);
    case Kind::Byte:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64:
      return integer_value(type.kind(), node);
    case Kind::Double:
      if (auto v = json::strict_double(node)) return ThriftValue::make_double(*v);
      return wrong_value("double", node);
    case Kind::String: {
      const auto* text = node.get_ptr<const Json::string_t*>();
      if (!text) return wrong_value("string", node);
      return ThriftValue::make_string(*text);
    }
    case Kind::Binary: {
      const auto* text = node.get_ptr<const Json::string_t*>();
      if (!text) return wrong_value("binary text", node);
      return binary_of(*text);
    }
    case Kind::List:
    case Kind::Set: {
      parser::ast::ValueList items;
      const auto* array = node.get_ptr<const Json::array_t*>();
      if (!array) return wrong_value("an array", node);
      {
        items.reserve(array->size());
        // The first element to fail stops the loop, and its position becomes the error's index
        // step.
        for (std::size_t i = 0; i < array->size(); ++i) {
          auto converted = json_payload_value(type.element(), (*array)[i], map);
          if (!converted)
            return through(converted, [&](ErrorPath& path) { path.index(static_cast<long long>(i)); });
          items.push_back(std::move(*converted));
        }
      }
      return type.is(Kind::Set) ? ThriftValue::make_set(std::move(items))
                                : ThriftValue::make_list(std::move(items));
    }
    case Kind::Map: {
      parser::ast::ValuePairs pairs;
      const auto* members = node.get_ptr<const Json::object_t*>();
      if (!members) return wrong_value("an object", node);
      {
        pairs.reserve(members->size());
        for (const auto& member : *members) {
          const std::string& key = member.first;
          // Key and value failures both get this step, the member name in quotes. Pairs keep the
          // object's member order.
          const auto step = [&key](ErrorPath& path) { path.key("'" + key + "'"); };
          auto k = convert_json_key(key, type.key(), ValueKeys{});
          if (!k) return through(k, step);
          auto v = json_payload_value(type.value(), member.second, map);
          if (!v) return through(v, step);
          pairs.emplace_back(std::move(*k), std::move(*v));
        }
      }
      return ThriftValue::make_map(std::move(pairs));
    }
    case Kind::Struct:
      break;
  }
  return struct_value(type, node, map);
}

}  // namespace korvane::python
