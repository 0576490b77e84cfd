// GIF decoding and inspection: frames, canvases, LZW, damaged and truncated files.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "codecs.hpp"
#include "codecs/gif/decode.hpp"
#include "tarnwick.hpp"
#include "test_util.hpp"

namespace gif_test {

using namespace tarnwick;
using codecs::error::CodecError;
using codecs::error::CodecErrorKind;
using test::Bytes;
using types::ImageFormat;
using types::ImageMode;
using types::error::ImageErrorKind;
namespace gif = codecs::gif::decode;

// ---------------------------------------------------------------------------------------------
// Crafted streams

std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }
// With `lo`, it splits a 16-bit field into the low-byte-first order that GIF uses: 32770 (0x8002)
// is written as 0x02, 0x80.
std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }

// LZW codes of fixed width, least significant bit first, in sub-blocks.
Bytes codes(std::initializer_list<std::pair<unsigned, unsigned>> cw) {
    // The result is bare packed bits with no length bytes. The LZW functions take it in this form,
    // while `Gif::image` passes it through `sub_blocks` first.
    test::BitWriter w;
    for (auto [code, width] : cw) w.bits(code, width);
    return w.out;
}
// Puts LZW bytes into the form they have in a file: 300 bytes become 255, 255 data bytes, 45, 45
// data bytes, 0. Empty data gives just the closing 0.
Bytes sub_blocks(const Bytes& data) {
    Bytes out;
    // A sub-block's length is a single byte, so 255 is the most one block can carry.
    for (std::size_t i = 0; i < data.size(); i += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - i);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                   data.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
    // A zero length ends the chain. Without it a reader would take the next block's marker as
    // another length.
    out.push_back(0);
    return out;
}

// 2-bit frames: clear, `n` literals of `v`, end.
Bytes literal_run(unsigned n, unsigned v) {
    test::BitWriter w;
    // With 2-bit pixels, codes 0 to 3 are literals, 4 clears the table, 5 ends the stream, and 6
    // is the first free entry. All codes start 3 bits wide.
    w.bits(4, 3);
    unsigned next = 6, width = 3;
    for (unsigned i = 0; i < n; ++i) {
        w.bits(v, width);
        // Mirrors the decoder's table growth, or the two would disagree on code width. The first
        // literal after a clear adds no entry; later ones add one each. The third literal brings
        // `next` to 8, so the fourth is written in 4 bits. At 4096 entries the table is full and
        // the width stays at 12.
        if (i > 0 && next < 4096 && ++next == (1u << width) && width < 12) ++width;
    }
    // The end code uses the width reached by then. For 16 literals that is 5 bits, and the whole
    // stream takes 74 bits, or 10 bytes.
    w.bits(5, width);
    return w.out;
}

// A 1 x 1 screen, so the canvas is the frames' own extent.
struct Gif {
    Bytes out;
    // Writes 13 bytes before the colour table: the 6-byte signature, width, height, `packed`,
    // background and aspect. Expected offsets below start from that 13. Nothing checks `table`
    // against `packed`: 0x81 announces 4 entries, so callers pass a matching table or a short one
    // on purpose.
    explicit Gif(std::uint8_t packed = 0, const Bytes& table = {}, const char* sig = "GIF89a") : out(sig, sig + 6) {
        out.insert(out.end(), {1, 0, 1, 0, packed, 0, 0});
        out.insert(out.end(), table.begin(), table.end());
    }
    // Writes 8 bytes whatever `size` and `terminator` say, so a test can declare a wrong block
    // length or continue into surplus data with `raw`. The transparency flag is bit 0 of the first
    // data byte.
    Gif& gce(bool transparent, std::uint8_t index, std::uint8_t size = 4, std::uint8_t terminator = 0) {
        out.insert(out.end(), {0x21, 0xF9, size, static_cast<std::uint8_t>(transparent), 0, 0, index, terminator});
        return *this;
    }
    // Adds a 10-byte descriptor, the optional local table, the minimum code size `m`, and the LZW
    // sub-blocks. In `packed`, 0x80 announces a local table and 0x40 interlaced rows. `w` and `h`
    // are not checked against the pixels in `lzw`, which lets tests build frames that come up
    // short.
    Gif& image(std::uint16_t w, std::uint16_t h, const Bytes& lzw, std::uint8_t m = 2, std::uint8_t packed = 0,
               const Bytes& table = {}, std::uint16_t left = 0, std::uint16_t top = 0) {
        out.insert(out.end(), {0x2C, lo(left), hi(left), lo(top), hi(top), lo(w), hi(w), lo(h), hi(h), packed});
        out.insert(out.end(), table.begin(), table.end());
        out.push_back(m);
        const Bytes b = sub_blocks(lzw);
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    // Appends bytes unframed, so the caller supplies any lengths and terminators. Like the other
    // builders it returns a reference, and in a chain started from a temporary `out` must be
    // copied before the statement ends.
    Gif& raw(const Bytes& b) {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    Gif& trailer() { return raw({0x3B}); }
};

// Green holds the entry's number, so up to 256 entries are all different. With the shades used
// here red and blue differ as well, so no entry is gray and the palette cannot be mistaken for a
// gray ramp.
Bytes table_of(std::size_t entries, std::uint8_t shade = 0x10) {
    Bytes t;
    for (std::size_t i = 0; i < entries; ++i) t.insert(t.end(), {shade, static_cast<std::uint8_t>(i), 0x80});
    return t;
}

Result<codecs::DecodeOutcome> decode(const Bytes& b, const codecs::error::WorkToken* token = nullptr) {
    return gif::decode(b, token);
}

// The innermost error and the label and offset of the outermost wrapper.
struct Seen {
    // `kind`, `message` and `minimum` come from the innermost error, `identity` and `offset` from
    // the outermost. `message` is a copy, but `identity` is only a view, so keep the error alive
    // while reading it.
    CodecErrorKind kind;
    std::string message;
    std::string_view identity;
    std::uint64_t offset = 0, minimum = 0;
};
Seen seen(const CodecError& e) {
    const CodecError& in = e.innermost();
    // An error without an `At` wrapper has no location, so it reports an empty label and offset 0.
    return {in.kind, in.message, e.kind == CodecErrorKind::At ? e.identity : std::string_view{},
            e.kind == CodecErrorKind::At ? e.offset : 0, in.minimum};
}

// ---------------------------------------------------------------------------------------------
// Fixtures made by tools/make_gif_fixtures.py, also read by giflib's gif2rgb there.

struct Golden {
    // One manifest line. `tindex` is text because "-" stands for no transparent index. `consumed`
    // is the length of the GIF stream itself, which may be less than the file's size.
    std::string name, mode, tindex;
    std::uint32_t w = 0, h = 0, entries = 0;
    std::uint64_t consumed = 0;
};

std::vector<Golden> manifest() {
    // A file that cannot be opened gives an empty list rather than an error, and loops over it
    // would then test nothing.
    std::ifstream f(test::fixture_path("gif/manifest.txt"));
    std::vector<Golden> v;
    Golden g;
    while (f >> g.name >> g.w >> g.h >> g.mode >> g.entries >> g.tindex >> g.consumed) v.push_back(g);
    return v;
}

TEST(GifFixtures, DecodeToTheWrittenPixels) {
    const auto all = manifest();
    // Catches a missing or cut manifest, which would otherwise let the loop below pass without
    // decoding anything. Change the number when a fixture is added.
    ASSERT_EQ(all.size(), 12u);
    for (const Golden& g : all) {
        SCOPED_TRACE(g.name);
        const Bytes file = test::read_fixture("gif/" + g.name + ".gif");
        // Goes through the library's general entry, so format detection and the trailing-bytes
        // diagnostic are tested together with the GIF decoder.
        auto r = tarnwick::decode(file);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->format, ImageFormat::Gif);
        EXPECT_EQ(r->image.width, g.w);
        EXPECT_EQ(r->image.height, g.h);
        EXPECT_EQ(std::string(types::debug_name(r->image.mode)), g.mode);
        EXPECT_EQ(r->image.pixels, test::read_fixture("gif/" + g.name + ".out"));
        EXPECT_EQ(r->consumed, g.consumed);
        if (g.mode == "P8") {
            ASSERT_TRUE(r->image.palette);
            EXPECT_EQ(r->image.palette->entries(), g.entries);
            if (g.tindex == "-") {
                EXPECT_TRUE(r->image.palette->alpha.empty());
            } else {
                const std::size_t t = std::stoul(g.tindex);
                ASSERT_EQ(r->image.palette->alpha.size(), g.entries);
                // Palette alpha has one byte per entry: 0 for the transparent index and 255 for
                // the others. With no transparent index it stays empty instead of being filled
                // with 255.
                for (std::size_t i = 0; i < g.entries; ++i) EXPECT_EQ(r->image.palette->alpha[i], i == t ? 0 : 255);
                EXPECT_EQ(r->image.source.transparency_kind, types::TransparencyKind::TransparentIndex);
            }
        } else {
            EXPECT_FALSE(r->image.palette);
        }
        const bool trailing = g.consumed < file.size();
        // Diagnostics are expected in two cases: bytes left after the stream, and
        // `frames_disposal`, whose graphic control has an odd size.
        ASSERT_EQ(r->diagnostics.empty(), !trailing && g.name != "frames_disposal");
        if (trailing) {
            // Checked at the back because diagnostics from the GIF decoder itself come before the
            // one about trailing bytes.
            EXPECT_EQ(r->diagnostics.back().name, "trailing_input");
            EXPECT_EQ(r->diagnostics.back().offset, g.consumed);
        }
    }
}

// Written by giflib's encoder; its own decoder's RGB reading is the reference.
TEST(GifFixtures, WrittenByAnotherEncoder) {
    auto r = tarnwick::decode(test::read_fixture("gif/giflib_written.gif"));
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->image.mode, ImageMode::P8);
    const Bytes& pal = r->image.palette->rgb;
    Bytes rgb;
    // Expands each index to its three palette bytes, since the reference is RGB and not indices.
    // The product `3 * i` is computed as int, so it does not wrap at 256.
    for (std::uint8_t i : r->image.pixels) rgb.insert(rgb.end(), pal.begin() + 3 * i, pal.begin() + 3 * i + 3);
    EXPECT_EQ(rgb, test::read_fixture("gif/giflib_written.rgb"));
}

TEST(GifFixtures, PaletteExtendedWithBlack) {
    auto r = tarnwick::decode(test::read_fixture("gif/palette_extension.gif"));
    ASSERT_TRUE(r);
    const Bytes& rgb = r->image.palette->rgb;
    // The palette is 30 bytes long, or 10 entries: four coloured ones here, then six black ones as
    // 18 zero bytes.
    EXPECT_EQ(Bytes(rgb.begin(), rgb.begin() + 12), Bytes({9, 9, 9, 200, 0, 0, 0, 200, 0, 0, 0, 200}));
    EXPECT_EQ(Bytes(rgb.begin() + 12, rgb.end()), Bytes(18, 0));
}

TEST(GifFixtures, ExtensionsAndDiagnosticsOfAllFrames) {
    const Bytes file = test::read_fixture("gif/frames_disposal.gif");
    auto r = decode(file);
    ASSERT_TRUE(r);
    // Comment, application (not the loop extension), comment: file order.
    ASSERT_EQ(r->image.metadata.size(), 3u);
    // An extension's `name` is its label byte. The payload starts at the first length byte and
    // keeps the sub-block framing, so the 13-character comment comes back as 15 bytes with its
    // length and terminator.
    EXPECT_EQ(r->image.metadata[0].name, Bytes{0xFE});
    const Bytes first = {13, 'f', 'i', 'r', 's', 't', ' ', 'c', 'o', 'm', 'm', 'e', 'n', 't', 0};
    EXPECT_EQ(r->image.metadata[0].payload, first);
    EXPECT_EQ(r->image.metadata[1].name, Bytes{0xFF});
    EXPECT_EQ(r->image.metadata[1].payload.front(), 17);  // one sub-block, then the terminator
    EXPECT_EQ(r->image.metadata[1].payload.back(), 0);
    EXPECT_EQ(r->image.metadata[2].name, Bytes{0xFE});
    ASSERT_EQ(r->image.opaque_blocks.size(), 1u);
    EXPECT_EQ(r->image.opaque_blocks[0].key, Bytes{0xAA});
    EXPECT_EQ(r->image.opaque_blocks[0].data, Bytes({6, 'o', 'p', 'a', 'q', 'u', 'e', 0}));
    EXPECT_TRUE(r->image.opaque_blocks[0].safe_to_copy);
    // The third frame's graphic control says its block is 5 bytes long.
    ASSERT_EQ(r->diagnostics.size(), 1u);
    const auto& d = r->diagnostics[0];
    EXPECT_EQ(d.name, "gif_graphic_control");
    EXPECT_EQ(d.format, ImageFormat::Gif);
    // Called directly, the decoder leaves the stage unset, in contrast to the call through the
    // entry below.
    EXPECT_FALSE(d.stage);
    ASSERT_TRUE(d.offset);
    // The offset points at the block's 0x21 introducer, so label and size follow at 1 and 2 bytes
    // further on.
    EXPECT_EQ(file[*d.offset], 0x21);
    EXPECT_EQ(file[*d.offset + 1], 0xF9);
    EXPECT_EQ(file[*d.offset + 2], 5);
    // The entry stamps the stage.
    auto entry = tarnwick::decode(file);
    EXPECT_EQ(entry->diagnostics[0].stage, CodecStage::StillDecode);
}

// Every prefix decodes or fails cleanly: NeedMore while a block is cut, Malformed inside LZW data.
TEST(GifFixtures, EveryPrefixFailsCleanly) {
    for (const Golden& g : manifest()) {
        const Bytes file = test::read_fixture("gif/" + g.name + ".gif");
        // Each prefix is decoded from scratch, so the work grows with the square of the file size.
        // Files over 2000 bytes are therefore sampled at every 37th length.
        const std::size_t step = file.size() > 2000 ? 37 : 1;
        // Stops before `consumed`, because at that length the stream is complete. The check after
        // the loop confirms that exactly `consumed` bytes are enough.
        for (std::size_t n = 0; n < g.consumed; n += step) {
            const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
            auto r = decode(cut);
            ASSERT_FALSE(r) << g.name << " " << n;
            const auto k = r.error().innermost().kind;
            EXPECT_TRUE(k == CodecErrorKind::NeedMore || k == CodecErrorKind::Malformed) << g.name << " " << n;
            EXPECT_FALSE(tarnwick::decode_selected_after_policy_checks(cut, ImageFormat::Gif, std::nullopt));
        }
        EXPECT_TRUE(decode(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(g.consumed))));
    }
}

// Bytes changed at random: a value that validates or an error, never a crash (run it under
// the sanitizers).
TEST(GifFixtures, MutationsFailCleanly) {
    // The fixed seed makes a failure repeatable from the fixture name and round number in the
    // message. Adding or reordering fixtures shifts the changes made to those that follow.
    std::mt19937 rng(5);
    for (const Golden& g : manifest()) {
        const Bytes file = test::read_fixture("gif/" + g.name + ".gif");
        for (int i = 0; i < 300; ++i) {
            Bytes m = file;
            // Changes one to four bytes. Positions may repeat and a new value may equal the old
            // one, so a mutated file can still be intact and decode normally.
            for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k)
                m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
            auto r = decode(m);
            if (r) {
                EXPECT_TRUE(r->image.validate()) << g.name << " " << i;
                EXPECT_LE(*r->consumed, m.size());
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Stream walk

TEST(GifStream, HeaderAndBlockErrors) {
    struct Case {
        const char* id;
        Bytes input;
        CodecErrorKind kind;
        std::string message;
        std::string_view identity;
        // The total input length needed to read the next field, counted from the start of the file
        // and not as bytes still missing.
        std::uint64_t minimum;
    };
    const Bytes one = Gif().image(1, 1, literal_run(1, 3)).out;
    // The minimums follow from the layout. The cut table needs 13 + 8 * 3 = 37 bytes, as 0x82
    // announces 8 entries. The cut extension needs 13 + 2 + 1 + 5 = 21. A missing trailer needs
    // one byte more than the input has.
    const Case cases[] = {
        {"5 bytes", Bytes{'G', 'I', 'F', '8', '9'}, CodecErrorKind::NeedMore, "truncated GIF field", "", 6},
        {"signature only", Bytes{'G', 'I', 'F', '8', '9', 'a'}, CodecErrorKind::NeedMore, "truncated GIF field", "", 8},
        {"bad signature", Bytes{'G', 'I', 'F', '8', '8', 'a', 0, 0}, CodecErrorKind::Malformed,
         "invalid GIF signature", "", 0},
        {"no trailer", one, CodecErrorKind::NeedMore, "truncated GIF byte field", "gif_block", one.size() + 1},
        {"no image", Gif().trailer().out, CodecErrorKind::Malformed, "GIF contains no image frame", "", 0},
        {"stray byte", Gif().raw({0x00}).image(1, 1, literal_run(1, 3)).trailer().out, CodecErrorKind::Malformed,
         "unknown GIF block marker", "", 0},
        {"cut table", Gif(0x82, table_of(3)).out, CodecErrorKind::NeedMore, "truncated GIF field", "", 37},
        {"cut extension", Gif().raw({0x21, 0xFE, 5, 'a'}).out, CodecErrorKind::NeedMore, "truncated GIF field", "", 21},
    };
    for (const Case& c : cases) {
        auto r = decode(c.input);
        ASSERT_FALSE(r) << c.id;
        const Seen s = seen(r.error());
        EXPECT_EQ(s.kind, c.kind) << c.id;
        EXPECT_EQ(s.message, c.message) << c.id;
        EXPECT_EQ(s.identity, c.identity) << c.id;
        if (c.kind == CodecErrorKind::NeedMore) {
            EXPECT_EQ(s.minimum, c.minimum) << c.id;
        }
    }
    auto r = decode(one);
    // The error is located where the next block marker should have been, which is the end of the
    // input.
    EXPECT_EQ(seen(r.error()).offset, one.size());
}

TEST(GifStream, StrayBytesAfterSurplusGraphicControl) {
    const Bytes lzw = literal_run(16, 1);
    // Terminator 3: three bytes and the following sub-blocks are skipped, then a stray 0x00.
    Gif tolerated;
    // Two stray bytes are skipped here, so the tolerance is not used up by the first one.
    tolerated.gce(false, 0, 4, 3).raw({1, 2, 3, 2, 9, 9, 0}).raw({0x00, 0x00}).image(4, 4, lzw).trailer();
    auto ok = decode(tolerated.out);
    ASSERT_TRUE(ok) << seen(ok.error()).message;
    EXPECT_EQ(ok->image.pixels, Bytes(16, 1));
    // A later, plain graphic control switches the tolerance off again.
    Gif refused;
    refused.gce(false, 0, 4, 3).raw({1, 2, 3, 0}).gce(false, 0).raw({0x00}).image(4, 4, lzw).trailer();
    EXPECT_EQ(seen(decode(refused.out).error()).message, "unknown GIF block marker");
    // So does the image: a stray byte after it is refused.
    Gif after;
    after.gce(false, 0, 4, 1).raw({7, 0}).image(4, 4, lzw).raw({0x00}).trailer();
    EXPECT_EQ(seen(decode(after.out).error()).message, "unknown GIF block marker");
}

TEST(GifStream, GraphicControlSizeFiveStillApplies) {
    auto r = decode(Gif(0x81, table_of(4)).gce(true, 1, 5).image(4, 4, literal_run(16, 1)).trailer().out);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->diagnostics.size(), 1u);
    EXPECT_EQ(r->diagnostics[0].name, "gif_graphic_control");
    // 13 header bytes plus 4 palette entries of 3 bytes: the graphic control starts at 25.
    EXPECT_EQ(r->diagnostics[0].offset, 13u + 12);
    // Index 1 is still read from its usual place, although the block declares 5 bytes and holds 4.
    EXPECT_EQ(r->image.palette->alpha, Bytes({255, 0, 255, 255}));
}

TEST(GifStream, LoopExtensionDroppedOthersKept) {
    Gif g;
    // This identifier and the next differ in their last character only, so the loop extension has
    // to be recognised by all 11 bytes.
    g.raw({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0});
    g.raw({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '1', 3, 1, 0, 0, 0});
    g.raw({0x21, 0xFF, 3, 'N', 'E', 'T', 0});  // short identifier, no data
    g.raw({0x21, 0x01, 2, 'p', 't', 0});
    g.image(1, 1, literal_run(1, 2)).trailer();
    auto r = decode(g.out);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->image.metadata.size(), 3u);
    EXPECT_EQ(r->image.metadata[0].name, Bytes{0xFF});
    // The payload counts 1 + 11 for the identifier block, 1 + 3 for the data block and 1 for the
    // terminator.
    EXPECT_EQ(r->image.metadata[0].payload.size(), 17u);
    EXPECT_EQ(r->image.metadata[1].payload, Bytes({3, 'N', 'E', 'T', 0}));
    EXPECT_EQ(r->image.metadata[2].name, Bytes{0x01});
}

TEST(GifStream, SecondFrameIsCheckedButNotReturned) {
    const Bytes good = literal_run(16, 2);
    auto both = decode(Gif().image(4, 4, good).image(4, 4, good).trailer().out);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->image.pixels, Bytes(16, 2));
    // The second frame's stream stops one pixel short.
    const Bytes broken = Gif().image(4, 4, good).image(4, 4, literal_run(15, 2)).trailer().out;
    auto r = decode(broken);
    ASSERT_FALSE(r);
    const Seen s = seen(r.error());
    EXPECT_EQ(s.message, "GIF LZW stream ended before filling the frame");
    EXPECT_EQ(s.identity, "gif_image");
    // The first image takes 10 descriptor bytes, 1 for the code size, the LZW data, and 2 for its
    // length and terminator. The last 1 steps over the second image's 0x2C, so the offset is that
    // of the first byte after the marker.
    EXPECT_EQ(s.offset, 13u + 10 + 1 + good.size() + 2 + 1);
    // Zero-sized and oversized later frames fail as well.
    EXPECT_EQ(seen(decode(Gif().image(4, 4, good).image(0, 4, good).trailer().out).error()).message,
              "GIF frame dimensions must be nonzero");
}

TEST(GifStream, SequenceBudgetChargesLaterFrames) {
    const Bytes file = Gif().image(4, 4, literal_run(16, 1)).image(4, 4, literal_run(16, 1)).trailer().out;
    decode_policy::SequenceDecodeBudget budget;
    // One less than the 16 pixels of the second frame, so charging that frame fails.
    budget.remaining = 15;
    budget.total = 15;
    auto r = gif::decode_sequence(file, budget, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::At);
    EXPECT_EQ(r.error().identity, "gif_image");
    const auto img = r.error().into_image_error_with_mode(ImageFormat::Gif, CodecStage::StillDecode);
    EXPECT_EQ(img.kind, ImageErrorKind::LimitExceeded);
    EXPECT_EQ(img.resource, types::error::ResourceLimit::SequenceDecodedBytes);
    EXPECT_EQ(img.operation, capabilities::CodecOperation::SequenceDecode);
    // Reports the amount the frame asked for, not what was left.
    EXPECT_EQ(img.observed, 16u);
    // Decoding spends the budget in place, so it is refilled by hand. Exactly 16 passes and leaves
    // 0, showing that the limit is inclusive.
    budget.remaining = 16;
    EXPECT_TRUE(gif::decode_sequence(file, budget, nullptr));  // the first frame is not charged
    EXPECT_EQ(budget.remaining, 0u);
}

// Later frames are checked without a pixel buffer: many frames near the pixel limit stay cheap
// in memory and time, and a bad one still fails the file.
TEST(GifStream, ManyLargeLaterFrames) {
    // Each code repeats the newest entry, so strings grow by one byte until the table is full
    // and every later code stands for 4,000-odd zeros: a frame near the pixel limit in ~64 KB.
    test::BitWriter w;
    w.bits(4, 3);
    unsigned next = 6, width = 3;
    std::uint64_t produced = 0, len = 0;
    const std::uint64_t expected = 5461ull * 32770;
    // Codes go on until the frame is covered. The last string may run past the end, where the
    // decoder cuts it, and no end code is needed once the frame is full.
    while (produced < expected) {
        // After the first 0, each code names the entry that is just being defined: 6 stands for
        // two zeros, 7 for three, up to 4095 for 4091. Once the table is full, 4095 is repeated.
        const unsigned emit = produced == 0 ? 0 : (next < 4096 ? next : 4095);
        w.bits(emit, width);
        len = produced == 0 ? 1 : (next < 4096 ? len + 1 : len);
        produced += len;
        // Must come after `emit` and `len` are set, since both depend on the old `next`. The first
        // code defines no entry, hence `produced > 1`.
        if (produced > 1 && next < 4096 && ++next == (1u << width) && width < 12) ++width;
    }
    Gif g;
    g.image(1, 1, literal_run(1, 3));
    // Holding all 40 frames would take about 7.2 GB at one byte per pixel, so a buffer for each
    // later frame would show at once.
    for (int i = 0; i < 40; ++i) g.image(5461, 32770, w.out);
    g.trailer();
    auto r = decode(g.out);
    ASSERT_TRUE(r) << seen(r.error()).message;
    // The first image sits in the corner of the canvas that holds the later frames.
    EXPECT_EQ(r->image.width, 5461u);
    EXPECT_EQ(r->image.height, 32770u);
    ASSERT_EQ(r->image.pixels.size(), 5461u * 32770u);
    EXPECT_EQ(r->image.pixels[0], 3);
    EXPECT_EQ(r->image.pixels[1], 0);
    EXPECT_EQ(r->image.pixels[5461], 0);
    // Removes the trailer so that another image can be added to the same stream.
    g.out.pop_back();
    // One row more than the frames above: 178,956,970 pixels are accepted and 178,962,431 are not.
    g.image(5461, 32771, w.out).trailer();
    EXPECT_EQ(seen(decode(g.out).error()).message, "GIF frame expands beyond Zarvel's decompression-bomb limit");
}

// ---------------------------------------------------------------------------------------------
// Image descriptor

TEST(GifImage, ModesAndPalettes) {
    // No table at all: the index is the gray value.
    auto bare = decode(Gif().image(1, 1, literal_run(1, 3)).trailer().out);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->image.mode, ImageMode::L8);
    EXPECT_EQ(bare->image.pixels, Bytes{3});
    EXPECT_EQ(bare->image.color_type, types::ColorType::L8);

    // Entry i is the gray (i, i, i), so index and gray value are the same and the pixels can be
    // returned as L8 without a palette.
    Bytes ramp;
    for (int i = 0; i < 256; ++i) ramp.insert(ramp.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                                                           static_cast<std::uint8_t>(i)});
    auto gray = decode(Gif(0x87, ramp).image(4, 4, literal_run(16, 1)).trailer().out);
    ASSERT_TRUE(gray);
    EXPECT_EQ(gray->image.mode, ImageMode::L8);
    EXPECT_FALSE(gray->image.palette);
    // L8 has no place for a transparent index, so the same ramp must stay P8 here and keep its
    // palette.
    auto gray_t = decode(Gif(0x87, ramp).gce(true, 7).image(4, 4, literal_run(16, 1)).trailer().out);
    ASSERT_TRUE(gray_t);
    EXPECT_EQ(gray_t->image.mode, ImageMode::P8);
    EXPECT_EQ(gray_t->image.palette->alpha.size(), 256u);
    EXPECT_EQ(gray_t->image.palette->alpha[7], 0);

    // Transparent index past the palette: dropped, though the source still says it had one.
    auto far = decode(Gif(0x81, table_of(4)).gce(true, 200).image(4, 4, literal_run(16, 3)).trailer().out);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->image.mode, ImageMode::P8);
    EXPECT_TRUE(far->image.palette->alpha.empty());
    EXPECT_EQ(far->image.source.transparency_kind, types::TransparencyKind::TransparentIndex);

    // A local table wins over the global one; the transparency applies to the next image only.
    auto local = decode(
        Gif(0x81, table_of(4)).gce(true, 0).image(4, 4, literal_run(16, 1), 2, 0x80, table_of(2, 0x77)).trailer().out);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->image.palette->rgb, table_of(2, 0x77));
    // The two entries come from the local table. Had the global one been used, alpha would have 4
    // bytes.
    EXPECT_EQ(local->image.palette->alpha, Bytes({0, 255}));
}

// The first image lands at its offset on the canvas inspection reports; the rest is its
// transparent index when its palette makes that transparent, else 0.
TEST(GifImage, FirstImageIsPlacedOnTheInspectedCanvas) {
    struct Case {
        const char* id;
        Bytes file;
        std::uint32_t w, h;
        Bytes pixels;
    };
    const Bytes frame = literal_run(2, 1);  // a 2 x 1 frame of index 1
    auto with_screen = [](Gif g, std::uint8_t w, std::uint8_t h) {
        // Overwrites the low bytes of the screen's width and height. The high bytes stay 0, so
        // sizes up to 255 can be set.
        g.out[6] = w, g.out[8] = h;
        return g;
    };
    const Bytes t4 = table_of(4);
    // In the first case the frame sits at (1, 1) on a 3 x 2 screen, so row 0 is 2, 2, 2 and row 1
    // is 2, 1, 1. Without a table the fill is the transparent index itself, 7. In the last case
    // the second frame at (0, 2) makes the canvas 3 rows high, but its own pixel 3 is not drawn.
    const std::vector<Case> cases = {
        {"inside, transparent 2",
         with_screen(Gif(0x81, t4), 3, 2).gce(true, 2).image(2, 1, frame, 2, 0, {}, 1, 1).trailer().out, 3, 2,
         {2, 2, 2, 2, 1, 1}},
        {"transparent index past the palette fills 0",
         with_screen(Gif(0x81, t4), 3, 2).gce(true, 9).image(2, 1, frame, 2, 0, {}, 1, 1).trailer().out, 3, 2,
         {0, 0, 0, 0, 1, 1}},
        {"no table, transparent 7",
         with_screen(Gif(), 2, 2).gce(true, 7).image(2, 1, frame, 2, 0, {}, 0, 1).trailer().out, 2, 2,
         {7, 7, 1, 1}},
        {"offset past the screen", Gif(0x81, t4).image(2, 1, frame, 2, 0, {}, 2, 0).trailer().out, 4, 1,
         {0, 0, 1, 1}},
        {"a later frame widens the canvas",
         Gif(0x81, t4).image(2, 1, frame).image(1, 1, literal_run(1, 3), 2, 0, {}, 0, 2).trailer().out, 2, 3,
         {1, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Inspection and decoding must find the same canvas, as a caller may size buffers from the
        // inspected dimensions.
        auto info = codecs::gif::inspect::inspect(c.file);
        ASSERT_TRUE(info);
        auto r = decode(c.file);
        ASSERT_TRUE(r) << seen(r.error()).message;
        EXPECT_EQ(r->image.width, info->width);
        EXPECT_EQ(r->image.height, info->height);
        EXPECT_EQ(r->image.width, c.w);
        EXPECT_EQ(r->image.height, c.h);
        EXPECT_EQ(r->image.pixels, c.pixels);
    }
}

TEST(GifImage, InterlacedRowsGoBackInPlace) {
    // Ten one-pixel rows whose value is their position in the stream.
    test::BitWriter w;
    // With 4-bit pixels 16 clears and 17 ends. Ten literals add nine entries, 18 to 26, so the
    // codes stay 5 bits wide throughout.
    w.bits(16, 5);
    for (unsigned v = 0; v < 10; ++v) w.bits(v, 5);
    w.bits(17, 5);
    auto r = decode(Gif().image(1, 10, w.out, 4, 0x40).trailer().out);
    ASSERT_TRUE(r) << seen(r.error()).message;
    // Source rows 0-9 land on rows 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
    EXPECT_EQ(r->image.pixels, Bytes({0, 5, 3, 6, 2, 7, 4, 8, 1, 9}));
    EXPECT_EQ(gif::deinterlace(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, 10), r->image.pixels);
    // Small heights leave some interlace passes without rows: up to 4 rows, the pass that starts
    // at row 4 is empty.
    for (std::uint32_t h = 1; h <= 17; ++h) {
        Bytes rows(h);
        for (std::uint32_t i = 0; i < h; ++i) rows[i] = static_cast<std::uint8_t>(i);
        Bytes out = gif::deinterlace(rows, 1, h);
        // `rows` holds 0 to h - 1 in order, so the sorted output matches it only if no row was
        // lost or doubled.
        std::sort(out.begin(), out.end());
        EXPECT_EQ(out, rows) << h;  // every row placed exactly once
    }
}

// ---------------------------------------------------------------------------------------------
// LZW

TEST(GifLzw, CodeStreams) {
    struct Case {
        const char* id;
        std::uint8_t m;
        std::uint64_t expected;
        Bytes data;
        std::string error;  // empty: decodes to `want`
        Bytes want;
    };
    // In "kwkwk", code 6 is used while being defined, so it means the previous string plus its own
    // first byte: 1, 1. Code 7 at that point is one too far. In "full then garbage", 0x11 holds
    // the codes 1 and 2, and nothing after them is looked at. In "width growth" the next free code
    // reaches 8 after the third literal, so the fourth takes 4 bits.
    const Case cases[] = {
        {"clear first", 2, 3, codes({{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 3}}), "", {1, 2, 3}},
        {"no clear first", 2, 2, codes({{1, 3}, {2, 3}, {5, 3}}), "", {1, 2}},
        {"end code first", 2, 1, codes({{5, 3}}), "GIF LZW stream ended before filling the frame", {}},
        {"first code 6", 2, 1, codes({{6, 3}}), "invalid first GIF LZW code", {}},
        {"end one short", 2, 3, codes({{1, 3}, {2, 3}, {5, 3}}), "GIF LZW stream ended before filling the frame", {}},
        {"full then garbage", 2, 2, Bytes({0x11, 0xFF, 0xFF, 0xFF}), "", {1, 2}},
        {"kwkwk", 2, 4, codes({{1, 3}, {6, 3}, {0, 3}}), "", {1, 1, 1, 0}},
        {"future code", 2, 4, codes({{1, 3}, {7, 3}}), "GIF LZW code references a future dictionary entry", {}},
        {"truncated", 2, 4, codes({{1, 3}}), "truncated GIF LZW bitstream", {}},
        {"empty", 2, 4, {}, "truncated GIF LZW bitstream", {}},
        {"code size 1", 1, 1, codes({{1, 2}}), "invalid GIF LZW minimum code size", {}},
        {"code size 9", 9, 1, codes({{1, 10}}), "invalid GIF LZW minimum code size", {}},
        // A string longer than what is missing is cut at the frame's end.
        {"cut string", 2, 3, codes({{1, 3}, {1, 3}, {6, 3}}), "", {1, 1, 1}},
        // Width grows to 4 bits once code 8 has been assigned.
        {"width growth", 2, 5, codes({{0, 3}, {1, 3}, {2, 3}, {3, 4}, {0, 4}}), "", {0, 1, 2, 3, 0}},
    };
    for (const Case& c : cases) {
        auto r = gif::decode_lzw(c.data, c.m, c.expected);
        // Both functions get the same input, so a change to one that is not made in the other
        // fails here.
        auto checked = gif::check_lzw(c.data, c.m, c.expected, nullptr);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.id << ": " << r.error().message;
            EXPECT_EQ(*r, c.want) << c.id;
            EXPECT_TRUE(checked) << c.id;
        } else {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error().kind, CodecErrorKind::Malformed) << c.id;
            EXPECT_EQ(r.error().message, c.error) << c.id;
            ASSERT_FALSE(checked) << c.id;
            EXPECT_EQ(checked.error().message, c.error) << c.id;
        }
    }
}

// The checking walk used for later frames accepts and refuses exactly what decoding does.
TEST(GifLzw, CheckAgreesWithDecodeOnRandomStreams) {
    std::mt19937 rng(11);
    for (int i = 0; i < 3000; ++i) {
        Bytes data(rng() % 64);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        // Covers the accepted code sizes, 2 to 8. Sizes outside that range are refused at once and
        // would compare nothing of the walk.
        const auto m = static_cast<std::uint8_t>(2 + rng() % 7);
        if (i % 2 == 0 && !data.empty()) data[0] = static_cast<std::uint8_t>(1u << m);  // clear first
        const std::uint64_t expected = 1 + rng() % 200;
        auto d = gif::decode_lzw(data, m, expected);
        auto c = gif::check_lzw(data, m, expected, nullptr);
        ASSERT_EQ(d.has_value(), c.has_value()) << i;
        if (d) EXPECT_EQ(d->size(), expected);
        else EXPECT_EQ(d.error().message, c.error().message) << i;
    }
}

TEST(GifLzw, TokenChecksEveryCode) {
    // The clear code and three literals cost four units, so a budget of 3 fails on the fourth,
    // with 4 observed. The end code costs nothing, as the frame is already full, which is why 4 is
    // enough below.
    auto token = work_budget_token(3, types::error::ResourceLimit::DecodeWorkUnits);
    const Bytes data = codes({{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 3}});
    auto r = gif::decode_lzw_with_token(data, 2, 3, &*token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::WorkBudgetExceeded);
    EXPECT_EQ(r.error().observed, 4u);
    auto enough = work_budget_token(4, types::error::ResourceLimit::DecodeWorkUnits);
    EXPECT_EQ(*gif::decode_lzw_with_token(data, 2, 3, &*enough), Bytes({1, 2, 3}));
    // Cancelled before the first block of a file.
    auto cancelled = work_budget_token(100, types::error::ResourceLimit::DecodeWorkUnits);
    *cancelled->cancel = true;
    // The budget of 100 is not used up, so the error must be the cancellation and not an exceeded
    // budget.
    EXPECT_EQ(decode(test::read_fixture("gif/interlaced.gif"), &*cancelled).error().kind, CodecErrorKind::Cancelled);
}

}  // namespace gif_test
