// libFuzzer target: arbitrary bytes read as a standard JSON message and as a
// bare standard JSON struct, with the copy properties of roundtrip.hpp (a
// struct that copies cleanly copies again to the same text and survives a
// trip through Binary).

#include <cstddef>
#include <cstdint>

#include "protocol/binary.hpp"
#include "protocol/standard_json_reader.hpp"
#include "protocol/standard_json_writer.hpp"
#include "roundtrip.hpp"

using namespace korvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvane::fuzz::check_input<StandardJSONProtocolReader, StandardJSONProtocolWriter, BinaryProtocolReader,
                             BinaryProtocolWriter>(data, size);
  return 0;
}
