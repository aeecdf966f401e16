/*
 * Decodes the bytes of one reply message into the call's Python result, or raises the matching
 * Python exception. decode_reply wraps the bytes in a cursor, and with_reader runs decode with the
 * reader for the chosen protocol. decode reads the message header and checks it against the call.
 * It then reads either an application exception struct or the first field of the result struct,
 * which is a return value, no value, or a service exception. A reply that does not fit the call
 * raises OSError through raise_mismatch. Service and application exceptions end in ServiceAnswer
 * with the Python exception pending, so the caller can tell them apart from stream faults.
 */
#include "python/client/reply.hpp"

#include <string>

#include "parser/debug_text.hpp"
#include "protocol/types.hpp"
#include "python/boundary/classes.hpp"
#include "python/client/application_exception.hpp"
#include "python/values/native_reader.hpp"
#include "python/values/protocol_dispatch.hpp"
#include "python/values/py_reader.hpp"

namespace korvane::python {
namespace {

using parser::ast::ThriftField;
using protocol::FieldHeader;
using protocol::ProtocolError;

// Unwraps a protocol result, moving the value out, or raises its error through
// raise_protocol_error.
template <class T>
T take(protocol::ProtocolResult<T>&& result) {
  if (!result) [[unlikely]]
    raise_protocol_error(result.error());
  return std::move(*result);
}

// repr(value) as a double-quoted literal; "" when repr itself fails.
std::string quoted_repr(PyObject* value) {
  // PyObject_Repr returns a new reference or null with an exception set; steal takes ownership of
  // that reference.
  py::Ref text = py::Ref::steal(PyObject_Repr(value));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
      return parser::quoted(std::string_view(utf8, static_cast<std::size_t>(size)));
  }
  // Clears any exception from repr or from the UTF-8 conversion, so the exception the caller
  // raises next is the only one pending.
  PyErr_Clear();
  return "\"\"";
}

// Linear scan of the declared exceptions by field id. Returns null for an id not declared, for
// example 3 when only 1 and 2 are declared.
const ThriftField* declared_exception(const MethodDef& method, std::int16_t id) noexcept {
  for (const ThriftField& field : method.exceptions)
    if (field.id == id) return &field;
  return nullptr;
}

// OSError is the class that thrift_client's call treats as "reply does not fit the call"; on it,
// the client drops the connection.
[[noreturn]] void raise_mismatch(const std::string& text) { py::raise(PyExc_OSError, text); }

// The reply must answer this call: a Reply or an Exception for the same
// method and sequence number. Anything else belongs to another exchange.
void check_header(const protocol::MessageHeader& header, const CallHeader& call) {
  // The raw byte is kept for the message text, so an unknown type still prints as a number.
  const auto type = static_cast<protocol::MessageType>(header.message_type);
  const std::string request =
      "a call of '" + std::string(call.name) + "' (sequence id " + std::to_string(call.sequence_number) + ")";
  if (type != protocol::MessageType::Reply && type != protocol::MessageType::Exception)
    raise_mismatch("message of type " + std::to_string(header.message_type) + " in reply to " + request);
  // A multiplexed call may be answered under "service:method" or under the bare method name.
  // plain_name is empty otherwise, so in that case only the exact name matches.
  const bool named = header.name == call.name || (!call.plain_name.empty() && header.name == call.plain_name);
  // A reply that carries the right name but another sequence id is also refused. For example, a
  // call with id 7 that receives id 6 raises.
  if (!named || header.sequence_number != call.sequence_number)
    raise_mismatch("reply for '" + header.name + "' (sequence id " + std::to_string(header.sequence_number) +
                   ") to " + request);
}

// A value that does not carry its declared wire type cannot be read as it.
void check_field_type(const MethodDef& method, const FieldHeader& field,
                      const parser::ast::ThriftType& declared) {
  // Compares raw wire type codes, so the type is checked before any bytes of the value are read.
  const std::uint8_t expected = protocol::type_code(declared);
  if (field.field_type == expected) return;
  raise_mismatch("reply to '" + method.name + "' has field " + std::to_string(field.id) + " of type " +
                 protocol::wire_type_name(field.field_type) + " where " + protocol::wire_type_name(expected) +
                 " is declared");
}

// RuntimeError("Service exception 'NAME' (field ID): \"REPR\"") with the
// same facts as attributes: name, field_id and value.
[[noreturn]] void raise_service_exception(const std::string& name, std::int16_t id, py::Ref value) {
  const std::string text =
      "Service exception '" + name + "' (field " + std::to_string(id) + "): " + quoted_repr(value.get());
  py::Ref message =
      py::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  py::Ref error = py::check(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
  py::Ref name_object = py::new_str(name);
  py::Ref id_object = py::check(PyLong_FromLong(id));
  py::check_status(PyObject_SetAttrString(error.get(), "name", name_object.get()));
  py::check_status(PyObject_SetAttrString(error.get(), "field_id", id_object.get()));
  py::check_status(PyObject_SetAttrString(error.get(), "value", value.get()));
  // Leaves the built RuntimeError, with its attributes, pending as the exception the caller
  // re-raises.
  PyErr_SetObject(PyExc_RuntimeError, error.get());
  // Signals a complete, in-step reply rather than a broken stream.
  throw ServiceAnswer{};
}

// A declared exception is decoded under its type (a value that does not
// decode shows as None); an undeclared one is skipped by its wire type.
template <protocol::InputProtocol R>
[[noreturn]] void read_service_exception(R& r, const MethodDef& method, const FieldHeader& field,
                                         const std::shared_ptr<const StructMap>& struct_map) {
  // Undeclared ids keep the name "unknown" and the value None.
  std::string name = "unknown";
  py::Ref value = py::none();
  if (const ThriftField* declared = declared_exception(method, field.id)) {
    // Checked before reading: a mismatched type raises OSError, not a service exception.
    check_field_type(method, field, declared->field_type);
    name = declared->name;
    try {
      value = PyReader<R>(r, struct_map).read_value(declared->field_type);
    } catch (const py::ErrorAlreadySet&) {
      PyErr_Clear();
    }
  } else if (auto skipped = NativeReader<R>(r, *struct_map).skip(field.field_type); !skipped) {
    raise_io_error(skipped.error());
  }
  raise_service_exception(name, field.id, std::move(value));
}

// Fields in any order; field 1 of type string is the message, field 2 of
// type i32 the type, anything else is skipped.
template <protocol::InputProtocol R>
[[noreturn]] void read_application_exception(R& r, const StructMap& struct_map) {
  // Turns a protocol error into an I/O error and raises it.
  const auto fail = [](ProtocolError&& error) { raise_io_error(protocol::into_io_error(std::move(error))); };
  std::string message;
  // Stays 0 when field 2 is absent.
  std::int32_t type = 0;
  for (;;) {
    auto field = r.read_field_begin();
    if (!field) fail(std::move(field.error()));
    // Wire type 0 is the stop field that ends the struct.
    if (field->field_type == 0) break;
    // 11 and 8 are the Thrift wire codes for string and i32. A field with the right id but another
    // type is skipped.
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
  // Only the application exception class becomes a ServiceAnswer. Any other pending exception,
  // such as a failure while building it, propagates unchanged.
  try {
    raise_application_exception(message, type);
  } catch (const py::ErrorAlreadySet&) {
    if (PyErr_ExceptionMatches(reinterpret_cast<PyObject*>(thrift_application_exception_type())))
      throw ServiceAnswer{};
    throw;
  }
}

template <protocol::InputProtocol R>
py::Ref decode(R& r, const MethodDef& method, const CallHeader& call,
               const std::shared_ptr<const StructMap>& struct_map) {
  // The header is read and checked before any body byte is interpreted.
  const protocol::MessageHeader header = take(r.read_message_begin());
  check_header(header, call);
  if (header.message_type == static_cast<std::uint8_t>(protocol::MessageType::Exception))
    read_application_exception(r, *struct_map);
  const FieldHeader field = take(r.read_field_begin());
  // A stop field first means the result struct is empty, as for a void method, so the result is
  // None.
  if (field.field_type == 0) return py::none();
  // Id 0 is the return value, read under the method's declared return type after its wire type is
  // checked.
  if (field.id == 0) {
    check_field_type(method, field, method.return_type);
    return PyReader<R>(r, struct_map).read_value(method.return_type);
  }
  // Any other id is a service exception, which always ends in a raised exception.
  read_service_exception(r, method, field, struct_map);
}

}  // namespace

py::Ref decode_reply(const MethodDef& method, const CallHeader& call, std::string_view reply,
                     protocol::ProtocolType protocol, const std::shared_ptr<const StructMap>& struct_map) {
  // The cursor reads from `reply`, which must stay alive until decoding ends.
  protocol::ByteCursor cursor(reply);
  return with_reader(protocol, cursor, [&](auto& r) { return decode(r, method, call, struct_map); });
}

}  // namespace korvane::python
