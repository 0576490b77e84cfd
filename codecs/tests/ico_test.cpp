// ICO and CUR decoding and inspection: entry choice, PNG and bitmap entries, masks.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "codecs/ico/decode.hpp"
#include "codecs/ico/inspect.hpp"
#include "test_util.hpp"

namespace ico_test {

using namespace tarnwick;
using codecs::error::CodecError;
using codecs::error::CodecErrorKind;
using test::Bytes;
using test::failure;
using test::Failure;
using test::PngBuilder;
using types::ImageMode;

// Stores the low 16 bits of v, low byte first. The parameter is 32 bits wide so callers can pass
// sizes without a cast, and higher bits are dropped silently.
void le16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The shifts of 0, 8, 16 and 24 bits write the low byte first, whatever the byte order of the
// host.
void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A bitmap payload: 40-byte header, palette, then the stored rows as given.
Bytes dib(std::uint32_t width, std::uint32_t height_field, std::uint16_t bits, std::uint32_t colors_used,
          const Bytes& palette, const Bytes& rows, std::uint32_t header_size = 40) {
    // height_field goes in raw and counts colour rows plus mask rows, so a picture 2 high passes
    // 4. header_size changes only the first field: 40 header bytes are written whatever it says,
    // which lets the cursor tests declare a header that disagrees with the payload.
    Bytes b;
    le32(b, header_size);
    le32(b, width);
    le32(b, height_field);
    le16(b, 1);
    le16(b, bits);
    // Four zero fields sit between the bit depth and the palette count. They must stay, or
    // colors_used lands at the wrong offset and the header is no longer 40 bytes.
    for (int i = 0; i < 4; ++i) le32(b, 0);
    le32(b, colors_used);
    le32(b, 0);
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

// One directory record and the payload it points to. w and h are the raw size bytes, where 0
// stands for 256. f4 and f6 are the 16-bit fields at record offsets 4 and 6, which a cursor uses
// as hotspot x and y. Nothing ties w and h to the payload's real size, and some tests rely on
// that.
struct Entry {
    std::uint8_t w, h;
    std::uint16_t f4, f6;
    Bytes payload;
};

Bytes container(std::uint16_t type, const std::vector<Entry>& entries) {
    Bytes out;
    le16(out, 0);
    le16(out, type);
    le16(out, static_cast<std::uint32_t>(entries.size()));
    // Payloads start after the 6-byte header and one 16-byte record per entry, so a lone entry's
    // payload is at 22. That is the offset many tests below expect.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
    for (const Entry& e : entries) {
        out.insert(out.end(), {e.w, e.h, 0, 0});
        le16(out, e.f4);
        le16(out, e.f6);
        le32(out, static_cast<std::uint32_t>(e.payload.size()));
        le32(out, offset);
        offset += static_cast<std::uint32_t>(e.payload.size());
    }
    // Payloads must be appended in directory order with no gaps, because the offsets above were
    // summed on that basis.
    for (const Entry& e : entries) out.insert(out.end(), e.payload.begin(), e.payload.end());
    return out;
}

// Each sample is 0x80, as 8-bit grayscale. Tests tell these images apart by their dimensions, not
// by their pixels.
Bytes png_gray(std::uint32_t w, std::uint32_t h) {
    std::vector<Bytes> rows(h, Bytes(w, 0x80));
    return PngBuilder().ihdr(w, h, 8, 0).idat_rows(rows).iend().out;
}

Result<codecs::DecodeOutcome> dec(const Bytes& b, const codecs::error::WorkToken* t = nullptr) {
    return codecs::ico::decode::decode(b, t);
}


// ---------------------------------------------------------------------------------------------
// Golden fixtures: PNG and bitmap entries of every depth, AND masks, cursors

struct Golden {
    std::string name, file;
    std::uint32_t width, height;
    std::string mode, hx, hy;
};
// GoogleTest finds this by argument lookup and prints the case name in messages instead of a raw
// byte dump of the struct.
void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

// Fields are split on whitespace, so no name or path in the manifest may contain a space. Reading
// ends at the first record that does not parse in full.
std::vector<Golden> golden() {
    std::ifstream f(test::fixture_path("ico/manifest.txt"));
    std::vector<Golden> v;
    Golden g;
    while (f >> g.name >> g.file >> g.width >> g.height >> g.mode >> g.hx >> g.hy) v.push_back(g);
    return v;
}

class IcoGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(IcoGolden, DecodesToExpectedPixelsAndMatchesInspection) {
    const Golden& g = GetParam();
    const Bytes file = test::read_fixture("ico/" + g.file);
    // An ASSERT rather than an EXPECT, so a fixture that reads as empty stops here and is not
    // reported as a decoding failure.
    ASSERT_FALSE(file.empty());
    auto r = dec(file);
    ASSERT_TRUE(r) << r.error().innermost().message;
    EXPECT_FALSE(r->consumed.has_value());
    EXPECT_TRUE(r->diagnostics.empty());
    const auto& img = r->image;
    EXPECT_EQ(img.width, g.width);
    EXPECT_EQ(img.height, g.height);
    EXPECT_EQ(types::debug_name(img.mode), g.mode);
    EXPECT_EQ(img.pixels, test::read_fixture("ico/" + g.name + ".out"));
    EXPECT_TRUE(img.validate());
    std::optional<types::CursorHotspot> hotspot;
    if (g.hx != "-") hotspot = types::CursorHotspot{std::uint16_t(std::stoi(g.hx)), std::uint16_t(std::stoi(g.hy))};
    // Compares optionals: an image without a hotspot must hold none, which is different from a
    // hotspot of 0,0.
    EXPECT_EQ(img.cursor_hotspot, hotspot);

    // Inspection runs on the same bytes and must agree with the decoder on size, mode and hotspot,
    // so a change to one of the two needs the matching change in the other.
    auto info = codecs::ico::inspect::inspect(file);
    ASSERT_TRUE(info) << info.error().innermost().message;
    EXPECT_EQ(info->width, g.width);
    EXPECT_EQ(info->height, g.height);
    EXPECT_EQ(info->mode, img.mode);
    EXPECT_EQ(info->format, types::ImageFormat::Ico);
    EXPECT_EQ(info->frame_count, 1u);
    EXPECT_EQ(info->cursor_hotspot, hotspot);
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores, which
// limits the names the manifest can use.
INSTANTIATE_TEST_SUITE_P(Fixtures, IcoGolden, ::testing::ValuesIn(golden()),
                         [](const auto& i) { return i.param.name; });

class IcoPrefix : public ::testing::TestWithParam<const char*> {};

TEST_P(IcoPrefix, EveryPrefixReturns) {
    const Bytes file = test::read_fixture(std::string("ico/") + GetParam());
    ASSERT_FALSE(file.empty());
    // Stops one byte short of the full file, which would decode. Only decoding has to fail;
    // inspection just has to return. A file added to the list below must have its chosen payload
    // end at the last byte, or a prefix that loses only trailing data would decode and break the
    // test.
    for (std::size_t n = 0; n < file.size(); ++n) {
        const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(dec(prefix)) << n;  // every prefix cuts the chosen payload or the directory
        (void)codecs::ico::inspect::inspect(prefix);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, IcoPrefix,
                         ::testing::Values("icon_bits4.ico", "icon_png_bmp.ico", "cursor_bits24.cur"));

// ---------------------------------------------------------------------------------------------
// Header and directory

TEST(IcoDecode, HeaderErrors) {
    struct Case {
        Bytes data;
        CodecErrorKind kind;
        const char* decode_text;
        const char* inspect_text;
        const char* identity;
        std::uint64_t offset;
    };
    // Offsets name the field at fault: 0 reserved, 2 type, 4 count. The count is little-endian, so
    // the bytes 0, 1 mean 256, which is refused just as 0 is. The last case promises two entries
    // but holds one byte of the directory.
    const Case cases[] = {
        {{0, 0, 1, 0, 1}, CodecErrorKind::NeedMore, "truncated ICO header", "truncated ICO header", "ico_header", 0},
        {{1, 0, 1, 0, 1, 0}, CodecErrorKind::Malformed, "ICO reserved header field is nonzero",
         "invalid ICO reserved header field", "ico_header", 0},
        {{0, 0, 3, 0, 1, 0}, CodecErrorKind::Malformed, "ICO container type is neither icon nor cursor",
         "invalid ICO container type", "ico_header", 2},
        {{0, 0, 1, 0, 0, 0}, CodecErrorKind::Malformed, "ICO directory count is empty or exceeds Zarvel's limit",
         "invalid ICO directory count", "ico_header", 4},
        {{0, 0, 1, 0, 0, 1}, CodecErrorKind::Malformed, "ICO directory count is empty or exceeds Zarvel's limit",
         "invalid ICO directory count", "ico_header", 4},
        {{0, 0, 2, 0, 2, 0, 1}, CodecErrorKind::NeedMore, "truncated ICO directory", "truncated ICO directory",
         "ico_directory", 6},
    };
    for (const Case& c : cases) {
        const Failure d = failure(dec(c.data));
        EXPECT_EQ(d.kind, c.kind) << c.decode_text;
        EXPECT_EQ(d.message, c.decode_text);
        EXPECT_EQ(d.identity, c.identity);
        EXPECT_EQ(d.offset, c.offset);
        // Inspection words some errors differently, so it has its own expected text, while the
        // identity is shared with decoding.
        const Failure i = failure(codecs::ico::inspect::inspect(c.data));
        EXPECT_EQ(i.message, c.inspect_text);
        EXPECT_EQ(i.identity, c.identity);
    }
    // The header plus two records, 6 + 2 * 16 = 38 bytes, is what the caller must supply before
    // trying again.
    EXPECT_EQ(failure(dec({0, 0, 2, 0, 2, 0, 1})).minimum, 38u);
}

TEST(IcoDecode, ChoosesTheLargestAreaFirstOfEquals) {
    struct Case {
        std::uint8_t w0, h0, w1, h1;
        std::uint32_t expected_width;  // entry 0 decodes 3 wide, entry 1 decodes 5 wide
    };
    // Size bytes of 0 count as 256. So 0x16 has area 4096 and ties with 64x64, where the first
    // entry wins, while 65x64 gives 4160 and beats it. Reading 0 literally would pick the wrong
    // entry in the first and third cases.
    for (const Case& c : {Case{32, 32, 0, 0, 5}, Case{48, 48, 48, 48, 3}, Case{0, 16, 64, 64, 3},
                          Case{0, 16, 65, 64, 5}}) {
        // The directory sizes deliberately disagree with the PNGs, which are 3x1 and 5x1, so the
        // decoded width shows which entry was chosen.
        const Bytes file = container(2, {{c.w0, c.h0, 1, 2, png_gray(3, 1)}, {c.w1, c.h1, 3, 4, png_gray(5, 1)}});
        auto r = dec(file);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->image.width, c.expected_width) << int(c.w0) << "x" << int(c.h0);
        // PNG entries of a cursor keep the chosen entry's hotspot.
        const std::uint16_t hx = c.expected_width == 3 ? 1 : 3;
        // The entries carry hotspots 1,2 and 3,4, so y is x + 1 for both.
        EXPECT_EQ(r->image.cursor_hotspot, (types::CursorHotspot{hx, std::uint16_t(hx + 1)}));
        EXPECT_EQ(codecs::ico::inspect::inspect(file)->width, c.expected_width);
    }
}

TEST(IcoDecode, EntryErrors) {
    Bytes file = container(1, {{1, 1, 0, 0, png_gray(1, 1)}});
    Bytes empty_size = file;
    // The size field of the first record: 6 header bytes plus 8 into the record. The offset field
    // patched further down is at 6 + 12 = 18.
    std::fill_n(empty_size.begin() + 14, 4, 0);
    Failure f = failure(dec(empty_size));
    EXPECT_EQ(f.message, "ICO directory entry has an empty size");
    EXPECT_EQ(f.identity, "ico_entry");
    EXPECT_EQ(f.offset, 14u);
    Bytes empty_offset = file;
    std::fill_n(empty_offset.begin() + 18, 4, 0);
    f = failure(dec(empty_offset));
    EXPECT_EQ(f.message, "ICO directory entry has an empty offset");
    EXPECT_EQ(f.offset, 18u);
    // A payload cut by the end of the file wants exactly offset + size.
    Bytes cut(file.begin(), file.end() - 5);
    f = failure(dec(cut));
    EXPECT_EQ(f.kind, CodecErrorKind::NeedMore);
    EXPECT_EQ(f.message, "ICO entry payload is out of bounds");
    EXPECT_EQ(f.identity, "ico_entry");
    EXPECT_EQ(f.offset, 22u);
    EXPECT_EQ(f.minimum, file.size());
    // An offset near 2^32 does not wrap.
    Bytes far = file;
    std::fill_n(far.begin() + 18, 4, 0xFF);
    // The expected minimum is summed in 64 bits: the offset 0xFFFFFFFF plus the payload size,
    // which is the file size less the 22 bytes before it.
    EXPECT_EQ(failure(dec(far)).minimum, 0xFFFFFFFFull + (file.size() - 22));
    // A broken embedded PNG is terminal: NeedMore becomes Malformed.
    Bytes png = png_gray(4, 4);
    // The PNG is shortened before container() measures it, so the directory entry is in bounds and
    // the failure comes from the PNG decoder. More input could not help, since the entry's size is
    // fixed.
    png.resize(png.size() - 20);
    f = failure(dec(container(1, {{4, 4, 0, 0, png}})));
    EXPECT_EQ(f.kind, CodecErrorKind::Malformed);
    EXPECT_EQ(f.identity, "ico_png");
    // The offset is where the payload starts in the container, not a position inside the PNG.
    EXPECT_EQ(f.offset, 22u);
    // Trailing bytes are tolerated and reported nowhere.
    file.insert(file.end(), 100, 0xEE);
    auto r = dec(file);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->consumed);
}

// ---------------------------------------------------------------------------------------------
// Icon bitmaps

Result<types::DecodedImage> icon(const Bytes& payload) { return codecs::ico::decode::decode_icon_bitmap(payload, nullptr); }

TEST(IcoBitmap, MaskAndPaletteRules) {
    // 24-bit 1x1: the mask bit decides the alpha.
    for (std::uint8_t bit : {0, 1}) {
        // Pixels are stored blue, green, red, and each row is padded to 4 bytes. The mask row
        // follows, with the leftmost pixel in the top bit, hence the shift by 7. A set bit gives
        // alpha 0 but leaves the colour in place.
        auto r = icon(dib(1, 2, 24, 0, {}, {10, 20, 30, 0, std::uint8_t(bit << 7), 0, 0, 0}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->pixels, (Bytes{30, 20, 10, std::uint8_t(bit ? 0 : 255)}));
        EXPECT_EQ(r->mode, ImageMode::Rgba8);
    }
    // 8-bit index past the palette: black, no error.
    auto black = icon(dib(2, 2, 8, 1, {1, 2, 3, 0}, {0, 7, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(black);
    // Index 0 reads the only palette entry, stored as 1, 2, 3 and returned as 3, 2, 1. Index 7 has
    // no entry and becomes opaque black.
    EXPECT_EQ(black->pixels, (Bytes{3, 2, 1, 255, 0, 0, 0, 255}));
    // 1-bit index past the palette: refused before any output.
    const Failure f = failure(icon(dib(2, 2, 1, 1, {1, 2, 3, 0}, {0x40, 0, 0, 0, 0, 0, 0, 0})));
    // 0x40 is binary 01 followed by zeros, so the second pixel asks for index 1 of a one-entry
    // palette.
    EXPECT_EQ(f.message, "1-bit ICO pixel references a missing palette entry");
    // 0x03 holds indexes 0 and 3, high nibble first. With three entries, 3 is the first index out
    // of range.
    EXPECT_EQ(failure(icon(dib(2, 2, 4, 3, Bytes(12, 0), {0x03, 0, 0, 0, 0, 0, 0, 0}))).message,
              "4-bit ICO pixel references a missing palette entry");
    // Through the container the label and payload offset are added.
    const Failure g = failure(dec(container(1, {{2, 1, 1, 1, dib(2, 2, 1, 1, {1, 2, 3, 0}, {0x40, 0, 0, 0, 0, 0, 0, 0})}})));
    EXPECT_EQ(g.identity, "ico_dib");
    EXPECT_EQ(g.offset, 22u);
    // Colour rows and mask rows are both stored bottom-up.
    auto rows = icon(dib(1, 4, 24, 0, {}, {1, 1, 1, 0, 2, 2, 2, 0, 0, 0, 0, 0, 0x80, 0, 0, 0}));
    ASSERT_TRUE(rows);
    // The first stored colour row, 1,1,1, comes out last. The 0x80 in the second stored mask row
    // makes the top output row transparent, so both flips must agree.
    EXPECT_EQ(rows->pixels, (Bytes{2, 2, 2, 0, 1, 1, 1, 255}));
}

TEST(IcoBitmap, Bounds) {
    struct Case {
        std::uint32_t width, height_field;
        bool ok;
    };
    // The height field is halved rounding down: 3 gives a height of 1 and is accepted, 1 gives 0
    // and is refused, and 32770 gives 16385, one over the limit of 16384 that also applies to the
    // width.
    for (const Case& c : {Case{1, 3, true}, Case{1, 1, false}, Case{1, 32770, false}, Case{0, 2, false},
                          Case{16384, 2, true}, Case{16385, 2, false}, Case{1, 0xFFFFFFFE, false}}) {
        // Rounds the 24-bit row up to a multiple of 4 bytes: width 1 needs 3 and takes 4.
        const std::uint64_t stride = (3 * std::uint64_t{c.width} + 3) & ~3ull;
        const std::uint64_t rows = std::max<std::uint32_t>(c.height_field / 2, 1);
        // Twice the colour size is enough for the mask as well, since a mask row is never longer
        // than a 24-bit colour row. The 1 MiB cap matters for the 0xFFFFFFFE height, which would
        // otherwise ask for about 16 GiB of test data.
        const Bytes data(static_cast<std::size_t>(std::min<std::uint64_t>(2 * stride * rows, 1 << 20)), 0);
        auto r = icon(dib(c.width, c.height_field, 24, 0, {}, data));
        EXPECT_EQ(r.has_value(), c.ok) << c.width << "x" << c.height_field;
        if (r) {
            EXPECT_EQ(r->width, c.width);
            EXPECT_EQ(r->height, c.height_field / 2);
        } else {
            EXPECT_EQ(failure(r).message, "ICO DIB dimensions are empty or exceed the supported bounds");
        }
    }
    // Sides in bounds but over the decompression-bomb limit: refused before the payload is
    // measured or anything is allocated.
    const Failure bomb = failure(icon(dib(16384, 32768, 32, 0, {}, {})));
    EXPECT_EQ(bomb.kind, CodecErrorKind::Dimensions);
    EXPECT_EQ(bomb.message, "ICO DIB dimensions exceed Zarvel's decompression-bomb limit");

    EXPECT_EQ(failure(icon(dib(2, 2, 16, 0, {}, Bytes(16, 0)))).message, "unsupported ICO BMP pixel depth 16");
    EXPECT_EQ(failure(icon(Bytes(39, 0))).message, "truncated ICO DIB header");
    struct Short {
        std::uint16_t bits;
        const char* message;
    };
    // Each picture is 4x4 with 4 bytes after the header, too few at every depth. Even 1-bit needs
    // 8 for its two palette entries, as a colors_used of 0 means the full palette.
    for (const Short& s : {Short{1, "truncated 1-bit ICO bitmap"}, Short{4, "truncated 4-bit ICO bitmap"},
                           Short{8, "truncated 8-bit ICO bitmap"}, Short{24, "truncated 24-bit ICO bitmap"},
                           Short{32, "truncated 32-bit ICO bitmap"}}) {
        const Failure f = failure(icon(dib(4, 8, s.bits, 0, Bytes(4, 0), {})));
        EXPECT_EQ(f.kind, CodecErrorKind::Malformed);
        EXPECT_EQ(f.message, s.message);
    }
    // A palette count near 2^32 is measured, not allocated.
    EXPECT_EQ(failure(icon(dib(4, 8, 8, 0xFFFFFFFF, {}, Bytes(64, 0)))).message, "truncated 8-bit ICO bitmap");
}

TEST(IcoInspect, IconBitmap) {
    // A 4-bit palette takes 16 * 4 = 64 bytes, and three pixels pad to a 4-byte row, so three rows
    // take 12. No mask bytes are supplied: inspection asks for the colour rows only.
    auto ok = codecs::ico::inspect::inspect_icon_dib(dib(3, 6, 4, 0, Bytes(64, 0), Bytes(12, 0)));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->mode, ImageMode::Rgba8);
    EXPECT_EQ(ok->bits, 4);
    EXPECT_EQ(ok->height, 3u);
    const Bytes short_payload = dib(3, 6, 4, 0, Bytes(64, 0), Bytes(11, 0));
    const Failure f = failure(codecs::ico::inspect::inspect_icon_dib(short_payload));
    EXPECT_EQ(f.kind, CodecErrorKind::NeedMore);
    EXPECT_EQ(f.message, "truncated ICO bitmap payload");
    // 40 + 64 + 12 = 116, one byte more than the payload holds.
    EXPECT_EQ(f.minimum, 40u + 64 + 12);
    // Inside the container the same failure is terminal.
    const Failure g = failure(codecs::ico::inspect::inspect(container(1, {{3, 3, 0, 0, short_payload}})));
    EXPECT_EQ(g.kind, CodecErrorKind::Malformed);
    EXPECT_EQ(g.identity, "ico_dib");
}

// ---------------------------------------------------------------------------------------------
// Cursor bitmaps

TEST(IcoCursor, HeaderRules) {
    struct Case {
        Bytes payload;
        CodecErrorKind kind;
        const char* message;
    };
    // In order: too short for the 4-byte size field, a size that is not supported, a supported
    // size larger than the 48-byte payload, and a 4x4 picture that needs 48 bytes of rows but has
    // 8.
    const Case cases[] = {
        {{40, 0, 0}, CodecErrorKind::Malformed, "truncated CUR DIB header size"},
        {dib(1, 2, 24, 0, {}, Bytes(8, 0), 12), CodecErrorKind::Unsupported, "unsupported CUR DIB header size"},
        {dib(1, 2, 24, 0, {}, Bytes(8, 0), 124), CodecErrorKind::Malformed, "truncated CUR DIB header"},
        // The BMP decoder's truncation is terminal here.
        {dib(4, 8, 24, 0, {}, Bytes(8, 0)), CodecErrorKind::Malformed, "truncated BMP pixel data"},
    };
    for (const Case& c : cases) {
        const Failure f = failure(dec(container(2, {{1, 1, 0, 0, c.payload}})));
        EXPECT_EQ(f.kind, c.kind) << c.message;
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.identity, "ico_cur_dib");
        EXPECT_EQ(f.offset, 22u);
    }
    // A top-down cursor bitmap halves its negative height and stays top-down.
    const Bytes rows = {1, 1, 1, 0, 2, 2, 2, 0};
    // The height -4 covers colour and mask, so the picture is 2 high and the first stored row is
    // the top one. The payload ends after the colour rows, and the result is Rgb8 with no alpha.
    auto r = dec(container(2, {{1, 2, 4, 5, dib(1, static_cast<std::uint32_t>(-4), 24, 0, {}, rows)}}));
    ASSERT_TRUE(r) << r.error().innermost().message;
    EXPECT_EQ(r->image.mode, ImageMode::Rgb8);
    EXPECT_EQ(r->image.pixels, (Bytes{1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(r->image.cursor_hotspot, (types::CursorHotspot{4, 5}));
}

TEST(IcoDecode, WorkToken) {
    const Bytes file = test::read_fixture("ico/icon_bits8.ico");
    codecs::error::WorkToken cancelled;
    *cancelled.cancel = true;
    EXPECT_EQ(failure(dec(file, &cancelled)).kind, CodecErrorKind::Cancelled);
    // Decode, one per entry, entry, and one per row (7): 10 checkpoints.
    auto enough = work_budget_token(10, types::error::ResourceLimit::DecodeWorkUnits);
    EXPECT_TRUE(dec(file, &*enough));
    auto short_budget = work_budget_token(9, types::error::ResourceLimit::DecodeWorkUnits);
    const Failure f = failure(dec(file, &*short_budget));
    EXPECT_EQ(f.kind, CodecErrorKind::WorkBudgetExceeded);
    // With 9 units the one that is missing falls on the last row, so the error carries the
    // bitmap's identity. Adding or removing a checkpoint in the decoder changes both budgets here.
    EXPECT_EQ(f.identity, "ico_dib");
}

}  // namespace ico_test

namespace ico_test {

TEST(IcoDecode, CorruptedFilesReturn) {
    std::uint32_t seed = 777;
    // Unsigned arithmetic wraps at 2^32, and the fixed seed makes each run repeat the same edits.
    // The state carries over from file to file, so reordering the list or changing the loop count
    // alters the inputs of later files.
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (const char* name : {"icon_bits1.ico", "icon_bits4.ico", "icon_png_bmp.ico", "cursor_bits24.cur",
                             "cursor_bits8_first.cur"}) {
        const Bytes file = test::read_fixture(std::string("ico/") + name);
        // Also guards the remainder below, since an empty file would make limit 0.
        ASSERT_FALSE(file.empty());
        for (int i = 0; i < 2000; ++i) {
            // Starts again from the intact file, so damage does not build up between rounds.
            // Results are discarded because a damaged file may still decode; the test asks only
            // that both calls return.
            Bytes m = file;
            const int edits = 1 + static_cast<int>(next() % 4);
            for (int e = 0; e < edits; ++e) {
                const std::size_t limit = next() % 4 == 0 ? m.size() : std::min<std::size_t>(m.size(), 120);
                m[next() % limit] = static_cast<std::uint8_t>(next() >> 24);
            }
            (void)codecs::ico::decode::decode(m, nullptr);
            (void)codecs::ico::inspect::inspect(m);
        }
    }
}

}  // namespace ico_test
