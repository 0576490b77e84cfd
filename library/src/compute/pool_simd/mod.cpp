// The SIMD back end.

#include "compute/pool_simd/mod.hpp"

#include <string>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"

namespace zarvel::compute::pool_simd {

Result<bool> SimdPool::supports(const pipeline::PipelineOp& op) const { return registry::simd_supports(op); }

Result<bool> SimdPool::supports_for_image(const pipeline::PipelineOp& op, const raster::dynamic::DynamicImage& image,
                                          ModeName mode) const {
    return ops::adapters::simd_supports_for_image(image, op, mode);
}

Result<raster::dynamic::DynamicImage> SimdPool::execute_batch(OpSpan ops, const raster::dynamic::DynamicImage& image,
                                                              ModeName mode) const {
    // Until the adapters exist the batch stops at its first operation.
    for (const auto& op : ops) {
        const bool ok = ZV_TRY(ops::adapters::simd_supports_for_image(image, op, mode));
        if (!ok) {
            const std::string_view key = registry::variant_key(op);
            record_pipeline_operation_unsupported(key);
            return std::unexpected(error::not_implemented("SIMD does not support " + std::string(key) +
                                                          " for the current image layout/mode"));
        }
        return std::unexpected(error::not_implemented("SIMD: no native impl for " + std::string(registry::variant_key(op))));
    }
    return image;
}

bool transpose_identity_can_reuse(const raster::dynamic::DynamicImage& image) noexcept {
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    if (pixels > 268'435'456) return false;
    return pixels * image.channels() * image.sample_bytes() == image.as_bytes().size();
}

}  // namespace zarvel::compute::pool_simd
