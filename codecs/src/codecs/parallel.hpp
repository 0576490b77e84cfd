#pragma once
// Work spread over the threads of the embedding library. The codec library has
// no pool of its own: until a runner is installed (the image library installs
// its CPU pool), every job runs on the caller, in order.

#include <cstddef>
#include <memory>
#include <type_traits>

namespace tarnwick::codecs::parallel {

// Calls body(ctx, begin, end) over disjoint ranges covering [0, count), each
// index once, on any threads, and returns when all are done. An exception a
// body throws (std::bad_alloc) must reach the caller after every range has ended.
using Body = void (*)(void* ctx, std::size_t begin, std::size_t end);
using Runner = void (*)(std::size_t count, void* ctx, Body body);

// Installs the runner for the whole process (null goes back to the caller alone).
void install_runner(Runner runner) noexcept;

// Runs every job on the caller, whatever is installed (tests compare both ways).
void force_serial(bool serial) noexcept;

// True when every job runs on the caller (no runner, or forced serial): callers that buffer work
// for other threads can then keep it small.
[[nodiscard]] bool alone() noexcept;

// The installed runner, or body(ctx, 0, count) on the caller.
void run_erased(std::size_t count, void* ctx, Body body);

// Calls f(begin, end) over ranges covering [0, count). Results may not depend
// on the split or the order.
template <class F>
void for_ranges(std::size_t count, F&& f) {
    auto& ref = f;
    run_erased(count, static_cast<void*>(std::addressof(ref)), [](void* ctx, std::size_t b, std::size_t e) {
        (*static_cast<std::remove_reference_t<F>*>(ctx))(b, e);
    });
}

}  // namespace tarnwick::codecs::parallel
