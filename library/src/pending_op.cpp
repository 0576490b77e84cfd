// The record of one pending image operation: what the operations layer fills after validation and
// what the back ends read.

#include "pending_op.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "image/image.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::pipeline {

namespace {

// Each payload sits at the index of its own kind, so kind() is the variant index.
template <std::size_t... I>
constexpr bool kinds_match_indices(std::index_sequence<I...>) {
    return ((static_cast<std::size_t>(std::variant_alternative_t<I, PipelineOp::Payload>::KIND) == I) && ...);
}
static_assert(std::variant_size_v<PipelineOp::Payload> == PIPELINE_OP_KIND_COUNT);
static_assert(kinds_match_indices(std::make_index_sequence<PIPELINE_OP_KIND_COUNT>{}));

constexpr std::array<std::string_view, 12> PIXEL_MODE_NAMES{"L", "LA", "RGB", "RGBA", "P", "PA",
                                                            "CMYK", "1", "YCbCr", "HSV", "I", "F"};

}  // namespace

PipelineOp::PipelineOp(const PipelineOp&) = default;
PipelineOp::PipelineOp(PipelineOp&&) noexcept = default;
PipelineOp& PipelineOp::operator=(const PipelineOp&) = default;
PipelineOp& PipelineOp::operator=(PipelineOp&&) noexcept = default;
PipelineOp::~PipelineOp() = default;

PixelMode pixel_mode_from_name(std::string_view name) noexcept {
    if (name == "L") return PixelMode::L;
    if (name == "LA") return PixelMode::LA;
    if (name == "RGB") return PixelMode::RGB;
    if (name == "RGBA" || name == "RGBa" || name == "RGBX") return PixelMode::RGBA;
    if (name == "P") return PixelMode::P;
    if (name == "PA") return PixelMode::PA;
    if (name == "CMYK") return PixelMode::CMYK;
    if (name == "1") return PixelMode::One;
    if (name == "YCbCr") return PixelMode::YCbCr;
    if (name == "HSV") return PixelMode::HSV;
    if (name == "I") return PixelMode::I;
    if (name == "F") return PixelMode::F;
    return PixelMode::Other;
}

std::optional<std::string_view> pixel_mode_name(PixelMode m) noexcept {
    const auto i = static_cast<std::size_t>(m);
    if (i < PIXEL_MODE_NAMES.size()) return PIXEL_MODE_NAMES[i];
    return std::nullopt;
}

std::optional<std::string_view> put_alpha_mode(PixelMode source) noexcept {
    switch (source) {
        case PixelMode::L:
        case PixelMode::LA: return "LA";
        case PixelMode::RGB:
        case PixelMode::RGBA:
        case PixelMode::CMYK:
        case PixelMode::YCbCr:
        case PixelMode::HSV: return "RGBA";
        case PixelMode::P:
        case PixelMode::PA: return "PA";
        default: return std::nullopt;
    }
}

std::optional<std::string_view> operation_target_mode(const PipelineOp& op) {
    switch (op.kind()) {
        case PipelineOpKind::Convert: {
            const auto t = op.get_if<PipelineOp::Convert>()->target;
            if (t < CONVERT_TARGET_NAMES.size()) return CONVERT_TARGET_NAMES[t];
            return std::nullopt;
        }
        case PipelineOpKind::ConvertLab: return "LAB";
        case PipelineOpKind::Grayscale:
        case PipelineOpKind::Constant:
        case PipelineOpKind::EffectNoise:
        case PipelineOpKind::ExtractBand: return "L";
        case PipelineOpKind::Colorize: return "RGB";
        case PipelineOpKind::RemapPalette: return "P";  // indices, from an L base too
        case PipelineOpKind::Merge: return std::string_view(op.get_if<PipelineOp::Merge>()->mode);
        case PipelineOpKind::Color3DLut: return pixel_mode_name(op.get_if<PipelineOp::Color3DLut>()->target_mode);
        case PipelineOpKind::PutAlpha: return put_alpha_mode(op.get_if<PipelineOp::PutAlpha>()->source_mode);
        case PipelineOpKind::PutAlphaData: return put_alpha_mode(op.get_if<PipelineOp::PutAlphaData>()->source_mode);
        default: return std::nullopt;
    }
}

std::optional<std::string> mode_after_op(const PipelineOp& op, std::optional<std::string_view> before) {
    // A composite's pixels are its second image's, whose mode the record holds.
    if (const auto* c = op.get_if<PipelineOp::CompositeModule>()) {
        if (!c->image) return std::nullopt;
        auto m = c->image->mode();
        if (!m) return std::nullopt;
        return std::move(*m);
    }
    if (const auto target = operation_target_mode(op)) return std::string(*target);
    // Equalizing palette indices equalizes the colours they stand for.
    if ((op.kind() == PipelineOpKind::Equalize || op.kind() == PipelineOpKind::EqualizeMask) &&
        (before == "P" || before == "PA")) {
        return std::string("RGB");
    }
    if (!before) return std::nullopt;
    if (before->starts_with("I;16")) {
        if (const auto m = wide_samples_mode(op)) return std::string(*m);
    }
    return std::string(*before);
}

std::optional<std::string_view> wide_samples_mode(const PipelineOp& op) noexcept {
    // The CPU brightens and sharpens them as RGB and spreads them as RGBA; a sharpening
    // factor of 1 and a spread of distance 0 hand the image back.
    if (const auto* s = op.get_if<PipelineOp::Sharpness>(); s && s->factor == 1.0) return std::nullopt;
    if (const auto* s = op.get_if<PipelineOp::EffectSpread>(); s && s->distance == 0) return std::nullopt;
    if (op.kind() == PipelineOpKind::Brightness || op.kind() == PipelineOpKind::Sharpness) return "RGB";
    if (op.kind() == PipelineOpKind::EffectSpread) return "RGBA";
    return std::nullopt;
}

bool draws_random(const PipelineOp& op) noexcept {
    if (const auto* s = op.get_if<PipelineOp::EffectSpread>()) return s->distance != 0;
    return op.kind() == PipelineOpKind::EffectNoise;
}

std::optional<DrawnSpan> drawn_span(const PipelineOp& op) noexcept {
    const auto points = [](const PointArray& pts, std::uint32_t width) {
        if (!pts || pts->empty()) return DrawnSpan{.empty = true};
        const auto [xl, xh] = std::ranges::minmax(*pts, {}, &Point::x);
        const auto [yl, yh] = std::ranges::minmax(*pts, {}, &Point::y);
        return DrawnSpan{xl.x, yl.y, xh.x, yh.y, width};
    };
    return std::visit(
        [&](const auto& r) -> std::optional<DrawnSpan> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, PipelineOp::DrawCircle>) {
                const std::int64_t radius = r.radius;
                return DrawnSpan{r.cx - radius, r.cy - radius, r.cx + radius, r.cy + radius, r.width};
            } else if constexpr (std::is_same_v<R, PipelineOp::DrawPolygon>) {
                return points(r.points, r.width);
            } else if constexpr (std::is_same_v<R, PipelineOp::DrawPoint>) {
                return points(r.points, 0);
            } else if constexpr (requires { r.x0; r.y0; r.x1; r.y1; r.width; }) {
                return DrawnSpan{r.x0, r.y0, r.x1, r.y1, r.width};
            } else {
                return std::nullopt;
            }
        },
        op.payload());
}

bool keeps_every_mode(const PipelineOp& op) noexcept {
    return is_mode_preserving(op.kind()) && !wide_samples_mode(op);
}

bool is_mode_preserving(PipelineOpKind k) noexcept {
    switch (k) {
        case PipelineOpKind::Convert:
        case PipelineOpKind::ConvertLab:
        case PipelineOpKind::RemapPalette:
        case PipelineOpKind::Equalize:
        case PipelineOpKind::EqualizeMask:
        case PipelineOpKind::Grayscale:
        case PipelineOpKind::Colorize:
        case PipelineOpKind::Constant:
        case PipelineOpKind::AlphaComposite:
        case PipelineOpKind::Merge:
        case PipelineOpKind::BlendModule:
        case PipelineOpKind::CompositeModule:
        case PipelineOpKind::EffectNoise:
        case PipelineOpKind::Color3DLut:
        case PipelineOpKind::Transform:
        case PipelineOpKind::PutAlpha:
        case PipelineOpKind::PutAlphaData:
        case PipelineOpKind::ExtractBand:
            return false;
        default:
            return true;
    }
}

bool writes_into_input(PipelineOpKind k) noexcept {
    switch (k) {
        case PipelineOpKind::PutPixel:
        case PipelineOpKind::PutData:
        case PipelineOpKind::PutAlpha:
        case PipelineOpKind::PutAlphaData:
        case PipelineOpKind::Paste:
        case PipelineOpKind::AlphaComposite:
        case PipelineOpKind::DrawLine:
        case PipelineOpKind::DrawRectangle:
        case PipelineOpKind::DrawRoundedRect:
        case PipelineOpKind::DrawEllipse:
        case PipelineOpKind::DrawCircle:
        case PipelineOpKind::DrawPolygon:
        case PipelineOpKind::DrawArc:
        case PipelineOpKind::DrawChord:
        case PipelineOpKind::DrawPieslice:
        case PipelineOpKind::DrawPoint:
            return true;
        default:
            return false;
    }
}

}  // namespace zarvel::pipeline
