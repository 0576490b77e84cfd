#include <cmath>
#include <cstdint>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/layouts.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

struct Facts {
    std::uint64_t w, h, p, bytes;
    std::optional<std::uint8_t> narrow, copy;
    bool l16;
};

Facts facts(const DynamicImage& image, OptMode mode) {
    Facts f{};
    f.w = image.width(), f.h = image.height(), f.p = f.w * f.h;  // 32 x 32 bits: fits
    f.bytes = image.as_bytes().size();
    f.narrow = native_byte_layout(image.variant(), mode);
    f.copy = native_copy_layout(image.variant(), mode);
    f.l16 = image.variant() == DynamicVariant::ImageLuma16 &&
            (!mode || *mode == "I;16" || *mode == "I;16L" || *mode == "I;16B" || *mode == "I;16N");
    return f;
}

bool empty(const Facts& f) { return f.w == 0 || f.h == 0; }
// Non-zero sides, and w x h and w x h x n non-zero within 32 bits.
bool sized(const Facts& f, std::uint64_t n) {
    return !empty(f) && f.p <= UINT32_MAX && f.p * n <= UINT32_MAX && f.p * n != 0;
}
bool exact(const Facts& f, std::uint64_t n) {
    std::uint64_t t = 0;
    return !__builtin_mul_overflow(f.p, n, &t) && t == f.bytes;
}
bool empty_or_exact(const Facts& f, std::uint64_t n) { return empty(f) ? f.bytes == 0 : exact(f, n); }
bool is_label(OptMode mode, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    return !mode || *mode == a || (!b.empty() && *mode == b) || (!c.empty() && *mode == c);
}

}  // namespace

// The layout and parameter rules alone; the registry check comes first in
// simd_supports_for_image. Rows whose kernels live in later SIMD work (geometry
// and resampling, filters, drawing, channel operations, colour and compositing)
// answer no until their kernels exist.
bool simd_layout_admits(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const Facts f = facts(image, mode);
    switch (op.kind()) {
        case PipelineOpKind::Crop: {
            const auto& c = *op.get_if<PipelineOp::Crop>();
            return f.copy && f.p != 0 && c.left < c.right && c.right <= f.w && c.upper < c.lower && c.lower <= f.h;
        }
        case PipelineOpKind::Transpose:
            return (f.copy || f.l16) && (f.p != 0 || (f.copy && f.bytes == 0));
        case PipelineOpKind::GaussianBlur:
            return op.get_if<PipelineOp::GaussianBlur>()->radius == 0.0f && has_vectorized_native_identity_copy(image, mode);
        case PipelineOpKind::BoxBlur:
            if (op.get_if<PipelineOp::BoxBlur>()->radius == 0) return has_vectorized_native_identity_copy(image, mode);
            return !empty(f) && f.narrow.has_value();
        case PipelineOpKind::BoxBlurXY: {
            const auto& b = *op.get_if<PipelineOp::BoxBlurXY>();
            if (!f.narrow || b.passes == 0) return false;
            if (!std::isfinite(b.radius_x) || b.radius_x < 0 || !std::isfinite(b.radius_y) || b.radius_y < 0) return false;
            if (b.radius_x == 0 && b.radius_y == 0) return has_vectorized_native_identity_copy(image, mode);
            return !empty(f);
        }
        case PipelineOpKind::Posterize:
        case PipelineOpKind::Solarize:
            return f.narrow && sized(f, *f.narrow);
        case PipelineOpKind::Flip:
            return f.copy && sized(f, *f.copy);
        case PipelineOpKind::Mirror:
            return f.copy && !empty(f);
        case PipelineOpKind::Colorize:
            return image.variant() == DynamicVariant::ImageLuma8 && is_label(mode, "L") && !empty(f) && f.bytes == f.p;
        case PipelineOpKind::ConvertLab: {
            std::uint64_t t = 0;
            if (__builtin_mul_overflow(f.p, 3, &t)) t = UINT64_MAX;
            return image.variant() == DynamicVariant::ImageRgb8 && is_label(mode, "RGB") && f.bytes == t;
        }
        case PipelineOpKind::RemapPalette: {
            const auto& map = op.get_if<PipelineOp::RemapPalette>()->dest_map;
            const std::size_t n = map ? map->size() : 0;
            return image.variant() == DynamicVariant::ImageLuma8 && is_label(mode, "P", "L") && n <= 256 && f.bytes == f.p;
        }
        case PipelineOpKind::Constant:
            return !empty(f);
        case PipelineOpKind::Offset:
            if (!f.copy) return false;
            if (empty(f)) return f.bytes == 0;
            return f.p * *f.copy <= UINT32_MAX && f.p * *f.copy >= 16;
        case PipelineOpKind::Duplicate:
            return f.copy && sized(f, *f.copy);
        case PipelineOpKind::CropBorder:
            return f.copy.has_value();
        case PipelineOpKind::EffectSpread:
            return f.copy && empty_or_exact(f, *f.copy);
        case PipelineOpKind::EffectNoise:
            return f.h != 0 && f.p != 0 && std::isfinite(op.get_if<PipelineOp::EffectNoise>()->sigma);
        default:
            return false;
    }
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
