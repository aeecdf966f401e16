// ThriftStructInstance: fields as attributes, read lazily from the input or
// from native values.

#include "python/values/struct_instance.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "python/boundary/args.hpp"
#include "python/boundary/classes.hpp"
#include "python/boundary/object.hpp"
#include "python/schema/schema_objects.hpp"
#include "python/values/wire_fields.hpp"
#include "python/values/value_convert.hpp"

namespace korvane::python {

FieldStores::Block& FieldStores::block(std::size_t fields) {
  if (!block_) {
    void* memory = ::operator new(sizeof(Block) + fields * sizeof(py::Ref));
    block_ = new (memory) Block{};
    std::uninitialized_value_construct_n(slots(), fields);
  }
  return *block_;
}

void FieldStores::py_set(std::size_t pos, py::Ref value, std::size_t fields) {
  block(fields);
  slots()[pos].swap(value);  // the old object is released after the swap
}

int FieldStores::traverse(visitproc visit, void* arg, std::size_t fields) const {
  if (block_)
    for (std::size_t i = 0; i < fields; ++i) Py_VISIT(slots()[i].get());
  return 0;
}

void FieldStores::native_set(std::string name, ThriftValue value, std::size_t fields) {
  Block& b = block(fields);
  if (!b.native) b.native = std::make_unique<FieldValues>();
  b.native->set(std::move(name), std::move(value));
}

void FieldStores::native_assign(FieldValues values, std::size_t fields) {
  if (values.empty() && !block_) return;
  block(fields).native = std::make_unique<FieldValues>(std::move(values));
}

void FieldStores::release(std::size_t fields) noexcept {
  Block* old = std::exchange(block_, nullptr);
  if (!old) return;
  py::Ref* refs = reinterpret_cast<py::Ref*>(old + 1);
  std::destroy_n(refs, fields);
  old->~Block();
  ::operator delete(old);
}

WireFields::WireFields(py::Ref input, protocol::ProtocolType protocol, std::size_t fields) {
  void* memory = ::operator new(sizeof(Block) + fields * sizeof(std::uint32_t));
  block_.reset(new (memory) Block{std::move(input), protocol});
  std::fill_n(slots(), fields, field_slot::kAbsent);
}

void WireFields::clear(std::size_t pos) noexcept {
  if (!block_ || slots()[pos] == field_slot::kAbsent) return;
  slots()[pos] = field_slot::kAbsent;
  if (--block_->held == 0) block_.reset();
}

std::uint32_t WireFields::count_held(std::size_t fields) noexcept {
  if (!block_) return 0;
  const std::uint32_t* s = slots();
  block_->held = static_cast<std::uint32_t>(fields - std::count(s, s + fields, field_slot::kAbsent));
  if (block_->held == 0) block_.reset();
  return block_ ? block_->held : 0;
}

void WireFields::Free::operator()(Block* block) const noexcept {
  block->~Block();
  ::operator delete(block);
}

// With a schema the valid names are those of field_map; field_order holds
// the same names (it is built from the same fields), so one scan serves both
// kinds of instance without building a key.
int InstanceState::position(std::string_view name) const noexcept {
  const auto& order = field_order();
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] == name) return static_cast<int>(i);
  return -1;
}

void InstanceState::set_py_value(std::string_view name, py::Ref value) {
  int pos = position(name);
  if (pos >= 0) stores.py_set(static_cast<std::size_t>(pos), std::move(value), field_count());
}

SharedBorrow::SharedBorrow(InstanceState& state) : state_(state) {
  if (state.borrow < 0) py::raise(PyExc_RuntimeError, "Already mutably borrowed");
  ++state.borrow;
}

ExclusiveBorrow::ExclusiveBorrow(InstanceState& state) : state_(state) {
  if (state.borrow != 0) py::raise(PyExc_RuntimeError, "Already borrowed");
  state.borrow = -1;
}

InstanceState instance_with_defaults(const StructDef& def) {
  InstanceState state(shape_of(def, def.struct_map));
  for (const auto& field : def.fields)
    if (field.default_value) state.stores.native_set(field.name, *field.default_value, state.field_count());
  return state;
}

void assign_field(InstanceState& state, const std::string& name, PyObject* value,
                  bool keep_native_on_failure) {
  // `name` is a valid field: the assigned object replaces whatever the
  // input held for it.
  const auto pos = static_cast<std::size_t>(state.position(name));
  state.stores.py_set(pos, py::Ref::borrow(value), state.field_count());
  state.wire.clear(pos);
  try {
    auto known = state.field_map().find(name);
    parser::ast::ThriftValue converted =
        known != state.field_map().end()
            ? py_any_to_thrift_value_with_type(value, known->second.field_type, *state.struct_map())
            : py_any_to_thrift_value(value);
    state.stores.native_set(name, std::move(converted), state.field_count());
  } catch (const py::ErrorAlreadySet&) {
    PyErr_Clear();
    if (!keep_native_on_failure) state.stores.native_erase(name);
  }
}

namespace {

// Whether Python can hold the value: a map whose keys are lists, sets or
// maps cannot become a dict. Struct fields are not looked into; they are
// converted when they are read.
bool has_unhashable_keys(const parser::ast::ThriftValue& value) {
  using K = parser::ast::ThriftValue::Kind;
  switch (value.kind()) {
    case K::List:
    case K::Set:
      if (value.is_packed()) return false;
      for (const auto& item : value.as_list())
        if (has_unhashable_keys(item)) return true;
      return false;
    case K::Map:
      for (const auto& [key, item] : value.as_map()) {
        const K k = key.kind();
        if (k == K::List || k == K::Set || k == K::Map || has_unhashable_keys(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

bool is_scalar(const parser::ast::ThriftValue& value) noexcept {
  using K = parser::ast::ThriftValue::Kind;
  const K k = value.kind();
  return k != K::List && k != K::Set && k != K::Map && k != K::Struct;
}

// Holds off garbage collection, the only way Python code could run while
// a native value is converted (nothing else it does calls back into
// Python). From 3.12 on collections wait for the interpreter loop anyway.
class NoCollection {
 public:
#if PY_VERSION_HEX >= 0x030A0000
  static constexpr bool available = true;
  NoCollection() noexcept : was_enabled_(PyGC_Disable()) {}
  ~NoCollection() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  int was_enabled_;
#else
  static constexpr bool available = false;
  NoCollection() noexcept {}  // never used before 3.10
#endif
};

py::Ref convert_in_place(InstanceState& state, const parser::ast::ThriftValue& native) {
  // Converting allocates, so a garbage collection may run Python code and
  // let other threads in. The native value is read in place under a shared
  // borrow: readers may overlap, assignments wait.
  SharedBorrow borrow(state);
  try {
    return thrift_value_to_py(native, state.struct_map());
  } catch (const py::ErrorAlreadySet&) {
    PyErr_Clear();
    return {};
  }
}

}  // namespace

py::Ref get_field(InstanceState& state, std::string_view name) {
  const int pos = state.position(name);
  if (pos < 0) return {};
  return get_field_at(state, static_cast<std::size_t>(pos));
}

py::Ref get_field_at(InstanceState& state, std::size_t slot) {
  if (PyObject* cached = state.stores.py_at(slot)) return py::Ref::borrow(cached);
  // A field held in the input has no native value (assignments take it
  // out of the input).
  if (state.wire.holds(slot)) {
    py::Ref value;
    try {
      // Converting allocates, so a garbage collection may run Python code
      // and let other threads in: assignments wait meanwhile.
      SharedBorrow borrow(state);
      value = wire_field_to_py(state, slot);
    } catch (const py::ErrorAlreadySet&) {
      // A value Python cannot hold reads as None, but stays in the input,
      // so serialising the instance writes it back unchanged.
      PyErr_Clear();
      return py::none();
    }
    // Another reader may have published the field meanwhile.
    if (PyObject* cached = state.stores.py_at(slot)) return py::Ref::borrow(cached);
    state.stores.py_set(slot, value, state.field_count());
    // The cached object is what reads and serialisation see from now on;
    // unless others still read from the input, its bytes are let go.
    if (state.borrow == 0) state.wire.clear(slot);
    return value;
  }
  const std::string& name = state.field_order()[slot];
  parser::ast::ThriftValue* native = state.stores.native_find(name);
  if (!native) {
    // An absent field reads as None, and the None is remembered.
    state.stores.py_set(slot, py::none(), state.field_count());
    return py::none();
  }
  py::Ref value;
  if (is_scalar(*native)) {
    // Numbers, strings and bytes are not tracked by the collector: making
    // them runs no Python code.
    try {
      value = thrift_value_to_py(*native, state.struct_map());
    } catch (const py::ErrorAlreadySet&) {
      PyErr_Clear();
      return py::none();  // out of memory; the native value stays
    }
    if (state.borrow == 0) state.stores.native_erase_value(native);
  } else if (NoCollection::available && state.borrow == 0 && !has_unhashable_keys(*native)) {
    // No Python code can run and no one else reads the native values: the
    // new objects take nested struct fields over instead of copying them.
    try {
      NoCollection no_collection;
      value = thrift_value_to_py(std::move(*native), state.struct_map());
    } catch (const py::ErrorAlreadySet&) {
      PyErr_Clear();  // out of memory: what was moved is gone with the partial result
    }
    state.stores.native_erase_value(native);
    if (!value) return py::none();
  } else {
    value = convert_in_place(state, *native);
    // A value Python cannot hold reads as None, but stays native, so
    // serialising the instance writes it back unchanged.
    if (!value) return py::none();
    // Another reader may have published the field meanwhile.
    if (PyObject* cached = state.stores.py_at(slot)) return py::Ref::borrow(cached);
    if (state.borrow == 0) state.stores.native_erase(name);
  }
  // From now on the cached object is what reads and serialisation see.
  state.stores.py_set(slot, value, state.field_count());
  return value;
}

namespace {

InstanceState& state_of(PyObject* self) { return py::value_of<InstanceState>(self); }

[[noreturn]] void raise_no_attribute(const InstanceState& state, std::string_view name) {
  py::raise(PyExc_AttributeError,
            "'" + state.struct_name() + "' object has no attribute '" + std::string(name) + "'");
}

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded_object([&] {
    PyObject* a[1];
    py::Ref extra;
    py::bind({"ThriftStructInstance", {"struct_name"}, 1, true}, args, kwargs, a, &extra);
    std::string struct_name(py::arg_str(a[0], "struct_name"));
    auto order = std::make_shared<FieldOrder>();
    if (extra) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(extra.get(), &pos, &key, &value)) {
        order->push_back(std::string(py::as_utf8(key)));
      }
    }
    InstanceState state(bare_shape(std::move(struct_name), std::move(order)));
    if (extra) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(extra.get(), &pos, &key, &value))
        state.set_py_value(py::as_utf8(key), py::Ref::borrow(value));
    }
    return py::make_instance(type, std::move(state));
  });
}

PyObject* getattro(PyObject* self, PyObject* name) {
  // The normal lookup comes first, so methods and struct_name win over
  // fields. For the exact class there is no instance dict, and a type
  // lookup tells without raising whether the normal lookup can succeed.
  if (Py_TYPE(self) != thrift_struct_instance_type() || !PyUnicode_Check(name) ||
      _PyType_Lookup(Py_TYPE(self), name)) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
  }
  return py::guarded_object([&] {
    InstanceState& state = state_of(self);
    if (state.borrow < 0) py::raise(PyExc_RuntimeError, "Already borrowed");
    if (!PyUnicode_Check(name)) py::raise(PyExc_TypeError, py::type_mismatch(name, "str"));
    // Names in Python code are interned: the struct's own name objects
    // find the field without comparing text.
    if (const StructDef* def = state.shape->def) {
      PyObject* const* names = name_objects(def->fields, def->python_names);
      for (std::size_t i = 0; i < def->fields.size(); ++i)
        if (names[i] == name) return get_field_at(state, i);
    }
    std::string_view field = py::as_utf8(name);
    py::Ref value = get_field(state, field);
    if (!value) raise_no_attribute(state, field);
    return value;
  });
}

int setattro(PyObject* self, PyObject* name, PyObject* value) {
  return py::guarded_status([&] {
    if (!value) py::raise(PyExc_AttributeError, "can't delete attribute");
    InstanceState& state = state_of(self);
    ExclusiveBorrow borrow(state);
    if (!PyUnicode_Check(name)) py::raise(PyExc_TypeError, py::type_mismatch(name, "str"));
    std::string field(py::as_utf8(name));
    if (!state.is_valid_field(field)) raise_no_attribute(state, field);
    assign_field(state, field, value, false);
  });
}

PyObject* field_names(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    InstanceState& state = state_of(self);
    SharedBorrow borrow(state);
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(state.field_order().size())));
    Py_ssize_t i = 0;
    for (const auto& name : state.field_order())
      PyList_SET_ITEM(list.get(), i++, py::new_str(name).release());
    return list;
  });
}

PyObject* to_dict(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    InstanceState& state = state_of(self);
    if (state.borrow < 0) py::raise(PyExc_RuntimeError, "Already borrowed");
    py::Ref dict = py::check(PyDict_New());
    for (const auto& name : state.field_order()) {
      py::Ref value = get_field(state, name);
      if (!value) value = py::none();
      py::check_status(PyDict_SetItem(dict.get(), py::new_str(name).get(), value.get()));
    }
    return dict;
  });
}

std::string repr_text(PyObject* value) {
  py::Ref text = py::Ref::steal(PyObject_Repr(value));
  if (text) {
    Py_ssize_t size;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) return std::string(utf8, size);
  }
  PyErr_Clear();
  return "<repr failed>";
}

PyObject* repr(PyObject* self) {
  return py::guarded_object([&] {
    InstanceState& state = state_of(self);
    if (state.borrow < 0) py::raise(PyExc_RuntimeError, "Already borrowed");
    std::string text = state.struct_name() + "(";
    bool first = true;
    for (const auto& name : state.field_order()) {
      if (!first) text += ", ";
      first = false;
      py::Ref value = get_field(state, name);
      text += name + "=" + (value ? repr_text(value.get()) : std::string("None"));
    }
    text += ")";
    return py::new_str(text);
  });
}

PyObject* get_struct_name(PyObject* self, void*) {
  return py::guarded_object([&] { return py::new_str(state_of(self).struct_name()); });
}

// Freeing a long chain of nested instances would recurse once per link; the
// trashcan defers the deeper links instead of overflowing the C stack.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // clang-format off
  Py_TRASHCAN_BEGIN(self, dealloc)
    state_of(self).~InstanceState();
    type->tp_free(self);
    Py_DECREF(type);
  Py_TRASHCAN_END
  // clang-format on
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const InstanceState& state = state_of(self);
  return state.stores.traverse(visit, arg, state.field_count());
}

int clear(PyObject* self) {
  InstanceState& state = state_of(self);
  state.stores.release(state.field_count());
  return 0;
}

PyMethodDef methods[] = {
    {"field_names", &field_names, METH_NOARGS, "field_names($self)\n--\n\n"},
    {"to_dict", &to_dict, METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"struct_name", &get_struct_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(&getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(&setattro)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>("ThriftStructInstance(struct_name, **kwargs)\n--\n\n"
                                  "A live instance of a Thrift struct.\n\n"
                                  "Fields are accessible as Python attributes (``instance.field_name``).\n"
                                  "Unknown attribute names raise ``AttributeError``.")},
    {0, nullptr},
};

PyType_Spec spec = {"korvane.ThriftStructInstance", sizeof(py::Holder<InstanceState>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
py::LazyType lazy(&spec);

}  // namespace

PyTypeObject* thrift_struct_instance_type() { return lazy.get(); }

py::Ref new_struct_instance(InstanceState state) {
  return py::make_instance(thrift_struct_instance_type(), std::move(state));
}

bool is_struct_instance(PyObject* obj) { return PyObject_TypeCheck(obj, thrift_struct_instance_type()); }

InstanceState& instance_state(PyObject* instance) { return state_of(instance); }

}  // namespace korvane::python
