// The CPU drawing kernels: canvas writes, the ellipse walker and its clip trees,
// the shape drawers and executors.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>

#include "compute/pool_cpu/ops/draw.hpp"
#include "compute/registry.hpp"
#include "compute_test_util.hpp"

namespace draw_cpu_test {

using namespace zarvel;
using namespace zarvel::compute::pool_cpu::ops::draw;
using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace rb = raster::buffer;

// Exercises the CPU drawing kernels from the smallest part up: quarter walkers, ellipse spans,
// clip trees, canvas writes and then whole draw records. The walker's plain step-by-step walk is
// the yardstick for its shortcuts, which must land on the same points. Records go through the
// registry, the batch executor or a canvas directly, and the result is compared with a text
// picture, a reference image or a count of runs. Shapes mostly start from a blank grey image, so a
// nonzero byte marks a written pixel. The random cases use fixed seeds, so a failure can be run
// again.
DynamicImage grey(std::uint32_t w, std::uint32_t h) { return *rb::Luma8Buffer::new_(w, h); }

// Rows of an "L" image: '#' for a written pixel, '.' for 0.
std::vector<std::string> picture(const DynamicImage& img) {
    std::vector<std::string> rows;
    const auto bytes = img.as_bytes();
    for (std::uint32_t y = 0; y < img.height(); ++y) {
        std::string r;
        // The index takes one byte per pixel and rows without padding, which holds for 8-bit grey
        // alone of the layouts drawn here. Widening y first keeps the product out of 32-bit
        // arithmetic.
        for (std::uint32_t x = 0; x < img.width(); ++x) r += bytes[std::size_t{y} * img.width() + x] ? '#' : '.';
        rows.push_back(r);
    }
    return rows;
}

DynamicImage run(const PipelineOp& op, const DynamicImage& in, std::optional<std::string_view> mode = std::nullopt) {
    // Goes through the registry, so the choice of executor for the record is tested along with the
    // drawing.
    auto r = compute::registry::execute_cpu(op, in, mode);
    // A failed record is reported but does not end the test: the caller gets its input back and
    // usually fails its own comparison too. The error is read only when the expectation fails,
    // since a message streamed to it is not evaluated otherwise.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : in;
}

// A box from (0, 0) to (x1, y1) with both ends included, so the picture is x1 + 1 wide and y1 + 1
// high. The stroke width w grows inward from the box's edge.
struct EllipseCase {
    const char* name;
    std::int32_t x1, y1, w;
    std::vector<std::string> rows;
};

// Covers both parities of the sides, a stroke wide enough to close the hole (8 on a box 5 across),
// and width 0, which draws nothing at all.
const EllipseCase ELLIPSE_CASES[] = {
    {"Dot", 0, 0, 1, {"#"}},
    {"Ring4", 4, 4, 1, {".###.", "#...#", "#...#", "#...#", ".###."}},
    {"Filled4", 4, 4, 8, {".###.", "#####", "#####", "#####", ".###."}},
    {"Ring5x3", 5, 3, 1, {".####.", "#....#", "#....#", ".####."}},
    {"Thick9x5", 9, 5, 2, {"..######..", ".########.", "###....###", "###....###", ".########.", "..######.."}},
    {"NoThickness", 4, 4, 0, {".....", ".....", ".....", ".....", "....."}},
};

class EllipseWalk : public ::testing::TestWithParam<EllipseCase> {};

// Two checks on the same ellipse: the picture shows that the right pixels are written, and the
// count shows that none is written twice. The picture can't show the second, because a repeated
// write of one ink looks the same, while a blending ink would come out darker or lighter there.
TEST_P(EllipseWalk, SpansCoverEachPixelOnce) {
    const EllipseCase& c = GetParam();
    NativeDrawCanvas canvas = NativeDrawCanvas::from_image(grey(c.x1 + 1, c.y1 + 1), false);
    for_each_ellipse_span(0, 0, c.x1, c.y1, c.w, canvas, 1);
    EXPECT_EQ(picture(std::move(canvas).into_image()), c.rows);
    std::vector<int> count(std::size_t(c.x1 + 1) * (c.y1 + 1));
    // The spans come in doubled coordinates centred on the box, so a pixel is (x1 + x) / 2. For
    // Ring4 the top row has y -4 and x from -2 to 2: row (4 - 4) / 2 = 0, columns 1 to 3, the
    // ".###." of the picture.
    EllipseState s = EllipseState::new_(c.x1, c.y1, c.w);
    while (const auto span = s.next()) {
        for (std::int32_t x = (c.x1 + span->x0) / 2; x <= (c.x1 + span->x1) / 2; ++x) {
            ++count[std::size_t((c.y1 + span->y) / 2) * (c.x1 + 1) + x];
        }
    }
    // At most one rather than exactly one, since the hole and the corners stay at 0.
    EXPECT_LE(*std::max_element(count.begin(), count.end()), 1);
}

// The case's name becomes the end of the test's name, so names in the table must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Boxes, EllipseWalk, ::testing::ValuesIn(ELLIPSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The entry of every row of the plain walk (the first point it takes there), by row.
std::vector<std::int32_t> plain_entries(std::int32_t a, std::int32_t b) {
    // One slot for each y from 0 to b. A row the walk does not land on keeps -1, so a lookup there
    // can't pass for a real entry.
    std::vector<std::int32_t> entry(static_cast<std::size_t>(b) + 1, -1);
    QuarterWalker q = QuarterWalker::start(a, b);
    while (const auto p = q.step()) {
        // Later points of the same row find the slot filled and are dropped, which leaves the
        // first x.
        if (entry[static_cast<std::size_t>(p->second)] < 0) entry[static_cast<std::size_t>(p->second)] = p->first;
    }
    return entry;
}

std::uint64_t next_random(std::uint64_t& state) {
    // A linear congruential step whose unsigned product wraps modulo 2^64 by design. The low bits
    // of such a generator repeat after short periods, so the top 31 bits are returned; they also
    // fit a signed 32-bit value.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
}

TEST(EllipseWalk, EntriesFoundWithoutWalkingMatchThePlainWalk) {
    std::uint64_t seed = 81;
    for (int round = 0; round < 400; ++round) {
        // Round, wide, tall and thin quarters of either parity.
        const auto side = [&](std::uint32_t top) { return static_cast<std::int32_t>(16 + next_random(seed) % top); };
        std::int32_t a = side(3000), b = side(3000);
        // Rounds 1, 5, 9 and so on are wide and rounds 2, 6, 10 tall. Rounds 3, 11, 19 have a
        // below 16, and the others keep the two sides of like size drawn above.
        if (round % 4 == 1) a = side(40000), b = side(60);
        if (round % 4 == 2) a = side(60), b = side(40000);
        if (round % 8 == 3) a = static_cast<std::int32_t>(next_random(seed) % 16), b = side(40000);
        const auto plain = plain_entries(a, b);
        // The walk's rows share the parity of b, so y starts at 2 or 3 and moves by 2: b = 17
        // gives 3, 5, up to 15. The rows at either end of the quarter are left out.
        for (std::int32_t y = b % 2 + 2; y <= b - 2; y += 2) {
            // Takes the rows divisible by 7 and about one in sixteen of the rest, since a tall
            // quarter has some twenty thousand rows. The random number is drawn only for rows not
            // divisible by 7, so changing this test changes the later quarters as well.
            if (y % 7 != 0 && next_random(seed) % 16 != 0) continue;
            ASSERT_EQ(QuarterWalker::entry_at_row(a, b, y), plain[static_cast<std::size_t>(y)]) << a << " " << b << " " << y;
        }
    }
}

TEST(EllipseWalk, RunsToRowEndsMatchThePlainWalk) {
    std::uint64_t seed = 7;
    for (int round = 0; round < 200; ++round) {
        // b may be 0 here, a flat quarter, while a is at least 1.
        const auto a = static_cast<std::int32_t>(1 + next_random(seed) % 5000), b = static_cast<std::int32_t>(next_random(seed) % 5000);
        QuarterWalker q = QuarterWalker::start(a, b);
        for (;;) {
            // The jump moves a walker in place, so it is made on a copy. q stays at the row's
            // first point and then takes the same row step by step, which leaves it at the start
            // of the next row for the next turn.
            QuarterWalker fast = q;
            fast.run_to_row_end();
            std::optional<std::pair<std::int32_t, std::int32_t>> p;
            // Holds the x of the latest point taken in the row. The walker itself can't be asked
            // afterwards, because a step returns a point and has already moved on, perhaps to
            // another row.
            std::int32_t last = q.cx;
            while (!q.finished && q.cy == fast.cy && (p = q.step())) last = p->first;
            ASSERT_EQ(fast.cx, last) << a << " " << b << " row " << fast.cy;
            if (q.finished) break;
        }
    }
}

// Quarters below 2^14 walk in 64-bit integers: the same points and row ends as the 128-bit walk.
TEST(EllipseWalk, SmallQuartersWalkAsTheWideArithmetic) {
    // 2^14 is the first side too large for the 64-bit walk, even when the other side is tiny.
    EXPECT_FALSE(QuarterWalker::start(1 << 14, 5).small);
    std::uint64_t seed = 17;
    for (int round = 0; round < 12; ++round) {
        const auto side = [&] { return static_cast<std::int32_t>(next_random(seed) % (1u << 14)); };
        // Round 0 takes the largest small quarter, 16383 on both sides, where the 64-bit products
        // come closest to their limit. The later rounds draw their sides, down to 0.
        std::int32_t a = round == 0 ? (1 << 14) - 1 : side(), b = round == 0 ? (1 << 14) - 1 : side();
        // Every third round is flat, with b below 64, so its rows hold long runs of points.
        if (round % 3 == 1) b = static_cast<std::int32_t>(next_random(seed) % 64);
        QuarterWalker small = QuarterWalker::start(a, b), wide = small;
        ASSERT_TRUE(small.small);
        // Clearing the flag on a copy gives the same starting state but sends it through the
        // 128-bit arithmetic, so a difference can come only from the integer width.
        wide.small = false;
        for (;;) {
            // The row end is sought from each point of the walk and not just from row entries, so
            // a jump that begins in mid-row is covered too. Copies are used because the walkers
            // must go on by single steps.
            QuarterWalker small_end = small, wide_end = wide;
            small_end.run_to_row_end();
            wide_end.run_to_row_end();
            ASSERT_EQ(small_end.cx, wide_end.cx) << a << " " << b << " row " << small.cy;
            const auto p = small.step();
            ASSERT_EQ(p, wide.step()) << a << " " << b;
            // The assertion above has shown both walks equal, so when one has no point left the
            // other has ended too.
            if (!p) break;
        }
    }
}

// Quarters up to 2^31: the entry found at a row equals the plain walk's from the entry found
// some rows before it, over the steep part, the bend and the flat part.
TEST(EllipseWalk, EntriesOfHugeQuartersAgreeWithTheWalkBetweenThem) {
    std::uint64_t seed = 31;
    const std::int32_t top = 0x7FFF'FFFF;
    for (int round = 0; round < 60; ++round) {
        // Sides within 2^24 of the largest signed 32-bit value. The plain walk from the start
        // would be far too long here, which is why the test checks two entries against each other.
        const auto huge = [&] { return top - static_cast<std::int32_t>(next_random(seed) % (1u << 24)); };
        std::int32_t a = huge(), b = huge();
        // Makes the quarter flat in one round of three, and the next line makes it steep in
        // another, with the short side a little above 2^20.
        if (round % 3 == 1) b = static_cast<std::int32_t>(1 << 20) + static_cast<std::int32_t>(next_random(seed) % 4096);
        if (round % 3 == 2) a = static_cast<std::int32_t>(1 << 20) + static_cast<std::int32_t>(next_random(seed) % 4096);
        for (int probe = 0; probe < 8; ++probe) {
            // y lies from 100 to b - 101, and the parity step below adds at most 1. The second
            // row, 40 further on, is then at most b - 60 and still inside the quarter. The 64-bit
            // type keeps the sum clear of overflow.
            std::int64_t y = static_cast<std::int64_t>(next_random(seed) % static_cast<std::uint64_t>(b - 200)) + 100;
            // The difference may be negative, and its remainder is then -1, so the test is against
            // 0 and not for 1.
            if ((y - b) % 2 != 0) ++y;
            const std::int32_t from = static_cast<std::int32_t>(y), to = from + 40;
            // start sets up the walker for this quarter, and the position is then overwritten to
            // drop it in mid-walk at the entry found for the first row. If that entry were wrong,
            // the walk would most likely miss the entry found for the second row.
            QuarterWalker q = QuarterWalker::start(a, b);
            q.cx = QuarterWalker::entry_at_row(a, b, from);
            q.cy = from;
            std::int32_t entry = -1;
            while (const auto p = q.step()) {
                if (p->second == to) {
                    entry = p->first;
                    break;
                }
                // While the walker is still in the row of the point it gave, it jumps to that
                // row's last point. A row then costs about two steps, even in a flat quarter where
                // it may hold a great many points.
                if (q.cy == p->second) q.run_to_row_end();
            }
            ASSERT_EQ(QuarterWalker::entry_at_row(a, b, to), entry) << a << " " << b << " " << from;
        }
    }
}

TEST(EllipseWalk, SkippingRowsLeavesTheSpansOfTheRest) {
    std::uint64_t seed = 3;
    int skips = 0;
    for (int round = 0; round < 300; ++round) {
        auto a = static_cast<std::int32_t>(16 + next_random(seed) % 4000);
        const auto b = static_cast<std::int32_t>(16 + next_random(seed) % 4000);
        // Every third round allows strokes up to 2000 wide, which often close the hole; the rest
        // stay at 12 or less, so both an outer and an inner quarter are usually walked.
        const auto w = static_cast<std::int32_t>(1 + next_random(seed) % (round % 3 == 0 ? 2000 : 12));
        if (round % 5 == 4) a = static_cast<std::int32_t>(next_random(seed) % 20);  // thin: small inner quarters
        std::int32_t y = static_cast<std::int32_t>(next_random(seed) % static_cast<std::uint64_t>(b + 1));
        // Moves y onto a row of the walk. It can't pass b: y = b has the right parity already, and
        // b - 1 becomes b.
        if ((y - b) % 2 != 0) ++y;
        EllipseState plain = EllipseState::new_(a, b, w), skipped = plain;
        // The skip is a permission and not a promise: rows nearer the centre than y may still come
        // out. The rows at y and beyond must come out with the same spans in the same order.
        skipped.skip_rows_below(y);
        std::vector<Span> want, got;
        // Rows lie on both sides of the centre, so the distance |y| decides whether a span belongs
        // to the rows that must remain.
        while (const auto s = plain.next()) {
            if (std::abs(s->y) >= y) want.push_back(*s);
        }
        // Becomes true when a row below y was still handed out, that is, when the skip did not
        // take effect.
        bool skipped_any = false;
        while (const auto s = skipped.next()) {
            if (std::abs(s->y) >= y) got.push_back(*s);
            else skipped_any = true;  // rows kept: too few to skip
        }
        // Counts the rounds where the skip left out the rows below y and y was large enough for
        // that to matter.
        skips += !skipped_any && y > 300;
        ASSERT_EQ(got, want) << a << " " << b << " " << w << " from " << y;
    }
    // Without this floor, a skip that did nothing would pass the comparison above in every round.
    EXPECT_GT(skips, 100);
}

TEST(EllipseWalk, SinglePixelSpanAndReversedBoxes) {
    // A box of one pixel gives one span, not one for the upper half and a second for its mirror
    // image.
    EllipseState s = EllipseState::new_(0, 0, 1);
    EXPECT_EQ(s.next(), (Span{0, 0, 0}));
    EXPECT_EQ(s.next(), std::nullopt);
    EXPECT_EQ(EllipseState::new_(-1, 3, 1).next(), std::nullopt);
    NativeDrawCanvas canvas = NativeDrawCanvas::from_image(grey(5, 5), false);
    // Corners given in reverse, first in x and then in y, must leave the canvas untouched and not
    // be swapped into order.
    for_each_ellipse_span(4, 0, 0, 4, 1, canvas, 1);
    for_each_ellipse_span(0, 4, 4, 0, 1, canvas, 1);
    EXPECT_EQ(std::move(canvas).into_image(), grey(5, 5));
}

TEST(Clip, IntervalsMergeAtEndPlusOne) {
    Intervals in;
    // Ends are inclusive and the input is out of order. 1 to 3, 4 to 4 and 5 to 7 touch without a
    // gap and join into 1 to 7; 8 and 9 are missing, so 10 to 12 stays apart and absorbs 11.
    for (const Interval i : {Interval{5, 7}, Interval{1, 3}, Interval{4, 4}, Interval{10, 12}, Interval{11, 11}}) {
        in.push(i);
    }
    const Intervals out = union_intervals(in);
    EXPECT_EQ(std::vector<Interval>(out.view().begin(), out.view().end()),
              (std::vector<Interval>{{1, 7}, {10, 12}}));
}

std::vector<Interval> clip(const ClipNode& n, std::int32_t x0, std::int32_t y, std::int32_t x1) {
    // The row stands between the two ends of the span in the argument order, here and in the calls
    // below.
    const Intervals r = clip_intervals(&n, x0, y, x1);
    return {r.view().begin(), r.view().end()};
}

TEST(Clip, HalfPlanesAndTrees) {
    using V = std::vector<Interval>;
    // |a| < 1e-9: whole spans by the sign of b*Y + c.
    const auto flat = ClipNode::half_plane(1e-10, 1.0, 0.0);
    // A half plane keeps the points where a*X + b*Y + c is at least 0. Row -2 gives -2 and loses
    // the whole span; row 0 gives exactly 0 and keeps it, so the border belongs to the plane.
    EXPECT_EQ(clip(*flat, -5, -2, 5), V{});
    EXPECT_EQ(clip(*flat, -5, 0, 5), (V{{-5, 5}}));
    // X - 2 >= 0, and X <= -1 + 0.5 rounded away from zero.
    const auto right = ClipNode::half_plane(1.0, 0.0, -2.0);
    EXPECT_EQ(clip(*right, -5, 0, 5), (V{{2, 5}}));
    const auto left = ClipNode::half_plane(-2.0, 0.0, -1.0);
    // -2X - 1 >= 0 means X <= -0.5, and the last whole column kept is -1.
    EXPECT_EQ(clip(*left, -5, 0, 5), (V{{-5, -1}}));
    const auto both = ClipNode::both(ClipNode::Kind::And, ClipNode::half_plane(1.0, 0.0, -2.0),
                                     ClipNode::half_plane(-1.0, 0.0, 4.0));
    // X >= 2 and X <= 4 overlap in columns 2 to 4. The Or below joins X >= 3 with X <= -1, which
    // do not touch, so two intervals remain.
    EXPECT_EQ(clip(*both, -5, 0, 5), (V{{2, 4}}));
    const auto either = ClipNode::both(ClipNode::Kind::Or, ClipNode::half_plane(1.0, 0.0, -3.0),
                                       ClipNode::half_plane(-1.0, 0.0, -1.0));
    EXPECT_EQ(clip(*either, -5, 0, 5), (V{{-5, -1}, {3, 5}}));
    // The span is reversed, 4 to 2, and still comes back as one interval: without a tree it is not
    // tested for being empty.
    EXPECT_EQ(clip_intervals(nullptr, 4, 0, 2).view().size(), 1u);  // no tree: the span unchanged
}

void flatten(const ClipNode* n, std::vector<std::array<double, 4>>& out) {
    if (!n) return;
    // Node first, then left and right, with the kind stored as a number so that a node fits one
    // array. The vectors are compared exactly, so both trees must agree in shape and in the last
    // bit of their coefficients.
    out.push_back({double(static_cast<int>(n->kind)), n->a, n->b, n->c});
    flatten(n->left.get(), out);
    flatten(n->right.get(), out);
}

TEST(Clip, TallArcsTakeTheTransposedTreeOfTheWideBox) {
    // A short arc, one of 250 degrees that passes the half turn, and a short one on the far side.
    for (const auto& [s, e] : {std::pair{10.0f, 50.0f}, {100.0f, 350.0f}, {200.0f, 250.0f}}) {
        const ClipEllipseState tall = arc_clip_state(4, 9, 2, s, e);
        // Swapping x and y mirrors an angle t to 90 - t and reverses the direction, so the ends
        // change places: 10 to 50 becomes 40 to 80. Transposing the wide tree then has to give the
        // tall one.
        ClipEllipseState wide = arc_clip_state(9, 4, 2, 90.0f - e, 90.0f - s);
        wide.transpose();
        std::vector<std::array<double, 4>> a, b;
        flatten(tall.root(), a);
        flatten(wide.root(), b);
        // Two missing trees would compare equal, so there must be something to compare.
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, b) << s << " " << e;
    }
    // A full turn needs no clipping and has no tree, whether it starts at 0 or at -10.
    EXPECT_EQ(arc_clip_state(9, 4, 1, 0.0f, 360.0f).root(), nullptr);
    EXPECT_EQ(arc_clip_state(9, 4, 1, -10.0f, 350.0f).root(), nullptr);
}

TEST(Clip, ArcsChordsAndSlicesTakeAnglesThatAreNotFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // 1e39 is finite as a double but beyond the range of a float, and 1e308 is close to the limit
    // of a double, so narrowing or further arithmetic can leave the finite range.
    for (const double bad : {nan, inf, -inf, 1e39, 1e308, -1e308}) {
        // One box is wider than tall and the other taller than wide, since tall arcs build their
        // clip tree by transposing.
        for (const auto& [x1, y1] : {std::pair{10, 8}, {8, 10}}) {
            for (const auto& [s, e] : {std::pair{bad, 45.0}, {45.0, bad}, {bad, bad}}) {
                const PipelineOp ops[] = {
                    PipelineOp::DrawArc{.ink = 255u, .x0 = 1, .y0 = 1, .x1 = x1, .y1 = y1, .width = 3, .start = s, .end = e},
                    PipelineOp::DrawChord{.fill = 255u, .outline = 128u, .x0 = 1, .y0 = 1, .x1 = x1, .y1 = y1, .width = 1, .start = s, .end = e},
                    PipelineOp::DrawPieslice{.fill = 255u, .outline = 128u, .x0 = 1, .y0 = 1, .x1 = x1, .y1 = y1, .width = 1, .start = s, .end = e},
                };
                // Only an orderly return and an unchanged size are asked for; which pixels such
                // angles draw is left open.
                for (const PipelineOp& op : ops) EXPECT_EQ(run(op, grey(16, 12)).dimensions(), grey(16, 12).dimensions());
            }
        }
    }
}

TEST(Polygon, WideOutlineStopsOnceAnEdgeHasInkedTheWholeInterior) {
    // Two hundred sides and a width of 2^31 - 1: each edge's stroke saturates to cover the canvas.
    std::vector<Point> ring;
    for (int i = 0; i < 200; ++i) {
        // The quarter-step offset keeps corners off the axes. Without it the first corner would
        // have x = 200, one past the last column; with it x is 199.99, cut to 199.
        const double t = 2 * 3.141592653589793 * (i + 0.25) / 200;
        ring.push_back({static_cast<std::int32_t>(100 + 100 * std::cos(t)), static_cast<std::int32_t>(100 + 100 * std::sin(t))});
    }
    // The ink is opaque, so a blending canvas must end with the same bytes as a replacing one and
    // may stop early as well.
    for (const bool blend : {false, true}) {
        const DynamicImage rgb = *rb::Rgb8Buffer::new_(200, 200);
        NativeDrawCanvas outlined = NativeDrawCanvas::from_image(rgb, blend);
        draw_polygon_on_canvas(outlined, ring, std::nullopt, 0xFF'10'20'30u, 0x7FFF'FFFFu);
        // Read before the canvas is moved into its image.
        const std::uint64_t runs = outlined.runs();
        NativeDrawCanvas filled = NativeDrawCanvas::from_image(rgb, blend);
        draw_polygon_on_canvas(filled, ring, 0xFF'10'20'30u, std::nullopt, 1);
        // The outline is kept inside the polygon, so a stroke this wide must give exactly the
        // filled shape.
        EXPECT_EQ(std::move(outlined).into_image(), std::move(filled).into_image());
        EXPECT_LT(runs, 2000u) << blend;  // one edge's runs, not two hundred edges'
    }
    // An ink that blends changes the pixels again with every edge: every edge is drawn.
    NativeDrawCanvas blended = NativeDrawCanvas::from_image(*rb::Rgb8Buffer::new_(200, 200), true);
    draw_polygon_on_canvas(blended, ring, std::nullopt, 0x80'10'20'30u, 0x7FFF'FFFFu);
    // An average above 150 runs for each of the 200 edges, which could not be reached if drawing
    // stopped after the first.
    EXPECT_GT(blended.runs(), 200u * 150u);
}

// The records of a wide polyline with curved joints: its segments and, at each inner point,
// a slice of the disc of the width and a short stroke, all in one ink; a thin line of
// another ink after the first segment. The first segment and the fourth are diagonals
// reaching past the corners (a stroke ends square at its end points).
std::vector<PipelineOp> wide_polyline(std::uint32_t width, Ink ink, bool blend) {
    const Point p[] = {{-10, -8}, {49, 37}, {3, 26}, {-10, 37}, {49, -8}, {20, 15}, {5, 5}};
    // Capped at 2^30 so that the joint boxes below fit 32 bits: uncapped, a width of 2^32 - 1
    // would give 49 + 2147483647 - 1, an overflow.
    const std::int32_t r = static_cast<std::int32_t>(std::min<std::uint32_t>(width / 2, 1u << 30));
    std::vector<PipelineOp> ops;
    // Seven points make six segments and five inner points, so the list holds 6 + 1 + 5 * 2 = 17
    // records.
    for (std::size_t i = 0; i + 1 < std::size(p); ++i) {
        ops.push_back(PipelineOp::DrawLine{.blend = blend, .x0 = p[i].x, .y0 = p[i].y, .x1 = p[i + 1].x, .y1 = p[i + 1].y, .ink = ink, .width = width});
        // Another ink after the first wide stroke spoils rows that the first ink may have filled.
        // Later records have to paint over it before the remaining ones can be passed over.
        if (i == 0) ops.push_back(PipelineOp::DrawLine{.blend = blend, .x0 = 0, .y0 = 29, .x1 = 30, .y1 = 0, .ink = 0xFF00FF00u, .width = 1});
        if (i + 2 < std::size(p)) {
            const Point q = p[i + 1];
            ops.push_back(PipelineOp::DrawPieslice{.fill = ink, .blend = blend, .x0 = q.x - r + 1, .y0 = q.y - r + 1, .x1 = q.x + r - 1, .y1 = q.y + r - 1, .width = 1, .start = 100, .end = 170});
            ops.push_back(PipelineOp::DrawLine{.blend = blend, .x0 = q.x - 9, .y0 = q.y + 4, .x1 = q.x, .y1 = q.y, .ink = ink, .width = 3});
        }
    }
    return ops;
}

TEST(Polyline, WideStrokesStopOnceTheirInkHoldsEveryRowWhole) {
    const DynamicImage rgb = *rb::Rgb8Buffer::new_(40, 30);  // diagonal 50
    struct Case {
        const char* name;
        DynamicImage image;
        std::uint32_t width;
        // bounded says that the last records of the batch must ask for no runs, because the ink
        // already holds the whole canvas.
        Ink ink;
        bool blend, bounded;
    };
    // A stroke 60 wide reaches 30 to either side of a line near the canvas's diagonal of 50,
    // enough to cover it whole. A width of 5 leaves most of it bare.
    const Case cases[] = {
        {"past the diagonal", rgb, 60, 0xFF102030u, false, true},
        {"width 2^31", rgb, 0x8000'0000u, 0xFF102030u, false, true},
        {"grey, width -1", grey(40, 30), 0xFFFF'FFFFu, 0xFF000007u, false, true},
        {"opaque over a blending canvas", rgb, 60, 0xFF102030u, true, true},
        // Each blend changes the pixels again: every record is drawn.
        {"translucent", rgb, 60, 0x80102030u, true, false},
        {"narrow", rgb, 5, 0xFF102030u, false, false},
    };
    for (const Case& c : cases) {
        const std::vector<PipelineOp> ops = wide_polyline(c.width, c.ink, c.blend);
        DynamicImage one_by_one = c.image;  // each record on a canvas of its own
        for (const PipelineOp& op : ops) one_by_one = run(op, one_by_one);
        // The batch may pass records over, but its image must equal the one made by drawing them
        // singly in the same order.
        const auto batch = execute_draw_batch(c.image, ops, std::nullopt);
        ASSERT_TRUE(batch) << c.name;
        EXPECT_EQ(*batch, one_by_one) << c.name;
        // The runs each record asks for in the batch, and on a canvas of its own.
        NativeDrawCanvas canvas = NativeDrawCanvas::from_image(c.image, false);
        std::vector<std::uint64_t> runs, alone;
        for (const PipelineOp& op : ops) {
            // The canvas keeps a running total, so a record's own share is the difference taken
            // around it.
            const std::uint64_t before = canvas.runs();
            // Set before each record, as draw_batch records share one canvas and the canvas was
            // made without blending.
            canvas.set_blend(record_blend(op));
            draw_record(canvas, op, std::nullopt);
            runs.push_back(canvas.runs() - before);
            // This canvas starts from the bare image, so nothing drawn earlier can spare the
            // record its work. Its count is what the record asks for when it is not passed over.
            NativeDrawCanvas own = NativeDrawCanvas::from_image(c.image, record_blend(op));
            draw_record(own, op, std::nullopt);
            alone.push_back(own.runs());
        }
        if (c.bounded) {
            // At least the records after the fourth segment (two joints, two segments) are passed over.
            EXPECT_EQ(std::vector<std::uint64_t>(runs.end() - 6, runs.end()), std::vector<std::uint64_t>(6, 0)) << c.name;
            // Shows that these records do have pixels to draw when alone, so the zeros above come
            // from passing them over and not from shapes lying outside the canvas.
            EXPECT_NE(std::vector<std::uint64_t>(alone.end() - 6, alone.end()), std::vector<std::uint64_t>(6, 0)) << c.name;
        } else {
            // Equal counts record by record: nothing may be passed over here.
            EXPECT_EQ(runs, alone) << c.name;
        }
    }
}

// ---- canvas ----

TEST(Canvas, WritesEachLayout) {
    const auto rgb1 = [](std::uint8_t v) { return DynamicImage(*rb::Rgb8Buffer::from_raw(1, 1, {v, v, v})); };
    const auto put = [](const DynamicImage& in, bool blend, Ink ink) {
        NativeDrawCanvas c = NativeDrawCanvas::from_image(in, blend);
        // The image is a single pixel, so the two later writes fall outside in x and in y and must
        // not land on it by wrapping round.
        c.put_rgba(0, 0, ink);
        c.put_rgba(1, 0, ink);  // outside: dropped
        c.put_rgba(0, 7, ink);
        return std::move(c).into_image();
    };
    const auto bytes = [](const DynamicImage& d) { return std::vector<std::uint8_t>(d.as_bytes().begin(), d.as_bytes().end()); };
    using B = std::vector<std::uint8_t>;
    // An ink holds alpha in its top byte, then blue, green and red downward: 0x1E140A is red 10,
    // green 20, blue 30. Alpha 0 leaves the 50s, and alpha 255 on the next line replaces them.
    EXPECT_EQ(bytes(put(rgb1(50), true, 0x001E140A)), (B{50, 50, 50}));
    EXPECT_EQ(bytes(put(rgb1(50), true, 0xFF1E140A)), (B{10, 20, 30}));
    // Alpha 128 over black with rounding to nearest: (1280 + 127) / 255 is 5, and the other two
    // channels give 10 and 15.
    const std::uint8_t half = static_cast<std::uint8_t>((10 * 128 + 127) / 255);
    EXPECT_EQ(bytes(put(rgb1(0), true, 0x801E140A)), (B{half, static_cast<std::uint8_t>((20 * 128 + 127) / 255),
                                                        static_cast<std::uint8_t>((30 * 128 + 127) / 255)}));
    EXPECT_EQ(bytes(put(rgb1(0), false, 0x801E140A)), (B{10, 20, 30}));
    // An RGBA pixel takes the four ink bytes as they are, alpha included, even on a blending
    // canvas.
    EXPECT_EQ(bytes(put(*rb::Rgba8Buffer::new_(1, 1), true, 0x801E140A)), (B{10, 20, 30, 128}));
    // Grey with alpha takes its grey from the lowest byte, 0xC8 = 200, and its alpha from the
    // highest, 0x32 = 50; the two middle bytes are ignored. Plain grey below takes the lowest byte
    // alone.
    EXPECT_EQ(bytes(put(*rb::LumaA8Buffer::new_(1, 1), false, 0x320907C8)), (B{200, 50}));
    EXPECT_EQ(bytes(put(grey(1, 1), false, 0x320907C8)), (B{200}));
    const DynamicImage l16 = put(*rb::Luma16Buffer::new_(1, 1), false, 0x1234);
    EXPECT_EQ(l16.as<rb::Luma16Buffer>()->samples()[0], 0x1234);
}

TEST(Canvas, WideLayoutsAreDrawnAsRgba8) {
    std::vector<std::uint16_t> s(3 * 2 * 2);
    // The largest sample is 11 * 5000 = 55000, which fits 16 bits.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 5000);
    const DynamicImage in = *rb::Rgb16Buffer::from_raw(2, 2, s);
    const DynamicImage out = run(PipelineOp::DrawPoint{.ink = 0x04030201, .points = std::make_shared<const std::vector<Point>>(std::vector<Point>{{1, 1}})}, in);
    ASSERT_EQ(out.variant(), DynamicVariant::ImageRgba8);
    auto expected = in.to_rgba8();
    auto px = expected.inner_pixels_mut();
    // Point (1, 1) of an image two wide is pixel 3, so its bytes start at 12. The ink 0x04030201
    // is stored lowest byte first as 1, 2, 3, 4, and the other pixels keep their converted values.
    for (int k = 0; k < 4; ++k) px[12 + k] = static_cast<std::uint8_t>(k + 1);
    EXPECT_EQ(out, DynamicImage(expected));
}

TEST(Canvas, SixteenBitGreyStoresTheInkValueInEveryModeAndShape) {
    const DynamicImage l16 = *rb::Luma16Buffer::new_(4, 4);
    const PipelineOp ops[] = {
        PipelineOp::DrawLine{.x0 = 0, .y0 = 0, .x1 = 3, .y1 = 0, .ink = 0x1234, .width = 1},
        PipelineOp::DrawRectangle{.fill = 0x1234, .x0 = 0, .y0 = 0, .x1 = 3, .y1 = 0},
        PipelineOp::DrawEllipse{.fill = 0x1234, .x0 = 0, .y0 = 0, .x1 = 3, .y1 = 0},
        PipelineOp::DrawPolygon{.fill = 0x1234, .points = std::make_shared<const std::vector<Point>>(
                                                    std::vector<Point>{{0, 0}, {3, 0}})},
    };
    for (const PipelineOp& op : ops) {
        // The modes name different byte orders, yet the sample must read back as the same number
        // in each, so the drawing code must not swap the ink.
        for (const char* mode : {"I;16", "I;16L", "I;16B", "I;16N"}) {
            EXPECT_EQ(run(op, l16, mode).as<rb::Luma16Buffer>()->samples()[0], 0x1234) << op.name() << mode;
        }
    }
}

// ---- shapes ----

using Rows = std::vector<std::string>;
std::shared_ptr<const std::vector<Point>> pts(std::vector<Point> p) {
    return std::make_shared<const std::vector<Point>>(std::move(p));
}

TEST(Shapes, Rectangles) {
    // Width 0: the fill only, even with an outline.
    EXPECT_EQ(picture(run(PipelineOp::DrawRectangle{.fill = 9, .outline = 7, .x0 = 1, .y0 = 1, .x1 = 2, .y1 = 2}, grey(4, 4))),
              (Rows{"....", ".##.", ".##.", "...."}));
    // The frame grows inward from the box: 10 - 2 * 3 = 4 columns and rows stay open in the
    // middle.
    const DynamicImage frame =
        run(PipelineOp::DrawRectangle{.outline = 5, .x0 = 0, .y0 = 0, .x1 = 9, .y1 = 9, .width = 3}, grey(12, 12));
    EXPECT_EQ(picture(frame), (Rows{"##########..", "##########..", "##########..", "###....###..", "###....###..",
                                    "###....###..", "###....###..", "##########..", "##########..", "##########..",
                                    "............", "............"}));
    // An outline equal to the fill is still drawn: blended twice at the border.
    const DynamicImage rgb = *rb::Rgb8Buffer::new_(3, 3);
    // The fill brings every pixel to 50, halfway to 100, and the outline then moves the border
    // further while the centre keeps its 50.
    const auto twice = run(PipelineOp::DrawRectangle{.fill = 0x80000064, .outline = 0x80000064, .blend = true,
                                                     .x0 = 0, .y0 = 0, .x1 = 2, .y1 = 2, .width = 1}, rgb);
    EXPECT_EQ(twice.as_bytes()[3 * 4], (100 * 128 + 127) / 255);  // the centre: once
    EXPECT_GT(twice.as_bytes()[0], twice.as_bytes()[3 * 4]);
    // A box whose x0 lies past x1 draws nothing and is no error, unlike the rounded rectangle
    // further down.
    EXPECT_EQ(run(PipelineOp::DrawRectangle{.fill = 9, .x0 = 3, .y0 = 0, .x1 = 2, .y1 = 3}, grey(4, 4)), grey(4, 4));
}

TEST(Shapes, EllipsesArcsChordsAndSlices) {
    const DynamicImage filled = run(PipelineOp::DrawEllipse{.fill = 3, .x0 = 0, .y0 = 0, .x1 = 8, .y1 = 8}, grey(9, 9));
    // With one ink for both, the outline must not add a pixel beyond the filled shape nor leave a
    // gap between the two.
    EXPECT_EQ(run(PipelineOp::DrawEllipse{.fill = 3, .outline = 3, .x0 = 0, .y0 = 0, .x1 = 8, .y1 = 8, .width = 2}, grey(9, 9)),
              filled);
    const DynamicImage ring =
        run(PipelineOp::DrawEllipse{.outline = 3, .x0 = 0, .y0 = 0, .x1 = 8, .y1 = 8, .width = 2}, grey(9, 9));
    const auto arc = [](double s, double e) {
        return PipelineOp::DrawArc{.ink = 3, .x0 = 0, .y0 = 0, .x1 = 8, .y1 = 8, .width = 2, .start = s, .end = e};
    };
    // Equal angles draw nothing, while a sweep of 360 degrees from whatever start is the full
    // ring.
    EXPECT_EQ(run(arc(30, 30), grey(9, 9)), grey(9, 9));
    EXPECT_EQ(run(arc(0, 360), grey(9, 9)), ring);
    EXPECT_EQ(run(arc(-10, 350), grey(9, 9)), ring);
    EXPECT_EQ(run(PipelineOp::DrawArc{.x1 = 8, .y1 = 8, .width = 2, .end = 90}, grey(9, 9)), grey(9, 9));  // no colour
    // A quarter from 0 to 90 degrees (clockwise on screen): the lower right.
    const auto quarter = picture(run(
        PipelineOp::DrawPieslice{.fill = 1, .x0 = 0, .y0 = 0, .x1 = 8, .y1 = 8, .start = 0, .end = 90}, grey(9, 9)));
    // The centre is pixel (4, 4) and y grows downward, so the slice fills columns from 4 on in
    // rows from 4 on, and the rows above stay blank.
    EXPECT_EQ(quarter[2], ".........");
    EXPECT_EQ(quarter[6], "....####.");
    EXPECT_EQ(quarter[4], "....#####");
    const auto chord = picture(run(
        PipelineOp::DrawChord{.fill = 1, .x0 = 0, .y0 = 0, .x1 = 8, .y1 = 8, .start = 0, .end = 180}, grey(9, 9)));
    // From 0 to 180 degrees the chord runs along the middle row: the upper half is cut away, row 4
    // is full and the last row is the whole ellipse's.
    EXPECT_EQ(chord[0], ".........");
    EXPECT_EQ(chord[4], "#########");
    EXPECT_EQ(chord[8], picture(run(PipelineOp::DrawEllipse{.fill = 1, .x1 = 8, .y1 = 8}, grey(9, 9)))[8]);
    // Slice outlines: sides, centre disc and ring, all inside the whole ring's box.
    const auto slice = run(PipelineOp::DrawPieslice{.outline = 1, .x0 = 0, .y0 = 0, .x1 = 8, .y1 = 8, .width = 1,
                                                    .start = 0, .end = 90}, grey(9, 9));
    const auto sp = picture(slice);
    EXPECT_EQ(sp[4].substr(4), "#####");  // the side along 0 degrees
    EXPECT_EQ(sp[2], ".........");
}

TEST(Shapes, CirclesAreEllipsesOfTheirBox) {
    // The box runs from centre minus radius to centre plus radius with both ends included: 5 - 4 =
    // 1 to 5 + 4 = 9 across, 2 to 10 down.
    EXPECT_EQ(run(PipelineOp::DrawCircle{.fill = 2, .outline = 5, .cx = 5, .cy = 6, .radius = 4, .width = 2}, grey(12, 12)),
              run(PipelineOp::DrawEllipse{.fill = 2, .outline = 5, .x0 = 1, .y0 = 2, .x1 = 9, .y1 = 10, .width = 2}, grey(12, 12)));
    // A negative radius (its bits) reverses the box: nothing; so does an overflowing one.
    EXPECT_EQ(run(PipelineOp::DrawCircle{.fill = 2, .cx = 5, .cy = 5, .radius = 0xFFFFFFFEu}, grey(12, 12)), grey(12, 12));
    EXPECT_EQ(run(PipelineOp::DrawCircle{.fill = 2, .cx = 5, .cy = 5, .radius = 0x7FFFFFFFu}, grey(12, 12)), grey(12, 12));
}

TEST(Shapes, RoundedRectanglesReduceToRectanglesAndEllipses) {
    const auto rr = [](std::int32_t x1, std::int32_t y1, double r) {
        return PipelineOp::DrawRoundedRect{.fill = 2, .outline = 5, .x0 = 1, .y0 = 1, .x1 = x1, .y1 = y1, .width = 1, .radius = r};
    };
    EXPECT_EQ(run(rr(9, 6, 0), grey(12, 12)),
              run(PipelineOp::DrawRectangle{.fill = 2, .outline = 5, .x0 = 1, .y0 = 1, .x1 = 9, .y1 = 6, .width = 1}, grey(12, 12)));
    // The box is 9 pixels across and twice the radius is 12, so the corners meet and no straight
    // side remains.
    EXPECT_EQ(run(rr(9, 9, 6), grey(12, 12)),
              run(PipelineOp::DrawEllipse{.fill = 2, .outline = 5, .x0 = 1, .y0 = 1, .x1 = 9, .y1 = 9, .width = 1}, grey(12, 12)));
    const auto corners = picture(run(PipelineOp::DrawRoundedRect{.fill = 2, .x0 = 0, .y0 = 0, .x1 = 9, .y1 = 9, .radius = 2}, grey(10, 10)));
    EXPECT_EQ(corners[0], ".########.");
    EXPECT_EQ(corners[5], "##########");
    // x0 is 1 and x1 is 0: a reversed box is refused here with an error, and x and y have messages
    // of their own.
    const auto bad = compute::registry::execute_cpu(rr(0, 9, 1), grey(4, 4), std::nullopt);
    EXPECT_EQ(bad.error().message(), "x1 must be greater than or equal to x0");
    const auto bad_y = compute::registry::execute_cpu(rr(9, 0, 1), grey(4, 4), std::nullopt);
    EXPECT_EQ(bad_y.error().message(), "y1 must be greater than or equal to y0");
}

TEST(Shapes, PolygonsLinesAndPoints) {
    const auto square = pts({{2, 2}, {12, 2}, {12, 12}, {2, 12}});
    const auto outline = picture(run(PipelineOp::DrawPolygon{.outline = 1, .width = 3, .points = square}, grey(16, 16)));
    // A stroke of width 3 covers 2 * 3 - 1 = 5 columns around the edge at 2, that is 0 to 4.
    // Clipping to the interior leaves 2 to 4, and likewise 10 to 12 at the other side.
    EXPECT_EQ(outline[7], "..###.....###...");  // 5 wide across each edge, kept inside
    EXPECT_EQ(outline[0], "................");
    EXPECT_EQ(outline[2], "..###########...");
    const auto thin = picture(run(PipelineOp::DrawPolygon{.outline = 1, .width = 1, .points = square}, grey(16, 16)));
    EXPECT_EQ(thin[7], "..#.........#...");
    // "F" images ignore the outline.
    const DynamicImage f = test::random_image8(DynamicVariant::ImageRgba8, 16, 16, 4);
    EXPECT_EQ(run(PipelineOp::DrawPolygon{.outline = 1, .width = 1, .points = square}, f, "F"), f);
    EXPECT_EQ(picture(run(PipelineOp::DrawLine{.x0 = 0, .y0 = 0, .x1 = 5, .y1 = 2, .ink = 1, .width = 1}, grey(6, 3))),
              (Rows{"##....", "..##..", "....##"}));
    EXPECT_EQ(picture(run(PipelineOp::DrawLine{.x0 = 1, .y0 = 2, .x1 = 6, .y1 = 2, .ink = 1, .width = 3}, grey(8, 5))),
              (Rows{"........", ".######.", ".######.", ".######.", "........"}));
    // A line of no length marks its single pixel whatever the width.
    EXPECT_EQ(picture(run(PipelineOp::DrawLine{.x0 = 1, .y0 = 1, .x1 = 1, .y1 = 1, .ink = 1, .width = 4}, grey(3, 3))),
              (Rows{"...", ".#.", "..."}));
    // Points to the left, to the right and below are dropped one by one, without moving into
    // another row or failing the record.
    EXPECT_EQ(picture(run(PipelineOp::DrawPoint{.ink = 1, .points = pts({{0, 0}, {-1, 1}, {2, 1}, {3, 1}, {1, 9}})}, grey(3, 2))),
              (Rows{"#..", "..#"}));
}

TEST(Shapes, WrongRecordsAreRefused) {
    const std::pair<compute::registry::CpuExecutor, const char*> executors[] = {
        {cpu_execute_draw_line, "expected DrawLine"},
        {cpu_execute_draw_rectangle, "expected DrawRectangle"},
        {cpu_execute_draw_rounded_rect, "expected DrawRoundedRect"},
        {cpu_execute_draw_ellipse, "expected DrawEllipse"},
        {cpu_execute_draw_circle, "expected DrawCircle"},
        {cpu_execute_draw_polygon, "expected DrawPolygon"},
        {cpu_execute_draw_arc, "expected DrawArc"},
        {cpu_execute_draw_chord, "expected DrawChord"},
        {cpu_execute_draw_pieslice, "expected DrawPieslice"},
        {cpu_execute_draw_point, "expected DrawPoint"},
    };
    for (const auto& [exec, text] : executors) {
        // The executors are called directly, past the registry's choice, so that each one meets a
        // record that is not its own.
        const auto r = exec(grey(2, 2), PipelineOp::Invert{}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
        EXPECT_EQ(r.error().message(), text);
    }
    const std::vector<PipelineOp> ops{PipelineOp::DrawPoint{}, PipelineOp::DrawLine{}, PipelineOp::Invert{}};
    // One foreign record fails the whole batch, even when the records before it could be drawn.
    EXPECT_EQ(execute_draw_batch(grey(2, 2), ops, std::nullopt).error().message(), "non-draw operation in draw batch");
    const std::vector<PipelineOp> reversed{PipelineOp::DrawPoint{}, PipelineOp::DrawRoundedRect{.x0 = 1}};
    // The batch hands on the error of the record that failed, with the same text as when it is
    // drawn alone.
    EXPECT_EQ(execute_draw_batch(grey(2, 2), reversed, std::nullopt).error().message(),
              "x1 must be greater than or equal to x0");
}

// What a record writes is at most what `pipeline::drawn_pixels` tells from its geometry, for
// every shape, filled or outlined, thin or wide, inside the image or across its edges.
TEST(Shapes, DrawnPixelsBoundWhatEachRecordWrites) {
    // The seed fixes the generator's numbers, but the distribution may turn them into different
    // values in another standard library, so a failing record number holds for one library.
    std::mt19937 rng(176);
    const auto pick = [&](std::int32_t lo, std::int32_t hi) { return std::uniform_int_distribution<std::int32_t>(lo, hi)(rng); };
    const auto coordinate = [&] { return pick(-40, 110); };
    // No colour in a third of the draws, otherwise 1 or 2. Ink 0 is avoided because a written
    // pixel is recognised by being nonzero.
    const auto colour = [&]() -> pipeline::OptionalColour {
        if (pick(0, 2) == 0) return std::nullopt;
        return static_cast<std::uint32_t>(pick(1, 2));
    };
    constexpr std::uint32_t W = 64, H = 48;
    std::uint64_t written_total = 0, bound_total = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::int32_t x0 = coordinate(), y0 = coordinate(), x1 = coordinate(), y1 = coordinate();
        // Three records in four take a thin stroke of 1 to 4; the rest take 0 to 30, which
        // includes no stroke and strokes that close small shapes.
        const auto width = static_cast<std::uint32_t>(pick(0, 3) == 0 ? pick(0, 30) : pick(1, 4));
        const double start = pick(-400, 400), end = pick(-400, 400);
        std::vector<Point> points(static_cast<std::size_t>(pick(1, 7)));
        for (Point& p : points) p = {coordinate(), coordinate()};
        // Rectangles and rounded ones get their corners in order, since the latter refuse a
        // reversed box. The ellipse family takes the corners as drawn, so reversed boxes are
        // covered too.
        const std::int32_t lx = std::min(x0, x1), ly = std::min(y0, y1), hx = std::max(x0, x1), hy = std::max(y0, y1);
        PipelineOp op = PipelineOp::Invert{};
        // Ten shapes over 4000 rounds give 400 records of each. The default stands for the points,
        // so the placeholder above is replaced in each round.
        switch (i % 10) {
            case 0: op = PipelineOp::DrawLine{.x0 = x0, .y0 = y0, .x1 = x1, .y1 = y1, .ink = 1, .width = width}; break;
            case 1: op = PipelineOp::DrawRectangle{.fill = colour(), .outline = colour(), .x0 = lx, .y0 = ly, .x1 = hx, .y1 = hy, .width = width}; break;
            case 2: op = PipelineOp::DrawRoundedRect{.fill = colour(), .outline = colour(), .x0 = lx, .y0 = ly, .x1 = hx, .y1 = hy, .width = width, .radius = pick(0, 40) * 0.75}; break;
            case 3: op = PipelineOp::DrawEllipse{.fill = colour(), .outline = colour(), .x0 = x0, .y0 = y0, .x1 = x1, .y1 = y1, .width = width}; break;
            case 4: op = PipelineOp::DrawCircle{.fill = colour(), .outline = colour(), .cx = x0, .cy = y0, .radius = static_cast<std::uint32_t>(pick(0, 60)), .width = width}; break;
            case 5: op = PipelineOp::DrawPolygon{.fill = colour(), .outline = colour(), .width = width, .points = pts(points)}; break;
            case 6: op = PipelineOp::DrawArc{.ink = colour(), .x0 = x0, .y0 = y0, .x1 = x1, .y1 = y1, .width = width, .start = start, .end = end}; break;
            case 7: op = PipelineOp::DrawChord{.fill = colour(), .outline = colour(), .x0 = x0, .y0 = y0, .x1 = x1, .y1 = y1, .width = width, .start = start, .end = end}; break;
            case 8: op = PipelineOp::DrawPieslice{.fill = colour(), .outline = colour(), .x0 = x0, .y0 = y0, .x1 = x1, .y1 = y1, .width = width, .start = start, .end = end}; break;
            default: op = PipelineOp::DrawPoint{.ink = 1, .points = pts(points)}; break;
        }
        const DynamicImage drawn = run(op, grey(W, H));
        const auto bytes = drawn.as_bytes();
        // Counts distinct pixels and not writes: the image has one byte per pixel and starts at
        // zero, so a pixel painted twice counts once.
        const auto written = static_cast<std::uint64_t>(std::count_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }));
        const std::optional<std::uint64_t> bound = pipeline::drawn_pixels(op, W, H);
        ASSERT_TRUE(bound) << op.name();
        EXPECT_LE(written, *bound) << "record " << i << ", " << op.name();
        written_total += written;
        bound_total += *bound;
    }
    EXPECT_LT(bound_total, 4 * written_total);  // bounds, not the image at every record
}

// Widths travel as the bits of a signed value: -1 is 2^32 - 1. Every loop is
// bounded by the canvas, so such widths cost one pass and cover what fits.
TEST(Shapes, HugeWidthsAndCoordinatesStayWithinTheCanvas) {
    constexpr std::uint32_t MINUS_ONE = 0xFFFFFFFFu;
    const auto start = std::chrono::steady_clock::now();
    const DynamicImage all = *rb::Luma8Buffer::from_pixel(64, 48, {{7}});
    // The box encloses the canvas, with its nearest edge 5 outside, so a stroke without a
    // practical limit has to cover every pixel.
    EXPECT_EQ(run(PipelineOp::DrawRectangle{.outline = 7, .x0 = -5, .y0 = -5, .x1 = 100, .y1 = 60, .width = MINUS_ONE}, grey(64, 48)), all);
    // Rows from either side stop one short of row 0; the columns cover it but for column 0.
    const DynamicImage wide = run(PipelineOp::DrawRectangle{.outline = 7, .x0 = INT32_MIN, .y0 = INT32_MIN, .x1 = INT32_MAX, .y1 = INT32_MAX, .width = 0x7FFFFFFF}, grey(64, 48));
    // 64 * 48 - 1 = 3071: the one pixel missing is the first, where the uncovered row and the
    // uncovered column cross.
    EXPECT_EQ(std::count(wide.as_bytes().begin(), wide.as_bytes().end(), 7), 64 * 48 - 1);
    EXPECT_EQ(wide.as_bytes()[0], 0);
    EXPECT_EQ(run(PipelineOp::DrawLine{.x0 = 0, .y0 = 20, .x1 = 63, .y1 = 20, .ink = 7, .width = MINUS_ONE}, grey(64, 48)), all);
    // The distance between the ends is 2^32 - 1, more than a signed 32-bit value holds, and the
    // line must still reach the last column. The diagonal below has that distance on both axes.
    EXPECT_EQ(run(PipelineOp::DrawLine{.x0 = INT32_MIN, .y0 = 3, .x1 = INT32_MAX, .y1 = 3, .ink = 7, .width = 1}, grey(64, 48)).as_bytes()[3 * 64 + 63], 7);
    EXPECT_EQ(run(PipelineOp::DrawLine{.x0 = INT32_MIN, .y0 = INT32_MIN, .x1 = INT32_MAX, .y1 = INT32_MAX, .ink = 7, .width = 1}, grey(64, 48)).as_bytes()[5 * 64 + 5], 7);
    // A stroke wider than the shape closes the hole and stops at the box, giving the plain filled
    // ellipse; the triangle below does the same.
    EXPECT_EQ(run(PipelineOp::DrawEllipse{.outline = 7, .x0 = 0, .y0 = 0, .x1 = 8, .y1 = 8, .width = MINUS_ONE}, grey(9, 9)),
              run(PipelineOp::DrawEllipse{.fill = 7, .x0 = 0, .y0 = 0, .x1 = 8, .y1 = 8}, grey(9, 9)));
    const auto tri = pts({{0, 0}, {60, 0}, {0, 40}});
    EXPECT_EQ(run(PipelineOp::DrawPolygon{.outline = 7, .width = MINUS_ONE, .points = tri}, grey(64, 48)),
              run(PipelineOp::DrawPolygon{.fill = 7, .points = tri}, grey(64, 48)));
    // For these shapes it is enough that they finish without an error; their pixels are not
    // compared.
    for (const auto& op : {PipelineOp(PipelineOp::DrawRoundedRect{.fill = 1, .outline = 7, .x0 = -9, .y0 = -9, .x1 = 80, .y1 = 70, .width = MINUS_ONE, .radius = 9}),
                           PipelineOp(PipelineOp::DrawPieslice{.fill = 1, .outline = 7, .x0 = 0, .y0 = 0, .x1 = 40, .y1 = 40, .width = MINUS_ONE, .start = 10, .end = 200}),
                           PipelineOp(PipelineOp::DrawChord{.fill = 1, .outline = 7, .x0 = 0, .y0 = 0, .x1 = 40, .y1 = 40, .width = MINUS_ONE, .start = 10, .end = 200}),
                           PipelineOp(PipelineOp::DrawArc{.ink = 7, .x0 = 0, .y0 = 0, .x1 = 40, .y1 = 30, .width = MINUS_ONE, .start = 10, .end = 200}),
                           PipelineOp(PipelineOp::DrawCircle{.fill = 1, .outline = 7, .cx = 20, .cy = 20, .radius = 0x7FFFFFFF, .width = 3})}) {
        (void)run(op, grey(64, 48));
    }
    // The limit covers the whole test. A loop over the stroke's width or the line's length instead
    // of the canvas would take billions of steps and exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace draw_cpu_test
