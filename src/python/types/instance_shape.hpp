#pragma once
// What every instance of one struct shares: its name, its field names and
// definitions, and the struct table its nested values are read with.

#include <memory>
#include <string>

#include "python/types/schema.hpp"

namespace korvane::python {

struct InstanceShape {
  std::string struct_name;
  std::shared_ptr<const FieldOrder> field_order;
  std::shared_ptr<const FieldMap> field_map;
  std::shared_ptr<const StructMap> struct_map;
  // With a schema whose field names are unique: the entry of struct_map
  // that has these fields, in this order (null otherwise).
  const StructDef* def = nullptr;
};

// The shape of instances of `def` whose nested values use `struct_map`,
// shared by all of them while any lives. The interpreter lock is held.
std::shared_ptr<const InstanceShape> shape_of(const StructDef& def,
                                              const std::shared_ptr<const StructMap>& struct_map);

// The shape of an instance without a schema: its fields are these names.
std::shared_ptr<const InstanceShape> bare_shape(std::string struct_name,
                                                std::shared_ptr<const FieldOrder> order);

}  // namespace korvane::python
