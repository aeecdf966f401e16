/*
 * Creates the shapes that struct instances share, reusing one remembered on the matching struct
 * table entry; the destructor forgets it when the last reference goes.
 */
#include "python/schema/instance_shape.hpp"

namespace korvane::python {

InstanceShape::~InstanceShape() {
  // struct_map, which holds `def`, is still alive here.
  if (def && def->shape_cache.shape == this) def->shape_cache.shape = nullptr;
}

// An entry whose field count differs or whose names repeat is dropped, so its shape is never
// cached.
ShapeRef shape_of(const StructDef& def, const std::shared_ptr<const StructMap>& struct_map) {
  const StructDef* entry = find_struct(*struct_map, def.name);
  if (entry && (entry->fields.size() != def.fields.size() || !entry->field_index.names_unique()))
    entry = nullptr;
  if (entry && entry->shape_cache.shape) return ShapeRef(entry->shape_cache.shape);
  auto* shape = new InstanceShape{def.name, def.field_order, def.field_map, struct_map, entry};
  if (entry) entry->shape_cache.shape = shape;
  return ShapeRef(shape);
}

// Never cached, so each call makes a new shape.
ShapeRef bare_shape(std::string struct_name, std::shared_ptr<const FieldOrder> order,
                    std::shared_ptr<const StructMap> struct_map) {
  static const auto no_fields = std::make_shared<const FieldMap>();
  return ShapeRef(
      new InstanceShape{std::move(struct_name), std::move(order), no_fields, std::move(struct_map), nullptr});
}

}  // namespace korvane::python
