// What load() is made of: a description of a parsed file for the module
// builder and the stub generator, the classes and constants of the module,
// and serialize/deserialize with the classes.

#include <algorithm>
#include <string>
#include <vector>

#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/deferred_release.hpp"
#include "python/boundary/object.hpp"
#include "python/classes/class_layer.hpp"
#include "python/thrift_parser.hpp"
#include "python/values/struct_methods.hpp"
#include "python/values/value_convert.hpp"

namespace korvane::python::classes {
namespace {

using parser::ast::ThriftDocument;
using parser::ast::ThriftField;
using parser::ast::ThriftType;

// What clients and servers of a loaded module hold: its struct table with
// the classes the table's entries name, so that one that outlives the
// module still decodes into live classes.
struct Loaded {
  std::shared_ptr<const StructMap> map;
  py::SharedRef classes;
};

// Which parser belongs to which loaded module, for set_parser(): the
// module's struct table and a weak reference to the table of its classes,
// which each class holds. An entry holds its parser, so that the address
// is not reused while the entry stands; it goes at the next load after
// the classes have gone.
struct Registered {
  py::Ref parser;
  py::Ref classes;
  std::shared_ptr<const StructMap> map;
};
std::vector<Registered>& registry() {
  static auto* all = new std::vector<Registered>();  // never destroyed: outlives the interpreter
  return *all;
}

// The classes of an entry, or nullptr once they have gone.
PyObject* live_classes(const Registered& r) {
  PyObject* classes = PyWeakref_GetObject(r.classes.get());
  return classes == Py_None ? nullptr : classes;
}

const ThriftDocument& document(PyObject* parser) {
  py::arg_instance(parser, "parser", thrift_parser_type(), "ThriftParser");
  const ThriftDocument* doc = parser_document(parser);
  if (!doc) py::raise(PyExc_ValueError, "No document parsed yet");
  return *doc;
}

template <class Map>
std::vector<std::string> sorted_keys(const Map& map) {
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// "i32", ("list", T), ("set", T), ("map", K, V), ("struct", name),
// ("enum", name), "void".
py::Ref describe_type(const ThriftType& type, const ThriftDocument& doc) {
  using K = ThriftType::Kind;
  switch (type.kind()) {
    case K::Bool:
      return py::new_str("bool");
    case K::Byte:
      return py::new_str("byte");
    case K::I16:
      return py::new_str("i16");
    case K::I32:
      return py::new_str("i32");
    case K::I64:
      return py::new_str("i64");
    case K::Double:
      return py::new_str("double");
    case K::String:
      return py::new_str("string");
    case K::Binary:
      return py::new_str("binary");
    case K::List:
    case K::Set: {
      py::Ref element = describe_type(type.element(), doc);
      return py::check(Py_BuildValue("(sO)", type.is(K::List) ? "list" : "set", element.get()));
    }
    case K::Map: {
      py::Ref key = describe_type(type.key(), doc), value = describe_type(type.value(), doc);
      return py::check(Py_BuildValue("(sOO)", "map", key.get(), value.get()));
    }
    case K::Struct:
      if (doc.enums.contains(type.name()))
        return py::check(Py_BuildValue("(ss)", "enum", type.name().c_str()));
      if (type.name() == "void" && !doc.structs.contains("void")) return py::new_str("void");
      return py::check(Py_BuildValue("(ss)", "struct", type.name().c_str()));
  }
  return py::none();
}

const ThriftType& declared_type(const ThriftField& field) {
  return field.enum_type ? *field.enum_type : field.field_type;
}

// [(id, name, type, required, has_default), ...]
py::Ref describe_fields(const std::vector<ThriftField>& fields, const ThriftDocument& doc) {
  py::Ref list = py::check(PyList_New(0));
  for (const ThriftField& f : fields) {
    py::Ref type = describe_type(declared_type(f), doc);
    py::Ref entry = py::check(Py_BuildValue("(isONN)", static_cast<int>(f.id), f.name.c_str(), type.get(),
                                            py::new_bool(f.required).release(),
                                            py::new_bool(f.default_value.has_value()).release()));
    py::check_status(PyList_Append(list.get(), entry.get()));
  }
  return list;
}

const char* kind_name(parser::ast::ThriftStruct::Kind kind) {
  using SK = parser::ast::ThriftStruct::Kind;
  return kind == SK::Union ? "union" : kind == SK::Exception ? "exception" : "struct";
}

PyObject* describe(PyObject*, PyObject* parser) {
  return py::guarded_object([&] {
    const ThriftDocument& doc = document(parser);
    py::Ref structs = py::check(PyDict_New()), enums = py::check(PyDict_New());
    py::Ref services = py::check(PyDict_New()), constants = py::check(PyList_New(0));
    for (const auto& key : sorted_keys(doc.structs)) {
      const auto& st = doc.structs.at(key);
      py::Ref fields = describe_fields(st.fields, doc);
      py::Ref entry = py::check(Py_BuildValue("(sO)", kind_name(st.kind), fields.get()));
      py::check_status(PyDict_SetItemString(structs.get(), key.c_str(), entry.get()));
    }
    for (const auto& key : sorted_keys(doc.enums)) {
      const auto& values = doc.enums.at(key).values;
      std::vector<std::pair<std::int32_t, std::string>> members;
      for (const auto& [name, value] : values) members.emplace_back(value, name);
      std::sort(members.begin(), members.end());
      py::Ref list = py::check(PyList_New(0));
      for (const auto& [value, name] : members) {
        py::Ref pair = py::check(Py_BuildValue("(si)", name.c_str(), static_cast<int>(value)));
        py::check_status(PyList_Append(list.get(), pair.get()));
      }
      py::check_status(PyDict_SetItemString(enums.get(), key.c_str(), list.get()));
    }
    for (const auto& key : sorted_keys(doc.services)) {
      py::Ref methods = py::check(PyList_New(0));
      for (const auto& m : doc.services.at(key).methods) {
        py::Ref result = describe_type(m.enum_return_type ? *m.enum_return_type : m.return_type, doc);
        py::Ref arguments = describe_fields(m.arguments, doc), throws = describe_fields(m.exceptions, doc);
        py::Ref entry = py::check(Py_BuildValue("(sNOOO)", m.name.c_str(), py::new_bool(m.oneway).release(),
                                                result.get(), arguments.get(), throws.get()));
        py::check_status(PyList_Append(methods.get(), entry.get()));
      }
      py::check_status(PyDict_SetItemString(services.get(), key.c_str(), methods.get()));
    }
    for (const auto& c : doc.constants) {
      py::Ref type = describe_type(c.enum_type ? *c.enum_type : c.type, doc);
      py::Ref entry = py::check(Py_BuildValue("(sO)", c.name.c_str(), type.get()));
      py::check_status(PyList_Append(constants.get(), entry.get()));
    }
    return py::check(Py_BuildValue("{sOsOsOsO}", "structs", structs.get(), "enums", enums.get(), "services",
                                   services.get(), "constants", constants.get()));
  });
}

std::string prefix_of(const std::string& key) {
  const auto dot = key.rfind('.');
  return dot == std::string::npos ? std::string() : key.substr(0, dot);
}
std::string short_name(const std::string& key) {
  const auto dot = key.rfind('.');
  return dot == std::string::npos ? key : key.substr(dot + 1);
}

// _build(parser, modules, enums, classes) -> (classes, constants):
// `modules` maps an include prefix ("" for the file itself) to a module
// name, `enums` a qualified enum name to its class; the classes are put in
// `classes`, an empty dict that takes weak references.
PyObject* build(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[4];
    py::bind({"_build", {"parser", "modules", "enums", "classes"}, 4}, args, nargs, kwnames, a);
    const ThriftDocument& doc = document(a[0]);
    PyObject* modules = py::arg_dict(a[1], "modules");
    PyObject* enum_classes = py::arg_dict(a[2], "enums");
    py::Ref classes = py::Ref::borrow(py::arg_dict(a[3], "classes"));

    auto enums = std::make_shared<EnumTable>();
    py::Ref enums_held = py::check(PyList_New(0));
    for_each_dict_item(enum_classes, [&](PyObject* name, PyObject* cls) {
      py::Ref members = py::check(PyObject_GetAttrString(cls, "_value2member_map_"));
      py::check_status(PyList_Append(enums_held.get(), cls));
      py::check_status(PyList_Append(enums_held.get(), members.get()));
      (*enums)[std::string(py::as_utf8(name))] = EnumClass{cls, members.get()};
    });

    std::shared_ptr<const StructMap> map = build_struct_map(&doc);
    for (const auto& key : sorted_keys(doc.structs)) {
      const StructDef* def = find_struct(*map, key);
      if (!def) continue;
      PyObject* module = PyDict_GetItemString(modules, prefix_of(key).c_str());
      if (!module) py::raise(PyExc_KeyError, "no module for '" + key + "'");
      py::Ref cls = make_class(map, *def, doc.structs.at(key).kind, std::string(py::as_utf8(module)),
                               short_name(key), enums);
      py::check_status(PyDict_SetItemString(classes.get(), key.c_str(), cls.get()));
      // The class keeps the enums its fields show, which its table borrows.
      py::check_status(PyObject_SetAttrString(cls.get(), "__korvane_enums__", enums_held.get()));
    }
    // Every entry, aliases and the table the entries share included, finds
    // the class of the struct it copies.
    auto tie = [&](const StructMap& table) {
      for (const auto& [key, entry] : table)
        entry->python_class = PyDict_GetItemString(classes.get(), entry->name.c_str());
    };
    tie(*map);
    if (!map->empty()) tie(*map->begin()->second->struct_map);
    // Each class keeps the others, which its instances decode into.
    for_each_dict_item(classes.get(), [&](PyObject*, PyObject* cls) {
      py::check_status(PyObject_SetAttrString(cls, "__korvane_classes__", classes.get()));
    });
    std::erase_if(registry(), [](const Registered& r) { return !live_classes(r); });
    registry().push_back({py::Ref::borrow(a[0]), py::check(PyWeakref_NewRef(classes.get(), nullptr)), map});

    py::Ref constants = py::check(PyDict_New());
    for (const auto& c : doc.constants) {
      py::Ref value = thrift_value_to_py(c.value, map);
      value = python_form(value, c.enum_type ? *c.enum_type : c.type, *enums);
      py::check_status(PyDict_SetItemString(constants.get(), c.name.c_str(), value.get()));
    }
    return py::check(Py_BuildValue("(OO)", classes.get(), constants.get()));
  });
}

PyObject* serialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[2];
    py::bind({"serialize", {"obj", "protocol"}, 1}, args, nargs, kwnames, a);
    const auto* def = class_def(Py_TYPE(a[0]));
    if (!def)
      py::raise(PyExc_TypeError, std::string("serialize() takes an instance of a loaded class, not '") +
                                     py::type_name(a[0]) + "'");
    auto protocol = a[1] ? protocol_type_arg(a[1], "protocol") : protocol::ProtocolType::Binary;
    return serialize_struct(**def, a[0], protocol);
  });
}

PyObject* deserialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[3];
    py::bind({"deserialize", {"cls", "data", "protocol"}, 2}, args, nargs, kwnames, a);
    if (!PyType_Check(a[0]) || !class_def(reinterpret_cast<PyTypeObject*>(a[0])))
      py::raise_argument("cls", PyExc_TypeError, "a class of a loaded module is needed");
    const auto& def = *class_def(reinterpret_cast<PyTypeObject*>(a[0]));
    auto protocol = a[2] ? protocol_type_arg(a[2], "protocol") : protocol::ProtocolType::Binary;
    return deserialize_struct(def, a[1], py::arg_bytes(a[1], "data"), protocol);
  });
}

}  // namespace

std::shared_ptr<const StructMap> loaded_struct_map(PyObject* parser) {
  for (const Registered& r : registry()) {
    if (r.parser.get() != parser) continue;
    PyObject* classes = live_classes(r);
    if (!classes) continue;
    auto loaded = std::make_shared<const Loaded>(Loaded{r.map, py::SharedRef(py::Ref::borrow(classes))});
    return std::shared_ptr<const StructMap>(loaded, loaded->map.get());
  }
  return nullptr;
}

PyMethodDef functions[] = {
    {"serialize", py::as_cfunction(&serialize), METH_FASTCALL | METH_KEYWORDS,
     "serialize(obj, protocol=ProtocolType.Binary)\n--\n\n"
     "Encode an instance of a loaded module's class as bytes."},
    {"deserialize", py::as_cfunction(&deserialize), METH_FASTCALL | METH_KEYWORDS,
     "deserialize(cls, data, protocol=ProtocolType.Binary)\n--\n\n"
     "Decode bytes into an instance of `cls`, a loaded module's class."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef layer_helpers[] = {
    {"_describe", &describe, METH_O, nullptr},
    {"_build", py::as_cfunction(&build), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace korvane::python::classes
