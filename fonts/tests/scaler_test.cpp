// The glyph scaler's own rules: composite nesting, point matching, offsets, boxes, the
// auto-hinter's face-data snapshot and the slot metrics of a scaled glyph.

#include <gtest/gtest.h>

#include "autohint/types.hpp"
#include "fixed.hpp"
#include "font.hpp"
#include "scaler.hpp"
#include "test_util.hpp"

namespace glyphmill::scaler {
namespace scaler_test {

using font::Font;
using font::LoadedPoint;

// tiny_composites.ttf (tools/make_raster_fixtures.py): "chainN" nests N composites around
// a square, "scaled" has a ROUND_XY_TO_GRID offset of (10, 100), "anchored" places its second
// square by matching point 2.
constexpr std::uint16_t CHAIN0 = 1, SCALED = 103, ANCHORED = 104;

Font tiny(float ppem, const test::Bytes& bytes) { return Font::memory_face(bytes, 0, ppem).value(); }

// A hinted, unhinted-by-bytecode scale of a face without bytecode: the direct load, so the
// composite is assembled by the scaler itself.
Result<ScaledGlyph> direct(const tables::FontData& fd, std::uint16_t glyph, std::uint8_t target = 0) {
    return scale_glyph_impl(fd, glyph, nullptr, 0x10000, target == 1, target, 1, 0x100, nullptr, 1);
}

TEST(Scaler, CompositeNestingEndsAtTheLoaderLimit) {
    const test::Bytes bytes = test::read_fixture("tiny_composites.ttf");
    const Font f = tiny(20, bytes);
    const auto deep = direct(*f.font_data, CHAIN0 + 100);
    ASSERT_TRUE(deep) << deep.error().message;
    EXPECT_EQ(deep->outline.points.size(), 4U);
    EXPECT_EQ(direct(*f.font_data, CHAIN0).value().outline.points, deep->outline.points);
    const auto too_deep = direct(*f.font_data, CHAIN0 + 101);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message, "glyf: composite recursion too deep");
}

TEST(Scaler, PointMatchingPastThePlacedPointsIsAnInvalidComposite) {
    test::Bytes bytes = test::read_fixture("tiny_composites.ttf");
    const Font f = tiny(20, bytes);
    ASSERT_TRUE(direct(*f.font_data, ANCHORED));
    // The second record's argument 1 (point 2 of the first square) becomes 4, the number of
    // points placed so far.
    const auto& fd = *f.font_data;
    const std::size_t start =
        tt::glyf::loca_range(fd.loca, static_cast<std::uint16_t>(fd.head.index_to_loc_format), ANCHORED).value()->first;
    const test::Bytes glyf_start = test::bytes_of(fd.glyf);
    const auto glyf = std::search(bytes.begin(), bytes.end(), glyf_start.begin(), glyf_start.begin() + 64);
    ASSERT_NE(glyf, bytes.end());
    const std::size_t arg1 = static_cast<std::size_t>(glyf - bytes.begin()) + start + 20;
    ASSERT_EQ(bytes[arg1], 2);
    bytes[arg1] = 4;
    const Font bad = tiny(20, bytes);
    const auto r = direct(*bad.font_data, ANCHORED);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FontErrorKind::InvalidComposite);
    EXPECT_EQ(static_cast<int>(r.error().kind), 27);
}

TEST(Scaler, RoundXyToGridRoundsYAlwaysAndXForMonochromeOnly) {
    const test::Bytes bytes = test::read_fixture("tiny_composites.ttf");
    const Font f = tiny(20, bytes);  // 10 units = 12.8 (26.6), 100 units = 128
    const auto origin = [&](std::uint8_t target) {
        const auto g = direct(*f.font_data, SCALED, target).value();
        return std::pair{g.cbox[0], g.cbox[1]};
    };
    const auto square = direct(*f.font_data, CHAIN0).value();
    // chain0 spans x 100..400, y 0..300, halved by the component's matrix.
    const std::int32_t half_x = fixed::mul_fix(fixed::mul_fix(100, f.active_size.x_scale), 0x8000);
    EXPECT_EQ(origin(0), std::pair(half_x + 13 - square.pp1_x, 128));
    EXPECT_EQ(origin(1), std::pair(half_x + 0 - square.pp1_x, 128));
}

TEST(Scaler, EmptyGlyphsKeepTheirAdvance) {
    const test::Bytes bytes = test::read_file(test::DEJAVU_SANS);
    if (bytes.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const Font f = Font::memory_face(bytes, 0, 23.0F).value();
    const std::uint16_t space = f.font_data->cmap.glyph_id(' ').value();
    for (const bool autohint : {false, true}) {
        const auto metrics = autohint ? f.autohint_metrics_for_glyph_checked(space).value() : nullptr;
        const auto g = scale_glyph_impl(*f.font_data, space, metrics, 0x10000, 0, 0, 0, 0x101, nullptr, 1).value();
        EXPECT_TRUE(g.outline.points.empty() && g.outline.contours.empty() && g.outline.n_contours == 0);
        EXPECT_EQ(g.outline.bounds, (Box{}));
        EXPECT_EQ(g.cbox, (Box{}));
        EXPECT_EQ(g.bbox, (Box{}));
        EXPECT_EQ(g.advance, fixed::mul_fix(651, f.active_size.x_scale));
        EXPECT_EQ(g.has_autohint_vmetrics, autohint ? 1U : 0U);
        EXPECT_EQ(g.outline.flags, autohint ? 0U : 0x100U);  // below 24 ppem
    }
}

TEST(Scaler, UnhintedAdvanceOfAFaceWithoutBytecodeScalesBothPhantomPoints) {
    const test::Bytes bytes = test::read_file(test::DEJAVU_SANS);
    if (bytes.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const Font f = Font::memory_face(bytes, 0, 13.0F).value();
    auto copy = std::make_shared<tables::FontData>(*f.font_data);
    copy->fpgm.reset();
    copy->prep.reset();
    copy->cvt.reset();
    const std::uint16_t a = copy->cmap.glyph_id('a').value();
    const auto o = copy->load_glyph_outline(a).value();
    const std::int32_t pp1 = o->header_x_min - o->lsb, adv = tt::glyf::advance_of(copy->hmtx, a).value();
    const GlyphScale s = glyph_scale_for(*copy, true);
    const auto g = scale_glyph_impl_with_scale(*copy, a, s, nullptr, 0x10000, false, 0, 0, nullptr, 1).value();
    EXPECT_EQ(g.advance, fixed::mul_fix(s.x_scale, pp1 + adv) - fixed::mul_fix(s.x_scale, pp1));
    EXPECT_EQ(g.scaled_advance, fixed::mul_fix(adv, s.x_scale));
    EXPECT_EQ(g.outline.flags & 0x100U, 0x100U);
}

TEST(Scaler, FontProgramWithoutControlValuesIsNeitherBytecodeNorAutoHinted) {
    const test::Bytes bytes = test::read_file(test::DEJAVU_SANS);
    if (bytes.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const Font f = Font::memory_face(bytes, 0, 16.0F).value();
    auto copy = std::make_shared<tables::FontData>(*f.font_data);
    copy->cvt.reset();
    const std::uint16_t a = copy->cmap.glyph_id('a').value();
    const auto g = scale_glyph_impl(*copy, a, nullptr, 0x10000, 0, 0, 0, 0, nullptr, 1).value();
    EXPECT_FALSE(g.bytecode_ran);
    EXPECT_EQ(g.has_autohint_vmetrics, 0U);
    const auto o = copy->load_glyph_outline(a).value();
    // Unhinted: scaled by the hinter's scale and moved by the unrounded pp1.
    const std::int32_t xs = glyph_scale_for(*copy, false).x_scale;
    EXPECT_EQ(g.outline.points.front().x + fixed::pix_floor(g.cbox[0]), fixed::mul_fix(o->points.front().x, xs) - g.pp1_x);
}

std::shared_ptr<tables::FontData> without_bytecode(const Font& f) {
    auto copy = std::make_shared<tables::FontData>(*f.font_data);
    copy->fpgm.reset();
    copy->prep.reset();
    copy->cvt.reset();
    copy->self = copy;
    return copy;
}

// The auto-hinter of a face without bytecode reads the face data's snapshot, which follows
// the size: 12 then 40 px on one face data equal 40 px on a fresh one.
TEST(Scaler, AutoHintedGlyphsFollowASizeChange) {
    const test::Bytes bytes = test::read_file(test::DEJAVU_SANS);
    if (bytes.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const Font small = Font::memory_face(bytes, 0, 12.0F).value();
    const Font large = Font::memory_face(bytes, 0, 40.0F).value();
    const auto one = without_bytecode(small);
    const std::uint16_t o = one->cmap.glyph_id('o').value();
    const auto at12 = scale_glyph_impl(*one, o, nullptr, 0x10000, 0, 0, 0, 0x101, nullptr, 1).value();
    EXPECT_EQ(at12.has_autohint_vmetrics, 1U);
    one->working.set(large.font_data->working.get());
    const auto at40 = scale_glyph_impl(*one, o, nullptr, 0x10000, 0, 0, 0, 0x101, nullptr, 1).value();
    const auto fresh = without_bytecode(large);
    const auto want = scale_glyph_impl(*fresh, o, nullptr, 0x10000, 0, 0, 0, 0x101, nullptr, 1).value();
    EXPECT_EQ(at40.outline, want.outline);
    EXPECT_EQ(at40.advance, want.advance);
    EXPECT_NE(at12.outline, at40.outline);
    EXPECT_EQ(shared_face_data_for_autohint(*one)->working.get(), one->working.get());
}

// The measures of a face without bytecode (coverage, style metrics) are kept in its face
// data: glyphs of several scripts, the fallback glyph 0 and an unmapped glyph load as they
// do from face data measured afresh, and a copy starts without them.
TEST(Scaler, AutoHinterMeasuresKeptInTheFaceData) {
    const test::Bytes bytes = test::read_file(test::DEJAVU_SANS);
    if (bytes.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const Font f = Font::memory_face(bytes, 0, 24.0F).value();
    const auto kept = without_bytecode(f);
    std::vector<std::uint16_t> glyphs{0, static_cast<std::uint16_t>(kept->maxp.num_glyphs - 1)};
    for (const std::uint32_t c : {0x6FU, 0x48U, 0x31U, 0x3B1U, 0x436U, 0x5D0U, 0x627U, 0x78U, 0x3B2U})
        glyphs.push_back(kept->cmap.glyph_id(c).value());
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::uint16_t g : glyphs) {
            const auto have = scale_glyph_impl(*kept, g, nullptr, 0x10000, 0, 0, 0, 0x101, nullptr, 1).value();
            const auto want = scale_glyph_impl(*without_bytecode(f), g, nullptr, 0x10000, 0, 0, 0, 0x101, nullptr, 1).value();
            EXPECT_EQ(have.outline, want.outline) << g;
            EXPECT_EQ(have.advance, want.advance) << g;
        }
    }
    EXPECT_TRUE(kept->autohint_measures.coverage());
    const tables::FontData copy(*kept);
    EXPECT_FALSE(copy.autohint_measures.coverage());
}

TEST(Scaler, CloneForAnIndependentFace) {
    const test::Bytes bytes = test::read_file(test::DEJAVU_SANS);
    if (bytes.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const Font f = Font::memory_face(bytes, 0, 12.0F).value();
    ASSERT_TRUE(f.font_data->load_glyph_outline(36));
    ASSERT_GT(f.font_data->outline_cache.size(), 0U);
    const auto clone = f.font_data->clone_for_independent_face();
    const tables::SizeState s = clone->working.get();
    EXPECT_EQ(s.x_scale, 0);
    EXPECT_EQ(s.hint_ppem, 0);
    EXPECT_EQ(s.char_size, 0.0F);
    EXPECT_EQ(s.x_ratio, 0x10000);
    EXPECT_EQ(s.y_ratio, 0x10000);
    EXPECT_EQ(s.transform, (std::array<std::int32_t, 6>{0x10000, 0, 0, 0x10000, 0, 0}));
    EXPECT_EQ(clone->outline_cache.size(), 0U);
    EXPECT_EQ(shared_face_data_for_autohint(*clone), clone);  // its own snapshot
    EXPECT_EQ(clone->self.lock(), clone);
    // Neither the snapshot nor the self reference keeps the clone alive.
    EXPECT_EQ(clone.use_count(), 1);
}

LoadedPoint on(std::int32_t x, std::int32_t y) { return {x, y, 1}; }
LoadedPoint off(std::int32_t x, std::int32_t y) { return {x, y, 0}; }

TEST(Scaler, ExactBoundingBox) {
    struct Case {
        const char* name;
        std::vector<LoadedPoint> points;
        std::vector<std::uint8_t> tags;
        Box want;
    };
    const std::vector<Case> cases{
        // Controls inside the on-curve box: the control box, without walking.
        {"inside", {on(0, 0), off(50, 50), on(100, 0), on(100, 100), on(0, 100)}, {}, {0, 0, 100, 100}},
        // A conic's control above: the curve peaks halfway.
        {"conic", {on(0, 0), off(50, 100), on(100, 0)}, {}, {0, 0, 100, 50}},
        // Starting off-curve with an on-curve last point: the walk starts there.
        {"off start", {off(50, 100), on(100, 0), on(0, 0)}, {}, {0, 0, 100, 50}},
        // Cubic: controls at 100 peak at 75.
        {"cubic", {on(0, 0), {0, 100, 0}, {100, 100, 0}, on(100, 0)}, {1, 2, 2, 1}, {0, 0, 100, 75}},
        // A lone cubic control: the control box.
        {"lone cubic", {on(0, 0), {50, 100, 0}, on(100, 0)}, {1, 2, 1}, {0, 0, 100, 100}},
    };
    for (const Case& c : cases) {
        Box cbox{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        for (const auto& p : c.points) {
            cbox[0] = std::min(cbox[0], p.x);
            cbox[1] = std::min(cbox[1], p.y);
            cbox[2] = std::max(cbox[2], p.x);
            cbox[3] = std::max(cbox[3], p.y);
        }
        const std::vector<std::uint16_t> ends{static_cast<std::uint16_t>(c.points.size() - 1)};
        EXPECT_EQ(exact_bbox(c.points, c.tags, ends, cbox), c.want) << c.name;
    }
    EXPECT_EQ(exact_bbox({}, {}, {}, {1, 2, 3, 4}), (Box{}));
}

TEST(Scaler, HdmxOnlyBelow256Ppem) {
    tables::FontData fd;
    fd.hdmx = tt::hdmx::HdmxTable{{{{7, 8, 9}, 12}, {{1, 2, 3}, 255}}};
    EXPECT_EQ(hdmx_advance_for_ppem(fd, 1, 12), 8);
    EXPECT_EQ(hdmx_advance_for_ppem(fd, 2, 255), 3);
    EXPECT_EQ(hdmx_advance_for_ppem(fd, 3, 12), std::nullopt);
    EXPECT_EQ(hdmx_advance_for_ppem(fd, 1, 13), std::nullopt);
    fd.hdmx->records.push_back({{5}, 0});
    EXPECT_EQ(hdmx_advance_for_ppem(fd, 0, 256), std::nullopt);
}

}  // namespace scaler_test
}  // namespace glyphmill::scaler

namespace glyphmill::font {
namespace scaler_test {

TEST(SlotMetrics, ByType) {
    const test::Bytes bytes = test::read_fixture("tiny_composites.ttf");
    const Font f = Font::memory_face(bytes, 0, 20.0F).value();
    scaler::ScaledGlyph g;
    g.cbox = g.outline_bounds = g.bbox = {-10, -70, 650, 720};
    g.advance = g.mono_advance = 600;
    const auto raw = f.slot_load_from_scaled(1, scaler::ScaledGlyph(g), SlotType::Raw).value();
    EXPECT_EQ((std::array{raw.metrics[0], raw.metrics[1], raw.metrics[2], raw.metrics[3]}), (std::array{660, 790, -10, 720}));
    const auto h = f.slot_load_from_scaled(1, std::move(g), SlotType::Horizontal).value();
    EXPECT_EQ((std::array{h.metrics[0], h.metrics[1], h.metrics[2], h.metrics[3], h.metrics[4]}),
              (std::array{768, 896, -64, 768, 576}));
    EXPECT_EQ(h.cbox, (std::array{-10, -70, 650, 720}));
}

TEST(SlotLoads, AutohinterGlyphIndexOutOfRange) {
    const test::Bytes bytes = test::read_fixture("tiny_composites.ttf");
    const Font f = Font::memory_face(bytes, 0, 20.0F).value();
    const auto n = f.font_data->maxp.num_glyphs;
    const auto r = f.glyph_slot_load_force_autohint_with_layout_and_mode(n, false, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FontErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message, "autohinter glyph index out of range");
    EXPECT_TRUE(f.glyph_slot_load_force_autohint_with_layout_and_mode(n - 1, false, 0));
}

}  // namespace scaler_test
}  // namespace glyphmill::font

namespace glyphmill::font {
namespace scaler_test {

TEST(SlotLoads, LightTargetLayoutByOutlineKind) {
    const test::Bytes dejavu = test::read_file(test::DEJAVU_SANS);
    const test::Bytes freesans = test::read_file("/usr/share/fonts/opentype/freefont/FreeSans.otf");
    if (dejavu.empty() || freesans.empty()) GTEST_SKIP() << "fonts-dejavu-core or fonts-freefont-otf is not installed";
    // glyf glyphs keep horizontal slot metrics under vertical layout; CFF glyphs take vertical ones.
    const Font glyf = Font::memory_face(dejavu, 0, 16.0F).value();
    const std::uint16_t a = glyf.font_data->cmap.glyph_id('a').value();
    EXPECT_EQ(glyf.glyph_slot_load_target_light(a, true).value().metrics, glyf.glyph_slot_load_target_light(a, false).value().metrics);
    const Font cff = Font::memory_face(freesans, 0, 16.0F).value();
    const std::uint16_t b = cff.font_data->cmap.glyph_id('a').value();
    const auto v = cff.glyph_slot_load_target_light(b, true).value().metrics;
    const auto h = cff.glyph_slot_load_target_light(b, false).value().metrics;
    EXPECT_EQ(v[4], h[4]);
    EXPECT_EQ(h[6], 0);  // no vertical bearing without vmtx in horizontal slots
    EXPECT_NE(v[6], 0);
}

TEST(SlotLoads, CompositeRecordChecksTheGlyphRange) {
    const Font f = Font::memory_face(test::read_fixture("tiny_composites.ttf"), 0, 12.0F).value();
    auto fd = std::make_shared<tables::FontData>(*f.font_data);
    // Long offsets: glyph 0 empty, glyph 1 one byte long; glyph 2 has no entry.
    fd->head.index_to_loc_format = 1;
    fd->loca = FileRange::copy_of(test::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    Font bad = f;
    bad.font_data = fd;
    EXPECT_TRUE(bad.composite_record_load(0, GlyphSlotLoad::empty()));
    EXPECT_EQ(bad.composite_record_load(1, GlyphSlotLoad::empty()).error(), FontError::invalid_outline("glyf: glyph too short"));
    EXPECT_EQ(bad.composite_record_load(2, GlyphSlotLoad::empty()).error(),
              FontError::invalid_outline("loca: glyph index out of range"));
}

}  // namespace scaler_test
}  // namespace glyphmill::font

namespace glyphmill::font {
namespace scaler_test {

// 256 pixels at every size: at 300 px a bytecode result wider than that is scaled again,
// auto-hinted with the glyph's style.
TEST(SlotLoads, DefaultPathSanityCheck) {
    const test::Bytes dejavu = test::read_file(test::DEJAVU_SANS);
    if (dejavu.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const Font f = Font::memory_face(dejavu, 0, 300.0F).value();
    const std::uint16_t w = f.font_data->cmap.glyph_id('W').value();
    const auto slot = f.glyph_slot_load_default_with_layout_and_mode_and_hdmx_and_pedantic(w, false, 0, true, false).value();
    f.hinter_globals.ensure_coverage();
    const auto metrics = f.hinter_globals.get_metrics_for_style(f.hinter_globals.coverage()->styles[w]);
    auto again = scaler::scale_glyph_impl(*f.font_data, w, metrics, 0x10000, 0, 0, 1, 0x100, nullptr, 1).value();
    EXPECT_EQ(again.has_autohint_vmetrics, 1U);
    EXPECT_EQ(slot, f.slot_load_from_scaled(w, std::move(again), SlotType::Horizontal).value());
    // At 100 px the bytecode result stands: the slot has no auto-hinter vertical metrics.
    const Font small = Font::memory_face(dejavu, 0, 100.0F).value();
    const auto hinted = small.glyph_slot_load_default_with_layout_and_mode_and_hdmx_and_pedantic(w, false, 0, true, false).value();
    auto bytecode = scaler::scale_glyph_impl(*small.font_data, w, nullptr, 0x10000, 0, 0, 1, 0x100, nullptr, 1).value();
    EXPECT_TRUE(bytecode.bytecode_ran);
    EXPECT_EQ(hinted, small.slot_load_from_scaled(w, std::move(bytecode), SlotType::Horizontal).value());
}

}  // namespace scaler_test
}  // namespace glyphmill::font
