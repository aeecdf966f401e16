#pragma once
// What ProtocolType and TransportType share: a one-byte value per object,
// one class attribute (a process-wide object) per value, "Class.Name" reprs
// and int().

#include <array>
#include <cstddef>
#include <string>

#include "python/boundary/object.hpp"

namespace korvane::python {

template <class E, std::size_t N>
struct EnumClass {
  const char* class_name;
  std::array<const char*, N> names;
  std::array<PyObject*, N> objects{};  // kept for the life of the process

  static E value_of(PyObject* self) { return py::value_of<E>(self); }

  // after_create hook: the class attributes.
  void add_values(PyTypeObject* type) {
    for (std::size_t i = 0; i < N; ++i) {
      py::Ref value = py::make_instance(type, static_cast<E>(i));
      py::check_status(PyDict_SetItemString(type->tp_dict, names[i], value.get()));
      objects[i] = value.release();
    }
  }

  PyObject* repr(PyObject* self) const {
    return py::guarded_object([&] {
      return py::new_str(std::string(class_name) + "." + names[static_cast<std::size_t>(value_of(self))]);
    });
  }

  static PyObject* to_int(PyObject* self) { return PyLong_FromLong(static_cast<long>(value_of(self))); }
};

}  // namespace korvane::python
