/*
 * Replaces the global new and delete forms so every allocation passes through allocate, which,
 * while probing is on, keeps the largest size requested. A probe's constructor zeroes that record
 * and turns probing on, its destructor turns it off, and largest() reads it; memory comes from
 * malloc and returns through free.
 */
#include "alloc_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> probing{false};
std::atomic<std::size_t> largest_seen{0};

void* allocate(std::size_t n) {
  if (probing.load(std::memory_order_relaxed)) {
    std::size_t seen = largest_seen.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads seen on failure, so the loop ends once n is stored or a size
    // at least as large is already recorded.
    while (n > seen && !largest_seen.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace korvane::net::test {

AllocationProbe::AllocationProbe() {
  largest_seen = 0;
  probing = true;
}

AllocationProbe::~AllocationProbe() { probing = false; }

std::size_t AllocationProbe::largest() const { return largest_seen.load(); }

}  // namespace korvane::net::test
