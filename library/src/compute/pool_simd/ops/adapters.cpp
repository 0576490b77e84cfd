// Mode labels the SIMD back end tracks through a batch, and its support tests.

#include "compute/pool_simd/ops/adapters.hpp"

#include <array>

#include "compute/registry.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using pipeline::PipelineOpKind;

constexpr std::array<std::string_view, 11> TARGET_NAMES{"L", "LA", "RGB", "RGBA", "CMYK", "YCbCr",
                                                        "HSV", "I", "F", "P", "1"};
constexpr std::array<std::string_view, 12> PIXEL_MODE_NAMES{"L", "LA", "RGB", "RGBA", "P", "PA",
                                                            "CMYK", "1", "YCbCr", "HSV", "I", "F"};

std::optional<std::string_view> pixel_mode_name(pipeline::PixelMode m) {
    const auto i = static_cast<std::size_t>(m);
    if (i < PIXEL_MODE_NAMES.size()) return PIXEL_MODE_NAMES[i];
    return std::nullopt;
}

std::optional<std::string_view> put_alpha_mode(pipeline::PixelMode m) {
    switch (static_cast<std::uint32_t>(m)) {
        case 0: case 1: return "LA";
        case 2: case 3: case 6: return "RGBA";
        case 4: case 5: return "PA";
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<std::string_view> operation_target_mode(const PipelineOp& op) {
    switch (op.kind()) {
        case PipelineOpKind::Convert: {
            const auto t = op.get_if<PipelineOp::Convert>()->target;
            if (t < TARGET_NAMES.size()) return TARGET_NAMES[t];
            return std::nullopt;
        }
        case PipelineOpKind::ConvertLab: return "LAB";
        case PipelineOpKind::Grayscale:
        case PipelineOpKind::Constant:
        case PipelineOpKind::EffectNoise:
        case PipelineOpKind::ExtractBand: return "L";
        case PipelineOpKind::Colorize: return "RGB";
        case PipelineOpKind::Merge: return std::string_view(op.get_if<PipelineOp::Merge>()->mode);
        case PipelineOpKind::Color3DLut: return pixel_mode_name(op.get_if<PipelineOp::Color3DLut>()->target_mode);
        case PipelineOpKind::PutAlpha: return put_alpha_mode(op.get_if<PipelineOp::PutAlpha>()->source_mode);
        case PipelineOpKind::PutAlphaData: return put_alpha_mode(op.get_if<PipelineOp::PutAlphaData>()->source_mode);
        default: return std::nullopt;
    }
}

std::optional<std::string> simd_mode_after_op(const PipelineOp& op, std::optional<std::string_view> mode) {
    if (const auto* c = op.get_if<PipelineOp::CompositeModule>()) {
        if (!c->image) return std::nullopt;
        auto m = c->image->mode();
        if (!m) return std::nullopt;
        return std::move(*m);
    }
    if (const auto t = operation_target_mode(op)) return std::string(*t);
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
        if (const auto n = pixel_mode_name(lut->source_mode)) return std::string(*n);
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
