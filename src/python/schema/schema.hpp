#pragma once
// Schema data behind the Python schema objects: immutable, shared by
// reference counting, and free of Python so that the server can use it
// without the interpreter lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "parser/ast.hpp"

namespace korvane::python {

// Field id to position in a field list; a later duplicate id wins.
class FieldIndex {
 public:
  FieldIndex() = default;
  explicit FieldIndex(const std::vector<parser::ast::ThriftField>& fields);

  bool empty() const noexcept { return count_ == 0; }
  // No two fields share a name (so values keyed by name never collide).
  bool names_unique() const noexcept { return names_unique_; }
  // Position of the field with this id, or -1.
  int find(std::int16_t id) const noexcept {
    if (id >= 0 && static_cast<std::size_t>(id) < dense_.size()) return dense_[static_cast<std::size_t>(id)];
    for (const auto& [key, pos] : sparse_)
      if (key == id) return pos;
    return -1;
  }

 private:
  std::vector<int> dense_;                            // ids 0..kDenseLimit
  std::vector<std::pair<std::int16_t, int>> sparse_;  // the rest
  std::size_t count_ = 0;
  bool names_unique_ = true;
};

struct StructDef;
struct InstanceShape;
using StructMap = std::unordered_map<std::string, std::shared_ptr<const StructDef>>;
using FieldMap = std::unordered_map<std::string, parser::ast::ThriftField>;
using FieldOrder = std::vector<std::string>;

inline const std::shared_ptr<const StructMap>& empty_struct_map() {
  static const auto empty = std::make_shared<const StructMap>();
  return empty;
}

// Interned Python strings of field names, filled in lazily by the Python
// layer while it holds the interpreter lock. The strings are owned by a
// process-wide intern table, so the pointers never dangle.
struct PythonNames {
  mutable std::vector<void*> objects;
};

struct StructDef {
  std::string name;
  std::vector<parser::ast::ThriftField> fields;
  PythonNames python_names;
  FieldIndex field_index;
  std::shared_ptr<const FieldMap> field_map;
  std::shared_ptr<const FieldOrder> field_order;
  // Every struct of the document by name and include alias. Entries found
  // through it carry an empty map of their own, so sharing has no cycles.
  std::shared_ptr<const StructMap> struct_map = empty_struct_map();
  // The shape its live instances share while any lives (see
  // InstanceShape); touched only with the interpreter lock held. Copies of
  // the definition start without one.
  struct ShapeCache {
    const InstanceShape* shape = nullptr;
    ShapeCache() = default;
    ShapeCache(const ShapeCache&) noexcept {}
    ShapeCache& operator=(const ShapeCache&) noexcept { return *this; }
  };
  mutable ShapeCache shape_cache;
  // The size of its last encoding, which the next one reserves (a guess:
  // any thread may set it). Copies of the definition start without one.
  struct SizeHint {
    mutable std::atomic<std::uint32_t> bytes{0};
    SizeHint() = default;
    SizeHint(const SizeHint&) noexcept {}
    SizeHint& operator=(const SizeHint&) noexcept { return *this; }
  };
  SizeHint encoded_size;
  // The class a loaded module made for this struct (a PyTypeObject*), or
  // null; set once when the module is loaded, and kept for the process.
  mutable void* python_class = nullptr;

  const parser::ast::ThriftField* field_named(std::string_view name) const;
};

struct MethodDef {
  std::string name;
  std::vector<parser::ast::ThriftField> arguments;
  PythonNames python_names;  // of the arguments
  std::vector<parser::ast::ThriftField> exceptions;
  parser::ast::ThriftType return_type;
  FieldIndex argument_index;
  bool oneway = false;
};

struct ServiceDef {
  std::string name;
  std::vector<std::shared_ptr<const MethodDef>> methods;
};

// The struct table of a document (empty without one). Built afresh per call.
std::shared_ptr<const StructMap> build_struct_map(const parser::ast::ThriftDocument* document);
std::shared_ptr<const ServiceDef> build_service(const parser::ast::ThriftService& service);

// Looks a struct up by the name exactly as written in the IDL.
inline const StructDef* find_struct(const StructMap& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second.get();
}

}  // namespace korvane::python
