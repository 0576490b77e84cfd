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
    void refresh() {
        if (!stale) return;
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
};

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
            for (std::int64_t x = 0; x < iw; ++x) {
                if (x > 0) {
                    if (x - r - 1 >= 0) column(x - r - 1, remove);
                    if (x + r < iw) column(x + r, add);
                }
                for (std::size_t ch = 0; ch < c; ++ch) {
                    Histogram& h = hist[ch];
                    h.refresh();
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
