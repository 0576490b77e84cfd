#pragma once
// Streaming kernels ask for their source some way ahead: on the machines measured the
// hardware's own prefetch leaves a row's loads waiting on memory for much of their time, and
// asking 4 KiB ahead nearly halves a large image's time.

#include <cstddef>
#include <cstdint>

#include <xmmintrin.h>

namespace zarvel::compute {

inline constexpr std::uintptr_t PREFETCH_AHEAD_BYTES = 4096;

// An address, not a pointer: it may lie past the buffer, where a prefetch is harmless.
[[gnu::always_inline]] inline void prefetch_ahead(const void* at) noexcept {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(at) + PREFETCH_AHEAD_BYTES),
                 _MM_HINT_T0);
}

// The same distance ahead, into the second-level cache only: rows that write a fresh large
// result as they read ran faster so than asking into the first level or not asking at all
// (invert about 4 %, the saturating channel operations 2 to 3 %, on one thread).
[[gnu::always_inline]] inline void prefetch_ahead_l2(const void* at) noexcept {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(at) + PREFETCH_AHEAD_BYTES),
                 _MM_HINT_T1);
}

// The cache lines of [at, at + n), asked for into the second-level cache: for a walk about
// to jump to a place the hardware's prefetch has not seen coming.
[[gnu::always_inline]] inline void prefetch_bytes(const void* at, std::size_t n) noexcept {
    const auto* p = static_cast<const char*>(at);
    for (std::size_t b = 0; b < n; b += 64) _mm_prefetch(p + b, _MM_HINT_T1);
}

}  // namespace zarvel::compute
