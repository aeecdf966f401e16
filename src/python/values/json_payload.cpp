#include "python/values/json_payload.hpp"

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

[[gnu::cold]] Unexpected<JsonValueError> not_an_integer() {
  return Unexpected(JsonValueError{JsonValueError::Kind::Value, "expected JSON integer", {}});
}

// An error from inside a value, passing out through one level of it.
template <class Step>
[[gnu::cold]] Unexpected<JsonValueError> through(Result& failed, Step&& add) {
  JsonValueError& error = failed.error();
  add(error.path);
  return Unexpected(std::move(error));
}

ThriftValue binary_of(const std::string& text) {
  auto bytes = protocol::base64::decode(text);
  return ThriftValue::make_binary(bytes ? std::move(*bytes) : text);
}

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
};

Result integer_value(Kind kind, const Json& node) {
  const auto v = json_integer(node);
  if (!v) return not_an_integer();
  return ValueKeys{}.integer(kind, *v);
}

Result struct_value(const ThriftType& type, const Json& node, const StructMap& map) {
  parser::ast::StructValue value;
  value.name = type.name();
  const StructDef* def = find_struct(map, type.name());
  const auto* members = node.get_ptr<const Json::object_t*>();
  if (def && members) {
    for (const auto& field : def->fields) {
      auto it = members->find(field.name);
      if (it != members->end()) {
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
  if (const auto* text = node.get_ptr<const Json::string_t*>())
    return json::parse_decimal_int<std::int64_t>(*text);
  return json::detail::integer_of(node);
}

Result json_payload_value(const ThriftType& type, const Json& node, const StructMap& map) {
  switch (type.kind()) {
    case Kind::Bool:
      return ThriftValue::make_bool(json::lenient_bool(node));
    case Kind::Byte:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64:
      return integer_value(type.kind(), node);
    case Kind::Double:
      return ThriftValue::make_double(json::lenient_double(node));
    case Kind::String: {
      const auto* text = node.get_ptr<const Json::string_t*>();
      return ThriftValue::make_string(text ? *text : std::string());
    }
    case Kind::Binary: {
      const auto* text = node.get_ptr<const Json::string_t*>();
      return text ? binary_of(*text) : ThriftValue::make_binary({});
    }
    case Kind::List:
    case Kind::Set: {
      parser::ast::ValueList items;
      if (const auto* array = node.get_ptr<const Json::array_t*>()) {
        items.reserve(array->size());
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
      if (const auto* members = node.get_ptr<const Json::object_t*>()) {
        pairs.reserve(members->size());
        for (const auto& member : *members) {
          const std::string& key = member.first;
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
