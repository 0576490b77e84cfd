// Resize of I (32-bit integer) and F (32-bit float) images in double precision,
// and the plain resize kernel choosing between them and the 8-bit resampler.

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "checked_dims.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/geometry_internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/vek_resize.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops::geometry {

namespace pr = raster::traits::primitive;
namespace vr = zarvel::ops::vek_resize;
using namespace detail;

double f_kernel_lanczos3(double x) noexcept {
    if (x < -3.0 || x >= 3.0) return 0.0;
    auto sinc = [](double t) {
        if (t == 0.0) return 1.0;
        const double pt = std::numbers::pi * t;
        return std::sin(pt) / pt;
    };
    return sinc(x) * sinc(x / 3.0);
}

vr::FilterSpec wide_resize_filter(std::uint8_t filter) noexcept {
    if (filter == vr::FILTER_LANCZOS) return {3.0, f_kernel_lanczos3};
    return vr::filter_from_resample(filter);
}

namespace {

Status check_pixels(std::uint32_t w, std::uint32_t h) {
    const std::uint64_t n = std::uint64_t{w} * h;
    if (n > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(n));
    return {};
}

template <class Body>
void each_row(std::size_t rows, Body&& body) {
    parallel_for(rows, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t y = b; y < e; ++y) body(y);
    });
}

// Vertical sums, and both I sums, fuse every tap.
template <class T>
[[gnu::always_inline]] inline double fused_sum(std::span<const double> w, const T* s, std::size_t stride) {
    double sum = 0.0;
    for (std::size_t k = 0; k < w.size(); ++k) sum = std::fma(w[k], static_cast<double>(s[k * stride]), sum);
    return sum;
}

[[gnu::always_inline]] inline std::int32_t round_i32(double acc) noexcept {
    return pr::saturate_cast<std::int32_t>(acc < 0.0 ? acc - 0.5 : acc + 0.5);
}

// One pass of the I or F resize: output rows of `out_w` samples from rows of
// `in_w` samples (horizontal) or from a `out_w`-wide intermediate (vertical).
enum class PassKind : std::uint8_t { FloatH, FloatV, IntH, IntV };
struct RowPass {
    PassKind kind;
    const void* src;
    void* dst;
    std::size_t in_w;
    std::size_t out_w;
    const vr::FilterCoeffsF64* t;
};

[[gnu::always_inline]] inline void pass_row(const RowPass& p, std::size_t y) {
    const auto& t = *p.t;
    const std::size_t W = p.out_w;
    switch (p.kind) {
        case PassKind::FloatH: {
            const float* src = static_cast<const float*>(p.src) + y * p.in_w;
            float* dst = static_cast<float*>(p.dst) + y * W;
            for (std::size_t x = 0; x < W; ++x) {
                const auto wt = t.weights(x);
                dst[x] = wt.empty() ? 0.0f : pr::f64_to_f32(vr::f_sum_h(wt, src + t.xmin[x]));
            }
            break;
        }
        case PassKind::FloatV: {
            const auto wt = t.weights(y);
            float* dst = static_cast<float*>(p.dst) + y * W;
            if (wt.empty()) break;  // the row stays 0
            const float* src = static_cast<const float*>(p.src) + t.xmin[y] * W;
            for (std::size_t x = 0; x < W; ++x) dst[x] = pr::f64_to_f32(fused_sum(wt, src + x, W));
            break;
        }
        case PassKind::IntH: {
            const std::int32_t* src = static_cast<const std::int32_t*>(p.src) + y * p.in_w;
            std::int32_t* dst = static_cast<std::int32_t*>(p.dst) + y * W;
            for (std::size_t x = 0; x < W; ++x) {
                const auto wt = t.weights(x);
                dst[x] = wt.empty() ? 0 : round_i32(fused_sum(wt, src + t.xmin[x], 1));
            }
            break;
        }
        case PassKind::IntV: {
            const auto wt = t.weights(y);
            std::int32_t* dst = static_cast<std::int32_t*>(p.dst) + y * W;
            if (wt.empty()) break;
            const std::int32_t* src = static_cast<const std::int32_t*>(p.src) + t.xmin[y] * W;
            for (std::size_t x = 0; x < W; ++x) dst[x] = round_i32(fused_sum(wt, src + x, W));
            break;
        }
    }
}

// The same rows where the processor fuses in hardware: identical bits, no library
// call per tap.
[[gnu::target("fma")]] void pass_rows_fma(const RowPass& p, std::size_t b, std::size_t e) {
    for (std::size_t y = b; y < e; ++y) pass_row(p, y);
}
void pass_rows_plain(const RowPass& p, std::size_t b, std::size_t e) {
    for (std::size_t y = b; y < e; ++y) pass_row(p, y);
}

// The float passes on four lanes: four rows at once across, neighbouring
// columns at once down. Same bits as pass_row. A horizontal pass may read the
// image's own bytes (`src_bytes`) instead of a copy of its samples.
void float_rows_wide(const RowPass& p, const std::byte* src_bytes, std::size_t rows, std::size_t b, std::size_t e) {
    const auto& t = *p.t;
    const std::size_t W = p.out_w;
    const std::size_t block = std::min(vr::SUM_BLOCK, W);
    std::vector<double> sums(4 * block), scratch;
    if (p.kind == PassKind::FloatV) {
        for (std::size_t y = b; y < e; ++y) {
            const auto wt = t.weights(y);
            if (wt.empty()) continue;
            const float* src = static_cast<const float*>(p.src) + t.xmin[y] * W;
            float* dst = static_cast<float*>(p.dst) + y * W;
            for (std::size_t x0 = 0; x0 < W; x0 += block) {
                const std::size_t n = std::min(block, W - x0);
                vr::v_sums(src + x0, W, wt, n, vr::SumRule::Fused, sums.data());
                vr::narrow_sums(sums.data(), dst + x0, n);
            }
        }
        return;
    }
    std::vector<float> narrowed(4 * block);
    for (std::size_t g = b; g < e; ++g) {
        const std::size_t y0 = 4 * g, n = std::min<std::size_t>(4, rows - y0);
        const std::byte* rb[4];
        const float* rf[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t y = y0 + std::min(i, n - 1);
            rb[i] = src_bytes ? src_bytes + y * p.in_w * 4 : nullptr;
            rf[i] = src_bytes ? nullptr : static_cast<const float*>(p.src) + y * p.in_w;
        }
        for (std::size_t x0 = 0; x0 < W; x0 += block) {
            const std::size_t x1 = std::min(W, x0 + block);
            if (src_bytes) vr::h_sums4(rb, t, x0, x1, vr::SumRule::FloatH, sums.data(), scratch);
            else vr::h_sums4(rf, t, x0, x1, vr::SumRule::FloatH, sums.data(), scratch);
            // An empty window sums to +0.0, which narrows to the 0.0f the row loop stores.
            vr::narrow_sums(sums.data(), narrowed.data(), 4 * (x1 - x0));
            for (std::size_t i = 0; i < n; ++i) {
                float* dst = static_cast<float*>(p.dst) + (y0 + i) * W;
                for (std::size_t x = x0; x < x1; ++x) dst[x] = narrowed[4 * (x - x0) + i];
            }
        }
    }
}

// Every output row (every group of four rows on the wide float path) is one
// work item when parallel.
void run_pass(const RowPass& p, std::size_t rows, bool parallel, const std::byte* src_bytes = nullptr) {
    if ((p.kind == PassKind::FloatH || p.kind == PassKind::FloatV) && vr::four_lane_sums()) {
        const std::size_t items = p.kind == PassKind::FloatH ? (rows + 3) / 4 : rows;
        auto body = [&](std::size_t b, std::size_t e) { float_rows_wide(p, src_bytes, rows, b, e); };
        if (parallel) parallel_for(items, 1, body);
        else body(0, items);
        return;
    }
    const bool fma = compute::cpu_features::has_avx2_fma();
    auto body = [&](std::size_t b, std::size_t e) {
        if (fma) pass_rows_fma(p, b, e);
        else pass_rows_plain(p, b, e);
    };
    if (parallel) parallel_for(rows, 1, body);
    else body(0, rows);
}

void f_horizontal(const std::vector<float>& src, std::size_t w, std::size_t rows, const vr::FilterCoeffsF64& t,
                  std::vector<float>& dst, std::size_t W) {
    run_pass({PassKind::FloatH, src.data(), dst.data(), w, W, &t}, rows, true);
}

void f_vertical(const std::vector<float>& src, std::size_t w, const vr::FilterCoeffsF64& t, std::vector<float>& dst,
                std::size_t H) {
    run_pass({PassKind::FloatV, src.data(), dst.data(), w, w, &t}, H, true);
}

std::vector<std::size_t> accumulated_map(std::uint32_t in, std::uint32_t out) {
    std::vector<std::size_t> m(out);
    const double s = static_cast<double>(in) / static_cast<double>(out);
    double acc = 0.5 * s;
    for (auto& v : m) {
        v = std::min<std::size_t>(in - 1, pr::saturate_cast<std::size_t>(acc));
        acc += s;
    }
    return m;
}

}  // namespace

Result<DynamicImage> resize_f(const DynamicImage& image, std::uint32_t W, std::uint32_t H, std::uint8_t filter) {
    const auto [w, h] = image.dimensions();
    if (W == 0 || H == 0 || w == 0 || h == 0) return zero_four_byte(W, H);
    if (W == w && H == h) return image;
    if (!is_rgba8(image)) return std::unexpected(error::value_error("F-mode resize requires four-byte sample storage"));
    ZV_TRY_VOID(check_pixels(w, h));
    ZV_TRY_VOID(check_pixels(W, H));
    return guard_alloc([&]() -> Result<DynamicImage> {
        const auto bytes = image.as_bytes();
        const std::uint32_t first = std::bit_cast<std::uint32_t>(load_f32(bytes.data()));
        const float fv = std::bit_cast<float>(first);
        bool constant = std::isfinite(fv) && first != 0x8000'0000u;
        for (std::size_t i = 4; constant && i + 4 <= bytes.size(); i += 4)
            constant = std::bit_cast<std::uint32_t>(load_f32(bytes.data() + i)) == first;
        if (constant) return samples_to_image(std::vector<float>(std::size_t{W} * H, fv), W, H);
        std::vector<float> out(std::size_t{W} * H);
        if (filter == vr::FILTER_NEAREST) {
            const auto src = load_samples<float>(image);
            const auto xm = accumulated_map(w, W);
            const auto ym = accumulated_map(h, H);
            each_row(H, [&](std::size_t y) {
                for (std::size_t x = 0; x < W; ++x) out[y * W + x] = src[ym[y] * w + xm[x]];
            });
            return samples_to_image(out, W, H);
        }
        const vr::FilterSpec f = wide_resize_filter(filter);
        const bool tall = std::uint64_t{w} * 100 < (std::uint64_t{1} << 32) && H < h &&
                          std::uint64_t{h} > std::uint64_t{w} * 100 && W != w;
        if (tall) {
            const auto src = load_samples<float>(image);
            const auto V = vr::precompute_coeffs_f64(H, h, f.kernel, f.support);
            std::vector<float> inter(std::size_t{w} * H);
            f_vertical(src, w, *V, inter, H);
            const auto T = vr::precompute_coeffs_f64(W, w, f.kernel, f.support);
            f_horizontal(inter, w, H, *T, out, W);
            return samples_to_image(out, W, H);
        }
        std::vector<float> inter;
        if (W == w) {
            inter = load_samples<float>(image);
        } else if (vr::four_lane_sums()) {
            // The four-lane pass reads the image's bytes: no copy of the source.
            const auto T = vr::precompute_coeffs_f64(W, w, f.kernel, f.support);
            inter.resize(std::size_t{W} * h);
            run_pass({PassKind::FloatH, nullptr, inter.data(), w, W, T.get()}, h, true,
                     reinterpret_cast<const std::byte*>(bytes.data()));
        } else {
            const auto src = load_samples<float>(image);
            const auto T = vr::precompute_coeffs_f64(W, w, f.kernel, f.support);
            inter.resize(std::size_t{W} * h);
            f_horizontal(src, w, h, *T, inter, W);
        }
        if (H == h) return samples_to_image(inter, W, H);
        const auto V = vr::precompute_coeffs_f64(H, h, f.kernel, f.support);
        f_vertical(inter, W, *V, out, H);
        return samples_to_image(out, W, H);
    });
}

namespace {

// Both I passes: fused sums from +0.0, rounded half away from zero after each.
Result<DynamicImage> resize_i_passes(const std::vector<std::int32_t>& src, std::uint32_t w, std::uint32_t h,
                                     std::uint32_t W, std::uint32_t H, const vr::FilterCoeffsF64& T,
                                     const vr::FilterCoeffsF64& V, bool parallel) {
    std::vector<std::int32_t> inter(std::size_t{W} * h);
    std::vector<std::int32_t> out(std::size_t{W} * H);
    compute::record_pipeline_allocation(std::uint64_t{W} * H * 4);
    run_pass({PassKind::IntH, src.data(), inter.data(), w, W, &T}, h, parallel);
    run_pass({PassKind::IntV, inter.data(), out.data(), W, W, &V}, H, parallel);
    return samples_to_image(out, W, H);
}

}  // namespace

Result<DynamicImage> resize_i(const DynamicImage& image, std::uint32_t W, std::uint32_t H, std::uint8_t filter) {
    const auto [w, h] = image.dimensions();
    if (W == 0 || H == 0 || w == 0 || h == 0) return zero_four_byte(W, H);
    if (W == w && H == h) return image;
    if (!is_rgba8(image)) return std::unexpected(error::value_error("I-mode resize requires four-byte sample storage"));
    ZV_TRY_VOID(check_pixels(w, h));
    ZV_TRY_VOID(check_pixels(W, H));
    return guard_alloc([&]() -> Result<DynamicImage> {
        const auto src = load_samples<std::int32_t>(image);
        if (filter == vr::FILTER_NEAREST) {
            std::vector<std::int32_t> out(std::size_t{W} * H);
            compute::record_pipeline_allocation(std::uint64_t{W} * H * 4);
            auto map = [](std::uint32_t in, std::uint32_t out_n) {
                std::vector<std::size_t> m(out_n);
                for (std::uint32_t i = 0; i < out_n; ++i) {
                    const double p = (static_cast<double>(i) + 0.5) * static_cast<double>(in);
                    const double q = std::floor(p / static_cast<double>(out_n));
                    m[i] = static_cast<std::size_t>(std::clamp(q, 0.0, static_cast<double>(in - 1)));
                }
                return m;
            };
            const auto xm = map(w, W), ym = map(h, H);
            each_row(H, [&](std::size_t y) {
                for (std::size_t x = 0; x < W; ++x) out[y * W + x] = src[ym[y] * w + xm[x]];
            });
            return samples_to_image(out, W, H);
        }
        const vr::FilterSpec f = wide_resize_filter(filter);
        const auto T = vr::precompute_coeffs_f64(W, w, f.kernel, f.support);
        const auto V = vr::precompute_coeffs_f64(H, h, f.kernel, f.support);
        return resize_i_passes(src, w, h, W, H, *T, *V, true);
    });
}

Result<DynamicImage> resize_i_boxed(const DynamicImage& image, std::uint32_t W, std::uint32_t H, std::uint8_t filter,
                                    double x0, double y0, double x1, double y1) {
    const auto [w, h] = image.dimensions();
    if (W == 0 || H == 0 || w == 0 || h == 0) return zero_four_byte(W, H);
    if (!is_rgba8(image)) return std::unexpected(error::value_error("I-mode resize requires four-byte sample storage"));
    ZV_TRY_VOID(check_pixels(W, H));
    return guard_alloc([&]() -> Result<DynamicImage> {
        const auto src = load_samples<std::int32_t>(image);
        const auto T = vr::precompute_coeffs_f64_boxed(W, w, filter, x0, x1);
        const auto V = vr::precompute_coeffs_f64_boxed(H, h, filter, y0, y1);
        return resize_i_passes(src, w, h, W, H, T, V, false);
    });
}

Result<DynamicImage> execute_resize(const DynamicImage& image, std::uint32_t W, std::uint32_t H, std::uint8_t filter,
                                    ModeName mode) {
    if (is_rgba8(image) && mode_is(mode, "F")) return resize_f(image, W, H, filter);
    if (is_rgba8(image) && mode_is(mode, "I")) return resize_i(image, W, H, filter);
    return guard_alloc([&]() -> Result<DynamicImage> {
        if (mode_is(mode, "1")) {
            const DynamicImage r = ZV_TRY(vr::vek_resize(image, W, H, filter, std::string_view("1")));
            auto l = r.to_luma8();
            for (auto& v : l.inner_pixels_mut()) v = v >= 128 ? 255 : 0;
            return image::preserve_mode(image.variant(), DynamicImage(std::move(l)));
        }
        return image::preserve_mode(image.variant(), ZV_TRY(vr::vek_resize(image, W, H, filter, mode)));
    });
}

}  // namespace zarvel::compute::pool_cpu::ops::geometry
