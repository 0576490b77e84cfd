// The CPU back end's worker pool: chunking, nesting, exceptions and concurrent callers.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/parallel.hpp"

namespace pool = zarvel::compute::pool_cpu;

namespace pool_test {

// Runs parallel_for and checks every index is visited exactly once and every
// range respects min_chunk (only the last may be shorter).
void expect_exact_cover(std::size_t count, std::size_t min_chunk) {
    std::vector<std::atomic<int>> hits(count);
    std::atomic<int> short_ranges{0};
    std::atomic<int> bad_ranges{0};
    pool::parallel_for(count, min_chunk, [&](std::size_t b, std::size_t e) {
        if (b >= e || e > count) {
            bad_ranges.fetch_add(1);
            return;
        }
        if (e - b < min_chunk && e != count) short_ranges.fetch_add(1);
        for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    EXPECT_EQ(bad_ranges.load(), 0);
    EXPECT_EQ(short_ranges.load(), 0) << "count " << count << " min_chunk " << min_chunk;
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(hits[i].load(), 1) << "index " << i << " count " << count << " min_chunk " << min_chunk;
    }
}

class ParallelForCover : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(ParallelForCover, EveryIndexOnce) {
    const auto [count, min_chunk] = GetParam();
    expect_exact_cover(count, min_chunk);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ParallelForCover,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3, 7, 31, 64, 100, 1000, 4097, 100003),
                                            ::testing::Values(0, 1, 3, 16, 1000, 200000)));

TEST(ParallelFor, ZeroCountNeverCallsBody) {
    bool called = false;
    pool::parallel_for(0, 1, [&](std::size_t, std::size_t) { called = true; });
    EXPECT_FALSE(called);
}

TEST(ParallelFor, ReductionIndependentOfSplit) {
    // Per-row results written to their own slots, summed in a fixed order afterwards.
    constexpr std::size_t n = 50000;
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < n; ++i) expected += i * i % 977;
    std::vector<std::uint64_t> rows(n);
    for (std::size_t min_chunk : {1u, 7u, 500u, 60000u}) {
        pool::parallel_for(n, min_chunk, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) rows[i] = i * i % 977;
        });
        EXPECT_EQ(std::accumulate(rows.begin(), rows.end(), std::uint64_t{0}), expected);
    }
}

TEST(ParallelFor, NestedCallsRunInlineOnTheSameThread) {
    constexpr std::size_t outer = 64, inner = 100;
    std::vector<std::atomic<int>> hits(outer * inner);
    std::atomic<int> foreign{0};
    std::atomic<int> split_inner{0};
    pool::parallel_for(outer, 1, [&](std::size_t b, std::size_t e) {
        EXPECT_TRUE(pool::inside_pool());
        for (std::size_t r = b; r < e; ++r) {
            const auto me = std::this_thread::get_id();
            pool::parallel_for(inner, 1, [&](std::size_t ib, std::size_t ie) {
                if (std::this_thread::get_id() != me) foreign.fetch_add(1);
                if (ib != 0 || ie != inner) split_inner.fetch_add(1);
                for (std::size_t i = ib; i < ie; ++i) hits[r * inner + i].fetch_add(1);
            });
        }
    });
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_EQ(split_inner.load(), 0);
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    EXPECT_FALSE(pool::inside_pool());
}

TEST(Join, RunsBothAndNestsInline) {
    int a = 0, b = 0;
    pool::join([&] { a = 1; }, [&] { b = 2; });
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);

    // A join inside pool work and a parallel_for inside a join both run inline.
    std::vector<std::atomic<int>> hits(2000);
    pool::join(
        [&] {
            pool::parallel_for(1000, 1, [&](std::size_t s, std::size_t e) {
                EXPECT_EQ(s, 0u);
                EXPECT_EQ(e, 1000u);
                for (std::size_t i = s; i < e; ++i) hits[i].fetch_add(1);
            });
        },
        [&] {
            int x = 0, y = 0;
            pool::join([&] { x = 1; }, [&] { y = 1; });
            for (std::size_t i = 1000; i < 2000; ++i) hits[i].fetch_add(x + y - 1);
        });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(ParallelFor, ConcurrentCallersFromSeveralThreads) {
    constexpr int callers = 6;
    constexpr std::size_t n = 20011;
    std::vector<std::vector<int>> out(callers, std::vector<int>(n, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&out, t] {
            for (int round = 0; round < 20; ++round) {
                pool::parallel_for(n, 1 + static_cast<std::size_t>(t) * 13, [&](std::size_t b, std::size_t e) {
                    for (std::size_t i = b; i < e; ++i) out[t][i] += 1;
                });
                int joined = 0;
                pool::join([&] { joined += 1; }, [&] { out[t][0] += 0; });
                EXPECT_EQ(joined, 1);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < callers; ++t) {
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[t][i], 20) << "caller " << t << " index " << i;
    }
}

TEST(ParallelFor, FirstExceptionReachesTheCaller) {
    for (std::size_t min_chunk : {1u, 10u}) {
        EXPECT_THROW(pool::parallel_for(10000, min_chunk,
                                        [&](std::size_t b, std::size_t e) {
                                            if (b <= 5000 && 5000 < e) throw std::bad_alloc();
                                        }),
                     std::bad_alloc);
    }
    // Inline path (a single chunk) propagates too.
    EXPECT_THROW(pool::parallel_for(3, 8, [](std::size_t, std::size_t) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // The pool still works afterwards.
    expect_exact_cover(5000, 1);
}

TEST(Join, ExceptionFromEitherSideReachesTheCaller) {
    EXPECT_THROW(pool::join([] { throw std::bad_alloc(); }, [] {}), std::bad_alloc);
    EXPECT_THROW(pool::join([] {}, [] { throw std::runtime_error("b"); }), std::runtime_error);
    EXPECT_FALSE(pool::inside_pool());
}

std::size_t allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

std::size_t threads_of_this_process() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(Pool, ThreadCountIsTheAffinityMask) {
    EXPECT_GE(pool::current_num_threads(), 1u);
    EXPECT_EQ(pool::current_num_threads(), allowed_cpus());
}

// A process limited to k CPUs (as by taskset) starts k - 1 workers. Under a limit
// of n threads for its user it works with the n - 1 workers that start, and takes
// the rest on once the limit is lifted. A child forked while another thread is
// inside a parallel call has none of the parent's workers and starts k - 1 of its
// own. Each case runs in a fresh child process, since the pool is sized once per
// process.
struct Workers {
    std::size_t cpus;
    std::size_t user_threads;  // RLIMIT_NPROC; 0 for none
    int forks = 0;             // children forked while another thread keeps the pool busy
};

class PoolAffinity : public ::testing::TestWithParam<Workers> {};

// Work spread over the pool runs on `threads` threads, `before` of them there before it.
bool pool_runs_with(std::size_t threads, std::size_t before) {
    std::atomic<std::size_t> sum{0};
    pool::parallel_for(100000, 1, [&](std::size_t b, std::size_t e) { sum.fetch_add(e - b); });
    return sum.load() == 100000 && pool::current_num_threads() == threads &&
           threads_of_this_process() - before == threads - 1;
}

// The child of one case: takes k CPUs of `parent` and the limit, then exits with 0 when the pool
// follows them.
[[noreturn]] void run_limited(const cpu_set_t& parent, Workers w) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < w.cpus; ++c) {
        if (CPU_ISSET(c, &parent)) {
            CPU_SET(c, &set);
            ++taken;
        }
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(3);
    rlimit found{};
    if (w.user_threads != 0) {
        // Root ignores the limit: the child takes a user of its own, whose only threads are its own.
        const uid_t user = 1'000'000'000 + static_cast<uid_t>(getpid());
        if (getrlimit(RLIMIT_NPROC, &found) != 0 || found.rlim_max < w.cpus) std::_Exit(3);
        const rlimit limited{w.user_threads, found.rlim_max};
        if (setrlimit(RLIMIT_NPROC, &limited) != 0 || setresuid(user, user, user) != 0) std::_Exit(3);
    }
    const std::size_t before = threads_of_this_process();
    if (!pool_runs_with(w.user_threads != 0 ? std::min(w.cpus, w.user_threads) : w.cpus, before)) std::_Exit(4);
    if (w.user_threads != 0) {
        if (setrlimit(RLIMIT_NPROC, &found) != 0) std::_Exit(3);
        // Missing workers are tried again a while after the last failure.
        for (int i = 0; i < 500 && pool::current_num_threads() < w.cpus; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!pool_runs_with(w.cpus, before)) std::_Exit(5);
    }
    if (w.forks != 0) {
        std::atomic<bool> stop{false};
        std::thread busy([&] {
            while (!stop.load()) pool::parallel_for(64, 1, [](std::size_t, std::size_t) {});
        });
        int status = 0;
        for (int i = 0; i < w.forks && status == 0; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                alarm(10);  // a lock the parent's threads held would stop the child here for ever
                std::_Exit(pool_runs_with(w.cpus, threads_of_this_process()) ? 0 : 6);
            }
            if (child < 0 || waitpid(child, &status, 0) != child) status = -1;
        }
        stop.store(true);
        busy.join();
        if (status != 0) std::_Exit(6);
    }
    std::_Exit(0);
}

TEST_P(PoolAffinity, WorkersFollowTheCpuSetAndTheThreadLimit) {
    const Workers w = GetParam();
    cpu_set_t parent;
    CPU_ZERO(&parent);
    ASSERT_EQ(sched_getaffinity(0, sizeof parent, &parent), 0);
    if (static_cast<std::size_t>(CPU_COUNT(&parent)) < w.cpus) GTEST_SKIP() << "needs " << w.cpus << " CPUs";
    if (w.user_threads != 0 && geteuid() != 0) GTEST_SKIP() << "limiting a user's threads needs root to take another uid";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_limited(parent, w), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cpus, PoolAffinity,
                         ::testing::Values(Workers{1, 0}, Workers{2, 0}, Workers{3, 0}, Workers{2, 1},
                                           Workers{3, 1}, Workers{3, 2}, Workers{2, 0, 100}),
                         [](const auto& info) {
                             return std::to_string(info.param.cpus) + "cpus_" +
                                    (info.param.user_threads == 0 ? std::string("unlimited")
                                                                  : std::to_string(info.param.user_threads) +
                                                                        "threads") +
                                    (info.param.forks == 0 ? "" : "_forked");
                         });

// ---------------------------------------------------------------------------
// Results written in place, piece by piece

std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

// huge_written_bytes of a position hash, checking that every piece but the last holds whole
// units, that pieces stay within 64 KiB or one unit, and that each lands where its offset says.
std::vector<std::uint8_t> written(std::size_t n, std::size_t unit, bool parallel) {
    std::atomic<int> bad{0};
    const std::uint8_t* base = nullptr;
    std::mutex first;
    auto v = pool::huge_written_bytes(
        n, unit,
        [&](std::uint8_t* at, std::size_t off, std::size_t len) {
            if (off % unit != 0 || (len % unit != 0 && off + len != n) || off + len > n ||
                len > std::max(unit, pool::WRITE_PIECE_BYTES))
                bad.fetch_add(1);
            if (off == 0) {
                std::lock_guard lock(first);
                base = at;
            }
            for (std::size_t i = 0; i < len; ++i) at[i] = byte_at(off + i);
        },
        parallel);
    EXPECT_EQ(bad.load(), 0) << n << " " << unit;
    if (n != 0) {
        EXPECT_EQ(base, v.data());
    }
    return v;
}

void expect_positions(const std::vector<std::uint8_t>& v, std::size_t n) {
    ASSERT_EQ(v.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], byte_at(i)) << "byte " << i << " of " << n;
}

TEST(WrittenBytes, EveryByteInPlaceSeriallyAndOnThePool) {
    const std::size_t piece = pool::WRITE_PIECE_BYTES;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{17}, piece - 1, piece, piece + 1,
                                4 * piece + 3, (std::size_t{5} << 20) + 7}) {
        for (const std::size_t unit : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{12'000},
                                       piece + 5}) {
            for (const bool parallel : {false, true}) expect_positions(written(n, unit, parallel), n);
        }
    }
}

TEST(WrittenBytes, UninitializedResizeKeepsThePrefix) {
    // Growing keeps the elements there, past the capacity too; shrinking is resize().
    std::vector<std::uint16_t> v{7, 8, 9};
    for (const std::size_t n : {std::size_t{3}, std::size_t{2}, std::size_t{1000}, std::size_t{5}}) {
        pool::resize_uninitialized(v, n);
        ASSERT_EQ(v.size(), n);
        ASSERT_GE(v.capacity(), n);
        EXPECT_EQ(v[0], 7);
        EXPECT_EQ(v[1], 8);
        if (n > 3) v.back() = 1;  // the new end is writable
    }
    std::vector<float> f;
    pool::resize_uninitialized(f, 0);
    EXPECT_TRUE(f.empty());
}

// The 4 KiB-paged ends of a block: whole pages inside it, outside its whole 2 MiB pages, and
// with those pages covering every whole page of the block.
TEST(WrittenBytes, SmallPageEndsOfOddBlocks) {
    constexpr std::uintptr_t K = 4096, M2 = std::uintptr_t{2} << 20, BASE = 64 * M2;
    struct Case {
        std::uintptr_t p;
        std::size_t n;
        pool::PageSpan head, tail;
    };
    const Case cases[] = {
        // A large block as the allocator places it: 16 bytes into a page.
        {BASE + 5 * K + 16, 36'000'000, {BASE + 6 * K, BASE + M2}, {BASE + 17 * M2, (BASE + 5 * K + 16 + 36'000'000) & ~(K - 1)}},
        {BASE, 4 * M2, {BASE, BASE}, {BASE + 4 * M2, BASE + 4 * M2}},             // aligned: no small pages
        {BASE + M2 / 2, M2, {BASE + M2 / 2, BASE + M2 + M2 / 2}, {}},               // no whole huge page
        {BASE + M2 + 100, 3 * M2 / 2, {BASE + M2 + K, BASE + 2 * M2 + M2 / 2}, {}},  // ends inside the next one
        {BASE + M2 / 2, 3 * M2 / 2, {BASE + M2 / 2, BASE + M2}, {BASE + 2 * M2, BASE + 2 * M2}},
        {BASE + 5 * M2 + K - 1, 3 * M2 + 1, {BASE + 5 * M2 + K, BASE + 6 * M2}, {BASE + 8 * M2, BASE + 8 * M2 + K}},
        {BASE + 7, 100, {}, {}},  // inside one page
        {BASE + 7, 0, {}, {}},
    };
    for (const auto& c : cases) {
        const auto [head, tail] = pool::small_page_ends(c.p, c.n);
        EXPECT_EQ(head.lo, c.head.lo) << c.p << " " << c.n;
        EXPECT_EQ(head.hi, c.head.hi) << c.p << " " << c.n;
        EXPECT_EQ(tail.lo, c.tail.lo) << c.p << " " << c.n;
        EXPECT_EQ(tail.hi, c.tail.hi) << c.p << " " << c.n;
    }
    // Every offset in a page and a few odd lengths: the pieces tile the block's whole pages.
    for (std::uintptr_t off = 0; off < 2 * K; off += 509) {
        for (const std::size_t n : {std::size_t{1}, K + 1, M2 - 1, M2 + 3, 5 * M2 + 4097}) {
            const std::uintptr_t p = BASE + M2 - K + off, begin = (p + K - 1) & ~(K - 1), end = (p + n) & ~(K - 1);
            const auto [head, tail] = pool::small_page_ends(p, n);
            for (const auto& s : {head, tail}) {
                EXPECT_EQ(s.lo % K, 0u);
                EXPECT_EQ(s.hi % K, 0u);
                EXPECT_LE(s.lo, s.hi);
                if (s.hi > s.lo) {
                    EXPECT_GE(s.lo, begin);
                    EXPECT_LE(s.hi, end);
                }
            }
            const std::size_t whole = end > begin ? end - begin : 0;
            const std::size_t huge = tail.lo > head.hi ? tail.lo - head.hi : 0;
            EXPECT_EQ(huge % M2, 0u);
            EXPECT_EQ((head.hi - head.lo) + huge + (tail.hi - tail.lo), whole) << off << " " << n;
        }
    }
}

// A result made for a lone writer (here inside pool work) holds its size, its ends faulted in
// ahead of the writer or not.
TEST(WrittenBytes, PrefaultedForALoneWriter) {
    for (const std::size_t n : {pool::HUGE_PAGE_MIN_BYTES - 1, pool::HUGE_PAGE_MIN_BYTES + 4097}) {
        pool::parallel_for(1, 1, [&](std::size_t, std::size_t) {
            auto v = pool::huge_uninitialized_bytes_prefaulted(n);
            ASSERT_EQ(v.size(), n);
            std::fill(v.begin(), v.end(), std::uint8_t{7});
            EXPECT_EQ(std::count(v.begin(), v.end(), std::uint8_t{7}), static_cast<std::ptrdiff_t>(n));
        });
    }
}

TEST(WrittenBytes, ConcurrentCallersAndNestedCalls) {
    const std::size_t n = 40 * pool::WRITE_PIECE_BYTES + 5;
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 5; ++round) expect_positions(written(n, 4, true), n);
        });
    }
    for (auto& th : callers) th.join();
    // Inside pool work the call runs on its own thread, serially.
    pool::parallel_for(3, 1, [&](std::size_t, std::size_t) { expect_positions(written(n, 1, true), n); });
}

}  // namespace pool_test
