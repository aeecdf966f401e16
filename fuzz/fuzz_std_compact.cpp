// libFuzzer target: arbitrary bytes read as a standard Compact message and as
// a bare standard Compact struct, with the copy properties of roundtrip.hpp.

#include <cstddef>
#include <cstdint>

#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "roundtrip.hpp"

using namespace korvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvane::fuzz::check_input<StandardCompactProtocolReader, StandardCompactProtocolWriter,
                             BinaryProtocolReader, BinaryProtocolWriter>(data, size);
  return 0;
}
