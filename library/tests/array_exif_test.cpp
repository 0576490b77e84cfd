// Array import layouts and the EXIF orientation rewrite, read back through the codec
// library's own TIFF directory parser.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codecs/tiff/ifd.hpp"
#include "image/image.hpp"
#include "ops/array.hpp"
#include "ops/exif.hpp"

namespace array_exif_test {

using namespace zarvel;
using Bytes = std::vector<std::uint8_t>;
namespace tiff = tarnwick::codecs::tiff::decode;

// Tests that array descriptions become images of the right mode, size and sample values, and that
// removing the EXIF orientation entry keeps the rest of the block readable. The import tests go
// through this helper or call its two steps themselves: resolve the layout, then apply it to the
// bytes. The EXIF tests build TIFF blocks by hand with Writer, most of them through exif_block,
// run the rewrite, and read the result back with parse and value_of. Since the parser is separate
// from the rewriter, a wrongly moved offset shows up as a changed value.
Result<image::Image> from_array(std::vector<std::uint64_t> shape, std::string_view typestr, const Bytes& data,
                                std::optional<std::string_view> mode = std::nullopt) {
    const auto layout = ZV_TRY(ops::array::resolve_array_layout(shape, typestr, mode));
    return ops::array::from_resolved_array_interface(layout, data);
}

// Dereferences the result unchecked, so the caller must pass a raw mode the image can be written
// in.
Bytes raw_of(const image::Image& im, std::string_view rawmode) { return *im.tobytes_formatted(rawmode); }

TEST(ArrayImport, LayoutsFromShapeAndType) {
    struct Case {
        std::vector<std::uint64_t> shape;
        const char* typestr;
        const char* mode;
        std::uint32_t w, h;
    };
    // Shapes are row-major, so {4, 5} means height 4 and width 5, and a one-dimensional {4}
    // becomes a column one pixel wide.
    for (const Case& c : {Case{{4, 5}, "|u1", "L", 5, 4}, Case{{4}, "|u1", "L", 1, 4},
                          Case{{4, 5, 3}, "|u1", "RGB", 5, 4}, Case{{4, 5, 2}, "|u1", "LA", 5, 4},
                          Case{{2, 3, 4}, "|u1", "RGBA", 3, 2}, Case{{1, 3}, "<u2", "I;16", 3, 1},
                          Case{{1, 3}, ">u2", "I;16B", 3, 1}, Case{{2, 2}, "<f8", "F", 2, 2}}) {
        const auto l = ops::array::resolve_array_layout(c.shape, c.typestr, std::nullopt);
        ASSERT_TRUE(l) << c.typestr;
        // Eight bytes per pixel is enough for the widest case, <f8; the other cases get surplus
        // bytes, which the import accepts.
        const Bytes data(std::size_t{c.w} * c.h * 8, 0);
        const auto im = ops::array::from_resolved_array_interface(*l, data);
        ASSERT_TRUE(im) << c.typestr << " " << im.error().message();
        EXPECT_EQ(*im->mode(), c.mode);
        EXPECT_EQ(*im->size(), (image::Size{c.w, c.h}));
    }
    struct Bad {
        std::vector<std::uint64_t> shape;
        const char* typestr;
        std::optional<std::string_view> mode;
        const char* message;
    };
    // The expected key is (1, 1) followed by the dimensions after the first two, so {4, 5, 5} is
    // reported as (1, 1, 5).
    for (const Bad& b : {Bad{{4, 5, 5}, "|u1", std::nullopt, "Cannot handle this data type: (1, 1, 5), |u1"},
                         Bad{{2, 2, 2, 3}, "|u1", "RGBA", "Cannot handle this data type: (1, 1, 2, 3), |u1"},
                         Bad{{4, 5}, "<c8", std::nullopt, "Cannot handle this data type: (1, 1), <c8"},
                         Bad{{4, 5, 3}, "|u1", "L", "Too many dimensions: 3 > 2."},
                         Bad{{}, "|u1", std::nullopt, "tuple index out of range"},
                         Bad{{1ull << 32, 1}, "|u1", std::nullopt, "signed integer is greater than maximum"}}) {
        const auto l = ops::array::resolve_array_layout(b.shape, b.typestr, b.mode);
        ASSERT_FALSE(l) << b.message;
        EXPECT_EQ(l.error().message(), b.message);
    }
}

TEST(ArrayImport, SampleConversions) {
    // Any nonzero byte counts as true, and pixels pack from the high bit down: 0, 2, 1 gives 011
    // and then padding, 0x60.
    EXPECT_EQ(raw_of(*from_array({1, 3}, "|b1", {0, 2, 1}), "1"), (Bytes{0x60}));
    const auto i32 = [](const image::Image& im) {
        const Bytes b = raw_of(im, "I");
        std::int32_t v;
        std::memcpy(&v, b.data(), 4);
        return v;
    };
    // Signed bytes are taken as unsigned, so 0xFF is 255 here, while the 16-bit types below keep
    // their sign.
    EXPECT_EQ(i32(*from_array({1, 1}, "|i1", {0xFF})), 255);
    EXPECT_EQ(i32(*from_array({1, 1}, "<i2", {0xFF, 0xFF})), -1);
    EXPECT_EQ(i32(*from_array({1, 1}, ">i2", {0xFF, 0x00})), -256);
    // The 32 bits are kept as they are, so the largest unsigned value reads back as -1.
    EXPECT_EQ(i32(*from_array({1, 1}, "<u4", {0xFF, 0xFF, 0xFF, 0xFF})), -1);
    EXPECT_EQ(i32(*from_array({1, 1}, ">u4", {0x01, 0x02, 0x03, 0x04})), 0x01020304);
    double tenth = 0.1;
    Bytes d(8);
    std::memcpy(d.data(), &tenth, 8);
    const Bytes f = raw_of(*from_array({1, 1}, "<f8", d), "F");
    float got;
    std::memcpy(&got, f.data(), 4);
    EXPECT_EQ(got, 0.1f);
    // The copy above used host order, which is <f8 on a little-endian machine; reversing the bytes
    // gives the same number as >f8, so both imports must match.
    std::reverse(d.begin(), d.end());
    EXPECT_EQ(raw_of(*from_array({1, 1}, ">f8", d), "F"), f);
    // One byte short of w x h x 4 fails; one byte more is accepted.
    EXPECT_EQ(from_array({1, 2}, "<u4", Bytes(7)).error().message(), "not enough image data");
    EXPECT_TRUE(from_array({1, 2}, "<u4", Bytes(9)));
    // A bool array supplies one byte per element even though mode "1" packs bits, so four elements
    // need four bytes.
    EXPECT_EQ(from_array({2, 2}, "|b1", Bytes(3)).error().message(), "not enough image data");
    EXPECT_EQ(from_array({2, 2}, "|u1", Bytes(3)).error().message(), "not enough image data");
}

// ---- EXIF ----

struct Writer {
    bool little;
    Bytes b;
    void u16(std::uint32_t v) {
        // Picks the byte by shifting: 0x0102 comes out as 02 01 in little-endian order and 01 02
        // in big-endian order.
        for (int i = 0; i < 2; ++i) b.push_back(static_cast<std::uint8_t>(v >> (little ? 8 * i : 8 * (1 - i))));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (little ? 8 * i : 8 * (3 - i))));
    }
    // Appends one 12-byte directory entry: tag, type, count and a four-byte field holding either
    // the value or an offset to it.
    void entry(std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        // A single SHORT sits in the first two bytes of the value field. Written as a 32-bit
        // number, a big-endian 6 would be 00 00 00 06 and read back as 0.
        if (type == 3 && count == 1) {
            u16(value);
            u16(0);
        } else {
            u32(value);
        }
    }
    // Takes the length explicitly so that NUL terminators inside the literals are written too.
    void text(const char* s, std::size_t n) { b.insert(b.end(), s, s + n); }
};

// IFD 0 (ImageWidth SHORT, Make out of line, Orientation, an EXIF pointer) chained to IFD 1
// (thumbnail offset and length), with the EXIF IFD (DateTime out of line) and the data after.
Bytes exif_block(bool little, std::uint32_t orientation, bool prefix) {
    Writer w{little, {}};
    w.text(little ? "II" : "MM", 2);
    w.u16(42);
    w.u32(8);
    // IFD 0 at 8: 4 entries -> ends at 8 + 2 + 48 + 4 = 62.
    w.u16(4);
    w.entry(256, 3, 1, 640);
    w.entry(271, 2, 12, 62);
    w.entry(274, 3, 1, orientation);
    w.entry(34665, 4, 1, 74);
    // The link to the next directory: the EXIF IFD ends at 92 and its 20-byte date string at 112.
    w.u32(112);  // IFD 1
    w.text("ZarvelCam 1\0", 12);  // 62
    // EXIF IFD at 74: one entry, ends at 74 + 2 + 12 + 4 = 92.
    w.u16(1);
    w.entry(306, 2, 20, 92);
    w.u32(0);
    w.text("2026:12:13 00:00:00\0", 20);  // 92
    // IFD 1 at 112: thumbnail at 142, 5 bytes.
    w.u16(2);
    w.entry(513, 4, 1, 142);
    w.entry(514, 4, 1, 5);
    w.u32(0);
    w.text("THUMB", 5);  // 142
    if (!prefix) return w.b;
    // Stored offsets count from the TIFF header, so the prefix goes on last and does not alter
    // them.
    Bytes out{'E', 'x', 'i', 'f', 0, 0};
    out.insert(out.end(), w.b.begin(), w.b.end());
    return out;
}

// What parse collects from one block, so that the blocks before and after a rewrite can be
// compared piece by piece.
struct Parsed {
    tiff::Directory ifd0, exif, ifd1;
    Bytes thumbnail;
};

// Every directory of the block through the codec's parser, following the pointers.
Parsed parse(std::span<const std::uint8_t> block) {
    // Drops the prefix so that position 0 is the TIFF header, the origin of the stored offsets.
    if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) block = block.subspan(6);
    const auto header = tiff::parse_header(block);
    EXPECT_TRUE(header);
    Parsed p;
    p.ifd0 = *tiff::Directory::parse(block, header->first_ifd, header->big_endian);
    const auto exif_at = p.ifd0.one(34665);
    EXPECT_TRUE(exif_at);
    p.exif = *tiff::Directory::parse(block, static_cast<std::uint32_t>(*exif_at), header->big_endian);
    p.ifd1 = *tiff::Directory::parse(block, p.ifd0.next_ifd, header->big_endian);
    // Tags 513 and 514 in IFD 1 give the thumbnail's offset and length, so a stale offset would
    // copy the wrong bytes.
    const auto at = static_cast<std::size_t>(*p.ifd1.one(513));
    const auto n = static_cast<std::size_t>(*p.ifd1.one(514));
    EXPECT_LE(at + n, block.size());
    p.thumbnail.assign(block.begin() + at, block.begin() + at + n);
    return p;
}

// The retained value bytes of `tag` in a directory.
std::optional<Bytes> value_of(const tiff::Directory& d, std::uint16_t tag) {
    // Keys are the tag's two bytes in file order: 271 is 0x010F, so 01 0F in a big-endian block
    // and 0F 01 in a little-endian one.
    const Bytes key = d.big_endian ? Bytes{static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)}
                                   : Bytes{static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8)};
    // The parser may keep a value in either of two lists, so both are searched before the tag is
    // reported absent.
    for (const auto& b : d.opaque_blocks)
        if (b.key == key) return b.data;
    for (const auto& b : d.metadata)
        if (b.name == key) return b.payload;
    return std::nullopt;
}

TEST(ExifTranspose, OrientationLookup) {
    // Indexed by the orientation value. Upright (1) and the out-of-range 0 and 9 must give no
    // operation.
    const char* names[] = {nullptr, nullptr, "FLIP_LEFT_RIGHT", "ROTATE_180", "FLIP_TOP_BOTTOM",
                           "TRANSPOSE", "ROTATE_270", "TRANSVERSE", "ROTATE_90", nullptr};
    for (std::uint32_t o = 0; o < 10; ++o) {
        for (const bool little : {true, false}) {
            // Even orientations carry the Exif prefix and odd ones do not, so both forms are
            // covered.
            const auto m = ops::exif::orientation_transpose(exif_block(little, o, o % 2 == 0));
            if (names[o] == nullptr) EXPECT_FALSE(m) << o;
            else EXPECT_EQ(m, names[o]) << o;
        }
    }
    // Seven bytes, one short of the eight-byte TIFF header.
    EXPECT_FALSE(ops::exif::orientation_transpose(Bytes{'I', 'I', 42, 0, 8, 0, 0}));
    // The magic number is in the wrong byte order: read as little-endian, 0 and 42 make 10752.
    EXPECT_FALSE(ops::exif::orientation_transpose(Bytes{'I', 'I', 0, 42, 8, 0, 0, 0, 0, 0}));
    Bytes huge_offset = exif_block(true, 6, false);
    // Bytes 4 to 7 hold the first directory's offset, which becomes 0xFF0000FF, far past the end
    // of the block.
    huge_offset[4] = 0xFF;
    huge_offset[7] = 0xFF;
    EXPECT_FALSE(ops::exif::orientation_transpose(huge_offset));
}

TEST(ExifTranspose, RewrittenBlockParsesWithEveryOffsetMoved) {
    for (const bool little : {true, false}) {
        for (const bool prefix : {false, true}) {
            const Bytes before = exif_block(little, 6, prefix);
            const Bytes after = ops::exif::without_orientation(before);
            // Dropping one entry shortens the block by 12 bytes, so data behind it moves down: the
            // EXIF IFD from 74 to 62, the thumbnail from 142 to 130.
            ASSERT_EQ(after.size(), before.size() - 12);
            EXPECT_EQ(std::equal(after.begin(), after.begin() + (prefix ? 6 : 0), before.begin()), true);
            const Parsed a = parse(before), b = parse(after);
            // One entry fewer, no Orientation, ImageWidth widened to LONG with its value.
            ASSERT_EQ(b.ifd0.entries.size(), 3u);
            EXPECT_FALSE(b.ifd0.field_type(274));
            EXPECT_EQ(b.ifd0.field_type(256), 4);
            EXPECT_EQ(b.ifd0.one(256), 640u);
            // Every value reached through an offset reads the same.
            EXPECT_EQ(value_of(b.ifd0, 271), Bytes({'Z', 'a', 'r', 'v', 'e', 'l', 'C', 'a', 'm', ' ', '1', 0}));
            EXPECT_EQ(value_of(b.ifd0, 271), value_of(a.ifd0, 271));
            EXPECT_EQ(value_of(b.exif, 306), value_of(a.exif, 306));
            // Two missing values would also compare equal above, so the value's presence is
            // checked separately.
            EXPECT_TRUE(value_of(b.exif, 306));
            EXPECT_EQ(b.thumbnail, Bytes({'T', 'H', 'U', 'M', 'B'}));
            EXPECT_EQ(b.ifd1.next_ifd, 0u);
            // Our own lookup finds no orientation any more.
            EXPECT_FALSE(ops::exif::orientation_transpose(after));
        }
    }
    // No Orientation: the block is returned as it was.
    Bytes plain = exif_block(true, 6, false);
    // Index 34 is the low tag byte of the third entry, after the 8-byte header, the 2-byte count
    // and two 12-byte entries.
    plain[8 + 2 + 24] = 0x13;  // tag 274 -> 275
    EXPECT_EQ(ops::exif::without_orientation(plain), plain);
}

TEST(ExifTranspose, TruncatedTableKeepsCompleteEntriesAndEndsTheIfd) {
    Bytes cut = exif_block(true, 6, false);
    // The cut falls at byte 51, inside the EXIF pointer entry, so the link to IFD 1 is lost as
    // well.
    cut.resize(8 + 2 + 12 * 3 + 5);  // three whole entries of four, and part of the fourth
    const Bytes out = ops::exif::without_orientation(cut);
    // Header, count, the two complete entries left once Orientation is gone, and a four-byte link:
    // 38 bytes.
    ASSERT_EQ(out.size(), 8u + 2 + 24 + 4);
    EXPECT_EQ(out[8], 2);  // the new count
    // A zero link ends the directory chain, in place of the one that was cut off.
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0));
}

TEST(ExifTranspose, DamagedBlocksAreReadWithinBounds) {
    // Offsets, counts and types flipped at random, and every truncation: the walk stays inside.
    std::mt19937 rng(5);
    for (const bool little : {true, false}) {
        const Bytes good = exif_block(little, 6, true);
        for (std::size_t cut = 0; cut <= good.size(); ++cut) {
            const Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
            (void)ops::exif::orientation_transpose(b);
            // Leaves room for the four-byte end link that can be added to a cut table.
            EXPECT_LE(ops::exif::without_orientation(b).size(), b.size() + 4);
        }
        // These rounds compare no results: they pass if the calls return. The fixed seed repeats
        // the same damage on each run.
        for (int round = 0; round < 3000; ++round) {
            Bytes b = good;
            // Starts at index 6 to keep the Exif prefix intact, so the damage lands in the TIFF
            // data.
            for (int k = 0; k < 4; ++k) b[6 + rng() % (b.size() - 6)] = static_cast<std::uint8_t>(rng());
            (void)ops::exif::orientation_transpose(b);
            (void)ops::exif::without_orientation(b);
        }
    }
}

// Two entries (strip and tile offsets) share one array of offsets: each offset is lowered
// once, so both still point at their data.
TEST(ExifTranspose, SharedOffsetArrayIsLoweredOnce) {
    Writer w{true, {}};
    w.text("II", 2);
    w.u16(42);
    w.u32(8);
    // IFD 0 at 8: 3 entries, ends at 8 + 2 + 36 + 4 = 50.
    w.u16(3);
    w.entry(274, 3, 1, 6);
    // Two LONGs take eight bytes and do not fit in the entry, so this entry and the next both
    // point to the array at 50.
    w.entry(273, 4, 2, 50);
    w.entry(324, 4, 2, 50);
    w.u32(0);
    w.u32(58);  // 50: the two offsets
    w.u32(61);
    w.text("abcdef", 6);  // 58
    const Bytes out = ops::exif::without_orientation(w.b);
    ASSERT_EQ(out.size(), w.b.size() - 12);
    const auto header = tiff::parse_header(out);
    ASSERT_TRUE(header);
    const auto ifd = tiff::Directory::parse(out, header->first_ifd, header->big_endian);
    ASSERT_TRUE(ifd);
    for (const std::uint16_t tag : {273, 324}) {
        const auto at = ifd->values(tag);
        ASSERT_TRUE(at) << tag;
        // Each offset drops by 12 once: 58 to 46 and 61 to 49. Lowering the array again for the
        // second entry would give 34 and 37.
        EXPECT_EQ(*at, (std::vector<std::uint64_t>{46, 49})) << tag;
        EXPECT_EQ(out[(*at)[0]], 'a');
        EXPECT_EQ(out[(*at)[1]], 'd');
    }
}

// A table of 4,000 strip-offset entries, each claiming the whole block as its values: the
// rewrite visits at most as many values as the block has bytes, and the block stays whole.
TEST(ExifTranspose, HostileOffsetCountsStayLinear) {
    // Even limited to the block's end, each entry would cover about 548,000 SHORTs, so 4,000
    // entries without a shared limit would mean over two billion visits.
    constexpr std::uint32_t entries = 4000, junk = 1 << 20;
    Writer w{true, {}};
    w.text("II", 2);
    w.u16(42);
    w.u32(8 + junk);
    // Zero filler between the header and the directory, which the entries below claim as their
    // offset array.
    w.b.resize(8 + junk, 0);
    w.u16(entries + 1);
    w.entry(274, 3, 1, 6);
    for (std::uint32_t i = 0; i < entries; ++i) w.entry(273, 3, 0xFFFFFFFFu, 8);
    w.u32(0);
    const Bytes out = ops::exif::without_orientation(w.b);
    ASSERT_EQ(out.size(), w.b.size() - 12);
    // The zeros in the filler point to the start of the block, ahead of the removed entry, so they
    // must not be lowered.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 8 + junk, w.b.begin()));
    EXPECT_FALSE(ops::exif::orientation_transpose(out));
}

TEST(ExifTranspose, UprightImageCarriesTheNewBlock) {
    image::Image im = *image::Image::frombytes_with_data("L", 2, 1, Bytes{1, 2});
    // A reference into the image, so the EXIF block replaced through it is what the calls below
    // see.
    auto& loaded = std::get<image::LoadedData>(im.data_mut());
    loaded.exif = std::make_shared<const Bytes>(exif_block(true, 6, true));
    const auto r = ops::exif::exif_transpose(im);
    // Two layers: the Result reports failure, and the inner value is empty when there was nothing
    // to transpose.
    ASSERT_TRUE(r && *r);
    // Orientation 6 is a quarter turn, so the 2 x 1 image becomes 1 x 2.
    EXPECT_EQ(*(*r)->size(), (image::Size{1, 2}));
    EXPECT_EQ(*(*r)->getexif(), ops::exif::without_orientation(*loaded.exif));
    // Orientation 1 is already upright, so the call succeeds with an empty inner value and makes
    // no new image.
    loaded.exif = std::make_shared<const Bytes>(exif_block(true, 1, true));
    EXPECT_FALSE(*ops::exif::exif_transpose(im));
}

}  // namespace array_exif_test
