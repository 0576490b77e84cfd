// Process-wide state in a child forked while another thread of the parent holds its lock: each
// state's renewal must leave the child able to use it, with the value the parent had.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compute/mod.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_gpu/device/layer.hpp"
#include "compute/registry.hpp"
#include "compute/shader_coverage.hpp"
#include "error.hpp"
#include "forked_child.hpp"
#include "font/vekfont.hpp"
#include "once_cell.hpp"
#include "ops/vek_resize.hpp"

namespace forked_child_test {

namespace compute = zarvel::compute;
namespace resize = zarvel::ops::vek_resize;

// Where a holding thread waits, its lock held, until the parent has forked.
class Park {
public:
    // Called by the holder with the lock held; returns once the fork is done.
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    // Called by the holder once its hold has returned.
    void finish() {
        const std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }
    // Whether the holder took its lock (false: it returned without holding it).
    bool wait_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_ || finished_; });
        return held_;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, finished_ = false, released_ = false;
};

struct RenewalRow {
    const char* name;
    void (*before)();      // in the parent, before the hold: gives the state a value
    void (*hold)(Park&);   // in a thread of the parent: holds the state's lock and parks
    bool (*use)();         // in the child: uses the state; whether it found what the parent had
};

void PrintTo(const RenewalRow& row, std::ostream* os) { *os << row.name; }

// What the parent had, read by the child from its copy of the parent's memory.
std::vector<compute::Backend> g_active;
std::uint32_t g_rng = 0;
std::shared_ptr<const resize::FilterCoeffs> g_fixed;
std::shared_ptr<const resize::FilterCoeffsF64> g_f64;

// A cell of an image (its decode, size or mode), which no renewal reaches.
zarvel::once_cell::OnceCell<zarvel::Result<int>> g_image_cell;

// A value moved in two stores, the holder parking between them when asked; a destructor that finds it
// half moved records so (a child must drop such a half unread).
Park* g_park_in_move = nullptr;
bool g_half_destroyed = false;
struct TwoStores {
    std::unique_ptr<int> first, second;
    TwoStores(int a, int b) : first(std::make_unique<int>(a)), second(std::make_unique<int>(b)) {}
    TwoStores(TwoStores&& o) noexcept : first(std::move(o.first)) {
        if (Park* park = std::exchange(g_park_in_move, nullptr)) park->hold();
        second = std::move(o.second);
    }
    ~TwoStores() {
        if (!first != !second) g_half_destroyed = true;
    }
};
// A cell that its holder alone reaches, as a pipeline its base's decode: a child reaches it too
// through an image whose borrow counts as given back.
zarvel::once_cell::OnceCell<TwoStores> g_half_cell;

constexpr const char* RUNTIME_PATH = "/renewal/row/libwgpu_native-release.so";

std::size_t threads_of_this_process() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

template <class Table>
bool same_tables(const Table& a, const Table& b) {
    return a.xmin == b.xmin && a.count == b.count && a.offset == b.offset;
}

const RenewalRow ROWS[] = {
    {"cpu_pool", [] {},
     [](Park& park) {
         // A chunk parks, its call's job still in the pool's queue and its workers running.
         std::atomic<bool> parked{false};
         compute::pool_cpu::parallel_for(64, 1, [&](std::size_t, std::size_t) {
             if (!parked.exchange(true)) park.hold();
         });
     },
     [] {
         // None of the parent's workers came along: the child starts its own.
         std::atomic<std::size_t> sum{0};
         compute::pool_cpu::parallel_for(1000, 1, [&](std::size_t b, std::size_t e) { sum.fetch_add(e - b); });
         return sum.load() == 1000 && threads_of_this_process() == compute::pool_cpu::current_num_threads();
     }},
    {"active_set", [] {
         (void)compute::activate_backend(compute::Backend::Simd);
         g_active = compute::active_backends().value();
     },
     [](Park& park) {
         const auto guard = compute::active_lock();
         park.hold();
     },
     [] {
         const auto now = compute::active_backends();
         return now && *now == g_active;
     }},
    {"effects_random", [] {
         (void)compute::pool_cpu::ops::effects::effect_spread_advance_identity_rng(3, 5);
         g_rng = compute::pool_cpu::ops::effects::effect_rng_state().value();
     },
     [](Park& park) {
         const std::lock_guard lock(compute::pool_cpu::ops::effects::PROCESS_RNG.mutex);
         park.hold();
     },
     [] {
         const auto now = compute::pool_cpu::ops::effects::effect_rng_state();
         return now && *now == g_rng;
     }},
    {"gpu_runtime_path", [] { compute::pool_gpu::layer::record_wgpu_library_path(RUNTIME_PATH); },
     [](Park& park) {
         const auto lock = compute::pool_gpu::layer::lock_wgpu_library_path_for_testing();
         park.hold();
     },
     [] { return compute::pool_gpu::layer::recorded_wgpu_library_path() == RUNTIME_PATH; }},
    {"registry", [] {},
     [](Park& park) {
         // The process's first lookup, parked inside the build.
         (void)compute::registry::testing::registry_cell().get_or_init([&] {
             park.hold();
             return compute::registry::register_all::build();
         });
     },
     [] {
         const auto map = compute::registry::registry();
         return map && (*map)->size() == compute::registry::REGISTRY_KEY_COUNT;
     }},
    {"default_font", [] {},
     [](Park& park) {
         // The parent never reads what this build stores.
         (void)zarvel::font::vekfont::default_font_cell().get_or_init([&]() -> zarvel::Result<zarvel::font::vekfont::VekFont> {
             park.hold();
             return std::unexpected(zarvel::error::internal_error("parked build"));
         });
     },
     [] {
         const auto font = zarvel::font::vekfont::VekFont::load_default();
         return font && font->line_height() > 0;
     }},
    {"shader_coverage", [] {
         (void)compute::set_gpu_shader_coverage(true);
         compute::record_gpu_shader_dispatch("parent", "parent.wgsl", 1);
     },
     [](Park& park) {
         const auto lock = compute::lock_gpu_shader_coverage_for_testing();
         park.hold();
     },
     [] {
         // The counts the parent's thread was changing are dropped.
         compute::record_gpu_shader_dispatch("child", "child.wgsl", 2);
         return compute::take_gpu_shader_coverage() ==
                std::vector<compute::GpuShaderCoverageEntry>{{"child", "child.wgsl", 1, 2}};
     }},
    {"image_cell", [] {},
     [](Park& park) {
         (void)g_image_cell.get_or_init([&]() -> zarvel::Result<int> {
             park.hold();
             return std::unexpected(zarvel::error::internal_error("parked decode"));
         });
     },
     [] {
         // The value the parent's thread was making is made again.
         const auto& value = g_image_cell.get_or_init([]() -> zarvel::Result<int> { return 7; });
         return value && *value == 7;
     }},
    {"image_cell_half_taken", [] { (void)g_half_cell.get_or_init([] { return TwoStores(1, 2); }); },
     [](Park& park) {
         // The holder empties the cell and parks with part of the value moved out, the rest left in the cell.
         g_park_in_move = &park;
         (void)g_half_cell.take();
     },
     [] {
         // What the parent's thread left in the cell is dropped unread, not destroyed.
         const auto& value = g_half_cell.get_or_init([] { return TwoStores(7, 8); });
         return *value.first == 7 && *value.second == 8 && !g_half_destroyed;
     }},
    {"resize_coefficients", [] {
         g_fixed = resize::precompute_coeffs(50, 101, resize::FILTER_BICUBIC);
         g_f64 = resize::precompute_coeffs_f64(50, 101, resize::kernel_catrom, 2.0);
     },
     [](Park& park) {
         const auto locks = resize::lock_coeff_caches_for_testing();
         park.hold();
     },
     [] {
         // The lists the parent's thread was changing are dropped: the tables are made afresh.
         const auto fixed = resize::precompute_coeffs(50, 101, resize::FILTER_BICUBIC);
         const auto f64 = resize::precompute_coeffs_f64(50, 101, resize::kernel_catrom, 2.0);
         return fixed != g_fixed && f64 != g_f64 && same_tables(*fixed, *g_fixed) && fixed->coeffs == g_fixed->coeffs &&
                same_tables(*f64, *g_f64) && f64->taps == g_f64->taps;
     }},
};

// Exit status of a case: 0 when the child used the state, 1 when it found another value, 2 when
// the hold returned without the lock, 3 when the fork failed, 4 when the child was stopped (a lock
// left held stops it for ever, until its alarm).
[[noreturn]] void fork_while_held(const RenewalRow& row) {
    row.before();
    Park park;
    std::thread holder([&] {
        row.hold(park);
        park.finish();
    });
    if (!park.wait_held()) {
        holder.join();
        std::_Exit(2);
    }
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        std::_Exit(row.use() ? 0 : 1);
    }
    park.release();
    holder.join();
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) std::_Exit(3);
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
}

class ForkedChildRenewal : public ::testing::TestWithParam<RenewalRow> {};

// Each case runs in a fresh process: a cell is held only while it is first built.
TEST_P(ForkedChildRenewal, ChildUsesStateAnotherThreadHeldAtTheFork) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fork_while_held(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(States, ForkedChildRenewal, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// Sections that no fork splits keep forks out, not one another: a thread's section never waits
// for another thread's, however long that one runs.
TEST(HoldForks, SectionsOfSeveralThreadsRunTogether) {
    std::atomic<bool> inside{false};
    std::optional<zarvel::forked_child::HoldForks> mine;
    mine.emplace();
    std::thread other([&inside] {
        const zarvel::forked_child::HoldForks theirs;
        inside.store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!inside.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const bool together = inside.load();
    mine.reset();
    other.join();
    EXPECT_TRUE(together);
}

}  // namespace forked_child_test
