#pragma once
// A failing allocation on demand, and the bytes allocated, in this test binary (failing_allocation.cpp).

#include <cstdint>
#include <span>

namespace zarvel::test {

// Arms the n-th C++ allocation from now on (n >= 1) to throw std::bad_alloc; 0 disarms.
void fail_allocation(std::int64_t n) noexcept;
// Arms the k-th allocation from now on made at `site` (a key recorded_allocation_sites gave).
void fail_allocation_at_site(std::uint64_t site, std::int64_t k) noexcept;
// Disarms, and tells whether the armed allocation failed since.
[[nodiscard]] bool allocation_failed() noexcept;
// From now on (true), each allocation notes its site's key, in order; the keys noted since.
void record_allocation_sites(bool on) noexcept;
[[nodiscard]] std::span<const std::uint64_t> recorded_allocation_sites() noexcept;

// The C++ allocations' bytes, all threads together: asked for since the start, held now, and the
// most held at once since the last mark.
struct AllocatedBytes {
    std::uint64_t total = 0;
    std::int64_t live = 0, peak = 0;
};
[[nodiscard]] AllocatedBytes allocated_bytes() noexcept;
// Starts the peak afresh from the bytes held now.
void mark_allocation_peak() noexcept;

}  // namespace zarvel::test
