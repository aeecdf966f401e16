#pragma once
// Plain JSON documents to Python objects and ThriftValues under declared
// types: the JSON protocol's own shape and the bare "payload" shape.

#include <memory>
#include <string_view>

#include "parser/ast.hpp"
#include "protocol/json_common.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

// The protocol's shape: structs keyed by field id with [type, value]
// members, containers with type names and counts. Scalars are lenient.
py::Ref json_value_to_py(const protocol::json::Json& node, const parser::ast::ThriftType& type,
                         const std::shared_ptr<const StructMap>& struct_map);

// Bare values; structs keyed by field name, with IDL defaults filled in.
parser::ast::ThriftValue json_payload_to_thrift_value(const parser::ast::ThriftType& type,
                                                      const protocol::json::Json& node,
                                                      const StructMap& struct_map);

// An integer, or a decimal string; ValueError "expected JSON integer".
std::int64_t json_i64(const protocol::json::Json& node);

// ThriftStruct.deserialize_with_protocol(data, JSON).
py::Ref deserialize_json_struct(const std::shared_ptr<const StructDef>& def, std::string_view data);

}  // namespace korvane::python
