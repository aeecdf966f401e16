/*
 * Builds the InstanceShape that instances of one struct share. shape_of reuses the shape cached in
 * the definition's weak pointer while its struct table matches; otherwise it makes and caches a
 * new one. bare_shape makes an uncached shape for schema-less instances.
 */
#include "python/types/instance_shape.hpp"

namespace korvane::python {

std::shared_ptr<const InstanceShape> shape_of(const StructDef& def,
                                              const std::shared_ptr<const StructMap>& struct_map) {
  // The cache is weak, so a shape lives only while some instance holds it. A shape made for
  // another struct table is overwritten below, not reused.
  if (auto cached = def.shape.lock(); cached && cached->struct_map == struct_map) return cached;
  const StructDef* entry = find_struct(*struct_map, def.name);
  // The table's entry is linked only when it has as many fields as def and unique names. Otherwise
  // the shape's def stays null.
  if (entry && (entry->fields.size() != def.fields.size() || !entry->field_index.names_unique()))
    entry = nullptr;
  auto shape = std::make_shared<const InstanceShape>(
      InstanceShape{def.name, def.field_order, def.field_map, struct_map, entry});
  def.shape = shape;
  return shape;
}

std::shared_ptr<const InstanceShape> bare_shape(std::string struct_name,
                                                std::shared_ptr<const FieldOrder> order) {
  // Made on first call and shared by every bare shape.
  static const auto no_fields = std::make_shared<const FieldMap>();
  return std::make_shared<const InstanceShape>(
      InstanceShape{std::move(struct_name), std::move(order), no_fields, empty_struct_map(), nullptr});
}

}  // namespace korvane::python
