#include "python/client/reply.hpp"

#include <string>

#include "parser/debug_text.hpp"
#include "protocol/types.hpp"
#include "python/client/application_exception.hpp"
#include "python/native_reader.hpp"
#include "python/protocol_dispatch.hpp"
#include "python/py_reader.hpp"

namespace korvane::python {
namespace {

using parser::ast::ThriftField;
using protocol::FieldHeader;
using protocol::ProtocolError;

template <class T>
T take(protocol::ProtocolResult<T>&& result) {
  if (!result) [[unlikely]]
    raise_protocol_error(result.error());
  return std::move(*result);
}

// repr(value) as a double-quoted literal; "" when repr itself fails.
std::string quoted_repr(PyObject* value) {
  py::Ref text = py::Ref::steal(PyObject_Repr(value));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
      return parser::quoted(std::string_view(utf8, static_cast<std::size_t>(size)));
  }
  PyErr_Clear();
  return "\"\"";
}

const ThriftField* declared_exception(const MethodDef& method, std::int16_t id) noexcept {
  for (const ThriftField& field : method.exceptions)
    if (field.id == id) return &field;
  return nullptr;
}

// A declared exception is decoded under its type (a value that does not
// decode shows as None); an undeclared one is skipped by its wire type.
template <protocol::InputProtocol R>
[[noreturn]] void raise_service_exception(R& r, const MethodDef& method, const FieldHeader& field,
                                          const std::shared_ptr<const StructMap>& struct_map) {
  std::string name = "unknown";
  py::Ref value = py::none();
  if (const ThriftField* declared = declared_exception(method, field.id)) {
    name = declared->name;
    try {
      value = PyReader<R>(r, struct_map).read_value(declared->field_type);
    } catch (const py::ErrorAlreadySet&) {
      PyErr_Clear();
    }
  } else if (auto skipped = NativeReader<R>(r, *struct_map).skip(field.field_type); !skipped) {
    raise_io_error(skipped.error());
  }
  py::raise(PyExc_RuntimeError, "Service exception '" + name + "' (field " + std::to_string(field.id) +
                                    "): " + quoted_repr(value.get()));
}

// Fields in any order; field 1 of type string is the message, field 2 of
// type i32 the type, anything else is skipped.
template <protocol::InputProtocol R>
[[noreturn]] void raise_application_exception_from(R& r, const StructMap& struct_map) {
  const auto fail = [](ProtocolError&& error) { raise_io_error(protocol::into_io_error(std::move(error))); };
  std::string message;
  std::int32_t type = 0;
  for (;;) {
    auto field = r.read_field_begin();
    if (!field) fail(std::move(field.error()));
    if (field->field_type == 0) break;
    if (field->field_type == 11 && field->id == 1) {
      auto text = r.read_string();
      if (!text) fail(std::move(text.error()));
      message = std::move(*text);
    } else if (field->field_type == 8 && field->id == 2) {
      auto code = r.read_i32();
      if (!code) fail(std::move(code.error()));
      type = *code;
    } else if (auto skipped = NativeReader<R>(r, struct_map).skip(field->field_type); !skipped) {
      raise_io_error(skipped.error());
    }
  }
  raise_application_exception(message, type);
}

template <protocol::InputProtocol R>
py::Ref decode(R& r, const MethodDef& method, const std::shared_ptr<const StructMap>& struct_map) {
  const protocol::MessageHeader header = take(r.read_message_begin());
  if (header.message_type == static_cast<std::uint8_t>(protocol::MessageType::Exception))
    raise_application_exception_from(r, *struct_map);
  const FieldHeader field = take(r.read_field_begin());
  if (field.field_type == 0) return py::none();
  if (field.id == 0) return PyReader<R>(r, struct_map).read_value(method.return_type);
  raise_service_exception(r, method, field, struct_map);
}

}  // namespace

py::Ref decode_reply(const MethodDef& method, std::string_view reply, protocol::ProtocolType protocol,
                     const std::shared_ptr<const StructMap>& struct_map) {
  protocol::ByteCursor cursor(reply);
  return with_reader(protocol, cursor, [&](auto& r) { return decode(r, method, struct_map); });
}

}  // namespace korvane::python
