#include "compute/pool_cpu/ops/blur.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "checked_dims.hpp"
#include "compute/pool_cpu/ops/filter_common.hpp"
#include "compute/telemetry.hpp"
#include "image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops::blur {

namespace {

using raster::traits::primitive::saturate_cast;

constexpr std::size_t SERIAL_ROW_BYTES = 262'144;      // horizontal passes below this run inline
constexpr std::uint64_t COLUMN_LANE_PIXELS = 262'144;  // below this, columns are blurred as lanes

// The line pass. Accumulators and products wrap in 32 bits on purpose: the true
// weighted sum of one output is at most 255 * 2^24 + 2^23 < 2^32, so wrapping in
// the partial terms cancels out and the result is exact for any radius.
template <std::size_t KC>
void line_pass(const std::uint8_t* s, std::uint8_t* d, std::size_t steps, std::size_t lanes, const BlurWeights& wt,
               std::uint32_t* acc) {
    const std::size_t K = KC != 0 ? KC : lanes;
    const std::uint64_t ri = wt.ri;
    const std::uint32_t ww = wt.ww;
    const std::uint32_t fw = wt.fw;
    const std::size_t last = steps - 1;
    const std::uint8_t* s_last = s + last * K;
    const std::size_t edge_a = static_cast<std::size_t>(std::min<std::uint64_t>(ri + 1, steps));
    const std::size_t edge_b = steps > ri + 1 ? static_cast<std::size_t>(steps - ri - 1) : 0;
    const auto r1 = static_cast<std::uint32_t>(ri + 1);
    const auto tail = static_cast<std::uint32_t>(ri + 1 - edge_a);

    for (std::size_t k = 0; k < K; ++k) acc[k] = s[k] * r1;
    for (std::size_t i = 0; i + 1 < edge_a; ++i) {
        for (std::size_t k = 0; k < K; ++k) acc[k] += s[i * K + k];
    }
    for (std::size_t k = 0; k < K; ++k) acc[k] += s_last[k] * tail;

    // acc += s[enter] - s[leave]; output weighted with the outside pair (a, b).
    auto step = [&](std::size_t x, const std::uint8_t* enter, const std::uint8_t* leave, const std::uint8_t* a,
                    const std::uint8_t* b) {
        std::uint8_t* o = d + x * K;
        if (fw != 0) {
            for (std::size_t k = 0; k < K; ++k) {
                acc[k] += std::uint32_t{enter[k]} - leave[k];
                o[k] = static_cast<std::uint8_t>((acc[k] * ww + (std::uint32_t{a[k]} + b[k]) * fw + 0x80'0000u) >> 24);
            }
        } else {
            for (std::size_t k = 0; k < K; ++k) {
                acc[k] += std::uint32_t{enter[k]} - leave[k];
                o[k] = static_cast<std::uint8_t>((acc[k] * ww + 0x80'0000u) >> 24);
            }
        }
    };
    const std::size_t r = static_cast<std::size_t>(ri);
    if (edge_a <= edge_b) {
        for (std::size_t x = 0; x < edge_a; ++x) step(x, s + (x + r) * K, s, s, s + (x + r + 1) * K);
        for (std::size_t x = edge_a; x < edge_b; ++x) {
            step(x, s + (x + r) * K, s + (x - r - 1) * K, s + (x - r - 1) * K, s + (x + r + 1) * K);
        }
        for (std::size_t x = edge_b; x <= last; ++x) step(x, s_last, s + (x - r - 1) * K, s + (x - r - 1) * K, s_last);
    } else {
        for (std::size_t x = 0; x < edge_b; ++x) step(x, s + (x + r) * K, s, s, s + (x + r + 1) * K);
        for (std::size_t x = edge_b; x < edge_a; ++x) step(x, s_last, s, s, s_last);
        for (std::size_t x = edge_a; x <= last; ++x) step(x, s_last, s + (x - r - 1) * K, s + (x - r - 1) * K, s_last);
    }
}

bool is_identity(const BlurWeights& w) { return w.ri == 0 && w.fw == 0 && w.ww == (1u << 24); }

template <std::size_t KC>
void rows_pass(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::uint32_t height,
               std::size_t channels, const BlurWeights& w) {
    const std::size_t row = std::size_t{width} * channels;
    detail::for_rows(height, row * height < SERIAL_ROW_BYTES, [&](std::size_t y0, std::size_t y1) {
        std::array<std::uint32_t, 4> acc{};
        for (std::size_t y = y0; y < y1; ++y) line_pass<KC>(src + y * row, dst + y * row, width, channels, w, acc.data());
    });
}

// dst (height x width pixels) = src (width x height) transposed; output rows in parallel.
template <std::size_t C>
void transpose_pixels_c(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h) {
    parallel_for(w, 1, [&](std::size_t x0, std::size_t x1) {
        constexpr std::size_t BLOCK = 64;
        for (std::size_t yb = 0; yb < h; yb += BLOCK) {
            const std::size_t ye = std::min(h, yb + BLOCK);
            for (std::size_t x = x0; x < x1; ++x) {
                std::uint8_t* o = dst + (x * h + yb) * C;
                const std::uint8_t* in = src + (yb * w + x) * C;
                for (std::size_t y = yb; y < ye; ++y, o += C, in += w * C) std::memcpy(o, in, C);
            }
        }
    });
}

void transpose_pixels(const std::uint8_t* src, std::uint8_t* dst, std::size_t w, std::size_t h, std::size_t c) {
    switch (c) {
        case 1: return transpose_pixels_c<1>(src, dst, w, h);
        case 2: return transpose_pixels_c<2>(src, dst, w, h);
        case 3: return transpose_pixels_c<3>(src, dst, w, h);
        default: return transpose_pixels_c<4>(src, dst, w, h);
    }
}

}  // namespace

BlurWeights blur_weights(float radius) noexcept {
    const float q = 16'777'216.0f / (radius + radius + 1.0f);
    BlurWeights w;
    w.ww = saturate_cast<std::uint32_t>(q);
    w.ri = static_cast<std::uint32_t>(std::max(saturate_cast<std::int32_t>(radius), 0));
    w.fw = (16'777'216u - w.ww * (2u * w.ri + 1u)) >> 1;  // 32-bit wrapping, as the reference
    return w;
}

float gaussian_box_radius(float radius) noexcept {
    if (radius == 0.0f) return 0.0f;
    const double s = std::fabs(static_cast<double>(radius));
    const double sigma2 = s * s / 3.0;
    const double l = std::floor((std::sqrt(sigma2 * 12.0 + 1.0) - 1.0) * 0.5);
    const double numerator = ((l + l) + 1.0) * (l * (l + 1.0) - sigma2 * 3.0);
    const double denominator = (sigma2 - (l + 1.0) * (l + 1.0)) * 6.0;
    return raster::traits::primitive::f64_to_f32(l + numerator / denominator);
}

void blur_line(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination, std::size_t steps,
               std::size_t lanes, const BlurWeights& weights, std::span<std::uint32_t> accumulators) {
    if (steps == 0 || lanes == 0) return;
    const std::size_t need = steps * lanes;  // both sides describe existing buffers
    if (source.size() < need || destination.size() < need || accumulators.size() < lanes) return;
    line_pass<0>(source.data(), destination.data(), steps, lanes, weights, accumulators.data());
}

void blur_rows(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination, std::uint32_t width,
               std::uint32_t height, std::size_t channels, const BlurWeights& weights) {
    const std::size_t need = std::size_t{width} * height * channels;
    if (width == 0 || height == 0 || source.size() < need || destination.size() < need) return;
    switch (channels) {
        case 1: return rows_pass<1>(source.data(), destination.data(), width, height, 1, weights);
        case 2: return rows_pass<2>(source.data(), destination.data(), width, height, 2, weights);
        case 3: return rows_pass<3>(source.data(), destination.data(), width, height, 3, weights);
        case 4: return rows_pass<4>(source.data(), destination.data(), width, height, 4, weights);
        default: return;
    }
}

Result<raster::dynamic::DynamicImage> vek_box_blur_xy(const raster::dynamic::DynamicImage& image,
                                                      std::uint32_t passes, float radius_x, float radius_y,
                                                      std::optional<std::string_view> mode) {
    const auto view = ZV_TRY(detail::byte_view(image, mode));
    const std::uint32_t w = view.width;
    const std::uint32_t h = view.height;
    const std::size_t c = view.channels;
    if (w == 0 || h == 0) return image;
    if (radius_x == 0.0f && radius_y == 0.0f) return image;
    if (detail::small_uniform(view.bytes, std::size_t{w} * h, c)) return image;
    if (passes == 0) return image;

    const BlurWeights wx = blur_weights(radius_x);
    const BlurWeights wy = blur_weights(radius_y);
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(w, h, static_cast<std::uint8_t>(c)));
    std::vector<std::uint8_t> a(view.bytes.begin(), view.bytes.end());
    std::vector<std::uint8_t> b = dims.alloc_buffer();
    record_pipeline_allocation(dims.byte_count);

    // Passes of zero radius are the identity and are skipped.
    if (!is_identity(wx)) {
        for (std::uint32_t p = 0; p < passes; ++p) {
            blur_rows(a, b, w, h, c, wx);
            a.swap(b);
        }
    }
    if (!is_identity(wy)) {
        if (dims.pixel_count < COLUMN_LANE_PIXELS) {
            const std::size_t lanes = std::size_t{w} * c;
            std::vector<std::uint32_t> acc(lanes);
            for (std::uint32_t p = 0; p < passes; ++p) {
                line_pass<0>(a.data(), b.data(), h, lanes, wy, acc.data());
                a.swap(b);
            }
        } else {
            transpose_pixels(a.data(), b.data(), w, h, c);
            a.swap(b);
            for (std::uint32_t p = 0; p < passes; ++p) {
                blur_rows(a, b, h, w, c, wy);
                a.swap(b);
            }
            transpose_pixels(a.data(), b.data(), h, w, c);
            a.swap(b);
        }
    }
    return image_utils::raw_bytes_to_image_with_empty(w, h, std::move(a), c, false);
}

}  // namespace zarvel::compute::pool_cpu::ops::blur
