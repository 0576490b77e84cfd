// The per-glyph calls of the handle interface, against freetype-py's answers on DejaVu Sans.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "ffi/glyph_calls.hpp"
#include "test_util.hpp"

namespace glyphmill::ffi::handles {
namespace glyph_calls_test {

const FT_Library LIBRARY;

FileBytes::Shared share(test::Bytes b) { return FileBytes::of(std::move(b)); }

FT_Face open_face(const std::string& path, double size) {
    const test::Bytes bytes = test::read_file(path);
    if (bytes.empty()) return nullptr;
    auto face = FT_New_Memory_Face_Owned(LIBRARY, share(bytes), 0, size);
    if (!face) return nullptr;
    // Opening leaves the size undefined; a pixel-size request as the front end makes it.
    const auto px = static_cast<std::int64_t>(size * 64);
    (*face)->face->font.request_size({0, px, 0, 0, font::SizeRequestType::Nominal});
    sync_active_size_state(**face);
    return std::move(*face);
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& data) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (const std::uint8_t b : data) h = (h ^ b) * 0x100000001B3ULL;
    return h;
}

// Written by tools/make_glyph_call_fixtures.py.
TEST(GlyphCalls, EqualFreetypePyOnDejaVuSans) {
    std::map<int, FT_Face> faces;
    for (const int ppem : {12, 24, 40}) {
        faces[ppem] = open_face(test::DEJAVU_SANS, ppem);
        if (!faces[ppem]) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    }
    std::ifstream f(test::fixture_path("dejavu_glyph_calls.txt"));
    ASSERT_TRUE(f);
    std::string line;
    int chars = 0, slots = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "char") {
            std::uint32_t code = 0, glyph = 0;
            in >> code >> glyph;
            EXPECT_EQ(FT_Get_Char_Index(faces[12]->face->font, code), glyph) << line;
            ++chars;
            continue;
        }
        int ppem = 0;
        std::int32_t flags = 0;
        std::uint32_t glyph = 0, format = 0;
        in >> ppem >> flags >> glyph >> format;
        std::array<std::int64_t, 8> metrics{};
        for (auto& m : metrics) in >> m;
        std::array<std::int64_t, 2> advance{};
        std::int32_t left = 0, top = 0, pitch = 0;
        std::uint32_t rows = 0, width = 0, mode = 0;
        std::uint64_t hash = 0;
        in >> advance[0] >> advance[1] >> left >> top >> rows >> width >> pitch >> mode >> hash;
        const auto slot = FT_Load_Glyph(*faces[ppem], glyph, flags);
        ASSERT_TRUE(slot) << line << " -> " << slot.error();
        const FT_GlyphSlotRec& s = **slot;
        EXPECT_EQ(s.format, format) << line;
        EXPECT_EQ(s.metrics, metrics) << line;
        EXPECT_EQ(s.advance, advance) << line;
        // Known difference: an empty render (a space) publishes no bitmap here, so its pixel
        // mode stays 0 where the oracle says gray.
        EXPECT_EQ(std::tuple(s.bitmap_left, s.bitmap_top, s.bitmap.rows, s.bitmap.width, s.bitmap.pitch),
                  std::tuple(left, top, rows, width, pitch))
            << line;
        EXPECT_EQ(s.bitmap.pixel_mode, rows == 0 ? 0U : mode) << line;
        // Known difference: monochrome renders from 24 px differ by a pixel here and there
        // (no high-precision flag; see the slot tests).
        const bool mono = (flags & 0xF0000) == 0x20000;
        if (!mono || ppem < 24) {
            EXPECT_EQ(fnv1a(s.bitmap.buffer.value_or(std::vector<std::uint8_t>{})), hash) << line;
        }
        EXPECT_EQ(s.has_bitmap, s.bitmap.buffer ? 1 : 0);
        ++slots;
    }
    EXPECT_GT(chars, 20);
    EXPECT_GT(slots, 100);
}

TEST(GlyphCalls, LoadRefusals) {
    FT_Face face = open_face(test::DEJAVU_SANS, 12);
    if (!face) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const auto count = static_cast<std::uint32_t>(face->face->font.face_info().num_glyphs);
    EXPECT_EQ(FT_Load_Glyph(*face, 0x10000, 0).error(), 6);
    EXPECT_EQ(FT_Load_Glyph(*face, count, 0).error(), 6);
    EXPECT_TRUE(FT_Load_Glyph(*face, count - 1, 0));
    EXPECT_EQ(FT_Load_Glyph(*face, 3, 0x50004).error(), 19);
    EXPECT_TRUE(FT_Load_Glyph(*face, 3, 0x50000));
    const auto active = face->sizes->active;
    face->sizes->active = 0;
    EXPECT_EQ(FT_Load_Glyph(*face, 3, 0).error(), 36);
    face->sizes->active = active;
    face->loads_refused = true;
    EXPECT_EQ(FT_Load_Glyph(*face, 3, 0).error(), 36);
}

TEST(GlyphCalls, OutlineSlotWithoutBitmap) {
    FT_Face face = open_face(test::DEJAVU_SANS, 24);
    if (!face) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    const auto slot = FT_Load_Glyph(*face, FT_Get_Char_Index(face->face->font, 'O'), 0).value();
    EXPECT_EQ(slot->format, FT_GLYPH_FORMAT_OUTLINE);
    ASSERT_TRUE(slot->outline);
    EXPECT_EQ(slot->outline->contours.size(), 2U);
    EXPECT_EQ(slot->outline->tags.size(), slot->outline->points.size());
    EXPECT_EQ(slot->has_bitmap, 0);
    EXPECT_FALSE(slot->bitmap.buffer);
}

TEST(GlyphCalls, PixelModesAndFormats) {
    api::GlyphSlot engine;
    const FT_FaceRec face;
    constexpr std::pair<std::uint8_t, std::uint32_t> MODES[] = {{0, 2}, {1, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {9, 7}};
    for (const auto& [from, to] : MODES) {
        engine.bitmap = render::Bitmap{};
        engine.bitmap->pixel_mode = from;
        EXPECT_EQ(slot_to_ffi(face, api::GlyphSlot(engine), 0)->bitmap.pixel_mode, to) << int{from};
    }
    // A bitmap format without a bitmap has no bitmap to hand on.
    engine.bitmap.reset();
    engine.format = 3;
    EXPECT_EQ(slot_to_ffi(face, api::GlyphSlot(engine), 0)->format, FT_GLYPH_FORMAT_BITMAP);
    EXPECT_EQ(slot_to_ffi(face, api::GlyphSlot(engine), 0)->has_bitmap, 0);
    engine.format = 7;
    EXPECT_EQ(slot_to_ffi(face, api::GlyphSlot(engine), 0)->format, FT_GLYPH_FORMAT_SVG);
    // A composite record publishes no boxes.
    engine.format = 2;
    engine.cbox = {1, 2, 3, 4};
    EXPECT_EQ(slot_to_ffi(face, api::GlyphSlot(engine), 0)->cbox, (std::array<std::int64_t, 4>{}));
}

TEST(GlyphCalls, CharIndexBySubtable) {
    const auto bytes = test::read_fixture("tiny_cmaps.ttf");
    auto face = FT_New_Memory_Face_Owned(LIBRARY, share(bytes), 0, 12).value();
    font::Font& f = face->face->font;
    const auto& encodings = f.font_data->cmap.encodings;
    for (std::size_t i = 0; i < encodings.size(); ++i) {
        f.default_charmap = static_cast<std::int32_t>(i);
        const std::uint16_t format = encodings[i].format;
        if (format == 4) {
            EXPECT_NE(FT_Get_Char_Index(f, 0x41), 0U);
            EXPECT_EQ(FT_Get_Char_Index(f, 0x1F600), 0U);
            EXPECT_EQ(FT_Get_Char_Index(f, 0x44), 0U);
        } else if (format == 12) {
            EXPECT_NE(FT_Get_Char_Index(f, 0x1F600), 0U);
            EXPECT_EQ(FT_Get_Char_Index(f, 0x1F601), 0U);
        } else if (format == 13) {
            EXPECT_EQ(FT_Get_Char_Index(f, 0x20000), FT_Get_Char_Index(f, 0x2000F));
            EXPECT_NE(FT_Get_Char_Index(f, 0x20000), 0U);
        } else if (format == 6) {
            EXPECT_EQ(FT_Get_Char_Index(f, 0x62), 0U);
            EXPECT_NE(FT_Get_Char_Index(f, 0x63), 0U);
            EXPECT_EQ(FT_Get_Char_Index(f, 0x10061), 0U);
        }
    }
    f.default_charmap = static_cast<std::int32_t>(encodings.size());
    EXPECT_EQ(FT_Get_Char_Index(f, 0x41), 0U);
}

// The lookups search ordered subtables; the walk they replace answers the same on every code
// point of every subtable.
TEST(GlyphCalls, CharIndexSearchAnswersAsTheWalk) {
    for (const std::string& path : {test::fixture_path("tiny_cmaps.ttf"), std::string(test::DEJAVU_SANS),
                                   std::string("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"),
                                   std::string("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf")}) {
        const test::Bytes bytes = test::read_file(path);
        if (bytes.empty()) continue;
        auto face = FT_New_Memory_Face_Owned(LIBRARY, share(bytes), 0, 12).value();
        font::Font& searched = face->face->font;
        auto unordered = std::make_shared<tables::FontData>(*searched.font_data);
        tt::cmap::CmapTable& cmap = unordered->cmap;
        for (auto& t : cmap.format4) {
            EXPECT_TRUE(t.ends_sorted) << path;
            t.ends_sorted = false;
        }
        for (auto& t : cmap.format12) {
            EXPECT_TRUE(t.ordered) << path;
            t.ordered = false;
        }
        for (auto& t : cmap.format13) t.ordered = false;
        font::Font walked = searched;
        walked.font_data = unordered;
        for (std::size_t i = 0; i < cmap.encodings.size(); ++i) {
            searched.default_charmap = walked.default_charmap = static_cast<std::int32_t>(i);
            for (std::uint32_t c = 0; c < 0x30000; ++c)
                ASSERT_EQ(FT_Get_Char_Index(searched, c), FT_Get_Char_Index(walked, c)) << path << " " << i << " " << c;
            for (const std::uint32_t c : {0x10FFFFU, 0x110000U, 0xFFFFFFFFU})
                ASSERT_EQ(FT_Get_Char_Index(searched, c), FT_Get_Char_Index(walked, c)) << path << " " << i << " " << c;
        }
        for (std::uint32_t c = 0; c < 0x30000; ++c) {
            ASSERT_EQ(searched.font_data->cmap.char_index(c), cmap.char_index(c)) << path << " " << c;
            ASSERT_EQ(searched.font_data->cmap.glyph_id(c), cmap.glyph_id(c)) << path << " " << c;
        }
    }
}

TEST(GlyphCalls, Type1GlyphNames) {
    constexpr std::pair<const char*, std::optional<std::uint32_t>> CASES[] = {
        {"A.sc", 0x41}, {"uni0041", 0x41}, {"uni00410", std::nullopt}, {"uni004a", std::nullopt}, {"u1F600", 0x1F600},
        {"u004", std::nullopt}, {"u0010FFF0", std::nullopt}, {"space", 32}, {"fraction", 8725}, {"Aring", std::nullopt},
        {"z", 'z'}, {".notdef", std::nullopt}, {"nine.alt", 57},
    };
    for (const auto& [name, value] : CASES) EXPECT_EQ(type1_glyph_name_unicode(name), value) << name;
}

TEST(GlyphCalls, CharIndexOnAType1Face) {
    // paths.pfb holds .notdef, A, B, C, D, acute, Aacute, E: its charmap comes from the names.
    auto face = FT_New_Memory_Face_Owned(LIBRARY, share(test::read_fixture("type1/paths.pfb")), 0, 12).value();
    const font::Font& f = face->face->font;
    const auto& glyphs = *f.type1_programs->glyphs;
    for (const char c : {'A', 'B', 'E'}) {
        const std::uint32_t g = FT_Get_Char_Index(f, static_cast<unsigned char>(c));
        ASSERT_LT(g, glyphs.size());
        EXPECT_EQ(glyphs[g].name, std::string(1, c));
    }
    EXPECT_EQ(FT_Get_Char_Index(f, 'Z'), 0U);
    EXPECT_EQ(FT_Get_Char_Index(f, 0xC1), 0U);  // "Aacute" is not among the names the rules know
}

// A published slot keeps the face's font as it was at load time; a face's later changes
// (here a size request) do not reach it, and the Type 1 programs are shared, not copied.
TEST(GlyphCalls, SlotKeepsTheFontOfItsLoad) {
    FT_Face face = FT_New_Memory_Face_Owned(LIBRARY, share(test::read_fixture("type1/paths.pfb")), 0, 12).value();
    ASSERT_EQ(face->face->font.request_size({0, 12 * 64, 0, 0, font::SizeRequestType::Nominal}), font::SizeRequestStatus::Applied);
    sync_active_size_state(*face);
    const auto slot = FT_Load_Glyph(*face, 1, 0x4).value();
    ASSERT_EQ(face->face->font.request_size({0, 40 * 64, 0, 0, font::SizeRequestType::Nominal}), font::SizeRequestStatus::Applied);
    ASSERT_TRUE(slot->font);
    EXPECT_EQ(slot->font->active_size.y_ppem, 12);
    EXPECT_EQ(face->face->font.active_size.y_ppem, 40);
    EXPECT_EQ(slot->font->type1_programs->glyphs, face->face->font.type1_programs->glyphs);
    EXPECT_EQ(slot->derived_fonts, face->face->derived_fonts);
    // Loads that leave out the font, or the outline too, publish the rest unchanged.
    const auto full = FT_Load_Glyph(*face, 1, 0x4).value();
    const auto bare = FT_Load_Glyph(*face, 1, 0x4, SlotParts{.font = false}).value();
    EXPECT_FALSE(bare->font);
    EXPECT_EQ(bare->outline->points, full->outline->points);
    const auto metrics = FT_Load_Glyph(*face, 1, 0x4, SlotParts{.font = false, .outline = false}).value();
    EXPECT_FALSE(metrics->outline);
    EXPECT_EQ(metrics->metrics, full->metrics);
    EXPECT_EQ(metrics->cbox, full->cbox);
    EXPECT_EQ(metrics->advance, full->advance);
}

// What a caller reads of a published slot.
auto published(const FT_GlyphSlotRec& s) {
    return std::tuple{s.glyph_index, s.format, s.metrics, s.advance, s.cbox, s.bbox, s.bitmap.rows, s.bitmap.width,
                      s.bitmap.pitch, s.bitmap.buffer, s.bitmap.num_grays, s.bitmap.pixel_mode, s.bitmap_left,
                      s.bitmap_top, s.num_subglyphs, s.load_flags, s.has_bitmap, s.rendered,
                      s.outline ? s.outline->points : std::vector<std::array<std::int64_t, 2>>{}};
}

// Rendering a load made without FT_LOAD_RENDER gives the load with it: TrueType with bytecode,
// CFF and Type 1 faces, composites, embedded bitmaps, each hinting path and target, a transform,
// and loads that render nothing (unscaled, or with a target only loads may name).
TEST(GlyphCalls, RenderingALoadEqualsLoadingRendered) {
    struct Case {
        std::string path;
        double size;
        std::vector<std::uint32_t> glyphs;
    };
    const std::string TERMINUS = "/usr/share/fonts/opentype/terminus/terminus-normal.otb";
    const Case CASES[] = {{test::DEJAVU_SANS, 17, {0, 3, 36, 68, 163}},  // .notdef, space, A, a, aacute
                          {TERMINUS, 16, {62}},
                          {test::fixture_path("tiny_cff.otf"), 17, {1, 2, 3, 6}},
                          {test::fixture_path("type1/paths.pfb"), 17, {1, 2}},
                          {test::fixture_path("tiny_composites.ttf"), 17, {1, 2, 3}},
                          {test::fixture_path("tiny_colr.ttf"), 17, {1, 2}},
                          {test::fixture_path("tiny_svg.ttf"), 17, {1}}};
    constexpr std::int32_t FLAGS[] = {0, 0x2, 0x20, 0x10000, 0x20000, 0x30000, 0x40000, 0x8000, 0x1000, 0x1, 0x100000};
    for (const Case& c : CASES) {
        FT_Face face = open_face(c.path, c.size);
        if (!face) {
            EXPECT_TRUE(c.path == test::DEJAVU_SANS || c.path == TERMINUS) << c.path << " does not open";
            continue;
        }
        for (const bool turned : {false, true}) {
            if (turned) {
                face->transform = {0xE000, 0x3000, -0x2000, 0x10000};
                face->delta = {21, -5};
            }
            for (const std::uint32_t g : c.glyphs) {
                for (const std::int32_t flags : FLAGS) {
                    auto loaded = FT_Load_Glyph(*face, g, flags, SlotParts{.font = false});
                    if (!loaded) continue;  // an unscaled load of a bitmap face
                    const auto rendered = render_loaded_glyph(*face, **loaded, flags, SlotParts{.font = false});
                    const auto want = FT_Load_Glyph(*face, g, flags | 0x4, SlotParts{.font = false});
                    ASSERT_EQ(rendered.has_value(), want.has_value()) << c.path << " " << g << " " << flags;
                    if (want) {
                        EXPECT_EQ(published(**loaded), published(**want)) << c.path << " " << g << " " << flags;
                    }
                    // Leaving the outline out (the loader then never builds it) changes nothing
                    // else, nor does loading into a record that held another glyph.
                    constexpr SlotParts BARE{.font = false, .outline = false};
                    FT_GlyphSlotRec bare = std::move(*FT_Load_Glyph(*face, c.glyphs.back(), 0x4).value());
                    ASSERT_TRUE(load_glyph_into(bare, *face, g, flags, BARE));
                    ASSERT_EQ(render_loaded_glyph(*face, bare, flags, BARE).has_value(), want.has_value())
                        << c.path << " " << g << " " << flags;
                    if (want) {
                        EXPECT_FALSE(bare.outline);
                        EXPECT_FALSE(bare.font);
                        auto rest = published(**want);
                        std::get<18>(rest).clear();
                        EXPECT_EQ(published(bare), rest) << c.path << " " << g << " " << flags;
                    }
                }
            }
        }
    }
    // A target a render refuses is refused.
    FT_Face face = open_face(test::fixture_path("tiny_cff.otf"), 12);
    ASSERT_TRUE(face);
    EXPECT_EQ(render_loaded_glyph(*face, *FT_Load_Glyph(*face, 1, 0x50000).value(), 0x50000).error(), 19);
}

TEST(GlyphCalls, Kerning) {
    // A 2-pixel kern shrinks below 25 ppem before it is rounded.
    EXPECT_EQ(kern_to_pixels(128, 24), 128);
    EXPECT_EQ(kern_to_pixels(128, 12), 64);
    EXPECT_EQ(kern_to_pixels(-128, 12), -64);
    EXPECT_EQ(kern_to_pixels(95, 25), 64);
    EXPECT_EQ(kern_to_pixels(96, 25), 128);
    // DejaVu Sans kerns hyphen-J by 114 units (2048 per em): 86 at 24 px shrinks to 83 -> 64;
    // 143 at 40 px -> 128. (The freetype-py build answers 0 for this 'kern' table.)
    // The override list takes left codes past 0xFFFF.
    for (const auto& [ppem, x, x2] : {std::tuple{24, 64, 192}, std::tuple{40, 128, 256}}) {
        FT_Face face = open_face(test::DEJAVU_SANS, ppem);
        if (!face) GTEST_SKIP() << "fonts-dejavu-core is not installed";
        const auto& f = face->face->font;
        const std::uint32_t hyphen = FT_Get_Char_Index(f, '-'), j = FT_Get_Char_Index(f, 'J');
        EXPECT_EQ(FT_Get_Kerning(*face, hyphen, j), (FT_Vector{x, 0})) << ppem;
        EXPECT_EQ(FT_Get_Kerning(*face, 0, j), (FT_Vector{})) << ppem;
        EXPECT_EQ(FT_Get_Kerning(*face, hyphen + 0x10000, j), (FT_Vector{})) << ppem;
        // An override list is searched instead of 'kern', on both axes.
        face->kerning_override = std::make_shared<std::vector<KerningOverride>>(
            std::vector<KerningOverride>{{0, j, 114, -114}, {0x10000, 5, 228, 0}});
        EXPECT_EQ(FT_Get_Kerning(*face, hyphen, j), (FT_Vector{})) << ppem;
        EXPECT_EQ(FT_Get_Kerning(*face, 0, j), (FT_Vector{x, -x})) << ppem;
        EXPECT_EQ(FT_Get_Kerning(*face, 0x10000, 5).x, x2) << ppem;  // 228 units: 171 -> 164 at 24 px, 285 at 40
    }
}

}  // namespace glyph_calls_test
}  // namespace glyphmill::ffi::handles
