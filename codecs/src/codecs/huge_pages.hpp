#pragma once
// Large decoded images on huge pages where the kernel grants them on request: the first touch of
// an image faults once per 2 MiB instead of once per 4 KiB, which on a fresh 36 MB output costs
// more than some decoders' own work. Only a hint: the bytes are the same either way. The image
// library's buffers take the same advice through this header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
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

// A zero-filled vector of n bytes, advised before it is filled.
inline std::vector<std::uint8_t> huge_zeroed_bytes(std::size_t n) {
    std::vector<std::uint8_t> v;
    v.reserve(n);
    advise_huge_pages(v.data(), n);
    v.resize(n);
    return v;
}

// An allocator whose value-less construction leaves the element as it is: a resized vector of bytes
// is not zeroed first, for buffers whose every byte is written before any is read.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() noexcept = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
};
using UninitBytes = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// n bytes of no particular value, advised before they are written.
inline UninitBytes huge_uninit_bytes(std::size_t n) {
    UninitBytes v;
    v.reserve(n);
    advise_huge_pages(v.data(), n);
    v.resize(n);
    return v;
}

}  // namespace tarnwick::codecs::memory
