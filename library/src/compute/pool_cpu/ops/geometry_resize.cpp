// Resize of I (32-bit integer) and F (32-bit float) images in double precision,
// and the plain resize kernel choosing between them and the 8-bit resampler.

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "checked_dims.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/geometry_internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/vek_resize.hpp"
#include "ops/vek_resize_tiles.hpp"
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

// Vertical sums, and both I sums, fuse every tap. `s` is typed or an image's bytes (pr::ByteWords).
template <class S>
[[gnu::always_inline]] inline double fused_sum(std::span<const double> w, S s, std::size_t stride) {
    double sum = 0.0;
    for (std::size_t k = 0; k < w.size(); ++k) sum = std::fma(w[k], static_cast<double>(s[k * stride]), sum);
    return sum;
}

[[gnu::always_inline]] inline std::int32_t round_i32(double acc) noexcept {
    return pr::saturate_cast<std::int32_t>(acc < 0.0 ? acc - 0.5 : acc + 0.5);
}

// One pass of the I or F resize over rows of `out_w` outputs into rows of `dst_stride` from
// `dst`, reading rows of `src_stride` samples from an intermediate (`src`) or, with
// `src_bytes`, from the image's storage where it lies. A horizontal pass reads row y from the
// start, where its table's windows count from; a vertical pass reads its window's rows from
// (xmin - base) x src_stride.
enum class PassKind : std::uint8_t { FloatH, FloatV, IntH, IntV };
struct RowPass {
    PassKind kind;
    const void* src;
    const std::byte* src_bytes;
    std::size_t src_stride;
    void* dst;
    std::size_t dst_stride;
    std::size_t out_w;
    const vr::FilterCoeffsF64* t;
    std::uint64_t base = 0;
};

template <class T, class S>
[[gnu::always_inline]] inline void across_row(const RowPass& p, S src, std::size_t y) {
    const auto& t = *p.t;
    src = src + y * p.src_stride;
    T* dst = static_cast<T*>(p.dst) + y * p.dst_stride;
    for (std::size_t x = 0; x < p.out_w; ++x) {
        const auto wt = t.weights(x);
        if (wt.empty()) dst[x] = 0;
        else if constexpr (std::is_same_v<T, float>) dst[x] = pr::f64_to_f32(vr::f_sum_h(wt, src + t.xmin[x]));
        else dst[x] = round_i32(fused_sum(wt, src + t.xmin[x], 1));
    }
}

template <class T, class S>
[[gnu::always_inline]] inline void down_row(const RowPass& p, S src, std::size_t y) {
    const auto wt = p.t->weights(y);
    if (wt.empty()) return;  // the row stays 0
    src = src + (p.t->xmin[y] - p.base) * p.src_stride;
    T* dst = static_cast<T*>(p.dst) + y * p.dst_stride;
    for (std::size_t x = 0; x < p.out_w; ++x) {
        const double sum = fused_sum(wt, src + x, p.src_stride);
        if constexpr (std::is_same_v<T, float>) dst[x] = pr::f64_to_f32(sum);
        else dst[x] = round_i32(sum);
    }
}

template <class T>
[[gnu::always_inline]] inline void typed_row(const RowPass& p, std::size_t y, bool across) {
    if (p.src_bytes) {
        const pr::ByteWords<T> src{p.src_bytes};
        if (across) across_row<T>(p, src, y);
        else down_row<T>(p, src, y);
    } else {
        const T* src = static_cast<const T*>(p.src);
        if (across) across_row<T>(p, src, y);
        else down_row<T>(p, src, y);
    }
}

[[gnu::always_inline]] inline void pass_row(const RowPass& p, std::size_t y) {
    switch (p.kind) {
        case PassKind::FloatH: return typed_row<float>(p, y, true);
        case PassKind::FloatV: return typed_row<float>(p, y, false);
        case PassKind::IntH: return typed_row<std::int32_t>(p, y, true);
        case PassKind::IntV: return typed_row<std::int32_t>(p, y, false);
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

// The passes on four lanes: four rows at once across (groups [b, e) of the rows [0, rows)),
// neighbouring columns at once down (rows [b, e)). Same bits as pass_row: the lanes keep each
// output's order (F across: rounded products below the last multiple of 16, then fused; I and
// F down, and I across: every tap fused), and the sums are stored by the same rules.
template <class T>
void rows_wide(const RowPass& p, std::size_t rows, std::size_t b, std::size_t e) {
    constexpr bool is_float = std::is_same_v<T, float>;
    const auto& t = *p.t;
    const std::size_t W = p.out_w;
    const std::size_t block = std::min(vr::SUM_BLOCK, W);
    std::vector<double> sums(4 * block), scratch;
    const auto store = [](const double* in, T* out, std::size_t n, std::size_t step) {
        if constexpr (is_float) {
            if (step == 1) return vr::narrow_sums(in, out, n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (is_float) out[i] = pr::f64_to_f32(in[i * step]);
            else out[i] = round_i32(in[i * step]);
        }
    };
    if (p.kind == PassKind::FloatV || p.kind == PassKind::IntV) {
        const auto down = [&](auto src, std::size_t y) {
            T* dst = static_cast<T*>(p.dst) + y * p.dst_stride;
            for (std::size_t x0 = 0; x0 < W; x0 += block) {
                const std::size_t n = std::min(block, W - x0);
                vr::v_sums(src + x0, p.src_stride, t.weights(y), n, vr::SumRule::Fused, sums.data());
                store(sums.data(), dst + x0, n, 1);
            }
        };
        for (std::size_t y = b; y < e; ++y) {
            if (t.weights(y).empty()) continue;  // the row stays 0
            const std::size_t at = (t.xmin[y] - p.base) * p.src_stride;
            if (p.src_bytes) down(pr::ByteWords<T>{p.src_bytes} + at, y);
            else down(static_cast<const T*>(p.src) + at, y);
        }
        return;
    }
    const vr::SumRule rule = is_float ? vr::SumRule::FloatH : vr::SumRule::Fused;
    std::vector<float> narrowed(is_float ? 4 * block : 0);
    for (std::size_t g = b; g < e; ++g) {
        const std::size_t y0 = 4 * g, n = std::min<std::size_t>(4, rows - y0);
        pr::ByteWords<T> rb[4];
        const T* rt[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t y = y0 + std::min(i, n - 1);
            rb[i] = p.src_bytes ? pr::ByteWords<T>{p.src_bytes} + y * p.src_stride : pr::ByteWords<T>{};
            rt[i] = p.src_bytes ? nullptr : static_cast<const T*>(p.src) + y * p.src_stride;
        }
        for (std::size_t x0 = 0; x0 < W; x0 += block) {
            const std::size_t x1 = std::min(W, x0 + block);
            if (p.src_bytes) vr::h_sums4(rb, t, x0, x1, rule, sums.data(), scratch);
            else vr::h_sums4(rt, t, x0, x1, rule, sums.data(), scratch);
            // An empty window sums to +0.0, which stores as the 0 the row loop stores.
            for (std::size_t i = 0; i < n; ++i) {
                T* dst = static_cast<T*>(p.dst) + (y0 + i) * p.dst_stride;
                if constexpr (is_float) {
                    if (i == 0) vr::narrow_sums(sums.data(), narrowed.data(), 4 * (x1 - x0));
                    for (std::size_t x = x0; x < x1; ++x) dst[x] = narrowed[4 * (x - x0) + i];
                } else {
                    store(sums.data() + i, dst + x0, x1 - x0, 4);
                }
            }
        }
    }
}

// Rows [b, e) of a pass (a horizontal pass from row 0). Every output row (every group of four
// rows across on four lanes) is one work item when parallel.
void run_pass(const RowPass& p, std::size_t b, std::size_t e, bool parallel) {
    if (vr::four_lane_sums()) {
        const bool across = p.kind == PassKind::FloatH || p.kind == PassKind::IntH;
        const bool ints = p.kind == PassKind::IntH || p.kind == PassKind::IntV;
        auto body = [&](std::size_t i, std::size_t j) {
            const std::size_t from = across ? i : b + i, to = across ? j : b + j;
            if (ints) rows_wide<std::int32_t>(p, e, from, to);
            else rows_wide<float>(p, e, from, to);
        };
        const std::size_t items = across ? (e + 3) / 4 : e - b;
        if (parallel) parallel_for(items, 1, body);
        else body(0, items);
        return;
    }
    const bool fma = compute::cpu_features::has_avx2_fma();
    auto body = [&](std::size_t i, std::size_t j) {
        if (fma) pass_rows_fma(p, b + i, b + j);
        else pass_rows_plain(p, b + i, b + j);
    };
    if (parallel) parallel_for(e - b, 1, body);
    else body(0, e - b);
}

using Weights = vr::AxisWeights<vr::FilterCoeffsF64>;
using Tile = vr::TileAxis<vr::FilterCoeffsF64>;

// Both passes of an I or F resize of the image's samples `src` (rows of w, read in place) into
// `out` (rows of W), in tiles and bands, so no table or intermediate grows with the image.
template <class T>
void resize_passes(PassKind across_kind, PassKind down_kind, const std::byte* src, std::uint32_t w, std::uint32_t h,
                   const Weights& across, const Weights& down, T* out, std::size_t W, bool parallel) {
    vr::for_each_tile(across, w, down, h, [&](const Tile& x, const Tile& y) {
        const std::size_t n = x.o1 - x.o0;
        T* o = out + std::size_t{y.o0} * W + x.o0;
        // Source rows y.first + r .. + count - 1 of the tile's columns into rows of `stride` from `dst`.
        const auto h_rows = [&](std::uint64_t r, std::uint64_t count, T* dst, std::size_t stride) {
            const std::byte* at = src + ((y.first + r) * w + x.first) * 4;
            if (!x.t) {
                for (std::size_t i = 0; i < count; ++i) std::memcpy(dst + i * stride, at + i * w * 4, n * 4);
                return;
            }
            run_pass({across_kind, nullptr, at, w, dst, stride, n, x.t}, 0, count, parallel);
        };
        if (!y.t) return h_rows(0, y.count, o, W);
        vr::run_bands<T>(
            *y.t, n, [&](std::uint64_t r, std::uint64_t count, T* inter) { h_rows(r, count, inter, n); },
            [&](std::size_t b, std::size_t e, const T* inter, std::uint64_t lo) {
                run_pass({down_kind, inter, nullptr, n, o, W, n, y.t, lo}, b, e, parallel);
            });
    });
}

// The nearest resize of four-byte samples, moved whole, through the maps make_col and make_row make.
template <class MakeCol, class MakeRow>
Result<DynamicImage> nearest_samples(const DynamicImage& image, std::uint32_t W, std::uint32_t H, MakeCol&& make_col,
                                     MakeRow&& make_row) {
    std::vector<std::uint8_t> out = vr::nearest_pixels(image.as_bytes(), image.width(), 4, W, H, make_col, make_row);
    return vr::raw_to_dynamic_owned(std::move(out), W, H, 4);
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
        if (constant)
            return vr::four_byte_image<float>(W, H, [&](float* out) { std::fill_n(out, std::size_t{W} * H, fv); });
        if (filter == vr::FILTER_NEAREST) {
            return nearest_samples(image, W, H, [&] { return vr::unboxed_steps(w, W); },
                                   [&] { return vr::unboxed_steps(h, H); });
        }
        const vr::FilterSpec f = wide_resize_filter(filter);
        const auto* src = reinterpret_cast<const std::byte*>(bytes.data());
        const bool tall = std::uint64_t{w} * 100 < (std::uint64_t{1} << 32) && H < h &&
                          std::uint64_t{h} > std::uint64_t{w} * 100 && W != w;
        if (tall) {
            // Down the columns first, into an intermediate no larger than the source, then across.
            std::vector<float> inter(std::size_t{w} * H);
            vr::for_each_stripe(vr::f64_weights(vr::resize_axis(H, h, f)), h, [&](const Tile& y) {
                float* rows = inter.data() + std::size_t{y.o0} * w;
                run_pass({PassKind::FloatV, nullptr, src + y.first * w * 4, w, rows, w, w, y.t}, 0, y.o1 - y.o0, true);
            });
            return vr::four_byte_image<float>(W, H, [&](float* out) {
                vr::for_each_stripe(vr::f64_weights(vr::resize_axis(W, w, f)), w, [&](const Tile& x) {
                    run_pass({PassKind::FloatH, inter.data() + x.first, nullptr, w, out + x.o0, W, x.o1 - x.o0, x.t}, 0,
                             H, true);
                });
            });
        }
        const auto weights = [&](std::uint32_t out, std::uint32_t in) {
            return out == in ? vr::unresampled<vr::FilterCoeffsF64>(out) : vr::f64_weights(vr::resize_axis(out, in, f));
        };
        const Weights across = weights(W, w), down = weights(H, h);
        return vr::four_byte_image<float>(W, H, [&](float* out) {
            resize_passes<float>(PassKind::FloatH, PassKind::FloatV, src, w, h, across, down, out, W, true);
        });
    });
}

namespace {

// Both I passes: fused sums from +0.0, rounded half away from zero after each.
Result<DynamicImage> resize_i_passes(const DynamicImage& image, std::uint32_t W, std::uint32_t H, const Weights& across,
                                     const Weights& down, bool parallel) {
    const auto [w, h] = image.dimensions();
    compute::record_pipeline_allocation(std::uint64_t{W} * H * 4);
    const auto* src = reinterpret_cast<const std::byte*>(image.as_bytes().data());
    return vr::four_byte_image<std::int32_t>(W, H, [&](std::int32_t* out) {
        resize_passes<std::int32_t>(PassKind::IntH, PassKind::IntV, src, w, h, across, down, out, W, parallel);
    });
}

// The map of the integer nearest resize: floor((i + 1/2) in / out), clamped.
struct IntegerNearest {
    std::uint32_t in, out, i = 0;
    std::size_t operator()() noexcept {
        const double p = (static_cast<double>(i++) + 0.5) * static_cast<double>(in);
        const double q = std::floor(p / static_cast<double>(out));
        return static_cast<std::size_t>(std::clamp(q, 0.0, static_cast<double>(in - 1)));
    }
};

}  // namespace

Result<DynamicImage> resize_i(const DynamicImage& image, std::uint32_t W, std::uint32_t H, std::uint8_t filter) {
    const auto [w, h] = image.dimensions();
    if (W == 0 || H == 0 || w == 0 || h == 0) return zero_four_byte(W, H);
    if (W == w && H == h) return image;
    if (!is_rgba8(image)) return std::unexpected(error::value_error("I-mode resize requires four-byte sample storage"));
    ZV_TRY_VOID(check_pixels(w, h));
    ZV_TRY_VOID(check_pixels(W, H));
    return guard_alloc([&]() -> Result<DynamicImage> {
        if (filter == vr::FILTER_NEAREST) {
            compute::record_pipeline_allocation(std::uint64_t{W} * H * 4);
            return nearest_samples(image, W, H, [&] { return IntegerNearest{w, W}; },
                                   [&] { return IntegerNearest{h, H}; });
        }
        const vr::FilterSpec f = wide_resize_filter(filter);
        return resize_i_passes(image, W, H, vr::f64_weights(vr::resize_axis(W, w, f)),
                               vr::f64_weights(vr::resize_axis(H, h, f)), true);
    });
}

Result<DynamicImage> resize_i_boxed(const DynamicImage& image, std::uint32_t W, std::uint32_t H, std::uint8_t filter,
                                    double x0, double y0, double x1, double y1) {
    const auto [w, h] = image.dimensions();
    if (W == 0 || H == 0 || w == 0 || h == 0) return zero_four_byte(W, H);
    if (!is_rgba8(image)) return std::unexpected(error::value_error("I-mode resize requires four-byte sample storage"));
    ZV_TRY_VOID(check_pixels(W, H));
    return guard_alloc([&]() -> Result<DynamicImage> {
        const vr::FilterSpec f = vr::filter_from_resample(filter);
        return resize_i_passes(image, W, H, vr::f64_weights(vr::boxed_axis(W, w, f, x0, x1)),
                               vr::f64_weights(vr::boxed_axis(H, h, f, y0, y1)), false);
    });
}

Result<DynamicImage> execute_resize(const DynamicImage& image, std::uint32_t W, std::uint32_t H, std::uint8_t filter,
                                    ModeName mode) {
    if (is_rgba8(image) && mode_is(mode, "F")) return resize_f(image, W, H, filter);
    if (is_rgba8(image) && mode_is(mode, "I")) return resize_i(image, W, H, filter);
    return guard_alloc([&]() -> Result<DynamicImage> {
        if (mode_is(mode, "1")) {
            return bilevel(ZV_TRY(vr::vek_resize(image, W, H, filter, std::string_view("1"))), image.variant());
        }
        return image::preserve_mode(image.variant(), ZV_TRY(vr::vek_resize(image, W, H, filter, mode)));
    });
}

}  // namespace zarvel::compute::pool_cpu::ops::geometry
