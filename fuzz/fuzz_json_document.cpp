// libFuzzer target: JSON documents as ThriftStruct deserializes them with
// the JSON protocol, on the Python-free path. A document whose root holds an
// object "payload" is read by field names under struct All (schema.hpp); its
// value must survive a trip through Binary and Compact and be readable as
// JSON. Any other document is read in the protocol's own shape with the
// schema, under the same properties as fuzz_schema.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "protocol/json_common.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "python/values/json_payload.hpp"
#include "schema.hpp"

using namespace korvane::protocol;
namespace fuzz = korvane::fuzz;
namespace python = korvane::python;

namespace {

// The value written by W decodes with the schema to the same value.
template <class R, class W>
void check_written(const korvane::parser::ast::ThriftValue& value, const std::string& expected) {
  std::string written;
  W writer(written);
  if (!python::write_thrift_value(writer, value, fuzz::schema()))
    fuzz::fail("a payload value cannot be written");
  const fuzz::Decoded decoded = fuzz::decode<R>(written);
  if (!decoded.value) fuzz::fail("a written payload value does not decode");
  if (fuzz::canonical(*decoded.value) != expected) fuzz::fail("a payload value changed on the wire");
}

void check_payload(const json::Json& payload) {
  auto value = python::json_payload_value(fuzz::all_type(), payload, fuzz::schema());
  if (!value) return;
  const std::string expected = fuzz::canonical(*value);
  check_written<BinaryProtocolReader, BinaryProtocolWriter>(*value, expected);
  check_written<CompactProtocolReader, CompactProtocolWriter>(*value, expected);
  // JSON map keys are member names: keys that read alike ("1" and "01" as
  // i32) collapse into one, so only decoding is required.
  std::string written;
  JSONProtocolWriter writer(written);
  if (!python::write_thrift_value(writer, *value, fuzz::schema()))
    fuzz::fail("a payload value has no JSON form");
  if (!fuzz::decode<JSONProtocolReader>(written).value)
    fuzz::fail("a payload value written as JSON does not decode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto document = json::parse_document(input);
  if (document) {
    if (const auto* root = document->get_ptr<const json::Object*>()) {
      const auto payload = root->find("payload");
      if (payload != root->end() && payload->second.is_object()) {
        check_payload(payload->second);
        return 0;
      }
    }
  }
  fuzz::check_schema_reading<JSONProtocolReader, JSONProtocolWriter>(input);
  return 0;
}
