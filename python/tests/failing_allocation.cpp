// The global allocation functions of this test binary, with a way to fail one of them: armed
// with n, the n-th C++ allocation from then on (on any thread) throws std::bad_alloc, once. The
// pytest files reach it through the factory module (`fail_allocation`, `allocation_failed`), to
// run a call with each of its allocations failing in turn. Every form is replaced, so that memory
// from one form never reaches another's release (the sanitized runtime would call that a mismatch).
// They also count the bytes allocated and live, so a test sees a copy whoever makes it.

#include <malloc.h>
//
// The C library's registration of a thread-local object's destructor allocates too, and ends the
// process where it cannot: it counts here as an allocation, and fails as the C library does.
//
// While sites are recorded, each allocation notes a key of where it was made (the return
// addresses above these functions), so that a table can fail each site of a call rather than
// every allocation: armed with a key and k, the k-th allocation from then on made at that site
// fails instead of the n-th of all (which threads' allocations interleave does not move it).

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "failing_allocation.hpp"

namespace {

// Allocations left until the one that fails; 0 or less when unarmed.
std::atomic<std::int64_t> g_until_failure{0};
std::atomic<bool> g_failed{false};

// Bytes asked for since the start; bytes held now (as the allocator sized their blocks) and the
// most held at once since the last mark; all threads together.
std::atomic<std::uint64_t> g_allocated{0};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(void* p, std::size_t n) noexcept {
    g_allocated.fetch_add(n, std::memory_order_relaxed);
    const auto held = static_cast<std::int64_t>(malloc_usable_size(p));
    const std::int64_t live = g_live.fetch_add(held, std::memory_order_relaxed) + held;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

// The site armed (0: none), and the sites noted while recording.
std::atomic<std::uint64_t> g_armed_site{0};
std::atomic<bool> g_recording{false};
constexpr std::size_t MAX_SITES = std::size_t{1} << 16;
std::uint64_t g_sites[MAX_SITES];
std::atomic<std::size_t> g_site_count{0};

// Frames of the allocation functions themselves, left out of a site's key, and frames kept.
constexpr int OWN_FRAMES = 3;
constexpr int SITE_FRAMES = 6;

// A hash of the return addresses above the allocation functions, each taken from the start of
// its object, so a site has one key in every process of the binary; never 0.
[[gnu::noinline]] std::uint64_t site_key() noexcept {
    void* frames[OWN_FRAMES + SITE_FRAMES];
    const int n = backtrace(frames, OWN_FRAMES + SITE_FRAMES);
    std::uint64_t h = 0xcbf29ce484222325u;
    for (int i = OWN_FRAMES; i < n; ++i) {
        auto at = reinterpret_cast<std::uintptr_t>(frames[i]);
        dl_find_object object;
        if (_dl_find_object(frames[i], &object) == 0) at -= reinterpret_cast<std::uintptr_t>(object.dlfo_map_start);
        h = (h ^ at) * 0x100000001b3u;
    }
    return h | 1;
}

[[gnu::noinline]] bool this_one_fails() noexcept {
    const std::uint64_t armed = g_armed_site.load(std::memory_order_relaxed);
    if (g_recording.load(std::memory_order_relaxed) || armed != 0) {
        const std::uint64_t key = site_key();
        if (g_recording.load(std::memory_order_relaxed)) {
            const std::size_t i = g_site_count.fetch_add(1, std::memory_order_relaxed);
            if (i < MAX_SITES) g_sites[i] = key;
        }
        if (armed != 0 && key != armed) return false;
    }
    if (g_until_failure.load(std::memory_order_relaxed) <= 0) return false;
    if (g_until_failure.fetch_sub(1, std::memory_order_relaxed) != 1) return false;
    g_armed_site.store(0, std::memory_order_relaxed);
    g_failed.store(true, std::memory_order_relaxed);
    return true;
}

using ThreadAtexit = int (*)(void (*)(void*), void*, void*);
// The C library's own, found at the first registration (a static initialiser of another source
// may register before one of this source would have run).
std::atomic<ThreadAtexit> g_thread_atexit{nullptr};

[[gnu::noinline]] void* allocate(std::size_t n) {
    if (this_one_fails()) throw std::bad_alloc();
    if (void* p = std::malloc(n != 0 ? n : 1)) return counted(p, n);
    throw std::bad_alloc();
}

[[gnu::noinline]] void* allocate_aligned(std::size_t n, std::align_val_t al) {
    if (this_one_fails()) throw std::bad_alloc();
    void* p = nullptr;
    const auto a = static_cast<std::size_t>(al);
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, n != 0 ? n : 1) == 0) return counted(p, n);
    throw std::bad_alloc();
}

}  // namespace

namespace zarvel::test {

void fail_allocation(std::int64_t n) noexcept {
    g_armed_site.store(0, std::memory_order_relaxed);
    g_failed.store(false, std::memory_order_relaxed);
    g_until_failure.store(n, std::memory_order_relaxed);
}

void fail_allocation_at_site(std::uint64_t site, std::int64_t k) noexcept {
    g_failed.store(false, std::memory_order_relaxed);
    g_until_failure.store(site != 0 ? k : 0, std::memory_order_relaxed);
    g_armed_site.store(site, std::memory_order_relaxed);
}

bool allocation_failed() noexcept {
    g_until_failure.store(0, std::memory_order_relaxed);
    g_armed_site.store(0, std::memory_order_relaxed);
    return g_failed.exchange(false, std::memory_order_relaxed);
}

AllocatedBytes allocated_bytes() noexcept {
    return {g_allocated.load(std::memory_order_relaxed), g_live.load(std::memory_order_relaxed),
            g_peak.load(std::memory_order_relaxed)};
}

void mark_allocation_peak() noexcept { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

void record_allocation_sites(bool on) noexcept {
    if (on) g_site_count.store(0, std::memory_order_relaxed);
    g_recording.store(on, std::memory_order_release);
}

std::span<const std::uint64_t> recorded_allocation_sites() noexcept {
    const std::size_t n = g_site_count.load(std::memory_order_acquire);
    return {g_sites, n < MAX_SITES ? n : MAX_SITES};
}

}  // namespace zarvel::test

extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso) {
    if (this_one_fails()) {
        static constexpr char TEXT[] = "Fatal glibc error: failed to register TLS destructor: out of memory\n";
        [[maybe_unused]] const auto written = write(2, TEXT, sizeof TEXT - 1);
        std::abort();
    }
    ThreadAtexit registered = g_thread_atexit.load(std::memory_order_acquire);
    if (registered == nullptr) {
        registered = reinterpret_cast<ThreadAtexit>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
        g_thread_atexit.store(registered, std::memory_order_release);
    }
    return registered(destructor, object, dso);
}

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
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
