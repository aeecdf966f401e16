#pragma once
// Turning the bytes of one reply message into the call's result or into a
// raised Python exception. Runs with the interpreter lock held.

#include <memory>
#include <string_view>

#include "protocol/kinds.hpp"
#include "python/boundary/py.hpp"
#include "python/client/request.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

// Thrown, with the Python exception pending, when the reply is the
// service's own answer in the form of an exception: a declared or unknown
// service exception (RuntimeError) or an application exception. Such a
// reply was read whole; the connection stays in step.
struct ServiceAnswer {};

// The reply must be a Reply or Exception message for the request's name and
// sequence number. Reply messages: the first field of the result struct
// decides. Field 0 is the return value, a stop field means no value, any
// other id is a service exception; a field whose wire type is not the
// declared one is an error. Every failure other than ServiceAnswer raises
// with the Python exception pending (OSError for a reply that does not fit
// the call).
py::Ref decode_reply(const MethodDef& method, const CallHeader& call, std::string_view reply,
                     protocol::ProtocolType protocol, const std::shared_ptr<const StructMap>& struct_map);

}  // namespace korvane::python
