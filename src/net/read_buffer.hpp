#pragma once
// The bytes read from a socket and not yet handed out as a message. Reads
// land at the end; messages are taken from the front. Storage grows only
// with bytes that arrived, so a length announced on the wire never reserves
// memory by itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace korvane::net {

class ReadBuffer {
 public:
  static constexpr std::size_t kReadChunk = 65536;

  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept
      : storage_(std::move(other.storage_)),
        capacity_(std::exchange(other.capacity_, 0)),
        begin_(std::exchange(other.begin_, 0)),
        end_(std::exchange(other.end_, 0)) {}
  ReadBuffer& operator=(ReadBuffer&& other) noexcept {
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    return *this;
  }

  // The bytes received and not consumed.
  std::span<const std::uint8_t> data() const noexcept { return {storage_.get() + begin_, end_ - begin_}; }

  // Room for the next read; commit() what arrived. Without `want` it is
  // kReadChunk bytes long. With `want` beyond the bytes held (the checked
  // length of the message being received) storage grows with the bytes as
  // they come, never past `want`, and the room may be shorter than a chunk
  // only where `want` ends.
  std::span<std::uint8_t> prepare(std::size_t want = 0);
  void commit(std::size_t n) noexcept { end_ += n; }

  // Drops n bytes from the front. A buffer left large by a big message is
  // given back once it has been emptied enough.
  void consume(std::size_t n);

  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace korvane::net
