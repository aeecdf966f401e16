// ThriftParser: parses IDL text and answers questions about the last
// document parsed successfully.

#include "python/thrift_parser.hpp"

#include <optional>
#include <string>
#include <vector>

#include "parser/idl_files.hpp"
#include "parser/parser.hpp"
#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"
#include "python/classes/class_layer.hpp"
#include "python/schema/schema_objects.hpp"
#include "python/values/value_convert.hpp"

namespace korvane::python {
namespace {

using Document = std::optional<parser::ast::ThriftDocument>;

// The object's storage is an optional document. It stays empty until a parse succeeds, and each
// later successful parse replaces it whole. A failed parse raises before the assignment, so the
// previous document stays in place.
Document& document_of(PyObject* self) { return py::value_of<Document>(self); }

// Every query method reads the document through this check. Calling any of them before a
// successful parse therefore raises ValueError instead of answering from an empty document.
const parser::ast::ThriftDocument& require_document(PyObject* self) {
  const Document& doc = document_of(self);
  if (!doc) py::raise(PyExc_ValueError, "No document parsed yet");
  return *doc;
}

// The binder spec lists no parameters and requires zero, so any argument is refused; the new
// instance starts with no document.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded_object([&] {
    py::bind({"ThriftParser", {}, 0}, args, kwargs, nullptr);
    return py::make_instance(type, Document());
  });
}

// Parses IDL text held in memory. On failure the parser error's display text becomes a ValueError,
// and any earlier document is kept.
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

// Converts the optional include_dirs argument into filesystem path strings. An absent argument or
// None yields an empty vector, and each item goes through the same conversion as the path
// argument.
std::vector<std::string> fs_paths(PyObject* obj, const char* name) {
  std::vector<std::string> paths;
  if (!obj || obj == Py_None) return paths;
  // A single path is iterable too, character by character: refuse it.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyObject_HasAttrString(obj, "__fspath__"))
    py::raise_argument(name, PyExc_TypeError, "expected an iterable of paths, not a single path");
  // PyIter_Next returns null both when the iterator is exhausted and when it fails, so the
  // PyErr_Occurred check after the loop is what tells those two cases apart.
  py::Ref iterator = py::check(PyObject_GetIter(obj));
  while (py::Ref item = py::Ref::steal(PyIter_Next(iterator.get())))
    paths.push_back(py::arg_fs_path(item.get(), name));
  if (PyErr_Occurred()) py::throw_error_already_set();
  return paths;
}

// The surrogateescape handler keeps message bytes that are not valid UTF-8 as lone surrogates, so
// decoding the text does not itself fail.
py::Ref decode_os_text(const std::string& text) {
  return py::check(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
}

// An Invalid error becomes ValueError with its message. Every other kind becomes OSError carrying
// the error number, the message and the path decoded with the filesystem encoding.
[[noreturn]] void raise_load_error(const parser::LoadError& error) {
  if (error.kind == parser::LoadError::Kind::Invalid) {
    PyErr_SetObject(PyExc_ValueError, decode_os_text(error.message).get());
    py::throw_error_already_set();
  }
  py::Ref filename = py::check(
      PyUnicode_DecodeFSDefaultAndSize(error.path.data(), static_cast<Py_ssize_t>(error.path.size())));
  py::raise_os_error(error.error_number, error.message, filename.get());
}

PyObject* parse_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded_object([&] {
    PyObject* a[2] = {nullptr, nullptr};
    py::bind({"parse_file", {"path", "include_dirs"}, 1}, args, nargs, kwnames, a);
    const std::string path = py::arg_fs_path(a[0], "path");
    const std::vector<std::string> include_dirs = fs_paths(a[1], "include_dirs");
    // The result lives in an optional so it can be built inside the scope that drops the
    // interpreter lock and still be read after the lock is taken back.
    std::optional<Expected<parser::ast::ThriftDocument, parser::LoadError>> result;
    {
      py::GilRelease release;  // reading and parsing touch no Python object
      result.emplace(parser::load_idl_file(path, include_dirs));
    }
    // The load error is raised only after the lock is held again, because building the exception
    // creates Python objects.
    if (!*result) raise_load_error(result->error());
    document_of(self) = std::move(**result);
    return py::none();
  });
}

// A constant's value as plain Python data. Map keys that would be lists or
// dicts become tuples, so that every map converts.
py::Ref constant_to_py(const parser::ast::ThriftValue& value, bool key) {
  using VK = parser::ast::ThriftValue::Kind;
  // The key flag spreads downward so that anything nested inside a key is hashable too. For
  // example, the map constant {[1, 2]: "a"} becomes {(1, 2): "a"}, and a struct used as a key with
  // field x = 1 becomes (("x", 1),).
  switch (value.kind()) {
    case VK::Bool:
    case VK::Byte:
    case VK::I16:
    case VK::I32:
    case VK::I64:
    case VK::Double:
    case VK::String:
    case VK::Binary:
      return scalar_to_py(value);
    case VK::List:
    // Sets are also returned as lists, or as tuples inside keys, in the order for_each_element
    // visits them, not as Python sets.
    case VK::Set: {
      py::Ref list = py::check(PyList_New(0));
      value.for_each_element([&](const parser::ast::ThriftValue& item) {
        py::check_status(PyList_Append(list.get(), constant_to_py(item, key).get()));
      });
      return key ? py::check(PyList_AsTuple(list.get())) : list;
    }
    case VK::Map:
    case VK::Struct: {
      py::Ref pairs = py::check(PyList_New(0));
      py::Ref dict = py::check(PyDict_New());
      // Inside a key the entries collect as (key, value) pairs for a tuple; otherwise they fill
      // the dict, where a repeated key keeps its last value.
      const auto add = [&](py::Ref k, py::Ref v) {
        if (key)
          py::check_status(PyList_Append(pairs.get(), py::check(PyTuple_Pack(2, k.get(), v.get())).get()));
        else
          py::check_status(PyDict_SetItem(dict.get(), k.get(), v.get()));
      };
      if (value.kind() == VK::Map) {
        // Map keys are always converted as keys, whatever the outer flag says, while values follow
        // the outer flag.
        for (const auto& [k, v] : value.as_map()) add(constant_to_py(k, true), constant_to_py(v, key));
      } else {
        for (const auto& [name, v] : value.as_struct().fields) add(py::new_str(name), constant_to_py(v, key));
      }
      return key ? py::check(PyList_AsTuple(pairs.get())) : dict;
    }
  }
  // Reached only for a kind outside the cases above, and then yields None.
  return py::none();
}

// Maps each constant name to its converted value. If a name repeats, the later constant overwrites
// the earlier one in the dict.
PyObject* constants(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    py::Ref dict = py::check(PyDict_New());
    for (const auto& constant : require_document(self).constants)
      py::check_status(PyDict_SetItem(dict.get(), py::new_str(constant.name).get(),
                                      constant_to_py(constant.value, false).get()));
    return dict;
  });
}

// Lists the map's keys as str, in the map's own iteration order.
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

// Returns the include paths as the document stores them, as str.
PyObject* list_includes(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    const auto& includes = require_document(self).includes;
    py::Ref list = py::check(PyList_New(0));
    for (const auto& path : includes) py::check_status(PyList_Append(list.get(), py::new_str(path).get()));
    return list;
  });
}

// Maps each namespace scope to its name; a repeated scope keeps the last name seen.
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
  // Binds exactly one required argument, "name", then copies it into a std::string before passing
  // it to the callback.
  return py::guarded_object([&] {
    PyObject* a[1];
    py::bind({function, {"name"}, 1}, args, nargs, kwnames, a);
    std::string name(py::arg_str(a[0], "name"));
    return found(name);
  });
}

// Returns None for an unknown enum name; otherwise a dict mapping member names to int values.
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

// Builds the struct map for the whole document on every call before the lookup, and returns None
// when the name is absent.
PyObject* get_struct(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return lookup("get_struct", args, nargs, kwnames, [&](const std::string& name) {
    auto map = build_struct_map(&require_document(self));
    auto it = map->find(name);
    if (it == map->end()) return py::none();
    return new_thrift_struct(it->second);
  });
}

// Returns None for an unknown service; otherwise wraps the result of build_service for the
// declaration found.
PyObject* get_service(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return lookup("get_service", args, nargs, kwnames, [&](const std::string& name) {
    const auto& services = require_document(self).services;
    auto it = services.find(name);
    if (it == services.end()) return py::none();
    return new_thrift_service(build_service(it->second));
  });
}

// Methods that take arguments use the fastcall convention with keywords through as_cfunction. Each
// docstring opens with the "name($self, ...)\n--\n\n" form from which Python reads the text
// signature.
PyMethodDef methods[] = {
    {"parse", py::as_cfunction(&parse), METH_FASTCALL | METH_KEYWORDS, "parse($self, content)\n--\n\n"},
    {"parse_file", py::as_cfunction(&parse_file), METH_FASTCALL | METH_KEYWORDS,
     "parse_file($self, path, include_dirs=None)\n--\n\n"},
    {"constants", &constants, METH_NOARGS, "constants($self)\n--\n\n"},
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

// Deallocation goes through py::dealloc for the held Document, so the stored optional is destroyed
// together with the object.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::dealloc<Document>)},
    {Py_tp_methods, methods},
    {Py_tp_doc,
     const_cast<char*>("ThriftParser()\n--\n\nParses Thrift IDL text and describes what it declares.")},
    {0, nullptr},
};

// The instance size is that of a Holder around the optional document, and thrift_parser_type hands
// out the type object held by lazy.
PyType_Spec spec = {"korvane.ThriftParser", sizeof(py::Holder<Document>), 0, Py_TPFLAGS_DEFAULT, slots};
py::LazyType lazy(&spec);

}  // namespace

PyTypeObject* thrift_parser_type() { return lazy.get(); }

// A struct map from classes::loaded_struct_map wins if there is one. Otherwise the map is built
// from the parsed document, with null passed when nothing has been parsed yet.
std::shared_ptr<const StructMap> parser_struct_map(PyObject* parser) {
  if (auto loaded = classes::loaded_struct_map(parser)) return loaded;
  const Document& doc = document_of(parser);
  return build_struct_map(doc ? &*doc : nullptr);
}

// Points into the object's own storage, so what it shows changes when a later parse succeeds. It
// is null until the first successful parse.
const parser::ast::ThriftDocument* parser_document(PyObject* parser) {
  const Document& doc = document_of(parser);
  return doc ? &*doc : nullptr;
}

}  // namespace korvane::python
