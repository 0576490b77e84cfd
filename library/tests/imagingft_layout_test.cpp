// The outline-font front end: loading and its caches, variation metadata and axes, layout,
// boxes, lengths and anchors. Fonts: our fontTools-built fixtures
// (tools/make_text_layout_fixtures.py) and Debian's DejaVu Sans, whose runs are compared
// with freetype-py's glyphs.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "ffi/variations.hpp"
#include "font.hpp"
#include "font/mod.hpp"
#include "image/io.hpp"

namespace imagingft_layout_test {

using namespace zarvel;
using namespace zarvel::font;
using namespace zarvel::font::imagingft;
using error::VekErrorKind;

// ZARVEL_FONT_FIXTURES must expand to a string literal, because the compiler joins it to the
// literal that follows.
const std::string FIXTURES = ZARVEL_FONT_FIXTURES "/text_layout/";
const char* const DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// As ImageFont.truetype reads a path: an sfnt file is read on demand.
SharedBytes read_bytes(const std::string& path) {
    // The limit is 512 MiB. The shift is done in 64 bits, and the two predicates let the reader
    // decide from the font data whether it may be opened as a face and whether it may be read on
    // demand.
    auto read = image::read_font_file(path, std::uint64_t{512} << 20, &glyphmill::font::Font::may_open_as_face,
                                      &glyphmill::font::Font::may_read_on_demand);
    // A failed read gives empty bytes instead of an error, so a missing fixture shows up later as
    // the loader's "cannot open resource".
    return read ? std::move(*read) : glyphmill::FileBytes::of({});
}

SharedBytes fixture(const char* name) { return read_bytes(FIXTURES + name); }

// For tests that expect the load to succeed: a failure throws with the loader's own text, which
// ends the test. Tests about refusals call load_truetype_with_index directly to look at the error.
// The face index is fixed at 0.
FreeTypeFont open_font(const SharedBytes& bytes, float size, std::optional<std::string> encoding = std::nullopt) {
    auto font = load_truetype_with_index(bytes, 0, std::move(encoding), std::nullopt, nullptr, size);
    if (!font) throw std::runtime_error(font.error().display());
    return std::move(*font);
}

// Options with only the given fields set.
template <class Set>
ImageFontTextOptions opts(Set set) {
    ImageFontTextOptions o;
    set(o);
    return o;
}
// A null mode leaves the field at its default, which is how a test sets a stroke width and nothing
// else.
ImageFontTextOptions mode(const char* m, float stroke = 0) {
    return opts([&](auto& o) {
        if (m != nullptr) o.mode = m;
        o.stroke_width = stroke;
    });
}

bool has_dejavu() { return std::filesystem::exists(DEJAVU); }

// Both checks are non-fatal, so a wrong kind still lets the message be compared. The caller passes
// the error itself, so it must already know that the call failed.
void expect_error(const error::VekError& e, VekErrorKind kind, const std::string& message) {
    EXPECT_EQ(e.kind(), kind) << e.display();
    EXPECT_EQ(e.message(), message);
}

// ---- Loading ----

TEST(FontLoading, SizeMustBePositive) {
    const auto bytes = fixture("layout_small.ttf");
    // The text is the number as the message must print it: whole values lose their fraction, as in
    // "-2". NaN is in the list because it compares false with everything, so a plain size <= 0
    // test would let it through.
    const std::pair<float, const char*> CASES[] = {{0.0F, "0"},
                                                   {-2.0F, "-2"},
                                                   {-1.5F, "-1.5"},
                                                   {std::numeric_limits<float>::quiet_NaN(), "NaN"},
                                                   {-std::numeric_limits<float>::infinity(), "-inf"},
                                                   {-0.1F, "-0.1"}};
    for (const auto& [size, text] : CASES) {
        const auto r = load_truetype_with_index(bytes, 0, std::nullopt, std::nullopt, nullptr, size);
        ASSERT_FALSE(r.has_value()) << text;
        expect_error(r.error(), VekErrorKind::ValueError, std::string("font size must be greater than 0, not ") + text);
    }
}

TEST(FontLoading, RefusalsBeforeAndAtOpening) {
    const auto empty = glyphmill::FileBytes::of({});
    // The index is refused before the (empty) bytes are looked at.
    auto r = load_truetype_with_index(empty, -1, std::nullopt, std::nullopt, nullptr, 12);
    expect_error(r.error(), VekErrorKind::OsError, "invalid argument");
    r = load_truetype_with_index(empty, 0, std::nullopt, std::nullopt, nullptr, 12);
    expect_error(r.error(), VekErrorKind::OsError, "cannot open resource");
    const auto junk = glyphmill::FileBytes::of(std::vector<std::uint8_t>(64, std::uint8_t{0x55}));
    r = load_truetype_with_index(junk, 0, std::nullopt, std::nullopt, nullptr, 12);
    expect_error(r.error(), VekErrorKind::OsError, "broken file");
    // The bytes are valid here, so only the face index can be at fault. Just the kind is checked,
    // not the wording.
    r = load_truetype_with_index(fixture("layout_small.ttf"), 3, std::nullopt, std::nullopt, nullptr, 12);
    EXPECT_EQ(r.error().kind(), VekErrorKind::OsError);
}

// The first count below needs a thread cache that does not yet hold layout_small.ttf. If it did,
// the first open would be a hit and nothing would be parsed, so tests that run earlier on this
// thread must not leave that font cached.
TEST(FontLoading, SmallFontsShareTheThreadsSourceFace) {
    const auto small = fixture("layout_small.ttf");
    const auto other = fixture("layout_var.ttf");
    // The counts are taken relative to this value because earlier tests have parsed faces too.
    const std::uint64_t before = detail::parsed_face_count();
    FreeTypeFont a = open_font(small, 12);
    const auto* cached = detail::cached_source_face();
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(detail::parsed_face_count(), before + 1);
    // Again, at another size, from a copy of the bytes: served by the cached face.
    const auto whole = small->complete().value();
    // The copy lives in a different buffer, so a hit here shows that the cache matches fonts by
    // content and not by the identity of the bytes object.
    FreeTypeFont b = open_font(glyphmill::FileBytes::copy_of(whole), 30);
    EXPECT_EQ(detail::parsed_face_count(), before + 1);
    EXPECT_EQ(detail::cached_source_face(), cached);
    EXPECT_NE(a.face->face, b.face->face);  // each font has its own face
    // Sharing the source face must not share the size: one font is at 12 and the other at 30, and
    // resizing one must leave the other alone.
    EXPECT_NE(a.size_metrics, b.size_metrics);

    // One byte over the limit: parsed every time, the cached face left alone.
    std::vector<std::uint8_t> padded(whole.begin(), whole.end());
    // The added bytes are zeros after the font's tables, so the font still opens and only its
    // length changes. The fixture has to be shorter than the limit, or resize would cut it
    // instead.
    padded.resize(CACHE_BYTE_LIMIT + 1);
    const auto over = glyphmill::FileBytes::copy_of(padded);
    for (int i = 0; i < 2; ++i) (void)open_font(over, 12);
    // One parse for the first font and one for each of the two oversized opens.
    EXPECT_EQ(detail::parsed_face_count(), before + 3);
    EXPECT_EQ(detail::cached_source_face(), cached);
    // Dropping one byte leaves exactly CACHE_BYTE_LIMIT bytes. Together with the case above, this
    // pins the limit as inclusive.
    padded.resize(CACHE_BYTE_LIMIT);
    (void)open_font(glyphmill::FileBytes::copy_of(padded), 12);
    EXPECT_NE(detail::cached_source_face(), cached);  // at the limit it takes part

    // A variable font cannot share its tables: it is parsed each time and never cached.
    const auto* now = detail::cached_source_face();
    (void)open_font(other, 12);
    (void)open_font(other, 12);
    // The tally so far is one parse for the small font, two over the limit, one at the limit and
    // two for the variable font, which makes six.
    EXPECT_EQ(detail::parsed_face_count(), before + 6);
    EXPECT_EQ(detail::cached_source_face(), now);
    // The first font again: parsed again, and cached in place of the padded one.
    (void)open_font(small, 12);
    EXPECT_EQ(detail::parsed_face_count(), before + 7);
    EXPECT_EQ(detail::cached_source_face_index(), 0);
}

TEST(FontLoading, AFileItsOpenLeftPartlyUnreadIsNotCached) {
    const auto small = fixture("layout_small.ttf");
    (void)open_font(small, 12);
    const auto* cached = detail::cached_source_face();
    ASSERT_NE(cached, nullptr);
    // The same font with 64 KiB after its tables, which its open does not read.
    const auto whole = small->complete().value();
    std::vector<char> padded(whole.begin(), whole.end());
    // The new bytes are zeros that belong to no table, so opening the font has no reason to reach
    // them.
    padded.resize(padded.size() + 65536);
    const auto path = ::testing::TempDir() + "zarvel_partly_read.ttf";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before read_bytes opens it.
    std::ofstream(path, std::ios::binary).write(padded.data(), static_cast<std::streamsize>(padded.size()));
    const auto partial = read_bytes(path);
    // The path is gone before the font is opened, so the reads made by that open have to go
    // through what read_bytes already holds.
    std::filesystem::remove(path);
    const std::uint64_t before = detail::parsed_face_count();
    const FreeTypeFont font = open_font(partial, 12);
    // This confirms the setup: if the open had read everything, the cache check below would prove
    // nothing about partly read files.
    EXPECT_FALSE(partial->is_complete());
    EXPECT_EQ(detail::parsed_face_count(), before + 1);
    // The face was parsed, yet the earlier entry is still in place, so a partly read file neither
    // uses nor replaces the cached face.
    EXPECT_EQ(detail::cached_source_face(), cached);
    EXPECT_EQ(font.family_name, open_font(small, 12).family_name);
}

TEST(FontLoading, CachesArePerThread) {
    const auto bytes = fixture("layout_small.ttf");
    (void)open_font(bytes, 12);
    const auto* mine = detail::cached_source_face();
    ASSERT_NE(mine, nullptr);
    // Declared outside the thread so that the font outlives it, along with the caches it was made
    // from.
    std::optional<FreeTypeFont> made_there;
    // The lambda captures by reference. Joining at once keeps those locals alive while the thread
    // runs and makes its write to made_there visible afterwards.
    std::thread([&] {
        // The new thread starts empty although the calling thread has a cached face at this
        // moment.
        EXPECT_EQ(detail::cached_source_face(), nullptr);
        EXPECT_EQ(cached_source_variation_metadata(fixture("layout_var.ttf"), 0), std::nullopt);
        made_there = open_font(bytes, 12);
        (void)open_font(fixture("layout_var.ttf"), 12);  // fills that thread's metadata cache
        // Opening the variable font last does not clear this entry, because such a font never
        // takes the source face slot. The face seen here comes from the small font.
        EXPECT_NE(detail::cached_source_face(), nullptr);
    }).join();  // the thread's caches go with it
    EXPECT_EQ(detail::cached_source_face(), mine);
    // A font keeps the tables it shared when the thread's cached source face is released.
    EXPECT_EQ(getbbox(*made_there, "AB").value(), getbbox(*made_there, "AB").value());
}

TEST(FontLoading, Encodings) {
    const auto bytes = fixture("layout_small.ttf");
    // (3, 1) maps 'A' to glyph 1; (3, 10), the last record, swaps A and B.
    FreeTypeFont unic = open_font(bytes, 20, "unic");
    // Index 1 is the (3, 10) record. It swaps the letters, so "A" gives glyph 2 here, where (3, 1)
    // would give glyph 1.
    EXPECT_EQ(unic.face->face->font.default_charmap, 1);
    EXPECT_EQ(unic.face->charmap, 1);
    EXPECT_EQ(glyph_run(unic, "A", 0)->glyphs[0].glyph_index, 2U);
    // Strings that name no encoding are not an error: the default character map stays selected,
    // and the font still remembers the string it was given.
    for (const char* ignored : {"xyz", "abcd", "", "unicode"}) {
        FreeTypeFont f = open_font(bytes, 20, ignored);
        EXPECT_EQ(f.encoding, ignored);
        EXPECT_EQ(glyph_run(f, "A", 0)->glyphs[0].glyph_index, 2U) << ignored;
    }
    // "symb" is FreeType's tag for the Microsoft symbol encoding. Unlike the strings above it is
    // not ignored, so the load fails when that map cannot be selected.
    const auto symb = load_truetype_with_index(bytes, 0, "symb", std::nullopt, nullptr, 20);
    expect_error(symb.error(), VekErrorKind::OsError, "invalid argument");
}

TEST(FontLoading, SizesOutsideTheUsualRange) {
    const auto bytes = fixture("layout_small.ttf");
    // 0.64 in 26.6 truncates to a character size of 0, which the size request refuses.
    const auto tiny = load_truetype_with_index(bytes, 0, std::nullopt, std::nullopt, nullptr, 0.01F);
    expect_error(tiny.error(), VekErrorKind::OsError, "invalid ppem value");
    // Character sizes are in 26.6 fixed point: 1.5 * 64 = 96.
    EXPECT_EQ(open_font(bytes, 1.5F).face->size_metrics.char_width, 96);
    // An infinite size saturates and is refused by the size request, never overflowing.
    for (const float size : {std::numeric_limits<float>::infinity(), 1e30F}) {
        // The test accepts either outcome for these sizes, but a failure must be reported as an
        // OsError.
        const auto r = load_truetype_with_index(bytes, 0, std::nullopt, std::nullopt, nullptr, size);
        if (!r) {
            EXPECT_EQ(r.error().kind(), VekErrorKind::OsError);
        }
    }
}

TEST(FontLoading, VariantsShareBytes) {
    const auto bytes = fixture("layout_small.ttf");
    FreeTypeFont font = open_font(bytes, 12, "unic");
    // Empty options keep the font's size, index and encoding, so the variant must measure text
    // just as the original does.
    const auto same = font_variant_with_options(font, {});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->font_bytes, font.font_bytes);
    EXPECT_EQ(same->size, font.size);
    EXPECT_EQ(same->index, font.index);
    EXPECT_EQ(same->encoding, font.encoding);
    EXPECT_EQ(same->family_name, font.family_name);
    EXPECT_EQ(same->size_metrics, font.size_metrics);
    EXPECT_EQ(*getbbox(const_cast<FreeTypeFont&>(*same), "ABj"), *getbbox(font, "ABj"));

    FontVariantOptions bigger;
    // Only the size is overridden; the variant still has to use the same bytes object as the font
    // it came from.
    bigger.size = 40;
    const auto big = font_variant_with_options(font, bigger);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->font_bytes, font.font_bytes);
    EXPECT_EQ(big->size_metrics.y_ppem, 40);
    FontVariantOptions bad;
    bad.index = -1;
    expect_error(font_variant_with_options(font, bad).error(), VekErrorKind::OsError, "invalid argument");
}

TEST(FontLoading, Type1Fonts) {
    const char* path = "/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "the URW fonts are not installed";
    FreeTypeFont font = open_font(read_bytes(path), 24, "unic");
    // A Type 1 font has no (3, 1) or (3, 10) records like those of the sfnt fixture. Here "unic"
    // must select map 0, and the next check makes sure that this map finds a real glyph.
    EXPECT_EQ(font.face->charmap, 0);
    EXPECT_NE(glyph_run(font, "B", 0)->glyphs[0].glyph_index, 0U);
    // Two layers are tested: the call succeeds, and the value inside it is empty because this Type
    // 1 font is not a multiple master.
    EXPECT_EQ(type1_mm_axis_count(font).value(), std::nullopt);
    EXPECT_EQ(font.variation_metadata, std::nullopt);
    EXPECT_GT(getlength(font, "Hello").value(), 0.0F);
}

// ---- Variations ----

TEST(FontVariations, MetadataOfVariableFonts) {
    for (const char* name : {"layout_var.ttf", "layout_var_cff2.otf"}) {
        const auto bytes = fixture(name);
        FreeTypeFont font = open_font(bytes, 12);
        ASSERT_TRUE(font.variation_metadata.has_value()) << name;
        const VariationMetadata& m = *font.variation_metadata;
        // Names are raw bytes without repeats, so they do not line up by position with the display
        // names below: entry 1 is "Light" here, while the second display name is "Bold".
        EXPECT_EQ(m.instance_names, (std::vector<std::vector<std::uint8_t>>{{'B', 'o', 'l', 'd'}, {'L', 'i', 'g', 'h', 't'}}));
        // Each axis is its name followed by minimum, default and maximum, in whole design units.
        // The instance coordinates below are 16.16 fixed point instead, hence the shifts by 16.
        EXPECT_EQ(m.axes, (std::vector<VariationAxis>{{"Weight", 100, 400, 900}, {"Width", 50, 100, 200}}));
        // Two distinct names: the first two instances, although both are "Bold".
        EXPECT_EQ(m.instance_coordinates,
                  (std::vector<std::vector<std::int64_t>>{{700 << 16, 100 << 16}, {800 << 16, 80 << 16}}));
        EXPECT_EQ(m.instance_display_names, (std::vector<std::string>{"Bold", "Bold"}));
        EXPECT_EQ(cached_source_variation_metadata(bytes, 0), m);
        // The face index is part of the cache key: the same bytes with another index must miss.
        EXPECT_EQ(cached_source_variation_metadata(bytes, 1), std::nullopt);
    }
    FreeTypeFont plain = open_font(fixture("layout_small.ttf"), 12);
    EXPECT_FALSE(plain.variation_metadata.has_value());
    expect_error(ensure_variation_metadata(plain).error(), VekErrorKind::OsError, "invalid argument");
}

TEST(FontVariations, AxisValuesToCoordinates) {
    const float inf = std::numeric_limits<float>::infinity();
    // Values are scaled by 65536 and cut towards zero: 400.25 becomes 26,230,784, and -1/65536/4
    // scales to -0.25 and becomes 0. 1e10 scales to about 6.6e14, which fits in 64 bits and is
    // clamped to the 32-bit maximum. 1e30 and infinity do not fit, and they give the 32-bit
    // minimum whatever their sign. NaN gives 0.
    const std::pair<float, std::int64_t> CASES[] = {
        {-0.5F, -32768},       {1e10F, 2147483647},      {1e30F, -2147483648LL},
        {std::nanf(""), 0},    {inf, -2147483648LL},     {-inf, -2147483648LL},
        {-1e10F, -2147483648LL}, {400.25F, 400 * 65536 + 16384}, {-1.0F / 65536 / 4, 0}};
    for (const auto& [value, coordinate] : CASES) EXPECT_EQ(axis_value_to_coordinate(value), coordinate) << value;
}

TEST(FontVariations, SettingAxesMovesTheFont) {
    FreeTypeFont font = open_font(fixture("layout_var.ttf"), 40);
    ASSERT_TRUE(getlength(font, "AA").has_value());
    // The cache has to hold something first, or finding it empty after the axis change would show
    // nothing.
    EXPECT_FALSE(font.layout_cache.advance_map().empty());
    const float axes[] = {700.0F, 120.0F};
    ASSERT_TRUE(set_variation_by_axes(font, axes).has_value());
    // Stored advances belong to the old design position. If they were kept, later lengths would
    // mix two weights of the font.
    EXPECT_TRUE(font.layout_cache.advance_map().empty());
    EXPECT_EQ(font.face->face->font.font_data->design_coords, (std::vector<std::int32_t>{700 << 16, 120 << 16}));
    // The font keeps its own copy of the face index, which must agree with the face again once the
    // axes have changed.
    EXPECT_EQ(font.index, font.face->face_index);
    EXPECT_TRUE(font.variation_metadata.has_value());  // describes the file, kept

    FreeTypeFont plain = open_font(fixture("layout_small.ttf"), 12);
    expect_error(set_variation_by_axes(plain, axes).error(), VekErrorKind::OsError, "invalid argument");
    // Setting a variation by name has one fixed error, which is made without looking at a font.
    expect_error(set_variation_by_name_error(), VekErrorKind::OsError, "invalid argument");
}

TEST(FontVariations, Type1MultipleMasterAxesHaveNoNames) {
    namespace gf = glyphmill::font;
    auto mm = std::make_shared<gf::Type1MultipleMaster>();
    // The pairs map design values to blend positions, so weight 200 is 0 and 900 is 0x10000, which
    // is 1.0 in 16.16. The last two numbers are the axis range.
    mm->axes.push_back({"Weight", {{200, 0}, {900, 0x10000}}, 200, 900});
    mm->axes.push_back({"Width", {{50, 0}, {150, 0x10000}}, 50, 150});
    // Two axes with a low and a high end each need 2 * 2 = 4 masters.
    mm->master_count = 4;
    // All the weight is on the first master, which puts both axes at their low ends. That is why
    // the defaults expected below are 200 and 50.
    mm->weights = {0x10000, 0, 0, 0};
    gf::Font f{};
    f.kind = gf::FaceKind::type1(0);
    f.type1_programs = gf::Type1Programs{};
    f.type1_programs->multiple_master = mm;
    f.type1_programs->blend = mm->weights;
    FreeTypeFont font;
    // The face is built by hand from the structure above, so these zero bytes only fill the field
    // and are not parsed as a font.
    font.font_bytes = glyphmill::FileBytes::of(std::vector<std::uint8_t>(16, 0));
    font.face = glyphmill::ffi::handles::face_to_ffi(
        std::make_shared<glyphmill::api::Face>(std::move(f)), false, font.library);
    EXPECT_EQ(type1_mm_axis_count(font).value(), 2U);
    // The axes carry names in the font program, yet they come back with empty names. Ranges and
    // defaults are still filled in.
    EXPECT_EQ(type1_mm_axes(font).value(),
              (std::vector<VariationAxis>{{"", 200, 200, 900}, {"", 50, 50, 150}}));
    ASSERT_TRUE(ensure_variation_metadata(font).has_value());
    // The call succeeds with empty metadata. A plain sfnt font without variations gets an error
    // from the same call instead.
    EXPECT_EQ(font.variation_metadata, VariationMetadata{});
}

TEST(FontVariations, NamesAndUtf16) {
    using glyphmill::tt::name::NameRecord;
    // The first pair decodes as 0x10000 + (0x3D << 10) + 0x200 = U+1F600. An unpaired surrogate
    // becomes U+FFFD and uses up one unit, so the letter after it survives. Two expected strings
    // are split before their last letter because B and C are hex digits and would otherwise join
    // the escape.
    const std::pair<std::vector<std::uint8_t>, std::string> UTF16[] = {
        {{0x00, 'A', 0xD8, 0x3D, 0xDE, 0x00}, "A\xF0\x9F\x98\x80"},  // a pair
        {{0xD8, 0x3D, 0x00, 'B'}, "\xEF\xBF\xBD" "B"},               // lone high, then a unit of its own
        {{0xDE, 0x00, 0x00, 'C', 0x00}, "\xEF\xBF\xBD" "C"},         // lone low; odd last byte ignored
        {{0x00, 0xE9}, "\xC3\xA9"}};
    for (const auto& [bytes, text] : UTF16) EXPECT_EQ(decode_utf16be_to_utf8(bytes), text);

    // After its bytes, each record gives platform, encoding, language and name id. Id 5 appears
    // three times, to test which record wins, and id 6 appears just once, on the Macintosh
    // platform.
    const std::vector<NameRecord> records = {
        {{'m', 'a', 'c'}, 1, 0, 0, 5},
        {{0, 'w', 0, '1'}, 3, 1, 0x0407, 5},
        {{0, 'e', 0, 'n'}, 3, 10, 0x0409, 5},
        {{'o', 'n', 'l', 'y'}, 1, 0, 0, 6},
    };
    // The US English Windows record (0x0409) wins although it comes last. Without it, the next
    // case shows a Windows record in another language beating the Macintosh one.
    EXPECT_EQ(name_bytes(records, 5), "en");
    // The same record is chosen, but its UTF-16 bytes are returned without decoding.
    EXPECT_EQ(raw_name_bytes(records, 5), (std::vector<std::uint8_t>{0, 'e', 0, 'n'}));
    EXPECT_EQ(name_bytes(std::span(records).first(2), 5), "w1");
    EXPECT_EQ(name_bytes(records, 6), "only");
    EXPECT_EQ(name_bytes(records, 7), std::nullopt);
}

// ---- Errors and text limits ----

TEST(FontLayout, FreeTypeCodesBecomeOsErrors) {
    // 0 is FreeType's success code, so as an error it has no text of its own and gets the same
    // fallback as negative and unassigned codes.
    const std::pair<std::int32_t, const char*> CASES[] = {
        {6, "invalid argument"}, {36, "invalid size handle"}, {0, "unknown freetype error"},
        {-1, "unknown freetype error"}, {0x7FFF, "unknown freetype error"}, {16, "invalid glyph index"}};
    for (const auto& [code, text] : CASES) expect_error(ft_error_to_vek(code), VekErrorKind::OsError, text);
}

TEST(FontLayout, CharacterLimit) {
    const std::string_view E_ACUTE = "\xC3\xA9";
    std::string million;
    // Each character takes two bytes, so the string is 2,000,000 bytes long and still passes: the
    // limit counts characters. The "x" added later is number 1,000,001.
    for (int i = 0; i < 1'000'000; ++i) million += E_ACUTE;
    EXPECT_TRUE(check_text_length(million).has_value());
    million += "x";
    expect_error(check_text_length(million).error(), VekErrorKind::ValueError, "too many characters in string");
    EXPECT_TRUE(check_text_length(std::string(31, 'a')).has_value());
    EXPECT_TRUE(check_text_length(std::string(32, 'a')).has_value());
    FreeTypeFont font = open_font(fixture("layout_small.ttf"), 12);
    // The functions with and without options must all apply the limit, whatever the mode.
    EXPECT_EQ(getbbox(font, million).error().message(), "too many characters in string");
    EXPECT_EQ(getlength(font, million).error().message(), "too many characters in string");
    const ImageFontTextOptions mono = mode("1");
    EXPECT_EQ(font.getbbox_with_options(million, mono).error().message(), "too many characters in string");
    EXPECT_EQ(font.getlength_with_options(million, mono).error().message(), "too many characters in string");
}

// ---- Layout, boxes and lengths ----

TEST(FontLayout, EmptyTextSpacesAndBearings) {
    FreeTypeFont font = open_font(fixture("layout_small.ttf"), 100);
    EXPECT_EQ(getbbox(font, "").value(), (BoxI{0, 0, 0, 0}));
    EXPECT_EQ(getlength(font, "").value(), 0.0F);
    const std::int32_t a = px(font.size_metrics.ascender);
    const GlyphRun spaces = glyph_run(font, "   ", 0).value();
    // Spaces have no ink, but the box still spans the pen's travel. It has no height: top and
    // bottom both lie at the ascender.
    EXPECT_EQ(getbbox(font, "   ").value(), (BoxI{0, a, px(spaces.max_pen), a}));
    // Three spaces of 25 pixels in 26.6 units, 4800 in all.
    EXPECT_EQ(spaces.max_pen, 3 * 25 * 64);
    // 'j' reaches 100 units left of its pen, and 200 below the baseline.
    const BoxI j = getbbox(font, "j").value();
    // The fixture has 1000 units per em, so at size 100 ten units make a pixel: 100 units left is
    // -10, and 200 below the baseline is 20 under the ascender.
    EXPECT_EQ(j[0], -10);
    EXPECT_EQ(j[3], a + 20);
    // The length follows the advance alone, so the part of the glyph left of the pen does not add
    // to it.
    EXPECT_EQ(getlength(font, "j").value(), 30.0F);
}

TEST(FontLayout, AdvancesOfAtLeast32768PixelsAreRefused) {
    const auto bytes = fixture("layout_small.ttf");
    // The advance of "W" is 65,535 units: 499 * 65.535 is about 32,702 pixels, just under the
    // limit, while size 512 gives about 33,554.
    FreeTypeFont ok = open_font(bytes, 499);  // 32,702 px
    EXPECT_TRUE(getbbox(ok, "W").has_value());
    EXPECT_TRUE(getlength(ok, "W").has_value());
    FreeTypeFont big = open_font(bytes, 512);
    expect_error(getbbox(big, "AW").error(), VekErrorKind::OsError, "invalid argument");
    expect_error(getlength(big, "AW").error(), VekErrorKind::OsError, "invalid argument");
    // The character map keeps what was stored before the failing advance.
    EXPECT_EQ(big.layout_cache.char_map().size(), 2U);
    // Both letters were mapped to glyphs, but only the advance of "A" was stored before "W"
    // failed.
    EXPECT_EQ(big.layout_cache.advance_map().size(), 1U);
}

TEST(FontLayout, KerningMovesThePenByPixelsCountedIn26Dot6) {
    FreeTypeFont font = open_font(fixture("layout_small.ttf"), 32);
    // (3, 10) maps "B" to the glyph A and "A" to B: the kerned pair (A, B) is the text "BA".
    const GlyphRun run = glyph_run(font, "BA", 0).value();
    ASSERT_EQ(run.glyphs.size(), 2U);
    // -128 in 26.6 is -2 pixels. That pixel count is added to a pen that itself counts 64ths, so
    // the pen moves back by 2/64 of a pixel, as the next checks expect.
    EXPECT_EQ(glyphmill::ffi::handles::FT_Get_Kerning(*font.face, 1, 2).x, -128);
    EXPECT_EQ(run.glyphs[1].pen_x, run.glyphs[0].advance - 2);
    EXPECT_EQ(run.pen_end, run.glyphs[0].advance - 2 + run.glyphs[1].advance);
    // The first call fills the caches and the second reads from them; both must agree with the pen
    // position from the full glyph run.
    EXPECT_EQ(length_from_basic_layout_with_flags(font, "BA", 0).value(), run.pen_end);
    EXPECT_EQ(length_from_basic_layout_with_flags(font, "BA", 0).value(), run.pen_end);  // from the caches
    // The cache holds the rounded pixel count, (-128 + 32) >> 6 = -2, and not the raw 26.6 value.
    EXPECT_EQ(font.layout_cache.kerning(1, 2), -2);
    EXPECT_EQ(length_from_basic_layout_with_flags(font, "AB", 0).value(),
              run.glyphs[0].advance + run.glyphs[1].advance);
    // Unscaled, the advances are font units.
    EXPECT_EQ(length_from_basic_layout_with_flags(font, "A", FT_LOAD_NO_SCALE).value(), 700);
    // 700 * 32 * 64 / 1000 is 1433.6, cut to 1433. Without hinting, the advance is not rounded to
    // whole pixels.
    EXPECT_EQ(length_from_basic_layout_with_flags(font, "A", FT_LOAD_NO_HINTING).value(), 700 * 32 * 64 / 1000);
}

TEST(FontLayout, Anchors) {
    FreeTypeFont font = open_font(fixture("layout_small.ttf"), 50);
    // Adding 32 before the shift rounds 26.6 to the nearest pixel; the shift alone would always
    // round down.
    const std::int32_t A = (font.size_metrics.ascender + 32) >> 6;
    const std::int32_t D = (font.size_metrics.descender + 32) >> 6;
    ASSERT_EQ(A, 40);
    ASSERT_EQ(D, -10);
    const BoxI box{3, 4, 14, 30};  // width 11
    // Shifts are worked out from the box and the metrics. "m" across is half of 11, rounded to 6,
    // and "r" is the full 11. Down the page, "m" is (40 + 10) / 2 = 25, "s" is the ascender 40,
    // "d" is 40 + 10 = 50, and "t" and "b" are the box's own top 4 and bottom 30.
    const std::pair<const char*, std::array<float, 2>> CASES[] = {
        {"la", {0, 0}},   {"mm", {-6, -25}}, {"rs", {-11, -40}}, {"lt", {0, -4}},
        {"lb", {0, -30}}, {"ld", {0, -50}},  {"ma", {-6, 0}}};
    for (const auto& [anchor, d] : CASES) {
        EXPECT_EQ(anchored_bbox(font, box, anchor, false).value(),
                  (BoxF{3 + d[0], 4 + d[1], 14 + d[0], 30 + d[1]}))
            << anchor;
    }
    EXPECT_EQ(anchored_bbox(font, box, std::nullopt, false).value(), (BoxF{3, 4, 14, 30}));
    // The flag changes the message only for an anchor of the wrong length. Two characters with a
    // bad letter, such as "lx", give the same message either way.
    const std::tuple<const char*, bool, const char*> ERRORS[] = {
        {"xy", false, "bad anchor specified: xy"},
        {"lx", true, "bad anchor specified: lx"},
        {"l", false, "bad anchor specified: l"},
        {"l", true, "anchor must be a 2 character string"},
        {"lat", true, "anchor must be a 2 character string"}};
    for (const auto& [anchor, flag, text] : ERRORS)
        expect_error(anchored_bbox(font, box, anchor, flag).error(), VekErrorKind::ValueError, text);
}

TEST(FontLayout, OptionsChooseFlagsAndRefuseComplexLayout) {
    if (!has_dejavu()) GTEST_SKIP() << "DejaVu Sans is not installed";
    FreeTypeFont font = open_font(read_bytes(DEJAVU), 13);
    const std::string text = "Sphinx of black quartz";
    // The option functions return float boxes because strokes and anchors may add fractions, so
    // whole-pixel boxes are converted before they are compared.
    const auto as_float = [](const BoxI& b) { return BoxF{float(b[0]), float(b[1]), float(b[2]), float(b[3])}; };
    EXPECT_EQ(font.getbbox_with_options(text, {}).value(), as_float(getbbox(font, text).value()));
    EXPECT_EQ(font.getbbox_with_options(text, mode("1")).value(),
              as_float(bbox_from_run_with_flags(font, text, FT_LOAD_TARGET_MONO).value()));
    EXPECT_EQ(font.getbbox_with_options(text, mode("RGBA")).value(),
              as_float(bbox_from_run_with_flags(font, text, FT_LOAD_COLOR).value()));
    // The basic length is in 26.6 units; dividing by 64 gives pixels.
    EXPECT_EQ(font.getlength_with_options(text, mode("1")).value(),
              float(length_from_basic_layout_with_flags(font, text, FT_LOAD_TARGET_MONO).value()) / 64);
    // A stroke of 3 leaves the length alone. It widens boxes, not advances.
    EXPECT_EQ(font.getlength_with_options(text, mode("RGBA", 3)).value(),
              getlength(font, text).value());
    const BoxF plain = font.getbbox_with_options(text, mode("L")).value();
    const BoxF stroked = font.getbbox_with_options(text, mode("L", 1.5F)).value();
    // The stroke moves each side outwards by its full width, and the half pixel is kept rather
    // than rounded.
    EXPECT_EQ(stroked, (BoxF{plain[0] - 1.5F, plain[1] - 1.5F, plain[2] + 1.5F, plain[3] + 1.5F}));
    const BoxF anchored = font.getbbox_with_options(text, opts([](auto& o) { o.anchor = "rs"; })).value();
    EXPECT_EQ(anchored[2], 0.0F);

    // Each entry sets a single field, since any one of them is enough to require complex layout.
    const ImageFontTextOptions COMPLEX[] = {opts([](auto& o) { o.direction = "rtl"; }),
                                            opts([](auto& o) { o.features = std::vector<std::string>{"liga"}; }),
                                            opts([](auto& o) { o.language = "en"; }),
                                            opts([](auto& o) { o.complex_layout = true; })};
    for (const auto& o : COMPLEX) {
        EXPECT_EQ(font.getbbox_with_options(text, o).error().kind(), VekErrorKind::UnsupportedLibraqm);
        EXPECT_EQ(font.getlength_with_options(text, o).error().kind(), VekErrorKind::UnsupportedLibraqm);
        EXPECT_EQ(font.multiline_textbbox(0, 0, "a\nb", 4, "left", o).error().kind(),
                  VekErrorKind::UnsupportedLibraqm);
    }
}

TEST(FontLayout, BytesAreLatin1) {
    if (!has_dejavu()) GTEST_SKIP() << "DejaVu Sans is not installed";
    FreeTypeFont font = open_font(read_bytes(DEJAVU), 20);
    const std::uint8_t e9[] = {0xE9};
    // The byte 0xE9 stands for U+00E9, whose UTF-8 form is C3 A9, so both inputs must reach the
    // same glyph.
    EXPECT_EQ(font.getbbox_bytes_with_options(e9, {}).value(), font.getbbox_with_options("\xC3\xA9", {}).value());
    EXPECT_EQ(font.getlength_bytes_with_options(e9, {}).value(), font.getlength_with_options("\xC3\xA9", {}).value());
    EXPECT_EQ(font.getbbox_bytes_with_options({}, {}).value(), (BoxF{0, 0, 0, 0}));
    // 0xFF is the highest Latin-1 value and becomes C3 BF. Bytes are never taken as UTF-8, so no
    // sequence of them is malformed.
    ImageFontTextInput bytes{std::vector<std::uint8_t>{'a', 0xE9, 0xFF}};
    EXPECT_EQ(std::move(bytes).into_text(), "a\xC3\xA9\xC3\xBF");
}

TEST(FontLayout, MultilineBoxes) {
    if (!has_dejavu()) GTEST_SKIP() << "DejaVu Sans is not installed";
    FreeTypeFont font = open_font(read_bytes(DEJAVU), 20);
    const BoxI a = getbbox(font, "a").value();
    // Lines are spaced by the bottom of the box of "A" plus the spacing, here 4.
    const std::int32_t line = getbbox(font, "A").value()[3] + 4;
    // A trailing newline makes a second, empty line at the next line position.
    EXPECT_EQ(font.multiline_textbbox(10, 5, "a\n", 4, "left", {}).value(),
              (BoxI{10 + std::min(a[0], 0), 5 + std::min(a[1], line), 10 + a[2], 5 + std::max(a[3], line)}));
    EXPECT_EQ(font.multiline_textbbox(10, 5, "a", 4, "left", {}).value(), (BoxI{10 + a[0], 5 + a[1], 10 + a[2], 5 + a[3]}));

    const std::string text = "wide line\nab\nx";
    const float wide = getlength(font, "wide line").value();
    const float ab = getlength(font, "ab").value();
    const BoxI left = font.multiline_textbbox(0, 0, text, 0, "left", {}).value();
    // Justifying spreads words within the width of the widest line, so the overall box stays that
    // of left alignment.
    EXPECT_EQ(font.multiline_textbbox(0, 0, text, 0, "justify", {}).value(), left);
    EXPECT_EQ(left[0], getbbox(font, "wide line").value()[0]);
    const BoxI right = font.multiline_textbbox(0, 0, text, 0, "right", {}).value();
    const BoxI ab_box = getbbox(font, "ab").value();
    // The shorter line "ab" is moved right by the difference in widths. This is only an upper
    // bound, because the widest line may begin further left.
    EXPECT_LE(right[0], static_cast<std::int32_t>(wide - ab + ab_box[0]));
    // With options that change glyphs, each line is measured with them (the stroke widens every line).
    const BoxI stroked = font.multiline_textbbox(0, 0, text, 0, "left", mode(nullptr, 2)).value();
    // The stroke reaches 2 pixels past the ink on either side, while the lines themselves keep
    // their places.
    EXPECT_EQ(stroked[0], left[0] - 2);
    EXPECT_EQ(stroked[2], left[2] + 2);
}

// ---- DejaVu Sans runs against freetype-py ----

struct RecordedRun {
    int size = 0;
    std::uint32_t flags = 0;
    std::string text;
    std::vector<std::array<std::int64_t, 6>> glyphs;  // index, advance, cbox
};

// Lines begin with a kind: "font" gives the file size in bytes, "run" starts a run with size,
// flags and text, and "glyph" adds to the latest run, so a run must come before its glyphs. Other
// kinds are skipped. font_size is left as it was if no "font" line is found.
std::vector<RecordedRun> recorded_runs(std::uint64_t& font_size) {
    std::ifstream in(FIXTURES + "dejavu_runs.txt");
    std::vector<RecordedRun> runs;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind;
        s >> kind;
        if (kind == "font") {
            s >> font_size;
        } else if (kind == "run") {
            RecordedRun r;
            // The text is stored in hex so that spaces within it do not end the word that the
            // stream reads.
            std::string hex;
            s >> r.size >> r.flags >> hex;
            // Two digits make one byte, so "4142" becomes "AB". A single digit left at the end is
            // ignored.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) r.text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            runs.push_back(std::move(r));
        } else if (kind == "glyph") {
            std::array<std::int64_t, 6> g{};
            for (auto& v : g) s >> v;
            runs.back().glyphs.push_back(g);
        }
    }
    return runs;
}

TEST(FontLayout, DejaVuRunsMatchTheReference) {
    if (!has_dejavu()) GTEST_SKIP() << "DejaVu Sans is not installed";
    std::uint64_t recorded_size = 0;
    const auto runs = recorded_runs(recorded_size);
    const auto bytes = read_bytes(DEJAVU);
    // Outlines and hinting differ between releases of the font, so recorded numbers hold only for
    // the same file. Its size in bytes serves as the check.
    if (bytes->size() != recorded_size) GTEST_SKIP() << "the installed DejaVu Sans differs from the recorded one";
    // A missing or shortened record file would otherwise let the loop pass after comparing little
    // or nothing.
    ASSERT_EQ(runs.size(), 36U);
    for (const RecordedRun& r : runs) {
        FreeTypeFont font = open_font(bytes, static_cast<float>(r.size));
        const GlyphRun run = glyph_run(font, r.text, r.flags).value();
        // This must be fatal, because the loop below uses the same index for both lists.
        ASSERT_EQ(run.glyphs.size(), r.glyphs.size());
        // The expected pen is built up separately, from the recorded advances plus our own
        // kerning, and compared with the run at each glyph.
        std::int32_t pen = 0;
        for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
            const RunGlyph& g = run.glyphs[i];
            const auto& want = r.glyphs[i];
            SCOPED_TRACE(r.text + " size " + std::to_string(r.size) + " flags " + std::to_string(r.flags) +
                         " glyph " + std::to_string(i));
            EXPECT_EQ(g.glyph_index, want[0]);
            EXPECT_EQ(g.advance, want[1]);
            EXPECT_EQ(g.box, (std::array<std::int64_t, 4>{want[2], want[3], want[4], want[5]}));
            // The reference build answers no kerning for this font's 'kern' table; ours comes
            // from the engine's pair lookup.
            if (i > 0) {
                // Kerning depends on the pair, so it starts with the second glyph. If either glyph
                // is 0, the missing glyph, none is applied.
                const std::uint32_t prev = run.glyphs[i - 1].glyph_index;
                const std::int32_t k =
                    prev && g.glyph_index
                        ? static_cast<std::int32_t>((glyphmill::ffi::handles::FT_Get_Kerning(*font.face, prev, g.glyph_index).x + 32) >> 6)
                        : 0;
                pen += k;
            }
            // A glyph's position includes the kerning before it but not its own advance, which is
            // added afterwards for the next glyph.
            EXPECT_EQ(g.pen_x, pen);
            pen += static_cast<std::int32_t>(want[1]);
        }
        EXPECT_EQ(run.pen_end, pen);
        // With flags 0, the length-only path must end at the same pen position as the full run.
        if (r.flags == 0) {
            EXPECT_EQ(length_from_basic_layout_with_flags(font, r.text, 0).value(), run.pen_end) << r.text;
        }
    }
}

}  // namespace imagingft_layout_test
