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
#include "python/values/value_convert.hpp"
#include "python/values/wire_fields.hpp"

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

InstanceState instance_with_defaults(const StructDef& def) {
  InstanceState state(shape_of(def, def.struct_map));
  for (const auto& field : def.fields)
    if (field.default_value) state.stores.native_set(field.name, *field.default_value, state.field_count());
  return state;
}

void assign_field(InstanceState& state, const std::string& name, PyObject* value) {
  // The value is checked before anything is stored: the check may run
  // Python code (and let other threads in), which then sees the field as it
  // was; an error that is not a conversion failure leaves it so. A value
  // that would not convert is stored all the same: the writer raises for it.
  py::Ref held = py::Ref::borrow(value);
  try {
    auto known = state.field_map().find(name);
    if (known != state.field_map().end()) {
      check_thrift_value_with_type(value, known->second.field_type, *state.struct_map());
    } else {
      check_thrift_value(value);
    }
  } catch (const py::ErrorAlreadySet&) {
    clear_conversion_failure();
  }
  // From here on no Python code runs until the old object is let go, last.
  // `name` is a valid field: the assigned object is its value from now on,
  // and whatever the native store or the input held for it goes.
  const auto pos = static_cast<std::size_t>(state.position(name));
  state.stores.native_erase(name);
  state.wire.clear(pos);
  state.stores.py_set(pos, std::move(held), state.field_count());
}

namespace {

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

}  // namespace

py::Ref get_field(InstanceState& state, std::string_view name) {
  const int pos = state.position(name);
  if (pos < 0) return {};
  return get_field_at(state, static_cast<std::size_t>(pos));
}

py::Ref get_field_at(InstanceState& state, std::size_t slot) {
  if (PyObject* cached = state.stores.py_at(slot)) return py::Ref::borrow(cached);
  // Nothing is given up before the conversion has succeeded: an error that
  // is not a conversion failure (an interrupt, memory, recursion) passes
  // through and leaves the field unread, so a later read tries again. A
  // value Python cannot hold (a map keyed by lists) reads as None and stays
  // where it is, so serialising the instance writes it back unchanged.
  py::Ref value;
  if (state.wire.holds(slot)) {
    // Reading allocates, so a garbage collection may run Python code and
    // let another thread take the field out of the input meanwhile: the
    // input is held while it is read.
    py::Ref input = py::Ref::borrow(state.wire.input());
    try {
      value = wire_field_to_py(state, slot);
    } catch (const py::ErrorAlreadySet&) {
      clear_conversion_failure();
      return py::none();
    }
    // Another thread may have published or assigned the field meanwhile.
    if (PyObject* cached = state.stores.py_at(slot)) return py::Ref::borrow(cached);
    state.wire.clear(slot);
  } else {
    const std::string& name = state.field_order()[slot];
    const parser::ast::ThriftValue* native = state.stores.native_find(name);
    if (!native) {
      // An absent field reads as None, and the None is remembered.
      state.stores.py_set(slot, py::none(), state.field_count());
      return py::none();
    }
    try {
      if (is_scalar(*native)) {
        // Numbers, strings and bytes are not tracked by the collector:
        // making them runs no Python code.
        value = thrift_value_to_py(*native, state.struct_map());
      } else if (NoCollection::available) {
        // With collections held off no Python code runs, so no other
        // thread can change the native value while it is read in place.
        NoCollection no_collection;
        value = thrift_value_to_py(*native, state.struct_map());
      } else {
        parser::ast::ThriftValue copy = *native;
        value = thrift_value_to_py(copy, state.struct_map());
      }
    } catch (const py::ErrorAlreadySet&) {
      clear_conversion_failure();
      return py::none();
    }
    if (PyObject* cached = state.stores.py_at(slot)) return py::Ref::borrow(cached);
    state.stores.native_erase(name);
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

// The object held for a field read or assigned before, when `name` is one
// of the struct's own name objects (borrowed); null otherwise.
PyObject* held_field(const InstanceState& state, PyObject* name) noexcept {
  const StructDef* def = state.shape->def;
  if (!def || def->python_names.objects.size() != def->fields.size()) return nullptr;
  auto* names = reinterpret_cast<PyObject* const*>(def->python_names.objects.data());
  for (std::size_t i = 0; i < def->fields.size(); ++i)
    if (names[i] == name) return state.stores.py_at(i);
  return nullptr;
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
  } else if (PyObject* held = held_field(state_of(self), name)) {
    return Py_NewRef(held);  // most reads: nothing to convert
  }
  return py::guarded_object([&] {
    InstanceState& state = state_of(self);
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
    if (!PyUnicode_Check(name)) py::raise(PyExc_TypeError, py::type_mismatch(name, "str"));
    std::string field(py::as_utf8(name));
    if (!state.is_valid_field(field)) raise_no_attribute(state, field);
    assign_field(state, field, value);
  });
}

PyObject* field_names(PyObject* self, PyObject*) {
  return py::guarded_object([&] {
    InstanceState& state = state_of(self);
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
    py::Ref dict = py::check(PyDict_New());
    for (const auto& name : state.field_order()) {
      py::Ref value = get_field(state, name);
      if (!value) value = py::none();
      py::check_status(PyDict_SetItem(dict.get(), py::new_str(name).get(), value.get()));
    }
    return dict;
  });
}

// A field's repr; one that fails shows as "<repr failed>", but interrupts,
// exhaustion and recursion pass through.
std::string repr_text(PyObject* value) {
  py::Ref text = py::Ref::steal(PyObject_Repr(value));
  if (text) {
    Py_ssize_t size;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) return std::string(utf8, size);
  }
  clear_conversion_failure();
  return "<repr failed>";
}

// Leaves the repr recursion guard of an object on the way out.
class ReprScope {
 public:
  explicit ReprScope(PyObject* self) : self_(self) {}
  ~ReprScope() { Py_ReprLeave(self_); }
  ReprScope(const ReprScope&) = delete;
  ReprScope& operator=(const ReprScope&) = delete;

 private:
  PyObject* self_;
};

PyObject* repr(PyObject* self) {
  return py::guarded_object([&] {
    InstanceState& state = state_of(self);
    // An instance that holds itself shows as Name(...) where it recurs.
    const int entered = Py_ReprEnter(self);
    if (entered < 0) py::throw_error_already_set();
    if (entered > 0) return py::new_str(state.struct_name() + "(...)");
    ReprScope scope(self);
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

namespace {
LoadedClassHooks loaded_class_hooks;
}  // namespace

void set_loaded_class_hooks(const LoadedClassHooks& hooks) noexcept { loaded_class_hooks = hooks; }

py::Ref new_struct_instance(InstanceState state) {
  // Structs of a loaded module decode as its classes.
  if (state.shape->def && state.shape->def->python_class)
    return loaded_class_hooks.new_instance(std::move(state));
  return py::make_instance(thrift_struct_instance_type(), std::move(state));
}

bool is_struct_instance(PyObject* obj) {
  return PyObject_TypeCheck(obj, thrift_struct_instance_type()) ||
         (loaded_class_hooks.is_exception_value && loaded_class_hooks.is_exception_value(obj));
}

InstanceState& instance_state(PyObject* instance) {
  if (PyObject_TypeCheck(instance, thrift_struct_instance_type())) [[likely]]
    return state_of(instance);
  return loaded_class_hooks.exception_state(instance);
}

}  // namespace korvane::python
