#include "net/read_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace korvane::net {

namespace {

// Capacity kept after a large message has been consumed.
constexpr std::size_t kRetained = 16 * ReadBuffer::kReadChunk;

}  // namespace

std::span<std::uint8_t> ReadBuffer::prepare(std::size_t want) {
  const std::size_t used = end_ - begin_;
  const bool known = want > used;
  const std::size_t target = known ? std::min(want, used + kReadChunk) : used + kReadChunk;
  if (capacity_ - begin_ < target) {
    if (capacity_ >= target) {
      // Enough room once the consumed front is reclaimed.
      std::memmove(storage_.get(), storage_.get() + begin_, used);
    } else {
      // Doubling keeps a message that arrives in many reads linear to copy
      // while memory follows the bytes that came; a known length caps it.
      std::size_t capacity = std::max(2 * capacity_, target);
      if (known) capacity = std::min(capacity, want);
      auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (used > 0) std::memcpy(storage.get(), storage_.get() + begin_, used);
      storage_ = std::move(storage);
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = used;
  }
  return {storage_.get() + end_, known ? capacity_ - end_ : kReadChunk};
}

void ReadBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
  const std::size_t used = end_ - begin_;
  if (capacity_ > kRetained && used <= kReadChunk) {
    auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
    if (used > 0) std::memcpy(storage.get(), storage_.get() + begin_, used);
    storage_ = std::move(storage);
    capacity_ = kReadChunk;
    begin_ = 0;
    end_ = used;
  }
}

}  // namespace korvane::net
