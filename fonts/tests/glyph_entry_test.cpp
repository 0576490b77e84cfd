// The glyph-loading entry: flag rules, sources, slot formats, transforms and advances.

#include <gtest/gtest.h>

#include "api/face.hpp"
#include "fixed.hpp"
#include "test_util.hpp"

namespace glyphmill::api {
namespace glyph_entry_test {

Face dejavu(float ppem) {
    const test::Bytes bytes = test::read_file(test::DEJAVU_SANS);
    return Face{font::Font::memory_face(bytes, 0, ppem).value()};
}

std::string error_text(const Result<GlyphSlot>& r) { return r ? "" : r.error().message; }

TEST(GlyphEntry, FlagRulesAndFailures) {
    if (test::read_file(test::DEJAVU_SANS).empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    Face f = dejavu(12);
    const std::uint16_t a = f.font.font_data->cmap.glyph_id('a').value();
    Transform t;
    EXPECT_EQ(error_text(f.load_glyph_from_font(a, LOAD_NO_SCALE | LOAD_SBITS_ONLY, t)), "embedded bitmap strike not selected");
    EXPECT_EQ(error_text(f.load_glyph_from_font(a, LOAD_NO_BITMAP | LOAD_SBITS_ONLY, t)), "embedded bitmap strike not selected");
    EXPECT_EQ(error_text(f.load_glyph_from_font(a, LOAD_SBITS_ONLY, t)), "embedded bitmap image not available");
    EXPECT_EQ(error_text(f.load_glyph_from_font(a, LOAD_REQUIRE_SVG, t)), "SVG glyph not available");
    EXPECT_EQ(error_text(f.load_glyph_from_font(a, LOAD_REQUIRE_SVG | LOAD_COLOR, t)), "SVG glyph not available");

    // MONOCHROME renders one bit a pixel unless a light or LCD target is set.
    EXPECT_EQ(f.load_glyph_from_font(a, LOAD_RENDER | LOAD_MONOCHROME, t).value().bitmap->pixel_mode, render::PIXEL_MODE_MONO);
    EXPECT_EQ(f.load_glyph_from_font(a, LOAD_RENDER | LOAD_MONOCHROME | LOAD_TARGET_LIGHT, t).value().bitmap->pixel_mode,
              render::PIXEL_MODE_GRAY);
    // A render without pixels: a bitmap slot without a bitmap.
    const std::uint16_t space = f.font.font_data->cmap.glyph_id(' ').value();
    const GlyphSlot empty = f.load_glyph_from_font(space, LOAD_RENDER, t).value();
    EXPECT_EQ(empty.format, 3);
    EXPECT_EQ(empty.has_bitmap, 1);
    EXPECT_FALSE(empty.bitmap);
    EXPECT_EQ(empty.bitmap_left, 0);

    // Without an active size a load is unscaled: font units, no render.
    f.font.reset_size_to_undefined();
    const GlyphSlot unscaled = f.load_glyph_from_font(a, LOAD_RENDER, t).value();
    EXPECT_EQ(unscaled.format, 1);
    EXPECT_FALSE(unscaled.bitmap);
    EXPECT_EQ(unscaled.metrics, f.font.glyph_slot_load_no_scale_with_layout(a, false).value().metrics);
    EXPECT_EQ(unscaled.metrics[4], tt::glyf::advance_of(f.font.font_data->hmtx, a).value());
}

TEST(GlyphEntry, CompositeRecordsAndTransforms) {
    if (test::read_file(test::DEJAVU_SANS).empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    Face f = dejavu(12);
    const std::uint16_t aacute = f.font.font_data->cmap.glyph_id(0xE1).value();
    Transform t{1, 0x10000, 0, 0, 0x10000, 64, 0};
    const GlyphSlot record = f.load_glyph_from_font(aacute, LOAD_NO_RECURSE, t).value();
    EXPECT_EQ(t.apply, 0U);
    EXPECT_EQ(record.format, 2);
    EXPECT_EQ(record.subglyphs.size(), 2U);
    EXPECT_FALSE(record.outline);

    // A shift moves the outline and the boxes, never the metrics.
    Transform none;
    const GlyphSlot plain = f.load_glyph_from_font(aacute, 0, none).value();
    Transform shift{1, 0x10000, 0, 0, 0x10000, 64, 0};
    const GlyphSlot moved = f.load_glyph_from_font(aacute, 0, shift).value();
    EXPECT_EQ(moved.metrics, plain.metrics);
    EXPECT_EQ(moved.cbox[0], plain.cbox[0] + 64);
    EXPECT_EQ(moved.outline->points[0].x, plain.outline->points[0].x + 64);
    // A rotation by 90 degrees turns the advance upward.
    Transform turn{1, 0, -0x10000, 0x10000, 0, 0, 0};
    const GlyphSlot turned = f.load_glyph_from_font(aacute, 0, turn).value();
    EXPECT_EQ(turned.advance, (std::array<std::int32_t, 2>{0, plain.advance[0]}));
}

TEST(GlyphEntry, Advances) {
    if (test::read_file(test::DEJAVU_SANS).empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const Face f = dejavu(32);  // 2048 units per em: x_scale 0x10000
    ASSERT_EQ(f.font.active_size.x_scale, 0x10000);
    const std::uint16_t a = f.font.font_data->cmap.glyph_id('a').value();
    const std::int32_t units = tt::glyf::advance_of(f.font.font_data->hmtx, a).value();
    EXPECT_EQ(f.font.glyph_index_hori_advance_26dot6(a), units);
    EXPECT_EQ(f.glyph_hori_advance_16dot16(a), units * 1024);
    EXPECT_EQ(f.font.glyph_index_hori_advance_font_units_for_advance(a).value(), units);
}

TEST(GlyphEntry, EmbeddedBitmaps) {
    const test::Bytes bytes = test::read_file("/usr/share/fonts/opentype/terminus/terminus-normal.otb");
    if (bytes.size() != 379108) GTEST_SKIP() << "fonts-terminus-otb is missing or not the version of the goldens";
    Face f{font::Font::memory_face(bytes, 0, 16.0F).value()};
    // 'A', glyph 62: 8 x 16, one bit a pixel, its top at 12 pixels; the transform is ignored.
    Transform shift{1, 0x10000, 0, 0, 0x10000, 640, 0};
    const GlyphSlot a = f.load_glyph_from_font(62, LOAD_RENDER, shift).value();
    EXPECT_EQ(a.format, 3);
    ASSERT_TRUE(a.bitmap);
    EXPECT_EQ(a.bitmap->pixel_mode, render::PIXEL_MODE_MONO);
    EXPECT_EQ((std::array{a.bitmap->width, a.bitmap->rows}), (std::array{8U, 16U}));
    EXPECT_EQ((std::array{a.bitmap_left, a.bitmap_top}), (std::array{0, 12}));
    EXPECT_EQ(a.advance, (std::array<std::int32_t, 2>{512, 0}));
    EXPECT_EQ(a.cbox, (std::array<std::int32_t, 4>{}));
    const GlyphSlot metrics_only = f.load_glyph_from_font(62, LOAD_METRICS_ONLY, shift).value();
    EXPECT_EQ(metrics_only.format, 3);
    EXPECT_FALSE(metrics_only.bitmap);
    EXPECT_EQ(metrics_only.has_bitmap, 1);
    EXPECT_EQ(metrics_only.bitmap_top, 0);
    EXPECT_EQ(metrics_only.metrics, a.metrics);
}

}  // namespace glyph_entry_test
}  // namespace glyphmill::api

namespace glyphmill::api {
namespace glyph_entry_test {

Face fixture_face(const char* name, float ppem) {
    return Face{font::Font::memory_face(test::read_fixture(name), 0, ppem).value()};
}

TEST(GlyphEntry, SvgGlyphs) {
    Face f = fixture_face("tiny_svg.ttf", 20);
    Transform none;
    // Without COLOR the outline loads; REQUIRE_SVG then fails.
    EXPECT_EQ(f.load_glyph_from_font(1, 0, none).value().format, 1);
    EXPECT_EQ(error_text(f.load_glyph_from_font(1, LOAD_REQUIRE_SVG, none)), "SVG glyph not available");
    Transform turn{1, 0, -0x10000, 0x10000, 0, 64, 0};
    const GlyphSlot svg = f.load_glyph_from_font(2, LOAD_COLOR | LOAD_RENDER, turn).value();
    EXPECT_EQ(svg.format, 4);
    ASSERT_TRUE(svg.svg);
    EXPECT_EQ((std::array{svg.svg->start_glyph, svg.svg->end_glyph}), (std::array<std::uint16_t, 2>{1, 2}));
    EXPECT_EQ(svg.cbox, (std::array<std::int32_t, 4>{}));
    EXPECT_EQ(svg.metrics[4], f.font.glyph_index_hori_advance_26dot6(2));
    EXPECT_EQ(svg.metrics[7], fixed::mul_fix(1000, f.font.active_size.y_scale));  // ascender - descender
    // The transform turns the advance and the matrix and moves the delta; the metrics stay.
    EXPECT_EQ(svg.advance, (std::array<std::int32_t, 2>{0, svg.metrics[4]}));
    EXPECT_EQ(svg.svg->matrix, (std::array<std::int32_t, 4>{0, -0x10000, 0x10000, 0}));
    EXPECT_EQ(svg.svg->delta, (std::array<std::int32_t, 2>{64, 0}));
    // Without an active size the SVG is still returned with COLOR.
    f.font.reset_size_to_undefined();
    EXPECT_EQ(f.load_glyph_from_font(2, LOAD_COLOR, none).value().format, 4);
    EXPECT_EQ(f.load_glyph_from_font(2, LOAD_COLOR | LOAD_NO_SVG, none).value().format, 1);
}

// A load that drew CFF random numbers keeps no render step, since a second load draws others;
// the other loads of the face keep theirs.
TEST(GlyphEntry, LoadsDrawingRandomNumbersKeepNoRenderStep) {
    const Face original = fixture_face("tiny_cff.otf", 20);
    auto fd = std::make_shared<tables::FontData>(*original.font.font_data);
    ASSERT_TRUE(fd->cff);
    // Glyph 1 draws a line random x 500 units long: "0 0 rmoveto random 500 mul 0 rlineto
    // 0 500 rlineto endchar".
    std::vector<std::vector<std::uint8_t>> programs;
    for (std::size_t g = 0; g < fd->cff->charstrings.size(); ++g) {
        const auto p = fd->cff->charstrings.object(g).value();
        programs.emplace_back(p.begin(), p.end());
    }
    programs[1] = {139, 139, 21, 12, 23, 248, 136, 12, 24, 139, 5, 139, 248, 136, 5, 14};
    fd->cff->charstrings = tt::cff::ByteObjects(programs);
    const auto patched = fd->clone_for_independent_face();
    Face f{font::Font::from_font_data(font::FaceKind::sfnt(), patched, 20.0F, false)};
    Transform none;
    const std::uint32_t before = patched->cff->random_state.get();
    const GlyphSlot drawn = f.load_glyph_from_font(1, LOAD_NO_HINTING, none).value();
    EXPECT_NE(patched->cff->random_state.get(), before);
    EXPECT_TRUE(drawn.load_again);
    EXPECT_FALSE(drawn.pending_render);
    GlyphSlot plain = f.load_glyph_from_font(2, LOAD_NO_HINTING, none).value();
    EXPECT_FALSE(plain.load_again);
    ASSERT_TRUE(plain.pending_render);
    ASSERT_TRUE(f.render_pending(plain));
    EXPECT_FALSE(plain.pending_render);
    EXPECT_EQ(plain.bitmap, f.load_glyph_from_font(2, LOAD_RENDER | LOAD_NO_HINTING, none).value().bitmap);
}

TEST(GlyphEntry, FixedSizeSbixFaces) {
    Transform none;
    // A strike's size loads; another size, or a non-square one, is an invalid pixel size.
    Face at20 = fixture_face("tiny_sbix.ttf", 20);
    ASSERT_EQ(at20.font.face_flags() & 1, 0U);
    EXPECT_TRUE(at20.load_glyph_from_font(1, 0, none));
    Face at30 = fixture_face("tiny_sbix.ttf", 30);
    const auto wrong = at30.load_glyph_from_font(1, 0, none);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(static_cast<int>(wrong.error().kind), 28);
    font::SizeRequest oblong{20 * 64, 40 * 64, 72, 72, font::SizeRequestType::Nominal};
    if (at20.font.request_size(oblong) == font::SizeRequestStatus::Applied) {
        const auto r = at20.load_glyph_from_font(1, 0, none);
        ASSERT_FALSE(r);
        EXPECT_EQ(static_cast<int>(r.error().kind), 28);
    }
}

}  // namespace glyph_entry_test
}  // namespace glyphmill::api
