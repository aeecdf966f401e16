#include "python/boundary/object.hpp"

#include <cstring>

namespace korvane::py {

namespace {

#if PY_VERSION_HEX < 0x030A0000
// Python 3.9 keeps a heap type's doc without its "Name(args)\n--\n\n"
// header, so the class would lose its text signature. The type owns tp_doc
// (freed with PyObject_Free); give it the whole text back. __doc__ was set
// from the short text already.
void keep_text_signature(PyTypeObject* type, const PyType_Spec& spec) {
  for (const PyType_Slot* slot = spec.slots; slot->slot; ++slot) {
    if (slot->slot != Py_tp_doc || !slot->pfunc) continue;
    const char* doc = static_cast<const char*>(slot->pfunc);
    const std::size_t size = std::strlen(doc) + 1;
    char* copy = static_cast<char*>(PyObject_Malloc(size));
    if (!copy) return;  // the short doc stays; only the signature is lost
    std::memcpy(copy, doc, size);
    PyObject_Free(const_cast<char*>(type->tp_doc));
    type->tp_doc = copy;
  }
}
#endif

}  // namespace

PyTypeObject* LazyType::create() {
  if (options_.no_constructor) spec_->flags |= kNoConstructorFlag;
  Ref bases;
  if (options_.base) bases = check(PyTuple_Pack(1, options_.base()));
  Ref created = check(PyType_FromSpecWithBases(spec_, bases.get()));
  auto* type = reinterpret_cast<PyTypeObject*>(created.get());
#if PY_VERSION_HEX < 0x030A0000
  if (options_.no_constructor) type->tp_new = nullptr;
  keep_text_signature(type, *spec_);
#endif
  if (options_.after_create) {
    options_.after_create(type);
    PyType_Modified(type);
  }
  type_ = reinterpret_cast<PyTypeObject*>(created.release());
  return type_;
}

}  // namespace korvane::py
