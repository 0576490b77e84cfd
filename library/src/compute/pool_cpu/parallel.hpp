#pragma once
// The process-wide worker pool of the CPU back end.
//
// One set of worker threads, started on first use and sized from the CPUs the
// process may run on (its affinity mask); a worker the system refuses to start
// is left out and tried again later, the caller working alone at worst.
// `parallel_for` hands out chunks of rows through an atomic counter; the caller
// works too. Any call made while already inside pool work (on a worker, or
// from a body the caller is running) runs inline and serially, so kernels may
// call each other freely without deadlock. Bodies must write only their own
// rows: the split is not fixed and results may not depend on it.
//
// The templates only wrap the callable in a non-owning reference; the
// scheduling lives in parallel.cpp.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace zarvel::compute::pool_cpu {

// Non-owning reference to a callable taking a row range [begin, end).
class RangeRef {
public:
    // Constrained so that copying a RangeRef copies it instead of wrapping it.
    template <class F>
        requires(!std::is_same_v<std::remove_cv_t<F>, RangeRef>)
    explicit RangeRef(F& f) noexcept
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, std::size_t b, std::size_t e) { (*static_cast<F*>(o))(b, e); }) {}

    void operator()(std::size_t begin, std::size_t end) const { call_(obj_, begin, end); }

private:
    void* obj_;
    void (*call_)(void*, std::size_t, std::size_t);
};

// The CPUs this process may run on (taskset, container CPU sets), read once at
// first use; the machine's count where the set cannot be read.
[[nodiscard]] std::size_t hardware_threads() noexcept;

// Number of threads that work on one parallel_for: the workers running plus the caller.
[[nodiscard]] std::size_t current_num_threads() noexcept;

namespace testing {
// Makes the pool want `threads` threads (workers plus the caller) from its next call on, so that a
// test has workers on a machine of one CPU; returns the count it wanted. Started workers stay.
std::size_t set_pool_threads(std::size_t threads) noexcept;
}  // namespace testing

// True on a pool worker, and on any thread while it runs pool work.
[[nodiscard]] bool inside_pool() noexcept;

// Type-erased cores. An exception thrown by a body (e.g. std::bad_alloc) is
// caught where it happens; the chunks not begun yet are skipped, and the first
// one is rethrown on the calling thread once every begun chunk has finished.
// A call allocates nothing of its own, so it throws only what a body threw.
void parallel_for_erased(std::size_t count, std::size_t min_chunk, RangeRef body);
void join_erased(RangeRef a, RangeRef b);

// Calls body(begin, end) over disjoint ranges covering [0, count) exactly once.
// No range is shorter than min_chunk (0 counts as 1) except the last one; a
// count of at most min_chunk runs as one inline call. The caller claims chunks
// too, so the call completes even if no worker ever picks the job up. Which thread
// runs which range varies from call to call: no result may depend on it.
template <class F>
void parallel_for(std::size_t count, std::size_t min_chunk, F&& body) {
    auto& f = body;
    parallel_for_erased(count, min_chunk, RangeRef(f));
}

// Runs a() and b(), possibly at the same time, and returns when both are done.
template <class A, class B>
void join(A&& a, B&& b) {
    auto ra = [&a](std::size_t, std::size_t) { a(); };
    auto rb = [&b](std::size_t, std::size_t) { b(); };
    join_erased(RangeRef(ra), RangeRef(rb));
}

}  // namespace zarvel::compute::pool_cpu
