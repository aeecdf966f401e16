/*
 * Encodes one call message from a method definition and a keyword dict. append_request decides
 * whether the body takes the JSON form and lets with_writer run write_call with the writer for the
 * protocol. encode_request is append_request into a fresh string. Every write result passes
 * through check_write, which raises on failure, and arguments missing from the dict are not
 * written.
 */
#include "python/client/request.hpp"

#include "protocol/types.hpp"
#include "python/values/protocol_dispatch.hpp"
#include "python/values/struct_writer.hpp"

namespace korvane::python {
namespace {

// Raises the writer's error through raise_write_error.
void check_write(protocol::ProtocolResult<void> result) {
  if (!result) [[unlikely]]
    raise_write_error(result.error());
}

// Binary and Compact: header, argument fields, stop. JSON (both forms):
// header, the body object, and the message end, which closes the body (and
// in the own form prints it all).
template <protocol::OutputProtocol W>
void write_call(W& w, const MethodDef& method, const CallHeader& header, PyObject* kwargs, bool json,
                const StructMap& struct_map) {
  // A Oneway message type tells the server to send no reply.
  const auto type = method.oneway ? protocol::MessageType::Oneway : protocol::MessageType::Call;
  check_write(w.write_message_begin(
      {std::string(header.name), static_cast<std::uint8_t>(type), header.sequence_number}));
  // JSON opens the body object explicitly; Binary and Compact have no struct begin at this point.
  if (json) check_write(w.write_struct_begin());
  StructWriter<W> writer(w, struct_map);
  if (kwargs) {
    // Declared arguments are visited in declared order, so keywords naming no argument are never
    // looked at.
    for (const parser::ast::ThriftField& field : method.arguments) {
      PyObject* found = PyDict_GetItemWithError(kwargs, interned_name(field.name));
      if (!found) {
        // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup.
        // PyErr_Occurred tells the two apart.
        if (PyErr_Occurred()) py::throw_error_already_set();
        continue;
      }
      py::Ref value = py::Ref::borrow(found);  // user code may change the dict
      check_write(w.write_field_begin(protocol::type_code(field.field_type), field.id));
      writer.write_value(field.field_type, value.get(), field.name);
    }
  }
  check_write(json ? w.write_message_end() : w.write_field_stop());
}

}  // namespace

void append_request(std::string& out, const MethodDef& method, const CallHeader& header, PyObject* kwargs,
                    protocol::ProtocolType protocol, const StructMap& struct_map) {
  const bool json =
      protocol == protocol::ProtocolType::JSON || protocol == protocol::ProtocolType::StandardJSON;
  with_writer(protocol, out, [&](auto& w) { write_call(w, method, header, kwargs, json, struct_map); });
}

std::string encode_request(const MethodDef& method, const CallHeader& header, PyObject* kwargs,
                           protocol::ProtocolType protocol, const StructMap& struct_map) {
  std::string out;
  // Reserving 256 bytes up front avoids early regrowth for small calls.
  out.reserve(256);
  append_request(out, method, header, kwargs, protocol, struct_map);
  return out;
}

}  // namespace korvane::python
