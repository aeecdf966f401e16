#pragma once
// Where each field of a decoded struct starts in its checked input.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvane::python {

// One slot per position in the struct's field list.
class FieldOffsets {
 public:
  static constexpr std::uint32_t kAbsent = 0, kFalse = 1, kTrue = 2, kBias = 3;
  // Inputs beyond this size are decoded into native values instead.
  static constexpr std::size_t kMaxInput = 0xFFFFFFF0u;

  FieldOffsets() = default;
  explicit FieldOffsets(std::size_t fields)
      : slots_(fields ? std::make_unique<std::uint32_t[]>(fields) : nullptr) {}

  bool present(std::size_t pos) const noexcept { return slots_ && slots_[pos] != kAbsent; }
  // kFalse or kTrue for a bool, else the value's start in the input + kBias.
  std::uint32_t at(std::size_t pos) const noexcept { return slots_[pos]; }
  void set(std::size_t pos, std::uint32_t slot) noexcept { slots_[pos] = slot; }
  void set_bool(std::size_t pos, bool value) noexcept { slots_[pos] = value ? kTrue : kFalse; }
  void set_start(std::size_t pos, std::size_t start) noexcept {
    slots_[pos] = static_cast<std::uint32_t>(start + kBias);
  }
  void clear(std::size_t pos) noexcept {
    if (slots_) slots_[pos] = kAbsent;
  }

 private:
  std::unique_ptr<std::uint32_t[]> slots_;
};

}  // namespace korvane::python
