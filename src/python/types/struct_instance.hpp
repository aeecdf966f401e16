#pragma once
// ThriftStructInstance: one live struct value. Fields decoded from the wire
// stay as ThriftValues until first read; values assigned from Python are
// kept as the objects themselves.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/ast.hpp"
#include "protocol/kinds.hpp"
#include "python/py.hpp"
#include "python/types/field_offsets.hpp"
#include "python/types/schema.hpp"

namespace korvane::python {

// Python objects by position in the instance's field_order. A name that
// occurs twice in field_order uses its first position.
class PyValues {
 public:
  PyObject* at(std::size_t pos) const noexcept { return pos < slots_.size() ? slots_[pos].get() : nullptr; }
  // `capacity`: the number of slots to make room for on first use.
  void set(std::size_t pos, py::Ref value, std::size_t capacity);
  bool empty() const noexcept { return count_ == 0; }
  int traverse(visitproc visit, void* arg) const;
  // Drops every reference; the slots are moved out first so that
  // destructors running Python code see a consistent (empty) store.
  void clear() noexcept;

 private:
  std::vector<py::Ref> slots_;
  std::size_t count_ = 0;
};

// The fields of a struct decoded from Binary or Compact input stay in that
// input until first read, and are then converted straight from their bytes.
// The input was checked whole when it was decoded.
struct WireFields {
  py::Ref input;                   // the immutable bytes object read from
  const StructDef* def = nullptr;  // an entry of the instance's struct_map
  FieldOffsets offsets;
  protocol::ProtocolType protocol = protocol::ProtocolType::Binary;

  bool holds(std::size_t pos) const noexcept { return input && offsets.present(pos); }
};

struct InstanceState {
  std::string struct_name;
  std::shared_ptr<const FieldOrder> field_order;
  parser::ast::FieldValues native_values;
  WireFields wire;  // fields neither in native_values nor yet read
  PyValues py_values;
  std::shared_ptr<const FieldMap> field_map;
  std::shared_ptr<const StructMap> struct_map;
  // >0: that many readers; -1: one exclusive user.
  int borrow = 0;

  // With a schema, the names of field_map; without, those of field_order.
  bool is_valid_field(std::string_view name) const { return position(name) >= 0; }
  // First position of `name` in field_order, or -1.
  int position(std::string_view name) const noexcept;

  // The Python object held for a field name (borrowed), or nullptr.
  PyObject* py_value(std::string_view name) const noexcept {
    int pos = py_values.empty() ? -1 : position(name);
    return pos < 0 ? nullptr : py_values.at(static_cast<std::size_t>(pos));
  }
  // `name` must be a valid field.
  void set_py_value(std::string_view name, py::Ref value);
};

// The same instance state for an empty instance of `def`, with its defaults.
InstanceState instance_with_defaults(const StructDef& def);

py::Ref new_struct_instance(InstanceState state);
bool is_struct_instance(PyObject* obj);
InstanceState& instance_state(PyObject* instance);

// Stores a Python value under a valid field name and converts it at once
// (typed when field_map knows the field). A failed conversion is not an
// error: the native entry is then removed, or with keep_native_on_failure
// left as it was (a default stays behind the Python value).
void assign_field(InstanceState& state, const std::string& name, PyObject* value,
                  bool keep_native_on_failure);

// The field's value as a new reference (converting and caching a native
// value), or an empty Ref when `name` is not a field of the instance.
py::Ref get_field(InstanceState& state, std::string_view name);
// The same for the field at a position of field_order.
py::Ref get_field_at(InstanceState& state, std::size_t pos);

// Borrow flags of an instance, held for the guard's lifetime.
class SharedBorrow {
 public:
  explicit SharedBorrow(InstanceState& state);
  ~SharedBorrow() { --state_.borrow; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  InstanceState& state_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(InstanceState& state);
  ~ExclusiveBorrow() { state_.borrow = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  InstanceState& state_;
};

}  // namespace korvane::python
