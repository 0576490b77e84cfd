// The global allocation functions of this test binary, with a way to fail one of them: armed
// with n, the n-th C++ allocation from then on (on any thread) throws std::bad_alloc, once. The
// pytest files reach it through the factory module (`fail_allocation`, `allocation_failed`), to
// run a call with each of its allocations failing in turn, and count the bytes a call allocates
// (`allocated_bytes`). Every form is replaced, so that memory
// from one form never reaches another's release (the sanitized runtime would call that a mismatch).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "failing_allocation.hpp"

namespace {

// Allocations left until the one that fails; 0 or less when unarmed.
std::atomic<std::int64_t> g_until_failure{0};
std::atomic<bool> g_failed{false};
std::atomic<std::uint64_t> g_allocated{0};

bool this_one_fails() noexcept {
    if (g_until_failure.load(std::memory_order_relaxed) <= 0) return false;
    if (g_until_failure.fetch_sub(1, std::memory_order_relaxed) != 1) return false;
    g_failed.store(true, std::memory_order_relaxed);
    return true;
}

void* allocate(std::size_t n) {
    if (this_one_fails()) throw std::bad_alloc();
    g_allocated.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t n, std::align_val_t al) {
    if (this_one_fails()) throw std::bad_alloc();
    g_allocated.fetch_add(n, std::memory_order_relaxed);
    void* p = nullptr;
    const auto a = static_cast<std::size_t>(al);
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, n != 0 ? n : 1) == 0) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace zarvel::test {

void fail_allocation(std::int64_t n) noexcept {
    g_failed.store(false, std::memory_order_relaxed);
    g_until_failure.store(n, std::memory_order_relaxed);
}

bool allocation_failed() noexcept {
    g_until_failure.store(0, std::memory_order_relaxed);
    return g_failed.exchange(false, std::memory_order_relaxed);
}

std::uint64_t allocated_bytes() noexcept { return g_allocated.load(std::memory_order_relaxed); }

}  // namespace zarvel::test

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(n, al);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(n, al);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
