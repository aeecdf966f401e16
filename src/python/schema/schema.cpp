#include "python/schema/schema.hpp"

#include "parser/idl_files.hpp"

namespace korvane::python {
namespace {

constexpr int kDenseLimit = 256;

StructDef make_struct(const parser::ast::ThriftStruct& s) {
  StructDef def;
  def.name = s.name;
  def.fields = s.fields;
  def.field_index = FieldIndex(s.fields);
  auto field_map = std::make_shared<FieldMap>();
  auto field_order = std::make_shared<FieldOrder>();
  field_order->reserve(s.fields.size());
  for (const auto& f : s.fields) {
    (*field_map)[f.name] = f;
    field_order->push_back(f.name);
  }
  def.field_map = std::move(field_map);
  def.field_order = std::move(field_order);
  return def;
}

}  // namespace

FieldIndex::FieldIndex(const std::vector<parser::ast::ThriftField>& fields) : count_(fields.size()) {
  for (std::size_t i = 0; i < fields.size() && names_unique_; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (fields[i].name == fields[j].name) {
        names_unique_ = false;
        break;
      }
  for (std::size_t pos = 0; pos < fields.size(); ++pos) {
    std::int16_t id = fields[pos].id;
    if (id >= 0 && id < kDenseLimit) {
      if (dense_.size() <= static_cast<std::size_t>(id)) dense_.resize(static_cast<std::size_t>(id) + 1, -1);
      dense_[static_cast<std::size_t>(id)] = static_cast<int>(pos);
      continue;
    }
    bool replaced = false;
    for (auto& [key, p] : sparse_)
      if (key == id) {
        p = static_cast<int>(pos);
        replaced = true;
      }
    if (!replaced) sparse_.emplace_back(id, static_cast<int>(pos));
  }
}

const parser::ast::ThriftField* StructDef::field_named(std::string_view wanted) const {
  for (const auto& f : fields)
    if (f.name == wanted) return &f;
  return nullptr;
}

std::shared_ptr<const StructMap> build_struct_map(const parser::ast::ThriftDocument* document) {
  if (!document) return empty_struct_map();

  // First table: every struct by name, with empty struct maps of their own.
  auto first = std::make_shared<StructMap>();
  for (const auto& [name, s] : document->structs)
    (*first)[name] = std::make_shared<const StructDef>(make_struct(s));

  // Include aliases: "shared.Point" for every include "…/shared.thrift". An
  // existing key is never replaced and an alias is never aliased again. Only
  // the root file's structs have plain names: an included file's own
  // definitions already are in the table under their qualified names.
  std::vector<std::pair<std::string, std::shared_ptr<const StructDef>>> plain;
  for (const auto& entry : *first)
    if (entry.first.find('.') == std::string::npos) plain.push_back(entry);
  for (const auto& path : document->includes) {
    std::string prefix = parser::include_name(path) + ".";
    for (const auto& [name, def] : plain) {
      // Nor where the included file has an enum or service of that name.
      std::string key = prefix + name;
      if (document->enums.contains(key) || document->services.contains(key)) continue;
      first->try_emplace(std::move(key), def);
    }
  }

  // Final table: copies that carry the first table as their struct map.
  std::shared_ptr<const StructMap> shared_first = first;
  auto final_map = std::make_shared<StructMap>();
  for (const auto& [key, def] : *shared_first) {
    auto copy = std::make_shared<StructDef>(*def);
    copy->struct_map = shared_first;
    (*final_map)[key] = std::move(copy);
  }
  return final_map;
}

std::shared_ptr<const ServiceDef> build_service(const parser::ast::ThriftService& service) {
  auto def = std::make_shared<ServiceDef>();
  def->name = service.name;
  for (const auto& m : service.methods) {
    auto method = std::make_shared<MethodDef>();
    method->name = m.name;
    method->arguments = m.arguments;
    method->exceptions = m.exceptions;
    method->return_type = m.return_type;
    method->argument_index = FieldIndex(m.arguments);
    method->oneway = m.oneway;
    def->methods.push_back(std::move(method));
  }
  return def;
}

}  // namespace korvane::python
