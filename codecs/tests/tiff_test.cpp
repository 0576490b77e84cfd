// TIFF decoding and inspection: strips, tiles, compressions, predictors, damaged files.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/inspect.hpp"
#include "test_util.hpp"

namespace tiff_test {

using namespace tarnwick;
using codecs::error::CodecError;
using codecs::error::CodecErrorKind;
using codecs::error::WorkToken;
using test::Bytes;
using test::flat;
using test::Flat;
using types::ImageMode;
namespace tiff = codecs::tiff;

// ---------------------------------------------------------------------------------------------
// Helpers


template <class T>
std::string message_of(const Result<T>& r) {
    // Success gives a text that matches no expected message, so a test that compares messages also
    // fails when the call unexpectedly succeeds. Wrappers around the error are skipped.
    return r ? std::string("<success>") : r.error().innermost().message;
}

// The numbers are the TIFF field type codes. The enum is unscoped so that its values convert to
// the 16-bit type arguments, which also lets tests pass codes that are not listed, such as 99.
enum Type : std::uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5 };

// Builds one-directory (or chained) TIFF files: blobs after the header, then the directory,
// then the out-of-line values.
struct TiffBuilder {
    bool be = false;
    // These bytes follow the 8-byte header directly, so index 0 here is file offset 8.
    Bytes blobs;
    // One directory entry. The value bytes are already in the file's byte order, so a test that
    // fills a Field by hand must order them itself, as {1, 0, 0, 0} for a little-endian LONG of 1.
    struct Field {
        std::uint16_t tag, type;
        std::uint32_t count;
        Bytes value;  // stored bytes
    };
    // Entries are written in this order without sorting; set() is the helper that restores tag
    // order.
    std::vector<Field> fields;
    // File offset of the following directory; 0 ends the chain.
    std::uint32_t next_ifd = 0;

    explicit TiffBuilder(bool big_endian = false) : be(big_endian) {}

    // Appends the low `size` bytes of v in the builder's byte order. For 0x1234 and size 2,
    // big-endian shifts by 8 and then 0 and gives 12 34; little-endian gives 34 12.
    void put(Bytes& b, std::uint64_t v, unsigned size) const {
        for (unsigned k = 0; k < size; ++k) {
            const unsigned shift = be ? 8 * (size - 1 - k) : 8 * k;
            b.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }
    // Returns the file offset at which the bytes will stand: the first blob is at 8, and after a
    // 4-byte blob the next is at 12. Offsets handed out stay valid when more blobs or fields are
    // added, since both go behind them.
    std::uint32_t blob(const Bytes& b) {
        const auto at = static_cast<std::uint32_t>(8 + blobs.size());
        blobs.insert(blobs.end(), b.begin(), b.end());
        return at;
    }
    TiffBuilder& field(std::uint16_t tag, std::uint16_t type, const std::vector<std::uint64_t>& values) {
        // Types other than SHORT, LONG and RATIONAL are stored as one byte per value.
        const unsigned size = type == SHORT ? 2 : type == LONG ? 4 : type == RATIONAL ? 8 : 1;
        Bytes v;
        for (auto x : values) put(v, x, size);
        // A RATIONAL is a pair of numbers but counts as one value, so {8, 1} gives a count of 1.
        fields.push_back({tag, type, static_cast<std::uint32_t>(type == RATIONAL ? values.size() / 2 : values.size()), v});
        if (type == RATIONAL) {
            // Numerator and denominator are separate 4-byte numbers, so the 8-byte forms written
            // above are replaced. {8, 1} ends up as 8 bytes in all.
            fields.back().value.clear();
            for (auto x : values) put(fields.back().value, x, 4);
        }
        return *this;
    }
    // A field whose count and value/offset word are written as given.
    TiffBuilder& raw(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t word) {
        // The word is stored in the builder's byte order but not checked against the type or
        // count. This lets a test claim a huge count, point outside the file or make several
        // entries share one offset.
        Bytes v;
        put(v, word, 4);
        fields.push_back({tag, type, count, v});
        fields.back().value.insert(fields.back().value.begin(), 0xEE);  // marks "raw word"
        return *this;
    }
    // The directory starts right after the blobs, so this moves with every blob added. Read it
    // only once the last blob is in place.
    std::uint32_t ifd_offset() const { return static_cast<std::uint32_t>(8 + blobs.size()); }
    // Lays out header, blobs, directory and then the values that do not fit in their entries. The
    // builder is not changed, so a test can build, adjust a field and build again.
    Bytes build() const {
        Bytes out = {static_cast<std::uint8_t>(be ? 'M' : 'I'), static_cast<std::uint8_t>(be ? 'M' : 'I')};
        put(out, 42, 2);
        put(out, ifd_offset(), 4);
        out.insert(out.end(), blobs.begin(), blobs.end());
        // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link. With a 4-byte blob
        // and 7 fields it starts at 12 and ends at 12 + 2 + 84 + 4 = 102, where the out-of-line
        // values begin.
        const std::uint64_t ifd_end = ifd_offset() + 2 + 12 * fields.size() + 4;
        Bytes tail;
        put(out, fields.size(), 2);
        for (const Field& f : fields) {
            put(out, f.tag, 2);
            put(out, f.type, 2);
            put(out, f.count, 4);
            // Only raw() is meant to produce five bytes led by 0xEE. An ordinary 5-byte value must
            // not start with that byte, or it would be written as an inline word.
            const bool raw_word = f.value.size() == 5 && f.value[0] == 0xEE;
            if (raw_word) {
                out.insert(out.end(), f.value.begin() + 1, f.value.end());
            } else if (f.value.size() <= 4) {
                out.insert(out.end(), f.value.begin(), f.value.end());
                // Short values sit at the start of the 4-byte slot in either byte order, so the
                // padding always follows: a big-endian SHORT 0x1234 becomes 12 34 00 00.
                out.insert(out.end(), 4 - f.value.size(), 0);
            } else {
                // The offset has to be taken before the value is appended, while the tail's size
                // still marks where it will begin.
                put(out, ifd_end + tail.size(), 4);
                tail.insert(tail.end(), f.value.begin(), f.value.end());
            }
        }
        // The link belongs directly behind the last entry; the out-of-line values may only follow
        // it.
        put(out, next_ifd, 4);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
};

// An uncompressed strip image of the given pixel rows.
TiffBuilder plain(std::uint32_t w, std::uint32_t h, std::uint16_t bits, std::uint16_t samples,
                  std::uint16_t photometric, const Bytes& pixels, bool be = false) {
    TiffBuilder b(be);
    // There is no rows-per-strip field, so the single strip holds all rows. Compression is absent
    // too, and tests add it with set().
    const std::uint32_t at = b.blob(pixels);
    b.field(256, LONG, {w}).field(257, LONG, {h}).field(258, SHORT, std::vector<std::uint64_t>(samples, bits));
    b.field(262, SHORT, {photometric}).field(273, LONG, {at}).field(277, SHORT, {samples});
    // The byte count is kept as the last field because tests reach it through fields.back().
    b.field(279, LONG, {pixels.size()});
    return b;
}

// Stored blocks need no compressor and hold the raw bytes unchanged, which lets a test cut the
// data at an exact byte.
Bytes zlib_of(const Bytes& raw) { return test::zlib_stored(raw); }

Result<codecs::DecodeOutcome> dec(const Bytes& b, const WorkToken* t = nullptr) {
    return tiff::decode::decode(b, t);
}

// MSB-first codes of given widths.
Bytes codes(const std::vector<std::pair<unsigned, unsigned>>& code_width) {
    // {256, 9} and {65, 9} are the bits 100000000 001000001, which pack to 80 10 40. Unused bits
    // of the last byte stay zero.
    Bytes out;
    unsigned nbits = 0;
    for (auto [code, width] : code_width)
        for (unsigned i = width; i-- > 0;) {
            // A new byte is opened only when the last one is full, so no empty byte trails the
            // codes.
            if (nbits % 8 == 0) out.push_back(0);
            if ((code >> i) & 1) out.back() |= static_cast<std::uint8_t>(0x80 >> (nbits % 8));
            ++nbits;
        }
    return out;
}

// `compression` is the number from TIFF tag 259, and `expected` is the output size at which
// decoding stops.
Result<Bytes> block(std::uint64_t compression, const Bytes& b, std::size_t expected, const WorkToken* t = nullptr) {
    return tiff::decode::decode_block(compression, b, expected, t);
}

// ---------------------------------------------------------------------------------------------
// Fixtures written by tools/make_tiff_fixtures.py (tc_* ones by tiffcp from ours)

struct Golden {
    // Stem of both the .tif file and the .out file with the wanted pixels; it also names the test
    // case.
    std::string name;
    std::uint32_t width, height;
    // Compared with the text that types::debug_name gives for the decoded mode.
    std::string mode;
    unsigned bits, pages;
};

// Reads one record per image, with the columns in the order of the extraction below. Reading stops
// at the end or at the first record that does not fit, and a manifest that cannot be opened gives
// an empty list.
std::vector<Golden> golden() {
    std::ifstream f(test::fixture_path("tiff/manifest.txt"));
    std::vector<Golden> v;
    Golden g;
    while (f >> g.name >> g.width >> g.height >> g.mode >> g.bits >> g.pages) v.push_back(g);
    return v;
}

class TiffGolden : public ::testing::TestWithParam<Golden> {};

// Pixels of every compression, predictor, depth, byte order and layout match what was encoded;
// inspection agrees with the decode, and a token changes nothing but the checkpoints.
TEST_P(TiffGolden, PixelsMatchTheEncodedSamples) {
    const Golden& g = GetParam();
    const Bytes file = test::read_fixture("tiff/" + g.name + ".tif");
    const Bytes want = test::read_fixture("tiff/" + g.name + ".out");
    auto r = dec(file);
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(r->image.width, g.width);
    EXPECT_EQ(r->image.height, g.height);
    EXPECT_EQ(types::debug_name(r->image.mode), g.mode);
    EXPECT_EQ(r->image.pixels, want);
    EXPECT_TRUE(r->image.validate());
    // A well-formed file must decode without any diagnostics, not merely succeed.
    EXPECT_TRUE(r->diagnostics.empty());

    // Inspection runs on the same bytes without being given the decode's result, so the two have
    // to agree on size, mode, palette and source facts.
    auto info = tiff::inspect::inspect(file);
    ASSERT_TRUE(info) << message_of(info);
    EXPECT_EQ(info->width, g.width);
    EXPECT_EQ(info->height, g.height);
    EXPECT_EQ(info->mode, r->image.mode);
    EXPECT_EQ(info->bits, g.bits);
    // The frame count covers all chained directories, while the decode above returns a single
    // image.
    EXPECT_EQ(info->frame_count, g.pages);
    EXPECT_EQ(info->animated, g.pages > 1);
    EXPECT_TRUE(info->complete);
    EXPECT_EQ(info->palette, r->image.palette);
    EXPECT_EQ(info->source, r->image.source);

    WorkToken token;
    auto t = dec(file, &token);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->image.pixels, want);
    // Entry and header each pass a checkpoint before any block is read, so a full decode counts
    // more than one.
    EXPECT_GT(*token.progress, 1u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TiffGolden, ::testing::ValuesIn(golden()),
                         [](const auto& info) { return info.param.name; });

// Checks facts kept beside the pixels: byte order, kind of alpha, and tags carried along as
// metadata or opaque blocks.
TEST(TiffFixtures, SourceFactsAndRetainedBlocks) {
    auto rgba = dec(test::read_fixture("tiff/rgba8_lzw_pred_tiles_be.tif"));
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->image.source.byte_order, types::ByteOrder::BigEndian);
    EXPECT_EQ(rgba->image.source.transparency_kind, types::TransparencyKind::AssociatedAlpha);
    auto la = dec(test::read_fixture("tiff/la8_unassoc.tif"));
    ASSERT_TRUE(la);
    EXPECT_EQ(la->image.source.byte_order, types::ByteOrder::LittleEndian);
    EXPECT_EQ(la->image.source.transparency_kind, types::TransparencyKind::UnassociatedAlpha);
    // Software (305) is a metadata block named by its tag bytes as stored.
    ASSERT_EQ(la->image.metadata.size(), 1u);
    // Tag 305 is 0x0131, stored low byte first in this little-endian file.
    EXPECT_EQ(la->image.metadata[0].name, Bytes({0x31, 0x01}));
    // The terminating NUL belongs to the stored ASCII value and is kept.
    EXPECT_EQ(la->image.metadata[0].payload, Bytes({'f', 'i', 'x', 't', 'u', 'r', 'e', ' ', 's', 'c', 'r', 'i', 'p',
                                                     't', 0}));
    // YCbCrSubSampling is kept as an opaque block; its bytes are the big- or little-endian shorts.
    auto ycc = dec(test::read_fixture("tiff/ycbcr_full.tif"));
    ASSERT_TRUE(ycc);
    ASSERT_EQ(ycc->image.opaque_blocks.size(), 1u);
    // Tag 530 is 0x0212, so the key is 12 02; the data is two little-endian SHORTs of 1, meaning
    // full-resolution chroma.
    EXPECT_EQ(ycc->image.opaque_blocks[0].key, Bytes({0x12, 0x02}));
    EXPECT_EQ(ycc->image.opaque_blocks[0].data, Bytes({1, 0, 1, 0}));
    EXPECT_TRUE(ycc->image.opaque_blocks[0].safe_to_copy);

    auto p4 = dec(test::read_fixture("tiff/palette4.tif"));
    ASSERT_TRUE(p4 && p4->image.palette);
    // Four index bits give 2^4 = 16 palette entries.
    EXPECT_EQ(p4->image.palette->entries(), 16u);
    auto shortmap = dec(test::read_fixture("tiff/palette4_short_map.tif"));
    ASSERT_TRUE(shortmap);
    // A colour map that is too short does not fail the decode: the image stays indexed and simply
    // has no palette.
    EXPECT_EQ(shortmap->image.mode, ImageMode::P8);
    EXPECT_FALSE(shortmap->image.palette.has_value());
}

// ---------------------------------------------------------------------------------------------
// Every prefix: a value or an error, never a crash

class TiffPrefix : public ::testing::TestWithParam<const char*> {};

// Tries each length from 0 up to one byte less than the file, for both the decoder and the
// inspector.
TEST_P(TiffPrefix, EveryPrefixReturns) {
    const Bytes file = test::read_fixture(std::string("tiff/") + GetParam() + ".tif");
    ASSERT_FALSE(file.empty());
    for (std::size_t n = 0; n < file.size(); ++n) {
        // Each prefix gets a buffer of its own with exactly n elements, so a read past the end
        // also leaves the vector and a memory checker can notice it.
        const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        auto d = dec(prefix);
        auto i = tiff::inspect::inspect(prefix);
        // A prefix may decode, for instance when only unneeded trailing bytes are gone, but the
        // image must then be consistent.
        if (d) {
            EXPECT_TRUE(d->image.validate()) << n;
        }
        (void)i;
    }
    // The complete file has to decode, which shows that the prefixes were cut from a good file.
    EXPECT_TRUE(dec(file));
}

INSTANTIATE_TEST_SUITE_P(Files, TiffPrefix,
                         ::testing::Values("gray8_lzw_be", "rgb8_deflate_tiles", "rgb8_packbits_strips",
                                           "rgba8_lzw_pred_tiles_be", "palette2", "gray1_wiz", "f32_deflate_pred_be",
                                           "rgb8_deflate_no_counts", "rgb8_three_pages", "ycbcr_full",
                                           "tc_rgb8_zip_pred_tiles"));

// Single-byte damage anywhere: still a value or an error.
TEST(TiffDamage, EveryByteFlipReturns) {
    // The masks flip the lowest bit, the highest bit and all bits of one byte at a time, each in a
    // fresh copy. The files cover LZW tiles, a 16-bit predictor, a palette and chained
    // directories.
    for (const char* name : {"rgb8_lzw_tiles", "gray16_deflate_pred_be", "palette8", "rgb8_three_pages"}) {
        const Bytes file = test::read_fixture(std::string("tiff/") + name + ".tif");
        for (std::size_t i = 0; i < file.size(); ++i)
            for (std::uint8_t x : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
                Bytes b = file;
                b[i] ^= x;
                auto d = dec(b);
                if (d) {
                    EXPECT_TRUE(d->image.validate()) << name << " " << i;
                }
                (void)tiff::inspect::inspect(b);
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Block decompression

TEST(TiffLzw, ByteExamples) {
    // The first nine bits of 80 00 are 256, the clear code, and the seven bits left are too few
    // for another. The single byte in the next check does not hold even one code.
    EXPECT_EQ(message_of(block(5, {0x80, 0x00}, 1)), "TIFF LZW stream ended before the expected output");
    EXPECT_EQ(message_of(block(5, {0x80}, 1)), "TIFF LZW stream ended before the expected output");
    // Clear, 65, then bits that are never read.
    Bytes clear_a = codes({{256, 9}, {65, 9}});
    clear_a.push_back(0xFF);
    EXPECT_EQ(*block(5, clear_a, 1), Bytes({65}));
    // The table holds no strings yet, so the first code must be a byte value, a clear or an end
    // code; 300 is none of these.
    EXPECT_EQ(message_of(block(5, codes({{300, 9}, {65, 9}}), 1)), "TIFF LZW stream starts with an invalid code");
    // A leading clear code is not required.
    EXPECT_EQ(*block(5, codes({{65, 9}, {66, 9}}), 2), Bytes({65, 66}));
    // 258 is the entry that this very code completes: the previous string plus its own first byte,
    // here 65 65. Together with the first 65 that makes three bytes.
    EXPECT_EQ(*block(5, codes({{65, 9}, {258, 9}}), 3), Bytes({65, 65, 65}));
    // The same codes with two bytes wanted: the string is cut in the middle and this is no error.
    EXPECT_EQ(*block(5, codes({{65, 9}, {258, 9}}), 2), Bytes({65, 65}));
    // After one literal only 258 may be used ahead of its definition, so 259 is out of reach.
    EXPECT_EQ(message_of(block(5, codes({{65, 9}, {259, 9}}), 3)), "TIFF LZW code exceeds the current dictionary");
    // The end code is an error only because output is still owed; here one byte of two has been
    // written.
    EXPECT_EQ(message_of(block(5, codes({{65, 9}, {257, 9}}), 2)), "TIFF LZW end code preceded the expected output");
    EXPECT_EQ(message_of(block(5, codes({{256, 9}, {257, 9}}), 2)), "TIFF LZW end code preceded the expected output");
    // A clear code in the middle resets the dictionary: 258 after it is "exceeds" again.
    EXPECT_EQ(*block(5, codes({{65, 9}, {66, 9}, {256, 9}, {67, 9}, {258, 9}}), 5), Bytes({65, 66, 67, 67, 67}));
    EXPECT_EQ(message_of(block(5, codes({{65, 9}, {66, 9}, {256, 9}, {67, 9}, {259, 9}}), 6)),
              "TIFF LZW code exceeds the current dictionary");
}

// 254 nine-bit codes add entries 258..510; the next code is then read with 10 bits.
TEST(TiffLzw, WidthGrowsAfterEntry510) {
    // The first code adds no entry, so 254 codes add 253, numbered 258 to 510. The width grows one
    // entry early, before 511 is assigned.
    std::vector<std::pair<unsigned, unsigned>> cs(254, {65, 9});
    cs.push_back({66, 10});
    Bytes want(254, 65);
    want.push_back(66);
    EXPECT_EQ(*block(5, codes(cs), 255), want);
    // Written with nine bits, the last code is still read with ten: 66 and one padding bit give 66
    // * 2 = 132, so the final byte differs.
    cs.back() = {66, 9};
    EXPECT_NE(block(5, codes(cs), 255).value_or(Bytes{}), want);
}

TEST(TiffPackBits, ByteExamples) {
    // 0xFE is -2 as a signed byte and repeats the next byte 1 + 2 = 3 times. The next check wants
    // two bytes, and the run is cut there.
    EXPECT_EQ(*block(32773, {0xFE, 0x41}, 3), Bytes({0x41, 0x41, 0x41}));
    EXPECT_EQ(*block(32773, {0xFE, 0x41}, 2), Bytes({0x41, 0x41}));
    // 0x02 announces three literal bytes but only two follow. 0xFF in the next check announces a
    // run of two without the byte to repeat.
    EXPECT_EQ(message_of(block(32773, {0x02, 0x41, 0x42}, 3)), "TIFF PackBits literal packet is truncated");
    EXPECT_EQ(message_of(block(32773, {0xFF}, 2)), "TIFF PackBits repeat packet is truncated");
    // 0x80 is a no-op with no data byte. The 0x00 after it starts a literal packet of one byte.
    EXPECT_EQ(*block(32773, {0x80, 0x00, 0x41}, 1), Bytes({0x41}));
    EXPECT_EQ(*block(32773, {0x01, 0x41, 0x42, 0x7F}, 1), Bytes({0x41}));  // rest never read
    EXPECT_EQ(message_of(block(32773, {0x00, 0x41}, 2)), "TIFF PackBits stream ended before the expected output");
}

TEST(TiffDeflate, ShortAndLongStreams) {
    // Unlike LZW and PackBits, a Deflate stream that ends early returns what it held, two bytes of
    // four. Too much output is cut to the wanted size. Methods 8 and 32946 both select Deflate.
    EXPECT_EQ(*block(8, zlib_of({1, 2}), 4), Bytes({1, 2}));
    EXPECT_EQ(*block(32946, zlib_of({1, 2, 3, 4, 5, 6}), 4), Bytes({1, 2, 3, 4}));
    // The zlib header is valid, but the low three bits of 0xFF select the reserved block type 3.
    auto bad = block(8, {0x78, 0x9C, 0xFF}, 4);
    ASSERT_FALSE(bad);
    // rfind with position 0 tests for a prefix only; the inflater's own wording after it is left
    // open.
    EXPECT_EQ(bad.error().innermost().message.rfind("decode TIFF Deflate stream: ", 0), 0u);
    EXPECT_EQ(message_of(block(7, {1}, 1)), "TIFF compression method is unsupported");
    // Method 1, uncompressed, is refused as well: decode_block handles only packed data.
    EXPECT_EQ(message_of(block(1, {1}, 1)), "TIFF compression method is unsupported");
}

TEST(TiffPredictor, ByteExamples) {
    Bytes rgb = {0x10, 0x20, 0x30, 0x01, 0x01, 0x01};
    // The arguments after the buffer are row bytes, samples per pixel, bits and big-endian. Each
    // sample adds the same channel of the pixel before, so 0x10 + 0x01 = 0x11 in red, not a sum
    // with the neighbouring blue.
    tiff::decode::reverse_horizontal_predictor(rgb, 6, 3, 8, false);
    EXPECT_EQ(rgb, Bytes({0x10, 0x20, 0x30, 0x11, 0x21, 0x31}));
    Bytes be16 = {0x00, 0xFF, 0x00, 0x02};
    // 0x00FF + 0x0002 = 0x0101: the carry must cross into the high byte, which adding byte by byte
    // would lose. The little-endian case below is the same sum.
    tiff::decode::reverse_horizontal_predictor(be16, 4, 1, 16, true);
    EXPECT_EQ(be16, Bytes({0x00, 0xFF, 0x01, 0x01}));
    Bytes le16 = {0xFF, 0x00, 0x02, 0x00};
    tiff::decode::reverse_horizontal_predictor(le16, 4, 1, 16, false);
    EXPECT_EQ(le16, Bytes({0xFF, 0x00, 0x01, 0x01}));
    // 32-bit sums wrap; a trailing partial row is left as it is.
    Bytes be32 = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x05};
    // Rows are 8 bytes long, so the ninth byte belongs to no full row. 0xFFFFFFFF + 2 wraps to 1.
    WorkToken token;
    ASSERT_TRUE(tiff::decode::reverse_horizontal_predictor_with_token(be32, 8, 1, 32, true, &token));
    EXPECT_EQ(be32, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x05}));
    // Long rows restore the same with checkpoints as without.
    Bytes row(5000);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 7);
    // Two copies of two 2,500-byte rows go through both entry points, which must agree.
    Bytes a = row, b = row;
    tiff::decode::reverse_horizontal_predictor(a, 2500, 2, 8, false);
    ASSERT_TRUE(tiff::decode::reverse_horizontal_predictor_with_token(b, 2500, 2, 8, false, &token));
    EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------------------------
// Conversion

Result<types::DecodedImage> convert(std::uint32_t w, std::uint32_t h, tiff::inspect::Layout l, Bytes samples,
                                    bool wiz = false, bool be = false, std::uint8_t index_bits = 8) {
    // Members not set here keep the defaults of ConvertInput, and the conversion runs without a
    // work token.
    tiff::decode::ConvertInput in;
    in.width = w;
    in.height = h;
    in.layout = l;
    in.white_is_zero = wiz;
    in.big_endian = be;
    in.index_bits = index_bits;
    return tiff::decode::convert_pixels_for_token(std::move(in), std::move(samples), nullptr);
}

TEST(TiffConvert, ByteExamples) {
    using L = tiff::inspect::Layout;
    // Four-bit samples scale by 17 to fill a byte: 15 gives 255 and 8 gives 136. With white as
    // zero they become 255 - 255 = 0 and 255 - 136 = 119.
    EXPECT_EQ(convert(2, 1, L::Gray4, {0xF8})->pixels, Bytes({255, 136}));
    EXPECT_EQ(convert(2, 1, L::Gray4, {0xF8}, true)->pixels, Bytes({0, 119}));
    // 0x1B holds the samples 0, 1, 2, 3, and each is multiplied by 85.
    EXPECT_EQ(convert(4, 1, L::Gray2, {0x1B})->pixels, Bytes({0, 85, 170, 255}));
    // Bilevel rows stay packed, eight pixels to a byte. Inversion turns 10111111 into 01000000,
    // including the five bits past the third pixel.
    auto bilevel = convert(3, 1, L::Bilevel, {0xBF}, true);
    EXPECT_EQ(bilevel->pixels, Bytes({0x40}));
    EXPECT_EQ(bilevel->mode, ImageMode::L1);
    EXPECT_TRUE(bilevel->validate());
    // Without inversion the packed byte is kept as stored, unused bits included.
    EXPECT_EQ(convert(3, 1, L::Bilevel, {0xBF})->pixels, Bytes({0xBF}));
    // Multi-byte samples come out in little-endian order, so a big-endian pair is swapped.
    EXPECT_EQ(convert(1, 1, L::Gray16, {0x01, 0x02}, false, true)->pixels, Bytes({0x02, 0x01}));
    // For 16-bit gray the white-is-zero flag leaves the samples as they are; the bytes come back
    // unchanged.
    EXPECT_EQ(convert(1, 1, L::Gray16, {0x01, 0x02}, true, false)->pixels, Bytes({0x01, 0x02}));
    // 3F 80 00 00 is 1.0 as a big-endian float; its bytes are reversed and the value is untouched.
    auto f = convert(1, 1, L::Gray32F, {0x3F, 0x80, 0x00, 0x00}, false, true);
    EXPECT_EQ(f->pixels, Bytes({0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(f->color_type, types::ColorType::L32F);
    EXPECT_EQ(convert(1, 1, L::Gray32I, {1, 2, 3, 4}, false, true)->color_type, types::ColorType::L32I);
    EXPECT_EQ(convert(2, 1, L::Gray8, {0, 200}, true)->pixels, Bytes({255, 55}));
    // Rows start on a byte boundary. Five 2-bit indices take two bytes: D8 gives 3, 1, 2, 0, the
    // first two bits of 00 give the fifth index, and 1F begins the second row.
    EXPECT_EQ(convert(5, 2, L::Palette, {0xD8, 0x00, 0x1F, 0xC0}, false, false, 2)->pixels,
              Bytes({3, 1, 2, 0, 0, 0, 1, 3, 3, 3}));
    // YCbCr: gray stays gray; pure chroma follows the BT.601 weights.
    EXPECT_EQ(convert(2, 1, L::YCbCr, {77, 128, 128, 0, 128, 128})->pixels, Bytes({77, 77, 77, 0, 0, 0}));
    // Cr of 255 is 127 above neutral, so red is 76 + 1.402 * 127 = 254.05, rounded to 254. Green
    // comes to about 0.1 and blue to about -0.2, and both end at 0.
    EXPECT_EQ(convert(1, 1, L::YCbCr, {76, 85, 255})->pixels, Bytes({254, 0, 0}));
}

TEST(TiffConvert, UnpackIndices) {
    // Arguments after the data are width, height and bits. Three 1-bit pixels use only the top of
    // a byte, A0 giving 1, 0, 1, and the next row starts at the next byte.
    EXPECT_EQ(tiff::decode::unpack_indices(Bytes{0xA0, 0x40}, 3, 2, 1), Bytes({1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(tiff::decode::unpack_indices(Bytes{0x12, 0x30}, 3, 1, 4), Bytes({1, 2, 3}));
    EXPECT_EQ(tiff::decode::unpack_indices(Bytes{7, 9}, 2, 1, 8), Bytes({7, 9}));
}

// ---------------------------------------------------------------------------------------------
// Header and directory

TEST(TiffHeader, OrderMagicAndOffset) {
    const auto hdr = [](Bytes b) { return tiff::decode::parse_header(b); };
    auto le = hdr({0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0});
    ASSERT_TRUE(le);
    EXPECT_FALSE(le->big_endian);
    EXPECT_EQ(le->first_ifd, 8u);
    // The magic 42 is accepted in either byte order, but the II marker alone decides how the rest
    // is read.
    auto swapped = hdr({0x49, 0x49, 0x00, 0x2A, 8, 0, 0, 0});
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(swapped->big_endian);
    auto be = hdr({0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0, 9});
    ASSERT_TRUE(be && be->big_endian);
    EXPECT_EQ(be->first_ifd, 9u);
    // Magic 43 in the file's own order is recognised as BigTIFF and gets its own message; in
    // swapped order, as in the check after the loop, it is just invalid magic.
    for (Bytes big : {Bytes{0x49, 0x49, 0x2B, 0x00, 0, 0, 0, 0}, Bytes{0x4D, 0x4D, 0x00, 0x2B, 0, 0, 0, 0}})
        EXPECT_EQ(message_of(hdr(big)), "TIFF BigTIFF directory layout is unsupported");
    EXPECT_EQ(message_of(hdr({0x4D, 0x4D, 0x2B, 0x00, 0, 0, 0, 0})), "TIFF magic is invalid");
    EXPECT_EQ(message_of(hdr({0x49, 0x4D, 0x2A, 0x00})), "TIFF byte-order marker is invalid");

    // `minimum` is the total length the input must reach before this step can succeed, not the
    // number of bytes still lacking.
    struct Short {
        Bytes input;
        std::string message;
        std::uint64_t minimum;
    };
    for (const Short& s : {Short{{0x49}, "TIFF byte-order marker is truncated", 2},
                           Short{{0x49, 0x49, 0x2A}, "TIFF magic is truncated", 4},
                           Short{{0x49, 0x49, 0x2A, 0x00, 1, 2, 3}, "TIFF directory offset is truncated", 8}}) {
        auto r = hdr(s.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CodecErrorKind::NeedMore);
        EXPECT_EQ(r.error().message, s.message);
        EXPECT_EQ(r.error().minimum, s.minimum);
    }
}

TEST(TiffDirectory, EntryCountAndTypes) {
    // 4,097 entries fail on the count; 4,096 pass it and fail later on the missing entries.
    for (std::uint16_t n : {std::uint16_t{4097}, std::uint16_t{4096}}) {
        // Just a header and a little-endian entry count, with no entries behind it.
        Bytes b = {0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
        auto d = tiff::decode::Directory::parse(b, 8, false);
        ASSERT_FALSE(d);
        if (n == 4097) {
            EXPECT_EQ(d.error().message, "TIFF directory contains too many entries");
        } else {
            EXPECT_EQ(d.error().message, "TIFF directory entry is truncated");
            // Directory start 8, plus 2 for the count, plus 12 for the first entry.
            EXPECT_EQ(d.error().minimum, 22u);
        }
    }
    auto count = tiff::decode::Directory::parse(Bytes{0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0, 1}, 8, false);
    EXPECT_EQ(count.error().message, "TIFF directory entry count is truncated");
    EXPECT_EQ(count.error().minimum, 10u);

    // With no blobs the directory begins at 8, which is the offset the wrapper reports.
    auto width_byte = dec(TiffBuilder().field(256, BYTE, {5}).build());
    ASSERT_FALSE(width_byte);
    EXPECT_EQ(flat(width_byte.error()).kind, CodecErrorKind::Dimensions);
    EXPECT_EQ(flat(width_byte.error()).message, "TIFF width has an invalid field type");
    EXPECT_EQ(flat(width_byte.error()).identity, "tiff_ifd");
    EXPECT_EQ(flat(width_byte.error()).offset, 8u);
    // The tile width's type is reported even though this directory has no image width, and the two
    // fields are found although they are not in tag order.
    EXPECT_EQ(message_of(dec(TiffBuilder().field(323, SHORT, {1}).field(322, BYTE, {1}).build())),
              "TIFF tile width has an invalid field type");
    auto comp_ascii = dec(TiffBuilder().field(259, ASCII, {'a', 0}).build());
    EXPECT_EQ(flat(comp_ascii.error()).kind, CodecErrorKind::Malformed);
    EXPECT_EQ(flat(comp_ascii.error()).message, "TIFF tag 259 has unsupported field type 2");

    // A retained tag whose value lies past the end fails the whole decode.
    TiffBuilder far = plain(1, 1, 8, 1, 1, {7});
    // Four LONGs at 100,000 would end at 100,016, and that is the length the error asks for.
    far.raw(40000, LONG, 4, 100000);
    auto r = dec(far.build());
    ASSERT_FALSE(r);
    EXPECT_EQ(flat(r.error()).message, "TIFF directory value is out of bounds");
    EXPECT_EQ(flat(r.error()).minimum, 100016u);
    // Unknown field types are listed but carry no value.
    TiffBuilder odd = plain(1, 1, 8, 1, 1, {7});
    // A type of unknown size gives the count and offset no meaning, so even these maximum values
    // must not cause a bounds error.
    odd.raw(40001, 99, 0xFFFFFFFF, 0xFFFFFFFF);
    auto ok = dec(odd.build());
    ASSERT_TRUE(ok) << message_of(ok);
    EXPECT_TRUE(ok->image.opaque_blocks.empty());
}

TEST(TiffDirectory, ValuesInFileOrder) {
    TiffBuilder b(true);
    // Three SHORTs and two LONGs exceed four bytes and go behind the directory, while the single
    // SHORT stays in its entry. Both ways of storing have to read back alike.
    b.field(258, SHORT, {8, 8, 8}).field(273, LONG, {1, 70000}).field(320, SHORT, {0x1234});
    const Bytes file = b.build();
    auto d = tiff::decode::Directory::parse(file, 8, true);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d->values(258), (std::vector<std::uint64_t>{8, 8, 8}));
    EXPECT_EQ(*d->values(273), (std::vector<std::uint64_t>{1, 70000}));
    EXPECT_EQ(d->one(320), 0x1234u);
    // A missing tag gives no value, which differs from a field with a count of 0; one_or supplies
    // the fallback.
    EXPECT_FALSE(d->values(999));
    EXPECT_EQ(d->one_or(999, 42), 42u);
    // The length covers count, entries and link, but not the out-of-line values.
    EXPECT_EQ(d->byte_length(), 2u + 36 + 4);
}

// ---------------------------------------------------------------------------------------------
// First-directory decode

// Replaces (or with type 0 removes) a field, keeping the entries in tag order.
TiffBuilder set(TiffBuilder b, std::uint16_t tag, std::uint16_t type, const std::vector<std::uint64_t>& values) {
    // The builder is taken by value, so the caller's copy stays as it was and calls can be nested
    // to change several fields.
    std::erase_if(b.fields, [&](const auto& f) { return f.tag == tag; });
    // An empty value list with a real type still adds the field, with a count of 0. That is how
    // tests tell an empty field from a missing one.
    if (type != 0) b.field(tag, type, values);
    std::stable_sort(b.fields.begin(), b.fields.end(), [](const auto& x, const auto& y) { return x.tag < y.tag; });
    return b;
}

TEST(TiffDecode, DriverChecks) {
    struct Case {
        const char* id;
        TiffBuilder file;
        CodecErrorKind kind;
        std::string message;
    };
    // A valid 2 by 2 gray image. Cases built on it change one or two fields, so that the change is
    // what fails.
    const TiffBuilder base = plain(2, 2, 8, 1, 1, {1, 2, 3, 4});
    // The bomb case claims 16384 * 10923 = 178,962,432 pixels with one byte of data and must fail
    // on the size, not on the missing data. 300 bits do not fit in a byte, and three strip offsets
    // are more than two rows can use.
    const std::vector<Case> cases = {
        {"strip_rational", set(base, 273, RATIONAL, {8, 1}), CodecErrorKind::Malformed,
         "TIFF tag 273 has an unsupported field type"},
        {"rows_ascii", set(base, 278, ASCII, {'1', 0}), CodecErrorKind::Malformed,
         "TIFF tag 278 has an unsupported field type"},
        {"no_width", set(base, 256, 0, {}), CodecErrorKind::Malformed, "TIFF width is missing"},
        {"no_height", set(base, 257, 0, {}), CodecErrorKind::Malformed, "TIFF height is missing"},
        {"zero_height", set(base, 257, LONG, {0}), CodecErrorKind::Malformed, "TIFF dimensions must be nonzero"},
        {"bomb", plain(16384, 10923, 8, 1, 1, {0}), CodecErrorKind::Dimensions,
         "TIFF dimensions exceed Zarvel's decompression-bomb limit"},
        {"bits_mixed", set(plain(1, 1, 8, 3, 2, {1, 2, 3}), 258, SHORT, {8, 8, 16}), CodecErrorKind::Malformed,
         "TIFF bits-per-sample values are invalid"},
        {"bits_empty", set(base, 258, SHORT, {}), CodecErrorKind::Malformed, "TIFF bits-per-sample values are invalid"},
        {"bits_300", set(base, 258, SHORT, {300}), CodecErrorKind::Malformed,
         "TIFF bit depth exceeds format limits: out of range integral type conversion attempted"},
        {"rows_zero", set(base, 278, SHORT, {0}), CodecErrorKind::Dimensions, "TIFF rows per strip must be nonzero"},
        {"predictor_3", set(base, 317, SHORT, {3}), CodecErrorKind::Malformed,
         "TIFF sample, strip, planar, or predictor fields are invalid"},
        {"planar_2", set(base, 284, SHORT, {2}), CodecErrorKind::Malformed,
         "TIFF sample, strip, planar, or predictor fields are invalid"},
        {"samples_0", set(base, 277, SHORT, {0}), CodecErrorKind::Malformed,
         "TIFF sample, strip, planar, or predictor fields are invalid"},
        {"la_photometric_2", set(plain(1, 1, 8, 2, 2, {1, 2}), 262, SHORT, {2}), CodecErrorKind::Malformed,
         "unsupported TIFF photometric/sample layout"},
        {"gray32_format_4", set(plain(1, 1, 32, 1, 1, {0, 0, 0, 0}), 339, SHORT, {4}), CodecErrorKind::Malformed,
         "unsupported TIFF sample format"},
        {"palette_no_map", set(base, 262, SHORT, {3}), CodecErrorKind::Malformed, "indexed TIFF contains no color map"},
        {"no_strips", set(base, 273, 0, {}), CodecErrorKind::Malformed, "TIFF strip offsets are missing"},
        {"empty_strips", set(base, 273, LONG, {}), CodecErrorKind::Malformed, "TIFF strip offsets are empty"},
        {"too_many_strips", set(base, 273, LONG, {8, 8, 8}), CodecErrorKind::Malformed,
         "TIFF contains more strips than its geometry permits"},
        {"lzw_counts_differ", set(set(base, 259, SHORT, {5}), 279, LONG, {1, 1}), CodecErrorKind::Malformed,
         "TIFF strip offset and byte-count lengths differ"},
        {"jpeg_strip", set(base, 259, SHORT, {7}), CodecErrorKind::Malformed, "TIFF compression method is unsupported"},
    };
    for (const Case& c : cases) {
        auto r = dec(c.file.build());
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(flat(r.error()).kind, c.kind) << c.id;
        EXPECT_EQ(flat(r.error()).message, c.message) << c.id;
        // The unsupported compression shows up only when the strip is decoded, so that error alone
        // carries a strip label. The others concern the directory fields and arrive without a
        // wrapper, for which flat() leaves the identity empty.
        EXPECT_EQ(flat(r.error()).identity, std::string(c.id) == "jpeg_strip" ? "tiff_strip" : "") << c.id;
    }
}

TEST(TiffDecode, BilevelWhenBitsAbsentAndConsumedCount) {
    TiffBuilder b;
    // Without a bits-per-sample field the depth is one bit, so each 3-pixel row takes one byte.
    const std::uint32_t at = b.blob({0xA0, 0x40});
    b.field(256, SHORT, {3}).field(257, SHORT, {2}).field(273, LONG, {at}).field(262, SHORT, {1});
    // Adds unknown tags 60000 to 60005 until there are ten entries; each is expected back as an
    // opaque block.
    for (std::uint16_t t = 60000; b.fields.size() < 10; ++t) b.field(t, SHORT, {1});
    Bytes file = b.build();
    // Trailing bytes must not count as consumed.
    file.resize(file.size() + 1000, 0);
    auto r = dec(file);
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(r->image.mode, ImageMode::L1);
    EXPECT_EQ(r->image.pixels, Bytes({0xA0, 0x40}));
    EXPECT_EQ(b.ifd_offset(), 10u);
    // The directory starts at 10 behind two bytes of pixels, and its ten entries take 120 bytes,
    // so the image ends at 136 despite the longer file.
    EXPECT_EQ(r->consumed, 10u + 2 + 120 + 4);
    EXPECT_EQ(r->image.opaque_blocks.size(), 6u);
}

TEST(TiffDecode, UncompressedStripsUseExpectedSizes) {
    // Wrong byte counts change nothing for uncompressed strips.
    TiffBuilder b = plain(2, 2, 8, 1, 1, {1, 2, 3, 4});
    // Claims one byte for a strip that needs four. The size then has to come from width, rows and
    // sample size.
    b.fields.back() = {279, LONG, 1, {1, 0, 0, 0}};
    auto r = dec(b.build());
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(r->image.pixels, Bytes({1, 2, 3, 4}));
    // A strip whose rows run past the end of the file.
    TiffBuilder past = set(plain(2, 2, 8, 1, 1, {1, 2, 3, 4}), 273, LONG, {1000});
    auto e = dec(past.build());
    ASSERT_FALSE(e);
    EXPECT_EQ(flat(e.error()).message, "TIFF strip payload is out of bounds");
    EXPECT_EQ(flat(e.error()).kind, CodecErrorKind::NeedMore);
    EXPECT_EQ(flat(e.error()).minimum, 0u);
    EXPECT_EQ(flat(e.error()).identity, "tiff_strip");
    EXPECT_EQ(flat(e.error()).offset, 1000u);
}

TEST(TiffDecode, StripCountsFromOffsetGaps) {
    // Two LZW strips without byte counts: each ends where the next begins; the last at the directory.
    TiffBuilder b;
    // Four nine-bit codes are 36 bits and fill five bytes, so the strips stand at 8 and 13 and the
    // directory at 18.
    const Bytes s0 = codes({{256, 9}, {1, 9}, {2, 9}, {257, 9}});
    const Bytes s1 = codes({{256, 9}, {3, 9}, {4, 9}, {257, 9}});
    const std::uint32_t a0 = b.blob(s0), a1 = b.blob(s1);
    b.field(256, SHORT, {2}).field(257, SHORT, {2}).field(258, SHORT, {8}).field(259, SHORT, {5});
    // One row per strip and no byte-count field, so the lengths must be worked out from the
    // offsets.
    b.field(273, LONG, {a0, a1}).field(278, SHORT, {1});
    auto r = dec(b.build());
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(r->image.pixels, Bytes({1, 2, 3, 4}));

    // With offsets 100 and 50 the gap between neighbours would be negative, so no length can be
    // derived.
    EXPECT_EQ(message_of(dec(set(b, 273, LONG, {100, 50}).build())), "TIFF strip offsets are not monotonic");
}

TEST(TiffDecode, MissingStripsAreZero) {
    // Three rows at one per strip need three strips, but only offsets 8 and 10 are given. The row
    // without a strip stays zero.
    auto r = dec(set(set(plain(2, 3, 8, 1, 1, {1, 2, 3, 4}), 273, LONG, {8, 10}), 278, SHORT, {1}).build());
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(r->image.pixels, Bytes({1, 2, 3, 4, 0, 0}));
}

TiffBuilder tiled(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th, std::uint16_t compression,
                  const std::vector<Bytes>& tiles) {
    TiffBuilder b;
    std::vector<std::uint64_t> offs, counts;
    for (const Bytes& t : tiles) {
        // Offsets and counts are gathered in the order of the tiles, so entry i of both fields
        // describes the same tile.
        offs.push_back(b.blob(t));
        counts.push_back(t.size());
    }
    b.field(256, LONG, {w}).field(257, LONG, {h}).field(258, SHORT, {8}).field(259, SHORT, {compression});
    b.field(262, SHORT, {1}).field(322, LONG, {tw}).field(323, LONG, {th}).field(324, LONG, offs);
    // Tests depend on this field order: the byte counts come last, and bits per sample is
    // fields[2].
    b.field(325, LONG, counts);
    return b;
}

TEST(TiffDecode, TileGeometry) {
    // One full 16 by 16 tile covers the 10 by 10 image; what lies outside the image is dropped,
    // leaving 100 bytes.
    const Bytes t(16 * 16, 9);
    auto one = dec(tiled(10, 10, 16, 16, 1, {t}).build());
    ASSERT_TRUE(one) << message_of(one);
    EXPECT_EQ(one->image.pixels, Bytes(100, 9));
    EXPECT_EQ(message_of(dec(tiled(10, 10, 16, 16, 1, {t, t}).build())),
              "TIFF tile offset count does not match its geometry");
    auto zero = dec(tiled(10, 10, 0, 16, 1, {t}).build());
    EXPECT_EQ(flat(zero.error()).kind, CodecErrorKind::Dimensions);
    EXPECT_EQ(flat(zero.error()).message, "TIFF tile dimensions must be nonzero");
    TiffBuilder no_counts = tiled(10, 10, 16, 16, 1, {t});
    // Drops the byte counts, which tiles require, whereas strips can do without them.
    no_counts.fields.pop_back();
    EXPECT_EQ(message_of(dec(no_counts.build())), "TIFF tile byte counts are missing");
    TiffBuilder lzw_counts = tiled(10, 10, 16, 16, 5, {t});
    // Count and value are emptied together, so the field is present but holds no entries.
    lzw_counts.fields.back().count = 0;
    lzw_counts.fields.back().value.clear();
    EXPECT_EQ(message_of(dec(lzw_counts.build())), "TIFF tile offset and byte-count lengths differ");
    TiffBuilder bilevel = tiled(10, 10, 16, 16, 1, {t});
    // Sets the depth to one bit, which strips accept and tiles do not.
    bilevel.fields[2] = {258, SHORT, 1, {1, 0}};
    EXPECT_EQ(message_of(dec(bilevel.build())), "TIFF tile sample width is invalid");
    // A tile past the end of the file.
    TiffBuilder past = tiled(10, 10, 16, 16, 1, {Bytes(10, 1)});
    auto e = dec(past.build());
    ASSERT_FALSE(e);
    EXPECT_EQ(flat(e.error()).message, "TIFF tile payload is out of bounds");
    EXPECT_EQ(flat(e.error()).identity, "tiff_tile");
    EXPECT_EQ(flat(e.error()).offset, 8u);
}

// ---------------------------------------------------------------------------------------------
// Faults the decoder mends

// A Deflate tile that ends early fills the rows it holds; the rest of its area stays zero.
TEST(TiffMended, ShortDeflateTileLeavesZeros) {
    Bytes half(16 * 8 + 5, 7);  // 8 full rows and 5 bytes of the ninth
    auto r = dec(tiled(10, 10, 16, 16, 8, {zlib_of(half)}).build());
    ASSERT_TRUE(r) << message_of(r);
    Bytes want(100, 0);
    // Tile rows are 16 bytes apart and image rows 10, so the eight full rows land as ten columns
    // each. The ninth row then has only its first five pixels.
    for (std::size_t y = 0; y < 8; ++y) std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(y * 10), 10, 7);
    std::fill_n(want.begin() + 80, 5, 7);
    EXPECT_EQ(r->image.pixels, want);
}

// A Deflate strip that ends early keeps the later strips in their own rows.
TEST(TiffMended, ShortDeflateStripKeepsLaterRowsInPlace) {
    TiffBuilder b;
    const std::uint32_t a0 = b.blob(zlib_of({1, 2, 3})), a1 = b.blob(zlib_of({5, 6, 7, 8}));
    b.field(256, SHORT, {2}).field(257, SHORT, {4}).field(258, SHORT, {8}).field(259, SHORT, {8});
    // The blobs touch each other and the directory follows them, so both lengths are plain
    // differences of offsets.
    b.field(273, LONG, {a0, a1}).field(278, SHORT, {2}).field(279, LONG, {a1 - a0, b.ifd_offset() - a1});
    auto r = dec(b.build());
    ASSERT_TRUE(r) << message_of(r);
    // The first strip holds three of its four bytes. The gap is filled with zero, and the second
    // strip still starts at row 2 rather than moving up by one byte.
    EXPECT_EQ(r->image.pixels, Bytes({1, 2, 3, 0, 5, 6, 7, 8}));
}

TEST(TiffMended, SubsampledYCbCrIsUnsupported) {
    // Leaving the field out is refused like {2, 2}, because TIFF's default for it is 2 by 2
    // subsampling.
    for (std::optional<std::vector<std::uint64_t>> sub :
         {std::optional<std::vector<std::uint64_t>>{}, std::optional<std::vector<std::uint64_t>>{{2, 2}},
          std::optional<std::vector<std::uint64_t>>{{2, 1}}}) {
        // Twelve bytes are enough for four full pixels, so the refusal comes from the subsampling
        // and not from a lack of data.
        TiffBuilder b = plain(2, 2, 8, 3, 6, Bytes(12, 128));
        if (sub) b.field(530, SHORT, *sub);
        auto r = dec(b.build());
        ASSERT_FALSE(r);
        EXPECT_EQ(flat(r.error()).kind, CodecErrorKind::Unsupported);
        EXPECT_EQ(flat(r.error()).message, "TIFF YCbCr chroma subsampling is unsupported");
        // Inspection still reports the layout the file claims.
        EXPECT_EQ(tiff::inspect::inspect(b.build())->mode, ImageMode::Rgb8);
    }
    // Full-resolution chroma converts with the file's own reference range.
    TiffBuilder b = plain(1, 1, 8, 3, 6, {16, 128, 128});
    // The six rationals are black and white levels for Y, Cb and Cr. With luma running from 16 to
    // 235, a Y of 16 is black and gives 0, not 16.
    b.field(530, SHORT, {1, 1}).field(532, RATIONAL, {16, 1, 235, 1, 128, 1, 240, 1, 128, 1, 240, 1});
    auto r = dec(b.build());
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(r->image.pixels, Bytes({0, 0, 0}));
    EXPECT_EQ(r->image.mode, ImageMode::Rgb8);
}

// ---------------------------------------------------------------------------------------------
// Hostile input: bounded time and memory

template <class F>
double seconds(F&& f) {
    // The steady clock does not jump when the system time is changed.
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(TiffHostile, DirectoryLoopsEnd) {
    TiffBuilder self = plain(1, 1, 8, 1, 1, {7});
    // The directory links to itself. The offset is read after plain() has added its blob, so it is
    // the final one.
    self.next_ifd = self.ifd_offset();
    auto a = tiff::inspect::inspect(self.build());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->frame_count, 1u);
    EXPECT_TRUE(a->complete);

    // Second directory unparseable: counted, incomplete.
    TiffBuilder bad = plain(1, 1, 8, 1, 1, {7});
    // The link leads far outside the file. The first image is still described, but the number of
    // frames is left unset instead of being guessed.
    bad.next_ifd = 0xFFFFFF00;
    auto b = tiff::inspect::inspect(bad.build());
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->frame_count.has_value());
    EXPECT_TRUE(b->animated);
    EXPECT_FALSE(b->complete);

    // Directories 12 bytes apart that share one grid of 4,000 entries of an unknown type, each
    // pointing at the next: walked naively that is 4,000 entry reads per directory. The walk
    // stops once the directories together span more than the file.
    const std::uint32_t x = 13u << 16;  // offsets >= 13 << 16 make every entry's type unknown
    // Each directory claims m entries, and k is the length of the chain they form.
    const std::size_t m = 4000, k = 20000;
    Bytes file(x + 2 + 12 * (k + m) + 16, 0);
    const auto put16 = [&](std::size_t at, std::uint32_t v) {
        file[at] = static_cast<std::uint8_t>(v);
        file[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    file[0] = file[1] = 'I';
    put16(2, 42);
    put16(4, x & 0xFFFF);
    put16(6, x >> 16);
    put16(x, m);
    for (std::size_t e = 0; e < k + m; ++e) {
        const std::size_t at = x + 2 + 12 * e;
        // The directory at x + 12 * j has its link at the start of slot m + j, so slot 4000 holds
        // x + 12 and slot 4001 holds x + 24. Slots below m are never a link, and their upper half
        // 0xFFFF is again an unknown type.
        const std::uint32_t next = e >= m ? static_cast<std::uint32_t>(x + 12 * (e - m + 1)) : 0xFFFF0000u;
        put16(at, next & 0xFFFF);
        put16(at + 2, next >> 16);
        put16(at + 10, m);  // the entry count of the directory that starts 12 bytes after this entry
    }
    auto first = tiff::decode::Directory::parse(file, x, false);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->next_ifd, x + 12);
    const auto walk = tiff::inspect::count_directories(file, *first, x);
    EXPECT_FALSE(walk.complete);
    // Each directory spans 2 + 48,000 + 4 = 48,006 bytes and the file has 1,139,986, so the walk
    // may count at most 23 + 1 = 24 directories of the 20,000 in the chain.
    EXPECT_LE(walk.count, file.size() / (2 + 12 * m + 4) + 1);
}

TEST(TiffHostile, HugeTilesAreRefusedBeforeAllocation) {
    // 2^28 by 2^28 is 2^56 bytes, which still fits in 64 bits, so the size limit and not the
    // overflow check has to refuse it.
    auto r = dec(tiled(1, 1, 0x10000000, 0x10000000, 5, {{0x80}}).build());
    ASSERT_FALSE(r);
    EXPECT_EQ(flat(r.error()).kind, CodecErrorKind::Dimensions);
    EXPECT_EQ(flat(r.error()).message, "TIFF tile layout exceeds Zarvel's decompression-bomb limit");
    // The tile's area just fits in 64 bits, but four bytes per pixel overflow it. That must be
    // noticed before the product is compared with any limit.
    TiffBuilder rgba = tiled(1, 1, 0xFFFFFFFF, 0xFFFFFFFF, 5, {{0x80}});
    rgba = set(set(set(rgba, 258, SHORT, {8, 8, 8, 8}), 277, SHORT, {4}), 262, SHORT, {2});
    EXPECT_EQ(message_of(dec(rgba.build())), "TIFF tile byte size overflows");
    // A thin image with tall tiles decodes its one tile and no more.
    auto thin = dec(tiled(3, 1, 16, 4096, 1, {Bytes(16 * 4096, 5)}).build());
    ASSERT_TRUE(thin) << message_of(thin);
    EXPECT_EQ(thin->image.pixels, Bytes(3, 5));
}

// Many strips sharing one block of no-op PackBits packets would each read the whole block.
TEST(TiffHostile, SharedCompressedBlocksAreBounded) {
    TiffBuilder b;
    Bytes noops(200000, 0x80);
    noops[199998] = 0x00;  // ends with a one-byte literal, so every strip decodes
    noops[199999] = 0x07;
    const std::uint32_t at = b.blob(noops);
    const std::uint32_t rows = 50000;
    b.field(256, SHORT, {1}).field(257, LONG, {rows}).field(258, SHORT, {8}).field(259, SHORT, {32773});
    // All 50,000 strips name the same offset and the same 200,000 bytes, though each yields just
    // one pixel.
    b.field(273, LONG, std::vector<std::uint64_t>(rows, at)).field(278, SHORT, {1});
    b.field(279, LONG, std::vector<std::uint64_t>(rows, 200000));
    // The result needs a starting value because it is assigned inside the timed lambda. Its
    // message differs from the expected one, so it cannot pass for the real outcome.
    Result<codecs::DecodeOutcome> r = std::unexpected(CodecError::cancelled());
    // Reading the block once per strip is 10^10 byte steps (minutes); the bound leaves room
    // for a loaded sanitizer build.
    const double t = seconds([&] { r = dec(b.build()); });
    EXPECT_LT(t, 30.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(flat(r.error()).message, "TIFF compressed blocks repeat more data than the file and image hold");
    EXPECT_EQ(flat(r.error()).identity, "tiff_strip");
}

// Entries that all point at one large value would copy it once per entry.
TEST(TiffHostile, RepeatedRetainedValuesAreBounded) {
    TiffBuilder b = plain(1, 1, 8, 1, 1, {7});
    const std::uint32_t at = b.blob(Bytes(100000, 1));
    // 100 entries of 100,000 bytes would retain 10,000,000 bytes from a file of 101,299. raw() is
    // needed here because field() would store a separate copy for each entry.
    for (std::uint16_t t = 50000; t < 50100; ++t) b.raw(t, BYTE, 100000, at);
    auto r = dec(b.build());
    ASSERT_FALSE(r);
    EXPECT_EQ(flat(r.error()).message, "TIFF directory values repeat more bytes than the file holds");
    EXPECT_EQ(flat(r.error()).identity, "tiff_ifd");
}

// ---------------------------------------------------------------------------------------------
// Inspection

TEST(TiffInspect, LayoutAndErrors) {
    TiffBuilder rgba = plain(1, 1, 8, 4, 2, {1, 2, 3, 4}, true);
    // Extra-samples value 2 marks the fourth channel as unassociated alpha.
    rgba.field(338, SHORT, {2});
    auto a = tiff::inspect::inspect(rgba.build());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->mode, ImageMode::Rgba8);
    EXPECT_EQ(a->source.transparency_kind, types::TransparencyKind::UnassociatedAlpha);
    EXPECT_EQ(a->source.byte_order, types::ByteOrder::BigEndian);
    EXPECT_EQ(a->format, types::ImageFormat::Tiff);

    // Inspection words this error differently from the decoder, so the two messages are tested
    // separately.
    TiffBuilder mixed = set(plain(1, 1, 8, 3, 2, {1, 2, 3}), 258, SHORT, {8, 8, 16});
    EXPECT_EQ(message_of(tiff::inspect::inspect(mixed.build())), "invalid TIFF bits-per-sample values");

    TiffBuilder jpeg = plain(1, 1, 8, 1, 1, {1});
    jpeg.field(259, SHORT, {7});
    EXPECT_EQ(message_of(tiff::inspect::inspect(jpeg.build())), "unsupported TIFF compression tag");
    TiffBuilder no_tile_size = plain(1, 1, 8, 1, 1, {1});
    // A tile byte-count field alone is enough for the file to be treated as tiled, after which the
    // tile size is required.
    no_tile_size.field(325, LONG, {1});
    auto nts = tiff::inspect::inspect(no_tile_size.build());
    EXPECT_EQ(nts.error().kind, CodecErrorKind::Dimensions);
    EXPECT_EQ(nts.error().message, "TIFF tile dimensions are missing");
    TiffBuilder no_strips;
    no_strips.field(256, SHORT, {1}).field(257, SHORT, {1});
    EXPECT_EQ(message_of(tiff::inspect::inspect(no_strips.build())), "TIFF strip offsets are missing");
    TiffBuilder empty = plain(1, 1, 8, 1, 1, {1});
    // The strip fields of plain() are still there, but the empty tile offset field is the one that
    // gets reported.
    empty.field(324, LONG, {});
    EXPECT_EQ(message_of(tiff::inspect::inspect(empty.build())), "TIFF strip or tile offsets are empty");
    auto big = tiff::inspect::inspect(plain(16384, 10923, 8, 1, 1, {0}).build());
    EXPECT_EQ(big.error().kind, CodecErrorKind::Dimensions);
    // One row less, 178,946,048 pixels, passes, so the limit lies between the two heights. One
    // byte of pixel data is enough because inspection does not read the strip.
    EXPECT_TRUE(tiff::inspect::inspect(plain(16384, 10922, 8, 1, 1, {0}).build()));
    auto ifd = tiff::inspect::inspect(Bytes{0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0, 1});
    EXPECT_EQ(flat(ifd.error()).identity, "tiff_ifd");
    EXPECT_EQ(flat(ifd.error()).message, "TIFF directory entry count is truncated");
}

TEST(TiffInspect, LayoutTable) {
    using tiff::inspect::layout_and_palette;
    const std::optional<std::vector<std::uint64_t>> none;
    struct Case {
        std::uint64_t photometric, samples, bits, format;
        ImageMode mode;
    };
    // YCbCr, photometric 6, maps to RGB because the decoder converts it. For 32-bit gray the
    // sample format decides between integer (2) and float (3).
    for (const Case& c : {Case{0, 1, 1, 1, ImageMode::L1}, Case{1, 1, 2, 1, ImageMode::L8},
                          Case{1, 1, 4, 1, ImageMode::L8}, Case{0, 1, 8, 1, ImageMode::L8},
                          Case{1, 1, 16, 1, ImageMode::L16}, Case{1, 1, 32, 2, ImageMode::I32},
                          Case{1, 1, 32, 3, ImageMode::F32}, Case{1, 2, 8, 1, ImageMode::La8},
                          Case{2, 3, 8, 1, ImageMode::Rgb8}, Case{6, 3, 8, 1, ImageMode::Rgb8},
                          Case{2, 4, 8, 1, ImageMode::Rgba8}, Case{5, 4, 8, 1, ImageMode::Cmyk8}}) {
        auto r = layout_and_palette(c.photometric, c.samples, c.bits, c.format, none);
        ASSERT_TRUE(r) << c.photometric << " " << c.samples << " " << c.bits;
        EXPECT_EQ(tiff::inspect::layout_mode(r->layout), c.mode);
        EXPECT_EQ(r->white_is_zero, c.photometric == 0);
    }
    // 264 is 256 + 8 and would look like a supported 8 if it were cut to one byte before the
    // check.
    for (std::uint64_t bits : {3u, 264u, 12u})
        EXPECT_EQ(message_of(layout_and_palette(1, 1, bits, 1, none)), "unsupported TIFF photometric/sample layout");
    std::vector<std::uint64_t> map(6);
    // A TIFF map lists all reds, then all greens, then all blues. One index bit means two of each,
    // and the high byte of every 16-bit value is kept, so 0x78FF gives 0x78. The palette is
    // regrouped per entry: 00 12 56, then FF 34 78.
    map = {0x0000, 0xFF00, 0x1200, 0x3400, 0x5600, 0x78FF};
    auto pal = layout_and_palette(3, 1, 1, 1, map);
    ASSERT_TRUE(pal && pal->palette);
    EXPECT_EQ(pal->palette->rgb, Bytes({0x00, 0x12, 0x56, 0xFF, 0x34, 0x78}));
    EXPECT_EQ(pal->index_bits, 1);
}

// ---------------------------------------------------------------------------------------------
// Work token

TEST(TiffToken, BudgetAndCancellation) {
    const Bytes file = test::read_fixture("tiff/rgb8_lzw_tiles.tif");
    WorkToken counter;
    ASSERT_TRUE(dec(file, &counter));
    // Measuring the count first keeps the test independent of how many checkpoints this fixture
    // happens to need.
    const std::uint64_t needed = *counter.progress;
    // A budget of exactly the checkpoints passes; one fewer fails with observed = limit + 1.
    auto enough = work_budget_token(needed, types::error::ResourceLimit::DecodeWorkUnits);
    EXPECT_TRUE(dec(file, &*enough));
    auto tight = work_budget_token(needed - 1, types::error::ResourceLimit::DecodeWorkUnits);
    auto r = dec(file, &*tight);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::WorkBudgetExceeded);
    // With a limit of needed - 1, it is the last checkpoint that goes over, so the observed count
    // equals `needed`.
    EXPECT_EQ(r.error().observed, needed);
    WorkToken cancel;
    // Returning true asks for cancellation, here when the callback is passed 3. The result must be
    // Cancelled and not a budget error.
    cancel.callback = std::make_shared<std::function<bool(std::uint64_t)>>([](std::uint64_t n) { return n == 3; });
    auto c = dec(file, &cancel);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, CodecErrorKind::Cancelled);
}

}  // namespace tiff_test

namespace tiff_test {

TEST(TiffMetadataBytes, MeasuresAllButBlockData) {
    // Strip of 4 bytes at 8, directory of 7 entries at 12: everything to the directory's end but the strip.
    const TiffBuilder one = plain(2, 2, 8, 1, 1, {1, 2, 3, 4});
    // The directory ends at 102, and taking off the 4 strip bytes leaves 98.
    EXPECT_EQ(*tiff::inspect::metadata_bytes(one.build()), 12u + 2 + 84 + 4 - 4);
    // A strip that ends beyond the directory raises the end.
    TiffBuilder far = set(plain(2, 2, 8, 1, 1, {1, 2, 3, 4}), 279, LONG, {200});
    Bytes file = far.build();
    // The file is lengthened so that the claimed strip lies inside it.
    file.resize(300);
    EXPECT_EQ(*tiff::inspect::metadata_bytes(file), 8u + 200 - 200);
    // Directory chains: loops end the walk; the last directory's end counts.
    TiffBuilder loop = one;
    loop.next_ifd = loop.ifd_offset();
    // A directory that links to itself is measured once, so the result equals that of the unlinked
    // file.
    EXPECT_EQ(*tiff::inspect::metadata_bytes(loop.build()), 98u);
    EXPECT_EQ(message_of(tiff::inspect::metadata_bytes(Bytes{0x49, 0x49, 0x2A, 0x00, 0, 0, 0, 0})),
              "TIFF contains no image directory");
    // Offset 9 is exactly the end of this 9-byte input, so not even the entry count can be read.
    auto bad = tiff::inspect::metadata_bytes(Bytes{0x49, 0x49, 0x2A, 0x00, 9, 0, 0, 0, 0});
    EXPECT_EQ(flat(bad.error()).identity, "tiff_ifd");
    EXPECT_EQ(flat(bad.error()).offset, 9u);
}

}  // namespace tiff_test

namespace tiff_test {

// Checkpoints: one at entry, one after the header, one per strip, then the block's own
// (one per 1,024-byte piece of a raw copy; one per LZW code), none for layouts kept as stored.
TEST(TiffToken, CheckpointCounts) {
    // Decodes with a fresh token each time, because the count would otherwise carry on from the
    // file before.
    const auto count = [](const Bytes& file) {
        WorkToken t;
        EXPECT_TRUE(dec(file, &t));
        return *t.progress;
    };
    // Entry, header and strip make three; the 4-byte copy is a single piece and adds the fourth.
    EXPECT_EQ(count(plain(2, 2, 8, 1, 1, {1, 2, 3, 4}).build()), 4u);
    TiffBuilder lzw = plain(2, 1, 8, 1, 1, codes({{256, 9}, {1, 9}, {2, 9}}));
    // Entry, header and strip, plus one for each of the three codes, the clear code included.
    EXPECT_EQ(count(set(lzw, 259, SHORT, {5}).build()), 6u);
    // WhiteIsZero inversion of 2,048 bytes adds two checkpoints.
    EXPECT_EQ(count(plain(2048, 1, 8, 1, 0, Bytes(2048, 1)).build()), 1u + 1 + 1 + 2 + 2);
}

}  // namespace tiff_test
