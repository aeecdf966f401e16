#pragma once
// Records the largest single allocation made through operator new while a
// probe is alive, to show that a length read off the wire reserves nothing.
// The test executable replaces the global allocation functions for this.

#include <cstddef>

namespace korvane::net::test {

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  std::size_t largest() const;
};

}  // namespace korvane::net::test
