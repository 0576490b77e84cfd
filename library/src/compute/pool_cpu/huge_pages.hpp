#pragma once
// Large scratch and result buffers on huge pages where the kernel grants them
// on request: the passes that walk such a buffer down its columns then miss the
// TLB far less often, and first touch faults once per 2 MiB instead of per 4 KiB.
// Only a hint: contents and results are the same either way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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
using tarnwick::codecs::memory::PageSpan;
using tarnwick::codecs::memory::populate_write;
using tarnwick::codecs::memory::whole_pages;
using tarnwick::codecs::memory::huge_zeroed_bytes;
using tarnwick::codecs::memory::resize_uninitialized;

// The whole 4 KiB pages of [p, p + n) outside its whole 2 MiB pages: the stretches at each end
// that fault per 4 KiB even where the rest is advised for huge pages (a large block's ends are
// rarely 2 MiB-aligned). With no whole huge page inside, `head` is every whole page and `tail`
// is empty.
struct SmallPageEnds {
    PageSpan head, tail;
};

inline SmallPageEnds small_page_ends(std::uintptr_t p, std::size_t n) noexcept {
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    const PageSpan all = whole_pages(p, n);
    if (all.hi <= all.lo) return {};
    const std::uintptr_t first = (p + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1), last = (p + n) & ~(HUGE_PAGE - 1);
    if (first >= last) return {all, {}};
    return {{all.lo, first}, {last, all.hi}};
}

// An empty vector with room for n bytes, advised for huge pages, whose pages the pool's
// threads fault in when it is large, each its own share at once: whoever writes it then runs
// over resident memory instead of taking every fault (and the kernel's clearing of every
// page) by itself, and threads writing it together never wait on one page's fault. Where the
// pool cannot spread that (one thread, or inside pool work) the writer takes each huge page's
// fault as it goes instead: a page is then cleared just before its bytes land, while it is in
// the cache, where a separate pass would clear every page first and evict it again. Only the
// 4 KiB-paged ends are faulted in ahead of it, one call each instead of a fault per page
// (about 600 of them on a 36 MB result, some 3 % of a one-thread copy of it).
inline std::vector<std::uint8_t> huge_reserved_prefaulted(std::size_t n) {
    std::vector<std::uint8_t> v;
    v.reserve(n);
    advise_huge_pages(v.data(), n);
    if (n < HUGE_PAGE_MIN_BYTES) return v;
    const auto p = reinterpret_cast<std::uintptr_t>(v.data());
    const auto [head, tail] = small_page_ends(p, n);
    if (inside_pool() || current_num_threads() <= 1) {
        populate_write(head);
        populate_write(tail);
        return v;
    }
    // Shares of 2 MiB after the head, which is the first share.
    constexpr std::uintptr_t SHARE = std::uintptr_t{2} << 20;
    const std::uintptr_t first = head.hi, end = std::max(head.hi, tail.hi);
    const std::size_t shares = 1 + (end - first + SHARE - 1) / SHARE;
    parallel_for(shares, 1, [&](std::size_t s0, std::size_t s1) {
        const std::uintptr_t lo = s0 == 0 ? head.lo : std::min(end, first + (s0 - 1) * SHARE);
        populate_write({lo, std::min(end, first + (s1 - 1) * SHARE)});
    });
    return v;
}

// A zero-filled vector of n bytes faulted in as huge_reserved_prefaulted does, for results
// that several threads write but not every byte of: the fill then runs over resident memory.
inline std::vector<std::uint8_t> huge_zeroed_bytes_prefaulted(std::size_t n) {
    auto v = huge_reserved_prefaulted(n);
    v.resize(n);
    return v;
}

// An n-byte vector of unspecified contents, faulted in as huge_reserved_prefaulted does, for
// results whose every byte the pool's threads write before anything reads it.
inline std::vector<std::uint8_t> huge_uninitialized_bytes_prefaulted(std::size_t n) {
    auto v = huge_reserved_prefaulted(n);
    resize_uninitialized(v, n);
    return v;
}

inline constexpr std::size_t WRITE_PIECE_BYTES = std::size_t{64} << 10;

// n result bytes, each written once, straight into place: write(at, offset, len) writes the
// bytes of positions [offset, offset + len) at `at`, in pieces of at most 64 KiB (or one unit)
// whose length is a multiple of `unit` except at the end. With `parallel`, the pool's threads
// write the pieces of a result of four pieces or more, each over its own share of it.
template <class Write>
std::vector<std::uint8_t> huge_written_bytes(std::size_t n, std::size_t unit, Write&& write, bool parallel = true) {
    auto v = huge_uninitialized_bytes_prefaulted(n);
    unit = std::max<std::size_t>(unit, 1);
    const std::size_t piece = std::max(unit, WRITE_PIECE_BYTES / unit * unit);
    const std::size_t pieces = n / piece + (n % piece != 0);
    std::uint8_t* const out = v.data();
    const auto run = [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k) {
            const std::size_t off = k * piece;
            write(out + off, off, std::min(piece, n - off));
        }
    };
    if (parallel && pieces >= 4) parallel_for(pieces, 1, run);
    else run(0, pieces);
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
