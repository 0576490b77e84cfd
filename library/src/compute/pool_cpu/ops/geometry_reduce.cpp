// Integer box reduction: 8-bit by truncated fixed-point reciprocals, I and F in
// double precision with a fixed grouping of the samples.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "checked_dims.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/geometry_internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "ops/vek_resize.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops::geometry {

namespace pr = raster::traits::primitive;
namespace vr = zarvel::ops::vek_resize;
using namespace detail;

namespace {

// Division of a block sum by its size s. Up to 2^24 pixels it is the reference's
// truncated reciprocal; beyond, where that reciprocal has lost its precision
// (it reaches 0), an exact rounded division. Every product fits in 64 bits:
// a used block holds at most MAX_PIXELS samples.
struct BlockDiv {
    std::uint64_t m = 0;
    std::uint64_t a = 0;
    std::uint64_t s = 1;
    bool exact = false;
    explicit BlockDiv(std::uint64_t size) {
        s = std::max<std::uint64_t>(size, 1);
        a = size / 2;
        m = (std::uint64_t{1} << 32) / s / 256;
        exact = s > (std::uint64_t{1} << 24);
    }
    [[nodiscard]] std::uint64_t operator()(std::uint64_t sum) const noexcept {
        return exact ? (a + sum) / s : ((a + sum) * m) >> 24;
    }
};

// A block kind's division in the width of its sums: up to 2^24 pixels every product
// fits 32 bits, (s / 2 + 255 s) (2^24 / s) < 2^32.
template <class Sum>
struct Mean {
    BlockDiv d;
    [[nodiscard]] Sum operator()(Sum v) const noexcept {
        if constexpr (sizeof(Sum) == 4) return static_cast<Sum>(((static_cast<Sum>(d.a) + v) * static_cast<Sum>(d.m)) >> 24);
        else return d(v);
    }
};

struct ReduceGeom {
    std::uint32_t w, h, fx, fy, W, H;
    std::uint32_t full_cols, full_rows;
    [[nodiscard]] std::uint32_t cols(std::uint32_t x) const { return x < full_cols ? fx : w % fx; }
    [[nodiscard]] std::uint32_t rows(std::uint32_t y) const { return y < full_rows ? fy : h % fy; }
};

ReduceGeom geometry_of(std::uint32_t w, std::uint32_t h, std::uint32_t fx, std::uint32_t fy) {
    ReduceGeom g{w, h, fx, fy, 0, 0, w / fx, h / fy};
    g.W = static_cast<std::uint32_t>((std::uint64_t{w} + fx - 1) / fx);
    g.H = static_cast<std::uint32_t>((std::uint64_t{h} + fy - 1) / fy);
    return g;
}

// (c a + 127) / 255 without a division: exact for every pair of bytes.
constexpr std::uint32_t premultiplied(std::uint32_t c, std::uint32_t a) noexcept {
    const std::uint32_t t = c * a + 128;
    return (t + (t >> 8)) >> 8;
}

// 2^24 / a rounded up: n * it >> 24 is n / a for every n up to 255 x 255.
constexpr std::array<std::uint32_t, 256> ALPHA_RECIPROCALS = [] {
    std::array<std::uint32_t, 256> r{};
    for (std::uint32_t a = 1; a < 256; ++a) r[a] = ((std::uint32_t{1} << 24) + a - 1) / a;
    return r;
}();

constexpr bool exact_byte_arithmetic() {
    for (std::uint32_t a = 0; a < 256; ++a)
        for (std::uint32_t c = 0; c < 256; ++c) {
            if (premultiplied(c, a) != (c * a + 127) / 255) return false;
            if (a != 0 && ((std::uint64_t{c} * 255 * ALPHA_RECIPROCALS[a]) >> 24) != c * 255 / a) return false;
        }
    return true;
}
static_assert(exact_byte_arithmetic());

// Adds a row of straight-alpha pixels (CH = 2 or 4 bytes, alpha last) premultiplied as
// `premultiplied` does to 16-bit column sums, or stores it there for the first row, in
// whole groups of 16 bytes; returns how many bytes it took.
template <std::size_t CH>
std::size_t add_premultiplied_vector(const std::uint8_t* row, std::uint16_t* acc, std::size_t n, bool first) {
#if defined(__SSE2__)
    static_assert(CH == 2 || CH == 4);
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(128);
    const __m128i alpha_lanes = CH == 4 ? _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0) : _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
    // Eight samples widened to 16 bits: c a + 128 and the sum below stay under 2^16.
    const auto eight = [&](__m128i c) {
        const __m128i a = CH == 4 ? _mm_shufflehi_epi16(_mm_shufflelo_epi16(c, 0xFF), 0xFF)
                                  : _mm_shufflehi_epi16(_mm_shufflelo_epi16(c, 0xF5), 0xF5);
        __m128i t = _mm_add_epi16(_mm_mullo_epi16(c, a), bias);
        t = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
        return _mm_or_si128(_mm_and_si128(alpha_lanes, c), _mm_andnot_si128(alpha_lanes, t));
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i lo = eight(_mm_unpacklo_epi8(v, zero)), hi = eight(_mm_unpackhi_epi8(v, zero));
        auto* out = reinterpret_cast<__m128i*>(acc + i);
        if (!first) {
            lo = _mm_add_epi16(lo, _mm_loadu_si128(out));
            hi = _mm_add_epi16(hi, _mm_loadu_si128(out + 1));
        }
        _mm_storeu_si128(out, lo);
        _mm_storeu_si128(out + 1, hi);
    }
    return i;
#else
    (void)row, (void)acc, (void)n, (void)first;
    return 0;
#endif
}

// One output row. The block's rows are summed down into `acc` (one Acc a source sample,
// colours premultiplied where weighted), then each block's columns across it. Acc holds
// a column of the block (16 bits up to 257 rows), Sum a whole block.
template <class Acc, class Sum, std::size_t CH, bool WEIGHTED, std::uint32_t FX>
void reduce_row(const std::uint8_t* src, std::uint8_t* dst, const ReduceGeom& g, const BlockDiv (&div)[4],
                std::uint32_t y, Acc* acc) {
    const std::size_t n = std::size_t{g.w} * CH;
    const std::uint32_t fx = FX != 0 ? FX : g.fx;
    const std::uint32_t rows = g.rows(y);
    const std::uint8_t* row = src + std::size_t{y} * g.fy * n;
    for (std::uint32_t r = 0; r < rows; ++r, row += n) {
        const bool first = r == 0;
        if constexpr (WEIGHTED) {
            std::size_t i = 0;
            if constexpr (sizeof(Acc) == 2) i = add_premultiplied_vector<CH>(row, acc, n, first);
            for (; i < n; i += CH) {
                const std::uint32_t a = row[i + CH - 1];
                for (std::size_t k = 0; k < CH; ++k) {
                    const std::uint32_t v = k + 1 < CH ? premultiplied(row[i + k], a) : a;
                    acc[i + k] = static_cast<Acc>(first ? v : acc[i + k] + v);
                }
            }
        } else if (first) {
            for (std::size_t i = 0; i < n; ++i) acc[i] = row[i];
        } else {
            for (std::size_t i = 0; i < n; ++i) acc[i] = static_cast<Acc>(acc[i] + row[i]);
        }
    }
    const bool last_row = y >= g.full_rows;
    // Bytes stored through `o` may alias anything, so the divisors live in locals and a
    // pixel is worked out whole before it is stored.
    const auto put = [](std::uint8_t* o, const Sum (&sum)[CH], const Mean<Sum>& mean) {
        std::uint8_t px[CH];
        if constexpr (WEIGHTED) {
            const Sum alpha = mean(sum[CH - 1]);
            const std::uint64_t scale = std::uint64_t{255} * ALPHA_RECIPROCALS[alpha];
#pragma GCC unroll 4
            for (std::size_t k = 0; k + 1 < CH; ++k) {
                const std::uint64_t v = mean(sum[k]);
                px[k] = static_cast<std::uint8_t>(alpha != 0 ? (v * scale) >> 24 : v);
            }
            px[CH - 1] = static_cast<std::uint8_t>(alpha);
        } else {
#pragma GCC unroll 4
            for (std::size_t k = 0; k < CH; ++k) px[k] = static_cast<std::uint8_t>(mean(sum[k]));
        }
        std::memcpy(o, px, CH);
    };
    const Mean<Sum> full{div[last_row ? 2 : 0]}, edge{div[last_row ? 3 : 1]};
    const std::uint32_t full_cols = g.full_cols;
    for (std::uint32_t x = 0; x < full_cols; ++x) {
        const Acc* a = acc + std::size_t{x} * fx * CH;
        Sum sum[CH];
#pragma GCC unroll 4
        for (std::size_t k = 0; k < CH; ++k) sum[k] = a[k];
        for (std::uint32_t c = 1; c < fx; ++c)
#pragma GCC unroll 4
            for (std::size_t k = 0; k < CH; ++k) sum[k] += a[c * CH + k];
        put(dst + std::size_t{x} * CH, sum, full);
    }
    if (full_cols < g.W) {
        const Acc* a = acc + std::size_t{full_cols} * fx * CH;
        Sum sum[CH] = {};
        for (std::uint32_t c = 0; c < g.w % fx; ++c)
            for (std::size_t k = 0; k < CH; ++k) sum[k] += a[c * CH + k];
        put(dst + std::size_t{full_cols} * CH, sum, edge);
    }
}

// Output rows [begin, end) with one column-sum buffer.
using RowsKernel = void (*)(const std::uint8_t* src, std::uint8_t* out, const ReduceGeom& g, const BlockDiv (&div)[4],
                            std::size_t begin, std::size_t end);

template <class Acc, class Sum, std::size_t CH, bool WEIGHTED, std::uint32_t FX>
void reduce_rows(const std::uint8_t* src, std::uint8_t* out, const ReduceGeom& g, const BlockDiv (&div)[4],
                 std::size_t begin, std::size_t end) {
    std::vector<Acc> acc(std::size_t{g.w} * CH);
    for (std::size_t y = begin; y < end; ++y)
        reduce_row<Acc, Sum, CH, WEIGHTED, FX>(src, out + y * g.W * CH, g, div, static_cast<std::uint32_t>(y), acc.data());
}

template <class Acc, class Sum, std::size_t CH, bool WEIGHTED>
RowsKernel rows_kernel_for(std::uint32_t fx) {
    if constexpr (sizeof(Acc) == 2) {
        // The common factors unrolled; others loop over their columns.
        switch (fx) {
            case 1: return reduce_rows<Acc, Sum, CH, WEIGHTED, 1>;
            case 2: return reduce_rows<Acc, Sum, CH, WEIGHTED, 2>;
            case 3: return reduce_rows<Acc, Sum, CH, WEIGHTED, 3>;
            default: break;
        }
    }
    return reduce_rows<Acc, Sum, CH, WEIGHTED, 0>;
}

template <class Acc, class Sum>
RowsKernel rows_kernel_of(std::size_t ch, bool weighted, std::uint32_t fx) {
    switch (ch) {
        case 1: return rows_kernel_for<Acc, Sum, 1, false>(fx);
        case 2: return weighted ? rows_kernel_for<Acc, Sum, 2, true>(fx) : rows_kernel_for<Acc, Sum, 2, false>(fx);
        case 3: return rows_kernel_for<Acc, Sum, 3, false>(fx);
        default: return weighted ? rows_kernel_for<Acc, Sum, 4, true>(fx) : rows_kernel_for<Acc, Sum, 4, false>(fx);
    }
}

// The grouped walk of the I and F reductions over the image's samples `s`: pairs of rows, in
// them pairs of columns, groups summed by `group` and added to a double.
template <class T, class Group2, class Group4>
double block_sum(pr::ByteWords<T> s, const ReduceGeom& g, std::uint32_t x, std::uint32_t y, Group2 g2,
                 Group4 g4) {
    const std::size_t w = g.w;
    const std::size_t x0 = std::size_t{x} * g.fx, y0 = std::size_t{y} * g.fy;
    const std::uint32_t cols = g.cols(x), rows = g.rows(y);
    double sum = 0.0;
    auto at = [&](std::size_t c, std::size_t r) { return s[(y0 + r) * w + x0 + c]; };
    if (x < g.full_cols && y < g.full_rows) {
        std::uint32_t r = 0;
        for (; r + 1 < rows; r += 2) {
            std::uint32_t c = 0;
            for (; c + 1 < cols; c += 2) sum += g4(at(c, r), at(c + 1, r), at(c, r + 1), at(c + 1, r + 1));
            if (cols % 2 == 1) sum += g2(at(c, r), at(c, r + 1));
        }
        if (rows % 2 == 1) {
            std::uint32_t c = 0;
            for (; c + 1 < cols; c += 2) sum += g2(at(c, r), at(c + 1, r));
            if (cols % 2 == 1) sum += static_cast<double>(at(c, r));
        }
    } else {
        for (std::uint32_t r = 0; r < rows; ++r)
            for (std::uint32_t c = 0; c < cols; ++c) sum += static_cast<double>(at(c, r));
    }
    return sum;
}

Status check_factor_output(std::uint32_t W, std::uint32_t H) {
    const std::uint64_t n = std::uint64_t{W} * H;
    if (n > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(n));
    return {};
}

}  // namespace

Result<DynamicImage> reduce_i_thumbnail(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t fx, std::uint32_t fy) {
    if (!is_rgba8(image))
        return std::unexpected(error::value_error("I-mode thumbnail reduction requires four-byte scalar storage"));
    fx = std::max<std::uint32_t>(fx, 1);
    fy = std::max<std::uint32_t>(fy, 1);
    ZV_TRY_VOID(check_factor_output(width, height));
    return guard_alloc([&]() -> Result<DynamicImage> {
        const pr::ByteWords<std::int32_t> s{reinterpret_cast<const std::byte*>(image.as_bytes().data())};
        const ReduceGeom g = geometry_of(image.width(), image.height(), fx, fy);
        // Group sums in 64 bits: four 32-bit samples cannot wrap there.
        auto g2 = [](std::int64_t a, std::int64_t b) { return static_cast<double>(a + b); };
        auto g4 = [](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
            return static_cast<double>(a + b + c + d);
        };
        return vr::four_byte_image<std::int32_t>(width, height, [&](std::int32_t* out) {
            for (std::uint32_t y = 0; y < std::min(height, g.H); ++y)
                for (std::uint32_t x = 0; x < std::min(width, g.W); ++x) {
                    const double n = static_cast<double>(std::uint64_t{g.rows(y)} * g.cols(x));
                    const double v = block_sum(s, g, x, y, g2, g4) / n;
                    out[std::size_t{y} * width + x] = pr::saturate_cast<std::int32_t>(v < 0 ? v - 0.5 : v + 0.5);
                }
        });
    });
}

Result<DynamicImage> reduce_f_thumbnail(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t fx, std::uint32_t fy) {
    if (!is_rgba8(image))
        return std::unexpected(error::value_error("F-mode thumbnail reduction requires four-byte scalar storage"));
    fx = std::max<std::uint32_t>(fx, 1);
    fy = std::max<std::uint32_t>(fy, 1);
    ZV_TRY_VOID(check_factor_output(width, height));
    return guard_alloc([&]() -> Result<DynamicImage> {
        const pr::ByteWords<float> s{reinterpret_cast<const std::byte*>(image.as_bytes().data())};
        const ReduceGeom g = geometry_of(image.width(), image.height(), fx, fy);
        auto g2 = [](float a, float b) { return static_cast<double>(a + b); };
        auto g4 = [](float a, float b, float c, float d) { return static_cast<double>(((a + b) + c) + d); };
        return vr::four_byte_image<float>(width, height, [&](float* out) {
            for (std::uint32_t y = 0; y < std::min(height, g.H); ++y)
                for (std::uint32_t x = 0; x < std::min(width, g.W); ++x) {
                    const double n = static_cast<double>(std::uint64_t{g.rows(y)} * g.cols(x));
                    const double sum = block_sum(s, g, x, y, g2, g4);
                    out[std::size_t{y} * width + x] = pr::f64_to_f32((1.0 / n) * sum);
                }
        });
    });
}

Result<DynamicImage> execute_reduce(const DynamicImage& image, std::uint32_t fx, std::uint32_t fy, ModeName mode) {
    if (fx <= 1 && fy <= 1) return image;
    fx = std::max<std::uint32_t>(fx, 1);
    fy = std::max<std::uint32_t>(fy, 1);
    const auto [w, h] = image.dimensions();
    const std::uint32_t W = static_cast<std::uint32_t>((std::uint64_t{w} + fx - 1) / fx);
    const std::uint32_t H = static_cast<std::uint32_t>((std::uint64_t{h} + fy - 1) / fy);
    if (is_rgba8(image) && mode_is(mode, "F")) return reduce_f_thumbnail(image, W, H, fx, fy);
    if (is_rgba8(image) && mode_is(mode, "I")) return reduce_i_thumbnail(image, W, H, fx, fy);
    // Wider samples read as bytes would mean nothing.
    if (!is_8bit(image)) return std::unexpected(error::value_error("image has wrong mode"));
    if (auto empty = image.empty_result(W, H)) return std::move(*empty);
    const std::size_t ch = image.channels();
    const bool weighted = (image.variant() == raster::dynamic::DynamicVariant::ImageLumaA8 || is_rgba8(image)) &&
                          !mode_in(mode, {"F", "I", "La", "PA", "CMYK", "RGBa", "RGBX"});
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(W, H, static_cast<std::uint8_t>(ch)));
    return guard_alloc([&]() -> Result<DynamicImage> {
        std::vector<std::uint8_t> out = dims.alloc_buffer();
        const ReduceGeom g = geometry_of(w, h, fx, fy);
        const std::uint64_t rx = w % fx, ry = h % fy;
        const BlockDiv div[4] = {BlockDiv(std::uint64_t{fx} * fy), BlockDiv(rx * fy), BlockDiv(std::uint64_t{fx} * ry),
                                 BlockDiv(rx * ry)};
        // The narrowest sums that cannot wrap: 16-bit columns up to 257 rows, 32-bit blocks up
        // to 2^24 pixels; larger blocks are divided exactly, in 64 bits.
        const bool huge = std::uint64_t{fx} * fy > (std::uint64_t{1} << 24);
        const RowsKernel kernel = huge        ? rows_kernel_of<std::uint64_t, std::uint64_t>(ch, weighted, fx)
                                  : fy <= 257 ? rows_kernel_of<std::uint16_t, std::uint32_t>(ch, weighted, fx)
                                              : rows_kernel_of<std::uint32_t, std::uint32_t>(ch, weighted, fx);
        const std::uint8_t* src = image.as_bytes().data();
        auto rows = [&](std::size_t b, std::size_t e) { kernel(src, out.data(), g, div, b, e); };
        if (std::uint64_t{w} * h < PARALLEL_PIXELS) rows(0, H);
        else parallel_for(H, 1, rows);
        return raster::image_utils::raw_bytes_to_image_with_empty(W, H, std::move(out), ch, false);
    });
}

}  // namespace zarvel::compute::pool_cpu::ops::geometry
