#pragma once
// Private to the quantisers: palette distances, neighbour lists and error diffusion.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "ops/quantize.hpp"

namespace zarvel::ops::quantize::detail {

[[nodiscard]] inline std::uint32_t distance(const Rgb& a, const Rgb& b) noexcept {
    const int dr = int{a[0]} - b[0], dg = int{a[1]} - b[1], db = int{a[2]} - b[2];
    return static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
}

// The distance between every two palette entries and, per entry, the entries by
// distance to it (stable: equal distances keep ascending index).
class NeighbourTable {
public:
    NeighbourTable(std::span<const Rgb> palette, bool include_self) : palette_(palette), k_(palette.size()) {
        dist_.resize(k_ * k_);
        lists_.resize(k_);
        rebuild_distances();
        for (std::size_t i = 0; i < k_; ++i) {
            auto& list = lists_[i];
            for (std::size_t j = 0; j < k_; ++j) {
                if (include_self || j != i) list.push_back(static_cast<std::uint32_t>(j));
            }
            std::stable_sort(list.begin(), list.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return at(i, a) < at(i, b); });
        }
    }

    // After the palette changed: new distances, and each list moved toward the new
    // order by the reference's one-step shifts (not a full re-sort).
    void refresh() {
        rebuild_distances();
        for (std::size_t i = 0; i < k_; ++i) {
            auto& list = lists_[i];
            for (std::size_t j = 1; j < list.size(); ++j) {
                std::size_t t = 0;
                for (std::size_t p = j; p >= 1 && at(i, list[p - 1]) > at(i, list[p]); --p) ++t;
                std::rotate(list.begin() + static_cast<std::ptrdiff_t>(j - t),
                            list.begin() + static_cast<std::ptrdiff_t>(j),
                            list.begin() + static_cast<std::ptrdiff_t>(j + 1));
            }
        }
    }

    // Starting from `start`, the entry nearest to `p` among the neighbours within
    // four times the start's distance; only strictly nearer entries replace it.
    [[nodiscard]] std::uint32_t nearest_from(std::uint32_t start, const Rgb& p) const noexcept {
        std::uint32_t best = start;
        std::uint32_t best_d = distance(palette_[start], p);
        const std::uint64_t bound = 4ull * best_d;
        for (const std::uint32_t j : lists_[start]) {
            if (at(start, j) > bound) break;
            const std::uint32_t d = distance(palette_[j], p);
            if (d < best_d) best = j, best_d = d;
        }
        return best;
    }

    [[nodiscard]] std::uint32_t at(std::size_t i, std::size_t j) const noexcept { return dist_[i * k_ + j]; }

private:
    void rebuild_distances() {
        for (std::size_t i = 0; i < k_; ++i) {
            for (std::size_t j = 0; j < k_; ++j) dist_[i * k_ + j] = distance(palette_[i], palette_[j]);
        }
    }

    std::span<const Rgb> palette_;
    std::size_t k_;
    std::vector<std::uint32_t> dist_;
    std::vector<std::vector<std::uint32_t>> lists_;
};

// Floyd-Steinberg as the reference writes it: errors summed before one division
// by 16, and the row's last error slot filled from the blue accumulators only.
// `nearest(r, g, b)` gives (index, entry colour).
template <class Nearest>
void diffuse_errors(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                    std::span<std::uint8_t> out, Nearest&& nearest) {
    std::vector<std::int32_t> e(3 * (std::size_t{width} + 1), 0);
    const std::uint8_t* in = rgb.data();
    std::size_t o = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::int32_t carry[3] = {0, 0, 0}, a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
        for (std::uint32_t x = 0; x < width; ++x, in += 3, ++o) {
            std::int32_t v[3];
            for (int c = 0; c < 3; ++c) {
                v[c] = std::clamp(in[c] + (carry[c] + e[3 * (x + 1) + c]) / 16, 0, 255);
            }
            const auto [index, entry] = nearest(static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]),
                                                static_cast<std::uint8_t>(v[2]));
            out[o] = index;
            for (int c = 0; c < 3; ++c) {
                const std::int32_t err = v[c] - entry[c];
                e[3 * x + c] = 3 * err + a[c];
                a[c] = 5 * err + b[c];
                b[c] = err;
                carry[c] = 7 * err;
            }
        }
        e[3 * width + 0] = a[2];
        e[3 * width + 1] = b[2];
        e[3 * width + 2] = b[2];
    }
}

}  // namespace zarvel::ops::quantize::detail
