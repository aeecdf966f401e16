#pragma once
// Classes made at run time from a loaded IDL file: one per struct, union and
// exception. Instances of struct and union classes are ThriftStructInstances
// of a class of their own; an exception class derives from Exception and
// keeps its fields in a ThriftStructInstance it holds.

#include <memory>
#include <string>
#include <unordered_map>

#include "parser/ast.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

struct InstanceState;

namespace classes {

// The enum classes of a loaded file by qualified name, and each one's
// value-to-member dict. Borrowed: each class of the file holds them, where
// the garbage collector sees it.
struct EnumClass {
  PyObject* cls;
  PyObject* members_by_value;
};
using EnumTable = std::unordered_map<std::string, EnumClass>;

// Where the core meets the classes: decoded instances of a struct with a
// class become instances of that class, and exception instances count as
// struct instances to the writers.
py::Ref new_class_instance(InstanceState state);
bool is_exception_value(PyObject* obj);
InstanceState& exception_state(PyObject* obj);

// The base of the struct and union classes (not exported).
PyTypeObject* struct_base_type();

// Makes the class for `def` (an entry of `map` named by its own name), with
// __module__ `module` and __name__ `name`, and ties the entries of `map`
// (and of the table its entries share) to it.
py::Ref make_class(const std::shared_ptr<const StructMap>& map, const StructDef& def,
                   parser::ast::ThriftStruct::Kind kind, const std::string& module, const std::string& name,
                   std::shared_ptr<const EnumTable> enums);

// The definition behind a loaded class (nullptr for any other type).
const std::shared_ptr<const StructDef>* class_def(PyTypeObject* type);

// A value as a loaded module shows it: sets as Python sets when their
// elements hash, enum values as members. `declared` names the enums.
py::Ref python_form(py::Ref value, const parser::ast::ThriftType& declared, const EnumTable& enums);

// The module's functions: serialize and deserialize.
extern PyMethodDef functions[];
// What load() is made of, seen only by the layer's Python part.
extern PyMethodDef layer_helpers[];

// The struct table a loaded module's parser hands to clients and servers,
// whose entries know their classes (nullptr for any other parser).
std::shared_ptr<const StructMap> loaded_struct_map(PyObject* parser);

}  // namespace classes
}  // namespace korvane::python
