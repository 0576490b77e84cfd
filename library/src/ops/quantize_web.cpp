// The fixed web palette, its per-thread nearest-colour cache and the web-palette
// quantiser with optional error diffusion.

#include <memory>

#include "checked_dims.hpp"
#include "compute/telemetry.hpp"
#include "ops/quantize.hpp"
#include "ops/quantize_common.hpp"
#include "per_thread.hpp"

namespace zarvel::ops::quantize {

namespace {

// Maps RGB colours onto a fixed table of 226 entries: ten black ones, then a 6 x 6 x 6 cube in
// steps of 51 with red varying fastest. Cube step (4, 2, 1) is entry 10 + 4 + 12 + 36 = 62, colour
// (204, 102, 51). find_nearest_web answers from the calling thread's cache and has fill_box
// compute a missing box first. web_palette_quantize sends pixels through it, directly or as the
// lookup of the error diffusion.
constexpr std::array<std::uint8_t, 678> make_web_palette() {
    std::array<std::uint8_t, 678> p{};
    for (int b = 0; b < 6; ++b) {
        for (int g = 0; g < 6; ++g) {
            for (int r = 0; r < 6; ++r) {
                const int at = 3 * (10 + r + 6 * g + 36 * b);
                p[at] = static_cast<std::uint8_t>(51 * r);
                p[at + 1] = static_cast<std::uint8_t>(51 * g);
                p[at + 2] = static_cast<std::uint8_t>(51 * b);
            }
        }
    }
    return p;
}

constexpr std::size_t WEB_ENTRIES = 226;

// 512 boxes of 32 x 32 x 32 colours, each filled on its first query.
struct WebCache {
    std::array<bool, 512> filled{};
    // Indexed by box, then by 4 x 4 x 4 cell within it; both indices hold red in the low three
    // bits, then green, then blue.
    std::array<std::array<std::uint8_t, 512>, 512> cells{};
};

void fill_box(WebCache& cache, std::size_t box, int r0, int g0, int b0) {
    const int lo[3] = {r0, g0, b0};
    std::array<std::uint32_t, WEB_ENTRIES> tmin{};
    std::uint32_t dmax = 0xFFFF'FFFFu;
    for (std::size_t p = 0; p < WEB_ENTRIES; ++p) {
        std::uint32_t near = 0, far = 0;
        for (int c = 0; c < 3; ++c) {
            const int v = WEB_PALETTE[3 * p + c];
            const int l = lo[c], h = lo[c] + 31;
            // dn is the gap between the entry and the box's span, 0 inside it; df reaches to the
            // farther end. For the span 32 to 63, 51 gives 0 and 19, and 102 gives 39 and 70.
            const int dn = v < l ? l - v : (v > h ? v - h : 0);
            const int df = std::max(std::abs(v - l), std::abs(v - h));
            near += static_cast<std::uint32_t>(dn * dn);
            far += static_cast<std::uint32_t>(df * df);
        }
        tmin[p] = near;
        // Some entry lies within dmax of every point in the box, so one that starts farther away
        // can't win. In the box at (32, 32, 32), grey 51 sets dmax to 3 * 361 = 1083, which drops
        // (102, 51, 51) at 1521.
        dmax = std::min(dmax, far);
    }
    std::array<std::uint8_t, WEB_ENTRIES> candidates{};
    std::size_t n = 0;
    for (std::size_t p = 0; p < WEB_ENTRIES; ++p) {
        // The entry that set dmax passes as well, since its near can't exceed its far, so
        // candidates[0] below always exists.
        if (tmin[p] <= dmax) candidates[n++] = static_cast<std::uint8_t>(p);
    }
    for (int k = 0; k < 8; ++k) {
        for (int j = 0; j < 8; ++j) {
            for (int i = 0; i < 8; ++i) {
                // A cell is measured at its lowest corner, and its 64 colours share that answer.
                const Rgb point{static_cast<std::uint8_t>(r0 + 4 * i), static_cast<std::uint8_t>(g0 + 4 * j),
                                static_cast<std::uint8_t>(b0 + 4 * k)};
                std::uint8_t best = candidates[0];
                std::uint32_t best_d = 0xFFFF'FFFFu;
                for (std::size_t c = 0; c < n; ++c) {
                    const std::uint8_t p = candidates[c];
                    const Rgb e{WEB_PALETTE[3 * p], WEB_PALETTE[3 * p + 1], WEB_PALETTE[3 * p + 2]};
                    const std::uint32_t d = detail::distance(point, e);
                    // The strict comparison keeps the lowest index on ties, so black gives entry 0
                    // and not one of its duplicates.
                    if (d < best_d) best = p, best_d = d;
                }
                cache.cells[box][static_cast<std::size_t>(i | j << 3 | k << 6)] = best;
            }
        }
    }
    cache.filled[box] = true;
}

// Each thread's boxes, filled as colours reach them.
constinit per_thread::PerThread<WebCache> g_web_cache;

}  // namespace

const std::array<std::uint8_t, 678> WEB_PALETTE = make_web_palette();

std::uint32_t find_nearest_web(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    WebCache* const cache = &g_web_cache.get();
    const std::size_t box = std::size_t{r} >> 5 | (std::size_t{g} >> 5) << 3 | (std::size_t{b} >> 5) << 6;
    if (!cache->filled[box]) fill_box(*cache, box, r & 0xE0, g & 0xE0, b & 0xE0);
    // The low two bits of each channel are dropped. (200, 100, 50) falls in box 6 + 24 + 64 = 94,
    // cell 2 + 8 + 256 = 266.
    const std::size_t cell = (std::size_t{r} & 31) >> 2 | ((std::size_t{g} & 31) >> 2) << 3 | ((std::size_t{b} & 31) >> 2) << 6;
    const std::uint32_t p = cache->cells[box][cell];
    return p | std::uint32_t{WEB_PALETTE[3 * p]} << 8 | std::uint32_t{WEB_PALETTE[3 * p + 1]} << 16 |
           std::uint32_t{WEB_PALETTE[3 * p + 2]} << 24;
}

Result<WebQuantized> web_palette_quantize(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                          bool dither) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    WebQuantized out;
    out.palette.assign(WEB_PALETTE.begin(), WEB_PALETTE.end());
    out.indices.assign(pixels, 0);
    if (compute::pipeline_telemetry_enabled()) compute::record_pipeline_allocation(pixels);
    // An empty image still carries the full palette, and its input buffer is not checked.
    if (pixels == 0) return out;
    // The caller promises whole pixels; a short buffer is refused rather than over-read.
    if (rgb.size() < 3 * pixels) return std::unexpected(error::internal_error("web palette input buffer too short"));
    if (!dither) {
        for (std::size_t i = 0; i < pixels; ++i) {
            out.indices[i] = static_cast<std::uint8_t>(find_nearest_web(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]));
        }
        return out;
    }
    detail::diffuse_errors(rgb, width, height, out.indices, [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        const std::uint32_t w = find_nearest_web(r, g, b);
        return std::pair{static_cast<std::uint8_t>(w),
                         Rgb{static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w >> 16),
                             static_cast<std::uint8_t>(w >> 24)}};
    });
    return out;
}

}  // namespace zarvel::ops::quantize
