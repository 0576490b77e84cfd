// The record of one pending image operation: what the operations layer fills after validation and
// what the back ends read.

#include "pending_op.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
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
            } else if constexpr (std::is_same_v<R, PipelineOp::DrawRoundedRect>) {
                // Where its box is wider than the corners, their boxes (2 x radius a side) are
                // drawn whole: past a box lower than they are, and outwards on every side for a
                // negative radius.
                DrawnSpan s{std::min(r.x0, r.x1), std::min(r.y0, r.y1), std::max(r.x0, r.x1), std::max(r.y0, r.y1),
                            r.width};
                const double d = 2.0 * r.radius;
                if (d < static_cast<double>(s.x1 - s.x0 - 1)) {
                    const auto corner = static_cast<std::int64_t>(std::min(std::ceil(std::abs(d)), 4294967296.0));
                    const std::int64_t out = d < 0 ? corner : 0;
                    s = {s.x0 - out, std::min(s.y0, s.y1 - corner) - out, s.x1 + out,
                         std::max(s.y1, s.y0 + corner) + out, r.width};
                }
                return s;
            } else if constexpr (requires { r.x0; r.y0; r.x1; r.y1; r.width; }) {
                return DrawnSpan{r.x0, r.y0, r.x1, r.y1, r.width};
            } else {
                return std::nullopt;
            }
        },
        op.payload());
}

namespace {

// Bounds of the pixels a scan conversion writes, in doubles (no product of 32-bit coordinates
// overflows one), for sides and offsets given as absolute values.

// A filled polygon. Its even-odd region lies in the triangles fanned out from its first point; the
// rows of a triangle of height h >= 1 hold at most its area plus its widest row, 2 area / h, so
// three times its area; each span ends within a pixel and a half of its crossings (two of which
// an edge gives each row it crosses, and a vertex may double), and a horizontal edge is a span.
double polygon_fill_bound(std::span<const Point> pts) {
    if (pts.empty()) return 0.0;
    const double ox = pts[0].x, oy = pts[0].y;
    double twice_area = 0.0, edges = 0.0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const Point p = pts[i], q = pts[(i + 1) % pts.size()];
        const double ux = p.x - ox, uy = p.y - oy, vx = q.x - ox, vy = q.y - oy;
        twice_area += std::abs(ux * vy - uy * vx);
        edges += std::abs(static_cast<double>(q.x) - p.x) + 2.0 * std::abs(static_cast<double>(q.y) - p.y) + 4.0;
    }
    return 1.5 * twice_area + edges;
}

// A line of width 1: a pixel a step along its longer side.
double thin_line_bound(double dx, double dy) { return std::max(dx, dy) + 1.0; }

// A wider line: the fill of a parallelogram, (dx, dy) along and width - 1 across, each corner
// rounded by a pixel at most. It is convex, so its rows hold its area and its widest row (less
// than dx + width) at most, one span a row, each ending within a pixel and a half of its crossings.
double wide_line_bound(double dx, double dy, double width) {
    const double area = (width - 1.0) * std::hypot(dx, dy) + dx + dy;
    return area + dx + width + 4.0 * (dy + width + 2.0);
}

double line_bound(double dx, double dy, double width) {
    return width < 2.0 ? thin_line_bound(dx, dy) : wide_line_bound(dx, dy, width);
}

// A ring of thickness t inscribed in a box of sides a x b: its rows hold the outer ellipse's
// pixels less the inner one's, at most pi/2 t (a + b) between the areas, with a pixel or two of
// rounding at each end of every row and column.
double ring_bound(double a, double b, double t) { return (2.0 * t + 4.0) * (a + b) + 16.0; }

// A band of thickness t across a box of sides a x b (a chord's, or a radius's): no longer than
// the box's diagonal, with a pixel of rounding around it.
double band_bound(double a, double b, double t) { return (2.0 * t + 4.0) * (a + b + 4.0); }

// A rectangle's outline: bands of its width along its sides, the upright ones between the others
// (or, where those overlap, over their overlap).
double frame_bound(double a, double b, double t) { return 2.0 * t * (a + std::max(b, 2.0 * t)); }

// The bound of one drawing record from its geometry, before clipping; infinite for a filled box.
double shape_bound(const PipelineOp& op) {
    constexpr double WHOLE = std::numeric_limits<double>::infinity();
    const auto side = [](std::int64_t a, std::int64_t b) { return std::abs(static_cast<double>(b - a)) + 1.0; };
    return std::visit(
        [&](const auto& r) -> double {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, PipelineOp::DrawLine>) {
                return line_bound(side(r.x0, r.x1) - 1.0, side(r.y0, r.y1) - 1.0, r.width);
            } else if constexpr (std::is_same_v<R, PipelineOp::DrawPoint>) {
                return r.points ? static_cast<double>(r.points->size()) : 0.0;
            } else if constexpr (std::is_same_v<R, PipelineOp::DrawPolygon>) {
                if (!r.points || r.points->empty()) return 0.0;
                const std::span<const Point> pts(*r.points);
                const double fill = polygon_fill_bound(pts);
                double total = r.fill ? fill : 0.0;
                if (r.outline && r.width == 1) {
                    for (std::size_t i = 0; i < pts.size(); ++i) {
                        const Point p = pts[i], q = pts[(i + 1) % pts.size()];
                        total += thin_line_bound(side(p.x, q.x) - 1.0, side(p.y, q.y) - 1.0);
                    }
                } else if (r.outline && r.width > 1) {
                    // Strokes of twice the width, written only where the fill would be.
                    double strokes = 0.0;
                    for (std::size_t i = 0; i < pts.size(); ++i) {
                        const Point p = pts[i], q = pts[(i + 1) % pts.size()];
                        strokes += wide_line_bound(side(p.x, q.x) - 1.0, side(p.y, q.y) - 1.0, 2.0 * r.width - 1.0);
                    }
                    total += std::min(strokes, fill);
                }
                return total;
            } else if constexpr (std::is_same_v<R, PipelineOp::DrawCircle>) {
                const double d = 2.0 * r.radius + 1.0;
                return (r.fill ? WHOLE : 0.0) + (r.outline ? ring_bound(d, d, r.width) : 0.0);
            } else if constexpr (requires { r.x0; r.y0; r.x1; r.y1; r.width; }) {
                const double a = side(r.x0, r.x1), b = side(r.y0, r.y1), t = r.width;
                if constexpr (std::is_same_v<R, PipelineOp::DrawArc>) {
                    return r.ink ? ring_bound(a, b, t) : 0.0;
                } else {
                    double outline = 0.0;
                    if constexpr (std::is_same_v<R, PipelineOp::DrawRectangle>) {
                        outline = frame_bound(a, b, t);
                    } else if constexpr (std::is_same_v<R, PipelineOp::DrawRoundedRect>) {
                        // Its corners' arcs, its sides' bands (longer by a negative radius's
                        // corners), or a whole ellipse where the corners meet.
                        const double d = std::min(std::max(a, b), std::abs(2.0 * r.radius) + 1.0);
                        const double out = 2.0 * std::max(0.0, -2.0 * r.radius);
                        outline = frame_bound(a + out, b + out, t) + ring_bound(a, b, t) + 4.0 * ring_bound(d, d, t);
                    } else if constexpr (std::is_same_v<R, PipelineOp::DrawEllipse>) {
                        outline = ring_bound(a, b, t);
                    } else if constexpr (std::is_same_v<R, PipelineOp::DrawChord>) {
                        outline = ring_bound(a, b, t) + band_bound(a, b, t);
                    } else if constexpr (std::is_same_v<R, PipelineOp::DrawPieslice>) {
                        // Its arc, its two radii and the disc at its centre.
                        outline = ring_bound(a, b, t) + 2.0 * band_bound(a, b, t) + (t + 2.0) * (t + 2.0);
                    }
                    return (r.fill ? WHOLE : 0.0) + (r.outline ? outline : 0.0);
                }
            } else {
                return WHOLE;
            }
        },
        op.payload());
}

}  // namespace

std::optional<std::uint64_t> drawn_pixels(const PipelineOp& op, std::uint32_t width, std::uint32_t height) noexcept {
    const std::optional<DrawnSpan> s = drawn_span(op);
    if (!s) return std::nullopt;
    if (s->empty) return 0;
    // Coordinates are 32-bit and the width at most 2^32: nothing below wraps in 64 bits. The span
    // grown on every side by the width holds every stroke (a wide line reaches half of it past
    // its ends' box, a pieslice's centre disc half of it past the centre).
    const std::int64_t pad = std::int64_t{s->width} + 2;
    const std::int64_t xl = std::min(s->x0, s->x1), xh = std::max(s->x0, s->x1);
    const std::int64_t yl = std::min(s->y0, s->y1), yh = std::max(s->y0, s->y1);
    constexpr std::int64_t LO = std::numeric_limits<std::int32_t>::min(), HI = std::numeric_limits<std::int32_t>::max();
    const std::uint64_t image = std::uint64_t{width} * height;
    if (xl - pad < LO || yl - pad < LO || xh + pad > HI || yh + pad > HI || xh - xl + 2 * pad > HI ||
        yh - yl + 2 * pad > HI) {
        return image;
    }
    const auto clipped = [pad](std::int64_t lo, std::int64_t hi, std::uint32_t n) -> std::uint64_t {
        const std::int64_t a = std::max<std::int64_t>(lo - pad, 0), b = std::min<std::int64_t>(hi + pad, std::int64_t{n} - 1);
        return b < a ? 0 : static_cast<std::uint64_t>(b - a + 1);
    };
    const std::uint64_t box = clipped(xl, xh, width) * clipped(yl, yh, height);
    const double bound = shape_bound(op);
    if (!(bound < static_cast<double>(box))) return box;
    return static_cast<std::uint64_t>(std::ceil(bound));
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
