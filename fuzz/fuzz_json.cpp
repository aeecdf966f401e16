// libFuzzer target: arbitrary bytes read as a JSON message and as a bare JSON
// struct, plus the properties a copy must keep (written JSON reads back, a
// copy of a copy is the same text, a struct survives a trip through Binary),
// and strict Base64 decoding taking only what the encoder writes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/base64.hpp"
#include "protocol/binary.hpp"
#include "protocol/json_common.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "roundtrip.hpp"
#include "transcode.hpp"
#include "walk.hpp"

using namespace korvane::protocol;
namespace fuzz = korvane::fuzz;

namespace {

// A JSON message's body is opened by read_message_begin itself; its fields
// follow at once, with no read_struct_begin.
void walk_message(JSONProtocolReader& reader) {
  if (!reader.read_message_begin()) return;
  for (;;) {
    auto field = reader.read_field_begin();
    if (!field || field->field_type == 0) return;
    if (!fuzz::detail::walk_value(reader, field->field_type, 1, (field->id & 1) != 0)) return;
  }
}

// The JSON form of a message copy: the writer closes the body struct in
// write_message_end.
bool copy_message(std::string_view input, std::string& out) {
  ByteCursor cursor(input);
  JSONProtocolReader reader(cursor);
  JSONProtocolWriter writer(out);
  auto header = reader.read_message_begin();
  if (!header || !writer.write_message_begin(*header) || !writer.write_struct_begin()) return false;
  for (;;) {
    auto field = reader.read_field_begin();
    if (!field) return false;
    if (field->field_type == 0) break;
    if (!writer.write_field_begin(field->field_type, field->id)) return false;
    if (!fuzz::detail::copy_value(reader, writer, field->field_type, 1, (field->id & 1) != 0)) return false;
  }
  return static_cast<bool>(writer.write_message_end());
}

void check_message_copy(std::string_view input) {
  std::string first;
  if (!copy_message(input, first)) return;
  std::string second;
  if (!copy_message(first, second)) fuzz::fail("a written JSON message does not read back");
  if (second != first) fuzz::fail("copying a JSON message copy changed it");
}

void check_base64(std::string_view input) {
  auto bytes = base64::decode(input);
  if (bytes && base64::encode(*bytes) != input) fuzz::fail("Base64 decoding accepted a non-canonical text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    ByteCursor cursor(data, size);
    JSONProtocolReader reader(cursor);
    walk_message(reader);
  }
  // Bare structs: walk, copy twice, and through Binary and back.
  fuzz::check_input<JSONProtocolReader, JSONProtocolWriter, BinaryProtocolReader, BinaryProtocolWriter>(data,
                                                                                                        size);
  check_message_copy(input);
  check_base64(input);
  (void)json::parse_decimal_double(input);
  return 0;
}
