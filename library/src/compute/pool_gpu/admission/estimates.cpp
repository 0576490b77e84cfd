// Output sizes, work, dispatch and capacity estimates.

#include "compute/pool_gpu/admission/estimates.hpp"

#include <algorithm>
#include <cmath>

#include "checked_dims.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_gpu/admission/placement.hpp"
#include "compute/pool_gpu/device/arith.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/words/params.hpp"
#include "compute/pool_gpu/words/tables.hpp"
#include "compute/pool_gpu/device/transport.hpp"
#include "compute/registry.hpp"
#include "image/image.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;

bool is_luma16_or_bilevel(ModeText mode) noexcept {
    if (!mode) return false;
    const std::string_view m = *mode;
    return m == "1" || m == "I;16" || m == "I;16L" || m == "I;16B" || m == "I;16N";
}

// An empty handle and an image whose size cannot be read both give none, so callers need no
// separate null test. In can_fuse_gpu_alpha_composite_mirror none simply compares unequal to the
// image size.
std::optional<Dims> image_size(const pipeline::SharedImage& image) {
    if (!image) return std::nullopt;
    auto s = image->size();
    if (!s) return std::nullopt;
    return *s;
}

// Contain (or Cover) of (w, h) into (tw, th).
std::optional<Dims> fitted_size(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th, bool cover) {
    // A zero side on either rectangle ends here, before the divisions below. Aspect ratios closer
    // than 1e-10 take the target as it is, so a rounding error in the quotient cannot move a side
    // by one.
    if (w == 0 || h == 0 || tw == 0 || th == 0) return std::nullopt;
    const double u = static_cast<double>(w) / h;
    const double v = static_cast<double>(tw) / th;
    if (std::fabs(u - v) < 1e-10) return Dims{tw, th};
    // Contain keeps the target side that limits the image and derives the other; Cover makes the
    // opposite choice. For 400x200 into 100x100, u is 2 and v is 1: Contain gives 100 by 200 / 400
    // * 100 = 50, Cover gives 2 * 100 = 200 by 100.
    Dims out = (!cover && u <= v) || (cover && u > v) ? Dims{round_dimension(u * th), th}
                                                      : Dims{tw, round_dimension(static_cast<double>(h) / w * tw)};
    // Only Cover is raised to one pixel. Contain can return a zero side: 1000x1 into 100x100
    // derives a height of 0.1, which rounds to 0.
    if (cover) out = {std::max<std::uint32_t>(out.first, 1), std::max<std::uint32_t>(out.second, 1)};
    return out;
}

// Holds only in mode F, with the width unchanged and the height divided by a whole factor of at
// least 8,388,608. From 16,777,216 rows, 2 output rows qualify and 4 do not. The nonzero test on
// the height must stay ahead of the remainder and the division.
bool is_f_box_height_reduction(const P& op, ModeText mode, std::uint32_t w, std::uint32_t h) {
    const auto* r = op.get_if<P::Resize>();
    return r && mode == "F" && r->filter == 4 && r->width == w && r->height != 0 && h % r->height == 0 &&
           h / r->height >= 8'388'608;
}

}  // namespace

// Halves go to the even neighbour under the default rounding mode, so 2.5 gives 2 and 3.5 gives 4.
// NaN, either infinity, negatives and anything that rounds to zero give 0, so a caller that needs
// at least one pixel must clamp the result itself.
std::uint32_t round_dimension(double value) noexcept {
    if (!std::isfinite(value) || value == 0.0) return 0;
    const double r = std::nearbyint(value);
    if (!(r > 0.0)) return 0;
    // Saturating comes before the cast because converting a double outside the 32-bit range is
    // undefined. A huge finite value becomes UINT32_MAX, while an infinite one has already become
    // 0 above.
    return r >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(r);
}

std::uint32_t put_data_bytes_per_pixel(pipeline::PixelMode format) noexcept {
    // Indexed by the numeric value of PixelMode, so the entries must follow the enumerator order.
    // A value past the end of the table counts as 4 bytes.
    static constexpr std::uint32_t BYTES[] = {1, 2, 3, 4, 1, 2, 4, 1, 3, 3};
    const auto k = static_cast<std::size_t>(format);
    return k < std::size(BYTES) ? BYTES[k] : 4;
}

// Computes the size of the contained image and its place on the canvas. The count, footprint and
// resource estimates all read it from here, so they agree on the resize a Pad implies. A zero side
// on the image or the canvas gives none.
std::optional<PadGeometry> gpu_pad_geometry(const P& op, std::uint32_t w, std::uint32_t h) {
    const auto* p = op.get_if<P::Pad>();
    if (!p || w == 0 || h == 0 || p->width == 0 || p->height == 0) return std::nullopt;
    const double u = static_cast<double>(w) / h;
    const double v = static_cast<double>(p->width) / p->height;
    double cw = p->width, ch = p->height;
    if (!(std::fabs(u - v) < 1e-10)) {
        // The relatively wider image fills the canvas width and derives its height, otherwise the
        // reverse. 400x200 on a 100x100 canvas keeps cw at 100 and sets ch to 200 / 400 * 100 =
        // 50.
        if (u > v) {
            ch = std::nearbyint(static_cast<double>(h) / w * p->width);
        } else {
            cw = std::nearbyint(u * p->height);
        }
    }
    // Checked while still doubles, since the casts below are undefined outside the 32-bit range. A
    // contained side that rounds to zero also gives none: 1000x1 on a 100x100 canvas derives a
    // height of 0.1. Contain returns a zero side for the same input.
    if (!std::isfinite(cw) || !std::isfinite(ch) || cw <= 0.0 || ch <= 0.0 || cw > 4294967295.0 || ch > 4294967295.0) {
        return std::nullopt;
    }
    PadGeometry g{static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch), 0, 0};
    // The contained size never exceeds the canvas, so the spare room is not negative.
    std::tie(g.offset_x, g.offset_y) = pool_cpu::ops::imageops::pad_offset(p->width, p->height, g.contain_width,
                                                                          g.contain_height, p->centering_x,
                                                                          p->centering_y);
    return g;
}

// Tells when the vertical resize pass can write straight onto the canvas. That needs a real
// resize, a contained image as wide as the canvas starting at column 0, and rows that fit below
// offset_y. Such a Pad counts two dispatches where the general case counts three. The row sum is
// taken in 64 bits so it cannot wrap.
std::optional<PadGeometry> gpu_pad_rgbx_fused_vertical_geometry(const P& op, std::uint32_t w, std::uint32_t h,
                                                                 ModeText mode) {
    const auto* p = op.get_if<P::Pad>();
    if (!p || mode != "RGBX" || p->filter == 0) return std::nullopt;
    const std::optional<PadGeometry> g = gpu_pad_geometry(op, w, h);
    if (!g || Dims{g->contain_width, g->contain_height} == Dims{w, h} || g->offset_x != 0 ||
        g->contain_width != p->width || std::uint64_t{g->offset_y} + g->contain_height > p->height) {
        return std::nullopt;
    }
    return g;
}

std::optional<RotateAffine> gpu_rotate_affine(const P::Rotate& op, std::uint32_t w, std::uint32_t h) {
    // The CPU's own matrix, so that a lowered rotation samples the same pixels.
    const auto m = pool_cpu::ops::geometry::rotation_matrix(w, h, op.angle, op.expand, op.center, op.translate);
    const std::array<double, 6> matrix{m.a, m.b, m.c, m.d, m.e, m.f};
    // A matrix entry that is NaN or infinite gives none. Through op_output_dims this leaves the
    // rotation without a size, and gpu_op_footprint then refuses it.
    if (!std::ranges::all_of(matrix, [](double v) { return std::isfinite(v); })) return std::nullopt;
    return RotateAffine{matrix, m.width, m.height};
}

// None has two meanings: the kind leaves the size alone, or its size cannot be computed for this
// input. Only op_has_explicit_output_dimensions tells them apart, so a kind given a case here must
// be listed there too. Otherwise gpu_op_footprint would take a failed size for an unchanged one.
std::optional<Dims> op_output_dims(const P& op, std::uint32_t w, std::uint32_t h) {
    switch (op.kind()) {
        case K::Resize: return Dims{op.get_if<P::Resize>()->width, op.get_if<P::Resize>()->height};
        case K::ResizeBox: return Dims{op.get_if<P::ResizeBox>()->width, op.get_if<P::ResizeBox>()->height};
        case K::Fit: return Dims{op.get_if<P::Fit>()->width, op.get_if<P::Fit>()->height};
        case K::Crop: {
            const auto& c = *op.get_if<P::Crop>();
            // Reversed edges would wrap in the unsigned subtraction below. Equal edges pass and
            // give a zero side.
            if (c.right < c.left || c.lower < c.upper) return std::nullopt;
            return Dims{c.right - c.left, c.lower - c.upper};
        }
        case K::Rotate: {
            const auto r = gpu_rotate_affine(*op.get_if<P::Rotate>(), w, h);
            if (!r) return std::nullopt;
            return Dims{r->width, r->height};
        }
        case K::Transpose: {
            const std::uint8_t m = op.get_if<P::Transpose>()->method;
            // These four methods swap the sides, so 300x200 becomes 200x300. Any other method
            // keeps them.
            return m == 2 || m == 4 || m == 5 || m == 6 ? Dims{h, w} : Dims{w, h};
        }
        case K::Thumbnail: {
            const auto& t = *op.get_if<P::Thumbnail>();
            if (w == 0 || h == 0 || t.width == 0 || t.height == 0) return std::nullopt;
            // Each side is limited on its own and never grows, and no aspect ratio is applied
            // here: 400x50 under a limit of 100x100 gives 100x50.
            return Dims{std::min(w, t.width), std::min(h, t.height)};
        }
        case K::Reduce: {
            const auto& r = *op.get_if<P::Reduce>();
            // A factor of 0 counts as 1, which keeps the division defined. The division rounds up
            // so a partial last cell still yields a pixel: 10 pixels by 4 give 3. The 64-bit
            // factors keep the sum from wrapping.
            const std::uint64_t fx = std::max<std::uint32_t>(r.x_factor, 1), fy = std::max<std::uint32_t>(r.y_factor, 1);
            return Dims{static_cast<std::uint32_t>((w + fx - 1) / fx), static_cast<std::uint32_t>((h + fy - 1) / fy)};
        }
        case K::Contain: {
            const auto& c = *op.get_if<P::Contain>();
            return fitted_size(w, h, c.width, c.height, false);
        }
        case K::Cover: {
            const auto& c = *op.get_if<P::Cover>();
            return fitted_size(w, h, c.width, c.height, true);
        }
        case K::Pad: return Dims{op.get_if<P::Pad>()->width, op.get_if<P::Pad>()->height};
        case K::Scale: {
            const double f = op.get_if<P::Scale>()->factor;
            // A product that is not finite or not positive gives one pixel, and so does one that
            // rounds to zero: 0.001 of 100 is 0.1, hence 1. Only a finite product that rounds
            // beyond 32 bits gives none, tested before the cast.
            auto side = [&](std::uint32_t s) -> std::optional<std::uint32_t> {
                const double p = f * s;
                if (!(std::isfinite(p) && p > 0.0)) return 1;
                const double r = std::nearbyint(p);
                if (r > 4294967295.0) return std::nullopt;
                return std::max<std::uint32_t>(static_cast<std::uint32_t>(r), 1);
            };
            const auto sw = side(w), sh = side(h);
            if (!sw || !sh) return std::nullopt;
            return Dims{*sw, *sh};
        }
        case K::Expand: {
            const auto& e = *op.get_if<P::Expand>();
            // Each border must stay below 2^31, and the widened sums must still fit 32 bits, since
            // Dims would otherwise drop the high bits.
            if (std::max({e.left, e.top, e.right, e.bottom}) >= (1u << 31)) return std::nullopt;
            const std::uint64_t ow = std::uint64_t{w} + e.left + e.right, oh = std::uint64_t{h} + e.top + e.bottom;
            if (ow > UINT32_MAX || oh > UINT32_MAX) return std::nullopt;
            return Dims{static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh)};
        }
        case K::CropBorder: {
            // Doubled in 64 bits so a large border cannot wrap to a small one. A border that uses
            // up the whole side passes and leaves zero: width 10 with border 5 gives 0, while
            // border 6 gives none.
            const std::uint64_t b2 = 2 * std::uint64_t{op.get_if<P::CropBorder>()->border};
            if (b2 >= (std::uint64_t{1} << 32) || w < b2 || h < b2) return std::nullopt;
            return Dims{static_cast<std::uint32_t>(w - b2), static_cast<std::uint32_t>(h - b2)};
        }
        case K::CompositeModule: return image_size(op.get_if<P::CompositeModule>()->image);
        case K::Transform: return Dims{op.get_if<P::Transform>()->width, op.get_if<P::Transform>()->height};
        default: return std::nullopt;
    }
}

bool op_has_explicit_output_dimensions(K kind) noexcept {
    switch (kind) {
        case K::Resize:
        case K::ResizeBox:
        case K::Crop:
        case K::Rotate:
        case K::Transpose:
        case K::Thumbnail:
        case K::Reduce:
        case K::Contain:
        case K::Cover:
        case K::Fit:
        case K::Pad:
        case K::Scale:
        case K::Expand:
        case K::CropBorder:
        case K::CompositeModule:
        case K::Transform: return true;
        default: return false;
    }
}

// "1" and the 16-bit modes would take resize_nearest.wgsl's direct index map,
// unless the refusal table holds that map inexact; every other mode reads the
// host's map through the coefficient pair.
bool gpu_resize_nearest_uses_coefficients(ModeText mode) noexcept {
    // Only the file and the marker of an entry are compared, not its mode_code or filter. One
    // matching entry therefore turns the direct map off for all the modes below, and their nearest
    // resize is then counted as two passes.
    const bool direct_refused = std::ranges::any_of(exactness_refusals(), [](const ExactnessRefusal& r) {
        return r.file == "resize_nearest.wgsl" && r.marker == NEAREST_DIRECT_INDEX_MAP;
    });
    return direct_refused || !mode_is_one_of(mode, {"1", "I;16", "I;16L", "I;16B", "I;16N"});
}

// Estimates shader work as output pixels times a cost per pixel, with saturating products so a
// huge operation cannot wrap round to a small figure. None means the parameters give no usable
// estimate, such as a blur radius that is not finite. Kinds without a case cost one item per
// output pixel.
std::optional<std::uint64_t> gpu_shader_work_items(const P& op, std::uint32_t in_w, std::uint32_t in_h,
                                                   std::uint32_t out_w, std::uint32_t out_h, ModeText mode) {
    const std::uint64_t o = std::uint64_t{out_w} * out_h;
    // The first pass writes the output width over the input height, and the second writes the
    // output. 400x200 to 100x50 costs 100 * 200 + 100 * 50 = 25,000.
    const std::uint64_t separable = sat_add(std::uint64_t{out_w} * in_h, o);
    auto times = [&](std::uint64_t g) { return sat_mul(o, g); };
    switch (op.kind()) {
        case K::Resize:
            return op.get_if<P::Resize>()->filter == 0 && !gpu_resize_nearest_uses_coefficients(mode) ? o : separable;
        case K::Scale: return op.get_if<P::Scale>()->filter == 0 && is_luma16_or_bilevel(mode) ? o : separable;
        case K::Fit: return separable;
        case K::Reduce: {
            const auto& r = *op.get_if<P::Reduce>();
            // A cell cannot span more than the input side, so an oversized factor is capped there.
            // The cap and the lower limit of 1 apply to each axis separately.
            const std::uint64_t gx = std::min(std::max<std::uint32_t>(in_w, 1), std::max<std::uint32_t>(r.x_factor, 1));
            const std::uint64_t gy = std::min(std::max<std::uint32_t>(in_h, 1), std::max<std::uint32_t>(r.y_factor, 1));
            return times(gx * gy);
        }
        case K::Filter3x3: return times(9);
        case K::Filter5x5: return times(25);
        case K::GaussianBlur: {
            const float r = op.get_if<P::GaussianBlur>()->radius;
            if (!std::isfinite(r)) return std::nullopt;
            std::uint64_t m = 0;
            if (r != 0.0f) {
                // Derives the radius of the box whose repeated passes approximate the Gaussian: s
                // is a third of the variance, l the whole part of the radius, and x adds the
                // fractional edge. For radius 2, s is 1.333, l is 1 and x is 1 + 3 * (2 - 4) / (6
                // * (1.333 - 4)) = 1.375. So m is 1 and the cost is 120 per pixel.
                const double s = static_cast<double>(r) * r / 3.0;
                const double l = std::floor((std::sqrt(12.0 * s + 1.0) - 1.0) / 2.0);
                const double x = l + (2.0 * l + 1.0) * (l * (l + 1.0) - 3.0 * s) / (6.0 * (s - (l + 1.0) * (l + 1.0)));
                const float x32 = static_cast<float>(x);
                // A negative x down to -2^-150 rounds to zero as a float, so it counts as no
                // radius; anything lower gives none. The upper limit also bounds m before it is
                // cast and multiplied.
                if (!std::isfinite(x32) || x < -0x1p-150 || x > 64.25) return std::nullopt;
                m = x32 > 0.0f ? static_cast<std::uint64_t>(x32) : 0;
            }
            return times(48 * m + 72);
        }
        case K::BoxBlur: return times(16 * std::uint64_t{op.get_if<P::BoxBlur>()->radius} + 24);
        case K::BoxBlurXY: {
            const auto& b = *op.get_if<P::BoxBlurXY>();
            // Both radii are checked before the casts below, which need a finite, nonnegative
            // value. The cost uses whole parts only: radii 2.5 and 1.0 give (2 + 1) * 8 + 24 = 48
            // a pass, and zero passes count as one.
            for (const float r : {b.radius_x, b.radius_y}) {
                if (!std::isfinite(r) || r < 0.0f || r > 64.0f) return std::nullopt;
            }
            const std::uint64_t g = (static_cast<std::uint64_t>(b.radius_y) + static_cast<std::uint64_t>(b.radius_x)) * 8 + 24;
            return times(sat_mul(g, std::max<std::uint32_t>(b.passes, 1)));
        }
        case K::MedianFilter:
        case K::RankFilter: {
            // The cost grows with the fourth power of the window side, times the channels: size 3
            // in RGB costs 81 * 3 = 243 per pixel. MaxFilter and MinFilter below grow only with
            // the square, 4 * 9 = 36 at the same size.
            const std::uint64_t k = op.kind() == K::MedianFilter ? op.get_if<P::MedianFilter>()->size
                                                                 : op.get_if<P::RankFilter>()->size;
            const std::string_view m = mode.value_or("");
            // An absent mode must be tested first, because value_or has turned it into an empty
            // string. It and unlisted modes take 4, the largest count here, so an unknown layout
            // is not underestimated against the listed ones.
            const std::uint64_t c = !mode                                    ? 4
                                    : m == "F" || m == "I" || m == "L"       ? 1
                                    : m == "LA"                              ? 2
                                    : m == "RGB" || m == "HSV" || m == "YCbCr" ? 3
                                                                             : 4;
            return times(sat_mul(sat_mul(sat_mul(k, k), sat_mul(k, k)), c));
        }
        case K::MaxFilter:
        case K::MinFilter: {
            const std::uint64_t k = op.kind() == K::MaxFilter ? op.get_if<P::MaxFilter>()->size
                                                              : op.get_if<P::MinFilter>()->size;
            return times(sat_mul(4, sat_mul(k, k)));
        }
        case K::Pad: {
            const auto g = gpu_pad_geometry(op, in_w, in_h);
            if (!g) return std::nullopt;
            // Three parts are charged: the horizontal pass, the contained image and the canvas.
            // For 400x200 on 100x100 that is 100 * 200 + 100 * 50 + 10,000 = 35,000. The fused
            // form writes the canvas in its vertical pass, so the contained part drops out and
            // leaves 30,000.
            const std::uint64_t first = std::uint64_t{in_h} * g->contain_width;
            if (gpu_pad_rgbx_fused_vertical_geometry(op, in_w, in_h, mode)) return sat_add(first, o);
            return sat_add(first, sat_add(o, std::uint64_t{g->contain_width} * g->contain_height));
        }
        case K::PutData: return times(put_data_bytes_per_pixel(op.get_if<P::PutData>()->source_mode));
        default: return o;
    }
}

// Decides whether two handles hold the same image from what they already hold, without loading
// anything. Two empty handles do not match. Images in different states count as different even if
// they would decode alike, which in can_fuse_multiply_screen only costs a fusion.
bool gpu_same_operand(const pipeline::SharedImage& a, const pipeline::SharedImage& b) noexcept {
    if (!a || !b) return false;
    if (a == b) return true;
    // Equal states are what let the lines below read the view of b after testing only that of a.
    if (a->state() != b->state()) return false;
    if (const auto* x = a->loaded()) return x->pixels == b->loaded()->pixels;
    if (const auto* x = a->paletted()) return x->indices == b->paletted()->indices;
    if (const auto* x = a->source()) return x->source == b->source()->source;
    return false;
}

// The order matters: Multiply must come directly before Screen, and both must use the same
// operand. The last operation has no successor and cannot start a pair.
bool can_fuse_multiply_screen(std::span<const P> ops, std::size_t i) noexcept {
    if (i + 1 >= ops.size()) return false;
    const auto* mul = ops[i].get_if<P::Multiply>();
    const auto* scr = ops[i + 1].get_if<P::Screen>();
    return mul && scr && gpu_same_operand(mul->image, scr->image);
}

// The size passed in must be the image size just before operation i, not that of the start of the
// batch. The pair qualifies only when the operand covers that image exactly with a placement of
// all zeros.
bool can_fuse_gpu_alpha_composite_mirror(std::span<const P> ops, std::size_t i, ModeText mode, std::uint32_t w,
                                         std::uint32_t h) {
    if (mode != "RGBA" || i + 1 >= ops.size()) return false;
    const auto* a = ops[i].get_if<P::AlphaComposite>();
    if (!a || ops[i + 1].kind() != K::Mirror) return false;
    if (std::ranges::any_of(a->placement, [](std::uint32_t v) { return v != 0; })) return false;
    return image_size(a->image) == Dims{w, h};
}

std::uint64_t gpu_dispatch_count(std::span<const P> ops, ModeText mode, std::uint32_t w, std::uint32_t h) {
    std::uint64_t total = 0;
    // Carries the size to the next operation. Where op_output_dims gives none the old size stays,
    // so counting goes on even for an operation that gpu_op_footprint would refuse.
    auto advance = [&](const P& op) {
        if (const auto d = op_output_dims(op, w, h)) std::tie(w, h) = *d;
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const P& op = ops[i];
        if (i + 1 < ops.size()) {
            if (can_fuse_multiply_screen(ops, i) || can_fuse_gpu_alpha_composite_mirror(ops, i, mode, w, h)) {
                // A fused pair is one dispatch, but both operations still move the size on. The
                // extra increment skips the second, which would otherwise be counted again.
                total = sat_add(total, 1);
                advance(op);
                advance(ops[i + 1]);
                ++i;
                continue;
            }
        }
        std::uint64_t n = 1;
        switch (op.kind()) {
            case K::Resize: {
                const auto d = op_output_dims(op, w, h);
                // The single dispatch applies only when this resize is the whole batch. The same
                // reduction among other operations takes the usual count below.
                if (ops.size() == 1 && d && d->first == w && d->second == op.get_if<P::Resize>()->height &&
                    is_f_box_height_reduction(op, mode, w, h)) {
                    n = 1;
                } else {
                    n = op.get_if<P::Resize>()->filter == 0 && !gpu_resize_nearest_uses_coefficients(mode) ? 1 : 2;
                }
                break;
            }
            // A source box runs the pass pair whatever its filter, as Fit does.
            case K::ResizeBox:
            case K::BoxBlur:
            case K::Fit: n = 2; break;
            case K::GaussianBlur: n = 6; break;
            case K::BoxBlurXY: n = 2 * std::uint64_t{std::max<std::uint32_t>(op.get_if<P::BoxBlurXY>()->passes, 1)}; break;
            case K::Autocontrast: n = 4; break;
            case K::Equalize:
            case K::EqualizeMask: n = 3; break;
            case K::Pad: {
                const auto& p = *op.get_if<P::Pad>();
                const auto g = gpu_pad_geometry(op, w, h);
                if (!g) {
                    n = 3;
                } else if (gpu_pad_rgbx_fused_vertical_geometry(op, w, h, mode)) {
                    n = 2;
                } else {
                    const Dims contain{g->contain_width, g->contain_height};
                    // Two passes when the contained size differs from the image, one more when the
                    // canvas differs from the contained size. 400x200 on 100x100 takes 3, 100x50
                    // on 100x100 takes 1, and a Pad to the image's own size takes none.
                    n = (contain != Dims{w, h} ? 2 : 0) + (Dims{p.width, p.height} != contain ? 1 : 0);
                }
                break;
            }
            default: break;
        }
        total = sat_add(total, n);
        advance(op);
    }
    return total;
}

// Gives the output size and the pixel count of the largest surface the operation needs, which can
// exceed both its input and its output. None is returned only when a kind that sets its own size
// has no computable one.
std::optional<OpFootprint> gpu_op_footprint(const P& op, std::uint32_t w, std::uint32_t h, ModeText mode) {
    const auto d = op_output_dims(op, w, h);
    if (!d && op_has_explicit_output_dimensions(op.kind())) return std::nullopt;
    OpFootprint f{d.value_or(Dims{w, h}), 0};
    // Keeps the maximum, not the sum. Resizing 100x1000 to 1000x10 starts with 100,000 pixels and
    // ends with 10,000, but the surface between its passes is 1000x1000, so the footprint is
    // 1,000,000.
    auto hold = [&](Dims s) { f.pixels = std::max(f.pixels, std::uint64_t{s.first} * s.second); };
    hold({w, h});
    hold(f.output);
    // A pass pair's first pass leaves the output width over the input height (a
    // boxed resize fills only its row window of it).
    const auto* r = op.get_if<P::Resize>();
    if ((r && (r->filter != 0 || gpu_resize_nearest_uses_coefficients(mode))) || op.kind() == K::ResizeBox ||
        op.kind() == K::Fit) {
        hold({f.output.first, h});
    }
    // A Pad resizes its contained image the same way before placing it.
    if (const auto g = op.kind() == K::Pad ? gpu_pad_geometry(op, w, h) : std::nullopt;
        g && Dims{g->contain_width, g->contain_height} != Dims{w, h}) {
        hold({g->contain_width, h});
        hold({g->contain_width, g->contain_height});
    }
    if (const auto* p = op.get_if<P::PutData>()) {
        const std::uint64_t bpp = put_data_bytes_per_pixel(p->source_mode);
        const std::uint64_t bytes = p->data ? p->data->size() : 0;
        // The supplied data may describe more pixels than the image has, so it counts by itself.
        // The division rounds up: 10 bytes at 3 per pixel take 4 pixels.
        f.pixels = std::max(f.pixels, (bytes + bpp - 1) / bpp);
    }
    return f;
}

namespace {

// The words of one axis of `out` outputs over `in` samples, each reading at most `taps`.
std::uint64_t axis_words(std::uint32_t out, std::uint32_t in, std::uint64_t taps, bool wide) {
    // An output cannot read more samples than the axis has. Each output takes three fixed words
    // plus its weights, one word a weight or four when wide: 100 outputs with 8 taps take 1,100
    // words, or 3,500 when wide.
    taps = std::min<std::uint64_t>(taps, std::max<std::uint32_t>(in, 1));
    return sat_mul(out, sat_add(3, sat_mul(wide ? 4 : 1, taps)));
}

}  // namespace

// An upper bound from sizes and filter support alone, without building a table. Operations that
// use no coefficients, and targets that are absent or have a zero side, give 0.
std::uint64_t gpu_coefficient_words_bound(const P& op, std::uint32_t w, std::uint32_t h, bool wide) {
    std::optional<std::uint8_t> filter;
    std::optional<Dims> target;
    switch (op.kind()) {
        case K::Resize:
        case K::ResizeBox:
        case K::Fit:
        case K::Contain:
        case K::Cover:
        case K::Scale:
        case K::Thumbnail:
            filter = std::visit(
                [](const auto& p) -> std::uint8_t {
                    // The visitor has to compile for every alternative of the payload, including
                    // those without a filter. Those read as code 0, though only the kinds listed
                    // above reach this call.
                    if constexpr (requires { p.filter; }) {
                        return p.filter;
                    } else {
                        return 0;
                    }
                },
                op.payload());
            target = op_output_dims(op, w, h);
            break;
        case K::Pad:
            filter = op.get_if<P::Pad>()->filter;
            if (const auto g = gpu_pad_geometry(op, w, h)) target = Dims{g->contain_width, g->contain_height};
            break;
        default: return 0;
    }
    // Also protects the division by the output side below, as Contain can produce a zero side.
    if (!target || target->first == 0 || target->second == 0) return 0;
    // A source box or a fitted crop spans at most the whole side.
    auto taps = [&](std::uint32_t out, std::uint32_t in) -> std::uint64_t {
        if (*filter == ops::vek_resize::FILTER_NEAREST) return 1;
        // Enlarging keeps the scale at 1, and shrinking widens the window with the ratio. With a
        // support of 0.5, 400 samples to 100 outputs give a scale of 4, a window of 4 and, with
        // the margin of 2, 6 taps. The limit before the cast keeps a huge window in range.
        const double scale = std::max(static_cast<double>(in) / out, 1.0);
        const double window = std::ceil(2.0 * ops::vek_resize::filter_from_resample(*filter).support * scale);
        return window >= 4294967296.0 ? UINT32_MAX : static_cast<std::uint64_t>(window) + 2;
    };
    return sat_add(axis_words(target->first, w, taps(target->first, w), wide),
                   axis_words(target->second, h, taps(target->second, h), wide));
}

bool gpu_tables_exceed_working_set(std::span<const P> ops, std::uint32_t w, std::uint32_t h, ModeText mode, bool wide) {
    constexpr std::uint64_t SLACK_WORDS = std::uint64_t{1} << 20;
    for (const P& op : ops) {
        const std::optional<OpFootprint> f = gpu_op_footprint(op, w, h, mode);
        if (!f) return false;  // the size checks refuse it
        // Tables are weighed against the pixels of the same operation, with 2^20 words of slack so
        // small images do not trip it. A nearest resize of 1x1 to 1,000,000x1 needs 4,000,004
        // words against 1,000,000 + 1,048,576, so it returns true.
        if (gpu_coefficient_words_bound(op, w, h, wide) > sat_add(f->pixels, SLACK_WORDS)) return true;
        std::tie(w, h) = f->output;
    }
    return false;
}

bool gpu_output_exceeds_pixel_limit(std::span<const P> ops, std::uint32_t w, std::uint32_t h, ModeText mode) {
    for (const P& op : ops) {
        const std::optional<OpFootprint> f = gpu_op_footprint(op, w, h, mode);
        if (!f) return false;  // the size checks refuse it
        // The size moves on before the test, so outputs are checked and the starting image is not.
        // An output exactly at the limit passes.
        std::tie(w, h) = f->output;
        if (std::uint64_t{w} * h > checked_dims::MAX_PIXELS) return true;
    }
    return false;
}

namespace {

// The pixels of the rows a PutData record writes on a w x h image: its data fills them from the
// first on.
std::uint64_t put_data_rows_pixels(const P::PutData& p, std::uint32_t w, std::uint32_t h) {
    if (w == 0) return 0;
    const std::uint64_t bpp = put_data_bytes_per_pixel(p.source_mode);
    const std::uint64_t pixels = ((p.data ? p.data->size() : 0) + bpp - 1) / bpp;
    // Partly filled rows count whole, up to the image height. Four pixels of data on an image 3
    // wide touch 2 rows, hence 6 pixels. The zero width test above keeps this division defined.
    return std::min<std::uint64_t>((pixels + w - 1) / w, h) * w;
}

}  // namespace

std::optional<std::uint64_t> gpu_batch_host_pixels(std::span<const P> ops, std::uint32_t w, std::uint32_t h,
                                                   ModeText mode) {
    std::uint64_t work = 0;
    for (const P& op : ops) {
        const std::optional<OpFootprint> f = gpu_op_footprint(op, w, h, mode);
        if (!f) return std::nullopt;
        std::uint64_t touched = f->pixels;
        // Starts from the full footprint and narrows it for kinds that touch only part of the
        // image, so a small paste on a large image costs only its own area. The sizes used are
        // those before the operation, so w and h move on only after the sum.
        if (const auto* paste = op.get_if<P::Paste>()) touched = sat_mul(paste->width, paste->height);
        else if (op.kind() == K::PutPixel) touched = 1;
        else if (op.kind() == K::Crop) touched = std::uint64_t{f->output.first} * f->output.second;
        else if (const auto* put = op.get_if<P::PutData>()) touched = put_data_rows_pixels(*put, w, h);
        else if (const auto drawn = pipeline::drawn_pixels(op, w, h)) touched = *drawn;
        work = sat_add(work, touched);
        std::tie(w, h) = f->output;
    }
    return work;
}

bool gpu_batch_work_is_bounded(std::span<const P> ops, std::uint32_t w, std::uint32_t h, ModeText mode) {
    const std::uint64_t image = std::uint64_t{w} * h;
    const std::optional<std::uint64_t> work = gpu_batch_host_pixels(ops, w, h, mode);
    // The work is compared with the starting image, whatever later operations make of its size.
    // Multiplying avoids the rounding of a division, and a saturated product exceeds any 32-bit by
    // 32-bit image, so overflow reads as too much work.
    return work && image != 0 && sat_mul(*work, BOUNDED_WORK_SHARE) <= image;
}

// Finds one pixel capacity large enough for the whole batch: the maximum over the starting image,
// operands, masks and the footprint of each operation in turn.
Result<std::uint32_t> gpu_batch_capacity(std::span<const P> ops, std::uint32_t w, std::uint32_t h,
                                         std::span<const AuxiliarySizes> auxiliary, ModeText mode) {
    // The two spans must describe the same operations. The loops below do not pair them by index,
    // so a mismatch would otherwise go unnoticed.
    if (ops.size() != auxiliary.size()) {
        return std::unexpected(error::internal_error("GPU operation and auxiliary-image counts differ"));
    }
    auto pixels = [](Dims d) { return checked_pixels(d.first, d.second); };
    std::uint64_t largest = ZV_TRY(pixels({w, h}));
    for (const AuxiliarySizes& a : auxiliary) {
        for (const auto& d : {a.operand, a.mask}) {
            if (d) largest = std::max(largest, ZV_TRY(pixels(*d)));
        }
    }
    for (const P& op : ops) {
        const std::optional<OpFootprint> f = gpu_op_footprint(op, w, h, mode);
        if (!f) {
            return std::unexpected(error::value_error("GPU operation '" + std::string(registry::variant_key(op)) +
                                                      "' has no safe output dimensions"));
        }
        // Called only for its check, which ends the estimate with an error if the output size is
        // refused. The count itself is already part of the footprint.
        ZV_TRY(pixels(f->output));
        largest = std::max(largest, f->pixels);
        std::tie(w, h) = f->output;
    }
    // The ladder hands every batch beyond this to the host first.
    if (largest > GPU_BATCH_CAPACITY_MAX) {
        return std::unexpected(error::value_error("GPU batch requires " + std::to_string(largest) +
                                                  " pixels; supported capacity is " +
                                                  std::to_string(GPU_BATCH_CAPACITY_MAX)));
    }
    // The cast relies on the cap tested above fitting in 32 bits.
    return static_cast<std::uint32_t>(largest);
}

namespace {

// t += x, or the step's ValueError on overflow.
Status add_bytes(std::uint64_t& t, std::uint64_t x, const char* overflow) {
    // The builtin stores the wrapped sum even when it reports overflow, so the total must not be
    // used after an error. Callers here return at once.
    if (__builtin_add_overflow(t, x, &t)) return std::unexpected(error::value_error(overflow));
    return {};
}

// x rounded up to a multiple of `a`, or none on overflow.
std::optional<std::uint64_t> align_up(std::uint64_t x, std::uint64_t a) {
    // Works for any nonzero alignment, not just powers of two; estimate_resource_bytes passes at
    // least 4. 100 bytes at 256 give 355 / 256 * 256 = 256.
    std::uint64_t r = 0;
    if (__builtin_add_overflow(x, a - 1, &r)) return std::nullopt;
    return r / a * a;
}

Status add_aligned(std::uint64_t& t, std::uint64_t bytes, std::uint64_t a, const char* overflow) {
    // An empty buffer still takes one aligned unit, since zero bytes count as one. Callers that
    // want nothing charged must skip the call.
    const auto aligned = align_up(std::max<std::uint64_t>(bytes, 1), a);
    if (!aligned) return std::unexpected(error::value_error(overflow));
    return add_bytes(t, *aligned, overflow);
}

constexpr const char* COEFF_OVERFLOW = "GPU resize coefficient arena size overflow";

// The words of both axes of a resize of (w, h) to (tw, th).
Result<std::pair<std::uint64_t, std::uint64_t>> resize_words(std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                                                             std::uint32_t th, std::uint8_t filter, bool is_resize,
                                                             const ResourceEstimateInput& in) {
    namespace vr = ops::vek_resize;
    // Double-precision tables need one of the two flags, one of these mode codes and a nonzero
    // filter; otherwise the ordinary tables are measured. Unlike gpu_coefficient_words_bound, this
    // builds the tables and counts their words, so it must choose the same form as the upload.
    const bool wide_mode = in.mode_code == 5 || in.mode_code == 7 || in.mode_code == 8;
    if ((in.wide_resize_f64_exact || in.float_resize_ordered_bounded) && wide_mode && filter != 0) {
        auto f64_words = [](std::uint32_t out, std::uint32_t src, vr::FilterSpec spec) -> Result<std::uint64_t> {
            return resize_coeff_word_count_f64(*vr::precompute_coeffs_f64(out, src, spec.kernel, spec.support));
        };
        // Each axis decides separately whether it takes the compact form of 3 words per output
        // plus 4, so 50 outputs take 154; the other axis keeps a full box table. A Pad passes
        // is_resize as false and never takes this form.
        if (in.mode_code == 8 && in.float_resize_ordered_bounded && is_resize && filter == vr::FILTER_BOX &&
            (compact_box_reduction(w, tw) || compact_box_reduction(h, th))) {
            const vr::FilterSpec box{0.5, vr::kernel_box};
            const std::uint64_t x = compact_box_reduction(w, tw) ? 3 * std::uint64_t{tw} + 4 : ZV_TRY(f64_words(tw, w, box));
            const std::uint64_t y = compact_box_reduction(h, th) ? 3 * std::uint64_t{th} + 4 : ZV_TRY(f64_words(th, h, box));
            return std::pair{x, y};
        }
        const vr::FilterSpec spec = vr::filter_from_resample(filter);
        return std::pair{ZV_TRY(f64_words(tw, w, spec)), ZV_TRY(f64_words(th, h, spec))};
    }
    return std::pair<std::uint64_t, std::uint64_t>{ZV_TRY(resize_coeff_word_count(*gpu_resize_coefficients(tw, w, filter))),
                                                    ZV_TRY(resize_coeff_word_count(*gpu_resize_coefficients(th, h, filter)))};
}

Status add_table_words(std::uint64_t& t, std::pair<std::uint64_t, std::uint64_t> words, std::uint64_t b,
                       const char* overflow) {
    for (const std::uint64_t n : {words.first, words.second}) {
        // Below 2^62 the product 4 * n cannot wrap. Each axis is then aligned as a separate
        // buffer.
        if (n >= (std::uint64_t{1} << 62)) return std::unexpected(error::value_error(overflow));
        ZV_TRY_VOID(add_aligned(t, 4 * n, b, overflow));
    }
    return {};
}

}  // namespace

// Adds up the bytes of the buffers one operation needs: parameters, auxiliary inputs, histogram,
// coefficients, transform geometry and lookup table. An overflow, a refused size or a failed table
// ends the estimate with an error and no partial total.
Result<std::uint64_t> estimate_resource_bytes(const P& op, const ResourceEstimateInput& in) {
    const std::uint64_t b = std::max<std::uint64_t>(in.storage_alignment, 4);
    // The parameter block.
    std::uint64_t words = 0;
    switch (op.kind()) {
        case K::Pad: words = 13; break;
        case K::Color3DLut: words = 11; break;
        case K::Transform: words = op.get_if<P::Transform>()->method == 3 ? 22 : 18; break;
        case K::Fit:
        case K::ResizeBox: words = 8; break;
        default: words = extract_params(op).size() + 4 + (op.kind() == K::Contrast ? 1 : 0);
    }
    // The block is the words at 4 bytes each plus 8 bytes: a Pad takes 4 * 13 + 8 = 60, or 256 at
    // an alignment of 256. Counts this small cannot overflow the rounding, so its result is read
    // directly.
    std::uint64_t t = *align_up(4 * words + 8, b);
    // Auxiliary inputs.
    constexpr const char* AUX_OVERFLOW = "GPU auxiliary arena size overflow";
    auto add_image = [&](const Dims& d) -> Status {
        return add_aligned(t, 4 * ZV_TRY(checked_pixels(d.first, d.second)), b, AUX_OVERFLOW);
    };
    if (const auto* p = op.get_if<P::PutData>()) {
        const std::uint64_t bytes = p->data ? p->data->size() : 0;
        // Packed L data puts four samples in a word, while the other cases use one word per pixel.
        // Ten bytes of L take 3 words packed and 10 unpacked.
        const std::uint64_t per = p->source_mode == pipeline::PixelMode::L && in.l_put_data_packed
                                      ? 4
                                      : put_data_bytes_per_pixel(p->source_mode);
        const std::uint64_t r = (bytes + per - 1) / per;
        if (in.pixel_capacity < r) {
            return std::unexpected(error::value_error("GPU buffer capacity " + std::to_string(in.pixel_capacity) +
                                                      " < putdata auxiliary size " + std::to_string(r)));
        }
        // Empty data is skipped here because add_aligned would charge one unit for it.
        if (r > 0) ZV_TRY_VOID(add_aligned(t, 4 * r, b, AUX_OVERFLOW));
    } else if (in.operand) {
        ZV_TRY_VOID(add_image(*in.operand));
    }
    if (in.mask) ZV_TRY_VOID(add_image(*in.mask));
    // The histogram.
    if (op.kind() == K::Autocontrast || op.kind() == K::Equalize || op.kind() == K::EqualizeMask) {
        ZV_TRY_VOID(add_bytes(t, 4096, "GPU histogram arena size overflow"));
    }
    // Coefficient tables.
    if (const auto* r = op.get_if<P::Resize>()) {
        const auto w = ZV_TRY(resize_words(in.width, in.height, r->width, r->height, r->filter, true, in));
        ZV_TRY_VOID(add_table_words(t, w, b, COEFF_OVERFLOW));
    } else if (const auto* pad = op.get_if<P::Pad>()) {
        // The tables follow the contained size, not the canvas. A Pad without a usable geometry
        // adds none here and is not refused, whereas a Fit without tables below is an error.
        if (const auto g = gpu_pad_geometry(op, in.width, in.height)) {
            const auto w = ZV_TRY(
                resize_words(in.width, in.height, g->contain_width, g->contain_height, pad->filter, false, in));
            ZV_TRY_VOID(add_table_words(t, w, b, COEFF_OVERFLOW));
        }
    } else if (const auto* box = op.get_if<P::ResizeBox>()) {
        const auto [x, y] = gpu_resize_boxed_coefficients(in.width, in.height, box->width, box->height,
                                                          {box->left, box->upper, box->right, box->lower}, box->filter);
        const std::pair<std::uint64_t, std::uint64_t> w{ZV_TRY(resize_coeff_word_count(*x)),
                                                        ZV_TRY(resize_coeff_word_count(*y))};
        ZV_TRY_VOID(add_table_words(t, w, b, COEFF_OVERFLOW));
    } else if (const auto* fit = op.get_if<P::Fit>()) {
        const auto tables = gpu_fit_coefficients(in.width, in.height, fit->width, fit->height, fit->filter, fit->bleed,
                                                 fit->centering_x, fit->centering_y);
        if (!tables) return std::unexpected(error::value_error("GPU Fit has no safe crop geometry"));
        const std::pair<std::uint64_t, std::uint64_t> w{ZV_TRY(resize_coeff_word_count(*tables->first)),
                                                        ZV_TRY(resize_coeff_word_count(*tables->second))};
        ZV_TRY_VOID(add_table_words(t, w, b, "GPU Fit coefficient arena size overflow"));
    }
    // Per-pixel geometry of a projective Transform, or the coefficients of the
    // positions the shader computes.
    if (const auto* tr = op.get_if<P::Transform>(); tr && tr->method != 0) {
        const std::uint64_t bytes =
            gpu_transform_geometry_computes_positions(op, in.mode, in.width, in.height)
                ? 4 * TRANSFORM_POSITION_WORDS
                : ZV_TRY(checked_dims::CheckedDims::new_(tr->width, tr->height, 52)).byte_count;
        ZV_TRY_VOID(add_aligned(t, bytes, b, "GPU transform geometry arena size overflow"));
    }
    // The lookup table.
    if (extract_lut(op, in.mode_code)) ZV_TRY_VOID(add_aligned(t, 1024, b, "GPU LUT arena size overflow"));
    return t;
}

}  // namespace zarvel::compute::pool_gpu
