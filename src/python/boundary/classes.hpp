#pragma once
// The module's seventeen classes. Each getter returns the process-wide type
// object (borrowed), creating it on first use.

#include "protocol/kinds.hpp"
#include "python/boundary/py.hpp"

namespace korvane::python {

PyTypeObject* thrift_parser_type();
PyTypeObject* binary_protocol_type();
PyTypeObject* thrift_struct_type();
PyTypeObject* thrift_field_type();
PyTypeObject* thrift_struct_instance_type();
PyTypeObject* thrift_service_type();
PyTypeObject* thrift_method_type();
PyTypeObject* thrift_server_type();
PyTypeObject* protocol_type_type();
PyTypeObject* compact_protocol_type();
PyTypeObject* json_protocol_type();
PyTypeObject* standard_compact_protocol_type();
PyTypeObject* standard_json_protocol_type();
PyTypeObject* transport_type_type();
PyTypeObject* thrift_client_type();
PyTypeObject* thrift_application_exception_type();
PyTypeObject* async_thrift_client_type();

// The one Python object per enumeration value (borrowed).
PyObject* protocol_type_object(protocol::ProtocolType value);
PyObject* transport_type_object(protocol::TransportType value);

// Argument extraction with the binding's TypeError naming the parameter.
protocol::ProtocolType protocol_type_arg(PyObject* obj, const char* name);
protocol::TransportType transport_type_arg(PyObject* obj, const char* name);

}  // namespace korvane::python
