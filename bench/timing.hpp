#pragma once
// The one timing rule of the C++ benchmarks: a warm-up call, then the best of `repeats` runs.

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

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

// millis() of f and of g with their runs taken in turn, so that a slow spell of the machine
// falls on both: the pair of best times, for a ratio of the two.
inline std::pair<double, double> millis_pair(const std::function<void()>& f, const std::function<void()>& g,
                                             int repeats = 5) {
    f();
    g();
    double best_f = 1e30, best_g = 1e30;
    const auto time = [](const std::function<void()>& h) {
        const auto a = std::chrono::steady_clock::now();
        h();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
    };
    for (int i = 0; i < repeats; ++i) {
        best_f = std::min(best_f, time(f));
        best_g = std::min(best_g, time(g));
    }
    return {best_f, best_g};
}
