/*
 * Turns parsed JSON into Python objects under declared Thrift types, and reads a whole JSON
 * document into a struct instance. A document takes one of two shapes. The protocol's own shape is
 * keyed by field id and goes through json_value_to_py and json_struct_to_py, which build Python
 * objects directly. The "payload" shape is keyed by field name and goes through
 * json_payload_to_thrift_value, which turns a JsonValueError into a Python exception. While a
 * py::ErrorAlreadySet unwinds, each at_step adds its field, index or key step to the thread's
 * current ErrorPath. deserialize_json_struct installs that path with PathScope and reports it with
 * note_error_path.
 */
#include "python/values/json_convert.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "protocol/base64.hpp"
#include "protocol/types.hpp"
#include "python/boundary/error_path.hpp"
#include "python/values/json_payload.hpp"
#include "python/values/struct_instance.hpp"
#include "python/values/value_convert.hpp"

namespace korvane::python {

using parser::ast::ThriftType;
using parser::ast::ThriftValue;
using protocol::json::Json;
using Kind = ThriftType::Kind;
namespace json = protocol::json;

namespace {

// Gives null when the node is not a JSON string, so callers use it both as a type test and to
// reach the text.
const Json::string_t* as_string(const Json& node) { return node.get_ptr<const Json::string_t*>(); }

[[noreturn]] void type_error(const char* message) { py::raise(PyExc_TypeError, message); }

// OSError "Read error: ...", as the other protocols report bad input.
[[noreturn]] void read_error(const std::string& message) {
  py::raise(PyExc_OSError, "Read error: " + message);
}

// Unwraps the result of a strict_* reader. When it is empty, this raises OSError "Read error: ..."
// naming the expected type and the node that was found.
template <class T>
T strict(std::optional<T> value, const char* expected, const Json& node) {
  if (!value) read_error(json::mismatch(expected, node));
  return *value;
}

// The type name at `tag` (an element, key or value type of a container).
std::uint8_t type_name_at(const Json& tag) {
  // An unknown type name, or a node that is not one, raises a read error instead of yielding a
  // code.
  auto code = json::json_name_to_ttype(tag);
  if (!code) read_error(json::mismatch("a type name", tag));
  return *code;
}

// A container's count must be the number of elements present.
void check_count(const Json& count, const char* what, std::size_t present) {
  // The count is read as an i32, and sets also report as "list". Example: ["i32", 3, 1, 2] holds 2
  // elements against a declared 3, so it raises "JSON list declares 3 elements but holds 2"; a
  // negative count always fails.
  const auto n = json::strict_int<std::int32_t>(count);
  if (!n) read_error(json::mismatch(std::string(what) + " count", count));
  if (*n < 0 || static_cast<std::size_t>(*n) != present)
    read_error("JSON " + std::string(what) + " declares " + std::to_string(*n) + " elements but holds " +
               std::to_string(present));
}

// Elements present under a type name other than the declared type's.
void check_tag(std::uint8_t tag, const ThriftType& declared, const char* role) {
  // The error names both the declared type and the found type by their JSON type names, not by
  // their numeric codes.
  const std::uint8_t code = protocol::type_code(declared);
  if (tag != code)
    read_error("expected " + std::string(json::json_type_name(code)) + " " + role + ", found " +
               std::string(json::json_type_name(tag)));
}

// Text that is not valid Base64 raises ValueError carrying the decoder's own message.
py::Ref decode_base64(const std::string& text) {
  auto bytes = protocol::base64::decode(text);
  if (!bytes) py::raise(PyExc_ValueError, "Base64 error: " + bytes.error());
  return py::new_bytes(*bytes);
}

// A node that is not a string gives an empty bytes object instead of an error. json_value_to_py
// checks for a string before it calls this.
py::Ref decode_base64(const Json& node) {
  const auto* text = as_string(node);
  return text ? decode_base64(*text) : py::new_bytes("");
}

// The maker that convert_json_key calls for JSON map keys. Each method returns a new Python object
// or raises, so failures unwind as exceptions. The integer casts keep their values, because
// convert_json_key has already parsed the text at the key type's width.
struct PyKeys {
  py::Ref boolean(bool v) const { return py::new_bool(v); }
  py::Ref integer(Kind kind, std::int64_t v) const {
    switch (kind) {
      case Kind::Byte:
        return py::check(PyLong_FromLong(static_cast<std::int8_t>(v)));
      case Kind::I16:
        return py::check(PyLong_FromLong(static_cast<std::int16_t>(v)));
      case Kind::I32:
        return py::check(PyLong_FromLong(static_cast<std::int32_t>(v)));
      default:
        return py::check(PyLong_FromLongLong(v));
    }
  }
  py::Ref real(double v) const { return py::check(PyFloat_FromDouble(v)); }
  py::Ref text(const std::string& v) const { return py::new_str(v); }
  py::Ref bytes(const std::string& v) const { return decode_base64(v); }
  // type_error never returns, so no return statement follows it.
  py::Ref no_text_form() const { type_error(kNoTextKeys); }
  py::Ref refused(const char* expected, const std::string& text) const {
    read_error(json::mismatch(std::string(expected) + " key", Json(text)));
  }
};

// The path of the document being converted on this thread, filled while
// an error unwinds. Each document saves and restores the outer one, so a
// conversion started by Python code that a collection runs keeps its own.
thread_local ErrorPath* current_path = nullptr;

// Points current_path at this document's path for its lifetime and restores the outer pointer on
// destruction. This holds whether the conversion returns or throws, so nested documents never mix
// their steps.
class PathScope {
 public:
  explicit PathScope(ErrorPath& path) noexcept : saved_(std::exchange(current_path, &path)) {}
  ~PathScope() { current_path = saved_; }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  ErrorPath* saved_;
};

// Runs `convert`; an error it raises gets the step `add` to its path.
template <class F, class Step>
auto at_step(F&& convert, Step&& add) {
  // The exception is rethrown unchanged. Each enclosing at_step adds its own step as the exception
  // passes, so a failure three levels down collects three steps. With no current path the steps
  // are dropped.
  try {
    return convert();
  } catch (const py::ErrorAlreadySet&) {
    if (current_path) add(*current_path);
    throw;
  }
}

// Members are "<field id>": [type name, value]; array items past the second are ignored. The type
// name is checked before the id is looked up, so an unknown field with a bad type name still
// raises. Example: {"1": ["i32", 5]} sets field 1 when it is declared i32.
py::Ref json_struct_to_py(const Json& node, const StructDef* def,
                          const std::shared_ptr<const StructMap>& map) {
  const auto* members = node.get_ptr<const Json::object_t*>();
  if (!members) type_error("Expected JSON object for struct");
  InstanceState state(shape_of(*def, map));
  for (const auto& [key, value] : *members) {
    // The key must be decimal text that fits an i16. "a" or "40000" raises a read error.
    const auto id = json::parse_decimal_int<std::int16_t>(key);
    if (!id) read_error(json::mismatch("a field id", Json(key)));
    const auto* pair = value.get_ptr<const Json::array_t*>();
    if (!pair || pair->size() < 2) read_error(json::mismatch("a [type name, value] field", value));
    const std::uint8_t wire_type = type_name_at((*pair)[0]);
    // A negative index means an id that the schema does not declare, and that member is passed
    // over.
    int pos = def->field_index.find(*id);
    if (pos < 0) continue;
    const auto& field = def->fields[static_cast<std::size_t>(pos)];
    // A field written under another type (the schema changed) is skipped,
    // as the binary readers skip it.
    if (wire_type != protocol::type_code(field.field_type)) continue;
    state.set_py_value(field.name,
                       at_step([&] { return json_value_to_py((*pair)[1], field.field_type, map); },
                               [&](ErrorPath& path) { path.field(field.name); }));
  }
  return new_struct_instance(std::move(state));
}

}  // namespace

// Scalars must have their exact JSON form and fit the width. Example: 300 for a byte field leaves
// strict_int<int8_t> empty, so strict raises OSError "Read error: ...". Containers and structs
// recurse through this function and json_struct_to_py.
py::Ref json_value_to_py(const Json& node, const ThriftType& type,
                         const std::shared_ptr<const StructMap>& map) {
  switch (type.kind()) {
    case Kind::Bool:
      return py::new_bool(strict(json::strict_bool(node), "bool", node));
    case Kind::Byte:
      return py::check(PyLong_FromLong(strict(json::strict_int<std::int8_t>(node), "i8", node)));
    case Kind::I16:
      return py::check(PyLong_FromLong(strict(json::strict_int<std::int16_t>(node), "i16", node)));
    case Kind::I32:
      return py::check(PyLong_FromLong(strict(json::strict_int<std::int32_t>(node), "i32", node)));
    case Kind::I64:
      return py::check(PyLong_FromLongLong(strict(json::strict_i64(node), "i64", node)));
    case Kind::Double:
      return py::check(PyFloat_FromDouble(strict(json::strict_double(node), "double", node)));
    case Kind::String: {
      const auto* text = as_string(node);
      if (!text) read_error(json::mismatch("string", node));
      return py::new_str(*text);
    }
    case Kind::Binary:
      if (!as_string(node)) read_error(json::mismatch("Base64 text", node));
      return decode_base64(node);
    case Kind::List:
    case Kind::Set: {
      // The layout is [element type, count, elements...]. Lists and sets both become Python lists.
      const auto* items = node.get_ptr<const Json::array_t*>();
      if (!items) type_error("Expected JSON array");
      if (items->size() < 2) read_error(json::mismatch("[element type, count, elements...]", node));
      // The type name is validated, and the count checked, even when the array holds no elements.
      const std::uint8_t tag = type_name_at((*items)[0]);
      check_count((*items)[1], "list", items->size() - 2);
      // Empty containers match whatever type they name.
      if (items->size() > 2) check_tag(tag, type.element(), "elements");
      // Held for the whole element loop, so each nested container adds one level of recursion.
      RecursionGuard guard(" while converting a JSON value");
      py::Ref list = py::check(PyList_New(0));
      for (std::size_t i = 2; i < items->size(); ++i) {
        py::Ref item = at_step([&] { return json_value_to_py((*items)[i], type.element(), map); },
                               [&](ErrorPath& path) { path.index(static_cast<long long>(i - 2)); });
        py::check_status(PyList_Append(list.get(), item.get()));
      }
      return list;
    }
    case Kind::Map: {
      // The layout is [key type, value type, count, {key: value, ...}]. An array that is too
      // short, or whose fourth item is not an object, raises TypeError rather than a read error.
      const auto* items = node.get_ptr<const Json::array_t*>();
      if (!items) type_error("Expected JSON array for map");
      if (items->size() < 4) type_error("Map array too short");
      const auto* members = (*items)[3].get_ptr<const Json::object_t*>();
      if (!members) type_error("Expected JSON object in map");
      const std::uint8_t key_tag = type_name_at((*items)[0]), value_tag = type_name_at((*items)[1]);
      check_count((*items)[2], "map", members->size());
      if (!members->empty()) {
        check_tag(key_tag, type.key(), "keys");
        check_tag(value_tag, type.value(), "values");
      }
      RecursionGuard guard(" while converting a JSON value");
      py::Ref dict = py::check(PyDict_New());
      for (const auto& [key, value] : *members) {
        // Key and value failures get the same step: the member name in quotes.
        const auto step = [&](ErrorPath& path) { path.key("'" + key + "'"); };
        py::Ref k = at_step([&] { return convert_json_key(key, type.key(), PyKeys{}); }, step);
        py::Ref v = at_step([&] { return json_value_to_py(value, type.value(), map); }, step);
        // Keys that convert to equal values replace each other. For bool keys, "1" and "true" both
        // become True, so the member iterated later wins.
        py::check_status(PyDict_SetItem(dict.get(), k.get(), v.get()));
      }
      return dict;
    }
    case Kind::Struct: {
      const StructDef* def = find_struct(*map, type.name());
      // A struct name missing from the map raises ValueError before any of the node is read.
      if (!def) py::raise(PyExc_ValueError, "Unknown struct: " + type.name());
      RecursionGuard guard(" while converting a JSON value");
      return json_struct_to_py(node, def, map);
    }
  }
  // Reached only when the kind matches none of the cases above.
  return py::none();
}

std::int64_t json_i64(const Json& node) {
  // Accepts an integer or its decimal text. Floats and text beyond 64 signed bits raise
  // ValueError.
  if (auto v = json_integer(node)) return *v;
  py::raise(PyExc_ValueError, "expected JSON integer");
}

ThriftValue json_payload_to_thrift_value(const ThriftType& type, const Json& node, const StructMap& map) {
  // The error's inner path is put in front of the current document's path before raising. Read
  // errors become OSError "Read error: ...", Type errors become TypeError, and all others become
  // ValueError.
  auto value = json_payload_value(type, node, map);
  if (!value) [[unlikely]] {
    const JsonValueError& error = value.error();
    if (current_path) current_path->prepend_inner(error.path);
    if (error.kind == JsonValueError::Kind::Read) read_error(error.message);
    py::raise(error.kind == JsonValueError::Kind::Type ? PyExc_TypeError : PyExc_ValueError, error.message);
  }
  return std::move(*value);
}

namespace {

py::Ref deserialize_json_document(const std::shared_ptr<const StructDef>& def, std::string_view data);

constexpr const char* kShapes =
    "JSON document is neither of the accepted shapes: {\"payload\": {<field name>: <value>, ...}} or the "
    "JSON "
    "protocol's {\"<field id>\": [\"<type name>\", <value>], ...}";

}  // namespace

py::Ref deserialize_json_struct(const std::shared_ptr<const StructDef>& def, std::string_view data) {
  // A fresh path for this document, installed for the call. On failure it is attached to the
  // pending exception, then the exception is rethrown.
  ErrorPath path;
  PathScope scope(path);
  try {
    return deserialize_json_document(def, data);
  } catch (const py::ErrorAlreadySet&) {
    note_error_path(path);
    throw;
  }
}

namespace {

py::Ref deserialize_json_document(const std::shared_ptr<const StructDef>& def, std::string_view data) {
  // A 4-byte big-endian length prefix equal to the rest of the input is
  // dropped.
  if (data.size() >= 4) {
    auto b = reinterpret_cast<const unsigned char*>(data.data());
    // Example: 14 bytes that begin 00 00 00 0A give a prefix of 10, which equals 14 − 4, so the
    // first four bytes are dropped. Any other prefix value leaves the input whole.
    std::uint32_t prefix =
        (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (prefix == data.size() - 4) data.remove_prefix(4);
  }
  auto document = json::parse_document(data);
  // A parse failure raises OSError with the parser's message, before either shape is tried.
  if (!document) py::raise(PyExc_OSError, "JSON parse error: " + document.error().message);
  const auto* root = document->get_ptr<const Json::object_t*>();
  if (!root) type_error("Expected JSON object for struct");

  auto payload = root->find("payload");
  // The payload shape is chosen only when "payload" is an object; other root members are then
  // ignored. A field that is absent or null takes its IDL default, or stays unset when it has
  // none.
  if (payload != root->end() && payload->second.is_object()) {
    const auto& members = *payload->second.get_ptr<const Json::object_t*>();
    InstanceState state(shape_of(*def, def->struct_map));
    for (const auto& field : def->fields) {
      auto it = members.find(field.name);
      if (it != members.end() && !it->second.is_null())
        state.stores.native_set(
            field.name,
            at_step(
                [&] { return json_payload_to_thrift_value(field.field_type, it->second, *def->struct_map); },
                [&](ErrorPath& path) { path.field(field.name); }),
            state.field_count());
      else if (field.default_value)
        state.stores.native_set(field.name, *field.default_value, state.field_count());
    }
    return new_struct_instance(std::move(state));
  }
  // The protocol's own shape, keyed by field id: anything else (a plain
  // object of field names, say) is neither shape.
  for (const auto& member : *root)
    if (!json::parse_decimal_int<std::int16_t>(member.first)) py::raise(PyExc_ValueError, kShapes);
  return json_struct_to_py(*document, def.get(), def->struct_map);
}

}  // namespace

}  // namespace korvane::python
