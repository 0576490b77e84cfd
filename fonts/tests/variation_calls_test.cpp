// Variation calls of the handle interface: design coordinates, named instances, Type 1
// Multiple Master weights and axes.

#include <gtest/gtest.h>

#include "ffi/glyph_calls.hpp"
#include "ffi/variations.hpp"
#include <fstream>
#include <sstream>

#include "fixed.hpp"
#include "test_util.hpp"

namespace glyphmill::ffi::handles {
namespace variation_calls_test {

// Drives the calls that set and read variation coordinates on small fixture fonts, then inspects
// the engine font behind the handle (face->face->font). Design coordinates go in as 16.16 values;
// results are checked as normalized coordinates, blend weights, flags, outlines and advances,
// partly against golden text files. Status 0 is success and 6 is FreeType's invalid-argument code.
// The inner set_var_design_coordinates answers differently: 0 for no change, 1 for an update in
// place, 2 when the face has to be rebuilt. Tests that size the engine font directly call
// sync_active_size_state before FT_Load_Glyph.
const FT_Library LIBRARY;

FT_Face open_fixture(const std::string& name) {
    // The third argument below is the face index: its high half, zero here, is where a named
    // instance number goes, so fixtures open at their default location.
    auto bytes = FileBytes::of(test::read_fixture(name));
    return FT_New_Memory_Face_Owned(LIBRARY, bytes, 0, 12).value();
}

// Returns a copy, so the result stays valid when a later coordinate change replaces font_data.
std::vector<std::int32_t> coords16(const FT_FaceRec& face) { return face.face->font.font_data->normalized_coords_16; }

TEST(VariationCalls, ArgumentChecks) {
    FT_Face plain = open_fixture("tiny_cmaps.ttf");
    // Keeps the pointer, not the contents: the comparison below shows that neither the accepted
    // empty list nor the refused coordinate swapped the font data.
    const auto data = plain->face->font.font_data;
    EXPECT_EQ(FT_Set_Var_Design_Coordinates(plain, 0, std::nullopt), 0);
    const std::int64_t one[] = {0x10000};
    EXPECT_EQ(FT_Set_Var_Design_Coordinates(plain, 1, one), 6);
    EXPECT_EQ(plain->face->font.font_data, data);

    FT_Face face = open_fixture("tiny_gvar.ttf");
    // 0x100 is FreeType's multiple-masters flag, set for fonts with variation axes; without it the
    // refusals below would prove nothing about coordinate checks.
    ASSERT_NE(face->face_flags & 0x100, 0);
    // 2^31 is one past the largest signed 32-bit value, so it cannot be narrowed to a 16.16
    // coordinate and must be refused, not wrapped.
    const std::int64_t too_big[] = {std::int64_t{1} << 31, 0};
    EXPECT_EQ(FT_Set_Var_Design_Coordinates(face, 2, too_big), 6);
    // A count of 2 with no list is refused; only a count of 0 may come without one.
    EXPECT_EQ(FT_Set_Var_Design_Coordinates(face, 2, std::nullopt), 6);
    EXPECT_EQ(FT_Set_Var_Design_Coordinates(face, 3, std::span<const std::int64_t>(too_big)), 6);
    // A load in progress holds the face.
    face->face->scratch_borrowed = true;
    // These values fit 32 bits and match the axis count, which leaves the borrowed scratch as the
    // reason for the refusal.
    const std::int64_t light[] = {250 * 0x10000, 100 * 0x10000};
    EXPECT_EQ(FT_Set_Var_Design_Coordinates(face, 2, light), 6);
    face->face->scratch_borrowed = false;
    // All zeros is the default location, so none of the refused calls moved the face even partly.
    const auto coords = coords16(*face);
    EXPECT_TRUE(std::all_of(coords.begin(), coords.end(), [](std::int32_t v) { return v == 0; }));
}

TEST(VariationCalls, CopyPathRefreshesInPlace) {
    FT_Face face = open_fixture("tiny_gvar.ttf");
    // A bare address, compared after the call to tell a refreshed record from a replaced one.
    const FT_FaceRec* record = face.get();
    // Holding the old data keeps its memory in use, so the new font data cannot land on the same
    // address and the pointer comparison below stays meaningful.
    const auto old_data = face->face->font.font_data;
    const std::int64_t at[] = {650 * 0x10000, 150 * 0x10000};
    ASSERT_EQ(FT_Set_Var_Design_Coordinates(face, 2, at), 0);
    EXPECT_EQ(face.get(), record);  // refreshed in place
    const auto& fd = *face->face->font.font_data;
    EXPECT_NE(&fd, old_data.get());
    const std::vector<std::int32_t> design = {650 * 0x10000, 150 * 0x10000};
    EXPECT_EQ(fd.design_coords, design);
    // The expected values come from the font's own 'fvar' and 'avar' tables; 'avar' is optional,
    // and null stands for its absence.
    EXPECT_EQ(fd.normalized_coords_16,
              font::normalized_variation_coords_16_16_for_design_coords(&*fd.fvar, fd.avar ? &*fd.avar : nullptr, design));
    EXPECT_TRUE(fd.non_default_coords);
    // 0x8000 is FreeType's variation flag, which has to follow the move away from the defaults.
    EXPECT_NE(face->face_flags & 0x8000, 0);
    // The copy loads as a face built at those coordinates does.
    const auto bytes = test::read_fixture("tiny_gvar.ttf");
    // The height is in 26.6 units, so 24 * 64 asks for 24 pixels.
    const font::SizeRequest px24{0, 24 * 64, 0, 0, font::SizeRequestType::Nominal};
    api::Face built{font::Font::truetype_face_with_load_mode_and_design_coords(bytes, 0, 0, design, true, 12).value()};
    (void)built.font.request_size(px24);
    (void)face->face->font.request_size(px24);
    // The size request above went to the engine font and not through the record, so the record is
    // brought in line before FT_Load_Glyph uses it.
    sync_active_size_state(*face);
    for (const std::uint16_t g : {1, 2, 3}) {
        api::Transform t;
        const auto want = built.load_glyph_from_font(g, api::LOAD_NO_HINTING, t).value();
        const auto have = FT_Load_Glyph(*face, g, 0x2 /* NO_HINTING */).value();
        EXPECT_EQ(have->engine_slot.outline, want.outline) << g;
        EXPECT_EQ(have->engine_slot.metrics, want.metrics) << g;
    }
    // A face at the default location must give another outline for glyph 1; otherwise the
    // equalities above could pass with the coordinates ignored on both sides.
    api::Face plain{font::Font::truetype_face_with_load_mode_and_design_coords(bytes, 0, 0, std::nullopt, false, 12).value()};
    (void)plain.font.request_size(px24);
    api::Transform t;
    EXPECT_NE(plain.load_glyph_from_font(1, api::LOAD_NO_HINTING, t).value().outline,
              FT_Load_Glyph(*face, 1, 0x2).value()->engine_slot.outline);
    // The same coordinates again change nothing.
    const std::vector<std::int32_t> same = {650 * 0x10000, 150 * 0x10000};
    EXPECT_EQ(face->face->set_var_design_coordinates(same).value(), 0);
    // The empty list returns to the defaults.
    ASSERT_EQ(FT_Set_Var_Design_Coordinates(face, 0, std::nullopt), 0);
    // The flag is cleared again, so a reset face is not taken for a varied one.
    EXPECT_FALSE(face->face->font.font_data->non_default_coords);
}

TEST(VariationCalls, DeferredGvarErrorLeavesTheFace) {
    // A 'gvar' record of 10 bytes: the table fails its parse, reported when coordinates are set.
    test::Bytes bytes = test::read_fixture("tiny_gvar.ttf");
    // The sfnt header stores its table count big-endian at bytes 4 and 5.
    const std::size_t n = std::size_t{bytes[4]} << 8 | bytes[5];
    for (std::size_t i = 0; i < n; ++i) {
        // Table records start at byte 12 and take 16 bytes each: tag, checksum, offset, length.
        // The length is the last four bytes, which the lines below set to 10.
        const std::size_t r = 12 + 16 * i;
        if (bytes[r] == 'g' && bytes[r + 1] == 'v' && bytes[r + 2] == 'a' && bytes[r + 3] == 'r') {
            bytes[r + 12] = bytes[r + 13] = bytes[r + 14] = 0;
            bytes[r + 15] = 10;
        }
    }
    auto face = FT_New_Memory_Face_Owned(LIBRARY, FileBytes::copy_of(bytes), 0, 12).value();
    const auto data = face->face->font.font_data;
    // Two layers: the table is present, but what it holds is an error and not a parsed table.
    // Opening the face succeeded all the same.
    ASSERT_TRUE(data->gvar && !data->gvar->has_value());
    const std::int64_t at[] = {650 * 0x10000, 150 * 0x10000};
    EXPECT_EQ(FT_Set_Var_Design_Coordinates(face, 2, at), 85);
    // The same pointer as before the call: the error is reported before any font data is replaced.
    EXPECT_EQ(face->face->font.font_data, data);
}

TEST(VariationCalls, Cff2AlwaysRebuilds) {
    FT_Face face = open_fixture("tiny_cff2.otf");
    // Even an empty list on a freshly opened face asks for a rebuild, where a TrueType face can be
    // updated in place.
    EXPECT_EQ(face->face->set_var_design_coordinates({}).value(), 2);
}

TEST(VariationCalls, NamedInstances) {
    FT_Face face = open_fixture("tiny_var.ttf");
    const auto fvar = *face->face->font.font_data->fvar;  // a copy: the update replaces the tables
    ASSERT_EQ(FT_Set_Named_Instance(face, 1), 0);
    EXPECT_EQ(face->face->font.font_data->design_coords, font::design_variation_coords_for_named_instance(&fvar, 1));
    // The high 16 bits of face_index carry the number of the current instance.
    EXPECT_EQ(face->face_index >> 16, 1);
    // Instances count from 1 and 0 means the defaults, so instance_count is the last valid number
    // and one more is refused.
    EXPECT_EQ(FT_Set_Named_Instance(face, fvar.instance_count + 1), 6);
    ASSERT_EQ(FT_Set_Named_Instance(face, 0), 0);
    EXPECT_EQ(face->face->font.font_data->design_coords, font::design_variation_coords_for_named_instance(&fvar, 0));
    // Opened at an instance, coordinates rebuild the face.
    ASSERT_EQ(FT_Set_Named_Instance(face, 2), 0);
    const std::vector<std::int32_t> at = {500 * 0x10000};
    // Compare the in-place answer 1 for a TrueType face at its defaults: here the instance chosen
    // just before is what forces the 2.
    EXPECT_EQ(face->face->set_var_design_coordinates(at).value(), 2);
    FT_MM_Var header;
    FT_Var_Axis axes[4];
    // The axes array has room for four, so the refusal is not about space: this call does not
    // describe the axes of this 'fvar' face.
    EXPECT_EQ(FT_Get_MM_Var(*face, header, axes, 4), 6);
}

// Derived fonts are made at one place in the design space: any change empties the map, which
// the slots published from the face share.
TEST(VariationCalls, DerivedFontsEmptiedAfterAChange) {
    FT_Face face = open_fixture("tiny_gvar.ttf");
    // Puts one entry in the map so that emptying it can be seen; the entry is a copy of the
    // current font and is never rendered from.
    const auto derive = [&] { face->face->derived_fonts->emplace(api::RenderFontKey{0, 768, 768}, face->face->font); };
    EXPECT_TRUE(face->face->derived_fonts->empty());
    (void)face->face->font.request_size({0, 12 * 64, 0, 0, font::SizeRequestType::Nominal});
    sync_active_size_state(*face);
    const auto slot = FT_Load_Glyph(*face, 1, 0x2).value();
    derive();
    // The entry was added through the face after the slot was published, yet the slot sees it,
    // which proves that both hold the same map.
    EXPECT_EQ(slot->derived_fonts->size(), 1U);
    const std::vector<std::int32_t> at = {650 * 0x10000, 150 * 0x10000};
    ASSERT_EQ(face->face->set_var_design_coordinates(at).value(), 1);
    EXPECT_TRUE(slot->derived_fonts->empty());
    derive();
    // Setting the same location keeps the entry, since fonts derived there are still right. The
    // refused call below must keep it too.
    ASSERT_EQ(face->face->set_var_design_coordinates(at).value(), 0);
    EXPECT_EQ(face->face->derived_fonts->size(), 1U);
    const std::int64_t bad[] = {std::int64_t{1} << 31, 0};
    ASSERT_EQ(FT_Set_Var_Design_Coordinates(face, 2, bad), 6);
    EXPECT_EQ(face->face->derived_fonts->size(), 1U);

    FT_Face cff2 = open_fixture("tiny_cff2.otf");
    cff2->face->derived_fonts->emplace(api::RenderFontKey{}, cff2->face->font);
    // The map is already empty when the call answers 2, so the clearing does not wait for the
    // rebuild.
    ASSERT_EQ(cff2->face->set_var_design_coordinates({}).value(), 2);
    EXPECT_TRUE(cff2->face->derived_fonts->empty());

    FT_Face named = open_fixture("tiny_var.ttf");
    // The instance change may put a new face, with a new map, behind the handle. Holding the old
    // map lets the test check that slots published earlier lose their stale fonts as well.
    const std::shared_ptr<const api::DerivedFonts> old_map = named->face->derived_fonts;
    named->face->derived_fonts->emplace(api::RenderFontKey{}, named->face->font);
    ASSERT_EQ(FT_Set_Named_Instance(named, 1), 0);
    EXPECT_TRUE(old_map->empty());
    EXPECT_TRUE(named->face->derived_fonts->empty());
}

// Named instances and design coordinates against the reference: normalized coordinates, and
// outlines and advances at 24 pixels without hinting. A TrueType face takes the copy path at
// every other location and the rebuild path (after a named instance) at the others; a CFF2
// face always rebuilds.
// The engine rounds a varied advance to whole font units before scaling it; the reference
// scales the fraction too. At 24 px: 626.4 units (wght 700, wdth 150) give 962 there, 961
// here; 636.375 units (775, 125) give 977 there, 976 here.
struct AdvanceDifference {
    std::string_view font;
    // Compared with the text cut from a golden line, so it must match that line's spelling
    // exactly.
    std::string_view setting;
    std::uint32_t glyph;
    std::int64_t reference;
    std::int64_t engine;
};
constexpr AdvanceDifference ADVANCE_DIFFERENCES[] = {
    {"tiny_gvar_named.ttf", "instance 2", 1, 962, 961}, {"tiny_gvar_named.ttf", "design 775 125", 1, 977, 976}};

TEST(VariationCalls, InstancesAndCoordinatesMatchTheReference) {
    std::ifstream golden(test::fixture_path("variation_calls.txt"));
    ASSERT_TRUE(golden);
    FT_Face face;
    std::string line, font_name, setting;
    std::size_t designs = 0, glyphs = 0;
    // Golden lines work as a sequence: "font" opens a face, "instance" or "design" moves it and
    // sets the size, and each "glyph" line is checked against the state left by the lines before
    // it.
    while (std::getline(golden, line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "font") {
            in >> font_name;
            face = open_fixture(font_name);
        } else if (key == "instance" || key == "design") {
            // The words before " coords" name the setting, in failure messages and in
            // ADVANCE_DIFFERENCES lookups.
            setting = line.substr(0, line.find(" coords"));
            if (key == "instance") {
                std::uint32_t n = 0;
                in >> n;
                ASSERT_EQ(FT_Set_Named_Instance(face, n), 0) << setting;
            } else {
                std::int64_t weight = 0, width = 0;
                in >> weight >> width;
                // Counts design lines across all fonts: the first (0) starts from instance 0 and
                // may be updated in place, the second (1) starts from instance 2 and is rebuilt.
                const bool copy = designs++ % 2 == 0;
                ASSERT_EQ(FT_Set_Named_Instance(face, copy ? 0 : 2), 0);
                // Taken after FT_Set_Named_Instance, which may itself replace the record; taken
                // earlier, the address could differ for that reason alone.
                const FT_FaceRec* before = face.get();
                const std::int64_t at[] = {weight * 65536, width * 65536};
                ASSERT_EQ(FT_Set_Var_Design_Coordinates(face, 2, at), 0) << setting;
                EXPECT_EQ(face.get() == before, copy && !face->face->font.font_data->cff2) << setting;
            }
            // Swallows the word "coords"; left in the stream, it would stop the integer loop below
            // at once and leave want empty.
            std::string word;
            in >> word;
            std::vector<std::int32_t> want;
            for (std::int32_t v = 0; in >> v;) want.push_back(v);
            EXPECT_EQ(coords16(*face), want) << setting;
            // Asked for again after every setting, because the font behind the handle may be a new
            // one.
            ASSERT_EQ(face->face->font.request_size({0, 24 * 64, 0, 0, font::SizeRequestType::Nominal}),
                      font::SizeRequestStatus::Applied);
            sync_active_size_state(*face);
        } else if (key == "glyph") {
            std::uint32_t gid = 0;
            std::int64_t advance = 0;
            std::string ends;
            in >> gid >> advance >> ends;
            const auto slot = FT_Load_Glyph(*face, gid, 0x2 /* NO_HINTING */);
            ASSERT_TRUE(slot) << setting << " glyph " << gid;
            // The golden advance must still equal the listed reference value before the engine's
            // value takes its place, so an outdated entry fails instead of hiding a change.
            for (const AdvanceDifference& d : ADVANCE_DIFFERENCES) {
                if (font_name != d.font || setting != d.setting || gid != d.glyph) continue;
                EXPECT_EQ(advance, d.reference);
                advance = d.engine;
            }
            EXPECT_EQ((*slot)->advance[0], advance) << setting << " glyph " << gid;
            std::ostringstream have;
            std::string have_ends;
            if ((*slot)->outline) {
                const FT_Outline_Published& o = *(*slot)->outline;
                // Each point is written as " x,y,on", where bit 0 of the tag marks an on-curve
                // point. The leading space matches rest, which starts with the space after the
                // contour ends.
                for (std::size_t i = 0; i < o.points.size(); ++i)
                    have << " " << o.points[i][0] << "," << o.points[i][1] << "," << (o.tags[i] & 1);
                for (const std::int16_t e : o.contours) have_ends += (have_ends.empty() ? "" : ",") + std::to_string(e);
            }
            std::string rest;
            std::getline(in, rest);
            // A glyph without contours is written as "-" in the golden file, so that the field is
            // never blank and the stream extraction stays aligned.
            EXPECT_EQ(have_ends.empty() ? "-" : have_ends, ends) << setting << " glyph " << gid;
            EXPECT_EQ(have.str(), rest) << setting << " glyph " << gid;
            ++glyphs;
        }
    }
    // Unknown keys are skipped and a short file simply ends the loop, so these totals are what
    // catches lost golden lines.
    EXPECT_EQ(designs, 12U);
    EXPECT_EQ(glyphs, 70U);
}

// A Type 1 Multiple Master face, assembled in memory: one axis per design map.
font::Font type1_mm(std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> maps) {
    auto mm = std::make_shared<font::Type1MultipleMaster>();
    // Four names, so at most four maps may be passed.
    static const char* NAMES[] = {"Weight", "Width", "Serif", "Italic"};
    for (std::size_t k = 0; k < maps.size(); ++k) {
        // The axis limits are the first and last design values, so a map must be non-empty and in
        // ascending order.
        mm->axes.push_back({NAMES[k], maps[k], maps[k].front().first, maps[k].back().first});
    }
    // Each axis doubles the masters, one for each end: two axes give four.
    mm->master_count = static_cast<std::uint8_t>(1U << maps.size());
    mm->weights.assign(mm->master_count, 0);
    // All weight goes to master 0, and the weights keep their sum of 0x10000, which is 1.0 in
    // 16.16.
    mm->weights[0] = 0x10000;
    font::Font f{};
    f.kind = font::FaceKind::type1(0);
    f.type1_programs = font::Type1Programs{};
    f.type1_programs->multiple_master = mm;
    f.type1_programs->blend = mm->weights;
    return f;
}

TEST(VariationCalls, Type1MultipleMasterWeights) {
    // Pairs of design value and 16.16 blend. The steps are uneven on purpose: 500 is half the
    // design range but only a quarter of the blend.
    const std::vector<std::pair<std::int32_t, std::int32_t>> map = {{0, 0}, {500, 0x4000}, {1000, 0x10000}};
    // 750 lies halfway along the second segment: 0x4000 + 250 x 0xC000 / 500 = 0xA000. 1200 and -5
    // fall outside the map and take its end values. Design values are whole units here, not 16.16.
    constexpr std::pair<std::int64_t, std::int32_t> CASES[] = {{750, 0xA000}, {500, 0x4000}, {1200, 0x10000}, {-5, 0}, {0, 0}};
    for (const auto& [design, blend] : CASES) {
        // A new font for each case, so neither the blend nor the flag can be left over from the
        // case before.
        font::Font f = type1_mm({map});
        const std::int64_t v[] = {design};
        ASSERT_TRUE(f.set_type1_mm_design_coordinates_long(v, true));
        // With one axis, master 0 takes what the blend leaves and master 1 takes the blend.
        EXPECT_EQ(f.type1_programs->blend, (std::vector<std::int32_t>{0x10000 - blend, blend})) << design;
        EXPECT_TRUE(f.type1_design_coords_set);
    }
    // Without a value: half the map's span (500 here; 350 for 200..900, not its midpoint 550).
    font::Font f = type1_mm({map, {{200, 0}, {900, 0x10000}}});
    ASSERT_TRUE(f.set_type1_mm_design_coordinates_long({}, false));
    // Design value 350 is 150 into a span of 700, which gives a blend of 14043.
    const std::int32_t b2 = static_cast<std::int32_t>(fixed::ft_mul_div_long(150, 0x10000, 700));
    // The first axis sits at 500, where the blend is 0x4000; w0 is the remaining share, 0xC000.
    const std::int64_t w0 = 0x10000 - 0x4000;
    // Bit 0 of a master's index picks the end of the first axis and bit 1 that of the second. A
    // weight is the product of both shares, and 0x8000 rounds it: 38620, 12873, 10532 and 3511,
    // which add up to 65536.
    EXPECT_EQ(f.type1_programs->blend,
              (std::vector<std::int32_t>{static_cast<std::int32_t>((w0 * (0x10000 - b2) + 0x8000) >> 16),
                                         static_cast<std::int32_t>((0x4000LL * (0x10000 - b2) + 0x8000) >> 16),
                                         static_cast<std::int32_t>((w0 * b2 + 0x8000) >> 16),
                                         static_cast<std::int32_t>((0x4000LL * b2 + 0x8000) >> 16)}));
    // The flag follows the second argument: true in the loop above, false here, although the blend
    // changed both times.
    EXPECT_FALSE(f.type1_design_coords_set);
    font::Font plain = type1_mm({map});
    // The Type 1 programs stay in place and only the master data goes, so the error is about that
    // data.
    plain.type1_programs->multiple_master.reset();
    EXPECT_EQ(plain.set_type1_mm_design_coordinates_long({}, true).error(),
              FontError::invalid_argument("face has no Type 1 MM design coordinates"));
}

TEST(VariationCalls, Type1MultipleMasterAxes) {
    FT_FaceRec rec;
    font::Font f = type1_mm({{{0, 0}, {500, 0x4000}, {1000, 0x10000}}, {{100, 0}, {300, 0x10000}}});
    // Default weights: masters 1 and 3 give axis 0 the blend 0xC000, masters 2 and 3 axis 1 0x4000.
    auto mm = std::make_shared<font::Type1MultipleMaster>(*f.type1_programs->multiple_master);
    // Has to be done before the font is moved into the Face below.
    mm->weights = {0x4000, 0x8000, 0, 0x4000};
    f.type1_programs->multiple_master = mm;
    rec.face = std::make_shared<api::Face>(std::move(f));
    // The record keeps the axis names apart from the axes themselves, so the two lists must have
    // the same length.
    rec.mm_axis_names = {"Weight", "Width"};
    FT_MM_Var header;
    FT_Var_Axis axes[2];
    // Two refusals: no array at all, then an array with room for one axis when the font has two.
    EXPECT_EQ(FT_Get_MM_Var(rec, header, nullptr, 2), 6);
    EXPECT_EQ(FT_Get_MM_Var(rec, header, axes, 1), 6);
    ASSERT_EQ(FT_Get_MM_Var(rec, header, axes, 2), 0);
    EXPECT_EQ(header.num_axis, 2U);
    EXPECT_EQ(header.num_designs, 4U);
    EXPECT_EQ(header.num_namedstyles, 0U);
    // The tags are ASCII "wght" and "wdth", worked out from the names "Weight" and "Width".
    EXPECT_EQ(axes[0].tag, 0x77676874U);
    EXPECT_EQ(axes[1].tag, 0x77647468U);
    // All ones means there is no string id in a name table; the name is given directly instead.
    EXPECT_EQ(axes[0].strid, 0xFFFFFFFFU);
    EXPECT_EQ(*axes[0].name, "Weight");
    // 0xC000 between (500, 0x4000) and (1000, 0x10000): 500 + 500 x 0x8000 / 0xC000 = 833.
    EXPECT_EQ(axes[0].def, 833 * 65536);
    // Blend 0x4000 is a quarter of the way from 100 to 300, so 150.
    EXPECT_EQ(axes[1].def, 150 * 65536);
    EXPECT_EQ(axes[0].minimum, 0);
    EXPECT_EQ(axes[0].maximum, 1000 * 65536);
    // With one name for two axes the call is refused, instead of reading past the list.
    rec.mm_axis_names.pop_back();
    EXPECT_EQ(FT_Get_MM_Var(rec, header, axes, 2), 6);
}

// A Multiple Master font assembled by t1asm against what the reference reports of it.
TEST(VariationCalls, Type1MultipleMasterFont) {
    FT_Face face = open_fixture("type1/master.pfb");
    std::ifstream golden(test::fixture_path("type1/master.txt"));
    std::string line;
    // Sized before the call, which fills the caller's array and does not grow it.
    std::vector<FT_Var_Axis> axes(4);
    FT_MM_Var header;
    std::size_t axis = 0;
    while (std::getline(golden, line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        // This line has to come before the "axis" lines of the golden file: it fills header and
        // axes, which they read.
        if (key == "flags") {
            std::int64_t flags = 0;
            in >> std::hex >> flags;
            // The mask keeps only the multiple-masters (0x100) and variation (0x8000) flags; other
            // bits are not compared.
            EXPECT_EQ(face->face_flags & 0x8100, flags & 0x8100);
            ASSERT_EQ(FT_Get_MM_Var(*face, header, axes.data(), axes.size()), 0);
            EXPECT_EQ(header.num_designs, 4U);
        } else if (key == "axis") {
            std::string name, tag;
            std::int64_t minimum = 0, def = 0, maximum = 0;
            std::uint32_t strid = 0;
            in >> name >> tag >> minimum >> def >> maximum >> strid;
            ASSERT_LT(axis, header.num_axis);
            const FT_Var_Axis& a = axes[axis++];
            EXPECT_EQ(*a.name, name);
            // The casts to an unsigned byte stop a char with its high bit set from spreading ones
            // over the upper tag bytes.
            EXPECT_EQ(a.tag, std::uint64_t{static_cast<std::uint8_t>(tag[0])} << 24 | std::uint64_t{static_cast<std::uint8_t>(tag[1])} << 16 |
                                 std::uint64_t{static_cast<std::uint8_t>(tag[2])} << 8 | static_cast<std::uint8_t>(tag[3]));
            EXPECT_EQ(a.minimum, minimum) << name;
            EXPECT_EQ(a.def, def) << name;
            EXPECT_EQ(a.maximum, maximum) << name;
            EXPECT_EQ(a.strid, strid);
        } else if (key == "weights") {
            std::vector<std::int32_t> want;
            for (std::int32_t w = 0; in >> w;) want.push_back(w);
            EXPECT_EQ(face->face->font.type1_programs->multiple_master->weights, want);
            // Holds only while no design line has been applied, since those move blend and leave
            // the default weights alone.
            EXPECT_EQ(face->face->font.type1_programs->blend, want);
        } else if (key == "design") {
            std::int64_t weight = 0, width = 0, flags = 0;
            in >> std::dec >> weight >> width >> std::hex >> flags >> std::dec;
            std::vector<std::int32_t> want;
            for (std::int32_t w = 0; in >> w;) want.push_back(w);
            const std::int64_t at[] = {weight * 65536, width * 65536};
            ASSERT_EQ(FT_Set_Var_Design_Coordinates(face, 2, at), 0);
            EXPECT_EQ(face->face->font.type1_programs->blend, want) << line;
            EXPECT_EQ(face->face_flags & 0x8100, flags & 0x8100) << line;
        }
    }
    // Without this, a golden file lacking its axis lines would pass unchecked.
    EXPECT_EQ(axis, 2U);
    // Past the middle design point the reference leaves the first segment's blend 0x4000 out
    // (750 gives it 0x7800); the engine adds it: 0x4000 + 250 x 0xC000 / 400 = 0xB800.
    const std::int64_t at[] = {750 * 65536, 300 * 65536};
    ASSERT_EQ(FT_Set_Var_Design_Coordinates(face, 2, at), 0);
    // The second axis, at 300, has blend 0, so masters 2 and 3 get nothing and the first two share
    // the whole: 0x4800 and 0xB800.
    EXPECT_EQ(face->face->font.type1_programs->blend, (std::vector<std::int32_t>{0x10000 - 0xB800, 0xB800, 0, 0}));
    // A named instance returns to the default weights and clears the variation flag.
    ASSERT_EQ(FT_Set_Named_Instance(face, 3), 0);
    EXPECT_EQ(face->face->font.type1_programs->blend, face->face->font.type1_programs->multiple_master->weights);
    // 0x100 stays set, because the face still has axes even at its default weights.
    EXPECT_EQ(face->face_flags & 0x8100, 0x100);
}

}  // namespace variation_calls_test
}  // namespace glyphmill::ffi::handles
