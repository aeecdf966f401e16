#pragma once
// The bytes a Binary or Compact writer appends to the caller's std::string.
//
// std::string::append is a call into the library for every item, with a
// length check, a capacity check and a terminator store behind it; for items
// of one to eight bytes that costs more than the item. So while a writer
// lives its string is grown ahead of the writes and used as plain memory:
// the buffer keeps its own length and always at least eight spare bytes, so
// an item is one unaligned 8-byte store and an addition. When the buffer is
// destroyed the string is cut back to the bytes written. Read the string
// only after the writer that fills it is gone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace korvane::protocol {

class OutputBuffer {
 public:
  explicit OutputBuffer(std::string& out) : out_(out), length_(out.size()) { reserve(kSlack); }
  ~OutputBuffer() { out_.resize(length_); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // The first `n` bytes (1 to 8) of `packed`, held in memory order (the
  // first byte in the low bits).
  [[gnu::always_inline]] void put_packed(std::uint64_t packed, std::size_t n) {
    reserve(kSlack);
    std::memcpy(data_ + length_, &packed, sizeof packed);
    length_ += n;
  }

  [[gnu::always_inline]] void put_bytes(const char* bytes, std::size_t n) {
    reserve(n + kSlack);
    if (n) std::memcpy(data_ + length_, bytes, n);
    length_ += n;
  }

 private:
  static constexpr std::size_t kSlack = 8;
  static constexpr std::size_t kTakeAtOnce = 4096;

  [[gnu::always_inline]] void reserve(std::size_t n) {
    if (out_.size() - length_ < n) [[unlikely]]
      grow(n);
  }

  // Room for `n` more bytes. The string's size at least doubles; within
  // the capacity it already has it takes at least kTakeAtOnce (so a
  // caller's reservation of the likely size is used in one step), and
  // beyond it grows geometrically. resize initialises only what it adds, so
  // every byte is cleared once before it is written.
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t need = length_ + n;
    std::size_t size = length_ + std::max({n, length_, std::size_t{256}});
    if (need <= out_.capacity()) size = std::min(std::max(size, kTakeAtOnce), out_.capacity());
    out_.resize(size);
    data_ = out_.data();
  }

  std::string& out_;
  std::size_t length_;
  char* data_ = out_.data();
};

}  // namespace korvane::protocol
