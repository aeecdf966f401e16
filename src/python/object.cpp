/*
 * Creates a heap type from its spec on first request and returns that cached type afterwards, with
 * an optional single base and a post-creation hook.
 */
#include "python/object.hpp"

namespace korvane::py {

PyTypeObject* LazyType::get() {
  if (type_) return type_;
  if (options_.no_constructor) spec_->flags |= kNoConstructorFlag;
  Ref bases;
  if (options_.base) bases = check(PyTuple_Pack(1, options_.base()));
  Ref created = check(PyType_FromSpecWithBases(spec_, bases.get()));
  auto* type = reinterpret_cast<PyTypeObject*>(created.get());
#if PY_VERSION_HEX < 0x030A0000
  if (options_.no_constructor) type->tp_new = nullptr;
#endif
  if (options_.after_create) {
    options_.after_create(type);
    // Tells the interpreter that the hook changed the type.
    PyType_Modified(type);
  }
  type_ = reinterpret_cast<PyTypeObject*>(created.release());
  return type_;
}

}  // namespace korvane::py
