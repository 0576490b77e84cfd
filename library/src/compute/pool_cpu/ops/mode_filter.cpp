// The mode filter: each sample becomes the most frequent value of its channel in the window around
// it, when that value occurs more than twice.

#include "compute/pool_cpu/ops/mode_filter.hpp"

#include <algorithm>
#include <array>

#include "compute/pool_cpu/ops/filter_common.hpp"

namespace zarvel::compute::pool_cpu::ops::mode_filter {

namespace {

// The histogram of one channel over a sliding window, with its winner kept
// up to date where that is cheap: adding a value can only promote that value,
// and removing one can only demote the winner itself, which forces a rescan.
struct Histogram {
    std::array<std::uint32_t, 256> count{};
    std::uint32_t best_count = 0;
    std::uint8_t best = 0;
    bool stale = true;

    void clear() {
        count.fill(0);
        best_count = 0;
        best = 0;
        stale = true;
    }
    void add(std::uint8_t v) {
        const std::uint32_t n = ++count[v];
        if (!stale && (n > best_count || (n == best_count && v < best))) {
            best = v;
            best_count = n;
        }
    }
    void remove(std::uint8_t v) {
        --count[v];
        if (v == best) stale = true;
    }
    void rescan() {
        best_count = 0;
        best = 0;
        for (std::size_t v = 0; v < 256; ++v) {
            if (count[v] > best_count) {
                best_count = count[v];
                best = static_cast<std::uint8_t>(v);
            }
        }
        stale = false;
    }
    // A rescan that looks only at the values of the window, for small windows.
    void start_rescan() {
        best_count = 0;
        best = 0;
        stale = false;
    }
    void consider(std::uint8_t v) {
        const std::uint32_t n = count[v];
        if (n > best_count || (n == best_count && v < best)) {
            best_count = n;
            best = v;
        }
    }
};

// Below this many samples a window is searched directly rather than its 256 bins.
constexpr std::size_t SMALL_WINDOW = 32;

}  // namespace

std::vector<std::uint8_t> mode_filter_bytes(std::span<const std::uint8_t> samples, std::uint32_t width,
                                            std::uint32_t height, std::size_t channels, std::uint32_t radius,
                                            bool serial) {
    const std::size_t c = channels;
    const std::size_t w = width;
    const std::size_t need = w * height * c;  // describes an existing buffer, so it fits
    std::vector<std::uint8_t> out(need);
    if (need == 0 || c == 0 || c > 4 || samples.size() < need) return out;
    const std::int64_t r = radius;
    const std::int64_t iw = width;
    const std::int64_t ih = height;
    const std::size_t row_bytes = w * c;

    detail::for_rows(height, serial, [&](std::size_t begin, std::size_t end) {
        std::array<Histogram, 4> hist;
        for (std::size_t y = begin; y < end; ++y) {
            const auto iy = static_cast<std::int64_t>(y);
            const auto y0 = static_cast<std::size_t>(std::max<std::int64_t>(iy - r, 0));
            const auto y1 = static_cast<std::size_t>(std::min<std::int64_t>(iy + r, ih - 1));
            auto column = [&](std::int64_t x, auto&& step) {
                const std::uint8_t* p = samples.data() + y0 * row_bytes + static_cast<std::size_t>(x) * c;
                for (std::size_t yy = y0; yy <= y1; ++yy, p += row_bytes) {
                    for (std::size_t ch = 0; ch < c; ++ch) step(hist[ch], p[ch]);
                }
            };
            auto add = [](Histogram& h, std::uint8_t v) { h.add(v); };
            auto remove = [](Histogram& h, std::uint8_t v) { h.remove(v); };

            for (std::size_t ch = 0; ch < c; ++ch) hist[ch].clear();
            const std::int64_t first_right = std::min(r, iw - 1);
            for (std::int64_t x = 0; x <= first_right; ++x) column(x, add);

            const std::uint8_t* src = samples.data() + y * row_bytes;
            std::uint8_t* dst = out.data() + y * row_bytes;
            const std::size_t window_rows = y1 - y0 + 1;
            for (std::int64_t x = 0; x < iw; ++x) {
                if (x > 0) {
                    if (x - r - 1 >= 0) column(x - r - 1, remove);
                    if (x + r < iw) column(x + r, add);
                }
                const std::int64_t x0 = std::max<std::int64_t>(x - r, 0);
                const std::int64_t x1 = std::min<std::int64_t>(x + r, iw - 1);
                // Fewer window samples than bins: find the winner among them.
                const bool small = window_rows * static_cast<std::size_t>(x1 - x0 + 1) < SMALL_WINDOW;
                for (std::size_t ch = 0; ch < c; ++ch) {
                    Histogram& h = hist[ch];
                    if (h.stale && small) {
                        h.start_rescan();
                        const std::size_t left = static_cast<std::size_t>(x0) * c + ch;
                        const std::size_t span = static_cast<std::size_t>(x1 - x0 + 1) * c;
                        const std::uint8_t* row = samples.data() + y0 * row_bytes + left;
                        for (std::size_t yy = y0; yy <= y1; ++yy, row += row_bytes) {
                            for (std::size_t k = 0; k < span; k += c) h.consider(row[k]);
                        }
                    } else if (h.stale) {
                        h.rescan();
                    }
                    const std::size_t i = static_cast<std::size_t>(x) * c + ch;
                    dst[i] = h.best_count > 2 ? h.best : src[i];
                }
            }
        }
    });
    return out;
}

Result<std::vector<std::uint8_t>> mode_filter_image(const raster::dynamic::DynamicImage& image, std::uint32_t radius,
                                                    std::optional<std::string_view> mode) {
    const detail::ByteView v = ZV_TRY(detail::byte_view(image, mode));
    return mode_filter_bytes(v.bytes, v.width, v.height, v.channels, radius);
}

}  // namespace zarvel::compute::pool_cpu::ops::mode_filter
