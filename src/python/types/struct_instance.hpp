#pragma once
// ThriftStructInstance: one live struct value. Fields decoded from the wire
// stay as ThriftValues until first read; values assigned from Python are
// kept as the objects themselves.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/ast.hpp"
#include "protocol/kinds.hpp"
#include "python/py.hpp"
#include "python/types/field_offsets.hpp"
#include "python/types/instance_shape.hpp"
#include "python/types/schema.hpp"

namespace korvane::python {

// Python objects by position in the instance's field_order, one slot per
// field, made on first use. A name that occurs twice in field_order uses its
// first position.
class PyValues {
 public:
  // `pos` is below the number of fields.
  PyObject* at(std::size_t pos) const noexcept { return slots_ ? slots_[pos].get() : nullptr; }
  void set(std::size_t pos, py::Ref value, std::size_t fields);
  bool empty() const noexcept { return !slots_; }
  int traverse(visitproc visit, void* arg, std::size_t fields) const;
  // Drops every reference; the slots are moved out first so that
  // destructors running Python code see a consistent (empty) store.
  void clear() noexcept;

 private:
  std::unique_ptr<py::Ref[]> slots_;
};

// Native values by field name, the store made on first use.
class NativeValues {
 public:
  using FieldValues = parser::ast::FieldValues;
  using ThriftValue = parser::ast::ThriftValue;

  const ThriftValue* find(std::string_view name) const { return values_ ? values_->find(name) : nullptr; }
  ThriftValue* find(std::string_view name) { return values_ ? values_->find(name) : nullptr; }
  void set(std::string name, ThriftValue value) { store().set(std::move(name), std::move(value)); }
  bool erase(std::string_view name) { return values_ && values_->erase(name); }
  void erase_value(const ThriftValue* value) {
    if (values_) values_->erase_value(value);
  }
  void assign(FieldValues values) {
    values_ = values.empty() ? nullptr : std::make_unique<FieldValues>(std::move(values));
  }
  FieldValues copy() const { return values_ ? *values_ : FieldValues(); }

 private:
  FieldValues& store() {
    if (!values_) values_ = std::make_unique<FieldValues>();
    return *values_;
  }
  std::unique_ptr<FieldValues> values_;
};

// The fields of a struct decoded from Binary or Compact input stay in that
// input until first read, and are then converted straight from their bytes.
// The input was checked whole when it was decoded; the instance's shape has
// the definition (`def`) the slots refer to. One heap block holds the input
// reference and the slots (see field_slot).
class WireFields {
 public:
  WireFields() = default;
  WireFields(py::Ref input, protocol::ProtocolType protocol, std::size_t fields);

  explicit operator bool() const noexcept { return block_ != nullptr; }
  bool holds(std::size_t pos) const noexcept { return block_ && slots()[pos] != field_slot::kAbsent; }
  std::uint32_t at(std::size_t pos) const noexcept { return slots()[pos]; }
  // Forgets the field at `pos`; the block (and with it the reference to
  // the input) goes with the last field. Nothing may be reading from the
  // block meanwhile.
  void clear(std::size_t pos) noexcept;
  // After the slots are filled: the number of fields held. A block that
  // holds none is let go.
  std::uint32_t count_held(std::size_t fields) noexcept;
  std::uint32_t* slots() const noexcept { return reinterpret_cast<std::uint32_t*>(block_.get() + 1); }
  PyObject* input() const noexcept { return block_->input.get(); }
  protocol::ProtocolType protocol() const noexcept { return block_->protocol; }

 private:
  struct Block {
    py::Ref input;  // the immutable bytes object read from
    protocol::ProtocolType protocol;
    std::uint32_t held = 0;  // slots not kAbsent
  };
  struct Free {
    void operator()(Block* block) const noexcept;
  };
  std::unique_ptr<Block, Free> block_;
};

struct InstanceState {
  std::shared_ptr<const InstanceShape> shape;
  NativeValues native_values;
  WireFields wire;  // fields neither in native_values nor yet read
  PyValues py_values;
  // >0: that many readers; -1: one exclusive user.
  int borrow = 0;

  explicit InstanceState(std::shared_ptr<const InstanceShape> s) noexcept : shape(std::move(s)) {}

  const std::string& struct_name() const noexcept { return shape->struct_name; }
  const FieldOrder& field_order() const noexcept { return *shape->field_order; }
  const FieldMap& field_map() const noexcept { return *shape->field_map; }
  const std::shared_ptr<const StructMap>& struct_map() const noexcept { return shape->struct_map; }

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
