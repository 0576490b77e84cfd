/*
 * Decides which geometry operations of a batch the device may run with the same result as the CPU,
 * and names a reason for those that must stay on the host. gpu_geometry_host_control_reason walks
 * the operations in order, carrying the size each one leaves to the next, and asks the
 * per-operation predicates about exactness. Filtered resizes are judged last, from verdicts passed
 * in: gpu_batch_float_flags gathers the facts about the input, and gpu_resize_verdicts turns such
 * flags into those verdicts. The remaining functions prove narrower claims about rotations,
 * thumbnails and affine or projective maps, mostly by repeating the coordinate arithmetic and
 * refusing in doubt.
 */
#include "compute/pool_gpu/admission/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ranges>

#include "checked_dims.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_gpu/device/arith.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/admission/exactness.hpp"
#include "compute/pool_gpu/words/params.hpp"
#include "compute/pool_gpu/admission/placement.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using P = pipeline::PipelineOp;
using K = pipeline::PipelineOpKind;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// This is 2^24. It limits the sides of projective maps, where whole numbers up to it are exact in
// f32, and the pixel counts of boxed resizes.
constexpr std::uint64_t PIXELS_MAX = 16'777'216;

bool is_luma16_mode(ModeText mode) { return mode_is_one_of(mode, {"I;16", "I;16L", "I;16B", "I;16N"}); }

bool straight_alpha_storage(DynamicVariant v) { return v == DynamicVariant::ImageLumaA8 || v == DynamicVariant::ImageRgba8; }

// Absent data gives an empty span, so callers test the size before indexing. The span borrows from
// the transform and must not outlive it.
std::span<const double> coefficients(const P::Transform& t) {
    return t.data ? std::span<const double>(*t.data) : std::span<const double>();
}

// Reads four bytes at a time through memcpy, since the byte buffer promises no float alignment. A
// tail shorter than four bytes is ignored.
bool f_image_has_nan(const DynamicImage& image) {
    const auto bytes = image.as_bytes();
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        float f = 0;
        std::memcpy(&f, bytes.data() + i, 4);
        if (std::isnan(f)) return true;
    }
    return false;
}

// Filtered F samples run the emulated fused steps, whose invalid operations give
// +NaN where the processor gives its own sign: the source stays finite and below
// 2^100, so no f32 or binary64 step of the samplers meets an infinity.
bool f_image_is_moderate(const DynamicImage& image) {
    const auto bytes = image.as_bytes();
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        float f = 0;
        std::memcpy(&f, bytes.data() + i, 4);
        // The negated comparison also turns away NaN, for which a plain test for too large a value
        // would be false.
        if (!(std::fabs(f) < 0x1p100f)) return false;
    }
    return true;
}

// The thumbnail's raw reducing factor of one axis, computed in double.
std::uint32_t thumbnail_raw_factor(std::uint32_t size, std::uint32_t target) {
    const double k = std::trunc(double(size) / double(std::min(size, target)) * 0.5);
    return k >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(k);
}

// The first index of [0, n) from which a test holds to the end (n where it never
// does), searched outward from a guess: the cost grows with the logarithm of the
// guess's distance from it.
template <class Holds>
std::uint32_t first_holding(std::uint32_t n, std::uint32_t guess, Holds holds) {
    if (n == 0) return 0;
    const auto test = [&](std::uint64_t i) { return holds(static_cast<std::uint32_t>(i)); };
    // The index lies in [lo, hi]: the test fails below lo and holds from hi on.
    std::uint64_t lo = 0, hi = n, probe = std::min(guess, n - 1);
    if (test(probe)) {
        hi = probe;
        for (std::uint64_t step = 1; lo < hi; step *= 2) {
            probe = hi > step ? hi - step : 0;
            if (!test(probe)) {
                lo = probe + 1;
                break;
            }
            hi = probe;
        }
    } else {
        lo = probe + 1;
        for (std::uint64_t step = 1; lo < hi; step *= 2) {
            // Capping the probe at hi - 1 keeps it a valid index. If the test fails even at n - 1,
            // lo becomes n and the loop ends with the answer for a test that does not hold
            // anywhere.
            probe = std::min(probe + step, hi - 1);
            if (test(probe)) {
                hi = probe;
                break;
            }
            lo = probe + 1;
        }
    }
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (test(mid)) hi = mid;
        else lo = mid + 1;
    }
    return static_cast<std::uint32_t>(lo);
}

// True where a trip through f32 gives the value back unchanged: 0.5 passes, 0.1 does not, and NaN
// and the infinities fail first.
bool f32_representable(double v) { return std::isfinite(v) && double(static_cast<float>(v)) == v; }
bool is_integral(double v) { return std::isfinite(v) && v == std::trunc(v); }

}  // namespace

// A batch is typed when its mode is not simply the name of its byte storage. Storage code 3 with
// "RGBA" is untyped, but with "CMYK" it is typed. Without a mode only the storage decides. The
// test s > 3 must come before the lookup, since OWN has four entries.
bool gpu_mode_is_typed(DynamicVariant storage, ModeText mode) noexcept {
    if (!mode) return storage_code(storage) > storage_code(DynamicVariant::ImageRgba8);
    static constexpr std::array<std::string_view, 4> OWN{"L", "LA", "RGB", "RGBA"};
    const std::uint8_t s = storage_code(storage);
    return s > 3 || *mode != OWN[s];
}

// Accepts only turns by 90, 180 or 270 degrees about the default centre with no shift. The angle
// is first brought into [0, 360), so -90 is judged as 270. A half turn keeps the size, but a
// quarter turn swaps the sides, so it needs a square image or an expanded output. An angle of zero
// is not accepted here.
bool gpu_rotate_has_exact_transpose_lowering(const P& op, ModeText mode, std::uint32_t width,
                                             std::uint32_t height) noexcept {
    const auto* r = op.get_if<P::Rotate>();
    if (!r || r->center || r->translate) return false;
    if (mode && !mode_is_one_of(mode, {"1", "F", "I", "L", "P", "LA", "PA", "RGB", "HSV", "RGBA", "RGBX", "RGBa", "CMYK",
                               "I;16", "YCbCr", "I;16L", "I;16B", "I;16N"})) {
        return false;
    }
    double a = std::fmod(r->angle, 360.0);
    if (a < 0.0) a += 360.0;
    if (std::fabs(a - 180.0) <= RIGHT_ANGLE_EPSILON) return true;
    const bool quarter = std::fabs(a - 90.0) <= RIGHT_ANGLE_EPSILON || std::fabs(a - 270.0) <= RIGHT_ANGLE_EPSILON;
    return quarter && (width == height || r->expand);
}

// Looks for an output pixel whose source position the CPU's edge test accepts and the map's
// rejects. The CPU compares p - 0.5 with -0.5 and the map compares p with 0. For p = -1e-20 the
// subtraction rounds to exactly -0.5, so the first passes and the second fails. True means such a
// pixel exists, and the caller then keeps the rotation on the host.
bool gpu_rotate_samples_below_map_edge(const P::Rotate& op, DynamicVariant storage, ModeText mode,
                                       std::uint32_t width, std::uint32_t height) {
    if (op.filter == 0 || op.nearest_only || !raster::dynamic::is_byte_layout(storage) ||
        mode_is_one_of(mode, {"1", "P", "F", "I"})) {
        return false;
    }
    namespace cpu = pool_cpu::ops::geometry;
    // The CPU's matrix, of the angle brought into [0, 360) as it brings it.
    double angle = std::fmod(op.angle, 360.0);
    if (angle < 0.0) angle += 360.0;
    const cpu::RotationMatrix m = cpu::rotation_matrix(width, height, angle, op.expand, op.center, op.translate);
    if (!std::ranges::all_of(std::array{m.a, m.b, m.c, m.d, m.e, m.f}, [](double v) { return std::isfinite(v); })) {
        return false;  // no map is made of it
    }
    // An output past MAX_PIXELS is refused before any sampling: nothing to search.
    if (std::uint64_t{m.width} * m.height > checked_dims::MAX_PIXELS) return false;
    // Along a row each position only grows or only shrinks (a fused step and a sum,
    // each rounding monotonically), and so it does down a column (a product, then the
    // same two steps), so the positions the two tests judge apart open a run of each
    // line, found by a search. The lines run along the longer side, each search
    // starting where the last two lines' runs put the next: a thin image costs a few
    // searches, a square one a few positions a line.
    const bool rows = m.width >= m.height;
    const std::uint32_t lines = rows ? m.height : m.width, length = rows ? m.width : m.height;
    // Remembers where the last line's run began and how far it moved from the line before, so the
    // next guess continues in a straight line. Starts of 40 and then 43 give a guess of 46.
    struct Run {
        std::int64_t start = 0, shift = 0;
    };
    // Only the first index of the run needs checking. Rising, it is the smallest position the CPU
    // accepts, so if that one is not negative no later one is. Falling, it is the largest position
    // the map rejects, so if the CPU rejects it too, it rejects all that follow. A zero step
    // counts as rising, its run starting at 0 or not at all.
    const auto meets = [&](bool rising, Run& run, auto position) {
        // Rising, the CPU's test holds from the run's start on; falling, the map's fails.
        const auto holds = [&](std::uint32_t i) { return rising ? position(i) - 0.5 >= -0.5 : !(position(i) >= 0.0); };
        // The prediction can fall off either end of the line, hence the clamp. The upper bound is
        // at least 0, because length is the longer side and the loop does not run when both sides
        // are zero.
        const std::int64_t guess = std::clamp<std::int64_t>(run.start + run.shift, 0, length - 1);
        const std::uint32_t i = first_holding(length, static_cast<std::uint32_t>(guess), holds);
        run.shift = i - run.start;
        run.start = i;
        return i != length && (rising ? position(i) < 0.0 : position(i) - 0.5 >= -0.5);
    };
    Run x_run, y_run;
    for (std::uint32_t line = 0; line < lines; ++line) {
        const auto source = [&](std::uint32_t i) {
            return rows ? cpu::rotation_source(m, i, line) : cpu::rotation_source(m, line, i);
        };
        if (meets((rows ? m.a : m.b) >= 0.0, x_run, [&](std::uint32_t i) { return source(i).xin; }) ||
            meets((rows ? m.d : m.e) >= 0.0, y_run, [&](std::uint32_t i) { return source(i).yin; })) {
            return true;
        }
    }
    return false;
}

// Takes the CPU's own fixed-point steps, ordered as x step, y step and origin for the source x,
// then the same for the source y. The callers shift sums of them right by 16 to get a pixel index.
// Nothing is returned when there are fewer than six coefficients or a step needs more than 32
// bits.
std::optional<FixedAffine> gpu_nearest_affine_fixed(const P::Transform& t) {
    const auto c = coefficients(t);
    if (c.size() < 6) return std::nullopt;
    const auto plan = pool_cpu::ops::effects::affine_nearest_fixed_steps({c[0], c[1], c[2], c[3], c[4], c[5]});
    const FixedAffine out{plan.a, plan.b, plan.x0, plan.d, plan.e, plan.y0};
    if (!std::ranges::all_of(out, [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; })) return std::nullopt;
    return out;
}

namespace {

// |origin| + (columns - 1) |step x| + (rows - 1) |step y| below 2^31: no partial sum of the walk overflows.
bool walk_fits_32_bits(const FixedAffine& f, std::uint32_t columns, std::uint32_t rows) {
    const auto reach = [&](std::int64_t step_x, std::int64_t step_y, std::int64_t origin) {
        const __int128 r = __int128(columns - 1) * (step_x < 0 ? -step_x : step_x) +
                           __int128(rows - 1) * (step_y < 0 ? -step_y : step_y) + (origin < 0 ? -origin : origin);
        return r < (__int128(1) << 31);
    };
    return columns != 0 && rows != 0 && reach(f[0], f[1], f[2]) && reach(f[3], f[4], f[5]);
}

}  // namespace

// Returns the fixed steps only where the CPU itself walks in fixed point and the whole walk stays
// within 32 bits. Modes "1" and "P" are admitted with any filter, while the others need filter 0.
std::optional<FixedAffine> gpu_transform_nearest_plan(const P& op, ModeText mode) {
    const auto* t = op.get_if<P::Transform>();
    if (!t || t->method != 0 || (t->filter != 0 && !mode_is_one_of(mode, {"1", "P"}))) return std::nullopt;
    const auto c = coefficients(*t);
    if (c.size() < 6) return std::nullopt;
    // Maps without rotation or shear, or reaching far outside, the CPU samples in floating point.
    if (!pool_cpu::ops::effects::affine_nearest_fixed({c[0], c[1], c[2], c[3], c[4], c[5]}, t->width, t->height)) {
        return std::nullopt;
    }
    const auto fixed = gpu_nearest_affine_fixed(*t);
    if (!fixed || !walk_fits_32_bits(*fixed, t->width, t->height)) return std::nullopt;
    return fixed;
}

// For typed layouts other than F it is enough that the fixed walk exists and fits. For F the walk
// is replayed against the double-precision positions, and a single differing pixel refuses the
// map.
bool gpu_nearest_affine_is_exact(const P& op, DynamicVariant storage, ModeText mode, std::uint32_t width,
                                 std::uint32_t height) {
    const auto* t = op.get_if<P::Transform>();
    if (!t || t->method != 0) return false;
    const std::uint8_t s = storage_code(storage);
    const bool bilevel = mode_is_one_of(mode, {"1", "P"});
    const bool is_f = mode == "F";
    const bool layout = ((is_f || mode == "I" || mode == "CMYK") && s == 3) || (bilevel && s == 0) ||
                        (mode == "PA" && s == 1);
    // The 16-bit family's affine maps reach the device as the perspective maps the
    // rewrites make of them (the CPU samples them so), never through this walk.
    if (!layout || is_luma16_mode(mode)) return false;
    if (t->filter != 0 && !bilevel) return false;
    if (width == 0 || height == 0 || t->width == 0 || t->height == 0) return false;
    // Bounds the cost of the per-pixel comparison below, which runs on the host: at most 2^20
    // output pixels.
    if (is_f && std::uint64_t{t->width} * t->height > 1'048'576) return false;
    const auto c = coefficients(*t);
    if (c.size() < 6 || !std::ranges::all_of(c.first(6), [](double v) { return finite_in_f32(v); })) return false;
    const auto fixed = gpu_nearest_affine_fixed(*t);
    if (!fixed || !walk_fits_32_bits(*fixed, t->width, t->height)) return false;
    const auto [A, B, Cc, D, E, F] = *fixed;
    if (!is_f) return true;
    // F samples by truncating the double-precision position: every pixel is compared.
    const double a = c[0], b = c[1], cc = c[2], d = c[3], e = c[4], f = c[5];
    const auto source_index = [](double p, std::uint32_t size) -> std::int64_t {
        if (!std::isfinite(p) || p < 0.0 || p >= double(size)) return -1;
        return static_cast<std::int64_t>(p);
    };
    for (std::uint32_t y = 0; y < t->height; ++y) {
        for (std::uint32_t x = 0; x < t->width; ++x) {
            const std::int64_t rx = source_index(cc + b * (y + 0.5) + a * (x + 0.5), width);
            const std::int64_t ry = source_index(f + e * (y + 0.5) + d * (x + 0.5), height);
            const bool ref_inside = rx >= 0 && ry >= 0;
            // The right shift rounds downwards, so a position just below zero becomes -1 and
            // counts as outside; a division would truncate it to pixel 0.
            const std::int64_t fx = (Cc + B * y + A * std::int64_t{x}) >> 16;
            const std::int64_t fy = (F + E * y + D * std::int64_t{x}) >> 16;
            const bool fix_inside = fx >= 0 && fy >= 0 && fx < width && fy < height;
            // Two positions that are both outside agree whatever their indices, as both give fill.
            // Inside, the indices must match on both axes.
            if (ref_inside != fix_inside || (ref_inside && (rx != fx || ry != fy))) return false;
        }
    }
    return true;
}

// True means the host must do the work. Apart from the modes settled earlier, the reducing factors
// must divide the sides evenly: 1000 x 600 to 100 x 100 has factors 5 and 3 and passes, while a
// width of 1001 leaves a remainder and goes to the host.
bool gpu_thumbnail_requires_exact_host_control(const P& op, std::uint32_t width, std::uint32_t height,
                                               const DynamicImage& image, ModeText mode) {
    const auto* t = op.get_if<P::Thumbnail>();
    if (!t) return false;
    if (width == 0 || height == 0 || t->width == 0 || t->height == 0) return true;
    if (mode_is_one_of(mode, {"1", "P"})) return false;
    const std::uint32_t rx = thumbnail_raw_factor(width, t->width), ry = thumbnail_raw_factor(height, t->height);
    const std::uint32_t kx = std::max<std::uint32_t>(rx, 1), ky = std::max<std::uint32_t>(ry, 1);
    const bool straight = straight_alpha_storage(image.variant()) && !mode_is_one_of(mode, {"CMYK", "RGBa", "RGBX", "F", "I"});
    if (mode == "F") {
        // Either both factors are 0, or neither exceeds 1 and at least one is 1. In both cases no
        // reduction takes place, so the F constant proof is not needed.
        if ((rx == 0 && ry == 0) || (rx | ry) == 1) return false;
        return !gpu_f_thumbnail_constant_is_exact(op, width, height, image);
    }
    if (straight || mode == "I") return mode == "I";
    if (kx == 1 && ky == 1) return false;
    return width % kx != 0 || height % ky != 0;
}

// Admits projective maps whose source positions come out exact in f32: either all output pixels
// read one point, or the output rectangle is moved, flipped or turned onto the pixel grid without
// scaling. Any other map is refused, even if it might happen to agree.
bool gpu_projective_uniform_is_exact(const P& op, ModeText mode, std::uint32_t width, std::uint32_t height) {
    const auto* t = op.get_if<P::Transform>();
    if (!t || t->method == 0 || t->method > 3) return false;
    const bool nearest_mode = !mode || mode_is_one_of(mode, {"1", "L", "P", "LA", "PA", "RGB", "HSV", "RGBA", "RGBX", "RGBa",
                                                     "CMYK", "YCbCr"});
    const bool bilinear_mode = !mode || mode_is_one_of(mode, {"L", "LA", "PA", "RGB", "HSV", "RGBA", "RGBX", "RGBa", "CMYK",
                                                      "YCbCr"});
    const bool bicubic_mode = bilinear_mode && !mode_is_one_of(mode, {"LA", "RGBA"});
    const std::uint8_t filter = t->filter;
    if (filter == 0 ? !nearest_mode : filter == 1 ? !bilinear_mode : !bicubic_mode) return false;
    if (width > PIXELS_MAX || height > PIXELS_MAX || t->width > PIXELS_MAX || t->height > PIXELS_MAX) return false;
    if (t->width == 0 || std::uint64_t{t->width} * t->height > 1'048'576) return false;
    const auto c = coefficients(*t);
    const double out_w = t->width, out_h = t->height;
    // A constant point on the sample grid of the filter.
    const auto constant_point = [&](double x, double y) {
        if (!f32_representable(x) || !f32_representable(y)) return false;
        if (filter == 0) return true;
        const double grid = filter == 1 ? 16.0 : 4.0, lo = filter == 1 ? 1.0 : 2.0, extra = filter == 1 ? 0.0 : 1.0;
        const auto axis = [&](double v, std::uint32_t size) {
            return is_integral(v * grid) && v >= lo && v + extra < double(size) && f32_representable(v - 0.5);
        };
        return axis(x, width) && axis(y, height);
    };
    // The output rectangle moved by an integral offset; filtered maps sample pixel centres.
    const auto relocation = [&](double x0, double y0) {
        if (!f32_representable(x0) || !f32_representable(y0)) return false;
        return filter == 0 ? is_integral(x0) && is_integral(y0) : is_integral(x0 - 0.5) && is_integral(y0 - 0.5);
    };
    // The corners go round the rectangle, starting down the output's left side. For a 4 x 2 output
    // at (10, 5), direct expects 10,5, 10,7, 14,7, 14,5. Swapped exchanges the axes and expects
    // 10,5, 12,5, 12,9, 10,9.
    const auto quad_relocation = [&](std::span<const double> q) {
        const double x0 = q[0], y0 = q[1];
        const bool direct = q[2] == x0 && q[3] == y0 + out_h && q[4] == x0 + out_w && q[5] == y0 + out_h &&
                            q[6] == x0 + out_w && q[7] == y0;
        const bool swapped = q[2] == x0 + out_h && q[3] == y0 && q[4] == x0 + out_h && q[5] == y0 + out_w &&
                             q[6] == x0 && q[7] == y0 + out_w;
        return (direct || swapped) && relocation(x0, y0);
    };
    const auto quad_constant = [&](std::span<const double> q) {
        return q[2] == q[0] && q[4] == q[0] && q[6] == q[0] && q[3] == q[1] && q[5] == q[1] && q[7] == q[1] &&
               constant_point(q[0], q[1]);
    };
    switch (t->method) {
        case 1: {
            // With c[6] and c[7] zero the perspective divisor is constant, so the map is affine.
            // Unit steps on one pair of axes then leave only shifts, flips and quarter turns.
            if (c.size() < 8 || c[6] != 0.0 || c[7] != 0.0 || !std::isfinite(c[2]) || !std::isfinite(c[5])) return false;
            const auto unit = [](double v) { return v == 1.0 || v == -1.0; };
            const bool axes = c[1] == 0.0 && c[3] == 0.0 && unit(c[0]) && unit(c[4]);
            const bool swapped = c[0] == 0.0 && c[4] == 0.0 && unit(c[1]) && unit(c[3]);
            if (!axes && !swapped) return false;
            return filter == 0 ? is_integral(c[2]) && is_integral(c[5]) && f32_representable(c[2]) &&
                                     f32_representable(c[5])
                               : relocation(c[2], c[5]);
        }
        case 2: return c.size() >= 8 && (quad_constant(c.first(8)) || quad_relocation(c.first(8)));
        default: {
            // One cell covering the whole output.
            if (c.size() != 12 || c[0] != 0.0 || c[1] != 0.0 || c[2] != out_w || c[3] != out_h) return false;
            return quad_constant(c.subspan(4, 8)) || quad_relocation(c.subspan(4, 8));
        }
    }
}

// Adds to the uniform proof that the mode and the storage match, for instance "CMYK" only on
// storage code 3. Without a mode, storage codes up to 3 pass.
bool gpu_projective_nearest_is_exact(const P& op, DynamicVariant storage, ModeText mode, std::uint32_t width,
                                     std::uint32_t height) {
    const auto* t = op.get_if<P::Transform>();
    if (!t || t->filter != 0) return false;
    const std::uint8_t s = storage_code(storage);
    const bool layout = !mode ? s <= 3
                              : (mode_is_one_of(mode, {"1", "L", "P"}) && s == 0) || (mode_is_one_of(mode, {"LA", "PA"}) && s == 1) ||
                                    (mode_is_one_of(mode, {"RGB", "HSV", "YCbCr"}) && s == 2) ||
                                    (mode_is_one_of(mode, {"RGBA", "RGBX", "RGBa", "CMYK"}) && s == 3);
    return layout && gpu_projective_uniform_is_exact(op, mode, width, height);
}

// True when the whole output maps outside the source, so only fill is written and sampling
// differences cannot show. For a source 100 wide, an unscaled map shifted by 200 starts at 200.5,
// beyond 102, and qualifies.
bool gpu_transform_all_fill_is_exact(const P& op, std::uint32_t width, std::uint32_t height) {
    const auto* t = op.get_if<P::Transform>();
    if (!t || t->method != 0 || t->width == 0 || t->height == 0) return false;
    const auto c = coefficients(*t);
    if (c.size() < 6 || !std::ranges::all_of(c.first(6), [](double v) { return std::isfinite(v); })) return false;
    // The map is affine, so its extremes over the output are at the corner pixel centres.
    double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    for (const double x : {0.5, t->width - 0.5}) {
        for (const double y : {0.5, t->height - 0.5}) {
            const double sx = c[2] + c[0] * x + c[1] * y, sy = c[5] + c[3] * x + c[4] * y;
            min_x = std::min(min_x, sx), max_x = std::max(max_x, sx);
            min_y = std::min(min_y, sy), max_y = std::max(max_y, sy);
        }
    }
    // Two pixels of margin cover every sampler's rounding and support.
    return max_x < -2.0 || max_y < -2.0 || min_x > double(width) + 2.0 || min_y > double(height) + 2.0;
}

// Returns default flags, which prove nothing, unless the batch has a filtered resize or a pad and
// its mode is typed.
FloatFlags gpu_batch_float_flags(std::span<const P> ops, const DynamicImage& image, ModeText mode) {
    const bool resamples = std::ranges::any_of(ops, [](const P& op) {
        const auto* r = op.get_if<P::Resize>();
        return (r && r->filter != 0) || op.kind() == K::Pad;
    });
    if (!resamples || !gpu_mode_is_typed(image.variant(), mode)) return {};
    return gpu_float_flags(ops, image, mode);
}

GeometryVerdicts gpu_resize_verdicts(const FloatFlags& f, std::span<const P> ops, const DynamicImage& image,
                                     ModeText mode) {
    GeometryVerdicts v;
    if (mode == "F") {
        v.float_resize_proven = f.float_constant_bits || f.float_box_upscale_copy || f.float_same_size_identity ||
                                f.float_box_halving || f.float_integer_exact || f.wide_resize_f64_exact ||
                                f.float_resize_ordered_bounded;
    }
    v.int_resize_proven = mode == "I" && f.wide_resize_f64_exact;
    v.luma16_resize_proven = is_luma16_mode(mode) && f.wide_resize_f64_exact;
    const auto* r = ops.size() == 1 ? ops[0].get_if<P::Resize>() : nullptr;
    if (!r || r->filter == 0) return v;
    const Dims in{image.width(), image.height()}, out{r->width, r->height};
    // Tiles bound every dispatch's taps themselves; one dispatch per window must fit the device's loops.
    const bool tiles = mode == "F" && (f.wide_resize_f64_exact || f.float_resize_ordered_bounded) &&
                       gpu_f_resize_needs_tiles(*r, in.first, in.second);
    const std::uint32_t code = execution_mode_code(image.variant(), mode);
    if (!tiles && !gpu_typed_resize_fits_loops(gpu_filtered_resize_marker(f, code, mode, r->filter, in, out), code,
                                               r->filter, in, out)) {
        // Dropping every verdict, not just the failed one, makes the later check send a typed
        // filtered resize to the host. Only a batch of one filtered resize gets this loop check;
        // longer batches keep their verdicts.
        return {};
    }
    return v;
}

// Returns the first reason found, or nothing when no check objects. The order matters: geometric
// reasons of any operation win over the unproven typed resizes, which are looked at only after the
// walk.
std::optional<std::string_view> gpu_geometry_host_control_reason(std::span<const P> ops, const DynamicImage& image,
                                                                 ModeText mode, const GeometryVerdicts& verdicts) {
    namespace R = geometry_reason;
    const DynamicVariant storage = image.variant();
    const bool typed = gpu_mode_is_typed(storage, mode);
    const bool typed_numeric = mode_is_one_of(mode, {"I", "F", "I;16", "I;16L", "I;16B", "I;16N"});
    std::uint32_t w = image.width(), h = image.height();
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const P& op = ops[i];
        bool marked = false;
        switch (op.kind()) {
            case K::ResizeBox: {
                const auto& r = *op.get_if<P::ResizeBox>();
                const float x0 = static_cast<float>(r.left), y0 = static_cast<float>(r.upper);
                const float x1 = static_cast<float>(r.right), y1 = static_cast<float>(r.lower);
                // The value -2^-150 lies halfway between zero and the smallest f32, and rounds to
                // negative zero. The bound thus compares as zero, and an edge that is negative
                // only by so little rounds to it and passes.
                const float lowest = static_cast<float>(-0x1p-150);
                // The edges are compared after rounding to f32, so a right edge of 100.0000001 on
                // a width of 100 is still inside. The negated form also refuses NaN edges.
                if (!(x0 >= lowest && y0 >= lowest && x1 <= static_cast<float>(w) && y1 <= static_cast<float>(h) &&
                      x1 >= x0 && y1 >= y0)) {
                    return R::BOXED_BOUNDS;
                }
                if (w == 0 || h == 0 || r.width == 0 || r.height == 0 || std::uint64_t{w} * h > PIXELS_MAX ||
                    std::uint64_t{r.width} * r.height > PIXELS_MAX) {
                    return R::BOXED_TABLES;
                }
                // A pass beyond the working set is the dimension rung's to refuse, before
                // any of its tables (as long as its output side) is built.
                const std::optional<OpFootprint> footprint = gpu_op_footprint(op, w, h, mode);
                if (footprint && footprint->pixels <= GPU_BATCH_CAPACITY_MAX) {
                    const auto [tx, ty] = gpu_resize_boxed_coefficients(w, h, r.width, r.height,
                                                                        {r.left, r.upper, r.right, r.lower}, r.filter);
                    if (!tx || !ty || !resize_coeff_word_count(*tx) || !resize_coeff_word_count(*ty)) {
                        return R::BOXED_TABLES;
                    }
                }
                if (r.filter != 0) {
                    const bool full_width = r.width == w && r.left == 0.0 && r.right == double(w);
                    // Applies to sources more than 100 times as tall as wide that shrink in
                    // height. A 10 x 1200 source resized to a height of 600 qualifies, as 1000 <
                    // 1200. A box that keeps the full width is exempt, having no horizontal change
                    // whose order against the vertical one could matter.
                    if (sat_mul(w, 100) < h && r.height < h && !full_width) return R::BOXED_VERTICAL_FIRST;
                    if (typed_numeric) return R::BOXED_TYPED;
                    if (straight_alpha_storage(storage) && !mode_is_one_of(mode, {"La", "PA", "RGBa", "CMYK", "RGBX"})) {
                        return R::BOXED_STRAIGHT_ALPHA;
                    }
                }
                break;
            }
            case K::Fit: {
                const auto& f = *op.get_if<P::Fit>();
                const bool f_crop = mode == "F" && f.filter == 0 && f.width <= w && h >= f.height;
                if (!mode_is_one_of(mode, {"L", "P", "PA", "RGB", "RGBX", "RGBa", "CMYK"}) && !f_crop) return R::FIT;
                break;
            }
            case K::Resize: {
                const auto& r = *op.get_if<P::Resize>();
                if (mode == "F" && r.height < h && sat_mul(w, 100) < h && r.width != w) return R::F_RESIZE_VERTICAL_FIRST;
                break;
            }
            case K::Transform: {
                const auto& t = *op.get_if<P::Transform>();
                const bool words = t.method != 0 && gpu_transform_geometry_is_admitted(op, mode, w, h);
                const bool projective = gpu_projective_nearest_is_exact(op, storage, mode, w, h);
                // Untyped projective maps need one of the two proofs, or they are refused after
                // the switch. Typed maps, affine ones included, must also pass the stricter tests
                // below.
                marked = t.method != 0 && !words && !projective;
                if (typed) {
                    const bool affine_exact = gpu_nearest_affine_is_exact(op, storage, mode, w, h);
                    if (!affine_exact && !words && !projective && !gpu_transform_all_fill_is_exact(op, w, h)) {
                        return marked ? R::TRANSFORM_PROJECTIVE : R::TRANSFORM_TYPED;
                    }
                    // The geometry route follows the device's NaN rules, the CPU its own: an F
                    // source with a NaN stays on the host. Only the batch's input is known here.
                    const bool filtered = !gpu_transform_geometry_is_nearest(t, mode);
                    if (mode == "F" && words && !affine_exact && !projective &&
                        (i != 0 || (filtered ? !f_image_is_moderate(image) : f_image_has_nan(image)))) {
                        return R::TRANSFORM_TYPED;
                    }
                    marked = false;
                }
                break;
            }
            case K::Thumbnail:
                marked = gpu_thumbnail_requires_exact_host_control(op, w, h, image, mode);
                break;
            case K::Rotate:
                if (gpu_rotate_samples_below_map_edge(*op.get_if<P::Rotate>(), storage, mode, w, h)) {
                    return R::ROTATE_EDGE;
                }
                if (typed) return R::ROTATE_TYPED;
                break;
            default: break;
        }
        if (marked) return op.kind() == K::Thumbnail ? R::THUMBNAIL : R::TRANSFORM_PROJECTIVE;
        // Later operations are judged at the size this one produces. If no size is returned, the
        // current one is kept.
        if (const auto d = op_output_dims(op, w, h)) std::tie(w, h) = *d;
    }
    for (const P& op : ops) {
        const auto* r = op.get_if<P::Resize>();
        if (!r || r->filter == 0) continue;
        if (is_luma16_mode(mode) && !verdicts.luma16_resize_proven) return R::RESIZE_TYPED;
        if (mode == "F" && !verdicts.float_resize_proven) return R::RESIZE_TYPED;
        if (mode == "I" && !verdicts.int_resize_proven) return R::RESIZE_TYPED;
    }
    return std::nullopt;
}

}  // namespace zarvel::compute::pool_gpu
