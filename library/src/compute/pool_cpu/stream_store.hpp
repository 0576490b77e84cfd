#pragma once
// Results far larger than the last-level cache written past the caches: each piece is
// produced into a small scratch that stays in the first-level cache, then stored with
// non-temporal stores, so the result's lines are neither read from memory before being
// overwritten nor left to evict the sources. The bytes written are the same either way.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvel::compute::pool_cpu {

inline constexpr std::size_t STREAM_PIECE_BYTES = 4096;

namespace detail {
// Zero until first asked: then the last-level cache's size, or what a test set.
inline std::atomic<std::size_t> stream_threshold{0};
}  // namespace detail

// Whether a pass touching `working_set` bytes (sources and result) should stream its result:
// only when they cannot all stay in the last-level cache, so nothing cached is lost.
inline bool stream_worthwhile(std::size_t working_set) noexcept {
    std::size_t t = detail::stream_threshold.load(std::memory_order_relaxed);
    if (t == 0) {
        const long l3 = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
        t = l3 > 0 ? static_cast<std::size_t>(l3) : std::size_t{32} << 20;
        std::size_t unset = 0;
        if (!detail::stream_threshold.compare_exchange_strong(unset, t)) t = unset;
    }
    return working_set > t;
}

// Tests force streaming (1) or regular stores (SIZE_MAX); 0 restores the cache's size.
// Returns the threshold in force before.
inline std::size_t set_stream_threshold_for_testing(std::size_t bytes) noexcept {
    return detail::stream_threshold.exchange(bytes);
}

// Writes dst[0, n) through produce(piece, offset, len), which must write the `len` result
// bytes of positions [offset, offset + len) at `piece`. Ends with a store fence, so the
// bytes are visible to whoever the caller later synchronises with.
template <class Produce>
[[gnu::always_inline]] inline void stream_produce(std::uint8_t* dst, std::size_t n, Produce&& produce) {
#if defined(__SSE2__)
    const std::size_t head = std::min(n, static_cast<std::size_t>(-reinterpret_cast<std::uintptr_t>(dst) & 15));
    if (head != 0) produce(dst, std::size_t{0}, head);
    alignas(64) std::uint8_t piece[STREAM_PIECE_BYTES];
    for (std::size_t off = head; off < n; off += STREAM_PIECE_BYTES) {
        const std::size_t len = std::min(STREAM_PIECE_BYTES, n - off);
        produce(static_cast<std::uint8_t*>(piece), off, len);
        std::size_t i = 0;
        for (; i + 16 <= len; i += 16) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + off + i),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(piece + i)));
        }
        std::memcpy(dst + off + i, piece + i, len - i);
    }
    _mm_sfence();
#else
    produce(dst, std::size_t{0}, n);
#endif
}

}  // namespace zarvel::compute::pool_cpu
