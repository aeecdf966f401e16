#pragma once
// ThriftApplicationException: the failure of a call itself (unknown method,
// handler error) as reported by the remote server.
//
// On the wire it is the body of a message of type Exception (3):
//   1: string message, 2: i32 type, then the field stop.

#include <cstdint>
#include <string_view>

#include "python/boundary/py.hpp"

namespace korvane::python {

// Raises a new ThriftApplicationException(message, type_).
[[noreturn]] void raise_application_exception(std::string_view message, std::int32_t type);

}  // namespace korvane::python
