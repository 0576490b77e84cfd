// The label a SIMD batch starts from, and its support tests.

#include "compute/pool_simd/ops/adapters.hpp"

#include <array>

#include "compute/registry.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

using pipeline::PipelineOp;

std::optional<std::string> simd_initial_mode(raster::dynamic::DynamicVariant variant,
                                             std::span<const PipelineOp> ops, std::optional<std::string_view> mode) {
    if (!mode) return std::nullopt;
    if (*mode == "PA" || ops.empty()) return std::string(*mode);
    if (const auto* lut = ops.front().get_if<PipelineOp::Color3DLut>()) {
        if (const auto n = pipeline::pixel_mode_name(lut->source_mode)) return std::string(*n);
        return std::nullopt;
    }
    // The mode is the input's own (evaluation labels the pixels a list starts from), so a
    // record that makes the same mode again (a colour table of CMYK) leaves it alone, as the
    // CPU back end does.
    (void)variant;
    return std::string(*mode);
}

Result<bool> simd_supports_for_image(const raster::dynamic::DynamicImage& image, const PipelineOp& op,
                                     std::optional<std::string_view> mode) {
    const auto has = registry::simd_supports(op);
    if (!has || !*has) return false;  // a failed registry build refuses too
    return simd_layout_admits(image, op, mode);
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
