#pragma once
// Where each field of a decoded struct is in its checked input: one slot
// per position in the struct's field list.

#include <cstddef>
#include <cstdint>

namespace korvane::python::field_slot {

// A slot holds kAbsent, kFalse or kTrue (bools are kept in the slot
// itself), or the value's start in the input + kBias.
inline constexpr std::uint32_t kAbsent = 0, kFalse = 1, kTrue = 2, kBias = 3;
// Inputs beyond this size are decoded into native values instead.
inline constexpr std::size_t kMaxInput = 0xFFFFFFF0u;

constexpr std::uint32_t of_bool(bool value) noexcept { return value ? kTrue : kFalse; }
constexpr std::uint32_t of_start(std::size_t start) noexcept {
  return static_cast<std::uint32_t>(start + kBias);
}

}  // namespace korvane::python::field_slot
