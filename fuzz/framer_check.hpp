#pragma once
// The checks the framer fuzz targets run: a stream offered to a framer all
// at once and in random pieces must give the same outcome, and a complete
// frame must need every one of its bytes. Aborts on a broken property so
// that libFuzzer records the input.
//
// Input layout: byte 0 selects the variant (target-specific), bytes 1..8
// seed the piece sizes, the rest is the stream.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "net/framer.hpp"

namespace korvane::fuzz {

[[noreturn]] inline void framer_fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

struct FramerOutcome {
  enum Kind { Frame, Closed, Error } kind = Closed;
  std::size_t offset = 0;  // from the start of the stream, skipped bytes included
  std::size_t length = 0;
  net::IoErrorKind error_kind = net::IoErrorKind::Other;
  std::string message;

  friend bool operator==(const FramerOutcome&, const FramerOutcome&) = default;
};

// Piece sizes from a seeded xorshift; mostly small, sometimes large.
class Pieces {
 public:
  explicit Pieces(std::uint64_t seed) : state_(seed | 1) {}
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    static constexpr std::size_t kLimits[] = {1, 2, 3, 8, 64, 4096};
    return 1 + (state_ >> 8) % kLimits[state_ % 6];
  }

 private:
  std::uint64_t state_;
};

// Offers the stream as a connection does: an empty buffer first, then
// growing by `piece()` bytes (0: all the rest), dropping what the framer
// skipped; the end of the stream ends it.
template <class NextPiece>
FramerOutcome run_framer(net::Framer framer, std::span<const std::uint8_t> stream, NextPiece piece) {
  std::vector<std::uint8_t> buffer;
  std::size_t dropped = 0;
  std::size_t offered = 0;
  for (;;) {
    auto fed = framer.feed(buffer);
    if (!fed) return {FramerOutcome::Error, 0, 0, fed.error().kind, fed.error().message};
    if (*fed) {
      const net::Frame frame = **fed;
      if (frame.offset > buffer.size() || frame.length > buffer.size() - frame.offset)
        framer_fail("frame beyond the offered bytes");
      return {FramerOutcome::Frame, dropped + frame.offset, frame.length, {}, {}};
    }
    const std::size_t skipped = framer.take_skipped();
    if (skipped > buffer.size()) framer_fail("skipped more than was offered");
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(skipped));
    dropped += skipped;
    if (offered == stream.size()) {
      auto error = framer.end_of_stream();
      if (!error) return {};
      return {FramerOutcome::Error, 0, 0, error->kind, error->message};
    }
    std::size_t n = piece();
    if (n == 0 || n > stream.size() - offered) n = stream.size() - offered;
    buffer.insert(buffer.end(), stream.begin() + offered, stream.begin() + offered + n);
    offered += n;
  }
}

// Runs the stream whole and in pieces; returns the agreed outcome.
inline FramerOutcome check_framer(const net::Framer& framer, const std::uint8_t* data, std::size_t size) {
  std::uint64_t seed = 0;
  for (std::size_t i = 1; i < 9 && i < size; ++i) seed = seed << 8 | data[i];
  const std::span<const std::uint8_t> stream =
      size > 9 ? std::span<const std::uint8_t>(data + 9, size - 9) : std::span<const std::uint8_t>();

  const FramerOutcome whole = run_framer(framer, stream, [] { return std::size_t{0}; });
  Pieces pieces(seed);
  const FramerOutcome in_pieces = run_framer(framer, stream, [&] { return pieces.next(); });
  if (!(whole == in_pieces)) framer_fail("outcome depends on how the stream was cut");

  if (whole.kind == FramerOutcome::Frame) {
    // Every byte of the frame is needed: without its last byte the framer
    // must still be waiting when the stream ends.
    const std::size_t end = whole.offset + whole.length;
    if (end > 0) {
      const FramerOutcome shorter = run_framer(framer, stream.first(end - 1), [] { return std::size_t{0}; });
      if (shorter.kind == FramerOutcome::Frame) framer_fail("frame complete before its last byte");
      if (shorter.kind == FramerOutcome::Error && shorter.error_kind != net::IoErrorKind::UnexpectedEof)
        framer_fail("a prefix of a frame is malformed");
    }
  }
  return whole;
}

}  // namespace korvane::fuzz
