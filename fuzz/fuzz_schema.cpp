// libFuzzer target: the struct reader with a schema (known fields of every
// type, wrong wire types, unknown fields, the depth guard) over arbitrary
// bytes. Byte 0 picks the protocol (Binary, Compact, JSON, standard Compact,
// standard JSON); the rest is one serialised struct All (see schema.hpp).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/standard_json_reader.hpp"
#include "protocol/standard_json_writer.hpp"
#include "schema.hpp"

using namespace korvane::protocol;
namespace fuzz = korvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      fuzz::check_schema_reading<BinaryProtocolReader, BinaryProtocolWriter>(input);
      break;
    case 1:
      fuzz::check_schema_reading<CompactProtocolReader, CompactProtocolWriter>(input);
      break;
    case 2:
      fuzz::check_schema_reading<JSONProtocolReader, JSONProtocolWriter>(input);
      break;
    case 3:
      fuzz::check_schema_reading<StandardCompactProtocolReader, StandardCompactProtocolWriter>(input);
      break;
    default:
      fuzz::check_schema_reading<StandardJSONProtocolReader, StandardJSONProtocolWriter>(input);
      break;
  }
  return 0;
}
