// Placement rules by operation kind: Pad fill, premultiplication, the boxed
// resize's row window and the projective Transform's geometry record.

#include "compute/pool_gpu/admission/placement.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "checked_dims.hpp"
#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/words/params.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_gpu/device/transport.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;

// Converting a double outside the range of int64 is undefined in C++, so such values are clamped
// first. The limit 9.2e18 lies a little below 2^63, so the last stretch of valid values is clamped
// as well. In range the fraction is dropped towards zero: -1.7 gives -1.
std::int64_t saturating_trunc(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    // A subtraction overflows only when the operands have opposite signs, so the sign of `a` gives
    // the direction: a large positive minus a large negative becomes the maximum. The wrapped
    // value left in r is not used.
    return a < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// The quad's coefficients, each evaluated in this order.
struct Quad {
    // The map is x0 + ax*x + bx*y + cx*x*y for the source column, and the same with the y fields
    // for the row.
    double ax, bx, cx, ay, by, cy, x0, y0;
};

// `w` and `h` are the reciprocals of the target size, so the terms are steps per output pixel.
// With a target width of 4, w = 0.25, and corners x0 = 0 and x3 = 8 give ax = 2. The first corner
// belongs to the origin, the second to the far y end, the third to both far ends and the fourth to
// the far x end. The bracketing fixes the rounding and must not be regrouped.
Quad quad_of(std::span<const double> c, double w, double h) {
    const double x0 = c[0], y0 = c[1], x1 = c[2], y1 = c[3], x2 = c[4], y2 = c[5], x3 = c[6], y3 = c[7];
    return {w * (x3 - x0), h * (x1 - x0), h * (w * (x0 + ((x2 - x1) - x3))),
            w * (y3 - y0), h * (y1 - y0), h * (w * (y0 + ((y2 - y1) - y3))), x0, y0};
}

// Fused as the CPU's mesh and its "I" and "F" drivers evaluate it; its byte driver rounds each step.
std::pair<double, double> quad_point(const Quad& q, double x, double y, bool fused = true) {
    const double cxx = q.cx * x;
    const double cyx = q.cy * x;
    // Here every product and sum is rounded by itself, while the fused form below rounds once per
    // term. The two can differ in the last bit, enough to move a sample across a pixel edge, so
    // the flag has to follow the CPU driver being matched.
    if (!fused) return {((q.x0 + q.ax * x) + q.bx * y) + cxx * y, ((q.y0 + q.ay * x) + q.by * y) + cyx * y};
    return {std::fma(cxx, y, std::fma(q.bx, y, std::fma(q.ax, x, q.x0))),
            std::fma(cyx, y, std::fma(q.by, y, std::fma(q.ay, x, q.y0)))};
}

// The low word goes first; the position coefficients and the sample fractions of the geometry
// record both use this layout.
void put_f64(std::span<std::uint32_t> at, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    at[0] = static_cast<std::uint32_t>(bits);
    at[1] = static_cast<std::uint32_t>(bits >> 32);
}

}  // namespace

// A colour given by the caller wins over every default. Without one, "I" and "F" get 0, because
// their word is a whole sample and not four bytes. Otherwise 0xFF000000 sets only the top byte, as
// for "RGB" with code 2, while layouts whose last channel is alpha or a fourth colour start from
// all zeros.
std::uint32_t gpu_pad_fill(const P& op, ModeText mode, std::uint32_t code) noexcept {
    const auto* p = op.get_if<P::Pad>();
    if (!p) return 0;
    if (p->color) return *p->color;
    if (mode == "I" || mode == "F") return 0;
    if (code != 1 && code != 3 && !mode_is_one_of(mode, {"RGBA", "RGBa", "RGBX", "CMYK", "LA", "PA"})) return 0xFF000000u;
    return 0;
}

// A nearest resize mixes no samples, so there is nothing to weight. A listed mode outranks the
// storage code: code 3 named "RGBX" gives false, while code 3 without a mode gives true. A mode in
// neither list falls through to the code.
bool gpu_resize_should_premultiply(std::uint32_t code, ModeText mode, std::uint8_t filter) noexcept {
    if (filter == 0) return false;
    if (mode_is_one_of(mode, {"1", "F", "I", "L", "P", "PA", "RGB", "HSV", "RGBa", "CMYK", "RGBX", "I;16", "YCbCr", "I;16L",
                         "I;16B", "I;16N"})) {
        return false;
    }
    if (mode == "LA" || mode == "RGBA") return true;
    return code == 1 || code == 3;
}

// A Resize to the size it already has becomes filter 0, so gpu_parameter_block writes it as a
// nearest copy whatever filter was asked for.
std::uint8_t gpu_resize_table_filter(const P::Resize& resize, Dims in) noexcept {
    return Dims{resize.width, resize.height} == in ? 0 : resize.filter;
}

// The division must be exact and the ratio at least 2^23. From 16,777,216 samples to 2 the ratio
// is 8,388,608 and the axis qualifies; to 3 there is a remainder and it does not. The zero test
// comes first because it guards the modulo.
bool gpu_resize_axis_is_compact_box(std::uint32_t in_size, std::uint32_t out_size) noexcept {
    return out_size != 0 && in_size % out_size == 0 && in_size / out_size >= 8'388'608;
}

// The order is the priority: the first route whose flag holds is taken, so moving a test changes
// which shader path runs when several flags are set. The result shares one word with the
// premultiply flag, which is why an untyped resize ends in plain 1 or 0.
std::uint32_t gpu_filtered_resize_marker(const FloatFlags& f, std::uint32_t code, ModeText mode, std::uint8_t filter,
                                         Dims in, Dims out) noexcept {
    namespace M = resize_marker;
    const bool is_f = mode == "F", box = filter == ops::vek_resize::FILTER_BOX;
    if (is_f && box && f.float_box_upscale_copy) return M::F_UNIT_BOX;
    if (is_f && f.float_same_size_identity) return M::F_SAME_SIZE;
    if (is_f && box && f.float_box_halving) return M::F_HALVING;
    if (is_f && f.float_resize_ordered_bounded) {
        // One qualifying axis is enough to choose the compact marker; gpu_typed_resize_fits_loops
        // then looks at each axis again.
        const bool compact = box && (gpu_resize_axis_is_compact_box(in.first, out.first) ||
                                     gpu_resize_axis_is_compact_box(in.second, out.second));
        return compact ? M::F_COMPACT : M::F_ORDERED;
    }
    if (f.wide_resize_f64_exact) {
        if (is_f) return M::F_EXACT;
        if (mode == "I") return M::I_EXACT;
        // Code 5 alone is not enough: a mode outside the 16-bit names keeps the resize off this
        // route.
        if (code == 5 && (!mode || mode_is_one_of(mode, {"I;16", "I;16L", "I;16B", "I;16N"}))) return M::LUMA16_EXACT;
    }
    if (is_f && f.float_integer_exact) return M::F_FIXED;
    return gpu_resize_should_premultiply(code, mode, filter) ? 1u : 0u;
}

bool gpu_resize_marker_reads_f64(std::uint32_t marker) noexcept {
    // A range test, so it relies on the numeric order of the marker constants: a marker numbered
    // between F_EXACT and F_COMPACT counts as reading binary64.
    return marker >= resize_marker::F_EXACT && marker <= resize_marker::F_COMPACT;
}

namespace {

// Loop iterations per tap of each typed reducer, measured on lavapipe: the
// ordered steps 5, the exact F sums 3 (the scan for specials, the smallest
// exponent, the sum), the exact I and 16-bit sums and the fixed-point F sums 2.
// The other typed routes copy or read at most two taps.
std::uint32_t typed_loop_cost(std::uint32_t marker) noexcept {
    namespace M = resize_marker;
    switch (marker) {
        case M::F_ORDERED:
        case M::F_COMPACT: return 5;
        case M::F_EXACT: return 3;
        case M::I_EXACT:
        case M::LUMA16_EXACT:
        case M::F_FIXED: return 2;
        // Zero also tells gpu_typed_resize_fits_loops to skip its check, so a new marker whose
        // shader loops over taps needs a case above.
        default: return 0;
    }
}

}  // namespace

// Returns before any coefficient table is built when the marker has no loop cost. Otherwise the
// wider window of the two axes, together with the cost per tap, is held against the loop limit, so
// one check stands for both passes.
bool gpu_typed_resize_fits_loops(std::uint32_t marker, std::uint32_t code, std::uint8_t filter, Dims in, Dims out) {
    const std::uint32_t cost = typed_loop_cost(marker);
    if (cost == 0) return true;
    const auto window = [&](std::uint32_t from, std::uint32_t to) -> std::uint64_t {
        // On a compact axis the window is the ratio itself, so no table is computed for it; the
        // other axis of the same resize may still need its table from the last line.
        if (marker == resize_marker::F_COMPACT && gpu_resize_axis_is_compact_box(from, to)) return from / to;
        if (marker == resize_marker::F_FIXED) return resize_max_window(gpu_resize_coefficients(to, from, filter)->count);
        return resize_max_window(gpu_resize_coefficients_f64(to, from, filter, code)->count);
    };
    return gpu_resize_window_fits_loops(std::max(window(in.first, out.first), window(in.second, out.second)), cost);
}

// Finds the span of source rows the table reads and shifts the table to start at it. Windows of 3
// rows from 5 and 4 rows from 6 give first_row 5 and rows 5, and their xmin become 0 and 1. The
// table is changed in place, so the caller has to feed the shifted table with rows counted from
// first_row.
RowWindow resize_row_window(ops::vek_resize::FilterCoeffs& t, std::uint32_t source_height) {
    std::uint64_t first = UINT64_MAX, end = 0;
    const std::size_t n = std::min(t.xmin.size(), t.count.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (t.count[i] == 0) continue;
        // The sum is taken in 64 bits so that it cannot wrap and slip under source_height.
        const std::uint64_t e = std::uint64_t{t.xmin[i]} + t.count[i];
        // Returning here leaves the table as it was, because the shift happens only after every
        // entry has been checked.
        if (e > source_height) return {.present = false, .first_row = 0, .rows = source_height};
        first = std::min<std::uint64_t>(first, t.xmin[i]);
        end = std::max(end, e);
    }
    if (first == UINT64_MAX) return {.present = false, .first_row = 0, .rows = source_height};
    for (std::size_t i = 0; i < n; ++i) {
        // Entries with a count of 0 took no part in finding the minimum, so subtracting from them
        // could wrap below zero.
        if (t.count[i] != 0) t.xmin[i] -= static_cast<std::uint32_t>(first);
    }
    return {.present = true, .first_row = static_cast<std::uint32_t>(first), .rows = static_cast<std::uint32_t>(end - first)};
}

// Builds word 3 of a Paste as bits: 4 for a "1" mask, 1 for an "RGBa" mask, and 8 added to the
// latter when the CPU's stored-byte blend does not apply. An "RGBa" mask with an "RGBX" source
// over "RGBA" gives 1 + 8 = 9. Without a mask the result is 0, and a failure to read a mode is
// passed on.
Result<std::uint32_t> gpu_paste_flags(const P::Paste& paste, ModeText mode) {
    if (!paste.mask) return 0;
    const Result<std::string> mask_mode_r = paste.mask->mode();
    if (!mask_mode_r) return std::unexpected(mask_mode_r.error());
    const std::string& mask_mode = *mask_mode_r;
    std::uint32_t flags = mask_mode == "1" ? 4 : 0;
    if (mask_mode == "RGBa") {
        flags |= 1;
        // Only the CPU's stored-byte blend lets a zero weight through, and it takes a source
        // of the destination's own mode (an "RGBX" source under an alpha put's "RGBA" is not).
        const std::string source_mode = paste.image ? ZV_TRY(paste.image->mode()) : std::string();
        if (mode && (!pool_cpu::ops::effects::paste_masks_stored_bytes(*mode) || source_mode != *mode)) flags |= 8;
    }
    return flags;
}

// The block is four header words (width, height, code, word 3), then the operation's own words,
// then the output size. Cases may replace `code` and `word3`, which is why the header is put
// together only after the switch.
Result<std::vector<std::uint32_t>> gpu_parameter_block(const P& op, const BlockInput& in) {
    const Dims header = in.header_is_output ? in.out : in.in;
    std::uint32_t code = in.mode_code;
    std::uint32_t word3 = in.word3;
    std::vector<std::uint32_t> words;
    const std::uint32_t channels = std::min<std::uint32_t>(code + 1, 4);
    // The nearest form is tested first, so a constant "F" image still uses it when the filter is
    // 0. In the constant form the third word carries the sample's bits in place of the channel
    // count, and the marker tells the two meanings apart.
    auto resize_words = [&](std::uint8_t filter, std::uint32_t marker) {
        if (filter == 0) return std::vector<std::uint32_t>{in.out.first, in.out.second, std::min<std::uint32_t>(code, 3) + 1,
                                                           in.mode == "F" ? resize_marker::F_NEAREST : 0u};
        if (in.mode == "F" && in.float_flags.float_constant_bits) {
            return std::vector<std::uint32_t>{in.out.first, in.out.second, *in.float_flags.float_constant_bits,
                                              resize_marker::F_CONSTANT};
        }
        return std::vector<std::uint32_t>{in.out.first, in.out.second, channels, marker};
    };
    switch (op.kind()) {
        case K::Resize: {
            const std::uint8_t filter = gpu_resize_table_filter(*op.get_if<P::Resize>(), in.in);
            words = resize_words(filter, gpu_filtered_resize_marker(in.float_flags, code, in.mode, filter, in.in, in.out));
            break;
        }
        case K::ResizeBox: {
            // The filter is taken as given: unlike Resize, equal input and output sizes do not
            // turn it into a nearest copy. The typed markers are not considered here either.
            const std::uint8_t filter = op.get_if<P::ResizeBox>()->filter;
            words = resize_words(filter, gpu_resize_should_premultiply(code, in.mode, filter) ? 1u : 0u);
            break;
        }
        case K::Fit: {
            const std::uint8_t filter = op.get_if<P::Fit>()->filter;
            words = {in.out.first, in.out.second, std::min<std::uint32_t>(code, 3) + 1,
                     filter == 0 && in.mode == "F" ? resize_marker::F_NEAREST : gpu_resize_should_premultiply(code, in.mode, filter) ? 1u : 0u};
            break;
        }
        case K::Pad: {
            // Stops before any word is written if the geometry cannot be computed, since size and
            // offsets below come from it.
            const auto g = gpu_pad_geometry(op, in.in.first, in.in.second);
            if (!g) return std::unexpected(error::value_error("GPU Pad has no safe geometry"));
            const auto& p = *op.get_if<P::Pad>();
            std::uint32_t pad_channels = channels;
            std::uint32_t marker = gpu_resize_should_premultiply(code, in.mode, p.filter) ? 1u : 0u;
            if (in.mode == "F") {
                // Words move unchanged on the nearest table, as a nearest F Resize moves them.
                marker = resize_marker::F_NEAREST;
                // As in resize_words, the constant's bits take the place of the channel count.
                // This may happen only together with F_CONSTANT, or the bits would be read as a
                // number of channels.
                if (p.filter != 0 && in.float_flags.float_constant_bits) {
                    pad_channels = *in.float_flags.float_constant_bits;
                    marker = resize_marker::F_CONSTANT;
                } else if (p.filter != 0) {
                    marker = in.float_flags.wide_resize_f64_exact ? resize_marker::F_EXACT : 0u;
                }
            }
            // The first four words have the layout of a Resize to the contained size; the canvas
            // size, the fill and the offsets follow.
            words = {g->contain_width, g->contain_height, pad_channels, marker, in.out.first, in.out.second,
                     gpu_pad_fill(op, in.mode, code), g->offset_x, g->offset_y};
            break;
        }
        case K::Autocontrast: {
            const auto [w, h] = in.in;
            // The checked product turns an overflowing image size into an error instead of a wrong
            // pixel count.
            const std::uint64_t pixels = ZV_TRY(checked_dims::CheckedDims::new_(w, h, 1)).pixel_count;
            std::uint64_t count = pixels;
            if (in.third != nullptr) {
                if (in.third->width() != w || in.third->height() != h) {
                    return std::unexpected(error::value_error("Autocontrast mask dimensions do not match image"));
                }
                const auto mask = in.third->to_luma8();
                // With a mask only its non-zero pixels count, so the cut positions below refer to
                // the same population as the masked histogram.
                count = static_cast<std::uint64_t>(std::ranges::count_if(mask.samples(), [](std::uint8_t v) { return v != 0; }));
                word3 = 1;
            }
            const double cutoff = op.get_if<P::Autocontrast>()->cutoff;
            // Clamps before the cast, because a double outside the range of uint32 has no defined
            // conversion; NaN becomes 0.
            const auto capped = [](double v) {
                return v >= 4294967295.0 ? 0xFFFFFFFFu : v <= 0 || std::isnan(v) ? 0u : static_cast<std::uint32_t>(v);
            };
            std::uint32_t low = 0, high = 0;
            // With 1000 pixels and a cutoff of 10, low is 100 and high is 900. With a cutoff of 0,
            // high would be 1000 and is held to 999, the last valid position. An empty mask skips
            // this, as count - 1 would wrap.
            if (count != 0) {
                low = capped(std::floor(cutoff * static_cast<double>(count) / 100));
                high = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                    std::min<std::uint64_t>(count - 1, capped(std::floor((100 - cutoff) * static_cast<double>(count) / 100))),
                    0xFFFFFFFFu));
            }
            words = {std::bit_cast<std::uint32_t>(static_cast<float>(cutoff)), low, high,
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFFu))};
            break;
        }
        case K::EqualizeMask:
            // No operation words are written for this kind: the mask's presence in word 3 is all
            // the block says beyond the sizes and the code.
            if (in.third != nullptr) word3 = 1;
            break;
        // Word 3 lets the kernel filters use the device's float arithmetic where
        // every step is exact.
        case K::Filter3x3: {
            const auto& f = *op.get_if<P::Filter3x3>();
            // Code 7 is kept off the device's float arithmetic whatever the kernel. The assignment
            // replaces the incoming word 3, it does not add to it.
            word3 = code != 7 && gpu_filter_f32_sums_are_exact(f.kernel, f.scale, f.offset) ? 1 : 0;
            words = extract_params(op);
            break;
        }
        case K::Filter5x5: {
            const auto& f = *op.get_if<P::Filter5x5>();
            word3 = code != 7 && gpu_filter_f32_sums_are_exact(f.kernel, f.scale, f.offset) ? 1 : 0;
            words = extract_params(op);
            break;
        }
        case K::Color3DLut: {
            const auto& c = *op.get_if<P::Color3DLut>();
            const auto field = static_cast<std::uint32_t>(c.source_mode);
            // The table's source mode can overrule the storage code in the header: 2 and 3 stand
            // as they are, 6 becomes 4, and any other value leaves the code alone.
            code = field == 2 || field == 3 ? field : field == 6 ? 4 : code;
            // The step from a byte value to a grid position, in units of 1/262144: size 33 gives
            // 32 / 255 * 262144, floored to 32896. Size 0 is treated like size 1 and gives 0,
            // where s - 1 would wrap.
            auto step = [](std::uint32_t s) {
                return static_cast<std::uint32_t>(std::floor(static_cast<double>(s == 0 ? 0 : s - 1) / 255.0 * 262144.0));
            };
            words = {c.size[0], c.size[1], c.size[2], c.channels, step(c.size[0]), step(c.size[1]), step(c.size[2])};
            break;
        }
        case K::Offset: {
            // Reduced into [0, w) and [0, h) here, as the CPU does, so the shader never divides.
            const auto& o = *op.get_if<P::Offset>();
            // The remainder in C++ keeps the sign of the dividend, hence the correction: on a
            // width of 10, -3 becomes 7 and 23 becomes 3. A size of 0 skips the modulo.
            auto wrap = [](std::int64_t v, std::uint32_t n) {
                const std::int64_t m = n == 0 ? 0 : v % std::int64_t{n};
                return static_cast<std::uint32_t>(m < 0 ? m + n : m);
            };
            words = {wrap(o.x_offset, in.in.first), wrap(o.y_offset, in.in.second)};
            break;
        }
        case K::Transform: {
            // Records of maps the CPU never interpolates are read as nearest.
            const auto& t = *op.get_if<P::Transform>();
            words = extract_params(op);
            if (t.method != 0 && gpu_transform_geometry_is_nearest(t, in.mode) && words.size() > 9) words[9] = 0;
            // These flags are OR-ed in, so bits the caller already set in word 3 survive, unlike
            // in the Paste and filter cases.
            if (t.method != 0 && gpu_transform_geometry_premultiplies(t, code, in.mode)) {
                word3 |= TRANSFORM_PREMULTIPLIED;
            }
            if (gpu_transform_geometry_computes_positions(op, in.mode, in.in.first, in.in.second)) {
                word3 |= TRANSFORM_POSITIONS_IN_SHADER;
            }
            break;
        }
        case K::Paste: {
            const auto& p = *op.get_if<P::Paste>();
            words = extract_params(op);
            word3 = ZV_TRY(gpu_paste_flags(p, in.mode));
            break;
        }
        default: words = extract_params(op); break;
    }
    std::vector<std::uint32_t> block{header.first, header.second, code, word3};
    block.insert(block.end(), words.begin(), words.end());
    // The output size is repeated at the end for every kind, so it is there even when the header
    // holds the input size.
    block.push_back(in.out.first);
    block.push_back(in.out.second);
    return block;
}

// The gate for the whole geometry route: gpu_transform_geometry_record_words and the two
// predicates below rely on it for non-zero sizes and enough coefficients.
bool gpu_transform_geometry_is_admitted(const P& op, ModeText mode, std::uint32_t w, std::uint32_t h) {
    const auto* t = op.get_if<P::Transform>();
    if (!t || t->method == 0) return false;
    // "I" is admitted for nearest sampling only.
    const bool named = !mode || mode_is_one_of(mode, {"1", "L", "P", "F", "LA", "PA", "La", "RGB", "HSV", "RGBA", "RGBa",
                                                 "RGBX", "CMYK", "I;16", "YCbCr", "I;16L", "I;16B", "I;16N"}) ||
                       (mode == "I" && t->filter == 0);
    if (!named) return false;
    // Widened before multiplying, so a huge output cannot wrap to a small product and pass the
    // limit.
    const std::uint64_t out = std::uint64_t{t->width} * t->height;
    if (out == 0 || out > GEOMETRY_PIXELS_MAX) return false;
    // Keeping the source area under 2^32 lets a flat index, column plus row times width, fit the
    // 32-bit words of the record.
    if (w == 0 || h == 0 || w > 0x7FFFFFFE || h > 0x7FFFFFFE || std::uint64_t{w} * h >= (std::uint64_t{1} << 32)) {
        return false;
    }
    if (t->filter > 2) return false;
    const std::size_t count = t->data ? t->data->size() : 0;
    // A mesh is a run of cells of 12 numbers, 4 for the box and 8 for the quad; the other methods
    // read 8.
    return t->method == 3 ? count % 12 == 0 : count >= 8;
}


// Only the first six coefficients are written, two words each, because this form serves maps whose
// last two are zero.
std::array<std::uint32_t, TRANSFORM_POSITION_WORDS> gpu_transform_position_coefficients(const P::Transform& t) {
    std::array<std::uint32_t, TRANSFORM_POSITION_WORDS> words{};
    for (std::size_t k = 0; k < 6 && t.data && k < t.data->size(); ++k) put_f64(std::span(words).subspan(2 * k, 2), (*t.data)[k]);
    return words;
}

namespace {

// A perspective map whose denominator is exactly 1: g and h zeros of either sign.
bool has_unit_denominator(const P::Transform& t) noexcept {
    return t.method == 1 && t.data && t.data->size() >= 8 && (*t.data)[6] == 0.0 && (*t.data)[7] == 0.0;
}

}  // namespace

// With a denominator of 1 the division drops out, and a position depends on six coefficients
// alone. Nearest maps are excluded.
bool gpu_transform_geometry_computes_positions(const P& op, ModeText mode, std::uint32_t w, std::uint32_t h) {
    const auto* t = op.get_if<P::Transform>();
    return t && !gpu_transform_geometry_is_nearest(*t, mode) && has_unit_denominator(*t) &&
           gpu_transform_geometry_is_admitted(op, mode, w, h);
}


// Under "P" and "1" the requested filter is ignored: a blend of two palette indices would name an
// unrelated colour, and a blend of two levels would be neither.
bool gpu_transform_geometry_is_nearest(const P::Transform& op, ModeText mode) noexcept {
    return op.filter == 0 || mode == "P" || mode == "1";
}

bool gpu_transform_geometry_premultiplies(const P::Transform& op, std::uint32_t code, ModeText mode) noexcept {
    // Codes 1 and 3 on the byte storage the geometry route admits are LA and RGBA.
    if (gpu_transform_geometry_is_nearest(op, mode) || (code != 1 && code != 3)) return false;
    using raster::dynamic::DynamicVariant;
    // Asks the CPU's own rule, so that a change to it reaches both back ends.
    return pool_cpu::ops::effects::premultiplies_around_sampling(
        code == 1 ? DynamicVariant::ImageLumaA8 : DynamicVariant::ImageRgba8, op.filter, mode);
}

// Writes one pixel's slot. Word 0 is 1 for a sample and 2 for an outside position with fill_flag
// set. Without that flag an outside position leaves the slot untouched, which keeps what an
// earlier mesh cell wrote there.
void gpu_transform_geometry_words(std::span<std::uint32_t> record, const P::Transform& op, ModeText mode,
                                  std::uint32_t sw, std::uint32_t sh, std::uint32_t column, std::uint32_t row,
                                  bool fill_flag, double sx, double sy) {
    const std::span<std::uint32_t> px =
        record.subspan((std::size_t{column} + std::size_t{row} * op.width) * GEOMETRY_WORDS, GEOMETRY_WORDS);
    // The upper bounds are exclusive and tested on the position itself, not on its rounded index.
    // Passing this test also keeps the casts below in range.
    const bool inside = std::isfinite(sx) && std::isfinite(sy) && sx >= 0 && sy >= 0 && sx < sw && sy < sh;
    if (!inside) {
        if (fill_flag) px[0] = 2;
        return;
    }
    px[0] = 1;
    if (gpu_transform_geometry_is_nearest(op, mode)) {
        // A flat index: position (3.7, 2.2) in a source 10 wide gives 3 + 2 * 10 = 23.
        px[1] = static_cast<std::uint32_t>(std::floor(sx)) + static_cast<std::uint32_t>(std::floor(sy)) * sw;
        return;
    }
    // Pixel centres lie at half positions, so sx = 3.7 lies 0.2 past the centre of column 3. At sx
    // = 0.2 this gives -1, which the clamp below brings back to the edge.
    const double gx = std::floor(sx - 0.5), gy = std::floor(sy - 0.5);
    // Filter 2 starts one tap earlier: for gx = 3 it takes columns 2 to 5, where filter 1 starts
    // at 3.
    const double o = op.filter == 2 ? 1.0 : 0.0;
    for (int i = 0; i < 4; ++i) {
        px[1 + i] = static_cast<std::uint32_t>(std::clamp(gx - o + i, 0.0, static_cast<double>(sw - 1)));
        // The row is clamped first and then multiplied by the width, so adding a column word to a
        // row word gives the flat index directly.
        px[5 + i] = static_cast<std::uint32_t>(std::clamp(gy - o + i, 0.0, static_cast<double>(sh - 1))) * sw;
    }
    // The fraction is measured from the unclamped gx, so weights near the border stay those of the
    // true position.
    put_f64(px.subspan(9, 2), (sx - 0.5) - gx);
    put_f64(px.subspan(11, 2), (sy - 0.5) - gy);
}

Result<std::size_t> gpu_transform_geometry_record_words(const P& op, ModeText mode, std::uint32_t sw, std::uint32_t sh) {
    if (!gpu_transform_geometry_is_admitted(op, mode, sw, sh)) {
        return std::unexpected(error::value_error("GPU transform geometry exceeds bounded storage or sample layout"));
    }
    const P::Transform& t = *op.get_if<P::Transform>();
    return std::size_t{t.width} * t.height * GEOMETRY_WORDS;
}

// The span must have the exact size and come in zeroed: pixels that map outside are often not
// written at all, and old contents would be read as samples.
Status gpu_transform_geometry_record_into(std::span<std::uint32_t> record, const P& op, ModeText mode,
                                          std::uint32_t sw, std::uint32_t sh) {
    if (record.size() != ZV_TRY(gpu_transform_geometry_record_words(op, mode, sw, sh))) {
        return std::unexpected(error::internal_error("GPU transform geometry record has the wrong size"));
    }
    const P::Transform& t = *op.get_if<P::Transform>();
    const std::uint32_t ow = t.width, oh = t.height;
    const std::span<const double> c = *t.data;
    // Rows over the pool: each pixel's words depend on its position alone, and
    // the mesh's later cells still overwrite earlier ones, cell after cell.
    // The CPU's byte driver (every record but filtered "I" and "F") has its own rules
    // for positions that are not finite, kept below.
    const bool byte_driver = !(mode_is_one_of(mode, {"I", "F"}) && (t.filter == 1 || t.filter == 2));
    const bool nearest = gpu_transform_geometry_is_nearest(t, mode);
    // `nan_row_zero`: a position inside the columns whose row is NaN samples to 0.
    auto each = [&](std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1, bool fill, auto position,
                    bool nan_row_zero = false) {
        // Aims at about 16384 pixels per chunk: a width of 1000 gives 16 rows, and wider than
        // 16384 gives one. The inner max keeps an empty range from dividing by zero.
        const std::size_t rows_per_chunk = std::max<std::size_t>(1, 16384 / std::max<std::uint32_t>(x1 - x0, 1));
        pool_cpu::parallel_for(y1 - y0, rows_per_chunk, [&](std::size_t r0, std::size_t r1) {
            for (std::uint32_t y = y0 + static_cast<std::uint32_t>(r0); y < y0 + r1; ++y) {
                for (std::uint32_t x = x0; x < x1; ++x) {
                    const auto [sx, sy] = position(x, y);
                    // Such a position fails the finite test in gpu_transform_geometry_words, so
                    // raising the fill flag is what marks the pixel with 2.
                    const bool zero = nan_row_zero && std::isnan(sy) && sx >= 0.0 && sx < sw;
                    gpu_transform_geometry_words(record, t, mode, sw, sh, x, y, fill || zero, sx, sy);
                }
            }
        });
    };
    if (t.method == 1) {
        // The byte driver fills where the denominator is zero or not finite (a position
        // divided by an infinite one would be 0).
        each(0, ow, 0, oh, false, [&](std::uint32_t x, std::uint32_t y) {
            const double fx = x + 0.5, fy = y + 0.5;
            const double d = std::fma(c[6], fx, c[7] * fy) + 1;
            // The NaN column makes the position count as outside, so the slot keeps its zero.
            if (byte_driver && (!std::isfinite(d) || d == 0.0)) {
                return std::pair{std::numeric_limits<double>::quiet_NaN(), 0.0};
            }
            return std::pair{(c[2] + std::fma(c[0], fx, c[1] * fy)) / d, (c[5] + std::fma(c[3], fx, c[4] * fy)) / d};
        });
    } else if (t.method == 2) {
        const Quad q = quad_of(c, 1.0 / ow, 1.0 / oh);
        // The byte driver's nearest index of a NaN is 0, and its filtered range test passes a NaN row.
        each(
            0, ow, 0, oh, false,
            [&](std::uint32_t x, std::uint32_t y) {
                auto p = quad_point(q, x + 0.5, y + 0.5, !byte_driver);
                // Done before the range test, so a NaN in one coordinate still samples column or
                // row 0 when the other coordinate is inside.
                if (byte_driver && nearest) {
                    if (std::isnan(p.first)) p.first = 0.0;
                    if (std::isnan(p.second)) p.second = 0.0;
                }
                return p;
            },
            byte_driver && !nearest);
    } else {
        for (std::size_t g = 0; g + 12 <= c.size(); g += 12) {
            const std::int64_t bx0 = saturating_trunc(c[g]), by0 = saturating_trunc(c[g + 1]);
            const std::int64_t bx1 = saturating_trunc(c[g + 2]), by1 = saturating_trunc(c[g + 3]);
            // Skips a cell whose box is empty, reversed or wholly before the origin. What lies
            // past the far edges is caught after clipping.
            if (!(bx0 < bx1 && by0 < by1 && bx1 >= 0 && by1 >= 0)) continue;
            const auto cx0 = static_cast<std::uint32_t>(std::max<std::int64_t>(bx0, 0));
            const auto cy0 = static_cast<std::uint32_t>(std::max<std::int64_t>(by0, 0));
            const auto cx1 = static_cast<std::uint32_t>(std::min<std::int64_t>(bx1, ow));
            const auto cy1 = static_cast<std::uint32_t>(std::min<std::int64_t>(by1, oh));
            if (cx0 >= cx1 || cy0 >= cy1) continue;
            // The scale comes from the box before clipping: with corners at -2 and 8 it is 1/10,
            // although only columns 0 to 7 are written.
            const Quad q = quad_of(c.subspan(g + 4, 8), 1.0 / static_cast<double>(saturating_sub(bx1, bx0)),
                                   1.0 / static_cast<double>(saturating_sub(by1, by0)));
            // With fillcolor_absent set, a later cell marks its outside pixels with 2 even where
            // an earlier cell had sampled; otherwise those pixels keep the earlier sample.
            each(cx0, cx1, cy0, cy1, t.fillcolor_absent, [&](std::uint32_t x, std::uint32_t y) {
                return quad_point(q, x - cx0 + 0.5, y - cy0 + 0.5);
            });
        }
    }
    return {};
}

Result<std::vector<std::uint32_t>> gpu_transform_geometry_record(const P& op, ModeText mode, std::uint32_t sw,
                                                                 std::uint32_t sh) {
    // The zeros matter: gpu_transform_geometry_record_into leaves unsampled pixels as they are.
    std::vector<std::uint32_t> record(ZV_TRY(gpu_transform_geometry_record_words(op, mode, sw, sh)), 0);
    ZV_TRY_VOID(gpu_transform_geometry_record_into(record, op, mode, sw, sh));
    return record;
}

bool gpu_transform_geometry_filtered_is_exact(const P& op, raster::dynamic::DynamicVariant storage, ModeText mode, std::uint32_t sw,
                                              std::uint32_t sh) {
    const auto* t = op.get_if<P::Transform>();
    if (!t || t->method == 0 || gpu_transform_geometry_is_nearest(*t, mode)) return false;
    // Bytes of every layout (straight alpha premultiplied around sampling, as the
    // CPU does), F samples and 16-bit luma samples.
    const std::uint32_t code = execution_mode_code(storage, mode);
    using raster::dynamic::DynamicVariant;
    // Compares places in the variant order, so it holds only while the byte layouts come first and
    // Rgba8 is the last of them.
    const bool bytes = static_cast<std::uint8_t>(storage) <= static_cast<std::uint8_t>(DynamicVariant::ImageRgba8);
    const bool luma16 = storage == DynamicVariant::ImageLuma16 && code == 5;
    // Storage and code have to agree: 16-bit luma passes only with code 5, and byte storage only
    // with a code other than 5 and 7.
    if (!luma16 && (!bytes || code == 5 || code == 7)) return false;
    // The shader runs the CPU's fused binary64 steps in emulation: any fraction,
    // so the record is not needed here (preparation writes it once).
    return gpu_transform_geometry_is_admitted(op, mode, sw, sh);
}

}  // namespace zarvel::compute::pool_gpu
