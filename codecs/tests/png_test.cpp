// PNG and APNG decoding: every colour type and depth, Adam7, diagnostics, damage sweeps.

#include <gtest/gtest.h>

#include <fstream>

#include "codecs/png/decode.hpp"
#include "tarnwick.hpp"
#include "test_util.hpp"

namespace png_test {

using namespace tarnwick;
using codecs::error::CodecError;
using codecs::error::CodecErrorKind;
using test::Bytes;
using test::flat;
using test::Flat;
using test::PngBuilder;
using types::ImageMode;

// One manifest line. The name is the stem shared by the .png input and the .out file of expected
// pixels, and mode holds the text that debug_name must return for the decoded image.
struct Golden {
    std::string name;
    std::uint32_t width, height;
    std::string mode;
};

// Fields are split on whitespace, so none may contain a space. Reading stops at the first line
// that does not parse, which drops the lines after it as well, and an unopened manifest gives an
// empty list.
std::vector<Golden> golden() {
    std::ifstream f(test::fixture_path("png/manifest.txt"));
    std::vector<Golden> v;
    Golden g;
    while (f >> g.name >> g.width >> g.height >> g.mode) v.push_back(g);
    return v;
}

// Calls the PNG decoder itself, so tests see its CodecError and its own diagnostics. An
// unqualified decode elsewhere in these tests goes through the general entry, which converts
// errors and adds diagnostics of its own.
Result<codecs::DecodeOutcome> dec(const Bytes& b, const codecs::error::WorkToken* t = nullptr) {
    return codecs::png::decode::decode(b, t);
}

// Keeps the order of the diagnostics, so comparing the result with a list checks order and count
// as well as the names.
std::vector<std::string> names(const std::vector<types::DecodeDiagnostic>& d) {
    std::vector<std::string> v;
    for (const auto& x : d) v.emplace_back(x.name);
    return v;
}


// Each row lists samples alone, 2 pixels x 3 bytes = 6, without a filter byte.
Bytes rgb_rows_file() {  // 2 x 2 RGB, with IEND
    return PngBuilder().ihdr(2, 2, 8, 2).idat_rows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}).iend().out;
}

class PngGolden : public ::testing::TestWithParam<Golden> {};

// Pixels of every colour type, depth and interlace match what the fixture script encoded.
TEST_P(PngGolden, PixelsMatchTheEncodedSamples) {
    const Golden& g = GetParam();
    const Bytes file = test::read_fixture("png/" + g.name + ".png");
    const Bytes want = test::read_fixture("png/" + g.name + ".out");
    auto r = decode(file);
    // The assertion must come before the checks below, which read through r and need it to hold an
    // image.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->format, types::ImageFormat::Png);
    EXPECT_EQ(r->image.width, g.width);
    EXPECT_EQ(r->image.height, g.height);
    EXPECT_EQ(types::debug_name(r->image.mode), g.mode);
    EXPECT_EQ(r->image.pixels, want);
}

// The fixture name becomes part of the test name, so manifest names must be unique and use
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Fixtures, PngGolden, ::testing::ValuesIn(golden()),
                         [](const auto& info) { return info.param.name; });

TEST(PngFixtures, DiagnosticsOfToleratedDamage) {
    struct Case {
        const char* file;
        std::vector<std::string> diagnostics;
    };
    // Each list is the complete expected set in order. The entries with an empty list check that a
    // file which needs no tolerance raises no diagnostic, and one file may raise two for a single
    // bad chunk.
    const std::vector<Case> cases = {
        {"apng_two_frames", {}},
        {"idat_bad_crc", {"png_IDAT_crc"}},
        {"text_bad_crc_after_idat", {"png_post_idat_crc", "png_ancillary_after_idat"}},
        {"missing_iend", {"png_missing_iend"}},
        {"oversized_data", {"png_oversized_scanline"}},
        {"ct3_d4_plain", {}},
    };
    for (const Case& c : cases) {
        const Bytes file = test::read_fixture(std::string("png/") + c.file + ".png");
        auto r = dec(file);
        ASSERT_TRUE(r) << c.file << ": " << r.error().innermost().message;
        EXPECT_EQ(names(r->diagnostics), c.diagnostics) << c.file;
        for (const auto& d : r->diagnostics) {
            EXPECT_EQ(d.format, types::ImageFormat::Png);
            // Diagnostics straight from the decoder carry no stage. The one added by the general
            // entry does, as TokenBudgetAndEntryConversion checks.
            EXPECT_FALSE(d.stage.has_value());
        }
    }
    const Bytes missing = test::read_fixture("png/missing_iend.png");
    auto m = dec(missing);
    // Without an IEND the decoder still takes the whole file, and the diagnostic points just past
    // the last byte, where the missing chunk would start.
    EXPECT_EQ(m->consumed, missing.size());
    EXPECT_EQ(m->diagnostics[0].offset, missing.size());
    auto over = dec(test::read_fixture("png/oversized_data.png"));
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, payload 13, CRC 4), so
    // 33 is where the first chunk after the header starts.
    EXPECT_EQ(over->diagnostics[0].offset, 33u);
    auto text = dec(test::read_fixture("png/text_bad_crc_after_idat.png"));
    // After the image data a text chunk with a wrong CRC is still kept as metadata. The same
    // damage before the image data is fatal, as the first case of FatalDamage shows.
    ASSERT_EQ(text->image.metadata.size(), 1u);
    EXPECT_EQ(text->image.metadata[0].name, Bytes({'t', 'E', 'X', 't'}));
}

TEST(PngFixtures, FatalDamage) {
    struct Case {
        const char* file;
        CodecErrorKind kind;
        std::string message;
        std::string identity;
    };
    // Errors tied to a chunk carry the identity png_chunk, while those found in the inflated rows
    // have none. A cut file gives NeedMore here, not Malformed, because more bytes could complete
    // it.
    const std::vector<Case> cases = {
        {"text_bad_crc_before_idat", CodecErrorKind::Malformed, "PNG chunk CRC does not match", "png_chunk"},
        {"short_data", CodecErrorKind::Malformed, "PNG image data has an unexpected decompressed length", ""},
        {"bad_filter", CodecErrorKind::Malformed, "PNG scanline uses an invalid filter", ""},
        {"truncated_idat", CodecErrorKind::NeedMore, "PNG chunk payload is truncated", "png_chunk"},
    };
    for (const Case& c : cases) {
        auto r = dec(test::read_fixture(std::string("png/") + c.file + ".png"));
        ASSERT_FALSE(r) << c.file;
        // Chunk errors come wrapped in an outer error of kind At that holds the identity, so kind
        // and message have to be taken from the flattened form rather than from r.error()
        // directly.
        const Flat f = flat(r.error());
        EXPECT_EQ(f.kind, c.kind) << c.file;
        EXPECT_EQ(f.message, c.message) << c.file;
        EXPECT_EQ(f.identity, c.identity) << c.file;
    }
}

TEST(PngFixtures, PaletteAndTransparency) {
    auto r = dec(test::read_fixture("png/ct3_d8_plain.png"));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->image.palette);
    // The alpha table may be shorter than the palette: here 5 alpha values go with 200 colours, so
    // code that indexes alpha by palette entry must check its size.
    EXPECT_EQ(r->image.palette->entries(), 200u);
    EXPECT_EQ(r->image.palette->alpha.size(), 5u);
    EXPECT_EQ(r->image.source.transparency_kind, types::TransparencyKind::UnassociatedAlpha);
    auto rgb = dec(test::read_fixture("png/ct2_d8_plain.png"));
    EXPECT_FALSE(rgb->image.source.transparency_kind.has_value());
    // Here the transparency comes from the alpha channel of the colour type itself, not from a
    // palette, and it is reported as the same kind.
    auto ga16 = dec(test::read_fixture("png/ct4_d16_plain.png"));
    EXPECT_EQ(ga16->image.source.transparency_kind, types::TransparencyKind::UnassociatedAlpha);
}

class PngPrefix : public ::testing::TestWithParam<const char*> {};

// Every prefix of a file gives an image or an error; never a crash.
TEST_P(PngPrefix, EveryPrefixReturns) {
    const Bytes file = test::read_fixture(std::string("png/") + GetParam() + ".png");
    ASSERT_FALSE(file.empty());
    // Starts with an empty input and stops one byte short of the whole file. Each prefix is copied
    // to a buffer of its own length and decoded twice, so the cost grows with the square of the
    // file size and the fixtures should stay small.
    for (std::size_t n = 0; n < file.size(); ++n) {
        const Bytes p(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        auto r = dec(p);
        if (r) {
            EXPECT_FALSE(r->diagnostics.empty()) << n;  // a cut file at least misses its IEND
        }
        // The same prefix goes through the general entry, which must not pass on the decoder's
        // request for more data: its input is the complete file, so a cut one is reported as
        // another kind of error.
        auto e = decode(p);
        if (!e) {
            EXPECT_NE(e.error().kind, types::error::ImageErrorKind::NeedMoreData);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, PngPrefix,
                         ::testing::Values("ct2_d8_plain", "ct0_d1_adam7", "ct3_d2_adam7", "ct6_d16_adam7",
                                           "apng_two_frames", "text_bad_crc_after_idat"));

TEST(PngDecode, SignatureAndHeader) {
    auto sig = dec(PngBuilder().out);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().kind, CodecErrorKind::NeedMore);
    EXPECT_EQ(sig.error().message, "PNG is missing its IHDR chunk");
    // The minimum is the file length needed to read the next chunk's length and type: 8 signature
    // bytes + 8 = 16.
    EXPECT_EQ(sig.error().minimum, 16u);

    EXPECT_EQ(dec({0x89, 'P', 'N'}).error().message, "PNG signature is missing or invalid");
    // Thirteen bytes is the right payload length for an IHDR, so the type alone is at fault here.
    EXPECT_EQ(dec(PngBuilder().chunk("IHDX", Bytes(13)).out).error().message,
              "PNG IHDR chunk has an invalid type or length");

    const auto rows = std::vector<Bytes>{{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    // The arguments after the colour type are compression method, filter method and interlace. An
    // unknown compression method is tolerated, while an unknown filter method or interlace value
    // is refused by the cases below.
    EXPECT_TRUE(dec(PngBuilder().ihdr(2, 2, 8, 2, 1).idat_rows(rows).iend().out)) << "compression method 1";
    EXPECT_EQ(dec(PngBuilder().ihdr(2, 2, 8, 2, 0, 1).idat_rows(rows).iend().out).error().message,
              "PNG IHDR fields are invalid");
    EXPECT_EQ(dec(PngBuilder().ihdr(2, 2, 8, 2, 0, 0, 2).iend().out).error().message, "PNG IHDR fields are invalid");
    EXPECT_EQ(dec(PngBuilder().ihdr(0, 2, 8, 2).iend().out).error().message, "PNG IHDR fields are invalid");
    // Colour type 2 allows depths 8 and 16. Both fields hold values that are legal for other
    // images, so it is the pair that is refused, with a message of its own.
    EXPECT_EQ(dec(PngBuilder().ihdr(2, 2, 4, 2).iend().out).error().message,
              "PNG color type and bit depth are incompatible");

    // 14000 x 14000 is 196,000,000 pixels, above the 17895697 x 10 = 178,956,970 that the edge
    // case below still gets through.
    auto bomb = dec(PngBuilder().ihdr(14000, 14000, 8, 0).iend().out);
    EXPECT_EQ(bomb.error().kind, CodecErrorKind::Dimensions);
    EXPECT_EQ(bomb.error().message, "PNG dimensions exceed Zarvel's decompression-bomb limit");
    // Exactly at the limit the header passes; this file then has no image data.
    auto edge = dec(PngBuilder().ihdr(17895697, 10, 8, 0).iend().out);
    EXPECT_EQ(edge.error().message, "PNG contains no image data");
    EXPECT_EQ(edge.error().kind, CodecErrorKind::Malformed);
    // There is no image data here either, but also no IEND, so the file could still go on. The
    // result is therefore NeedMore, with room for one more chunk header after the 33 bytes
    // present, instead of the Malformed above.
    auto open = dec(PngBuilder().ihdr(2, 2, 8, 0).out);
    EXPECT_EQ(open.error().kind, CodecErrorKind::NeedMore);
    EXPECT_EQ(open.error().minimum, 33u + 8u);
}

TEST(PngDecode, CrcPolicy) {
    const auto rows = std::vector<Bytes>{{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    // The last argument of chunk writes a wrong CRC. The chunk is well formed otherwise, so the
    // CRC alone makes the decode fail, at offset 33 where the chunk starts.
    auto before = dec(PngBuilder().ihdr(2, 2, 8, 2).chunk("tEXt", {'a', 0, 'b'}, true).idat_rows(rows).iend().out);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().kind, CodecErrorKind::At);
    EXPECT_EQ(before.error().identity, "png_chunk");
    EXPECT_EQ(before.error().offset, 33u);
    // Thirteen zero bytes would also fail the field checks, with a width of 0. Getting the CRC
    // message shows that the CRC is checked before the fields are judged.
    auto ihdr_crc = dec(PngBuilder().chunk("IHDR", Bytes(13), true).out);
    EXPECT_EQ(flat(ihdr_crc.error()).message, "PNG chunk CRC does not match");
    // By the time IEND is read the image data is complete, so a wrong CRC there costs a diagnostic
    // and not the image.
    auto iend_crc = dec(PngBuilder().ihdr(2, 2, 8, 2).idat_rows(rows).chunk("IEND", {}, true).out);
    ASSERT_TRUE(iend_crc);
    EXPECT_EQ(names(iend_crc->diagnostics), std::vector<std::string>{"png_IEND_crc"});
}

TEST(PngDecode, AnimationChunks) {
    const auto rows = std::vector<Bytes>{{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    // A complete acTL payload has 8 bytes, the frame count and the play count, where 0 plays means
    // an endless loop. The short case below passes 7 bytes.
    const auto actl = [](std::uint32_t frames) {
        Bytes d;
        test::put32(d, frames);
        test::put32(d, 0);
        return d;
    };
    // Five 32-bit words (sequence, width, height, x, y) and 6 bytes of delay, disposal and
    // blending make the full 26 bytes, so the short case below with 25 lacks one.
    const auto fctl = [](std::uint32_t seq, std::uint32_t w = 2, std::uint32_t h = 2, std::uint32_t x = 0) {
        Bytes d;
        for (std::uint32_t v : {seq, w, h, x, 0u}) test::put32(d, v);
        d.insert(d.end(), {0, 1, 0, 10, 0, 0});
        return d;
    };
    // The sequence number is followed by a single 0 byte, which is no zlib stream. The case that
    // expects success with it shows that this decode checks the number without needing the frame's
    // data to inflate.
    const auto fdat = [](std::uint32_t seq) {
        Bytes d;
        test::put32(d, seq);
        d.push_back(0);
        return d;
    };
    struct Case {
        const char* id;
        Bytes file;
        std::vector<std::string> diagnostics;
        std::string error;
    };
    // Sequence numbers start at 0 and rise by one across fcTL and fdAT, so a first number of 1 and
    // a step from 0 to 2 both fail. The rectangle with x = 1 and width 2 ends at column 3 of a
    // 2-pixel image. In the last case an fcTL after the image data ends the checks, so neither its
    // 2-byte payload nor the 1-byte fdAT behind it is refused.
    const std::vector<Case> cases = {
        {"two acTL", PngBuilder().ihdr(2, 2, 8, 2).chunk("acTL", actl(1)).chunk("acTL", actl(1)).idat_rows(rows).iend().out,
         {"png_duplicate_actl"}, ""},
        {"acTL after IDAT", PngBuilder().ihdr(2, 2, 8, 2).idat_rows(rows).chunk("acTL", actl(1)).iend().out,
         {"png_actl_after_idat"}, ""},
        {"acTL odd counts", PngBuilder().ihdr(2, 2, 8, 2).chunk("acTL", actl(0)).idat_rows(rows).iend().out,
         {"png_apng_zero_frames"}, ""},
        {"acTL 2^31+1",
         PngBuilder().ihdr(2, 2, 8, 2).chunk("acTL", actl(2147483649u)).idat_rows(rows).iend().out,
         {"png_apng_frame_count_out_of_range"}, ""},
        {"acTL short", PngBuilder().ihdr(2, 2, 8, 2).chunk("acTL", Bytes(7)).idat_rows(rows).iend().out, {},
         "PNG acTL chunk has an invalid length"},
        {"fcTL seq 1 first", PngBuilder().ihdr(2, 2, 8, 2).chunk("fcTL", fctl(1)).idat_rows(rows).iend().out, {},
         "APNG frame sequence numbers are not continuous"},
        {"fcTL outside", PngBuilder().ihdr(2, 2, 8, 2).chunk("fcTL", fctl(0, 2, 2, 1)).idat_rows(rows).iend().out, {},
         "APNG contains an invalid frame rectangle"},
        {"fcTL short", PngBuilder().ihdr(2, 2, 8, 2).chunk("fcTL", Bytes(25)).idat_rows(rows).iend().out, {},
         "APNG contains a truncated fcTL chunk"},
        {"fcTL zero width", PngBuilder().ihdr(2, 2, 8, 2).chunk("fcTL", fctl(0, 0)).idat_rows(rows).iend().out, {},
         "APNG frame dimensions must be non-zero"},
        {"fdAT checked after IDAT",
         PngBuilder().ihdr(2, 2, 8, 2).chunk("fcTL", fctl(0)).idat_rows(rows).chunk("fdAT", fdat(1)).iend().out, {}, ""},
        {"fdAT gap",
         PngBuilder().ihdr(2, 2, 8, 2).chunk("fcTL", fctl(0)).idat_rows(rows).chunk("fdAT", fdat(2)).iend().out, {},
         "APNG frame sequence numbers are not continuous"},
        {"fdAT short", PngBuilder().ihdr(2, 2, 8, 2).idat_rows(rows).chunk("fdAT", Bytes(3)).iend().out, {},
         "APNG contains a truncated fdAT chunk"},
        {"fdAT after later fcTL unchecked",
         PngBuilder().ihdr(2, 2, 8, 2).idat_rows(rows).chunk("fcTL", Bytes(2)).chunk("fdAT", Bytes(1)).iend().out, {},
         ""},
    };
    for (const Case& c : cases) {
        auto r = dec(c.file);
        // An empty error text means the file must decode, and then its diagnostics have to match
        // exactly. For a failing case the list is not looked at.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.id << ": " << r.error().innermost().message;
            EXPECT_EQ(names(r->diagnostics), c.diagnostics) << c.id;
        } else {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error().innermost().message, c.error) << c.id;
        }
    }
}

TEST(PngDecode, MetadataAndColourChunks) {
    const auto rows = std::vector<Bytes>{{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    Bytes gamma1, gamma2;
    // gAMA stores gamma times 100000, so 45455 is about 1/2.2. The two chunks differ so that the
    // result tells which one was used: the first one wins and the second is not kept as metadata.
    test::put32(gamma1, 45455);
    test::put32(gamma2, 100000);
    // Keyword, NUL, method 0, then a valid zlib header. The next byte, 0xFF, has block type bits
    // 11, which deflate reserves, so inflating fails although everything before it is correct.
    const Bytes bad_z = {'k', 0, 0, 0x78, 0x9C, 0xFF, 0xFF};
    auto r = dec(PngBuilder()
                     .ihdr(2, 2, 8, 2)
                     .chunk("gAMA", gamma1)
                     .chunk("gAMA", gamma2)
                     .chunk("sRGB", {4})
                     .chunk("zTXt", bad_z)
                     .chunk("tEXt", {'k', 0, 'v'})
                     .chunk("prVt", {9})
                     .chunk("prVT", {8})
                     .chunk("CRIT", {7})
                     .idat_rows(rows)
                     .iend()
                     .out);
    ASSERT_TRUE(r) << r.error().innermost().message;
    const auto& img = r->image;
    ASSERT_TRUE(img.source_color);
    EXPECT_EQ(img.source_color->gamma, 45455u);
    ASSERT_EQ(img.metadata.size(), 3u);
    EXPECT_EQ(img.metadata[0].name, Bytes({'g', 'A', 'M', 'A'}));
    EXPECT_EQ(img.metadata[1].name, Bytes({'s', 'R', 'G', 'B'}));
    EXPECT_EQ(img.metadata[2].name, Bytes({'t', 'E', 'X', 't'}));
    // The case of the fourth letter is PNG's safe-to-copy flag: lower case in prVt, upper case in
    // prVT. Three unknown chunks went in and two are kept, so not every unknown chunk ends up in
    // this list.
    ASSERT_EQ(img.opaque_blocks.size(), 2u);
    EXPECT_TRUE(img.opaque_blocks[0].safe_to_copy);
    EXPECT_FALSE(img.opaque_blocks[1].safe_to_copy);
    ASSERT_EQ(r->diagnostics.size(), 1u);
    EXPECT_EQ(r->diagnostics[0].name, "png_zTXt");
    EXPECT_EQ(r->diagnostics[0].kind, 1);

    // An unknown method in zTXt is fatal, unlike the damaged stream above, which lost its chunk
    // and left a diagnostic.
    auto method = dec(PngBuilder().ihdr(2, 2, 8, 2).chunk("zTXt", {'k', 0, 1, 0}).idat_rows(rows).iend().out);
    ASSERT_FALSE(method);
    EXPECT_EQ(method.error().identity, "png_chunk");
    EXPECT_EQ(method.error().innermost().message, "PNG png_zTXt compression method is unsupported");

    // A good zTXt is kept; an iTXt with method 1 is dropped.
    Bytes good_z = {'k', 0, 0};
    const Bytes z = test::zlib_stored({'h', 'i'});
    good_z.insert(good_z.end(), z.begin(), z.end());
    // The iTXt payload is keyword, NUL, compression flag 1, method 1, two empty strings and the
    // text. The iCCP names method 0, but its bytes 1, 2 are no zlib header. Both chunks are
    // dropped with a diagnostic and the image survives.
    auto ok = dec(PngBuilder()
                      .ihdr(2, 2, 8, 2)
                      .chunk("zTXt", good_z)
                      .chunk("iTXt", {'k', 0, 1, 1, 0, 0, 'x'})
                      .chunk("iCCP", {'p', 0, 0, 1, 2})
                      .idat_rows(rows)
                      .iend()
                      .out);
    ASSERT_TRUE(ok);
    EXPECT_EQ(names(ok->diagnostics), (std::vector<std::string>{"png_iTXt", "png_iCCP"}));
    ASSERT_EQ(ok->image.metadata.size(), 1u);
    // The broken iCCP was the one colour chunk in the file, so dropping it must leave the colour
    // description absent rather than present but empty.
    EXPECT_FALSE(ok->image.source_color.has_value());
}

TEST(PngDecode, PaletteShapes) {
    const auto idx = std::vector<Bytes>{{0, 1}, {1, 0}};
    // The content does not matter to these cases, just the length: three bytes make a PLTE entry
    // and one byte a tRNS entry.
    const auto pal = [](std::size_t n) { return Bytes(n, 7); };
    // Indexed pixels without a PLTE still decode. The diagnostic points at offset 33, where the
    // image data starts and a palette should have been seen already.
    auto missing = dec(PngBuilder().ihdr(2, 2, 8, 3).idat_rows(idx).iend().out);
    ASSERT_TRUE(missing);
    EXPECT_EQ(names(missing->diagnostics), std::vector<std::string>{"png_missing_plte"});
    EXPECT_EQ(missing->diagnostics[0].offset, 33u);
    EXPECT_FALSE(missing->image.palette);

    // Seven bytes are two whole entries and one byte left over, which is dropped. Both indices
    // used by the pixels, 0 and 1, still lie inside the palette.
    auto partial = dec(PngBuilder().ihdr(2, 2, 8, 3).chunk("PLTE", pal(7)).idat_rows(idx).iend().out);
    EXPECT_EQ(names(partial->diagnostics), std::vector<std::string>{"png_partial_plte"});
    EXPECT_EQ(partial->image.palette->entries(), 2u);

    // 24 bytes give 8 colours, so of the 10 alpha values the last 2 are cut off and the alpha
    // table does not outgrow the palette.
    auto overlong =
        dec(PngBuilder().ihdr(2, 2, 8, 3).chunk("PLTE", pal(24)).chunk("tRNS", pal(10)).idat_rows(idx).iend().out);
    EXPECT_EQ(names(overlong->diagnostics), std::vector<std::string>{"png_trns_overlong"});
    EXPECT_EQ(overlong->image.palette->alpha.size(), 8u);

    // 771 bytes are 257 entries, one more than an 8-bit index can reach. Unlike a partial entry,
    // this is an error.
    auto huge = dec(PngBuilder().ihdr(2, 2, 8, 3).chunk("PLTE", pal(771)).idat_rows(idx).iend().out);
    EXPECT_EQ(huge.error().message, "PNG palette is invalid");

    // For RGB a tRNS holds one colour key of three 16-bit samples, hence 6 bytes. The decoder
    // accepts the chunk but neither adds an alpha channel nor marks the image as transparent.
    auto trns_rgb = dec(PngBuilder().ihdr(2, 2, 8, 2).chunk("tRNS", pal(6)).idat_rows(
        {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}).iend().out);
    EXPECT_EQ(trns_rgb->image.mode, ImageMode::Rgb8);
    EXPECT_FALSE(trns_rgb->image.source.transparency_kind);

    // An index past the palette passes the decoder and is refused by the entry's validation.
    auto beyond = decode(PngBuilder().ihdr(2, 2, 8, 3).chunk("PLTE", pal(3)).idat_rows(idx).iend().out);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().display(), "invalid image parameter: palette index is outside the retained palette");
}

TEST(PngImageData, UnfilterArithmetic) {
    using codecs::png::decode::unfilter_rows;
    // The calls take the read position from pos, so it has to be set back to 0 before each new
    // buffer.
    std::size_t pos = 0;
    // Filter 3 with a = 200, b = 100 adds 150 without 8-bit wrap.
    std::vector<std::uint8_t> avg = {0, 0, 100, 3, 200, 0};
    ASSERT_TRUE(unfilter_rows(avg, pos, 2, 2, 1, 8, nullptr));
    // Index 5 is the second sample of the second row, since the filter bytes stay in the buffer. A
    // sum held in 8 bits would be 300 - 256 = 44 and give 22 instead.
    EXPECT_EQ(avg[5], 150);
    // Paeth with a = b = c picks a.
    std::vector<std::uint8_t> pa = {0, 5, 5, 4, 0, 1};
    pos = 0;
    ASSERT_TRUE(unfilter_rows(pa, pos, 2, 2, 1, 8, nullptr));
    // The first sample has no left neighbour: a = 0, b = 5, c = 0 makes p = 5, so b is picked and
    // 0 + 5 = 5. That result is a for the next sample, giving 1 + 5 = 6.
    EXPECT_EQ(pa[4], 5);
    EXPECT_EQ(pa[5], 6);
    // Paeth(a 10, b 20, c 15): p 15, pa 5, pb 5, pc 0 -> c.
    std::vector<std::uint8_t> pc = {0, 15, 20, 4, 251, 0};
    pos = 0;
    ASSERT_TRUE(unfilter_rows(pc, pos, 2, 2, 1, 8, nullptr));
    // With a = 0, b = 15, c = 0 the predictor is 15, and 251 + 15 = 266 wraps to 10. This sets up
    // the a = 10 that the next sample needs.
    EXPECT_EQ(pc[4], 10);
    EXPECT_EQ(pc[5], 15);
    // Filter types run from 0 to 4, so 5 is the first invalid value.
    std::vector<std::uint8_t> bad = {5, 0};
    pos = 0;
    EXPECT_EQ(unfilter_rows(bad, pos, 1, 1, 1, 8, nullptr).error().message, "PNG scanline uses an invalid filter");
}

TEST(PngImageData, ExpectedSizesAndPasses) {
    using codecs::png::decode::passes;
    const auto p1 = passes(1, 1, true);
    EXPECT_EQ(std::count_if(p1.begin(), p1.end(), [](const auto& p) { return p.columns && p.rows; }), 1);
    const auto p3 = passes(3, 1, true);
    std::vector<int> used;
    for (std::size_t i = 0; i < p3.size(); ++i)
        if (p3[i].columns && p3[i].rows) used.push_back(static_cast<int>(i + 1));
    // In a 3 x 1 image column 0 belongs to pass 1, column 2 to pass 4 and column 1 to pass 6. The
    // other passes start beyond the image and must be skipped.
    EXPECT_EQ(used, (std::vector<int>{1, 4, 6}));
    // One byte less than 3 x 1 interlaced needs (6 bytes) fails; one more is oversized.
    const auto file = [](std::size_t n) {
        return PngBuilder().ihdr(3, 1, 8, 0, 0, 0, 1).chunk("IDAT", test::zlib_stored(Bytes(n, 0))).iend().out;
    };
    // Three passes hold one gray pixel each, and each has a filter byte, so 3 x 2 = 6 bytes. Empty
    // passes add no filter byte.
    EXPECT_TRUE(dec(file(6)));
    EXPECT_EQ(dec(file(5)).error().message, "PNG image data has an unexpected decompressed length");
    EXPECT_EQ(names(dec(file(7))->diagnostics), std::vector<std::string>{"png_oversized_scanline"});
}

TEST(PngDecode, TokenBudgetAndEntryConversion) {
    // Three work units are too few even for this 2 x 2 file, so the decoder must stop with the
    // budget error and not report the file as damaged.
    auto token = work_budget_token(3, types::error::ResourceLimit::DecodeWorkUnits);
    auto r = dec(rgb_rows_file(), &*token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::WorkBudgetExceeded);
    // The entry builds the budget from its limit and turns the decoder's budget error into one
    // that names the format, the operation and the limit. The observed value is one past the
    // maximum.
    auto img = decode_selected_after_policy_checks(rgb_rows_file(), types::ImageFormat::Png, 10);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().display(), "Png StillDecode exceeded DecodeWorkUnits limit: observed 11, maximum 10");
    EXPECT_TRUE(decode_selected_after_policy_checks(rgb_rows_file(), types::ImageFormat::Png, 1000));

    Bytes trailing = rgb_rows_file();
    const std::size_t len = trailing.size();
    // The ten extra bytes follow a complete file, so they do not harm the image. The entry reports
    // them at the offset where they begin and leaves them out of consumed.
    trailing.resize(len + 10, 0xAB);
    auto t = decode(trailing);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->diagnostics.size(), 1u);
    EXPECT_EQ(t->diagnostics[0].name, "trailing_input");
    EXPECT_EQ(t->diagnostics[0].offset, len);
    EXPECT_EQ(t->diagnostics[0].kind, 2);
    EXPECT_EQ(t->diagnostics[0].stage, CodecStage::StillDecode);
    EXPECT_EQ(t->consumed, len);

    Bytes cut = rgb_rows_file();
    // IEND takes 12 of the 20 bytes, so IDAT loses its 4-byte CRC and the last 4 bytes of its
    // payload.
    cut.resize(cut.size() - 20);  // inside the IDAT chunk
    auto e = decode(cut);
    ASSERT_FALSE(e);
    // The decoder's own kind for such a cut is NeedMore, as the truncated_idat fixture shows. The
    // entry turns it into Malformed, and keeps the chunk identity and the message behind a
    // "decode: " label.
    EXPECT_EQ(e.error().kind, types::error::ImageErrorKind::Malformed);
    EXPECT_EQ(e.error().stage, CodecStage::StillDecode);
    EXPECT_EQ(e.error().identity, "png_chunk");
    EXPECT_EQ(e.error().display(), "malformed Png image data: decode: PNG chunk payload is truncated");
}

}  // namespace png_test
