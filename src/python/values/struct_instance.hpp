#pragma once
// ThriftStructInstance: one live struct value. Fields decoded from the wire
// stay in their input (Binary, Compact) or as ThriftValues (JSON, values
// made natively) until first read; values assigned from Python are kept as
// the objects themselves.
//
// Instances take no borrow flags: every operation is safe against any other
// on the same instance, from another thread (the interpreter lock passes
// whenever Python code runs, a collection included) or re-entrantly from
// user code. No operation holds a pointer into the stores across Python
// code: Python values are held by reference, native values are read only
// while no Python code can run (or copied first), and the input is held
// while a field is read from it. An assignment converts first and then
// stores without running Python code in between; a read publishes its
// result only when no one has stored the field meanwhile.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/ast.hpp"
#include "protocol/kinds.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/field_slot.hpp"
#include "python/schema/instance_shape.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

// The values an instance holds outside its input: Python objects by
// position in field_order (a name that occurs twice in field_order uses its
// first position), and native values by field name. One heap block, made on
// first use, holds the native store's pointer and then one slot per field;
// the block does not keep the number of fields: callers pass it (`fields`).
class FieldStores {
 public:
  using FieldValues = parser::ast::FieldValues;
  using ThriftValue = parser::ast::ThriftValue;

  FieldStores() = default;
  FieldStores(FieldStores&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  FieldStores& operator=(FieldStores&&) = delete;
  ~FieldStores() = default;  // the owner calls release() first

  // `pos` is below the number of fields.
  PyObject* py_at(std::size_t pos) const noexcept { return block_ ? slots()[pos].get() : nullptr; }
  void py_set(std::size_t pos, py::Ref value, std::size_t fields);
  // No Python object held (the block may still be there).
  bool py_empty() const noexcept { return !block_; }
  int traverse(visitproc visit, void* arg, std::size_t fields) const;

  const ThriftValue* native_find(std::string_view name) const {
    return block_ && block_->native ? block_->native->find(name) : nullptr;
  }
  ThriftValue* native_find(std::string_view name) {
    return block_ && block_->native ? block_->native->find(name) : nullptr;
  }
  void native_set(std::string name, ThriftValue value, std::size_t fields);
  void native_erase(std::string_view name) {
    if (block_ && block_->native) block_->native->erase(name);
  }
  void native_erase_value(const ThriftValue* value) {
    if (block_ && block_->native) block_->native->erase_value(value);
  }
  void native_assign(FieldValues values, std::size_t fields);
  FieldValues native_copy() const { return block_ && block_->native ? *block_->native : FieldValues(); }

  // Drops everything. The block is taken out first, so that destructors
  // running Python code see a consistent (empty) store.
  void release(std::size_t fields) noexcept;

 private:
  struct Block {
    std::unique_ptr<FieldValues> native;
    // py::Ref slots[fields] follow.
  };
  py::Ref* slots() const noexcept { return reinterpret_cast<py::Ref*>(block_ + 1); }
  Block& block(std::size_t fields);

  Block* block_ = nullptr;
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
  ShapeRef shape;
  FieldStores stores;
  WireFields wire;  // fields neither in the native store nor yet read

  explicit InstanceState(ShapeRef s) noexcept : shape(std::move(s)) {}
  InstanceState(InstanceState&&) noexcept = default;
  ~InstanceState() {
    if (shape) stores.release(field_count());  // a moved-from state holds nothing
  }

  std::size_t field_count() const noexcept { return shape->field_order->size(); }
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
    int pos = stores.py_empty() ? -1 : position(name);
    return pos < 0 ? nullptr : stores.py_at(static_cast<std::size_t>(pos));
  }
  // `name` must be a valid field.
  void set_py_value(std::string_view name, py::Ref value);
};

// The same instance state for an empty instance of `def`, with its defaults.
InstanceState instance_with_defaults(const StructDef& def);

py::Ref new_struct_instance(InstanceState state);
bool is_struct_instance(PyObject* obj);
InstanceState& instance_state(PyObject* instance);

// How the classes of a loaded module meet the instances: a decoded struct
// whose definition has a class becomes an instance of that class, and an
// exception class's instance holds its state apart. The class layer above
// sets these once, when the module starts; until then there are no such
// classes.
struct LoadedClassHooks {
  py::Ref (*new_instance)(InstanceState state) = nullptr;
  bool (*is_exception_value)(PyObject* obj) = nullptr;
  InstanceState& (*exception_state)(PyObject* obj) = nullptr;
};
void set_loaded_class_hooks(const LoadedClassHooks& hooks) noexcept;

// Stores a Python value under a valid field name, in place of any native
// or input value it had, after checking that it would convert (typed when
// field_map knows the field). Only the object is kept. A value that would
// not convert is not an error here (the writer raises for it); an
// interrupt, exit or exhaustion raised meanwhile is, and leaves the field
// as it was.
void assign_field(InstanceState& state, const std::string& name, PyObject* value);

// The field's value as a new reference (converting and caching a native
// value), or an empty Ref when `name` is not a field of the instance.
py::Ref get_field(InstanceState& state, std::string_view name);
// The same for the field at a position of field_order.
py::Ref get_field_at(InstanceState& state, std::size_t pos);

}  // namespace korvane::python
