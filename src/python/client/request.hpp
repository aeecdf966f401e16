#pragma once
// The bytes of one call message, encoded from keyword arguments under the
// method's argument list. Runs with the interpreter lock held; encoding
// errors are raised as Python exceptions.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/kinds.hpp"
#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

struct CallHeader {
  std::string_view name;
  std::int32_t sequence_number = 0;
  // A multiplexed call goes out as "service:method"; its reply may carry
  // either that name or the method's own, given here. Empty otherwise.
  std::string_view plain_name = {};
};

// `kwargs` is a dict or null (no keywords). Keywords that name no argument
// are ignored; absent arguments are not sent and nothing checks `required`.
std::string encode_request(const MethodDef& method, const CallHeader& header, PyObject* kwargs,
                           protocol::ProtocolType protocol, const StructMap& struct_map);
// The same, appended to `out` (after a frame's length prefix, say).
void append_request(std::string& out, const MethodDef& method, const CallHeader& header, PyObject* kwargs,
                    protocol::ProtocolType protocol, const StructMap& struct_map);

}  // namespace korvane::python
