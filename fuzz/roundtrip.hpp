#pragma once
// The checks every Binary/Compact fuzz target runs over its input. Each one
// aborts on a broken property so that libFuzzer records the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/byte_cursor.hpp"
#include "transcode.hpp"
#include "walk.hpp"

namespace korvane::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

enum class Unit { Message, Struct };

template <class R, class W>
bool copy_unit(Unit unit, std::string_view input, std::string& out) {
  protocol::ByteCursor cursor(input);
  R reader(cursor);
  W writer(out);
  return unit == Unit::Message ? copy_message(reader, writer) : copy_struct(reader, writer);
}

// Walks the input as a message and as a bare struct. Whatever copies cleanly
// must copy again to the same bytes, and a struct must survive a trip
// through the other protocol (R2/W2).
template <class R, class W, class R2, class W2>
void check_input(const std::uint8_t* data, std::size_t size) {
  {
    protocol::ByteCursor cursor(data, size);
    R reader(cursor);
    fuzz_walk(reader);
  }
  {
    protocol::ByteCursor cursor(data, size);
    R reader(cursor);
    fuzz_walk_struct(reader);
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (Unit unit : {Unit::Message, Unit::Struct}) {
    std::string first;
    if (!copy_unit<R, W>(unit, input, first)) continue;
    std::string second;
    if (!copy_unit<R, W>(unit, first, second)) fail("a written unit does not read back");
    if (second != first) fail("copying a copy changed it");
    if (unit != Unit::Struct) continue;
    std::string other;
    if (!copy_unit<R, W2>(unit, first, other)) continue;  // e.g. void fields have no Compact form
    // Back and forth once more must give the same bytes on the other side.
    // (Comparing with `first` would be too strict: an empty Compact map does
    // not keep its key and value types.)
    std::string back;
    if (!copy_unit<R2, W>(unit, other, back))
      fail("a struct written by the other protocol does not read back");
    std::string other_again;
    if (!copy_unit<R, W2>(unit, back, other_again)) fail("a struct brought back does not copy again");
    if (other_again != other) fail("a struct changed on its way through the other protocol");
  }
}

}  // namespace korvane::fuzz
