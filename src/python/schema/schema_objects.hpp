#pragma once
// Read-only Python views of the schema: ThriftStruct, ThriftField,
// PyThriftService and PyThriftMethod. Each holds shared immutable data.

#include <memory>
#include <string>
#include <vector>

#include "parser/ast.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

py::Ref new_thrift_struct(std::shared_ptr<const StructDef> def);
py::Ref new_thrift_field(const parser::ast::ThriftField& field);
py::Ref new_thrift_service(std::shared_ptr<const ServiceDef> def);
py::Ref new_thrift_method(std::shared_ptr<const MethodDef> def);

// The data behind an object already checked to be of the right class.
const std::shared_ptr<const StructDef>& struct_def_of(PyObject* thrift_struct);
const std::shared_ptr<const ServiceDef>& service_def_of(PyObject* service);

// A process-wide interned str for a field name (borrowed, never freed).
PyObject* interned_name(const std::string& name);
// The interned names of `fields`, cached in `cache` on first use.
PyObject* const* cache_name_objects(const std::vector<parser::ast::ThriftField>& fields,
                                    const PythonNames& cache);
inline PyObject* const* name_objects(const std::vector<parser::ast::ThriftField>& fields,
                                     const PythonNames& cache) {
  if (cache.objects.size() == fields.size()) [[likely]]
    return reinterpret_cast<PyObject* const*>(cache.objects.data());
  return cache_name_objects(fields, cache);
}

// A list of new ThriftField objects.
py::Ref new_field_list(const std::vector<parser::ast::ThriftField>& fields);

}  // namespace korvane::python
