#pragma once
// A failing allocation on demand, in this test binary (failing_allocation.cpp).

#include <cstdint>

namespace zarvel::test {

// Arms the n-th C++ allocation from now on (n >= 1) to throw std::bad_alloc; 0 disarms.
void fail_allocation(std::int64_t n) noexcept;
// Disarms, and tells whether the armed allocation failed since.
[[nodiscard]] bool allocation_failed() noexcept;
// Bytes asked of the C++ allocation functions so far, on any thread: what a call allocates,
// whatever allocates it (a copy of pixels under any name), is the difference across it.
[[nodiscard]] std::uint64_t allocated_bytes() noexcept;

}  // namespace zarvel::test
