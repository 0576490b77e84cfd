// Brightness, Contrast and ColorSaturation on the SIMD back end. Brightness and Contrast are
// tables built as the CPU back end builds them; ColorSaturation blends every colour sample
// with its pixel's grey by the same single-precision fused multiply-add.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_cpu/ops/enhance.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/enhance.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using u8 = std::uint8_t;

// Built as kernel_builds.inc builds a kernel file, in namespaces of this file's own: the
// grey weights these kernels share with the conversions' must not meet their other build
// when both files compile in one unit.
namespace enhance_scalar {
namespace v = vec::scalar;
#include "compute/pool_simd/ops/enhance_kernels.inc"
}  // namespace enhance_scalar
#if ZARVEL_VEC128_SSE41
#pragma GCC push_options
#pragma GCC target("sse4.1")
namespace enhance_sse41 {
namespace v = vec::sse41;
#include "compute/pool_simd/ops/enhance_kernels.inc"
}  // namespace enhance_sse41
#pragma GCC pop_options
// A wider body where the processor has FMA3: the blend inline instead of a call per vector.
#pragma GCC push_options
#pragma GCC target("sse4.1,fma")
namespace enhance_fma {
namespace v = vec::sse41_fma;
#include "compute/pool_simd/ops/enhance_kernels.inc"
}  // namespace enhance_fma
#pragma GCC pop_options
#define ZV_ENHANCE_DISPATCH(call)                                                                            \
    (vec::active_isa() != vec::Isa::Sse41 ? enhance_scalar::call                                          \
     : cpu_features::has_avx2_fma()      ? enhance_fma::call                                             \
                                         : enhance_sse41::call)
#else
#define ZV_ENHANCE_DISPATCH(call) (enhance_scalar::call)
#endif


// w x h x c exactly the byte length, when it fits 64 bits; the count.
std::optional<std::uint64_t> exact_samples(const DynamicImage& image, std::uint64_t c) {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(std::uint64_t{image.width()} * image.height(), c, &n) || n != image.as_bytes().size())
        return std::nullopt;
    return n;
}

// The CPU back end's table (the double-precision product, clamped and truncated) on the
// colour channels; alpha of "LA" and "RGBA" keeps its value, "CMYK" maps all four.
std::vector<u8> brightness_tables(double factor, std::size_t c, OptMode mode) {
    const auto t = pool_cpu::ops::enhance::brightness_table(factor);
    std::vector<u8> tables(c * 256);
    const bool alpha = c == 2 || (c == 4 && !(mode && *mode == "CMYK"));
    for (std::size_t k = 0; k < c; ++k)
        for (std::size_t x = 0; x < 256; ++x) tables[k * 256 + x] = alpha && k + 1 == c ? static_cast<u8>(x) : t[x];
    return tables;
}

// The checks of the adapter: the brightness layout, exactly w x h x c bytes, non-empty, below
// 2^32; the channel and sample counts.
std::optional<std::pair<std::size_t, std::uint64_t>> brightness_shape(const DynamicImage& image, OptMode mode) {
    const auto c = native_brightness_layout(image.variant(), mode);
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    const auto n = c ? exact_samples(image, *c) : std::nullopt;
    if (!n || pixels == 0 || *n > UINT32_MAX) return std::nullopt;
    return std::pair<std::size_t, std::uint64_t>{*c, *n};
}

}  // namespace

std::optional<InPlaceCounts> simd_brightness_in_place(DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const double factor = op.get_if<PipelineOp::Brightness>()->factor;
    const auto shape = brightness_shape(image, mode);
    if (!shape) return std::nullopt;
    if (factor == 1.0) return InPlaceCounts{0, std::nullopt, "native-copy"};
    const auto [c, n] = *shape;
    if (!native_table_in_place(image, c, brightness_tables(factor, c, mode))) return std::nullopt;
    return InPlaceCounts{n / 16 + (n % 16 != 0), std::nullopt, {}};
}

Result<DynamicImage> simd_brightness(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const double factor = ZV_TRY(expect_record<PipelineOp::Brightness>(op, "Brightness"))->factor;
    const auto shape = brightness_shape(image, mode);
    if (!shape) return std::unexpected(unsupported("Brightness"));
    const auto [c, n] = *shape;
    if (factor == 1.0) {
        record_pipeline_operation_path("native-copy");
        return image;
    }
    auto out = native_table_image(image, c, brightness_tables(factor, c, mode));
    if (!out) return std::unexpected(unsupported("Brightness"));
    record_pipeline_operation_vector_blocks(n / 16 + (n % 16 != 0));
    return std::move(*out);
}

Result<DynamicImage> simd_contrast(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const double factor = ZV_TRY(expect_record<PipelineOp::Contrast>(op, "Contrast"))->factor;
    if (!std::isfinite(static_cast<float>(factor))) return std::unexpected(unsupported("Contrast"));
    const auto base = ::zarvel::ops::enhance::contrast_base(image, mode);
    if (!base) return std::unexpected(unsupported("Contrast"));
    const std::size_t c = base->band_count;
    const auto n = exact_samples(image, c);
    if (!n || *n < 8) return std::unexpected(unsupported("Contrast"));
    auto out = native_table_image(image, c, ::zarvel::ops::enhance::contrast_lut(*base, factor));
    if (!out) return std::unexpected(unsupported("Contrast"));
    record_pipeline_operation_vector_blocks(lut_apply_blocks(image.width(), image.height(), c));
    record_pipeline_operation_scalar_tail(0);
    return std::move(*out);
}

Result<DynamicImage> simd_color_saturation(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const double factor = ZV_TRY(expect_record<PipelineOp::ColorSaturation>(op, "ColorSaturation"))->factor;
    const auto layout = native_enhance_layout(image.variant(), mode);
    const auto f = static_cast<float>(factor);
    const auto n = layout ? exact_samples(image, layout->first) : std::nullopt;
    // "CMYK" blends with the grey of the pixel's RGB form, which stays on the CPU back end.
    if (!n || *n < 8 || layout->second == 4 || !std::isfinite(factor) || !std::isfinite(f))
        return std::unexpected(unsupported("ColorSaturation"));
    const std::size_t c = layout->first;
    const auto src = image.as_bytes();
    if (c <= 2) {
        // Grey images blend every sample with itself: unchanged.
        record_pipeline_operation_vector_blocks(*n / 8);
        record_pipeline_operation_scalar_tail(*n % 8);
        return image;
    }
    // Under AVX2 the CPU back end's rows (the grey of eight pixels and the fused blend of eight
    // samples a step, the same bytes), each result byte written once.
    const bool cpu_rows = cpu_features::has_avx2_fma();
    const std::size_t row = c * std::size_t{image.width()};
    std::vector<u8> out = pool_cpu::huge_written_bytes(src.size(), row, [&](u8* d, std::size_t off, std::size_t len) {
        const u8* s = src.data() + off;
        if (cpu_rows) {
            (void)pool_cpu::ops::enhance::op_enhance_color_saturation({s, len}, {d, len}, image.width(),
                                                                      static_cast<std::uint32_t>(len / row), c, mode, f);
        } else if (c == 3) {
            ZV_ENHANCE_DISPATCH(saturation_pixels<3>(s, d, len / c, f));
        } else {
            ZV_ENHANCE_DISPATCH(saturation_pixels<4>(s, d, len / c, f));
        }
    });
    auto built = raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out), c, false);
    if (!built) return std::unexpected(unsupported("ColorSaturation"));
    if (c == 4 && factor == 0.0 && (!mode || *mode == "RGBA")) {
        // The grey image: whole 16-pixel chunks.
        record_pipeline_operation_vector_blocks(*n / 16 + (*n % 16 != 0));
        record_pipeline_operation_scalar_tail(0);
    } else {
        record_pipeline_operation_vector_blocks(*n / 8);
        record_pipeline_operation_scalar_tail(*n % 8);
    }
    return image::preserve_mode(image.variant(), std::move(*built));
}

Result<DynamicImage> simd_blend_module(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* p = ZV_TRY(expect_record<PipelineOp::BlendModule>(op, "BlendModule"));
    const auto c = simd_module_blend_channels(shape_kind(image.variant()), image.width(), image.height(), mode,
                                              p->image.get(), p->alpha);
    if (!c) return std::unexpected(unsupported("BlendModule"));
    const auto other = ZV_TRY(p->image->materialized_shared());
    const auto a = image.as_bytes(), b = other->as_bytes();
    const std::size_t n = a.size();
    if (other->variant() != image.variant() || other->dimensions() != image.dimensions() || b.size() != n ||
        exact_samples(image, *c) != n)
        return std::unexpected(unsupported("BlendModule"));
    if (n == 0) {
        record_pipeline_operation_path("native-copy");
        return image;
    }
    const float f = static_cast<float>(p->alpha);
    // Under AVX2 the CPU back end's fused row, eight samples a step (the same bytes).
    const bool cpu_row = cpu_features::has_avx2_fma();
    std::vector<u8> out = pool_cpu::huge_written_bytes(n, 1, [&](u8* piece, std::size_t off, std::size_t len) {
        if (cpu_row) return pool_cpu::ops::effects::blend_module_row(f, a.data() + off, b.data() + off, piece, len);
        ZV_ENHANCE_DISPATCH(blend_bytes(a.data() + off, b.data() + off, piece, len, f));
    });
    auto built = raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out), *c, false);
    if (!built) return std::unexpected(built.error());
    // Blocks of 16, a last 8 to 15 bytes padded to one more, fewer left to the scalar rule.
    record_pipeline_operation_vector_blocks(n / 16 + (n % 16 >= 8));
    record_pipeline_operation_scalar_tail(n % 16 < 8 ? n % 16 : 0);
    return image::preserve_mode(image.variant(), std::move(*built));
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
