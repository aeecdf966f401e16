#pragma once
// How deep values may nest, one limit for every protocol. The struct being
// read or written is level 0; each struct, list, set or map inside it opens
// one more level. Readers refuse input that goes deeper, and writers refuse
// values that do, so whatever korvane writes it can read back.

namespace korvane::protocol {

inline constexpr int kMaxNesting = 64;

}  // namespace korvane::protocol
