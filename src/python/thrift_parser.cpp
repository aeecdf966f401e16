// ThriftParser: parses IDL text and answers questions about the last
// document parsed successfully.

#include "python/thrift_parser.hpp"

#include <optional>

#include "parser/parser.hpp"
#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/object.hpp"
#include "python/types/schema_objects.hpp"

namespace korvane::python {
namespace {

using Document = std::optional<parser::ast::ThriftDocument>;

Document& document_of(PyObject* self) { return py::value_of<Document>(self); }

const parser::ast::ThriftDocument& require_document(PyObject* self) {
  const Document& doc = document_of(self);
  if (!doc) py::raise(PyExc_ValueError, "No document parsed yet");
  return *doc;
}

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded_object([&] {
    py::bind({"ThriftParser", {}, 0}, args, kwargs, nullptr);
    return py::make_instance(type, Document());
  });
}

PyObject* parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::bind({"parse", {"content"}, 1}, args, nargs, kwnames, a);
    std::string_view content = py::arg_str(a[0], "content");
    auto result = parser::parse_document(content);
    if (!result) py::raise(PyExc_ValueError, "Parse error: " + result.error().display());
    document_of(self) = std::move(*result);
    return py::none();
  });
}

template <class Map>
py::Ref key_list(const Map& map) {
  py::Ref list = py::check(PyList_New(0));
  for (const auto& entry : map) py::check_status(PyList_Append(list.get(), py::new_str(entry.first).get()));
  return list;
}

PyObject* list_structs(PyObject* self, PyObject*) {
  return py::guarded_object([&] { return key_list(require_document(self).structs); });
}
PyObject* list_services(PyObject* self, PyObject*) {
  return py::guarded_object([&] { return key_list(require_document(self).services); });
}
PyObject* list_enums(PyObject* self, PyObject*) {
  return py::guarded_object([&] { return key_list(require_document(self).enums); });
}

PyObject* list_includes(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    const auto& includes = require_document(self).includes;
    py::Ref list = py::check(PyList_New(0));
    for (const auto& path : includes) py::check_status(PyList_Append(list.get(), py::new_str(path).get()));
    return list;
  });
}

PyObject* namespaces(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    py::Ref dict = py::check(PyDict_New());
    for (const auto& [scope, name] : require_document(self).namespaces)
      py::check_status(PyDict_SetItem(dict.get(), py::new_str(scope).get(), py::new_str(name).get()));
    return dict;
  });
}

// Shared shape of the by-name lookups: get_enum, get_struct, get_service.
template <class F>
PyObject* lookup(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 F&& found) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::bind({function, {"name"}, 1}, args, nargs, kwnames, a);
    std::string name(py::arg_str(a[0], "name"));
    return found(name);
  });
}

PyObject* get_enum(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return lookup("get_enum", args, nargs, kwnames, [&](const std::string& name) {
    const auto& enums = require_document(self).enums;
    auto it = enums.find(name);
    if (it == enums.end()) return py::none();
    py::Ref dict = py::check(PyDict_New());
    for (const auto& [member, value] : it->second.values)
      py::check_status(
          PyDict_SetItem(dict.get(), py::new_str(member).get(), py::check(PyLong_FromLong(value)).get()));
    return dict;
  });
}

PyObject* get_struct(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return lookup("get_struct", args, nargs, kwnames, [&](const std::string& name) {
    auto map = build_struct_map(&require_document(self));
    auto it = map->find(name);
    if (it == map->end()) return py::none();
    return new_thrift_struct(it->second);
  });
}

PyObject* get_service(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return lookup("get_service", args, nargs, kwnames, [&](const std::string& name) {
    const auto& services = require_document(self).services;
    auto it = services.find(name);
    if (it == services.end()) return py::none();
    return new_thrift_service(build_service(it->second));
  });
}

PyMethodDef methods[] = {
    {"parse", py::as_cfunction(&parse), METH_FASTCALL | METH_KEYWORDS, "parse($self, content)\n--\n\n"},
    {"list_structs", &list_structs, METH_NOARGS, "list_structs($self)\n--\n\n"},
    {"list_services", &list_services, METH_NOARGS, "list_services($self)\n--\n\n"},
    {"list_includes", &list_includes, METH_NOARGS, "list_includes($self)\n--\n\n"},
    {"namespaces", &namespaces, METH_NOARGS, "namespaces($self)\n--\n\n"},
    {"list_enums", &list_enums, METH_NOARGS, "list_enums($self)\n--\n\n"},
    {"get_enum", py::as_cfunction(&get_enum), METH_FASTCALL | METH_KEYWORDS, "get_enum($self, name)\n--\n\n"},
    {"get_struct", py::as_cfunction(&get_struct), METH_FASTCALL | METH_KEYWORDS,
     "get_struct($self, name)\n--\n\n"},
    {"get_service", py::as_cfunction(&get_service), METH_FASTCALL | METH_KEYWORDS,
     "get_service($self, name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<Document>)},
    {Py_tp_methods, methods},
    {Py_tp_doc,
     const_cast<char*>("ThriftParser()\n--\n\nParses Thrift IDL text and describes what it declares.")},
    {0, nullptr},
};

PyType_Spec spec = {"korvane.ThriftParser", sizeof(py::Holder<Document>), 0, Py_TPFLAGS_DEFAULT, slots};
py::LazyType lazy(&spec);

}  // namespace

PyTypeObject* thrift_parser_type() { return lazy.get(); }

std::shared_ptr<const StructMap> parser_struct_map(PyObject* parser) {
  const Document& doc = document_of(parser);
  return build_struct_map(doc ? &*doc : nullptr);
}

}  // namespace korvane::python
