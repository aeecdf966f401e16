/*
 * Keeps a read offset over a byte range that the cursor borrows and never copies, so the bytes
 * must outlive it; readers test remaining() before calling advance().
 */
#pragma once
// Read position over the bytes of one complete in-memory message.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace korvane::protocol {

class ByteCursor {
 public:
  ByteCursor() = default;
  ByteCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Views the string's bytes, which must outlive the cursor.
  explicit ByteCursor(std::string_view bytes)
      : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())), size_(bytes.size()) {}

  std::size_t remaining() const noexcept { return size_ - pos_; }
  std::size_t position() const noexcept { return pos_; }
  std::size_t size() const noexcept { return size_; }
  const std::uint8_t* current() const noexcept { return data_ + pos_; }
  const std::uint8_t* data() const noexcept { return data_; }

  // Unchecked, so n must not exceed remaining().
  void advance(std::size_t n) noexcept { pos_ += n; }
  // Leaves remaining() at 0, so later reads see end of input.
  void seek_end() noexcept { pos_ = size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace korvane::protocol
