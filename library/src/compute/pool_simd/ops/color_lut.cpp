// The 3D colour table and the Gaussian-noise image on the SIMD back end.

#include <algorithm>
#include <cstring>
#include <vector>

#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/color_lut.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using u8 = std::uint8_t;

// What a kernel call needs for one table run. The table pointer is borrowed from a vector local to
// simd_color3dlut, so a plan must not outlive that call. The opaque flag follows the record's
// source mode, not the source byte count.
struct Color3DPlan {
    const std::int16_t* table;
    std::uint32_t scale[3];
    std::size_t size1, size2, channels, source, target;
    bool opaque;
};

#define ZV_KERNEL_FILE "compute/pool_simd/ops/color_lut_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

}  // namespace

Result<DynamicImage> simd_color3dlut(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* lut = ZV_TRY(expect_record<PipelineOp::Color3DLut>(op, "Color3DLut"));
    if (!simd_layout_admits(image, op, mode)) return std::unexpected(unsupported("Color3DLut"));
    const std::size_t source = image.channels();
    const std::size_t target = lut->target_mode == pipeline::PixelMode::RGB ? 3 : 4;
    const std::uint64_t n = std::uint64_t{image.width()} * image.height();
    std::uint64_t out_bytes = 0;
    // Two 32-bit sides multiply safely in 64 bits, but the channel factor can still wrap: 2^62
    // pixels at 4 bytes would come out as 0 and size the buffer wrongly.
    if (__builtin_mul_overflow(n, target, &out_bytes))
        return std::unexpected(error::value_error("SIMD Color3DLut output size overflow"));
    // The table as the CPU back end quantises it, with spare values for whole-vector reads.
    std::vector<std::int16_t> table(lut->table->size() + 8);
    // Fills only the table's own entries; the eight spare ones keep the zeros the vector was built
    // with.
    std::transform(lut->table->begin(), lut->table->end(), table.begin(), pool_cpu::ops::color3dlut_quantise);
    const Color3DPlan plan{.table = table.data(),
                           .scale = {pool_cpu::ops::color3dlut_scale(lut->size[0]), pool_cpu::ops::color3dlut_scale(lut->size[1]),
                                     pool_cpu::ops::color3dlut_scale(lut->size[2])},
                           .size1 = lut->size[0], .size2 = lut->size[1], .channels = lut->channels,
                           .source = source, .target = target,
                           .opaque = lut->source_mode == pipeline::PixelMode::RGB};
    // The buffer starts uninitialised, so the runs below must together cover all n pixels.
    std::vector<u8> out = pool_cpu::huge_uninitialized_bytes_prefaulted(out_bytes);
    const u8* src = image.as_bytes().data();
    // Bounds are pixel indices, scaled separately for each side: from RGB to four channels, pixel
    // 16,384 reads at byte 49,152 and writes at 65,536.
    const auto run = [&](std::size_t a, std::size_t b) {
        ZV_DISPATCH(color3dlut_pixels(src + source * a, out.data() + target * a, b - a, plan));
    };
    constexpr std::size_t BLOCK = 16'384;
    // The block count rounds up and the last end is clamped to n: 300,000 pixels make 19 blocks,
    // the last holding 5,088. Blocks write disjoint output ranges, so they need no locking.
    if (n < 262'144) run(0, n);
    else pool_cpu::parallel_for((n + BLOCK - 1) / BLOCK, 1, [&](std::size_t b0, std::size_t b1) {
        run(b0 * BLOCK, std::min<std::size_t>(b1 * BLOCK, n));
    });
    // Counted from the whole image; as BLOCK is a multiple of 8, splitting the work leaves these
    // totals unchanged.
    record_pipeline_operation_vector_blocks(n / 8);
    record_pipeline_operation_scalar_tail(n % 8);
    return raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out), target, false);
}

// Takes only the size from the input image, never its pixels, and yields one byte per pixel.
Result<DynamicImage> simd_effect_noise(const DynamicImage& image, const PipelineOp& op, OptMode) {
    const auto* rec = ZV_TRY(expect_record<PipelineOp::EffectNoise>(op, "EffectNoise"));
    if (image.width() == 0 || image.height() == 0 || !std::isfinite(rec->sigma))
        return std::unexpected(unsupported("EffectNoise"));
    // One uninterrupted run of draws from the generator every random effect shares, with
    // the CPU back end's arithmetic: the draws are a chain, so there is nothing to vectorise.
    std::vector<u8> bytes = ZV_TRY(pool_cpu::ops::effects::effect_noise_values(image.width(), image.height(), rec->sigma));
    // Read before the move below empties the vector.
    const std::uint64_t n = bytes.size();
    auto out = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(bytes), 1, false));
    // A partial block counts as a whole one, so 20 bytes record 3 blocks; a failed build returns
    // earlier and records nothing.
    record_pipeline_operation_vector_blocks(n / 8 + (n % 8 != 0));
    return out;
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
