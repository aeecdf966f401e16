/*
 * Estimates the Binary-encoded size of a call's arguments without encoding them.
 * guess_request_size adds a header estimate, then asks Guess::value about each argument found in
 * kwargs, stopping once the total reaches `enough`. Guess walks Python values through value, list,
 * map and structure, and walks parsed values stored in struct instances through native. Both walks
 * share one depth limit and one visit counter, and past either a value counts kUnseen. Containers
 * multiply a sampled element size by their length.
 */
#include "python/client/request_size.hpp"

#include <algorithm>

#include "python/schema/schema_objects.hpp"
#include "python/values/struct_instance.hpp"

namespace korvane::python {
namespace {

using parser::ast::ThriftField;
using parser::ast::ThriftType;
using parser::ast::ThriftValue;
using Kind = ThriftType::Kind;

// These bound the walk's cost whatever the size of the arguments. After 4096 visits, every later
// variable-width value counts 64.
constexpr int kDeepest = 6;               // levels looked into
constexpr int kMostVisits = 4096;         // values looked at in all
constexpr std::size_t kUnseen = 64;       // what a value below that counts
constexpr std::size_t kFieldHeader = 3;   // type and id
constexpr std::size_t kLengthPrefix = 4;  // of strings and containers

// The encoded width of an element of this kind, or 0 when it varies.
std::size_t fixed_width(Kind kind) {
  switch (kind) {
    case Kind::Bool:
    case Kind::Byte:
      return 1;
    case Kind::I16:
      return 2;
    case Kind::I32:
      return 4;
    case Kind::I64:
    case Kind::Double:
      return 8;
    default:
      return 0;
  }
}

class Guess {
 public:
  Guess(const StructMap& map, std::size_t enough) : map_(map), enough_(enough) {}

  bool enough() const { return total_ >= enough_; }
  std::size_t total() const { return total_; }
  void add(std::size_t n) { total_ += n; }

  std::size_t value(const ThriftType& type, PyObject* v, int depth) {
    // Fixed-width kinds return before the depth and visit check, so they use up no visit.
    if (const std::size_t w = fixed_width(type.kind())) return w;
    // At the depth limit the check stops before ++visits_, so such values are not counted as
    // visits.
    if (depth >= kDeepest || ++visits_ > kMostVisits) return kUnseen;
    switch (type.kind()) {
      case Kind::String:
      case Kind::Binary:
        return kLengthPrefix + text_size(v);
      case Kind::List:
      case Kind::Set:
        return list(type.element(), v, depth);
      case Kind::Map:
        return map(type, v, depth);
      case Kind::Struct:
        return structure(type.name(), v, depth);
      default:
        return kUnseen;
    }
  }

  std::size_t native(const ThriftType& type, const ThriftValue& v, int depth) {
    if (const std::size_t w = fixed_width(type.kind())) return w;
    if (depth >= kDeepest || ++visits_ > kMostVisits) return kUnseen;
    // Switches on the stored value's kind; container cases also check that the declared type
    // matches it.
    switch (v.kind()) {
      case ThriftValue::Kind::String:
        return kLengthPrefix + v.as_string().size();
      case ThriftValue::Kind::Binary:
        return kLengthPrefix + v.as_binary().size();
      case ThriftValue::Kind::List:
      case ThriftValue::Kind::Set: {
        if (type.kind() != Kind::List && type.kind() != Kind::Set) return kUnseen;
        const std::size_t n = v.list_size();
        // Empty or packed lists count 8 bytes per element. For example, a packed list of 100
        // counts 4 + 1 + 800 = 805.
        if (n == 0 || v.is_packed()) return kLengthPrefix + 1 + n * 8;
        const auto& items = v.as_list();
        std::size_t sampled = 0;
        // Samples the first, middle and last elements. With n = 1, element 0 is sampled three
        // times.
        const std::size_t picks[] = {0, n / 2, n - 1};
        for (std::size_t at : picks) sampled += native(type.element(), items[at], depth + 1);
        // The mean of the samples plus 1, times the length. For example, samples 10, 12 and 14
        // give 36 / 3 + 1 = 13, and n = 5 gives 4 + 1 + 65 = 70.
        return kLengthPrefix + 1 + n * (sampled / 3 + 1);
      }
      case ThriftValue::Kind::Map: {
        const auto& pairs = v.as_map();
        // An empty map, or one whose type is not a map, counts only the prefix and its key and
        // value type bytes.
        if (pairs.empty() || type.kind() != Kind::Map) return kLengthPrefix + 2;
        const auto& [key, value] = pairs.front();
        // Only the first pair is sampled, and its size is multiplied by the pair count.
        return kLengthPrefix + 2 +
               pairs.size() * (native(type.key(), key, depth + 1) + native(type.value(), value, depth + 1));
      }
      case ThriftValue::Kind::Struct: {
        const StructDef* def = find_struct(map_, type.name());
        if (!def) return kUnseen;
        // Starts at 1 for the stop byte.
        std::size_t size = 1;
        for (const ThriftField& field : def->fields) {
          if (const ThriftValue* found = v.as_struct().fields.find(field.name))
            size += kFieldHeader + native(field.field_type, *found, depth + 1);
        }
        return size;
      }
      default:
        return kUnseen;
    }
  }

 private:
  static std::size_t text_size(PyObject* v) {
    // A str counts its code points times the bytes per code point of its storage kind (1, 2 or 4).
    // For example, 10 ASCII characters count 10 bytes, while 10 characters that include one emoji
    // count 40.
    if (PyUnicode_Check(v)) return static_cast<std::size_t>(PyUnicode_GET_LENGTH(v)) * PyUnicode_KIND(v);
    if (PyBytes_Check(v)) return static_cast<std::size_t>(PyBytes_GET_SIZE(v));
    if (PyByteArray_Check(v)) return static_cast<std::size_t>(PyByteArray_GET_SIZE(v));
    // Any other type counts kUnseen.
    return kUnseen;
  }

  // A list, tuple or set: its length times the mean of up to three
  // elements (first, middle, last; the first only of a set).
  std::size_t list(const ThriftType& element, PyObject* v, int depth) {
    Py_ssize_t n = 0;
    PyObject* picks[3] = {nullptr, nullptr, nullptr};
    if (PyList_Check(v) || PyTuple_Check(v)) {
      n = PySequence_Fast_GET_SIZE(v);
      PyObject** items = PySequence_Fast_ITEMS(v);
      if (n > 0) picks[0] = items[0], picks[1] = items[n / 2], picks[2] = items[n - 1];
    } else if (PyAnySet_Check(v)) {
      // A set contributes only its length. No element is picked, so unless the element kind has a
      // fixed width, each element counts kUnseen through the fallback below.
      n = PySet_GET_SIZE(v);
    } else {
      return kUnseen;
    }
    const auto count = static_cast<std::size_t>(n);
    // Fixed-width elements count exactly. For example, 10 i32 values give 4 + 1 + 40 = 45.
    if (const std::size_t w = fixed_width(element.kind())) return kLengthPrefix + 1 + count * w;
    if (count == 0) return kLengthPrefix + 1;
    std::size_t sampled = 0, taken = 0;
    for (PyObject* item : picks) {
      if (!item) continue;
      sampled += value(element, item, depth + 1);
      ++taken;
    }
    return kLengthPrefix + 1 + count * (taken ? sampled / taken + 1 : kUnseen);
  }

  std::size_t map(const ThriftType& type, PyObject* v, int depth) {
    if (!PyDict_Check(v)) return kUnseen;
    const auto count = static_cast<std::size_t>(PyDict_GET_SIZE(v));
    PyObject *key = nullptr, *item = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next yields the first pair; an empty dict counts only the prefix and its two type
    // bytes.
    if (!PyDict_Next(v, &pos, &key, &item)) return kLengthPrefix + 2;
    // The first pair's size, multiplied by the pair count.
    return kLengthPrefix + 2 +
           count * (value(type.key(), key, depth + 1) + value(type.value(), item, depth + 1));
  }

  std::size_t structure(const std::string& name, PyObject* v, int depth) {
    const StructDef* def = find_struct(map_, name);
    if (!def) return kUnseen;
    // Starts at 1 for the stop byte.
    std::size_t size = 1;
    if (PyDict_Check(v)) {
      for (const ThriftField& field : def->fields) {
        // Exact str keys: the lookup runs no Python code.
        PyObject* found = PyDict_GetItemWithError(v, interned_name(field.name));
        // Missing keys and failed lookups are both skipped after clearing the error.
        if (!found) {
          PyErr_Clear();
          continue;
        }
        size += kFieldHeader + value(field.field_type, found, depth + 1);
      }
      return size;
    }
    // Neither a dict nor a struct instance, so the value counts kUnseen.
    if (!is_struct_instance(v)) return kUnseen;
    const InstanceState& state = instance_state(v);
    // Fields still in the instance's input count that input's length once:
    // more than they take, never less.
    if (state.wire) {
      PyObject* input = state.wire.input();
      if (PyBytes_Check(input)) size += static_cast<std::size_t>(PyBytes_GET_SIZE(input));
    }
    for (const ThriftField& field : def->fields) {
      // A field already held as a Python value is counted from that value. A field set to None
      // adds nothing.
      if (PyObject* found = state.py_value(field.name)) {
        if (found != Py_None) size += kFieldHeader + value(field.field_type, found, depth + 1);
      } else if (const ThriftValue* stored = state.stores.native_find(field.name)) {
        size += kFieldHeader + native(field.field_type, *stored, depth + 1);
      }
    }
    return size;
  }

  const StructMap& map_;
  std::size_t enough_;
  std::size_t total_ = 0;
  int visits_ = 0;
};

}  // namespace

std::size_t guess_request_size(const MethodDef& method, PyObject* kwargs, const StructMap& struct_map,
                               std::size_t enough) {
  Guess guess(struct_map, enough);
  guess.add(method.name.size() + 16);  // the message header
  // With no keywords, only the header estimate is returned.
  if (!kwargs) return guess.total();
  for (const ThriftField& field : method.arguments) {
    PyObject* found = PyDict_GetItemWithError(kwargs, interned_name(field.name));
    if (!found) {
      // A missing argument, or a failed lookup, is skipped without leaving an error set.
      PyErr_Clear();
      continue;
    }
    guess.add(kFieldHeader + guess.value(field.field_type, found, 0));
    // Once the total reaches `enough`, the remaining arguments are not looked at. For example,
    // with enough = 65536, a first argument that is a 100000-byte bytes object ends the walk.
    if (guess.enough()) break;
  }
  return guess.total();
}

}  // namespace korvane::python
