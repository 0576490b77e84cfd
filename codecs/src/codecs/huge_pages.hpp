#pragma once
// Large decoded images on huge pages where the kernel grants them on request: the first touch of
// an image faults once per 2 MiB instead of once per 4 KiB, which on a fresh 36 MB output costs
// more than some decoders' own work. Only a hint: the bytes are the same either way. The image
// library's buffers take the same advice through this header.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarnwick::codecs::memory {

inline constexpr std::size_t HUGE_PAGE_MIN_BYTES = std::size_t{4} << 20;

// Advises the whole 2 MiB pages inside [p, p + n); call before the first write.
inline void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n < HUGE_PAGE_MIN_BYTES) return;
    constexpr std::uintptr_t H = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + H - 1) & ~(H - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(H - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

struct PageSpan {
    std::uintptr_t lo = 0, hi = 0;  // [lo, hi), whole 4 KiB pages
};

// The whole 4 KiB pages inside [p, p + n); empty when there are none.
inline PageSpan whole_pages(std::uintptr_t p, std::size_t n) noexcept {
    constexpr std::uintptr_t PAGE = std::uintptr_t{4} << 10;
    const std::uintptr_t lo = (p + PAGE - 1) & ~(PAGE - 1), hi = (p + n) & ~(PAGE - 1);
    return n == 0 || hi <= lo ? PageSpan{} : PageSpan{lo, hi};
}

// Faults the pages of `s` in writable in one call, ahead of a writer that would otherwise take
// a fault per 4 KiB page; a kernel that refuses it (before 5.14) leaves the faults to the writer.
inline void populate_write([[maybe_unused]] PageSpan s) noexcept {
#if defined(__linux__)
#if defined(MADV_POPULATE_WRITE)
    constexpr int POPULATE_WRITE = MADV_POPULATE_WRITE;
#else
    constexpr int POPULATE_WRITE = 23;  // older headers
#endif
    if (s.hi > s.lo) (void)::madvise(reinterpret_cast<void*>(s.lo), s.hi - s.lo, POPULATE_WRITE);
#endif
}

// A zero-filled vector of n bytes, advised before it is filled.
inline std::vector<std::uint8_t> huge_zeroed_bytes(std::size_t n) {
    std::vector<std::uint8_t> v;
    v.reserve(n);
    advise_huge_pages(v.data(), n);
    v.resize(n);
    return v;
}

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_SANITIZE_VECTOR) && !defined(_GLIBCXX_DEBUG)
#define TARNWICK_VECTOR_END_REACHABLE 1
namespace detail {
// libstdc++ keeps a vector's end in its base's `_M_impl._M_finish`; a class derived from the
// vector may reach that base.
template <class T>
struct VectorEnd : std::vector<T> {
    static void set(std::vector<T>& v, std::size_t n) noexcept {
        auto& impl = static_cast<std::_Vector_base<T, std::allocator<T>>&>(v)._M_impl;
        impl._M_finish = impl._M_start + n;
    }
};
}  // namespace detail
#endif

// Sizes v to n elements without writing the new ones, for results whose every element is
// written before anything reads them: a std::vector otherwise zero-fills them first, a whole
// extra pass over a large result. Elsewhere than libstdc++ (or with its debug mode, or its
// vector annotations for the address sanitizer) the new elements are zeroed as resize() does.
template <class T>
    requires std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>
void resize_uninitialized(std::vector<T>& v, std::size_t n) {
#if defined(TARNWICK_VECTOR_END_REACHABLE)
    if (n <= v.size()) {
        v.resize(n);
        return;
    }
    v.reserve(n);
    detail::VectorEnd<T>::set(v, n);
#else
    v.resize(n);
#endif
}

// Empties v and gives it room for n elements, dropping a smaller block first rather than
// copying it. Not advised for huge pages: a fresh process's encoder touches some 200 MB of
// these, and where a virtual machine's host has taken back the guest's free 2 MiB blocks each
// huge page's first touch cost milliseconds (a 4000 x 3000 RGBA encode 1.6 s without the
// advice, 2.4 to 3.8 s with it; never measurably faster with it).
template <class T>
void clear_with_room(std::vector<T>& v, std::size_t n) {
    v.clear();
    if (v.capacity() >= n) return;
    std::vector<T>().swap(v);
    v.reserve(n);
}

// A vector of n bytes whose contents are unspecified, advised before anything is written: for
// results whose every byte is written before it is read.
inline std::vector<std::uint8_t> huge_uninitialized_bytes(std::size_t n) {
    std::vector<std::uint8_t> v;
    v.reserve(n);
    advise_huge_pages(v.data(), n);
    resize_uninitialized(v, n);
    return v;
}

}  // namespace tarnwick::codecs::memory
