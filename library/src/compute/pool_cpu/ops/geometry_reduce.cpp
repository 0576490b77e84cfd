// Integer box reduction: 8-bit by truncated fixed-point reciprocals, I and F in
// double precision with a fixed grouping of the samples.

#include <algorithm>
#include <cmath>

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

void reduce_row(const std::uint8_t* src, std::uint8_t* dst, const ReduceGeom& g, std::size_t ch, bool weighted,
                const BlockDiv (&div)[4], std::uint32_t y) {
    const std::size_t stride = std::size_t{g.w} * ch;
    const std::uint32_t rows = g.rows(y);
    const bool last_row = y >= g.full_rows;
    std::uint64_t sum[4];
    for (std::uint32_t x = 0; x < g.W; ++x) {
        const std::uint32_t cols = g.cols(x);
        const BlockDiv& d = div[(x >= g.full_cols ? 1 : 0) + (last_row ? 2 : 0)];
        std::fill(sum, sum + 4, 0);
        const std::uint8_t* blk = src + std::size_t{y} * g.fy * stride + std::size_t{x} * g.fx * ch;
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint8_t* px = blk + r * stride;
            for (std::uint32_t c = 0; c < cols; ++c, px += ch) {
                if (weighted) {
                    const std::uint32_t al = px[ch - 1];
                    for (std::size_t k = 0; k + 1 < ch; ++k) sum[k] += (px[k] * al + 127) / 255;
                    sum[ch - 1] += al;
                } else {
                    for (std::size_t k = 0; k < ch; ++k) sum[k] += px[k];
                }
            }
        }
        std::uint8_t* o = dst + std::size_t{x} * ch;
        if (weighted) {
            const std::uint64_t A = d(sum[ch - 1]);
            for (std::size_t k = 0; k + 1 < ch; ++k) {
                const std::uint64_t v = d(sum[k]);
                o[k] = static_cast<std::uint8_t>(A != 0 ? v * 255 / A : v);
            }
            o[ch - 1] = static_cast<std::uint8_t>(A);
        } else {
            for (std::size_t k = 0; k < ch; ++k) o[k] = static_cast<std::uint8_t>(d(sum[k]));
        }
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
    if (auto empty = image.empty_of_size(W, H)) return std::move(*empty);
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
        const std::uint8_t* src = image.as_bytes().data();
        const std::size_t out_row = std::size_t{W} * ch;
        auto rows = [&](std::size_t b, std::size_t e) {
            for (std::size_t y = b; y < e; ++y)
                reduce_row(src, out.data() + y * out_row, g, ch, weighted, div, static_cast<std::uint32_t>(y));
        };
        if (std::uint64_t{w} * h < PARALLEL_PIXELS) rows(0, H);
        else parallel_for(H, 1, rows);
        return raster::image_utils::raw_bytes_to_image_with_empty(W, H, std::move(out), ch, false);
    });
}

}  // namespace zarvel::compute::pool_cpu::ops::geometry
