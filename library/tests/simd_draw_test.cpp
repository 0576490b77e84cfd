// The drawing shapes on the SIMD back end and the span writer both back ends share:
// the span bytes against a byte model, every shape pinned against the CPU back end on
// every draw layout, and the worked values and counts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "compute/pool_cpu/ops/draw.hpp"
#include "compute/pool_simd/ops/draw_spans.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "simd_diff.hpp"

namespace simd_draw_test {

using zarvel::draw::Point;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using zarvel::test::image8;
using zarvel::test::SimdMode;
using Bytes = std::vector<std::uint8_t>;
namespace sops = zarvel::compute::pool_simd::ops;

// Blends one channel, rounding to nearest: adding 127 before dividing by 255 rounds up exactly
// when the remainder is 128 or more, and 255 is odd, so there are no ties. The largest numerator,
// 255 * 255 + 127, is far below the 32-bit limit. For example mix(10, 255, 128) = (10 * 127 + 255
// * 128 + 127) / 255 = 34037 / 255 = 133.
std::uint8_t mix(std::uint32_t d, std::uint32_t s, std::uint32_t a) { return static_cast<std::uint8_t>((d * (255 - a) + s * a + 127) / 255); }

// What a span of n pixels at pixel x makes of `row`, byte by byte.
Bytes model_span(Bytes row, std::size_t x, std::size_t n, unsigned c, std::uint32_t ink, bool blend) {
    // Ink bytes count from the low end: byte(0) is the first channel stored and byte(3) the alpha.
    const auto byte = [&](unsigned i) { return static_cast<std::uint8_t>(ink >> (8 * i)); };
    // p is an offset into the whole row, which starts at pixel 0, so p % c is the channel whatever
    // x is. With n = 0 the loop never runs and the row comes back unchanged.
    for (std::size_t p = x * c; p < (x + n) * c; ++p) {
        const unsigned k = static_cast<unsigned>(p % c);
        // On two channels the second sample is ink byte 3, the alpha, instead of byte 1. Other
        // channel counts take the ink bytes in order.
        const std::uint8_t s = byte(c == 2 && k == 1 ? 3 : k);
        // Blending applies to three channels alone. With 1, 2 or 4 channels the flag changes
        // nothing and the ink bytes are stored as they are, alpha included.
        row[p] = blend && c == 3 ? mix(row[p], s, byte(3)) : s;
    }
    // `row` was taken by value, so the caller's bytes stay untouched and the same source row can
    // serve every case.
    return row;
}

TEST(DrawSpans, BytesMatchTheModel) {
    // Sized for 90 four-channel pixels. The longest span ends at pixel 5 + 70 = 75, byte 300 of
    // 360, so at least 60 bytes after each span are left to reveal a write past its end.
    Bytes row(4 * 90);
    // 37 is odd, so the pattern runs through all 256 byte values before it repeats, and a byte
    // copied from the wrong place seldom matches by chance.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (unsigned c = 1; c <= 4; ++c)
        for (bool blend : {false, true})
            for (std::uint32_t alpha : {0u, 1u, 128u, 254u, 255u}) {
                // The three colour bytes differ (0x40, 0x80, 0xC0 from the low end), so channels
                // written in the wrong order show up. Alpha covers both ends of the blend, 0 and
                // 255, the values next to them and the middle.
                const std::uint32_t ink = alpha << 24 | 0x00C08040u;
                // The writer is built outside the x and n loops, so a write that altered its state
                // would spoil the spans after it.
                const sops::SpanInk writer(c, ink, blend);  // one writer for every span of its ink
                // Starting pixels 1 and 5 put the first byte off a 16-byte step: with three
                // channels pixel 5 begins at byte 15.
                for (std::size_t x : {0u, 1u, 5u})
                    for (std::size_t n = 0; n <= 70; ++n) {
                        // Each span starts from a fresh copy, and the whole row is compared
                        // afterwards, so stray bytes before or after the span fail as well as
                        // wrong ones inside it.
                        Bytes got = row;
                        writer.write(got.data() + x * c, n);
                        ASSERT_EQ(got, model_span(row, x, n, c, ink, blend))
                            << "c " << c << " blend " << blend << " alpha " << alpha << " x " << x << " n " << n;
                    }
            }
}

// Every (alpha, ink, destination) triple through the vector blend.
TEST(DrawSpans, BlendIsExactForEveryTriple) {
    // One pixel per destination value, with the value in all three channels. The 768 bytes make 48
    // whole 16-byte blocks, so this row leaves no tail.
    Bytes base(3 * 256);
    for (std::size_t i = 0; i < 256; ++i) base[3 * i] = base[3 * i + 1] = base[3 * i + 2] = static_cast<std::uint8_t>(i);
    for (std::uint32_t a = 0; a < 256; ++a)
        for (std::uint32_t s = 0; s < 256; ++s) {
            Bytes px = base;
            // The ink repeats s in its three colour bytes, so each channel of pixel i must come
            // out as mix(i, s, a). A difference between channels would point to a lane error and
            // not to the arithmetic.
            sops::SpanInk(3, a << 24 | s << 16 | s << 8 | s, true).write(px.data(), 256);
            // A plain comparison guards FAIL, which leaves the test at the first wrong byte. The
            // two outer loops make 65536 rounds of 768 bytes.
            for (std::size_t i = 0; i < px.size(); ++i)
                if (px[i] != mix(base[i], s, a)) FAIL() << "a " << a << " s " << s << " d " << base[i];
        }
}

// A span of 1 to 15 bytes counts as one block with no tail. From 16 bytes on, whole blocks are
// counted and the remainder is the tail: 37 = 2 * 16 + 5 and 63 = 3 * 16 + 15. An empty span
// counts nothing.
TEST(DrawSpans, CountsAreWholeBlocksAndTail) {
    struct Case {
        std::size_t bytes;
        std::uint64_t blocks, tail;
    };
    // The first element spells out Case because the list's type is deduced from it; the bare
    // braces that follow cannot supply one.
    for (const Case k : {Case{0, 0, 0}, {1, 1, 0}, {15, 1, 0}, {16, 1, 0}, {37, 2, 5}, {48, 3, 0}, {63, 3, 15}}) {
        const auto got = sops::draw_span_counts(k.bytes);
        EXPECT_EQ(got.blocks, k.blocks) << k.bytes;
        EXPECT_EQ(got.tail, k.tail) << k.bytes;
    }
}

// ---- shapes ----

constexpr std::uint32_t INK = 0x80C04020u;  // alpha 128
// At alpha 255 the blend yields the ink byte itself, (255 * s + 127) / 255 = s, so blended OTHER
// covers what lies under it while blended INK lets it show. Where the two overlap, the order of
// fill and outline is therefore visible.
constexpr std::uint32_t OTHER = 0xFF3060A0u;

// The points move into a shared, constant vector. Several ops can hold the same list, as the fill
// and outline triangles further down do, and none of them can change it.
zarvel::pipeline::PointArray pts(std::vector<Point> p) { return std::make_shared<const std::vector<Point>>(std::move(p)); }

using ShapeFor = std::function<PipelineOp(std::int32_t w, std::int32_t h, bool blend)>;
// `make` is called with the size of each test image, so the coordinates sit at or beyond that
// image's own edges. `name` labels a failure.
struct Shape {
    const char* name;
    ShapeFor make;
};

// Shapes of the image's size: clipped at every edge, widths 0, 1, 2, 5 and -1, fills and
// outlines of equal and different inks, sweeps whole, partial and empty.
const std::vector<Shape>& shapes() {
    // Built at the first call and kept, so the returned reference stays valid for the whole run.
    // Three cases worth knowing: the circle's centre lies on row h, one below the image, so its
    // lower half is clipped; the dot is a line whose ends coincide; the pieslice from 200 to 30
    // wraps past 360 and sweeps 190 degrees.
    static const std::vector<Shape> list = {
        {"line thin", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawLine{.blend = b, .x0 = -3, .y0 = -1, .x1 = w + 2, .y1 = h, .ink = INK, .width = 1}}; }},
        {"line horizontal", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawLine{.blend = b, .x0 = w - 1, .y0 = h / 2, .x1 = -4, .y1 = h / 2, .ink = INK}}; }},
        {"line steep", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawLine{.blend = b, .x0 = w / 2, .y0 = -5, .x1 = w / 3, .y1 = h + 5, .ink = INK, .width = 1}}; }},
        {"line wide", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawLine{.blend = b, .x0 = -2, .y0 = 1, .x1 = w, .y1 = h - 1, .ink = INK, .width = 3}}; }},
        {"line width -1", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawLine{.blend = b, .x0 = 0, .y0 = 0, .x1 = w - 1, .y1 = h - 1, .ink = INK, .width = 0xFFFFFFFFu}}; }},
        {"line dot wide", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawLine{.blend = b, .x0 = w - 1, .y0 = h - 1, .x1 = w - 1, .y1 = h - 1, .ink = INK, .width = 4}}; }},
        {"points", [](std::int32_t w, std::int32_t h, bool b) {
             // {1, 0} and the last pixel appear twice, so a blended draw differs if repeats are
             // merged or the points are reordered into one run. {-1, 0} and {w, 0} fall just
             // outside and must not wrap into a neighbouring row.
             return PipelineOp{PipelineOp::DrawPoint{.blend = b, .ink = INK, .points = pts({{0, 0}, {1, 0}, {2, 0}, {1, 0}, {-1, 0}, {w - 1, h - 1}, {w, 0}, {w - 2, h - 1}, {w - 1, h - 1}})}};
         }},
        {"points outside", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawPoint{.blend = b, .ink = INK, .points = pts({{-1, 0}, {w, 0}, {0, h}, {0, -1}})}}; }},
        {"rectangle", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawRectangle{.fill = INK, .outline = OTHER, .blend = b, .x0 = -1, .y0 = 1, .x1 = w, .y1 = h - 1, .width = 2}}; }},
        {"rectangle equal inks", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawRectangle{.fill = INK, .outline = INK, .blend = b, .x0 = 1, .y0 = -2, .x1 = w - 2, .y1 = h + 1, .width = 1}}; }},
        {"rectangle width -1", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawRectangle{.outline = INK, .blend = b, .x0 = 0, .y0 = 0, .x1 = w, .y1 = h, .width = 0xFFFFFFFFu}}; }},
        {"rounded", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawRoundedRect{.fill = INK, .outline = OTHER, .blend = b, .x0 = -1, .y0 = -1, .x1 = w, .y1 = h + 3, .width = 2, .radius = 3.5}}; }},
        {"rounded small radius", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawRoundedRect{.fill = INK, .outline = INK, .blend = b, .x0 = 0, .y0 = 0, .x1 = w - 1, .y1 = h - 1, .width = 1, .radius = 0.3}}; }},
        {"ellipse", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawEllipse{.fill = INK, .outline = OTHER, .blend = b, .x0 = -2, .y0 = -1, .x1 = w + 1, .y1 = h, .width = 2}}; }},
        {"ellipse width 0", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawEllipse{.fill = INK, .outline = OTHER, .blend = b, .x0 = 0, .y0 = 0, .x1 = w, .y1 = h, .width = 0}}; }},
        {"circle", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawCircle{.outline = INK, .blend = b, .cx = w / 2, .cy = h, .radius = static_cast<std::uint32_t>(h), .width = 3}}; }},
        {"polygon", [](std::int32_t w, std::int32_t h, bool b) {
             // The three vertices lie left of, right of and below the image, so edges have to be
             // clipped and not just dropped because an end is outside.
             return PipelineOp{PipelineOp::DrawPolygon{.fill = INK, .outline = OTHER, .blend = b, .width = 1, .points = pts({{-2, 0}, {w + 1, h / 2}, {w / 2, h + 2}})}};
         }},
        {"polygon wide outline", [](std::int32_t w, std::int32_t h, bool b) {
             // The corners are the image's corner pixels and there is no fill, so a thick outline
             // has to be handled right at the border.
             return PipelineOp{PipelineOp::DrawPolygon{.outline = INK, .blend = b, .width = 3, .points = pts({{0, 0}, {w - 1, 0}, {w - 1, h - 1}, {0, h - 1}})}};
         }},
        {"arc", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawArc{.ink = INK, .blend = b, .x0 = -1, .y0 = -1, .x1 = w, .y1 = h, .width = 2, .start = 30, .end = 250}}; }},
        {"arc no ink", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawArc{.blend = b, .x0 = 0, .y0 = 0, .x1 = w, .y1 = h, .width = 1, .start = 0, .end = 90}}; }},
        {"chord", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawChord{.fill = INK, .outline = OTHER, .blend = b, .x0 = 0, .y0 = -1, .x1 = w + 1, .y1 = h, .width = 1, .start = -90, .end = 100}}; }},
        {"pieslice", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawPieslice{.fill = INK, .outline = OTHER, .blend = b, .x0 = -1, .y0 = 0, .x1 = w, .y1 = h + 1, .width = 2, .start = 200, .end = 30}}; }},
        {"pieslice empty", [](std::int32_t w, std::int32_t h, bool b) { return PipelineOp{PipelineOp::DrawPieslice{.fill = INK, .blend = b, .x0 = 0, .y0 = 0, .x1 = w, .y1 = h, .start = 45, .end = 45}}; }},
    };
    return list;
}

TEST(SimdDraw, EveryShapePinnedOnEveryLayout) {
    for (const Shape& s : shapes())
        for (bool blend : {false, true}) {
            // The layouts are walked inside the helpers, so without this trace a mismatch would
            // not say which shape, or which blend setting, caused it.
            SCOPED_TRACE(std::string(s.name) + (blend ? " blended" : ""));
            // Each list holds a single op, so a difference belongs to one shape. The lambda refers
            // to `s` and `blend` by reference and is only used within this round of the loop.
            const zarvel::test::SimdOpsFor ops = [&](std::uint32_t w, std::uint32_t h, const SimdMode&) {
                return std::vector<PipelineOp>{s.make(static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), blend)};
            };
            zarvel::test::expect_simd_matches_cpu(ops, &zarvel::test::simd_admits_first);
            zarvel::test::expect_simd_pinned_matches_cpu(ops, &zarvel::test::simd_admits_first);
        }
}

// A list of shapes on one image: the CPU draws them on one canvas, the SIMD back end one by one.
TEST(SimdDraw, ShapeListsMatchTheCpuBatch) {
    zarvel::test::expect_simd_matches_cpu(
        [](std::uint32_t w, std::uint32_t h, const SimdMode&) {
            std::vector<PipelineOp> ops;
            // ops.size() is read before the push, so it is the index of the shape being added:
            // shapes 0, 3, 6 and so on blend, the others overwrite. Blended shapes thus land on
            // pixels earlier shapes have changed, and a wrong order shows.
            for (const Shape& s : shapes()) ops.push_back(s.make(static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), ops.size() % 3 == 0));
            return ops;
        },
        &zarvel::test::simd_admits_first);
}

// ---- worked values and counts ----

zarvel::test::SimdAdapterRun draw(const PipelineOp& op, const DynamicImage& in, std::optional<std::string_view> mode = std::nullopt) {
    // Runs one op through its SIMD adapter. The result pairs the image, or an error in its place,
    // with the telemetry record, so check `image` before reading its bytes.
    return zarvel::test::run_simd_adapter(op, in, mode);
}

// Widening w first makes the whole product std::size_t. The default of 10 is neither 0 nor 255, so
// both an overwrite and a blend change it visibly.
DynamicImage plain(std::uint32_t w, std::uint32_t h, std::size_t c, std::uint8_t v = 10) {
    return image8(w, h, c, Bytes(std::size_t{w} * h * c, v));
}

TEST(SimdDraw, SpanTelemetryAndBytes) {
    // The last pixel of a 6-pixel RGB row: one masked block, bytes 15 to 17.
    const DynamicImage rgb6 = plain(6, 1, 3);
    // Pixel 5 starts at byte 15, and the ink goes in low byte first, as 1, 2, 3. Six pixels are
    // the narrowest RGB row accepted: 18 bytes hold a 16-byte block, while five pixels, 15 bytes,
    // are declined.
    auto r = draw(PipelineOp{PipelineOp::DrawPoint{.ink = 0x00030201, .points = pts({{5, 0}})}}, rgb6);
    ASSERT_TRUE(r.image);
    // Starts as the input's own fill, so the comparison also proves that the masked block left
    // bytes 0 to 14 alone.
    Bytes want(18, 10);
    want[15] = 1, want[16] = 2, want[17] = 3;
    EXPECT_EQ(Bytes(r.image->as_bytes().begin(), r.image->as_bytes().end()), want);
    EXPECT_EQ(r.record.path, "vector");
    EXPECT_EQ(r.record.vector_block_count, 1u);
    EXPECT_EQ(r.record.scalar_tail_count, 0u);

    // A 37-byte span: two blocks and five tail bytes.
    r = draw(PipelineOp{PipelineOp::DrawLine{.x0 = 0, .y0 = 0, .x1 = 36, .y1 = 0, .ink = 9}}, plain(40, 1, 1));
    // Both ends of a line are drawn, so x from 0 to 36 gives 37 one-byte pixels: 2 * 16 + 5.
    EXPECT_EQ(r.record.vector_block_count, 2u);
    EXPECT_EQ(r.record.scalar_tail_count, 5u);

    // A 2-channel image takes ink bytes 0 and 3.
    r = draw(PipelineOp{PipelineOp::DrawPoint{.ink = 0x44332211, .points = pts({{1, 0}})}}, plain(8, 1, 2));
    // Pixel 1 of a two-channel row is bytes 2 and 3. The ink's middle bytes, 0x22 and 0x33, are
    // dropped.
    EXPECT_EQ(r.image->as_bytes()[2], 0x11);
    EXPECT_EQ(r.image->as_bytes()[3], 0x44);

    // Nothing written: the input's bytes, labelled "scalar-control", nothing counted.
    const DynamicImage grey = zarvel::test::random_image8(zarvel::raster::dynamic::DynamicVariant::ImageLuma8, 20, 2, 3);
    // Both points miss the 20 by 2 image by one column, on opposite sides. If x were not checked,
    // {20, 1} would address the byte just past the last row.
    r = draw(PipelineOp{PipelineOp::DrawPoint{.ink = 1, .points = pts({{-1, 0}, {20, 1}})}}, grey);
    ASSERT_TRUE(r.image);
    EXPECT_TRUE(std::ranges::equal(r.image->as_bytes(), grey.as_bytes()));
    EXPECT_EQ(r.record.path, "scalar-control");
    EXPECT_EQ(r.record.vector_block_count, 0u);
}

TEST(SimdDraw, RunsOfLinesAndPoints) {
    // (0,0)-(10,3) runs [0,1], [2,4], [5,8], [9,10]: four short spans.
    DynamicImage in = plain(16, 4, 1, 0);
    // Every run is shorter than 16 bytes, so each one counts as a single block, and the block
    // count equals the number of spans.
    auto r = draw(PipelineOp{PipelineOp::DrawLine{.x0 = 0, .y0 = 0, .x1 = 10, .y1 = 3, .ink = 1, .width = 1}}, in);
    EXPECT_EQ(r.record.vector_block_count, 4u);
    Bytes want(64, 0);
    // Each entry is a row with its first and last column, both inclusive. The second one covers x
    // 2 to 4 on row 1, bytes 18 to 20 of the 16-wide image.
    for (auto [y, a, b] : {std::tuple{0, 0, 1}, {1, 2, 4}, {2, 5, 8}, {3, 9, 10}})
        for (int x = a; x <= b; ++x) want[static_cast<std::size_t>(y * 16 + x)] = 1;
    EXPECT_EQ(Bytes(r.image->as_bytes().begin(), r.image->as_bytes().end()), want);
    // Points next to each other are one span; a point met again opens a new one.
    r = draw(PipelineOp{PipelineOp::DrawPoint{.ink = 1, .points = pts({{5, 0}, {6, 0}, {7, 0}})}}, in);
    EXPECT_EQ(r.record.vector_block_count, 1u);
    // Points keep the caller's order and are not deduplicated: {5, 0}, {6, 0} form one span, and
    // the return to {5, 0} is a second one. Merging them would lose a blend when a point repeats.
    r = draw(PipelineOp{PipelineOp::DrawPoint{.ink = 1, .points = pts({{5, 0}, {6, 0}, {5, 0}})}}, in);
    EXPECT_EQ(r.record.vector_block_count, 2u);
}

TEST(SimdDraw, RepeatedWritesBlendAgain) {
    const std::uint32_t ink = 0x80FFFFFFu;  // white at alpha 128
    // once is 133 and twice is 194, since (133 * 127 + 255 * 128 + 127) / 255 = 49658 / 255. The
    // gap is wide enough to tell the number of writes from the byte.
    const std::uint8_t once = mix(10, 255, 128), twice = mix(once, 255, 128);
    // A horizontal width-3 line: rows 4 and 6 are written twice, row 5 once.
    auto r = draw(PipelineOp{PipelineOp::DrawLine{.blend = true, .x0 = 2, .y0 = 5, .x1 = 8, .y1 = 5, .ink = ink, .width = 3}},
                  plain(12, 10, 3));
    ASSERT_TRUE(r.image);
    // Reads the first channel only, which is enough because the ink and the background are both
    // grey. `r` is captured by reference, so after the reassignment below this looks at the
    // triangle.
    const auto at = [&](int x, int y) { return r.image->as_bytes()[static_cast<std::size_t>((y * 12 + x) * 3)]; };
    for (int x = 2; x <= 8; ++x) {
        EXPECT_EQ(at(x, 4), twice);
        EXPECT_EQ(at(x, 5), once);
        EXPECT_EQ(at(x, 6), twice);
        // Rows 3 and 7 keep the background, which proves the line is exactly three rows thick.
        EXPECT_EQ(at(x, 3), 10);
        EXPECT_EQ(at(x, 7), 10);
    }
    // Rows 4 and 6 give two spans each and row 5 one. A span is 7 pixels * 3 = 21 bytes, one block
    // and 5 tail bytes, which makes 5 blocks and 25 tail bytes in all.
    EXPECT_EQ(r.record.vector_block_count, 5u);  // five spans of 21 bytes
    EXPECT_EQ(r.record.scalar_tail_count, 25u);
    // A width-1 triangle writes each vertex twice.
    r = draw(PipelineOp{PipelineOp::DrawPolygon{.outline = ink, .blend = true, .width = 1, .points = pts({{1, 1}, {8, 1}, {4, 6}})}},
             plain(12, 10, 3));
    // Every edge draws both of its ends, so a vertex gets one blend from each of the two edges
    // meeting there. {3, 1} below lies on the top edge alone and is blended once.
    for (auto [x, y] : {std::pair{1, 1}, {8, 1}, {4, 6}}) EXPECT_EQ(at(x, y), twice) << x << "," << y;
    EXPECT_EQ(at(3, 1), once);
}

TEST(SimdDraw, SweepsAndInks) {
    const DynamicImage in = plain(32, 20, 1, 0);
    const auto bytes = [&](const PipelineOp& op) {
        auto r = draw(op, in);
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and
        // this lambda returns the bytes.
        EXPECT_TRUE(r.image);
        return Bytes(r.image->as_bytes().begin(), r.image->as_bytes().end());
    };
    const auto pie = [](double s, double e, std::optional<std::uint32_t> outline = std::nullopt) {
        return PipelineOp{PipelineOp::DrawPieslice{.fill = 7, .outline = outline, .x0 = 2, .y0 = 1, .x1 = 29, .y1 = 18, .width = 3, .start = s, .end = e}};
    };
    // The ellipse in the same box and ink is the reference for a full sweep.
    const Bytes full = bytes(PipelineOp{PipelineOp::DrawEllipse{.fill = 7, .x0 = 2, .y0 = 1, .x1 = 29, .y1 = 18}});
    EXPECT_EQ(bytes(pie(0, 360)), full);
    // From 30 to 390 is again 360 degrees, so the starting angle must leave no seam or gap.
    EXPECT_EQ(bytes(pie(30, 390)), full);
    // Angles are equal modulo 360, and an end below the start wraps: 270 to 10 is the same 100
    // degrees as -90 to 10.
    EXPECT_EQ(bytes(pie(-90, 10)), bytes(pie(270, 10)));
    // Equal angles mean an empty sweep, not a full turn, so nothing is written. Only a difference
    // of 360, as above, gives the whole ellipse.
    auto r = draw(pie(45, 45), in);
    EXPECT_EQ(r.record.path, "scalar-control");
    // An outline of the fill's ink is not drawn, except around plain rectangles.
    EXPECT_EQ(bytes(pie(10, 200, 7)), bytes(pie(10, 200)));
    const std::uint32_t half = 0x80FFFFFF;
    const DynamicImage rgb = plain(32, 8, 3);
    const auto rect = [&](std::optional<std::uint32_t> outline) {
        return draw(PipelineOp{PipelineOp::DrawRectangle{.fill = half, .outline = outline, .blend = true, .x0 = 1, .y0 = 1, .x1 = 20, .y1 = 6, .width = 1}}, rgb);
    };
    // Byte (32 + 1) * 3 is the first channel of pixel (1, 1), the rectangle's corner. The fill
    // reaches under the outline, so the corner is blended twice, 10 to 133 to 194; without an
    // outline it stops at 133.
    EXPECT_EQ(rect(half).image->as_bytes()[(32 + 1) * 3], mix(mix(10, 255, 128), 255, 128));
    EXPECT_EQ(rect(std::nullopt).image->as_bytes()[(32 + 1) * 3], mix(10, 255, 128));
}

TEST(SimdDraw, PolygonOutlinesStayInsideAndFDrawsOnlyFills) {
    const auto tri = pts({{2, 2}, {28, 4}, {10, 15}});
    const DynamicImage in = plain(32, 18, 1, 0);
    const auto fill = draw(PipelineOp{PipelineOp::DrawPolygon{.fill = 1, .points = tri}}, in);
    const auto wide = draw(PipelineOp{PipelineOp::DrawPolygon{.outline = 2, .width = 4, .points = tri}}, in);
    ASSERT_TRUE(fill.image && wide.image);
    std::size_t inked = 0;
    for (std::size_t i = 0; i < in.as_bytes().size(); ++i) {
        // Both inks are non-zero on a zero background, so a non-zero byte means drawn. Every pixel
        // the thick outline touches must also belong to the fill of the same triangle.
        if (wide.image->as_bytes()[i] == 0) continue;
        ++inked;
        EXPECT_EQ(fill.image->as_bytes()[i], 1) << i;
    }
    // Without this floor an outline that drew nothing would pass the loop above.
    EXPECT_GT(inked, 40u);
    // "F" images (four bytes a sample) take the fill and never the outline.
    const DynamicImage f = plain(8, 6, 4, 0);
    // Vertex {2, 2} lies inside the 8 by 6 image, so the outline is skipped because of the mode
    // and not because it was clipped away.
    auto r = draw(PipelineOp{PipelineOp::DrawPolygon{.outline = 0x01020304, .width = 1, .points = tri}}, f, "F");
    EXPECT_EQ(r.record.path, "scalar-control");
    // Byte 0 of the fill is 4 and that of the outline is 9, so looking at the first byte of each
    // sample is enough to show whether an outline was drawn over the fill.
    r = draw(PipelineOp{PipelineOp::DrawPolygon{.fill = 0x01020304, .outline = 9, .width = 1, .points = pts({{0, 0}, {7, 0}, {7, 5}})}}, f, "F");
    EXPECT_EQ(r.record.path, "vector");
    for (std::size_t i = 0; i < f.as_bytes().size(); i += 4)
        EXPECT_TRUE(r.image->as_bytes()[i] == 0 || r.image->as_bytes()[i] == 4) << i;
}

// After the first record the batch draws on its own image: no buffer beyond the first
// record's, and each record's counts those of its adapter on the image before it.
TEST(SimdDraw, LaterRecordsDrawInPlace) {
    using zarvel::compute::Backend;
    const DynamicImage in = zarvel::test::random_image8(zarvel::raster::dynamic::DynamicVariant::ImageRgb8, 40, 10, 5);
    const std::vector<PipelineOp> ops{
        PipelineOp{PipelineOp::DrawEllipse{.fill = INK, .outline = OTHER, .blend = true, .x0 = 2, .y0 = 1, .x1 = 37, .y1 = 8, .width = 2}},
        PipelineOp{PipelineOp::DrawLine{.x0 = 0, .y0 = 9, .x1 = 39, .y1 = 0, .ink = OTHER, .width = 3}},
        PipelineOp{PipelineOp::DrawPoint{.blend = true, .ink = INK, .points = pts({{3, 3}, {4, 3}, {-1, 2}})}},
        PipelineOp{PipelineOp::DrawArc{.ink = INK, .x0 = 50, .y0 = 0, .x1 = 60, .y1 = 9, .start = 0, .end = 90}},
    };
    // What one batch leaves behind: the final image, one telemetry record per op, and the host
    // buffer count, which stays 0 if the pipeline reported no resources.
    struct Run {
        DynamicImage image;
        std::vector<zarvel::compute::PipelineOperationTelemetry> records;
        std::uint64_t host_buffers = 0;
    };
    // Runs the list with just the given back ends active. Both guards are named variables so that
    // they last until the return; the back ends must be set before backends() is read, and
    // telemetry switched on before execution.
    const auto run = [&](std::initializer_list<Backend> active, std::span<const PipelineOp> list) {
        zarvel::test::ActiveBackends on(active);
        zarvel::test::TelemetryOn telemetry;
        const auto backends = zarvel::compute::backends();
        const auto plan = zarvel::compute::detail::prepare_execution_in(backends, list, zarvel::compute::BACKEND_NONE);
        Run r{zarvel::compute::detail::execute_prepared_in(backends, plan.value(), list, in, "RGB").value(), {}, 0};
        // Drained after execution, inside the same run, so records from one batch do not mix with
        // those of the next.
        auto drained = zarvel::compute::take_pipeline_telemetry();
        r.records = drained.operations;
        if (drained.pipeline && drained.pipeline->resource) r.host_buffers = drained.pipeline->resource->host_buffer_count;
        return r;
    };
    const Run simd = run({Backend::Cpu, Backend::Simd}, ops);
    EXPECT_TRUE(std::ranges::equal(simd.image.as_bytes(), run({Backend::Cpu}, ops).image.as_bytes()));
    // The whole list needs no more host buffers than its first op alone, which is how drawing in
    // place shows from outside.
    EXPECT_EQ(simd.host_buffers, run({Backend::Cpu, Backend::Simd}, std::span(ops).first(1)).host_buffers);
    ASSERT_EQ(simd.records.size(), ops.size());
    // Replays the list one op at a time, feeding each adapter the image the previous one produced.
    // Blending makes the bytes depend on that order.
    DynamicImage before = in;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        auto alone = draw(ops[i], before, "RGB");
        EXPECT_EQ(simd.records[i].path, alone.record.path) << i;
        EXPECT_EQ(simd.records[i].vector_block_count, alone.record.vector_block_count) << i;
        EXPECT_EQ(simd.records[i].scalar_tail_count, alone.record.scalar_tail_count) << i;
        // The image is moved out last, after this round's record has been compared; `alone` is not
        // used again.
        before = std::move(*alone.image);
    }
    // The arc's box starts at x = 50 on an image 40 wide, so the last record writes nothing and is
    // labelled so.
    EXPECT_EQ(simd.records.back().path, "scalar-control");

    // The records drawn in place share one canvas: once a record has covered every row in an
    // ink, a later wide line of that ink writes nothing (as in the CPU back end's batch).
    const std::vector<PipelineOp> cover{
        PipelineOp{PipelineOp::DrawRectangle{.fill = INK, .x0 = 0, .y0 = 0, .x1 = 39, .y1 = 9}},
        PipelineOp{PipelineOp::DrawRectangle{.fill = INK, .x0 = -5, .y0 = -5, .x1 = 50, .y1 = 50}},
        PipelineOp{PipelineOp::DrawLine{.x0 = 0, .y0 = 0, .x1 = 39, .y1 = 9, .ink = INK, .width = 25}},
    };
    // The first record covers the image too, yet the second still writes, because the shared
    // canvas starts with the records drawn in place. The second covers every row, so the width-25
    // line in the same ink finds nothing left to do.
    const Run covered = run({Backend::Cpu, Backend::Simd}, cover);
    EXPECT_TRUE(std::ranges::equal(covered.image.as_bytes(), run({Backend::Cpu}, cover).image.as_bytes()));
    ASSERT_EQ(covered.records.size(), cover.size());
    EXPECT_EQ(covered.records[1].path, "vector");
    EXPECT_EQ(covered.records[2].path, "scalar-control");
    EXPECT_EQ(covered.records[2].vector_block_count, 0u);
}

// Canvases of 4 MiB and more are copied in pieces over the pool: every byte arrives.
TEST(SimdDraw, LargeCanvasesCopyEveryByte) {
    // 1500 * 1001 * 3 = 4504500 bytes, just over the 4194304 of 4 MiB.
    const DynamicImage big = zarvel::test::random_image8(zarvel::raster::dynamic::DynamicVariant::ImageRgb8, 1500, 1001, 4);
    // A single point in the last pixel leaves every other byte to the copy, and puts the only ink
    // at the very end of the buffer.
    const PipelineOp op = PipelineOp::DrawPoint{.ink = 0x00010203, .points = pts({{1499, 1000}})};
    // Both results are copied into the list, so they outlive the temporary that draw returns. The
    // CPU result goes through the same checks.
    for (const DynamicImage& out : {zarvel::test::run_cpu_executor(op, big, "RGB"), *draw(op, big, "RGB").image}) {
        const auto a = big.as_bytes(), b = out.as_bytes();
        ASSERT_EQ(a.size(), b.size());
        // All but the last three bytes must equal the input, so a piece that was skipped or copied
        // to the wrong place shows up.
        EXPECT_TRUE(std::equal(a.begin(), a.end() - 3, b.begin()));
        EXPECT_EQ(b[b.size() - 3], 3);
        EXPECT_EQ(b[b.size() - 1], 1);
    }
}

TEST(SimdDraw, DeclinedLayoutsAndWrongRecords) {
    const auto line = PipelineOp{PipelineOp::DrawLine{.x0 = 0, .y0 = 0, .x1 = 3, .y1 = 0, .ink = 1}};
    // Rows shorter than one 16-byte block, "RGBA" on RGB storage and 16-bit storage go to the CPU.
    for (const auto& [img, mode] : {std::pair{plain(5, 2, 3), std::optional<std::string_view>{}},
                                    {plain(8, 2, 3), "RGBA"},
                                    {zarvel::test::simd_diff_image({zarvel::raster::dynamic::DynamicVariant::ImageLuma16, "I;16"}, 20, 2), "I;16"}}) {
        // The three cases fail for different reasons: 5 * 3 = 15 bytes is one short of a block,
        // the second row is long enough but its mode does not fit its channels, and the third has
        // 16-bit samples.
        const auto r = draw(line, img, mode);
        ASSERT_FALSE(r.image);
        EXPECT_EQ(r.image.error().kind(), zarvel::error::VekErrorKind::NotImplementedError);
        EXPECT_EQ(r.image.error().message(), "SIMD DrawLine is unsupported for the validated image layout/parameters");
    }
    // Calls the ellipse adapter directly with a line. The 20-byte grey rows are a layout it could
    // draw, so the op's type is what gets refused, with a ValueError and not the
    // NotImplementedError of a declined layout.
    const auto wrong = sops::adapters::simd_draw_ellipse(plain(20, 2, 1), line, std::nullopt);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), zarvel::error::VekErrorKind::ValueError);
    EXPECT_EQ(wrong.error().message(), "expected DrawEllipse op");
}

}  // namespace simd_draw_test
