// The SIMD back end's support answers: which operations its layout rules admit on an image,
// and the shape twin that finds the first operation of a list it cannot run.

#include <cmath>
#include <cstdint>

#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/pool_simd/ops/layouts.hpp"
#include "compute/registry.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using pipeline::PipelineOp;
using pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// What the rules look at. A shape (the planner's view before pixels exist) has
// no byte length: every condition on it is taken as met.
struct Facts {
    std::uint8_t kind;  // shape kind: variant code, 5 and above folded into 5
    std::uint64_t w, h, p;
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint8_t> narrow, copy;
    bool l16;
    bool shape;
};

Facts make_facts(std::uint8_t kind, std::uint64_t w, std::uint64_t h, std::optional<std::uint64_t> bytes, OptMode mode) {
    Facts f{};
    f.kind = kind, f.w = w, f.h = h, f.p = w * h;  // 32 x 32 bits: fits
    f.bytes = bytes;
    f.shape = !bytes.has_value();
    f.narrow = shape_native_byte_channels(kind, mode);
    f.copy = shape_native_copy_channels(kind, mode);
    f.l16 = kind == 4 && (!mode || *mode == "I;16" || *mode == "I;16L" || *mode == "I;16B" || *mode == "I;16N");
    return f;
}

bool empty(const Facts& f) { return f.w == 0 || f.h == 0; }
// Non-zero sides, and w x h and w x h x n non-zero within 32 bits.
bool sized(const Facts& f, std::uint64_t n) {
    return !empty(f) && f.p <= UINT32_MAX && f.p * n <= UINT32_MAX && f.p * n != 0;
}
bool bytes_are(const Facts& f, std::uint64_t n) { return !f.bytes || *f.bytes == n; }
bool exact(const Facts& f, std::uint64_t n) {
    std::uint64_t t = 0;
    return !__builtin_mul_overflow(f.p, n, &t) && bytes_are(f, t);
}
bool empty_or_exact(const Facts& f, std::uint64_t n) { return empty(f) ? bytes_are(f, 0) : exact(f, n); }
// The image-level identity-copy test on facts: narrow layout, at least 16 exact bytes.
bool identity_copy(const Facts& f) {
    std::uint64_t t = 0;
    return f.narrow && !__builtin_mul_overflow(f.p, std::uint64_t{*f.narrow}, &t) && t >= 16 && bytes_are(f, t);
}
bool is_label(OptMode mode, std::string_view a, std::string_view b = {}) {
    return !mode || *mode == a || (!b.empty() && *mode == b);
}

bool admits(const Facts& f, const PipelineOp& op, OptMode mode) {
    switch (op.kind()) {
        case PipelineOpKind::Crop: {
            const auto& c = *op.get_if<PipelineOp::Crop>();
            return f.copy && f.p != 0 && c.left < c.right && c.right <= f.w && c.upper < c.lower && c.lower <= f.h;
        }
        case PipelineOpKind::Transpose:
            return (f.copy || f.l16) && (f.p != 0 || (f.copy && bytes_are(f, 0)));
        case PipelineOpKind::GaussianBlur:
            return op.get_if<PipelineOp::GaussianBlur>()->radius == 0.0f && identity_copy(f);
        case PipelineOpKind::BoxBlur:
            if (op.get_if<PipelineOp::BoxBlur>()->radius == 0) return identity_copy(f);
            return !empty(f) && f.narrow.has_value();
        case PipelineOpKind::BoxBlurXY: {
            const auto& b = *op.get_if<PipelineOp::BoxBlurXY>();
            if (!f.narrow || b.passes == 0) return false;
            if (!std::isfinite(b.radius_x) || b.radius_x < 0 || !std::isfinite(b.radius_y) || b.radius_y < 0) return false;
            if (b.radius_x == 0 && b.radius_y == 0) return identity_copy(f);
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
            return f.kind == 0 && is_label(mode, "L") && !empty(f) && bytes_are(f, f.p);
        case PipelineOpKind::ConvertLab: {
            std::uint64_t t = 0;
            if (__builtin_mul_overflow(f.p, 3, &t)) t = UINT64_MAX;
            return f.kind == 2 && is_label(mode, "RGB") && bytes_are(f, t);
        }
        case PipelineOpKind::RemapPalette: {
            const auto& map = op.get_if<PipelineOp::RemapPalette>()->dest_map;
            const std::size_t n = map ? map->size() : 0;
            return f.kind == 0 && is_label(mode, "P", "L") && n <= 256 && bytes_are(f, f.p);
        }
        case PipelineOpKind::Constant:
            return !empty(f);
        case PipelineOpKind::Offset:
            if (!f.copy) return false;
            if (empty(f)) return bytes_are(f, 0);
            return f.p * *f.copy <= UINT32_MAX && f.p * *f.copy >= 16;
        case PipelineOpKind::Duplicate:
            return f.copy && sized(f, *f.copy);
        case PipelineOpKind::CropBorder:
            return f.copy.has_value();
        case PipelineOpKind::EffectSpread: {
            // The twin uses the identity-copy table, which refuses "RGBX".
            const auto c = f.shape ? shape_native_identity_copy_channels(f.kind, mode) : f.copy;
            return c && empty_or_exact(f, *c);
        }
        case PipelineOpKind::EffectNoise:
            return f.h != 0 && f.p != 0 && std::isfinite(op.get_if<PipelineOp::EffectNoise>()->sigma);
        default:
            return false;
    }
}

struct Shape {
    std::uint8_t kind;
    std::uint64_t w, h;
};

// The shape after a passing record; nullopt when it cannot be computed.
std::optional<Shape> advance(Shape s, const PipelineOp& op) {
    switch (op.kind()) {
        case PipelineOpKind::Grayscale:
        case PipelineOpKind::Constant:
        case PipelineOpKind::EffectNoise:
        case PipelineOpKind::ExtractBand: s.kind = 0; break;
        case PipelineOpKind::ConvertLab:
        case PipelineOpKind::Colorize: s.kind = 2; break;
        case PipelineOpKind::Convert: {
            // Target codes: L, LA, RGB, RGBA, CMYK, YCbCr, HSV, I, F, P, 1.
            static constexpr std::uint8_t KIND[11] = {0, 1, 2, 3, 3, 2, 2, 5, 5, 5, 5};
            const auto t = op.get_if<PipelineOp::Convert>()->target;
            s.kind = t < 11 ? KIND[t] : 5;
            break;
        }
        case PipelineOpKind::Crop: {
            const auto& c = *op.get_if<PipelineOp::Crop>();
            if (c.left >= c.right || c.upper >= c.lower || c.right > s.w || c.lower > s.h) return std::nullopt;
            s.w = c.right - c.left, s.h = c.lower - c.upper;
            break;
        }
        case PipelineOpKind::CropBorder: {
            const std::uint64_t b2 = 2 * std::uint64_t{op.get_if<PipelineOp::CropBorder>()->border};
            if (b2 > s.w || b2 > s.h) return std::nullopt;
            s.w -= b2, s.h -= b2;
            break;
        }
        case PipelineOpKind::Transpose: {
            const auto m = op.get_if<PipelineOp::Transpose>()->method;
            if (m == 2 || m == 4 || m == 5 || m == 6) std::swap(s.w, s.h);
            break;
        }
        default: break;
    }
    return s;
}

}  // namespace

// The layout and parameter rules alone; the registry check comes first in
// simd_supports_for_image. Rows whose kernels live in later SIMD work (geometry
// and resampling, filters, drawing, channel operations, colour and compositing)
// answer no until their kernels exist.
bool simd_layout_admits(const DynamicImage& image, const PipelineOp& op, OptMode mode) {
    const auto kind = static_cast<std::uint8_t>(image.variant());
    // The narrow and copy tables by variant equal the shape twins for kinds 0 to 3.
    return admits(make_facts(kind < 5 ? kind : 5, image.width(), image.height(), image.as_bytes().size(), mode), op, mode);
}

const PipelineOp* first_unsupported_simd_op(const DynamicImage& image, std::span<const PipelineOp> ops, OptMode mode) {
    return first_unsupported_simd_op_with(image, ops, mode, [](const PipelineOp& op) {
        const auto has = registry::simd_supports(op);
        return has && *has;
    });
}

const PipelineOp* first_unsupported_simd_op_with(const DynamicImage& image, std::span<const PipelineOp> ops, OptMode mode,
                                                 bool (*has_adapter)(const PipelineOp&)) {
    Shape shape{shape_kind(image.variant()), image.width(), image.height()};
    std::optional<std::string> label = simd_initial_mode(image.variant(), ops, mode);
    for (const PipelineOp& op : ops) {
        if (!has_adapter(op)) return &op;
        const OptMode m = label ? OptMode(*label) : std::nullopt;
        const auto next = advance(shape, op);
        if (!next) return nullptr;  // the walk cannot follow the shape any further
        if (!admits(make_facts(shape.kind, shape.w, shape.h, std::nullopt, m), op, m)) return &op;
        shape = *next;
        label = simd_mode_after_op(op, m);
    }
    return nullptr;
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
