// libFuzzer target: arbitrary bytes read as a Binary message and as a bare
// Binary struct.

#include <cstddef>
#include <cstdint>

#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "roundtrip.hpp"

using namespace korvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvane::fuzz::check_input<BinaryProtocolReader, BinaryProtocolWriter, CompactProtocolReader,
                             CompactProtocolWriter>(data, size);
  return 0;
}
