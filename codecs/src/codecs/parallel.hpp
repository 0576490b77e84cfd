#pragma once
// Work spread over the threads of the embedding library. The codec library has
// no pool of its own: until a runner is installed (the image library installs
// its CPU pool), every job runs on the caller, in order.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace tarnwick::codecs::parallel {

// Calls body(ctx, begin, end) over disjoint ranges covering [0, count), each
// index once, on any threads, and returns when all are done. An exception a
// body throws (std::bad_alloc) must reach the caller once every range begun has
// ended, the others skipped; the runner throws nothing of its own.
using Body = void (*)(void* ctx, std::size_t begin, std::size_t end);
using Runner = void (*)(std::size_t count, void* ctx, Body body);

// Installs the runner for the whole process (null goes back to the caller alone). `threads`, when
// given, tells how many threads the runner works with at the moment.
using Width = std::size_t (*)();
void install_runner(Runner runner, Width threads = nullptr) noexcept;

// Runs every job on the caller, whatever is installed (tests compare both ways).
void force_serial(bool serial) noexcept;

// True when every job runs on one thread (no runner, one thread, or forced serial): callers that
// buffer work for other threads can then keep it small.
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

// Rows per band of pipeline_bands for rows of `row_bytes` of state each: one when the caller
// works alone, where a longer band only costs cache; otherwise up to 16, keeping the slots near
// 16 MiB.
[[nodiscard]] inline std::size_t pipeline_band(std::size_t row_bytes) {
    if (alone()) return 1;
    return std::clamp<std::size_t>((std::size_t{8} << 20) / std::max<std::size_t>(row_bytes, 1), 2, 16);
}

// Rows through two stages in bands: band k of the first stage runs beside band k - 1 of the
// second, so each row meets the first stage, then the second. The serial stage takes its band's
// rows in order on one job and stops the whole when it returns false; the other stage spreads its
// rows over the threads. Row r uses slot r mod (2 x band), so a caller keeps that many rows of
// state. Returns false when the serial stage stopped.
enum class SerialStage { First, Second };

template <SerialStage Serial, class First, class Second>
bool pipeline_bands(std::size_t rows, std::size_t band, First&& first, Second&& second) {
    const std::size_t slots = 2 * band;
    bool going = true;
    for (std::size_t at = 0; going && at < rows + band; at += band) {
        // This call: rows [at, end_first) of the first stage, [from_second, at') of the second.
        const std::size_t end_first = std::min(at + band, rows);
        const std::size_t first_rows = at < rows ? end_first - at : 0;
        const std::size_t from_second = at >= band ? at - band : 0, end_second = at >= band ? std::min(at, rows) : 0;
        const std::size_t second_rows = end_second > from_second ? end_second - from_second : 0;
        constexpr bool serial_first = Serial == SerialStage::First;
        const std::size_t spread = serial_first ? second_rows : first_rows;
        for_ranges(1 + spread, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) {
                if constexpr (serial_first) {
                    if (j != 0) second((from_second + j - 1) % slots, from_second + j - 1);
                    else
                        for (std::size_t r = at; going && r < at + first_rows; ++r) going = first(r % slots, r);
                } else {
                    if (j != 0) first((at + j - 1) % slots, at + j - 1);
                    else
                        for (std::size_t r = from_second; going && r < end_second; ++r) going = second(r % slots, r);
                }
            }
        });
    }
    return going;
}

}  // namespace tarnwick::codecs::parallel
