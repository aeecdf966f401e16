// libFuzzer target: the buffered JSON bracket scanner over arbitrary
// streams.

#include <cstddef>
#include <cstdint>

#include "framer_check.hpp"

using namespace korvane;

namespace {

// Only space, tab, newline and carriage return count as blank here.
bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const net::Framer framer(net::TransportType::Buffered, net::ProtocolType::JSON, net::Side::Server);
  const auto outcome = fuzz::check_framer(framer, data, size);
  if (outcome.kind != fuzz::FramerOutcome::Frame) return 0;
  // Only blanks before the message; it is bracketed.
  const std::uint8_t* stream = data + 9;
  // The offset counts from the start of the stream, which check_framer begins after the nine
  // header bytes, so every skipped byte must be blank.
  for (std::size_t i = 0; i < outcome.offset; ++i)
    if (!is_blank(stream[i])) fuzz::framer_fail("non-blank byte skipped");
  const std::uint8_t first = stream[outcome.offset];
  // run_framer aborts on a frame beyond the offered bytes, so these reads stay inside the input.
  const std::uint8_t last = stream[outcome.offset + outcome.length - 1];
  // The length test rejects a one-byte frame such as "{", whose first and last bytes are the same
  // byte.
  if ((first != '[' && first != '{') || (last != ']' && last != '}') || outcome.length < 2)
    fuzz::framer_fail("message not bracketed");
  return 0;
}
