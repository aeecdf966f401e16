#pragma once
// Turning the bytes of one reply message into the call's result or into a
// raised Python exception. Runs with the interpreter lock held.

#include <memory>
#include <string_view>

#include "protocol/kinds.hpp"
#include "python/py.hpp"
#include "python/types/schema.hpp"

namespace korvane::python {

// Reply messages: the first field of the result struct decides. Field 0 is
// the return value, a stop field means no value, any other id is a service
// exception raised as RuntimeError. Exception messages raise
// ThriftApplicationException. Name and sequence number are not checked.
py::Ref decode_reply(const MethodDef& method, std::string_view reply, protocol::ProtocolType protocol,
                     const std::shared_ptr<const StructMap>& struct_map);

}  // namespace korvane::python
