// Bitmap fonts: the metrics format and clipping, Latin-1 text and widths, masks,
// PBM tokens and sheets, and the built-in default font.

#include <gtest/gtest.h>

#include <cstring>

#include "font/vekfont.hpp"
#include "image_model_test_util.hpp"

namespace vekfont_test {

using namespace zarvel;
using error::VekErrorKind;
using font::vekfont::Bytes;
using font::vekfont::Glyph;
using font::vekfont::VekFont;
using test::expect_error;
using test::expect_value_error;

using Record = std::array<std::int16_t, 10>;

// Builds a metrics file in memory: the head text, a DATA line, then a table of 256 records of 20
// bytes, indexed by character code. A record holds ten 16-bit values: the advance (x, y), the
// target box relative to the pen (x0, y0, x1, y1) and the source box in the sheet (x0, y0, x1,
// y1). Characters not listed keep zero records, and values left out of a Record are zero too.
Bytes metrics_with(const std::vector<std::pair<std::uint8_t, Record>>& records, std::string head = "VEKfont\n;;;;;;10;\n",
                   std::size_t extra = 0) {
    Bytes out(head.begin(), head.end());
    const std::string data = "DATA\n";
    out.insert(out.end(), data.begin(), data.end());
    const std::size_t table = out.size();
    // 256 records × 20 bytes = 5120. A nonzero extra leaves bytes after the table, to test that
    // they are tolerated.
    out.resize(table + 5120 + extra, 0);
    for (const auto& [b, r] : records) {
        for (std::size_t k = 0; k < 10; ++k) {
            // Values are stored high byte first. Going through uint16_t keeps the bit pattern of
            // negatives, so -3 becomes FF FD.
            out[table + b * 20 + 2 * k] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(r[k]) >> 8);
            out[table + b * 20 + 2 * k + 1] = static_cast<std::uint8_t>(r[k]);
        }
    }
    return out;
}

// An empty sheet stands for a blank one of w × h samples, so tests that look just at metrics need
// not supply pixels.
Result<VekFont> font_over(const Bytes& metrics, std::uint32_t w, std::uint32_t h, Bytes sheet = {},
                          std::uint8_t grey = 0) {
    // Widening w first makes the product size_t arithmetic instead of 32-bit.
    if (sheet.empty()) sheet.assign(std::size_t{w} * h, 0);
    return VekFont::from_vekfont_parts(metrics, grey, w, h, std::make_shared<const Bytes>(std::move(sheet)),
                                       std::nullopt);
}

// The span borrows the characters, so the text must outlive it. A view built from a plain literal
// ends at the first NUL; text with embedded NULs needs an explicit length.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(VekFontMetrics, TableSizeMagicAndInfoLines) {
    Bytes short_table = metrics_with({});
    // One byte less than 5120 is refused, while the surplus byte in the next case is accepted.
    short_table.pop_back();
    expect_value_error(font_over(short_table, 4, 4), "descriptor table has wrong size");
    const auto extra = font_over(metrics_with({}, "VEKfont\nline two\nfirst info\nsecond\n", 1), 4, 4);
    ASSERT_TRUE(extra.has_value());
    // The line after the magic is not counted as info: of the four head lines just the last two
    // are kept, each with its newline.
    ASSERT_EQ(extra->info()->size(), 2u);
    EXPECT_EQ(std::string((*extra->info())[0].begin(), (*extra->info())[0].end()), "first info\n");

    Bytes bad = metrics_with({});
    bad[0] = 'X';
    expect_error(font_over(bad, 4, 4), VekErrorKind::SyntaxError, "Not a VEKfont file");
    expect_error(font_over(Bytes{'V', 'E', 'K'}, 4, 4), VekErrorKind::SyntaxError, "Not a VEKfont file");
    // The second line has no newline and the input ends there. This is reported as a table of the
    // wrong size, not as a syntax error.
    const std::string no_line_two = "VEKfont\n;;;;";
    expect_value_error(font_over(Bytes(no_line_two.begin(), no_line_two.end()), 4, 4),
                       "descriptor table has wrong size");
    // Without a DATA line no table is found, which gives the same size error.
    const std::string no_data = "VEKfont\n;;\ninfo\n";
    expect_value_error(font_over(Bytes(no_data.begin(), no_data.end()), 4, 4), "descriptor table has wrong size");

    const Bytes ok = metrics_with({});
    // 0x80000000 is one more than the largest i32. The bitmap is null here, so the dimension check
    // has to come before any use of it.
    expect_error(VekFont::from_vekfont_parts(ok, 0, 0x80000000u, 1, nullptr, std::nullopt),
                 VekErrorKind::DimensionError, "VEKfont bitmap width exceeds i32");
    expect_error(VekFont::from_vekfont_parts(ok, 0, 1, 0x80000000u, nullptr, std::nullopt),
                 VekErrorKind::DimensionError, "VEKfont bitmap height exceeds i32");
}

TEST(VekFontMetrics, RecordsAreClippedToTheSheet) {
    // Whatever is cut from a source edge is also cut from the matching target edge. For 'a',
    // source x -2..5 becomes 0..4 on the 4-wide sheet, so target x 0..7 becomes 2..6. For 'b',
    // source y -1..9 becomes 0..4, so target y 0..3 becomes 1..-2; the inverted box is kept as it
    // is.
    const auto f = font_over(metrics_with({{'a', {7, 0, 0, -3, 7, 1, -2, 0, 5, 4}},
                                           {'b', {1, 2, 0, 0, 3, 3, 1, -1, 2, 9}}}),
                             4, 4);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->glyphs()['a'], (Glyph{7, 0, 2, -3, 6, 1, 0, 0, 4, 4}));
    EXPECT_EQ(f->glyphs()['b'], (Glyph{1, 2, 0, 1, 3, -2, 1, 0, 2, 4}));
    // The vertical extent is taken after clipping. The lowest target y1 is 1 from 'a', since the 3
    // of 'b' has shrunk to -2, and the highest y0 is -3, which gives 4 rows with the baseline 3
    // rows down.
    EXPECT_EQ(f->line_height(), 1 + 3);
    EXPECT_EQ(f->y_offset(), 3);
    EXPECT_EQ(f->width(), 4);
}

TEST(VekFontText, Latin1AndWidths) {
    const auto f = font_over(metrics_with({{'a', {3}}, {'b', {5}}, {'c', {100}}, {0xE9, {11}}}), 1, 1);
    ASSERT_TRUE(f.has_value());
    // Measuring stops at the NUL: 3 + 5 = 8. Had it gone on, 'c' would have added 100.
    EXPECT_EQ(f->getlength(bytes(std::string_view("ab\0cd", 5))).value(), 8);
    // The UTF-8 pair C3 A9 is decoded to U+00E9 before the lookup, so it counts as one glyph of
    // width 11.
    EXPECT_EQ(f->getlength_str("\xc3\xa9").value(), 11);
    EXPECT_EQ(f->getlength_str("ab").value(), 8);

    // Positions count characters, not bytes: the euro sign starts at byte 3 but is character 2.
    // The end position is exclusive.
    const auto euro = f->getlength_str("a\xc3\xa9\xe2\x82\xac");
    ASSERT_FALSE(euro.has_value());
    ASSERT_EQ(euro.error().kind(), VekErrorKind::UnicodeEncodeError);
    const auto& info = std::get<error::UnicodeEncodeInfo>(euro.error().payload());
    EXPECT_EQ(info.message, "'latin-1' codec can't encode character '\\u20ac' in position 2: ordinal not in range(256)");
    EXPECT_EQ(info.encoding, "latin-1");
    EXPECT_EQ(info.start, 2u);
    EXPECT_EQ(info.end, 3u);
    EXPECT_EQ(info.reason, "ordinal not in range(256)");
    EXPECT_EQ(std::get<error::UnicodeEncodeInfo>(font::vekfont::latin1_encode_error("", 0, 0x1F600).payload()).message,
              "'latin-1' codec can't encode character '\\U0001f600' in position 0: ordinal not in range(256)");

    // The limit is inclusive: 1,000,000 characters pass and one more fails.
    const Bytes long_text(1'000'001, 'a');
    expect_value_error(f->getlength(long_text), "too many characters in string");
    EXPECT_EQ(f->getlength(Bytes(1'000'000, 'a')).value(), 3'000'000);

    // 70,000 × 32,767 = 2,293,690,000 is above the i32 maximum, and 70,000 × -32,768 falls below
    // the minimum, so both directions are covered.
    const auto wide = font_over(metrics_with({{'w', {32767}}, {'n', {-32768}}}), 1, 1);
    expect_error(wide->getlength(Bytes(70'000, 'w')), VekErrorKind::DimensionError, "VEKfont text width overflow");
    expect_error(wide->getlength(Bytes(70'000, 'n')), VekErrorKind::DimensionError, "VEKfont text width overflow");
}

// The samples of a mask image, row by row.
Bytes samples(const image::Image& im) { return (*im.materialized_shared())->to_luma8().into_raw(); }

TEST(VekFontMask, GlyphsAreCopiedAndClippedToTheMask) {
    // Sheet: a 2 x 2 glyph at (0,0) and a 1 x 2 glyph at (2,0).
    const Bytes sheet{9, 8, 4, 7, 6, 5};
    // Both target boxes span y -1..1, so a line is 2 rows high with the baseline at row 1. The
    // final argument 1 marks the sheet as grey, which makes the mask mode "L".
    const auto f = font_over(metrics_with({{'a', {2, 0, 0, -1, 2, 1, 0, 0, 2, 2}},
                                           {'b', {1, 1, 0, -1, 1, 1, 2, 0, 3, 2}}}),
                             3, 2, sheet, 1);
    ASSERT_TRUE(f.has_value());
    const auto m = f->getmask(bytes("abb"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->mode().value(), "L");
    // The width is the sum of the advances, 2 + 1 + 1; the height is the line height, whatever the
    // pen's vertical moves.
    EXPECT_EQ(m->size().value(), (std::pair<std::uint32_t, std::uint32_t>{4, 2}));
    // 'b' moves the pen down a row, so the second 'b' loses its lower row.
    EXPECT_EQ(test::bytes_of(samples(*m)), (std::vector<int>{9, 8, 4, 0, 7, 6, 5, 4}));

    const auto bilevel = font_over(metrics_with({{'a', {2, 0, 0, -1, 2, 1, 0, 0, 2, 2}}}), 3, 2, sheet, 0);
    const auto one = bilevel->getmask(bytes("a"));
    EXPECT_EQ(one->mode().value(), "1");
    // In a bilevel mask the nonzero samples 9, 8, 7 and 6 all read back as 255.
    EXPECT_EQ(test::bytes_of(samples(*one)), (std::vector<int>{255, 255, 255, 255}));
    // Empty text is no error: the mask has zero width but keeps the line height.
    const auto empty = bilevel->getmask({});
    EXPECT_EQ(empty->mode().value(), "1");
    EXPECT_EQ(empty->size().value(), (std::pair<std::uint32_t, std::uint32_t>{0, 2}));
}

TEST(VekFontMask, Failures) {
    const Bytes sheet(6, 1);
    // 'a' maps a 1 x 1 source onto a 2 x 1 target, and the source of 'b' runs backwards from x 2
    // to x 1. The font still loads; the bad boxes are reported when the glyph is drawn.
    const auto bad_box = font_over(metrics_with({{'a', {1, 0, 0, 0, 2, 1, 0, 0, 1, 1}}, {'b', {1, 0, 0, 0, 0, 0, 2, 0, 1, 1}}}), 3, 2, sheet);
    for (const char* text : {"a", "b"}) {
        expect_error(bad_box->getmask(bytes(text)), VekErrorKind::SystemError,
                     "<method 'getmask' of 'ImagingFont' objects> returned a result with an exception set");
    }
    // An x advance of 1 keeps the mask at 70,000 x 1, far below the pixel limit, so the vertical
    // pen position is what overflows.
    const auto pen = font_over(metrics_with({{'x', {1, 32767, 0, 0, 1, 1, 0, 0, 1, 1}}}), 1, 1);
    // The pen starts at the baseline offset 0; 65,539 steps of 32,767 leave 32 bits.
    Bytes many(70'000, 'x');
    expect_error(pen->getmask(many), VekErrorKind::DimensionError, "VEKfont pen y overflow");
    // Two advances of 30,000 by a line height of 5000 + 5000 give 60,000 × 10,000 = 600,000,000
    // pixels.
    const auto huge = font_over(metrics_with({{'w', {30000, 0, 0, -5000, 0, 5000}}}), 1, 1);
    expect_error(huge->getmask(Bytes(2, 'w')), VekErrorKind::DimensionError,
                 "image size 600000000 exceeds MAX_PIXELS (268435456) \u2014 increase limit with "
                 "CheckedDims::set_max_pixels()");
    const auto negative = font_over(metrics_with({{'n', {-3}}}), 1, 1);
    expect_value_error(negative->getmask(bytes("n")), "VEKfont text width is negative");

    // A deferred error shows only once there is something to draw.
    const auto deferred = VekFont::from_vekfont_glyph_data(
        metrics_with({{'a', {1, 0, 0, -1, 1, 0, 0, 0, 1, 1}}}),
        font::vekfont::FailedPbm{error::VekError(VekErrorKind::SystemError, "kept"), 2, 1, 0});
    ASSERT_TRUE(deferred.has_value());
    EXPECT_TRUE(deferred->getmask({}).has_value());
    expect_error(deferred->getmask(bytes("a")), VekErrorKind::SystemError, "kept");
    // Zero dimensions are not deferred: they are refused while the font is being built, ahead of
    // the stored error.
    expect_error(VekFont::from_vekfont_glyph_data(metrics_with({}), font::vekfont::FailedPbm{
                                                                        error::VekError(VekErrorKind::SystemError, "x"), 0, 3, 0}),
                 VekErrorKind::DimensionError, "image dimensions cannot be zero: 0\u00d73");
}

TEST(VekFontSheets, DecodedSheetMustBeBilevelOrGrey) {
    const Bytes m = metrics_with({});
    const auto rgb = image::Image::new_(2, 2, "RGB", 0);
    test::expect_type_error(VekFont::from_vekfont_glyph_data(m, *rgb), "invalid font image mode");
    const auto grey = VekFont::from_vekfont_glyph_data(m, *image::Image::new_(2, 3, "L", 7));
    ASSERT_TRUE(grey.has_value());
    EXPECT_EQ(grey->grey(), 1);
    // Grey samples are kept unchanged, one byte each: 2 × 3 samples of value 7.
    EXPECT_EQ(*grey->bitmap(), Bytes(6, 7));
    EXPECT_EQ(VekFont::from_vekfont_glyph_data(m, *image::Image::new_(2, 3, "1", 255))->grey(), 0);
}

TEST(VekFontPbm, HeaderTokens) {
    using font::vekfont::parse_pbm_dimension;
    using font::vekfont::PbmTokens;
    expect_value_error(parse_pbm_dimension(std::nullopt, "height"), "missing PBM height");
    // Zero, a bare sign, a negative number, 2^32, trailing text and an empty token are all
    // refused. A leading plus is allowed, and so is the largest 32-bit value.
    for (const char* bad : {"0", "+", "-1", "4294967296", "1x", ""}) {
        expect_value_error(parse_pbm_dimension(std::string_view(bad), "width"), "invalid PBM width");
    }
    EXPECT_EQ(parse_pbm_dimension(std::string_view("+4294967295"), "width").value(), 4294967295u);

    // Tokens are read in file order: magic, width, height, then the raster. Comments run to the
    // end of the line and count as space.
    PbmTokens t(bytes("P4 # comment\n 8\t1"));
    EXPECT_EQ(t.magic().value(), "P4");
    EXPECT_EQ(t.next(), "8");
    EXPECT_EQ(t.next(), "1");
    // The input ends right after the height, so the separator that must precede the raster is
    // absent and the file counts as truncated.
    expect_error(t.binary_raster(), VekErrorKind::IOError, "image file is truncated (0 bytes not processed)");
    // CR LF is consumed as one separator and recorded in the crlf flag, so the raster starts at
    // 0x0f and not at the LF.
    PbmTokens crlf(bytes("P4 8 1\r\n\x0f"));
    (void)crlf.magic(), (void)crlf.next(), (void)crlf.next();
    const auto raster = crlf.binary_raster();
    ASSERT_TRUE(raster.has_value());
    EXPECT_TRUE(raster->crlf);
    EXPECT_EQ(test::bytes_of(Bytes(raster->bytes.begin(), raster->bytes.end())), std::vector<int>{0x0f});
    // A comment may not take the place of the separator between the height and the raster.
    PbmTokens sep(bytes("P4 8 1#x"));
    (void)sep.magic(), (void)sep.next(), (void)sep.next();
    expect_value_error(sep.binary_raster(), "invalid PBM raster separator");
    // The magic must be at the very first byte; leading space is not skipped.
    PbmTokens empty(bytes(" P4"));
    expect_value_error(empty.magic(), "invalid PBM header");
}

struct PbmCase {
    const char* name;
    // A view with an explicit length lets a case hold NUL bytes in its raster.
    std::string_view file;
    std::vector<int> pixels;  // expected grey samples, or empty for an error
    // Null means the file must decode; otherwise this is the exact message expected.
    const char* error;
};

// In P4 a set bit is black and rows are padded to whole bytes. With width 3, 0x5f starts with bits
// 010, giving 255, 0, 255, and 0xbf with 101, giving 0, 255, 0; the five low bits are ignored.
// TooLarge has no raster at all, so its size error shows that the pixel limit is checked before
// the data length.
const PbmCase PBM_CASES[] = {
    {"P4", std::string_view("P4\n3 2\n\x5f\xbf", 9), {255, 0, 255, 0, 255, 0}, nullptr},
    {"P4Extra", std::string_view("P4 3 1 \x5f\x00\x00", 10), {255, 0, 255}, nullptr},
    {"P1", "P1\n3 2\n0 1 0\n1#x\n 1 0", {255, 0, 255, 0, 0, 255}, nullptr},
    {"P1Joined", "P1 2 2 0101", {}, "b'Invalid token for this mode: 0101'"},
    {"P1Short", "P1 2 2 0 1 0", {}, "not enough image data"},
    {"P2", "P2 2 2 0 1 0 1", {}, "unsupported PBM format"},
    {"ZeroWidth", "P4 0 1 ", {}, "invalid PBM width"},
    {"MissingHeight", "P4 8", {}, "missing PBM height"},
    {"Truncated", "P4 8 1", {}, "image file is truncated (0 bytes not processed)"},
    {"ShortRaster", "P4 16 1\n\x01", {}, "image file is truncated (0 bytes not processed)"},
    {"TooLarge", "P4 65536 65536\n", {}, "image size 4294967296 exceeds MAX_PIXELS (268435456) \u2014 increase limit "
                                         "with CheckedDims::set_max_pixels()"},
};

class PbmSheets : public ::testing::TestWithParam<PbmCase> {};

TEST_P(PbmSheets, Read) {
    const PbmCase& c = GetParam();
    const auto sheet = font::vekfont::read_pbm_sheet(bytes(c.file));
    if (c.error) {
        ASSERT_FALSE(sheet.has_value());
        EXPECT_EQ(sheet.error().message(), c.error);
        return;
    }
    ASSERT_TRUE(sheet.has_value()) << sheet.error().display();
    // A successful result holds either an image or a FailedPbm. std::get throws on the latter, so
    // a deferred failure cannot pass as a decoded sheet.
    const auto& im = std::get<image::Image>(*sheet);
    EXPECT_EQ(im.mode().value(), "1");
    EXPECT_EQ(test::bytes_of(samples(im)), c.pixels);
}

// The case names become part of the test names, so they must be unique and use just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(VekFontPbm, PbmSheets, ::testing::ValuesIn(PBM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VekFontPbm, ShortRasterAfterCrLfDefersTheError) {
    // Two rows of 16 pixels need 4 bytes and one is present. After a plain LF a short raster fails
    // at once, as in the ShortRaster case; after CR LF the read succeeds and carries the error
    // with the dimensions, for getmask to report later.
    const auto sheet = font::vekfont::read_pbm_sheet(bytes("P4 16 2\r\n\x01"));
    ASSERT_TRUE(sheet.has_value());
    const auto* failed = std::get_if<font::vekfont::FailedPbm>(&*sheet);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->width, 16u);
    EXPECT_EQ(failed->height, 2u);
    EXPECT_EQ(failed->error.kind(), VekErrorKind::SystemError);
}

TEST(VekFontDefault, BuiltOnceAndMatchesItsPng) {
    const auto a = VekFont::load_default();
    const auto b = VekFont::load_default();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->width(), 798);
    EXPECT_EQ(a->line_height(), 10);
    EXPECT_EQ(a->grey(), 0);
    EXPECT_TRUE(a->info()->empty());
    EXPECT_EQ(a->shared_glyphs(), b->shared_glyphs());
    // This compares pointers, not contents: both fonts must share one bitmap.
    EXPECT_EQ(a->bitmap(), b->bitmap());
    // 798 × 20 samples, one byte per pixel.
    EXPECT_EQ(a->bitmap()->size(), 15'960u);
    // The 5120-byte table plus 23 bytes of text before it.
    EXPECT_EQ(font::vekfont::default_metrics().size(), 5'143u);
    // The embedded PNG is the same sheet.
    const auto png = font::vekfont::default_sheet_png();
    const auto opened = image::Image::open_bytes_with_formats(Bytes(png.begin(), png.end()), std::nullopt);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->mode().value(), "1");
    EXPECT_EQ(samples(*opened), *a->bitmap());
    // Building the font again from the metrics and the decoded PNG must give the same clipped
    // glyphs as the built-in one, so the two embedded forms have to be changed together.
    const auto rebuilt = VekFont::from_vekfont_glyph_data(font::vekfont::default_metrics(), *opened);
    EXPECT_EQ(rebuilt->glyphs(), a->glyphs());
    EXPECT_EQ(a->getlength(bytes("Hello")).value(), 30);
}

}  // namespace vekfont_test
