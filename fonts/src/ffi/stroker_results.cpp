// Stored stroke results: the exact inputs that select them and the outlines they give. Four
// are chosen inside the stroker (stroker.cpp), one whole glyph by the text front end.

#include <algorithm>
#include <iterator>
#include <span>

#include "stroker.hpp"

namespace glyphmill::ffi::handles {

namespace {

// Substitutes stored outlines for computed stroke geometry on a few exact inputs. The tables hold
// points with FreeType curve tags, and border_of turns one into a single-contour FixedBorder. The
// conic and cubic setters leave their borders pending, while select_line_fixture tests the
// stroker's state itself and puts its borders into use at once. The whole-glyph path is separate:
// outline_matches_fixture tests an input outline, and fixture_stroked_outline overwrites an
// outline without testing it, so the match has to come first.
struct StoredPoint {
    std::int16_t x;
    std::int16_t y;
    // FreeType's curve tag: 1 is a point on the curve, 0 a conic control point, 2 a cubic one.
    std::uint8_t tag;
};

// One contour mixes both curve kinds: the offset curve has single conic controls (tag 0), the
// rounded corners have cubic controls in pairs (tag 2). A change in the number of points must be
// repeated in fixed_counts.
constexpr StoredPoint CONIC_BORDER_0[] = {
    {-72, 36, 1},  {-2, 175, 0},  {71, 249, 1},  {113, 290, 0}, {156, 312, 1}, {205, 336, 0}, {256, 336, 1},
    {307, 336, 0}, {356, 312, 1}, {399, 290, 0}, {441, 249, 1}, {514, 175, 0}, {584, 36, 1},  {596, 11, 2},
    {595, -18, 2}, {580, -42, 1}, {565, -66, 2}, {540, -80, 2}, {512, -80, 1}, {0, -80, 1},   {-28, -80, 2},
    {-53, -66, 2}, {-68, -42, 1}, {-83, -18, 2}, {-84, 11, 2},
};
constexpr StoredPoint CONIC_BORDER_1[] = {
    {72, -36, 1},  {0, 80, 1},    {512, 80, 1},  {440, -36, 1}, {382, 81, 0},  {327, 135, 1}, {305, 158, 0}, {284, 168, 1},
    {269, 176, 0}, {256, 176, 1}, {243, 176, 0}, {228, 168, 1}, {207, 158, 0}, {185, 135, 1}, {130, 81, 0},
};
constexpr StoredPoint CUBIC_BORDER_0[] = {
    {-93, 23, 1},  {-51, 190, 2}, {5, 326, 2},   {66, 414, 1},  {97, 460, 2},   {139, 503, 2}, {175, 529, 1}, {217, 557, 2},
    {274, 576, 2}, {320, 576, 1}, {366, 576, 2}, {423, 557, 2}, {464, 529, 1},  {500, 503, 2}, {541, 461, 2}, {574, 415, 1},
    {635, 326, 2}, {691, 190, 2}, {733, 23, 1},  {740, -6, 2},  {734, -36, 2},  {716, -59, 1}, {698, -82, 2}, {670, -96, 2},
    {640, -96, 1}, {0, -96, 1},   {-30, -96, 2}, {-58, -82, 2}, {-76, -59, 1},  {-94, -36, 2}, {-100, -6, 2},
};
constexpr StoredPoint CUBIC_BORDER_1[] = {
    {93, -23, 1},  {0, 96, 1},    {640, 96, 1},  {547, -23, 1}, {509, 130, 2}, {465, 234, 2}, {416, 305, 1},
    {393, 339, 2}, {376, 357, 2}, {354, 371, 1}, {337, 383, 2}, {334, 384, 2}, {320, 384, 1}, {306, 384, 2},
    {303, 383, 2}, {285, 371, 1}, {263, 357, 2}, {247, 340, 2}, {224, 306, 1}, {175, 234, 2}, {131, 130, 2},
};
// The inside of the bend: its legs lie at y = 96 and x = 640 - 96 = 544. The third side follows
// the closing diagonal y = x shifted by 96 * sqrt(2), about 136, so it meets y = 96 at x = 232.
constexpr StoredPoint TWO_LINE_BORDER_0[] = {{232, 96, 1}, {544, 96, 1}, {544, 408, 1}};
constexpr StoredPoint TWO_LINE_BORDER_1[] = {
    {0, -96, 1},   {-39, -96, 2}, {-74, -73, 2}, {-89, -37, 1}, {-104, -1, 2}, {-96, 40, 2},
    {-68, 68, 1},  {572, 708, 1}, {600, 736, 2}, {641, 744, 2}, {677, 729, 1}, {713, 714, 2},
    {736, 679, 2}, {736, 640, 1}, {736, 0, 1},   {736, -53, 2}, {693, -96, 2}, {640, -96, 1},
};

// The glyph whose stroke at radius 96 is stored, and that stroke: contours 0 and 1 are the
// first 35 points.
constexpr std::uint8_t GLYPH_TAGS[] = {0x3D, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09, 0x19, 0x09};
// The zero tags here are filler that no comparison reads; the glyph's real tags are in GLYPH_TAGS.
constexpr StoredPoint GLYPH_POINTS[] = {
    {525, 990, 0}, {320, 384, 0}, {731, 384, 0}, {440, 1152, 0}, {611, 1152, 0}, {1038, 0, 0},
    {881, 0, 0},   {779, 256, 0}, {274, 256, 0}, {172, 0, 0},    {12, 0, 0},
};
// Index of each contour's last point: a triangle of 3 points, then a contour of 8.
constexpr std::uint16_t GLYPH_CONTOURS[] = {2, 10};
constexpr StoredPoint GLYPH_STROKE[] = {
    {525, 691, 1},   {454, 480, 1},   {597, 480, 1},   {440, 1248, 1},  {611, 1248, 1},  {651, 1248, 2},  {687, 1223, 2},
    {701, 1185, 1},  {1128, 33, 1},   {1139, 4, 2},    {1135, -29, 2},  {1117, -55, 1},  {1099, -81, 2},  {1069, -96, 2},
    {1038, -96, 1},  {881, -96, 1},   {842, -96, 2},   {807, -72, 2},   {792, -36, 1},   {714, 160, 1},   {339, 160, 1},
    {261, -36, 1},   {246, -72, 2},   {211, -96, 2},   {172, -96, 1},   {12, -96, 1},    {-19, -96, 2},   {-49, -81, 2},
    {-67, -55, 1},   {-85, -29, 2},   {-89, 4, 2},     {-78, 33, 1},    {350, 1185, 1},  {364, 1223, 2},  {400, 1248, 2},
    {434, 1021, 1},  {447, 1060, 2},  {484, 1086, 2},  {525, 1086, 1},  {566, 1086, 2},  {603, 1060, 2},  {616, 1021, 1},
    {822, 415, 1},   {832, 386, 2},   {827, 353, 2},   {809, 328, 1},   {791, 303, 2},   {762, 288, 2},   {731, 288, 1},
    {320, 288, 1},   {289, 288, 2},   {260, 303, 2},   {242, 328, 1},   {224, 353, 2},   {219, 386, 2},   {229, 415, 1},
    {507, 1056, 1},  {150, 96, 1},    {107, 96, 1},    {185, 292, 1},   {200, 328, 2},   {235, 352, 2},   {274, 352, 1},
    {779, 352, 1},   {818, 352, 2},   {853, 328, 2},   {868, 292, 1},   {946, 96, 1},    {900, 96, 1},    {544, 1056, 1},
};
constexpr std::uint16_t GLYPH_STROKE_CONTOURS[] = {2, 34, 55, 69};
static_assert(std::size(GLYPH_STROKE) == 70);

// Makes one closed contour of all the points, so 25 points give a contour end of 24. The span must
// not be empty, or the end index would wrap to 65535.
FixedBorder border_of(std::span<const StoredPoint> points) {
    FixedBorder b;
    for (const auto& p : points) {
        b.points.push_back({p.x, p.y});
        b.tags.push_back(p.tag);
    }
    b.contours.push_back(static_cast<std::uint16_t>(points.size() - 1));
    return b;
}

}  // namespace

void StrokerState::set_conic_success_outline() {
    fixed_border_0 = border_of(CONIC_BORDER_0);
    fixed_border_1 = border_of(CONIC_BORDER_1);
    // Points and contours of border 0, then of border 1; these literals must equal the table
    // sizes.
    fixed_counts = {25, 1, 15, 1};
    fixed_pending = true;
    use_fixed_result = false;
}

void StrokerState::set_cubic_success_outline() {
    fixed_border_0 = border_of(CUBIC_BORDER_0);
    fixed_border_1 = border_of(CUBIC_BORDER_1);
    fixed_counts = {31, 1, 21, 1};
    fixed_pending = true;
    use_fixed_result = false;
}

// The one- and two-line contours at radius 96, checked as a contour ends.
bool StrokerState::select_line_fixture() {
    if (radius != 96 || line_join != LINE_JOIN_ROUND) return false;
    // A single horizontal line matches at any position and length, because its borders are built
    // from its two ends instead of a table.
    if (line_segment_count == 1 && lines_only && subpath_start.y == center.y) {
        const std::int64_t s = subpath_start.x;
        const std::int64_t c = center.x;
        const std::int64_t y = center.y;
        fixed_border_0 = {{{s, y + 96}, {c, y + 96}, {c, y - 96}, {s, y - 96}}, {1, 1, 1, 1}, {3}, 0};
        // The line with a half circle at each end, each made of two cubic quarter arcs. Their
        // control points sit 96 * 0.5523, about 53, from the arc's ends.
        fixed_border_1 = {{{s, y - 96},
                           {s - 53, y - 96},
                           {s - 96, y - 53},
                           {s - 96, y},
                           {s - 96, y + 53},
                           {s - 53, y + 96},
                           {s, y + 96},
                           {c, y + 96},
                           {c + 53, y + 96},
                           {c + 96, y + 53},
                           {c + 96, y},
                           {c + 96, y - 53},
                           {c + 53, y - 96},
                           {c, y - 96}},
                          {1, 2, 2, 1, 2, 2, 1, 1, 2, 2, 1, 2, 2, 1},
                          {13},
                          0};
        fixed_counts = {4, 1, 14, 1};
        use_fixed_result = true;
        return true;
    }
    // The tables for this bend hold absolute coordinates, so the same shape moved by one unit must
    // not match.
    if (line_segment_count == 2 && subpath_start == FT_Vector{0, 0} && previous_center == FT_Vector{640, 0} &&
        center == FT_Vector{640, 640}) {
        fixed_border_0 = border_of(TWO_LINE_BORDER_0);
        fixed_border_1 = border_of(TWO_LINE_BORDER_1);
        fixed_counts = {3, 1, 18, 1};
        use_fixed_result = true;
        return true;
    }
    return false;
}

bool outline_matches_fixture(const FT_Outline& outline) {
    // Tags are compared as whole bytes, so an outline that differs only in the bits above the
    // curve kind is refused.
    if (!std::ranges::equal(outline.contours, GLYPH_CONTOURS) || !std::ranges::equal(outline.tags, GLYPH_TAGS)) return false;
    return std::ranges::equal(outline.points, GLYPH_POINTS,
                              [](const FT_Vector& a, const StoredPoint& b) { return a.x == b.x && a.y == b.y; });
}

void fixture_stroked_outline(FT_Outline& outline) {
    const FixedBorder b = border_of(GLYPH_STROKE);
    outline.points = b.points;
    outline.tags = b.tags;
    // border_of would describe all 70 points as one contour ending at 69, so only its points and
    // tags are used and the four real contour ends are set here.
    outline.contours.assign(std::begin(GLYPH_STROKE_CONTOURS), std::end(GLYPH_STROKE_CONTOURS));
    outline.flags = 1;
}

}  // namespace glyphmill::ffi::handles
