#pragma once
// What every instance of one struct shares: its name, its field names and
// definitions, and the struct table its nested values are read with.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "python/schema/schema.hpp"

namespace korvane::python {

struct InstanceShape {
  std::string struct_name;
  std::shared_ptr<const FieldOrder> field_order;
  std::shared_ptr<const FieldMap> field_map;
  std::shared_ptr<const StructMap> struct_map;
  // With a schema whose field names are unique: the entry of struct_map
  // that has these fields, in this order (null otherwise). The shape is
  // remembered there while it lives.
  const StructDef* def = nullptr;
  mutable std::size_t references = 0;

  ~InstanceShape();
};

// An owning reference to a shape. Shapes are taken and let go only with the
// interpreter lock held, so the count needs no atomic operations; the
// reference is one pointer, which keeps every instance small.
class ShapeRef {
 public:
  ShapeRef() = default;
  explicit ShapeRef(const InstanceShape* shape) noexcept : shape_(shape) {
    if (shape_) ++shape_->references;
  }
  ShapeRef(const ShapeRef& other) noexcept : ShapeRef(other.shape_) {}
  ShapeRef(ShapeRef&& other) noexcept : shape_(std::exchange(other.shape_, nullptr)) {}
  ShapeRef& operator=(ShapeRef other) noexcept {
    std::swap(shape_, other.shape_);
    return *this;
  }
  ~ShapeRef() {
    if (shape_ && --shape_->references == 0) delete shape_;
  }

  const InstanceShape* operator->() const noexcept { return shape_; }
  const InstanceShape& operator*() const noexcept { return *shape_; }
  explicit operator bool() const noexcept { return shape_ != nullptr; }

 private:
  const InstanceShape* shape_ = nullptr;
};

// The shape of instances of `def` whose nested values use `struct_map`,
// shared by all of them while any lives.
ShapeRef shape_of(const StructDef& def, const std::shared_ptr<const StructMap>& struct_map);

// The shape of an instance without a schema whose fields are `order`;
// nested values use `struct_map`.
ShapeRef bare_shape(std::string struct_name, std::shared_ptr<const FieldOrder> order,
                    std::shared_ptr<const StructMap> struct_map = empty_struct_map());

}  // namespace korvane::python
