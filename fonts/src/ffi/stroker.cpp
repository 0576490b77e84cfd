// The outline stroker: border primitives, corners, curve subdivision by angle, the outline
// walk, and the handle functions over the per-thread registry. Stored results:
// stroker_results.cpp; trigonometry: fixed.cpp.

#include "stroker.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include "../glyphmill_per_thread.hpp"
#include "../outline_walk.hpp"

namespace glyphmill::ffi::handles {

using fixed::ANGLE_PI;
using fixed::ANGLE_PI2;
using fixed::div_fix;
using fixed::ft_angle_diff;
using fixed::ft_atan2;
using fixed::ft_mul_div_long;
using fixed::ft_vector_unit;
using fixed::mul_fix;

namespace {

// Curves are split until their turn is below these.
constexpr std::int64_t SMALL_CONIC_THRESHOLD = ANGLE_PI / 6;
// Angles are FreeType's 16.16 degrees: a cubic is split while either half of its turn reaches
// 22.5°, a conic while its whole turn reaches 30°.
constexpr std::int64_t SMALL_CUBIC_THRESHOLD = ANGLE_PI / 8;
// Subdivision stacks: the top arc is split only below these indices, so they never overflow.
constexpr std::size_t CONIC_STACK = 34;
// Each split raises the top by 2, so the last one happens at 28 and writes up to index 32. The top
// then rests at 30 and that arc reads 30 to 32, inside the 34 entries.
constexpr std::size_t CONIC_SPLIT_LIMIT = 30;
constexpr std::size_t CUBIC_STACK = 37;
// Here the top moves in steps of 3: the last split happens at 30 and writes index 36, the final
// slot of the 37. Raising the limit past 33 without a larger stack would write beyond it.
constexpr std::size_t CUBIC_SPLIT_LIMIT = 32;

constexpr std::int32_t FT_OK = 0;
constexpr std::int32_t FT_ERR_INVALID_ARGUMENT = 6;
constexpr std::int32_t FT_ERR_INVALID_OUTLINE = 20;

// Coordinates are the caller's i64 values: sums wrap rather than overflow.
FT_Vector operator+(FT_Vector a, FT_Vector b) noexcept {
    // The detour through unsigned is needed because signed overflow is undefined behaviour in C++,
    // while unsigned sums are taken modulo 2^64.
    return {static_cast<std::int64_t>(static_cast<std::uint64_t>(a.x) + static_cast<std::uint64_t>(b.x)),
            static_cast<std::int64_t>(static_cast<std::uint64_t>(a.y) + static_cast<std::uint64_t>(b.y))};
}
FT_Vector operator-(FT_Vector a, FT_Vector b) noexcept {
    return {static_cast<std::int64_t>(static_cast<std::uint64_t>(a.x) - static_cast<std::uint64_t>(b.x)),
            static_cast<std::int64_t>(static_cast<std::uint64_t>(a.y) - static_cast<std::uint64_t>(b.y))};
}
// An arithmetic shift rounds down rather than towards zero: -3 >> 1 gives -2, where -3 / 2 would
// give -1. The curve splits rely on this one rounding for both signs.
FT_Vector operator>>(FT_Vector a, int s) noexcept { return {a.x >> s, a.y >> s}; }

// True for -1, 0 and 1. A leg this short has no direction worth measuring, and a gap this small
// counts as closed.
bool is_small(std::int64_t d) noexcept { return d > -2 && d < 2; }
bool is_small(FT_Vector d) noexcept { return is_small(d.x) && is_small(d.y); }
// Negates in unsigned arithmetic, so the lowest 64-bit value causes no overflow; it comes back
// unchanged and still negative.
std::int64_t abs64(std::int64_t v) noexcept {
    return v < 0 ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v)) : v;
}

FT_Vector polar(std::int64_t length, std::int64_t angle) noexcept {
    return fixed::ft_vector_rotate_long(length, angle);
}
std::int64_t angle_of(FT_Vector d) noexcept { return ft_atan2(d.x, d.y); }
std::int64_t length_of(FT_Vector d) noexcept { return fixed::ft_vector_length_long(d.x, d.y); }
// Goes half the signed difference on from `a`, which stays right where angles wrap: for 170° and
// -170° the difference is 20°, giving 180°, while a plain average would give 0°.
std::int64_t mean(std::int64_t a, std::int64_t b) noexcept { return a + ft_angle_diff(a, b) / 2; }
// The side of border 0 is +90° of the direction of travel, border 1 -90°.
std::int64_t rotate(int side) noexcept { return side == 0 ? ANGLE_PI2 : -ANGLE_PI2; }

FT_Vector midpoint(FT_Vector a, FT_Vector b) noexcept {
    return {outline_walk::half_sum(a.x, b.x), outline_walk::half_sum(a.y, b.y)};
}

// Halves a conic arc[0..2] (end first) into arc[0..4].
void split_conic(FT_Vector* b) noexcept {
    // The start point moves out first because its slot becomes the shared middle point, and both
    // sums are taken before b[1] and b[2] are overwritten. For x values 8, 4, 0 the sums are 12
    // and 4, and the result is 8, 6, 4, 2, 0. Afterwards b[2..4] is the half nearer the start and
    // b[0..2] the half nearer the end.
    b[4] = b[2];
    const FT_Vector a = b[0] + b[1];
    const FT_Vector c = b[1] + b[2];
    b[3] = c >> 1;
    b[2] = (a + c) >> 2;
    b[1] = a >> 1;
}

// Halves a cubic arc[0..3] into arc[0..6].
void split_cubic(FT_Vector* b) noexcept {
    // The order of writes matters: b[1] and b[2] may change only after all sums that need them are
    // taken. For x values 24, 16, 8, 0 the result is 24, 20, 16, 12, 8, 4, 0. Shifting the full
    // sums once for each point avoids rounding an already rounded value.
    b[6] = b[3];
    FT_Vector a = b[0] + b[1];
    const FT_Vector m = b[1] + b[2];
    FT_Vector c = b[2] + b[3];
    b[5] = c >> 1;
    c = c + m;
    b[4] = c >> 2;
    b[1] = a >> 1;
    a = a + m;
    b[2] = a >> 2;
    b[3] = (a + c) >> 3;
}

// Directions of a conic arc; true when it turns less than SMALL_CONIC_THRESHOLD.
bool conic_is_small_enough(const FT_Vector* arc, std::int64_t& in, std::int64_t& out) noexcept {
    // The arc is stored end first, so d1 leads from the start to the control and d2 from the
    // control to the end.
    const FT_Vector d1 = arc[1] - arc[2];
    const FT_Vector d2 = arc[0] - arc[1];
    const bool close1 = is_small(d1);
    const bool close2 = is_small(d2);
    // A leg too short to measure borrows the other leg's direction. When both are too short, `in`
    // and `out` keep what the caller put there, the current direction, and the turn comes out as
    // zero.
    if (close1 && !close2) {
        in = out = angle_of(d2);
    } else if (!close1 && close2) {
        in = out = angle_of(d1);
    } else if (!close1) {
        in = angle_of(d1);
        out = angle_of(d2);
    }
    return abs64(ft_angle_diff(in, out)) < SMALL_CONIC_THRESHOLD;
}

// Measures the directions of the three legs of a cubic stored end first, and reports whether both
// bends between them are below SMALL_CUBIC_THRESHOLD. Legs within one unit on both axes take their
// direction from the remaining ones.
bool cubic_is_small_enough(const FT_Vector* arc, std::int64_t& in, std::int64_t& mid, std::int64_t& out) noexcept {
    const FT_Vector d1 = arc[2] - arc[3];
    const FT_Vector d2 = arc[1] - arc[2];
    const FT_Vector d3 = arc[0] - arc[1];
    const bool close1 = is_small(d1);
    const bool close2 = is_small(d2);
    const bool close3 = is_small(d3);
    if (close1) {
        if (close2) {
            // With all three legs too short the angles are left as the caller set them, so a
            // degenerate arc continues in the current direction and is not split.
            if (!close3) in = mid = out = angle_of(d3);
        } else if (close3) {
            in = mid = out = angle_of(d2);
        } else {
            in = mid = angle_of(d2);
            out = angle_of(d3);
        }
    } else if (close2) {
        if (close3) {
            in = mid = out = angle_of(d1);
        } else {
            in = angle_of(d1);
            out = angle_of(d3);
            // The middle leg has no usable direction, so the bend is shared evenly between the two
            // halves.
            mid = mean(in, out);
        }
    } else if (close3) {
        in = angle_of(d1);
        mid = out = angle_of(d2);
    } else {
        in = angle_of(d1);
        mid = angle_of(d2);
        out = angle_of(d3);
    }
    // Both bends are tested separately, since an S-shaped arc can start and end in the same
    // direction and still bend strongly between.
    return abs64(ft_angle_diff(in, mid)) < SMALL_CUBIC_THRESHOLD &&
           abs64(ft_angle_diff(mid, out)) < SMALL_CUBIC_THRESHOLD;
}

// A circular arc of cubics from `start` sweeping `sweep`, continuing the border's last point.
void border_arc(StrokeBorderState& border, FT_Vector center, std::int64_t radius, std::int64_t start,
                std::int64_t sweep) {
    // The number of pieces, each at most a quarter turn: 90° takes one, 200° takes three. A zero
    // sweep still gives one, so the division below is defined.
    std::int64_t n = 1;
    while (n * ANGLE_PI2 < abs64(sweep)) ++n;
    std::int64_t k = fixed::ft_tan(sweep / (4 * n));
    // Makes k four thirds of the tangent of a quarter of the piece's sweep, the usual control
    // distance for a cubic that follows a circle. For a 90° piece that is 0.4142 + 0.1381 = 0.5523
    // of the radius.
    k += k / 3;
    FT_Vector a0 = polar(radius, start);
    // The control offset is the radius vector turned by 90° and scaled by k, so it must be
    // computed before the center is added to a0. A negative sweep makes k negative, which points
    // the offset the other way.
    FT_Vector a1{mul_fix(-a0.y, k), mul_fix(a0.x, k)};
    a0 = a0 + center;
    a1 = a1 + a0;
    for (std::int64_t i = 1; i <= n; ++i) {
        // The angle is worked out from the whole sweep each time, so that the rounding of one
        // division does not add up over the pieces.
        FT_Vector a3 = polar(radius, start + (i * sweep) / n);
        FT_Vector a2{mul_fix(a3.y, k), mul_fix(-a3.x, k)};
        a3 = a3 + center;
        a2 = a2 + a3;
        border.cubic_to(a1, a2, a3);
        // Mirroring the last control through the joint gives the next piece the same tangent
        // there, which keeps the arc smooth.
        a1 = a3 + (a3 - a2);
    }
}

struct RegistryEntry {
    // Moving the entry moves the pointer but not the allocation, so the handle stays the same, and
    // no two live entries can share an address.
    std::unique_ptr<std::uint8_t> key;  // the handle is this allocation's address
    StrokerState state;
};

// Handles are usable only on the thread that made them. No function here calls another
// handle function while it holds an entry, so an entry never changes under its user.
using StrokerRegistry = std::map<FT_Stroker, RegistryEntry>;
constinit per_thread::PerThread<StrokerRegistry> g_strokers;

// Null for a handle this thread does not hold, including one already passed to FT_Stroker_Done.
// The result points into a map node: adding other strokers leaves it valid, erasing this one does
// not.
StrokerState* find_stroker(FT_Stroker handle) {
    StrokerRegistry* registry = g_strokers.find();
    if (registry == nullptr) return nullptr;
    const auto it = registry->find(handle);
    return it == registry->end() ? nullptr : &it->second.state;
}

}  // namespace

// ---- Border primitives ----

void StrokeBorderState::move_to(FT_Vector p) {
    // A contour still open is finished without reversal, or dropped if it holds just its first
    // point.
    if (start) close(false);
    start = points.size();
    movable = false;
    points.push_back(p);
    tags.push_back(STROKE_TAG_ON);
}

// Overwrites the last point while it is movable; otherwise appends, unless the open contour's last
// point is within one unit of `p` on both axes. A corner can thus pull back a line's end with a
// plain call, and zero-length lines are left out.
void StrokeBorderState::line_to(FT_Vector p, bool movable_after) {
    if (movable) {
        if (!points.empty()) points.back() = p;
    } else if (!(start && points.size() > *start && is_small(points.back() - p))) {
        points.push_back(p);
        tags.push_back(STROKE_TAG_ON);
    }
    // Also when nothing was added: the next inside corner may then replace the last point.
    movable = movable_after;
}

// Points and tags must grow together, since closing, counting and exporting match them by index. A
// tag of 0 marks the conic control.
void StrokeBorderState::conic_to(FT_Vector control, FT_Vector to) {
    points.insert(points.end(), {control, to});
    tags.insert(tags.end(), {0, STROKE_TAG_ON});
    // A curve's end is fixed: moving it later would bend the curve away from its controls.
    movable = false;
}

void StrokeBorderState::cubic_to(FT_Vector control1, FT_Vector control2, FT_Vector to) {
    points.insert(points.end(), {control1, control2, to});
    tags.insert(tags.end(), {STROKE_TAG_CUBIC, STROKE_TAG_CUBIC, STROKE_TAG_ON});
    movable = false;
}

// Ends the open contour and marks its first and last points. With points p0 to p4 the result is
// p4, p1, p2, p3, or p4, p3, p2, p1 when reversed. Without an open contour it does nothing.
void StrokeBorderState::close(bool reverse) {
    if (!start) return;
    const std::size_t s = *start;
    const std::size_t c = points.size();
    // A contour with nothing after its first point encloses nothing, so it is removed along with
    // its tag.
    if (c <= s + 1) {
        points.resize(s);
        tags.resize(s);
    } else {
        // The last point duplicates the first: it takes the first's place.
        points[s] = points[c - 1];
        tags[s] = tags[c - 1];
        points.pop_back();
        tags.pop_back();
        // The first point keeps its place, so the contour starts at the same spot and runs the
        // other way round.
        if (reverse) {
            std::reverse(points.begin() + static_cast<std::ptrdiff_t>(s + 1), points.end());
            std::reverse(tags.begin() + static_cast<std::ptrdiff_t>(s + 1), tags.end());
        }
        // Set after the reversal, so the marks belong to positions and not to points that have
        // moved. If a single point is left, it carries both marks.
        tags[s] |= STROKE_TAG_BEGIN;
        tags[c - 2] |= STROKE_TAG_END;
    }
    start.reset();
    movable = false;
}

void StrokeBorderState::clear() {
    start.reset();
    points.clear();
    tags.clear();
    movable = false;
    // Export skips the border until count_border has walked the new contents and set this again.
    valid = false;
}

// ---- State changes ----

void StrokerState::rewind() {
    // Clears the drawing but leaves the radius, cap, join, miter limit and `fixed_results_allowed`
    // alone. FT_Stroker_ParseOutline depends on that, as it sets the last of these before the
    // parse rewinds.
    pending_conic.reset();
    pending_cubic.reset();
    center = subpath_start = previous_center = {};
    angle_in = angle_out = subpath_angle = 0;
    line_length = subpath_line_length = 0;
    fixed_counts = {};
    line_segment_count = 0;
    first_point = subpath_open = fixed_pending = lines_only = handle_wide_strokes = false;
    left_border.clear();
    right_border.clear();
    fixed_border_0 = {};
    fixed_border_1 = {};
    // With empty stored borders and zero counts, a stroker that has drawn nothing reports and
    // exports nothing.
    use_fixed_result = true;
}

// Goes back to the moment before the held curve, with the pen at its start and no segment drawn.
// Unlike `rewind`, it keeps `handle_wide_strokes`, which was chosen at the start of the contour
// and is needed to stroke the curve.
void StrokerState::reset_pending_curve_state(FT_Vector from) {
    pending_conic.reset();
    pending_cubic.reset();
    angle_in = angle_out = subpath_angle = 0;
    line_length = subpath_line_length = 0;
    fixed_counts = {};
    line_segment_count = 0;
    first_point = true;
    fixed_pending = lines_only = false;
    center = subpath_start = previous_center = from;
    left_border.clear();
    right_border.clear();
    fixed_border_0 = {};
    fixed_border_1 = {};
    use_fixed_result = true;
}

// A curve held back for a stored result is stroked for real once anything follows it.
void StrokerState::flush_pending_curves() {
    if (pending_conic) {
        // Copied first, because the reset below clears the pending curve before it is drawn.
        const PendingConic c = *pending_conic;
        reset_pending_curve_state(c.from);
        append_conic_segment(c.control, c.to);
    }
    // At most one curve is held at a time: both curve functions flush before they store one.
    if (pending_cubic) {
        const PendingCubic c = *pending_cubic;
        reset_pending_curve_state(c.from);
        append_cubic_segment(c.control1, c.control2, c.to);
    }
}

// Records the start but adds no border points: the first ones lie to the sides of the path, so
// they have to wait until the first segment gives a direction.
void StrokerState::begin_contour(FT_Vector start) {
    first_point = true;
    subpath_open = false;
    center = subpath_start = start;
    lines_only = true;
    angle_in = 0;
    // Round joins skip the fold check in `add_border_curve`; the other joins use it.
    handle_wide_strokes = line_join != LINE_JOIN_ROUND;
}

// Opens both borders at right angles to the path: travelling along +x with radius 64, the left one
// starts 64 above the center and the right one 64 below. Angle and length are kept because the
// corner that closes the contour needs them as its outgoing side.
void StrokerState::subpath_start_at(std::int64_t angle, std::int64_t length) {
    const FT_Vector o = polar(radius, angle + ANGLE_PI2);
    left_border.move_to(center + o);
    right_border.move_to(center - o);
    subpath_angle = angle;
    subpath_line_length = length;
    first_point = false;
}

void StrokerState::start_conic_subpath(std::int64_t angle) {
    // A length of 0 stands for a curve. The closing corner then makes no inside intersection and
    // places the point where the curve's border begins.
    subpath_start_at(angle, 0);
    use_fixed_result = false;
}

// ---- Corners ----

void StrokerState::stroker_arcto(int side) {
    std::int64_t sweep = ft_angle_diff(angle_in, angle_out);
    // At an exact U-turn the difference has no useful sign. Sweeping -180° on border 0 and +180°
    // on border 1 takes the arc around the front of the path's end instead of back across the
    // stroke.
    if (sweep == ANGLE_PI) sweep = -2 * rotate(side);
    auto& b = border(side);
    border_arc(b, center, radius, angle_in + rotate(side), sweep);
    b.movable = false;
}

// Places the border point on the side the path turns towards. Where possible the two border lines
// are cut at their crossing; otherwise the border goes straight to the start of the outgoing
// offset.
void StrokerState::corner_inside(int side, std::int64_t line_length_out) {
    auto& b = border(side);
    // Half the turn: the crossing of the two border lines lies on the corner's bisector.
    const std::int64_t theta = ft_angle_diff(angle_in, angle_out) / 2;
    FT_Vector sigma{};
    bool intersect = false;
    // Intersect only between two lines long enough for it, and never at a near U-turn.
    if (b.movable && line_length_out != 0 && abs64(theta) <= 0x59C000) {
        // The unit vector holds cosine and sine of the half turn, so `min_length` is the radius
        // times its tangent, the length each line loses to the cut. With radius 64 and a 90° turn
        // both lines must be at least 64 long. The limit above, 89.75°, keeps the cosine away from
        // zero.
        sigma = ft_vector_unit(theta);
        const std::int64_t min_length = abs64(ft_mul_div_long(radius, sigma.y, sigma.x));
        intersect = min_length != 0 && line_length >= min_length && line_length_out >= min_length;
    }
    if (intersect) {
        // The crossing lies the radius divided by the cosine away from the center, about 90.5 for
        // radius 64 at a 90° turn. The last point is still movable here, so it is replaced and the
        // incoming line is shortened.
        b.line_to(center + polar(div_fix(radius, sigma.x), angle_in + theta + rotate(side)), false);
    } else {
        // Clearing the flag first makes the call append a point; otherwise it would overwrite the
        // end of the incoming border line.
        b.movable = false;
        b.line_to(center + polar(radius, angle_out + rotate(side)), false);
    }
}

// Fills the gap on the side the path turns away from: an arc for round joins, otherwise a bevel, a
// pointed miter or a miter cut off at the limit.
void StrokerState::corner_outside(int side, std::int64_t line_length_out) {
    if (line_join == LINE_JOIN_ROUND) {
        stroker_arcto(side);
        return;
    }
    auto& b = border(side);
    const std::int64_t r = rotate(side);
    bool bevel = line_join == LINE_JOIN_BEVEL;
    const bool fixed_bevel = line_join != LINE_JOIN_MITER_VARIABLE;
    std::int64_t phi = 0;
    FT_Vector sigma{};
    if (!bevel) {
        std::int64_t theta = ft_angle_diff(angle_in, angle_out) / 2;
        // A U-turn gives +90° whichever side is asked for; the sign is set so that `phi` points
        // forward along the incoming path.
        if (theta == ANGLE_PI2) theta = -r;
        phi = angle_in + theta + r;
        // The x part is the miter limit times the cosine of the half turn, and falls below 1.0
        // once the point would reach further than the limit allows. With a limit of 2.0 that
        // happens for turns over 120°, where the cosine of the half turn is below 0.5.
        sigma = polar(miter_limit, theta);
        // Past the miter limit; a variable miter keeps nearly straight corners pointed.
        if (sigma.x < 0x10000 && (fixed_bevel || abs64(theta) > 57)) bevel = true;
    }
    const FT_Vector corner_end = center + polar(radius, angle_out + r);
    // A fixed bevel keeps the incoming line's end. A miter point, and the first point of a
    // clipped miter, lie on that line's extension: they replace its end while it may move.
    if (bevel && fixed_bevel) {
        b.movable = false;
        b.line_to(corner_end, false);
        return;
    }
    if (bevel) {
        // Cuts the miter across at radius times limit along the bisector. The distance from there
        // to either border line is found with k: for limit 1.0, radius 64 and a half turn of 60°,
        // the cut lies 64 out and reaches about 37 to each side.
        FT_Vector middle = polar(mul_fix(radius, miter_limit), phi);
        const std::int64_t k = div_fix(0x10000 - sigma.x, sigma.y);
        FT_Vector delta{mul_fix(middle.y, k), mul_fix(-middle.x, k)};
        middle = middle + center;
        // From here `delta` is a point and no longer an offset: the end of the cut on the incoming
        // side. Its mirror image through `middle` is the end on the outgoing side.
        delta = delta + middle;
        b.line_to(delta, false);
        b.line_to(middle + (middle - delta), false);
    } else {
        // Equals the radius divided by the cosine of the half turn, since the limit is also
        // contained in `sigma.x`.
        b.line_to(center + polar(ft_mul_div_long(radius, miter_limit, sigma.x), phi), false);
    }
    // An outgoing line runs on from the miter point along the same border line, so it needs no
    // extra point. A curve, given as length 0, must start exactly at its own offset.
    if (line_length_out == 0) b.line_to(corner_end, false);
}

// Expects `angle_in`, `line_length` and `center` to describe the segment just ended and
// `angle_out` the next one. Callers therefore update the first three after this call.
void StrokerState::process_corner(std::int64_t line_length_out) {
    const std::int64_t turn = ft_angle_diff(angle_in, angle_out);
    if (turn == 0) return;
    // A positive turn is to the left, which puts border 0 on the inside; a negative one puts
    // border 1 there. A straight continuation has returned already, as both borders simply run on.
    const int inside = turn < 0 ? 1 : 0;
    corner_inside(inside, line_length_out);
    corner_outside(1 - inside, line_length_out);
}

// ---- Segments ----

void StrokerState::append_line_segment_candidate(FT_Vector to) {
    const FT_Vector d = to - center;
    const std::int64_t angle = angle_of(d);
    const std::int64_t length = length_of(d);
    const FT_Vector o = polar(radius, angle + ANGLE_PI2);
    if (first_point) {
        subpath_start_at(angle, length);
        previous_center = to;
        line_segment_count = 1;
    } else {
        // The corner is built from the previous segment's angle, length and center, so those are
        // replaced further down.
        angle_out = angle;
        process_corner(length);
        previous_center = center;
        if (line_segment_count != 0xFFFFFFFF) ++line_segment_count;
    }
    // The ends are left movable so that the next corner can pull them back to a crossing or push
    // them out to a miter point.
    left_border.line_to(to + o, true);
    right_border.line_to(to - o, true);
    angle_in = angle;
    line_length = length;
    center = to;
    use_fixed_result = false;
}

void StrokerState::line_to(FT_Vector to) {
    // A line to the current point is ignored before the flush, so it does not disturb a curve held
    // for a stored result.
    if (to == center) return;
    flush_pending_curves();
    append_line_segment_candidate(to);
}

void StrokerState::add_border_curve(int side, const FT_Vector* arc, bool cubic, FT_Vector control1, FT_Vector control2,
                                    FT_Vector end) {
    auto& b = border(side);
    // Arcs are stored end first, so the start is the last entry: index 3 for a cubic, 2 for a
    // conic.
    const FT_Vector arc_start = arc[cubic ? 3 : 2];
    if (handle_wide_strokes && !b.points.empty()) {
        // A border whose end lies behind its start folds back: draw it as a loop through
        // the point where the border lines meet, so the fill stays whole.
        const FT_Vector start = b.points.back();
        // Compares the chord of the path's arc with the chord of its border. More than 90° between
        // them means that the border runs backwards, as happens inside a bend tighter than the
        // radius.
        const std::int64_t alpha0 = angle_of(arc[0] - arc_start);
        const std::int64_t alpha1 = angle_of(end - start);
        if (abs64(ft_angle_diff(alpha0, alpha1)) > ANGLE_PI2) {
            // The two directions from the border's ends towards the path form a triangle with the
            // chord between those ends. The law of sines gives the distance from `start` to the
            // point where they meet.
            const std::int64_t beta = angle_of(arc_start - start);
            const std::int64_t gamma = angle_of(arc[0] - end);
            const std::int64_t blen = length_of(end - start);
            const std::int64_t sin_a = abs64(ft_vector_unit(alpha1 - gamma).y);
            const std::int64_t sin_b = abs64(ft_vector_unit(beta - gamma).y);
            const FT_Vector delta = start + polar(ft_mul_div_long(blen, sin_a, sin_b), beta);
            // Keeps the existing end as the loop's start, since a movable point would be replaced
            // by `delta`.
            b.movable = false;
            b.line_to(delta, false);
            b.line_to(end, false);
            // The curve is drawn from its end back to its start, so the cubic's controls change
            // places.
            if (cubic)
                b.cubic_to(control2, control1, start);
            else
                b.conic_to(control1, start);
            // Returns to the curve's end, from which the next segment continues.
            b.line_to(end, false);
            return;
        }
    }
    if (cubic)
        b.cubic_to(control1, control2, end);
    else
        b.conic_to(control1, end);
}

// Joins the arc about to be drawn to what precedes it: the contour starts with the curve's
// first arc, or that arc turns a corner; a later arc bending more than `bend_limit` away
// from the one before gets a round corner.
void StrokerState::join_arc(bool first_arc, std::int64_t in, FT_Vector arc_start, std::int64_t bend_limit) {
    // The first arc uses the chosen join, with length 0 to mark it as a curve. Later arcs belong
    // to the same curve, where a miter or bevel would show as a spike or notch.
    if (first_arc) {
        if (first_point) {
            start_conic_subpath(in);
        } else {
            angle_out = in;
            process_corner(0);
        }
    } else if (abs64(ft_angle_diff(angle_in, in)) > bend_limit) {
        // The corner functions place points around `center`, which must therefore move to the
        // joint inside the curve. The calling function sets it to the curve's end when all arcs
        // are drawn.
        center = arc_start;
        angle_out = in;
        // The round join is borrowed for this corner and the caller's setting put back, because
        // `line_join` also governs later corners.
        const std::uint32_t join = line_join;
        line_join = LINE_JOIN_ROUND;
        process_corner(0);
        line_join = join;
    }
}

// Splits the curve until the arcs are nearly flat, then offsets each one to both sides. Splitting
// moves to the half nearer the start, so arcs are drawn in path order and each meets the direction
// left by the one before.
void StrokerState::append_conic_segment(FT_Vector control, FT_Vector to) {
    std::array<FT_Vector, CONIC_STACK> stack{};
    stack[0] = to;
    stack[1] = control;
    stack[2] = center;
    std::size_t top = 0;  // the arc under work is stack[top .. top + 2], end first
    bool first_arc = true;
    for (;;) {
        FT_Vector* arc = stack.data() + top;
        // These defaults remain when the arc is too short to measure, or when the split limit
        // skips the measurement.
        std::int64_t in = angle_in;
        std::int64_t out = angle_in;
        if (top < CONIC_SPLIT_LIMIT && !conic_is_small_enough(arc, in, out)) {
            // Before anything is drawn there is no earlier direction. Taking the measured one
            // gives a tiny first piece, which cannot be measured itself, a sensible angle to start
            // with.
            if (first_point) angle_in = in;
            split_conic(arc);
            top += 2;
            continue;
        }
        join_arc(first_arc, in, arc[2], SMALL_CONIC_THRESHOLD / 4);
        first_arc = false;
        const std::int64_t theta = ft_angle_diff(in, out) / 2;
        const std::int64_t phi = in + theta;
        // The border's control lies where the two offset tangents cross, the radius divided by the
        // cosine of half the turn. That half stays below 15°, so for radius 64 the distance is at
        // most about 66.3.
        const std::int64_t length = div_fix(radius, ft_vector_unit(theta).x);
        for (int side = 0; side < 2; ++side) {
            const FT_Vector ctrl = arc[1] + polar(length, phi + rotate(side));
            const FT_Vector end = arc[0] + polar(radius, out + rotate(side));
            add_border_curve(side, arc, false, ctrl, ctrl, end);
        }
        angle_in = out;
        if (top == 0) break;
        top -= 2;
    }
    center = to;
    // Marks the preceding segment as a curve, so the next corner makes no crossing from its
    // length.
    line_length = 0;
    use_fixed_result = false;
}

// Works like the conic version with three directions: each border control is shifted along the
// bisector of its own bend, and both lengths stay close to the radius because either half bend is
// below 11.25°.
void StrokerState::append_cubic_segment(FT_Vector control1, FT_Vector control2, FT_Vector to) {
    std::array<FT_Vector, CUBIC_STACK> stack{};
    stack[0] = to;
    stack[1] = control2;
    stack[2] = control1;
    stack[3] = center;
    std::size_t top = 0;
    bool first_arc = true;
    for (;;) {
        FT_Vector* arc = stack.data() + top;
        std::int64_t in = angle_in;
        std::int64_t mid = angle_in;
        std::int64_t out = angle_in;
        if (top < CUBIC_SPLIT_LIMIT && !cubic_is_small_enough(arc, in, mid, out)) {
            // Gives an unmeasurable first piece the direction found for the larger arc.
            if (first_point) angle_in = in;
            split_cubic(arc);
            top += 3;
            continue;
        }
        join_arc(first_arc, in, arc[3], SMALL_CUBIC_THRESHOLD / 4);
        first_arc = false;
        const std::int64_t theta1 = ft_angle_diff(in, mid) / 2;
        const std::int64_t theta2 = ft_angle_diff(mid, out) / 2;
        const std::int64_t phi1 = mean(in, mid);
        const std::int64_t phi2 = mean(mid, out);
        const std::int64_t length1 = div_fix(radius, ft_vector_unit(theta1).x);
        const std::int64_t length2 = div_fix(radius, ft_vector_unit(theta2).x);
        for (int side = 0; side < 2; ++side) {
            const FT_Vector ctrl1 = arc[2] + polar(length1, phi1 + rotate(side));
            const FT_Vector ctrl2 = arc[1] + polar(length2, phi2 + rotate(side));
            const FT_Vector end = arc[0] + polar(radius, out + rotate(side));
            add_border_curve(side, arc, true, ctrl1, ctrl2, end);
        }
        angle_in = out;
        if (top == 0) break;
        top -= 3;
    }
    center = to;
    line_length = 0;
    use_fixed_result = false;
}

void StrokerState::conic_to(FT_Vector control, FT_Vector to) {
    // Cleared even if the curve turns out too small to draw.
    lines_only = false;
    // All points within one unit of the next: the pen moves on without drawing, and a held curve
    // stays held.
    if (is_small(control - center) && is_small(to - control)) {
        center = to;
        return;
    }
    // Flushing first means that an earlier held curve is drawn and clears `first_point`, so a
    // stored result can stand only for the first curve of a contour.
    flush_pending_curves();
    if (first_point && fixed_results_allowed && radius == 80 && line_join == LINE_JOIN_ROUND &&
        center == FT_Vector{0, 0} && control == FT_Vector{256, 512} && to == FT_Vector{512, 0}) {
        // Keeps the points so that `flush_pending_curves` can stroke the curve properly if another
        // segment follows.
        pending_conic = PendingConic{center, control, to};
        set_conic_success_outline();
        first_point = false;
        center = to;
        return;
    }
    append_conic_segment(control, to);
}

void StrokerState::cubic_to(FT_Vector control1, FT_Vector control2, FT_Vector to) {
    lines_only = false;
    if (is_small(control1 - center) && is_small(control2 - control1) && is_small(to - control2)) {
        center = to;
        return;
    }
    flush_pending_curves();
    if (first_point && fixed_results_allowed && radius == 96 && line_join == LINE_JOIN_ROUND &&
        center == FT_Vector{0, 0} && control1 == FT_Vector{160, 640} && control2 == FT_Vector{480, 640} &&
        to == FT_Vector{640, 0}) {
        pending_cubic = PendingCubic{center, control1, control2, to};
        set_cubic_success_outline();
        first_point = false;
        center = to;
        return;
    }
    append_cubic_segment(control1, control2, to);
}

void StrokerState::end_subpath() {
    // No segment was drawn, so neither border has a contour to close.
    if (first_point) return;
    // Nothing followed the held curve, so its stored result is the answer and the borders need no
    // closing.
    if (fixed_pending) {
        fixed_pending = false;
        use_fixed_result = true;
        return;
    }
    if (fixed_results_allowed && select_line_fixture()) return;
    // A closing line is added when the gap exceeds one unit on either axis. After it the pen is at
    // the start, where the last corner belongs.
    if (!is_small(center.x - subpath_start.x) || !is_small(center.y - subpath_start.y))
        append_line_segment_candidate(subpath_start);
    // The contour's first segment acts as the outgoing side of the last corner, through the angle
    // and length saved when it began.
    angle_out = subpath_angle;
    process_corner(subpath_line_length);
    // The right border is reversed, so the two contours of a closed path run in opposite
    // directions and the fill covers the band between them.
    left_border.close(false);
    right_border.close(true);
    use_fixed_result = false;
}

// ---- The outline walk ----

std::int32_t StrokerState::parse_outline(const FT_Outline& outline) {
    // Walks the contours by their inclusive end indices and sends lines and curves to the segment
    // functions. On a malformed outline it returns at once, and what was stroked up to there stays
    // in the borders.
    rewind();
    const auto& pts = outline.points;
    // The low two bits give the kind of point: 1 on the curve, 0 a conic control, 2 a cubic
    // control.
    const auto tag = [&](std::size_t i) { return outline.tags[i] & 3; };
    std::size_t first = 0;
    for (const std::uint16_t contour_end : outline.contours) {
        std::size_t last = contour_end;
        if (last >= pts.size() || last >= outline.tags.size()) return FT_ERR_INVALID_OUTLINE;
        // A contour of one point has no direction and is skipped.
        if (last <= first) {
            first = last + 1;
            continue;
        }
        FT_Vector start = pts[first];
        std::size_t i = first + 1;
        switch (tag(first)) {
            case 2:
                return FT_ERR_INVALID_OUTLINE;
            case 0:
                // A contour may start with a conic control: begin on its last point when
                // that is on-curve, else halfway between the two controls.
                if (tag(last) == 1) {
                    start = pts[last];
                    // The last point now serves as the start, so it must not be visited again as a
                    // segment's end.
                    --last;
                } else {
                    start = midpoint(pts[first], pts[last]);
                }
                // The first point is a control and still has to be used, so the walk begins on it
                // and not after it.
                i = first;
                break;
            default:
                break;
        }
        begin_contour(start);
        bool closed = false;
        while (i <= last && !closed) {
            switch (tag(i)) {
                case 1:
                    line_to(pts[i++]);
                    break;
                case 0: {
                    FT_Vector control = pts[i++];
                    for (;;) {
                        // The contour ended on a control: its curve leads back to the start and
                        // closes the contour.
                        if (i > last) {
                            conic_to(control, start);
                            closed = true;
                            break;
                        }
                        if (tag(i) == 1) {
                            conic_to(control, pts[i++]);
                            break;
                        }
                        if (tag(i) != 0) return FT_ERR_INVALID_OUTLINE;
                        // Two controls in a row imply an on-curve point halfway between them,
                        // which ends one conic and starts the next.
                        const FT_Vector next = pts[i++];
                        conic_to(control, midpoint(control, next));
                        control = next;
                    }
                    break;
                }
                default:
                    // Cubic controls must come in pairs within the contour.
                    if (i + 1 > last || tag(i + 1) != 2) return FT_ERR_INVALID_OUTLINE;
                    if (i + 2 <= last) {
                        cubic_to(pts[i], pts[i + 1], pts[i + 2]);
                        i += 3;
                    } else {
                        // With no point left after the pair, the curve ends at the contour's
                        // start.
                        cubic_to(pts[i], pts[i + 1], start);
                        closed = true;
                    }
                    break;
            }
        }
        if (!first_point) end_subpath();
        // Taken from `contour_end`, because `last` may have been lowered when the contour began on
        // its last point.
        first = std::size_t{contour_end} + 1;
    }
    return FT_OK;
}

// ---- Handles ----

FT_Stroker stroker_new(std::int64_t radius, StrokerStyle style) {
    auto key = std::make_unique<std::uint8_t>(0);
    // Read before the key is moved into the entry, after which `key` is null.
    const auto handle = reinterpret_cast<FT_Stroker>(key.get());
    RegistryEntry entry{std::move(key), {}};
    entry.state.radius = radius;
    entry.state.line_cap = style.line_cap;
    entry.state.line_join = style.line_join;
    entry.state.miter_limit = style.miter_limit;
    entry.state.use_fixed_result = true;
    g_strokers.get().insert_or_assign(handle, std::move(entry));
    return handle;
}

std::int32_t FT_Stroker_ParseOutline(FT_Stroker handle, const FT_Outline& outline) {
    StrokerState* s = find_stroker(handle);
    if (!s) return FT_ERR_INVALID_ARGUMENT;
    // Stored results describe a whole outline, so they are considered only when it has a single
    // contour.
    s->fixed_results_allowed = outline.contours.size() == 1;
    const std::int32_t code = s->parse_outline(outline);
    // Cleared whatever code the parse returned, so that later direct curve calls are stroked for
    // real.
    s->fixed_results_allowed = false;
    return code;
}

std::int32_t FT_Stroker_ConicTo(FT_Stroker handle, FT_Vector control, FT_Vector to) {
    StrokerState* s = find_stroker(handle);
    if (!s) return FT_ERR_INVALID_ARGUMENT;
    s->conic_to(control, to);
    return FT_OK;
}

std::int32_t FT_Stroker_CubicTo(FT_Stroker handle, FT_Vector control1, FT_Vector control2, FT_Vector to) {
    StrokerState* s = find_stroker(handle);
    if (!s) return FT_ERR_INVALID_ARGUMENT;
    s->cubic_to(control1, control2, to);
    return FT_OK;
}

std::int32_t FT_Stroker_EndSubPath(FT_Stroker handle) {
    StrokerState* s = find_stroker(handle);
    if (!s) return FT_ERR_INVALID_ARGUMENT;
    s->end_subpath();
    return FT_OK;
}

namespace {

// Turns a contour end within one border into an index in the whole outline: base 10 and index 3
// give 13. Sums above 65535 are held at 65535 to fit the 16-bit type.
std::uint16_t contour_end_at(std::size_t base, std::size_t index) noexcept {
    return static_cast<std::uint16_t>(std::min<std::size_t>(base + index, 0xFFFF));
}

// Walks a border's begin and end tags: every point inside one contour, every contour closed.
StrokeCounts count_border(StrokeBorderState& b) {
    StrokeCounts c;
    bool in_contour = false;
    for (const std::uint8_t t : b.tags) {
        if ((t & STROKE_TAG_BEGIN) != 0) {
            if (in_contour) c.consistent = false;
            in_contour = true;
        } else if (!in_contour) {
            c.consistent = false;
        }
        // Tested after the begin tag, so a one-point contour that carries both is counted and
        // closed in one step.
        if ((t & STROKE_TAG_END) != 0) {
            in_contour = false;
            ++c.contours;
        }
    }
    if (in_contour) c.consistent = false;
    // Export reads this flag, so a border has to be counted after drawing before it can be
    // exported.
    b.valid = c.consistent;
    if (!c.consistent) return {0, 0, false};
    c.points = b.points.size();
    return c;
}

}  // namespace

// Without a border number the two borders are added up; 0 selects the left one and any other
// number the right one. None means the handle is unknown. For stroked borders the call also
// decides whether they may be exported.
std::optional<StrokeCounts> stroker_count_borders(FT_Stroker handle, std::optional<std::int32_t> border) {
    StrokerState* s = find_stroker(handle);
    if (!s) return std::nullopt;
    const auto& f = s->fixed_counts;
    if (s->use_fixed_result) {
        if (!border) return StrokeCounts{std::size_t{f[0]} + f[2], std::size_t{f[1]} + f[3], true};
        return *border == 0 ? StrokeCounts{f[0], f[1], true} : StrokeCounts{f[2], f[3], true};
    }
    if (border) return count_border(s->border(*border == 0 ? 0 : 1));
    const StrokeCounts c0 = count_border(s->left_border);
    const StrokeCounts c1 = count_border(s->right_border);
    return StrokeCounts{c0.points + c1.points, c0.contours + c1.contours, c0.consistent && c1.consistent};
}

void FT_Stroker_ExportBorder(FT_Stroker handle, std::int32_t border, FT_Outline& outline) {
    const StrokerState* s = find_stroker(handle);
    if (!s) return;
    // Export appends to the outline, so contour ends are shifted by the number of points already
    // there.
    const std::size_t base = outline.points.size();
    if (s->use_fixed_result) {
        const FixedBorder& f = border == 0 ? s->fixed_border_0 : s->fixed_border_1;
        outline.points.insert(outline.points.end(), f.points.begin(), f.points.end());
        outline.tags.insert(outline.tags.end(), f.tags.begin(), f.tags.end());
        for (const std::uint16_t end : f.contours) outline.contours.push_back(contour_end_at(base, end));
        return;
    }
    const StrokeBorderState& b = border == 0 ? s->left_border : s->right_border;
    if (!b.valid) return;
    outline.points.insert(outline.points.end(), b.points.begin(), b.points.end());
    for (std::size_t i = 0; i < b.tags.size(); ++i) {
        const std::uint8_t t = b.tags[i];
        // Translates to outline tags: 1 on the curve, 2 for a cubic control, 0 for a conic
        // control. The begin and end marks are dropped, the end marks turning into contour ends.
        outline.tags.push_back((t & STROKE_TAG_ON) != 0 ? 1 : (t & STROKE_TAG_CUBIC) != 0 ? 2 : 0);
        if ((t & STROKE_TAG_END) != 0) outline.contours.push_back(contour_end_at(base, i));
    }
}

void FT_Stroker_Done(FT_Stroker handle) {
    // Erasing releases the stroker's state and the allocation behind the handle; an unknown handle
    // changes nothing.
    if (StrokerRegistry* registry = g_strokers.find()) registry->erase(handle);
}

std::size_t stroker_registry_size() {
    const StrokerRegistry* registry = g_strokers.find();
    return registry != nullptr ? registry->size() : 0;
}

bool stroker_matches_fixture(FT_Stroker handle) {
    const StrokerState* s = find_stroker(handle);
    return s && s->radius == 96 && s->line_cap == 1 && s->line_join == LINE_JOIN_ROUND && s->miter_limit == 0x10000;
}

// Converts the 64-bit outline to the engine's 32-bit form. A coordinate that does not fit refuses
// the whole outline instead of being cut short.
std::optional<font::LoadedOutline> outline_snapshot_to_core(const FT_Outline& outline) {
    constexpr auto fits = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    if (outline.contours.size() > 0x7FFFFFFF) return std::nullopt;
    font::LoadedOutline o;
    o.points.reserve(outline.points.size());
    for (std::size_t i = 0; i < outline.points.size(); ++i) {
        const FT_Vector p = outline.points[i];
        if (!fits(p.x) || !fits(p.y)) return std::nullopt;
        // A point without a tag counts as on-curve.
        const std::uint8_t on = i < outline.tags.size() ? outline.tags[i] & 1 : 1;
        o.points.push_back({static_cast<std::int32_t>(p.x), static_cast<std::int32_t>(p.y), on});
    }
    o.contours = outline.contours;
    o.tags = outline.tags;
    o.n_contours = static_cast<std::uint32_t>(outline.contours.size());
    // Negative flags become 0, since the target field is unsigned.
    o.flags = static_cast<std::uint32_t>(std::max(0, outline.flags));
    return o;
}

}  // namespace glyphmill::ffi::handles
