#pragma once
// The one timing rule of the C++ benchmarks: a warm-up call, then the best of `repeats` runs.

#include <algorithm>
#include <chrono>
#include <functional>

inline double millis(const std::function<void()>& f, int repeats = 5) {
    f();  // warm up
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        const auto b = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(b - a).count());
    }
    return best;
}
