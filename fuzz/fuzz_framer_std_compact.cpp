// libFuzzer target: the buffered standard Compact message walker, on
// either side, over arbitrary streams.

#include <cstddef>
#include <cstdint>

#include "framer_check.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto side = (data[0] & 1) ? net::Side::Server : net::Side::Client;
  const net::Framer framer(net::TransportType::Buffered, net::ProtocolType::StandardCompact, side);
  const auto outcome = fuzz::check_framer(framer, data, size);
  if (outcome.kind == fuzz::FramerOutcome::Frame && outcome.offset != 0)
    fuzz::framer_fail("frame at an unexpected offset");
  return 0;
}
