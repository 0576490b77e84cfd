// The installed runner, or the caller alone.

#include "codecs/parallel.hpp"

#include <atomic>

namespace tarnwick::codecs::parallel {
namespace {

std::atomic<Runner> installed{nullptr};
std::atomic<Width> width{nullptr};
std::atomic<bool> serial_only{false};

}  // namespace

void install_runner(Runner runner, Width threads) noexcept {
    // The width goes in before the release store of the runner, so a thread whose acquire load
    // sees this runner sees its width as well.
    width.store(threads, std::memory_order_relaxed);
    installed.store(runner, std::memory_order_release);
}

void force_serial(bool serial) noexcept { serial_only.store(serial, std::memory_order_relaxed); }

bool alone() noexcept {
    if (installed.load(std::memory_order_acquire) == nullptr || serial_only.load(std::memory_order_relaxed)) return true;
    const Width threads = width.load(std::memory_order_relaxed);
    // A runner installed without a width function counts as more than one thread.
    return threads != nullptr && threads() <= 1;
}

void run_erased(std::size_t count, void* ctx, Body body) {
    if (count == 0) return;
    const Runner runner = installed.load(std::memory_order_acquire);
    // A single job gains nothing from other threads, so it skips the runner; the body then gets
    // the whole range in one call.
    if (runner == nullptr || count == 1 || serial_only.load(std::memory_order_relaxed)) {
        body(ctx, 0, count);
        return;
    }
    runner(count, ctx, body);
}

}  // namespace tarnwick::codecs::parallel
