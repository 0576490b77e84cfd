// Alpha compositing on the SIMD back end: the "over" rule of the CPU back end, with its
// exact integer weights, on "RGBA" and "LA" images of one size.

#include <cstring>
#include <vector>

#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/stream_store.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using u8 = std::uint8_t;

#define ZV_KERNEL_FILE "compute/pool_simd/ops/composite_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

void run_over(std::size_t c, const u8* src, const u8* dst, u8* out, std::size_t n) noexcept {
    if (c == 4) ZV_DISPATCH(over_bytes<4>(src, dst, out, n));
    else ZV_DISPATCH(over_bytes<8>(src, dst, out, n));
}

}  // namespace

Result<DynamicImage> simd_alpha_composite(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto* p = ZV_TRY(expect_record<PipelineOp::AlphaComposite>(op, "AlphaComposite"));
    const auto c = simd_alpha_composite_channels(shape_kind(image.variant()), image.width(), image.height(), mode,
                                                 p->image.get(), p->placement);
    if (!c) return std::unexpected(unsupported("AlphaComposite"));
    const auto other = ZV_TRY(p->image->materialized_shared());
    const auto d = image.as_bytes(), s = other->as_bytes();
    const std::size_t n = d.size();
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    if (other->variant() != image.variant() || other->dimensions() != image.dimensions() || s.size() != n ||
        pixels * *c != n)
        return std::unexpected(unsupported("AlphaComposite"));
    std::vector<u8> out = pool_cpu::huge_zeroed_bytes_prefaulted(n);
    if (n != 0) {
        const bool stream = pool_cpu::stream_worthwhile(3 * n);
        u8* const o = out.data();
        detail::for_pieces(n, [&](std::size_t b, std::size_t e) {
            if (!stream) return run_over(*c, s.data() + b, d.data() + b, o + b, e - b);
            pool_cpu::stream_produce(o + b, e - b, [&](u8* piece, std::size_t off, std::size_t len) {
                run_over(*c, s.data() + b + off, d.data() + b + off, piece, len);
            });
        });
    }
    auto built = raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out), *c, true);
    if (!built) return std::unexpected(built.error());
    // Blocks of eight pixels, the rest one at a time.
    record_pipeline_operation_path(pixels < 8 ? "scalar-control" : "vector");
    if (pixels >= 8) record_pipeline_operation_vector_blocks(pixels / 8);
    record_pipeline_operation_scalar_tail(pixels % 8);
    return image::preserve_mode(image.variant(), std::move(*built));
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
