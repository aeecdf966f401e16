// libFuzzer target: the framed transport and the buffered Binary message
// walker, on either side, over arbitrary streams.

#include <cstddef>
#include <cstdint>

#include "framer_check.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto side = (data[0] & 1) ? net::Side::Server : net::Side::Client;
  const auto transport = (data[0] & 2) ? net::TransportType::Framed : net::TransportType::Buffered;
  const net::Framer framer(transport, net::ProtocolType::Binary, side);
  const auto outcome = fuzz::check_framer(framer, data, size);
  if (outcome.kind == fuzz::FramerOutcome::Frame &&
      outcome.offset != (transport == net::TransportType::Framed ? 4 : 0))
    fuzz::framer_fail("frame at an unexpected offset");
  return 0;
}
