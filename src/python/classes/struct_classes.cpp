// The classes of a loaded module. A struct or union class derives from a
// native base that shares ThriftStructInstance's layout, so its instances
// decode, encode and read lazily exactly as the core's do; each field is a
// descriptor of the class. An exception class derives from Exception and
// holds its fields in a ThriftStructInstance kept in a slot.

#include <string>
#include <utility>
#include <vector>

#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/error_path.hpp"
#include "python/boundary/object.hpp"
#include "python/classes/class_layer.hpp"
#include "python/schema/schema_objects.hpp"
#include "python/values/struct_instance.hpp"
#include "python/values/value_convert.hpp"

namespace korvane::python::classes {
namespace {

using parser::ast::ThriftField;
using parser::ast::ThriftType;
using Kind = parser::ast::ThriftStruct::Kind;

struct ClassInfo;

// One per declared field, in declaration order; pos indexes both def.fields and the instance's
// stores. Its address is the closure of that field's getset descriptors, so the fields vector must
// never move once those descriptors exist.
struct FieldInfo {
  const ClassInfo* owner;
  std::size_t pos;
  const ThriftField* field;
  // The field's enum_type when it has one, else its field_type; python_form uses this to find enum
  // members.
  const ThriftType* declared;  // enums named
  bool python_form;            // holds a set or an enum somewhere
};

// Lives in a capsule in the class's own dict under __korvane_class__ and is deleted by free_info
// when that capsule goes. Holding map keeps def, which points into that table, alive.
struct ClassInfo {
  std::shared_ptr<const StructMap> map;  // holds def
  // The entry of map whose pointer equals def; it stays empty if no entry matches, and class_def
  // hands out its address.
  std::shared_ptr<const StructDef> def_ref;
  const StructDef* def;
  std::shared_ptr<const EnumTable> enums;
  Kind kind;
  std::string name;
  PyTypeObject* cls = nullptr;
  Py_ssize_t value_offset = 0;  // exceptions: the slot holding the instance
  std::vector<FieldInfo> fields;
  // Ends with an all-null entry; each entry's name points into a field's name or into aliases, so
  // neither vector may reallocate after the entries are made.
  std::vector<PyGetSetDef> getsets;
  std::vector<std::string> aliases;  // names of the getsets that spell a keyword field
};

// info_of accepts a __korvane_class__ attribute only if it is a capsule of this name, so an
// unrelated attribute of that name reads as "not a loaded class".
constexpr const char* kCapsuleName = "korvane.class";
constexpr const char* kValueSlot = "_korvane_value";

PyObject* class_key() {
  // Interned once and kept for the process, so the same object serves as the namespace key in
  // make_class and as the lookup key here.
  static PyObject* key = PyUnicode_InternFromString("__korvane_class__");
  return key;
}

const ClassInfo* info_of(PyTypeObject* type) {
  // _PyType_Lookup walks the MRO and returns a borrowed reference without setting an error, so a
  // Python subclass of a loaded class finds the same info.
  PyObject* capsule = _PyType_Lookup(type, class_key());
  if (!capsule || !PyCapsule_IsValid(capsule, kCapsuleName)) return nullptr;
  return static_cast<const ClassInfo*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// True when a value of this type needs python_form: any set, or an enum anywhere inside. Example:
// list<set<i32>> gives true, map<string, i32> gives false, and list<Color> gives true only if
// Color is in the enum table.
bool needs_form(const ThriftType& type, const EnumTable& enums) {
  switch (type.kind()) {
    case ThriftType::Kind::Set:
      return true;
    case ThriftType::Kind::List:
      return needs_form(type.element(), enums);
    case ThriftType::Kind::Map:
      return needs_form(type.key(), enums) || needs_form(type.value(), enums);
    case ThriftType::Kind::Struct:
      return enums.contains(type.name());
    default:
      return false;
  }
}

// A field named like a Python keyword ("from") is also spelt with a
// trailing underscore ("from_"), as keyword argument and attribute, unless
// another field has that name.
bool is_python_keyword(std::string_view name) {
  // Only hard keywords are listed; soft keywords such as match or case get no underscore alias.
  static constexpr std::string_view keywords[] = {
      "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
      "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
      "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
      "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};
  for (std::string_view k : keywords)
    if (k == name) return true;
  return false;
}

bool has_field(const StructDef& def, std::string_view name) {
  for (const ThriftField& f : def.fields)
    if (f.name == name) return true;
  return false;
}

// --- the instance behind an object ------------------------------------------

PyObject*& value_slot(PyObject* self, const ClassInfo& info) {
  // A reference, so callers can both read the held instance and put a new one in place.
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + info.value_offset);
}

// An exception made without __init__ (Exc.__new__(Exc)) gets its defaults
// on first use.
InstanceState& held_state(PyObject* self, const ClassInfo& info) {
  PyObject*& slot = value_slot(self, info);
  // A null slot means __init__ never ran; the defaults are built once and stay in the slot.
  if (!slot)
    slot = py::make_instance(thrift_struct_instance_type(), instance_with_defaults(*info.def)).release();
  return instance_state(slot);
}

InstanceState& state_for(PyObject* self, const ClassInfo& info) {
  // equal, repr_of, reduce and validate_instance get objects from outside, so the type is checked
  // here rather than trusted.
  if (!PyObject_TypeCheck(self, info.cls))
    py::raise(PyExc_TypeError, "descriptor for '" + info.name + "' objects doesn't apply to a '" +
                                   py::type_name(self) + "' object");
  return info.kind == Kind::Exception ? held_state(self, info) : instance_state(self);
}

// --- values as the module shows them ----------------------------------------

// Values that JSON decoding or an assignment put in place are shown the
// same way as those read from the input: the first read converts them.
py::Ref read_field(InstanceState& state, const FieldInfo& f) {
  py::Ref value;
  // A cached Python object is returned as is for a field with no sets or enums, the common case.
  if (PyObject* cached = state.stores.py_at(f.pos)) {
    if (!f.python_form) [[likely]]
      return py::Ref::borrow(cached);
    value = py::Ref::borrow(cached);
  } else {
    value = get_field_at(state, f.pos);
  }
  // None is how an unset field reads, and it is never converted.
  if (!f.python_form || value.get() == Py_None) return value;
  py::Ref shown = python_form(value, *f.declared, *f.owner->enums);
  // The converted form replaces the cache only if the cache still holds the value just converted,
  // since hashing set elements can run Python code that stores into the field. Example: a cached 1
  // for an enum field becomes Color.RED and is stored; the next read passes Color.RED through
  // python_form unchanged, because it is not an exact int.
  if (shown.get() != value.get() && state.stores.py_at(f.pos) == value.get())
    state.stores.py_set(f.pos, shown, state.field_count());
  return shown;
}

// --- checked assignment -------------------------------------------------------

void check_value(PyObject* value, const ThriftType& type, const StructMap& map, ErrorPath& path);

// Calls each(item, index) for every element, holding a reference to the item during the call;
// lists and tuples are indexed directly, with the size re-read each step, and any other iterable
// goes through its iterator.
template <class F>
void check_items(PyObject* seq, F&& each) {
  RecursionGuard guard(" while checking a Thrift value");
  if (PyList_Check(seq) || PyTuple_Check(seq)) {
    py::Ref fast = py::Ref::borrow(seq);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
      py::Ref item = py::Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
      each(item.get(), i);
    }
    return;
  }
  py::Ref it = py::check(PyObject_GetIter(seq));
  Py_ssize_t i = 0;
  while (py::Ref item = py::Ref::steal(PyIter_Next(it.get()))) each(item.get(), i++);
  // PyIter_Next returns null both at the end and on failure; only a set error turns into an
  // exception.
  if (PyErr_Occurred()) py::throw_error_already_set();
}

// Checks only: the extract functions run for the errors they raise and their results are dropped,
// so nothing is converted or stored here. Struct values are checked by type only, not field by
// field.
void check_value(PyObject* value, const ThriftType& type, const StructMap& map, ErrorPath& path) {
  using K = ThriftType::Kind;
  // store_checked never calls this for None at field level, so None here is always an element, key
  // or value inside a container.
  if (value == Py_None) py::raise(PyExc_TypeError, "None has no ThriftValue representation");
  switch (type.kind()) {
    case K::Bool:
      (void)extract_bool(value);
      return;
    case K::Byte:
      (void)extract_int<std::int8_t>(value);
      return;
    case K::I16:
      (void)extract_int<std::int16_t>(value);
      return;
    case K::I32:
      (void)extract_int<std::int32_t>(value);
      return;
    case K::I64:
      (void)extract_i64(value);
      return;
    case K::Double:
      (void)extract_double(value);
      return;
    case K::String:
      (void)extract_str(value);
      return;
    case K::Binary: {
      std::string storage;
      (void)extract_binary(value, storage);
      return;
    }
    case K::List:
    case K::Set: {
      // A list field takes only a list; a set field also takes a tuple, set or frozenset. Example:
      // a tuple for a list<i32> field raises TypeError.
      const bool ok =
          PyList_Check(value) || (type.is(K::Set) && (PyTuple_Check(value) || PyAnySet_Check(value)));
      if (!ok) py::raise(PyExc_TypeError, py::type_mismatch(value, type.is(K::Set) ? "set" : "list"));
      check_items(value, [&](PyObject* item, Py_ssize_t i) {
        try {
          check_value(item, type.element(), map, path);
        } catch (const py::ErrorAlreadySet&) {
          // Each container level adds its position as the exception passes up, and store_checked
          // finally adds the field, so the note names the full path to the bad element.
          path.index(i);
          throw;
        }
      });
      return;
    }
    case K::Map: {
      if (!PyDict_Check(value)) py::raise(PyExc_TypeError, py::type_mismatch(value, "dict"));
      RecursionGuard guard(" while checking a Thrift value");
      for_each_dict_item(value, [&](PyObject* key, PyObject* item) {
        try {
          check_value(key, type.key(), map, path);
          check_value(item, type.value(), map, path);
        } catch (const py::ErrorAlreadySet&) {
          py::Ref text = py::Ref::steal(PyObject_Repr(key));
          // A key whose repr fails still gives a path entry, shown as "?".
          path.key(text ? py::as_utf8(text.get()) : std::string_view("?"));
          throw;
        }
      });
      return;
    }
    case K::Struct: {
      const StructDef* def = find_struct(map, type.name());
      // Types with no loaded class, including names not in the table, fall back to the core's
      // generic ThriftValue check.
      if (!def || !def->python_class) {
        check_thrift_value(value);
        return;
      }
      auto* cls = static_cast<PyTypeObject*>(def->python_class);
      // PyObject_TypeCheck accepts subclasses of the field's class; the message uses the class's
      // short name when its info is found.
      if (!PyObject_TypeCheck(value, cls)) {
        const ClassInfo* info = info_of(cls);
        py::raise(PyExc_TypeError, py::type_mismatch(value, info ? info->name.c_str() : def->name.c_str()));
      }
      return;
    }
  }
}

void store_checked(InstanceState& state, const FieldInfo& f, PyObject* value) {
  // None skips every check: assigning None unsets a field, whether or not it is required.
  if (value != Py_None) {
    ErrorPath path;
    try {
      check_value(value, f.field->field_type, *f.owner->map, path);
    } catch (const py::ErrorAlreadySet&) {
      path.field(f.owner->name + "." + f.field->name);
      note_error_path(path);
      throw;
    }
  }
  // No Python code runs from here until the old object is let go, last.
  state.stores.native_erase(f.field->name);
  state.wire.clear(f.pos);
  state.stores.py_set(f.pos, py::Ref::borrow(value), state.field_count());
}

// --- descriptors ------------------------------------------------------------

// The descriptors belong to the class, which has checked `self` already.
InstanceState& checked_state(PyObject* self, const ClassInfo& info) {
  // No type check: getset descriptors made by PyDescr_NewGetSet for the class already refuse a
  // self of another type.
  return info.kind == Kind::Exception ? held_state(self, info) : py::value_of<InstanceState>(self);
}

PyObject* get_descriptor(PyObject* self, void* closure) {
  return py::guarded_object([&] {
    const auto& f = *static_cast<const FieldInfo*>(closure);
    return read_field(checked_state(self, *f.owner), f);
  });
}

int set_descriptor(PyObject* self, PyObject* value, void* closure) {
  return py::guarded_status([&] {
    const auto& f = *static_cast<const FieldInfo*>(closure);
    // A null value means del; fields are unset by assigning None instead.
    if (!value) py::raise(PyExc_AttributeError, "can't delete attribute");
    py::Ref held = py::Ref::borrow(value);
    store_checked(checked_state(self, *f.owner), f, held.get());
  });
}

// --- construction -------------------------------------------------------------

int field_position(const ClassInfo& info, PyObject* key) {
  // Matches first by identity against the field's name objects, the usual case for keyword
  // arguments, then by text, then as a keyword alias. Example: "from_" fails the first two, strips
  // to "from", which is a keyword, and finds the field "from". If a field is itself named "from_",
  // the text match finds it first.
  PyObject* const* names = name_objects(info.def->fields, info.def->python_names);
  for (std::size_t i = 0; i < info.fields.size(); ++i)
    if (names[i] == key) return static_cast<int>(i);
  if (!PyUnicode_Check(key)) return -1;
  const std::string_view text = py::as_utf8(key);
  for (std::size_t i = 0; i < info.fields.size(); ++i)
    if (info.def->fields[i].name == text) return static_cast<int>(i);
  // A lone "_" or a name without a trailing underscore is no alias.
  if (text.size() < 2 || text.back() != '_') return -1;
  const std::string_view base = text.substr(0, text.size() - 1);
  if (!is_python_keyword(base)) return -1;
  for (std::size_t i = 0; i < info.fields.size(); ++i)
    if (info.def->fields[i].name == base) return static_cast<int>(i);
  return -1;
}

void apply_arguments(const ClassInfo& info, InstanceState& state, PyObject* args, PyObject* kwargs) {
  // args may be null when the call had no positional arguments.
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  // Positional arguments fill fields in declaration order, so there can be no more of them than
  // fields.
  if (static_cast<std::size_t>(given) > info.fields.size())
    py::raise(PyExc_TypeError, info.name + "() takes at most " + std::to_string(info.fields.size()) +
                                   " positional arguments (" + std::to_string(given) + " given)");
  for (Py_ssize_t i = 0; i < given; ++i) {
    py::Ref value = py::Ref::borrow(PyTuple_GET_ITEM(args, i));
    store_checked(state, info.fields[static_cast<std::size_t>(i)], value.get());
  }
  if (!kwargs) return;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    const int at = field_position(info, key);
    if (at < 0) {
      py::Ref text = py::check(PyObject_Str(key));
      py::raise(PyExc_TypeError, info.name + "() got an unexpected keyword argument '" +
                                     std::string(py::as_utf8(text.get())) + "'");
    }
    const std::string& name = info.def->fields[static_cast<std::size_t>(at)].name;
    // Given as "from_": not as "from" too.
    const bool twice = PyUnicode_Check(key) && py::as_utf8(key) != name &&
                       PyDict_GetItemString(kwargs, name.c_str()) != nullptr;
    // at < given means the keyword names a field already filled positionally.
    if (at < given || twice)
      py::raise(PyExc_TypeError, info.name + "() got multiple values for argument '" + name + "'");
    py::Ref held = py::Ref::borrow(value);
    store_checked(state, info.fields[static_cast<std::size_t>(at)], held.get());
  }
}

InstanceState constructed(const ClassInfo& info, PyObject* args, PyObject* kwargs) {
  // Defaults go in first, then the arguments; if any argument fails, the whole state is discarded,
  // so no half-built instance escapes.
  InstanceState state = instance_with_defaults(*info.def);
  apply_arguments(info, state, args, kwargs);
  return state;
}

// --- shared operations ----------------------------------------------------------

const ClassInfo& info_or_raise(PyObject* self) {
  const ClassInfo* info = info_of(Py_TYPE(self));
  if (!info) py::raise(PyExc_TypeError, "not an instance of a loaded class");
  return *info;
}

py::Ref equal(PyObject* a, PyObject* b, int op) {
  // Only == and != on objects of exactly the same type are answered; a subclass against its base
  // gets NotImplemented.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) return py::Ref::borrow(Py_NotImplemented);
  const ClassInfo& info = info_or_raise(a);
  bool same = true;
  if (a != b) {
    for (const FieldInfo& f : info.fields) {
      // Fields are compared in their shown form, so an enum member and a decoded int of the same
      // field read alike; the loop stops at the first unequal field.
      py::Ref x = read_field(state_for(a, info), f);
      py::Ref y = read_field(state_for(b, info), f);
      const int r = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
      if (r < 0) py::throw_error_already_set();
      if (!r) {
        same = false;
        break;
      }
    }
  }
  return py::new_bool(same == (op == Py_EQ));
}

py::Ref repr_of(PyObject* self) {
  const ClassInfo& info = info_or_raise(self);
  // Py_ReprEnter reports a repr already in progress for self, so a value that contains itself
  // shows as Name(...) instead of recursing forever.
  const int entered = Py_ReprEnter(self);
  if (entered < 0) py::throw_error_already_set();
  if (entered > 0) return py::new_str(info.name + "(...)");
  struct Leave {
    PyObject* self;
    ~Leave() { Py_ReprLeave(self); }
  } leave{self};
  std::string text = info.name + "(";
  for (const FieldInfo& f : info.fields) {
    // pos is zero only for the first field, which gets no leading separator.
    if (f.pos) text += ", ";
    py::Ref value = read_field(state_for(self, info), f);
    py::Ref shown = py::check(PyObject_Repr(value.get()));
    text += f.field->name + "=" + std::string(py::as_utf8(shown.get()));
  }
  return py::new_str(text + ")");
}

// Pickles as (cls, values), so loading calls cls(*values) with every field positional; for
// exception classes that reaches exception_init.
py::Ref reduce(PyObject* self) {
  const ClassInfo& info = info_or_raise(self);
  py::Ref values = py::check(PyTuple_New(static_cast<Py_ssize_t>(info.fields.size())));
  for (const FieldInfo& f : info.fields)
    PyTuple_SET_ITEM(values.get(), static_cast<Py_ssize_t>(f.pos),
                     read_field(state_for(self, info), f).release());
  return py::check(Py_BuildValue("(OO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), values.get()));
}

void validate_value(PyObject* value, const ThriftType& type, const std::string& path);

// Example: an Outer whose field inner holds an Inner with required x unset raises "required field
// 'Outer.inner.x' is not set".
void validate_instance(PyObject* self, const std::string& path) {
  const ClassInfo& info = info_or_raise(self);
  RecursionGuard guard(" while validating a Thrift value");
  for (const FieldInfo& f : info.fields) {
    py::Ref value = read_field(state_for(self, info), f);
    const std::string where = path + "." + f.field->name;
    if (value.get() == Py_None) {
      if (f.field->required) py::raise(PyExc_ValueError, "required field '" + where + "' is not set");
      continue;
    }
    validate_value(value.get(), f.field->field_type, where);
  }
}

void validate_value(PyObject* value, const ThriftType& type, const std::string& path) {
  using K = ThriftType::Kind;
  switch (type.kind()) {
    case K::Struct:
      // Only instances of loaded classes are followed; a plain ThriftStructInstance or other value
      // passes unchecked.
      if (info_of(Py_TYPE(value))) validate_instance(value, path);
      return;
    case K::List:
    case K::Set:
      if (PyList_Check(value) || PyTuple_Check(value) || PyAnySet_Check(value))
        check_items(value, [&](PyObject* item, Py_ssize_t i) {
          validate_value(item, type.element(), path + "[" + std::to_string(i) + "]");
        });
      return;
    case K::Map:
      // Map values are followed, each under its key's repr; keys are not validated.
      if (PyDict_Check(value))
        for_each_dict_item(value, [&](PyObject* key, PyObject* item) {
          py::Ref text = py::check(PyObject_Repr(key));
          validate_value(item, type.value(), path + "[" + std::string(py::as_utf8(text.get())) + "]");
        });
      return;
    default:
      return;
  }
}

PyObject* validate_method(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    validate_instance(self, info_or_raise(self).name);
    return py::none();
  });
}

PyObject* reduce_method(PyObject* self, PyObject*) {
  return py::guarded_object([&] { return reduce(self); });
}

// --- the struct base ------------------------------------------------------------

PyObject* struct_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The base itself has no class info and exception classes derive from Exception, so only struct
  // and union classes are built here; all arguments are handled in tp_new, with no __init__.
  return py::guarded_object([&] {
    const ClassInfo* info = info_of(type);
    if (!info || info->kind == Kind::Exception)
      py::raise(PyExc_TypeError, std::string("cannot create '") + type->tp_name + "' instances");
    return py::make_instance(type, constructed(*info, args, kwargs));
  });
}

PyObject* struct_richcompare(PyObject* a, PyObject* b, int op) {
  return py::guarded_object([&] { return equal(a, b, op); });
}

PyObject* struct_repr(PyObject* self) {
  return py::guarded_object([&] { return repr_of(self); });
}

// The instance machinery is ThriftStructInstance's.
int struct_traverse(PyObject* self, visitproc visit, void* arg) {
  // The class shares ThriftStructInstance's layout, so that type's traverse and clear serve
  // unchanged.
  return thrift_struct_instance_type()->tp_traverse(self, visit, arg);
}
int struct_clear(PyObject* self) { return thrift_struct_instance_type()->tp_clear(self); }

PyMethodDef struct_methods[] = {
    {"validate", &validate_method, METH_NOARGS,
     "validate($self)\n--\n\nRaise ValueError naming the first required field that is not set."},
    {"__reduce__", &reduce_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot struct_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&struct_new)},
    {Py_tp_traverse, reinterpret_cast<void*>(&struct_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&struct_clear)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&struct_richcompare)},
    {Py_tp_repr, reinterpret_cast<void*>(&struct_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {Py_tp_getattro, reinterpret_cast<void*>(&PyObject_GenericGetAttr)},
    {Py_tp_setattro, reinterpret_cast<void*>(&PyObject_GenericSetAttr)},
    {Py_tp_methods, struct_methods},
    {Py_tp_doc, const_cast<char*>("The base of the struct and union classes of loaded modules.")},
    {0, nullptr},
};

// BASETYPE lets every struct and union class of make_class derive from it; the instance size is
// that of the shared instance holder.
PyType_Spec struct_spec = {"korvane.LoadedStruct", sizeof(py::Holder<InstanceState>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, struct_slots};

PyObject* struct_base_bases() { return reinterpret_cast<PyObject*>(thrift_struct_instance_type()); }
// Built on first use by struct_base_type, with ThriftStructInstance as its base through
// struct_base_bases.
py::LazyType struct_lazy(&struct_spec, {&struct_base_bases, nullptr, false});

// --- exception methods ------------------------------------------------------------

PyObject* exception_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guarded_object([&] {
    const ClassInfo& info = info_or_raise(self);
    // A complete new instance is made first and swapped in; the previous one, if any, is released
    // last through old, so a second __init__ call replaces every field.
    py::Ref inner = py::make_instance(thrift_struct_instance_type(), constructed(info, args, kwargs));
    py::Ref old = py::Ref::steal(std::exchange(value_slot(self, info), inner.release()));
    return py::none();
  });
}

PyObject* exception_eq(PyObject* self, PyObject* other) {
  return py::guarded_object([&] { return equal(self, other, Py_EQ); });
}
PyObject* exception_ne(PyObject* self, PyObject* other) {
  return py::guarded_object([&] { return equal(self, other, Py_NE); });
}
// Serves both __repr__ and __str__, so an exception's message is its fields.
PyObject* exception_repr(PyObject* self, PyObject*) {
  return py::guarded_object([&] { return repr_of(self); });
}

PyMethodDef exception_methods[] = {
    {"__init__", py::as_cfunction(&exception_init), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__eq__", &exception_eq, METH_O, nullptr},
    {"__ne__", &exception_ne, METH_O, nullptr},
    {"__repr__", &exception_repr, METH_NOARGS, nullptr},
    {"__str__", &exception_repr, METH_NOARGS, nullptr},
    {"__reduce__", &reduce_method, METH_NOARGS, nullptr},
    {"validate", &validate_method, METH_NOARGS,
     "validate($self)\n--\n\nRaise ValueError naming the first required field that is not set."},
    {nullptr, nullptr, 0, nullptr},
};

// The class is going: entries of the struct tables that still name it
// decode as plain instances from now on.
void forget_class(const StructMap& table, const PyTypeObject* cls) {
  // The struct tables can outlive the class, so entries naming it are cleared rather than left
  // pointing at a freed type.
  for (const auto& [key, entry] : table)
    if (entry->python_class == cls) entry->python_class = nullptr;
}

void free_info(PyObject* capsule) {
  auto* info = static_cast<ClassInfo*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  // cls is still null if make_class failed before the class existed, and then no table names it.
  if (info->cls) {
    forget_class(*info->map, info->cls);
    // The entries share a second table reached through any one of them, the same one build() ties
    // to the classes.
    if (!info->map->empty()) forget_class(*info->map->begin()->second->struct_map, info->cls);
  }
  delete info;
}

}  // namespace

PyTypeObject* struct_base_type() { return struct_lazy.get(); }

const std::shared_ptr<const StructDef>* class_def(PyTypeObject* type) {
  const ClassInfo* info = info_of(type);
  return info ? &info->def_ref : nullptr;
}

py::Ref make_class(const std::shared_ptr<const StructMap>& map, const StructDef& def, Kind kind,
                   const std::string& module, const std::string& name,
                   std::shared_ptr<const EnumTable> enums) {
  auto owned = std::make_unique<ClassInfo>();
  ClassInfo& info = *owned;
  info.map = map;
  // def_ref is found by pointer, matching whichever entry holds def itself.
  for (const auto& [key, entry] : *map)
    if (entry.get() == &def) info.def_ref = entry;
  info.def = &def;
  info.enums = std::move(enums);
  info.kind = kind;
  info.name = name;
  // Reserving the exact count keeps the FieldInfo addresses that the getsets take from moving.
  info.fields.reserve(def.fields.size());
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    const ThriftField& field = def.fields[i];
    const ThriftType* declared = field.enum_type ? field.enum_type.get() : &field.field_type;
    info.fields.push_back({&info, i, &field, declared, needs_form(*declared, *info.enums)});
  }
  for (const FieldInfo& f : info.fields)
    info.getsets.push_back(
        {f.field->name.c_str(), &get_descriptor, &set_descriptor, nullptr, const_cast<FieldInfo*>(&f)});
  // Reserved for the same reason: each alias's c_str goes into a getset, and a reallocation could
  // move a short string's characters.
  info.aliases.reserve(def.fields.size());
  for (const FieldInfo& f : info.fields) {
    const std::string alias = f.field->name + "_";
    // Example: a field "from" gets the extra name "from_" unless the struct also has a field
    // "from_".
    if (is_python_keyword(f.field->name) && !has_field(def, alias)) {
      info.aliases.push_back(alias);
      info.getsets.push_back({info.aliases.back().c_str(), &get_descriptor, &set_descriptor, nullptr,
                              const_cast<FieldInfo*>(&f)});
    }
  }
  info.getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

  const bool exception = kind == Kind::Exception;
  // Exceptions derive from Exception and keep their fields in the slot; structs and unions derive
  // from the native base.
  auto* owner = exception ? reinterpret_cast<PyTypeObject*>(PyExc_Exception) : struct_base_type();
  py::Ref ns = py::check(PyDict_New());
  ClassInfo* raw = owned.get();
  // owned gives up the info only after the capsule exists, so a failed PyCapsule_New still frees
  // it.
  py::Ref capsule = py::check(PyCapsule_New(raw, kCapsuleName, &free_info));
  owned.release();  // the capsule owns it now
  py::check_status(PyDict_SetItem(ns.get(), class_key(), capsule.get()));
  py::check_status(PyDict_SetItemString(ns.get(), "__module__", py::new_str(module).get()));
  py::check_status(PyDict_SetItemString(ns.get(), "__qualname__", py::new_str(name).get()));
  // Names every field in declaration order, so match statements can use positional patterns.
  py::Ref match_args = py::check(PyTuple_New(static_cast<Py_ssize_t>(def.fields.size())));
  for (std::size_t i = 0; i < def.fields.size(); ++i)
    PyTuple_SET_ITEM(match_args.get(), static_cast<Py_ssize_t>(i), py::new_str(def.fields[i].name).release());
  py::check_status(PyDict_SetItemString(ns.get(), "__match_args__", match_args.get()));
  // An empty __slots__ gives struct instances no __dict__, so only field descriptors can be set on
  // them; exceptions get the one slot holding their instance.
  py::Ref slots = exception ? py::check(Py_BuildValue("(s)", kValueSlot)) : py::check(PyTuple_New(0));
  py::check_status(PyDict_SetItemString(ns.get(), "__slots__", slots.get()));
  if (exception) {
    for (PyMethodDef* m = exception_methods; m->ml_name; ++m) {
      // The method descriptors are made for Exception, so they take any exception; info_or_raise
      // in each method refuses one that is not a loaded class.
      py::Ref method = py::check(PyDescr_NewMethod(owner, m));
      py::check_status(PyDict_SetItemString(ns.get(), m->ml_name, method.get()));
    }
    py::check_status(PyDict_SetItemString(ns.get(), "__hash__", Py_None));
  }
  py::Ref bases = py::check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(owner)));
  // Calls type(name, bases, ns), as a class statement would.
  py::Ref cls = py::check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO",
                                                name.c_str(), bases.get(), ns.get()));
  raw->cls = reinterpret_cast<PyTypeObject*>(cls.get());
  // The field descriptors belong to the class itself: one held on its own
  // keeps the class, and so the fields it reads, alive.
  for (std::size_t i = 0; i + 1 < raw->getsets.size(); ++i) {
    py::Ref descriptor = py::check(PyDescr_NewGetSet(raw->cls, &raw->getsets[i]));
    py::check_status(PyObject_SetAttrString(cls.get(), raw->getsets[i].name, descriptor.get()));
  }
  if (exception) {
    // The one slot follows the base's layout.
    raw->value_offset = owner->tp_basicsize;
    if (raw->cls->tp_basicsize < raw->value_offset + static_cast<Py_ssize_t>(sizeof(PyObject*)))
      py::raise(PyExc_RuntimeError, "exception class without its value slot");
  }
  return cls;
}

py::Ref python_form(py::Ref value, const ThriftType& declared, const EnumTable& enums) {
  using K = ThriftType::Kind;
  switch (declared.kind()) {
    case K::Struct: {
      auto it = enums.find(declared.name());
      // Only an exact int is looked up, so bools and members already shown pass through; an int
      // with no member, say 7, stays 7.
      if (it == enums.end() || !PyLong_CheckExact(value.get())) return value;
      PyObject* member = PyDict_GetItemWithError(it->second.members_by_value, value.get());
      if (member) return py::Ref::borrow(member);
      if (PyErr_Occurred()) py::throw_error_already_set();
      return value;
    }
    case K::List:
    case K::Set: {
      // Only exact lists are converted; elements are replaced in place, so the list the caller
      // holds changes too.
      if (!PyList_CheckExact(value.get())) return value;
      if (needs_form(declared.element(), enums)) {
        RecursionGuard guard(" while converting a Thrift value");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.get()); ++i) {
          py::Ref item = py::Ref::borrow(PyList_GET_ITEM(value.get(), i));
          py::Ref shown = python_form(item, declared.element(), enums);
          if (shown.get() != item.get()) py::check_status(PyList_SetItem(value.get(), i, shown.release()));
        }
      }
      if (declared.is(K::List)) return value;
      // A set field becomes a set when its elements hash; a TypeError from an unhashable element
      // leaves the list, while any other error propagates.
      if (PyObject* set = PySet_New(value.get())) return py::Ref::steal(set);
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::throw_error_already_set();
      PyErr_Clear();  // elements that do not hash stay a list
      return value;
    }
    case K::Map: {
      if (!PyDict_CheckExact(value.get())) return value;
      // Maps with nothing to convert are returned as they are; otherwise a new dict is built.
      if (!needs_form(declared.key(), enums) && !needs_form(declared.value(), enums)) return value;
      RecursionGuard guard(" while converting a Thrift value");
      py::Ref shown = py::check(PyDict_New());
      for_each_dict_item(value.get(), [&](PyObject* key, PyObject* item) {
        py::Ref k = python_form(py::Ref::borrow(key), declared.key(), enums);
        // A set inside a key would not hash, so it becomes a frozenset.
        if (PyAnySet_CheckExact(k.get())) k = py::check(PyFrozenSet_New(k.get()));
        py::Ref v = python_form(py::Ref::borrow(item), declared.value(), enums);
        py::check_status(PyDict_SetItem(shown.get(), k.get(), v.get()));
      });
      return shown;
    }
    default:
      return value;
  }
}

py::Ref new_class_instance(InstanceState state) {
  // The struct's definition must name a class; the caller only comes here for such definitions.
  auto* cls = static_cast<PyTypeObject*>(state.shape->def->python_class);
  // Only exception classes hold their fields apart.
  if (!PyType_FastSubclass(cls, Py_TPFLAGS_BASE_EXC_SUBCLASS))
    return py::make_instance(cls, std::move(state));
  const ClassInfo* info = info_of(cls);
  if (!info || info->kind != Kind::Exception) return py::make_instance(cls, std::move(state));
  py::Ref inner = py::make_instance(thrift_struct_instance_type(), std::move(state));
  py::Ref no_args = py::check(PyTuple_New(0));
  // The exception is made through tp_new with no arguments and without __init__, so its fields are
  // exactly the decoded state.
  py::Ref exc = py::check(cls->tp_new(cls, no_args.get(), nullptr));
  // The exchange puts the decoded instance in the slot and releases whatever tp_new left there.
  py::Ref old = py::Ref::steal(std::exchange(value_slot(exc.get(), *info), inner.release()));
  return exc;
}

bool is_exception_value(PyObject* obj) {
  if (!PyExceptionInstance_Check(obj)) return false;
  const ClassInfo* info = info_of(Py_TYPE(obj));
  return info && info->kind == Kind::Exception;
}

// Only for objects that is_exception_value accepts, since info_of must find their class info.
InstanceState& exception_state(PyObject* obj) { return held_state(obj, *info_of(Py_TYPE(obj))); }

}  // namespace korvane::python::classes
