// Mode labels the SIMD back end tracks through a batch, and its support tests.

#include "compute/pool_simd/ops/adapters.hpp"

#include <array>

#include "compute/registry.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using pipeline::PipelineOpKind;

}  // namespace

std::optional<std::string> simd_mode_after_op(const PipelineOp& op, std::optional<std::string_view> mode) {
    if (const auto* c = op.get_if<PipelineOp::CompositeModule>()) {
        if (!c->image) return std::nullopt;
        auto m = c->image->mode();
        if (!m) return std::nullopt;
        return std::move(*m);
    }
    if (const auto t = pipeline::operation_target_mode(op)) return std::string(*t);
    if ((op.kind() == PipelineOpKind::Equalize || op.kind() == PipelineOpKind::EqualizeMask) && mode &&
        (*mode == "P" || *mode == "PA")) {
        return std::string("RGB");
    }
    if (!mode) return std::nullopt;
    return std::string(*mode);
}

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
