#pragma once
// Large scratch and result buffers on huge pages where the kernel grants them
// on request: the passes that walk such a buffer down its columns then miss the
// TLB far less often, and first touch faults once per 2 MiB instead of per 4 KiB.
// Only a hint: contents and results are the same either way.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "codecs/huge_pages.hpp"
#include "compute/pool_cpu/parallel.hpp"

namespace zarvel::compute::pool_cpu {

// The advice and the advised zero-filled vector are the codec library's, which decoded images use.
using tarnwick::codecs::memory::HUGE_PAGE_MIN_BYTES;
using tarnwick::codecs::memory::advise_huge_pages;
using tarnwick::codecs::memory::huge_zeroed_bytes;

// An empty vector with room for n bytes, advised for huge pages, whose pages the pool's
// threads fault in when it is large, each its own share at once: whoever writes it then runs
// over resident memory instead of taking every fault (and the kernel's clearing of every
// page) by itself.
inline std::vector<std::uint8_t> huge_reserved_prefaulted(std::size_t n) {
    std::vector<std::uint8_t> v;
    v.reserve(n);
#if defined(__linux__)
#if defined(MADV_POPULATE_WRITE)
    constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
    constexpr int POPULATE_WRITE = 23;  // older headers; the kernel refuses it when it predates it
#endif
    advise_huge_pages(v.data(), n);
    constexpr std::uintptr_t PAGE = std::uintptr_t{4} << 10, SHARE = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(v.data()) + PAGE - 1) & ~(PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(v.data()) + n) & ~(PAGE - 1);
    if (n >= HUGE_PAGE_MIN_BYTES && end > begin) {
        // Shares of 2 MiB from the first whole huge page; a refusal only leaves the faults to the writer.
        const auto first = (begin + SHARE - 1) & ~(SHARE - 1);
        const std::size_t shares = first < end ? 1 + (end - first + SHARE - 1) / SHARE : 1;
        parallel_for(shares, 1, [&](std::size_t s0, std::size_t s1) {
            const std::uintptr_t lo = s0 == 0 ? begin : std::min(end, first + (s0 - 1) * SHARE);
            const std::uintptr_t hi = std::min(end, first + (s1 - 1) * SHARE);
            if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, POPULATE_WRITE);
        });
    }
#endif
    return v;
}

// A zero-filled vector of n bytes faulted in as huge_reserved_prefaulted does, for results
// that several threads write: the fill then runs over resident memory. A vector cannot be
// sized without the fill; the faults are the larger part of its cost.
inline std::vector<std::uint8_t> huge_zeroed_bytes_prefaulted(std::size_t n) {
    auto v = huge_reserved_prefaulted(n);
    v.resize(n);
    return v;
}

inline constexpr std::size_t PRODUCE_PIECE_BYTES = std::size_t{64} << 10;

namespace detail {

[[gnu::always_inline]] inline void spin_pause(unsigned& spins) noexcept {
    if (++spins < 4096) __builtin_ia32_pause();
    else std::this_thread::yield();  // a loaded machine: let the thread we wait for run
}

// Pieces of a result made ahead by the pool's threads into a ring of scratch slots and taken
// in order by one of them, the first to arrive. The taker never waits long for another
// thread, which a loaded machine may have stopped: a piece nobody has claimed yet, or one
// not ready soon after it is reached, the taker makes itself in its own scratch (a piece's
// bytes depend on its index alone, so making one twice is harmless). Piece k is the
// (k / ring)-th occupant of slot k % ring; a maker writes the slot only once every earlier
// occupant is finished and taken, so a late maker never overwrites a newer piece.
template <class Make, class Take>
void ordered_pieces(std::size_t pieces, std::size_t piece_bytes, std::size_t threads, Make& make, Take& take) {
    const std::size_t ring = 2 * threads;
    std::unique_ptr<std::uint8_t[]> slots(new std::uint8_t[(ring + 1) * piece_bytes]);
    std::uint8_t* const own = slots.get() + ring * piece_bytes;  // the taker's scratch
    // Per slot: the piece whose bytes it holds (index + 1), and how many occupants are done.
    std::unique_ptr<std::atomic<std::size_t>[]> filled(new std::atomic<std::size_t>[ring]);
    std::unique_ptr<std::atomic<std::size_t>[]> finished(new std::atomic<std::size_t>[ring]);
    for (std::size_t r = 0; r < ring; ++r) {
        filled[r].store(0, std::memory_order_relaxed);
        finished[r].store(0, std::memory_order_relaxed);
    }
    std::atomic<std::size_t> next{0}, taken{0};
    std::atomic<bool> taker{false};
    const auto slot = [&](std::size_t k) { return slots.get() + k % ring * piece_bytes; };
    constexpr unsigned PATIENCE = 2048;  // pauses: some tens of microseconds, about a piece's making
    parallel_for(threads, 1, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t t = t0; t < t1; ++t) {
            if (!taker.exchange(true, std::memory_order_relaxed)) {
                for (std::size_t c = 0; c < pieces; ++c) {
                    const std::uint8_t* at = own;
                    for (unsigned spins = 0;; ++spins) {
                        if (filled[c % ring].load(std::memory_order_acquire) == c + 1) {
                            at = slot(c);
                            break;
                        }
                        // Every piece before c is claimed, so an unclaimed counter stands at c.
                        std::size_t k = c;
                        if (next.compare_exchange_strong(k, c + 1, std::memory_order_relaxed)) {
                            finished[c % ring].fetch_add(1, std::memory_order_release);
                            make(c, own);
                            break;
                        }
                        if (spins == PATIENCE) {
                            make(c, own);
                            break;
                        }
                        __builtin_ia32_pause();
                    }
                    take(c, at);
                    taken.store(c + 1, std::memory_order_release);
                }
                continue;
            }
            for (;;) {
                const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
                if (k >= pieces) break;
                // The taker may count a later occupant it claimed before this one is finished;
                // it has then passed this piece, which is skipped below.
                for (unsigned spins = 0; taken.load(std::memory_order_acquire) + ring <= k ||
                                         finished[k % ring].load(std::memory_order_acquire) < k / ring;) {
                    spin_pause(spins);
                }
                // A piece the taker has passed is not made again; the slot moves on all the same.
                if (taken.load(std::memory_order_relaxed) <= k) {
                    make(k, slot(k));
                    filled[k % ring].store(k + 1, std::memory_order_release);
                }
                finished[k % ring].fetch_add(1, std::memory_order_release);
            }
        }
    });
}

}  // namespace detail

// n result bytes, each written once: produce(piece, offset, len) makes the bytes of positions
// [offset, offset + len) at `piece`, a scratch that stays in the caches; `len` is a multiple
// of `unit` except at the end. With `parallel`, the pool's threads make pieces ahead while
// one of them appends them in order, so no zero fill precedes the result's one write.
// `produce` must not throw.
template <class Produce>
std::vector<std::uint8_t> huge_produced_bytes(std::size_t n, std::size_t unit, Produce&& produce,
                                              bool parallel = true) {
    auto v = huge_reserved_prefaulted(n);
    unit = std::max<std::size_t>(unit, 1);
    const std::size_t piece = std::max(unit, PRODUCE_PIECE_BYTES / unit * unit);
    const std::size_t pieces = n / piece + (n % piece != 0);
    const auto length = [&](std::size_t k) { return std::min(piece, n - k * piece); };
    auto make = [&](std::size_t k, std::uint8_t* at) noexcept { produce(at, k * piece, length(k)); };
    auto take = [&](std::size_t k, const std::uint8_t* at) { v.insert(v.end(), at, at + length(k)); };
    const std::size_t threads = std::min(current_num_threads(), pieces / 2);
    if (parallel && threads >= 2 && !inside_pool()) {
        detail::ordered_pieces(pieces, piece, threads, make, take);
    } else {
        std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[std::min(piece, n)]);
        for (std::size_t k = 0; k < pieces; ++k) {
            make(k, scratch.get());
            take(k, scratch.get());
        }
    }
    return v;
}

// A copy of `bytes` advised before it is written: one pass, no zero fill.
inline std::vector<std::uint8_t> huge_copy(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> v;
    v.reserve(bytes.size());
    advise_huge_pages(v.data(), bytes.size());
    v.assign(bytes.begin(), bytes.end());  // within the reserved capacity
    return v;
}

// An uninitialised buffer of n bytes, advised before any write.
inline std::unique_ptr<std::uint8_t[]> huge_scratch_bytes(std::size_t n) {
    std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[n]);
    advise_huge_pages(b.get(), n);
    return b;
}

}  // namespace zarvel::compute::pool_cpu
