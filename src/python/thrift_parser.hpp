#pragma once

#include <memory>

#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

// The struct table of a ThriftParser's current document (empty without one).
// `parser` must already be checked to be a ThriftParser.
std::shared_ptr<const StructMap> parser_struct_map(PyObject* parser);
// The parser's current document, or nullptr. `parser` as above.
const parser::ast::ThriftDocument* parser_document(PyObject* parser);

}  // namespace korvane::python
