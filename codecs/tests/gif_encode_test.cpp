// The GIF writer, frame preparation and coalescing: byte vectors, the sequence rules, and round
// trips through our decoder and Debian's giftext.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codecs.hpp"
#include "codecs/gif/decode.hpp"
#include "codecs/gif/encode.hpp"
#include "tarnwick.hpp"

namespace gif_encode_test {

namespace enc = tarnwick::codecs::gif::encode;
namespace err = tarnwick::codecs::error;
using err::CodecErrorKind;
using tarnwick::capabilities::GifEncodeOptions;
using tarnwick::types::BackgroundColor;
using tarnwick::types::ColorType;
using tarnwick::types::DecodedFrame;
using tarnwick::types::DecodedImage;
using tarnwick::types::DecodedSequence;
using tarnwick::types::ImageMode;
using tarnwick::types::ImagePalette;
using Bytes = std::vector<std::uint8_t>;

// The caller must pass pixels that fit the mode's layout, as nothing is checked here. Tests of
// refusals use this to build images that are wrong on purpose, such as an indexed one without a
// palette.
DecodedImage image(ImageMode mode, std::uint32_t w, std::uint32_t h, Bytes pixels,
                   std::optional<ImagePalette> palette = std::nullopt) {
    DecodedImage im;
    im.mode = mode;
    // The colour type is derived from the mode, so the two cannot disagree in a test.
    im.color_type = tarnwick::types::required_color_type(mode);
    im.width = w;
    im.height = h;
    im.pixels = std::move(pixels);
    im.palette = std::move(palette);
    return im;
}

DecodedImage grey(std::uint32_t w, std::uint32_t h, std::uint8_t v) { return image(ImageMode::L8, w, h, Bytes(std::size_t{w} * h, v)); }

DecodedImage rgb(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> c) {
    Bytes px;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) px.insert(px.end(), c.begin(), c.end());
    return image(ImageMode::Rgb8, w, h, std::move(px));
}

// The blue value is the entry's own number, so up to 256 entries are all different even though red
// wraps round after entry 36 (36 x 7 + 1 = 253). An empty alpha means a palette without
// transparency.
DecodedImage indexed(std::uint32_t w, std::uint32_t h, Bytes indices, std::size_t entries, Bytes alpha = {}) {
    Bytes pal;
    for (std::size_t e = 0; e < entries; ++e)
        pal.insert(pal.end(), {static_cast<std::uint8_t>(e * 7 + 1), static_cast<std::uint8_t>(255 - e), static_cast<std::uint8_t>(e)});
    return image(ImageMode::P8, w, h, std::move(indices), ImagePalette{std::move(pal), std::move(alpha)});
}

DecodedFrame frame_of(DecodedImage im, std::uint64_t num = 0, std::uint64_t den = 1) {
    DecodedFrame f;
    // The size must be read before the image is moved from. The position and the flags keep their
    // defaults, and the default duration of 0/1 asks for no delay.
    f.width = im.width;
    f.height = im.height;
    f.image = std::move(im);
    f.duration_num = num;
    f.duration_den = den;
    return f;
}

DecodedSequence sequence_of(std::vector<DecodedFrame> frames, std::uint32_t w, std::uint32_t h) {
    DecodedSequence s;
    s.frames = std::move(frames);
    s.canvas_width = w;
    s.canvas_height = h;
    return s;
}

tarnwick::Result<Bytes> write(const DecodedSequence& s, const GifEncodeOptions& o = {}) {
    return enc::encode_sequence_with_token(s, o, nullptr);
}

// Gives tests one string to compare and to print: "ok" or the error's message.
std::string failure(const tarnwick::Result<Bytes>& r) {
    if (r) return "ok";
    return r.error().message;
}

// Position of the first graphic control extension, or npos.
std::size_t find_gce(const Bytes& b) {
    // The search starts at 13, after the header and the screen descriptor. It compares bytes and
    // does not walk the blocks, so a colour table holding 21 F9 04 would also match; test palettes
    // must avoid that run.
    for (std::size_t i = 13; i + 2 < b.size(); ++i) {
        if (b[i] == 0x21 && b[i + 1] == 0xF9 && b[i + 2] == 0x04) return i;
    }
    return std::string::npos;
}

// ---- byte vectors -----------------------------------------------------------------------

TEST(GifWriter, OnePixelGreyIsFortyThreeBytes) {
    // The expected 43 bytes are 13 for header and screen descriptor, 12 for the colour table, 10
    // for the image descriptor and 8 for the image data and the trailer.
    auto r = enc::encode(grey(1, 1, 0), {});
    ASSERT_TRUE(r) << failure(r);
    Bytes want{'G', 'I', 'F', '8', '7', 'a', 0x01, 0x00, 0x01, 0x00, 0x81, 0x00, 0x00};
    // The packed byte 0x81 announces a global table with size field 1, which is four entries or 12
    // bytes. The single black entry and the padding are all zero, so a resize produces the whole
    // table.
    want.resize(want.size() + 12, 0);
    want.insert(want.end(), {0x2C, 0, 0, 0, 0, 0x01, 0, 0x01, 0, 0x00, 0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00, 0x3B});
    EXPECT_EQ(*r, want);
}

TEST(GifWriter, LzwCodeStreams) {
    struct Case {
        Bytes indices;
        Bytes lzw;
    };
    // Codes are 9 bits wide and packed from the lowest bit up. In the first case 256 sets bit 8, 0
    // sets nothing, and 257 starts at bit 18 and sets bits 18 and 26, which gives 00 01 04 04. In
    // the second case 258 stands for the pair 0, 0 that was entered after the first code. An empty
    // input still yields a clear and an end code.
    const std::array<Case, 3> cases{{
        {{0}, {0x00, 0x01, 0x04, 0x04}},                            // 256, 0, 257
        {{0, 0, 0, 0}, {0x00, 0x01, 0x08, 0x04, 0x10, 0x10}},      // 256, 0, 258, 0, 257
        {{}, {0x00, 0x03, 0x02}},                                   // 256, 257
    }};
    for (const Case& c : cases) {
        auto r = enc::encode_lzw_with_token(c.indices, nullptr);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.lzw);
    }
}

// Reads the LZW codes back with the width rules of the writer, to see where clears fall.
std::vector<std::pair<std::uint16_t, int>> codes_of(const Bytes& lzw) {
    std::vector<std::pair<std::uint16_t, int>> out;
    std::uint64_t bit = 0;
    int width = 9;
    std::uint32_t next = 258;
    // The loop asks for a whole code, so the padding bits at the end of the last byte cannot cause
    // a read past the data.
    while (bit + width <= lzw.size() * 8) {
        std::uint32_t code = 0;
        for (int i = 0; i < width; ++i, ++bit) code |= ((lzw[bit / 8] >> (bit % 8)) & 1u) << i;
        out.emplace_back(static_cast<std::uint16_t>(code), width);
        // The end code stops the reading before padding could be taken for another code.
        if (code == 257) break;
        // A clear resets both the width and the next free code, as the writer does. Without this
        // each later code would be cut at the wrong bit.
        if (code == 256) {
            width = 9;
            next = 258;
            continue;
        }
        // The writer enters a code with every code it writes.
        ++next;
        // The count starts at 258 and passes 512 after 255 codes, so the 256th code after a clear
        // is the first of 10 bits. The width stops at 12, the widest that GIF allows.
        if (width <= 11 && next > (1u << width)) ++width;
    }
    return out;
}

TEST(GifWriter, DictionaryFullClearsInTwelveBits) {
    // Pseudo-random indices: almost every pair is new, so the dictionary fills quickly.
    Bytes indices(20000);
    // The standard fixes the output of mt19937 for a given seed, so each platform tests the same
    // indices.
    std::mt19937 rng(7);
    for (auto& b : indices) b = static_cast<std::uint8_t>(rng());
    auto r = enc::encode_lzw_with_token(indices, nullptr);
    ASSERT_TRUE(r);
    const auto codes = codes_of(*r);
    // At least one full dictionary plus the clear must fit in the stream, or the search below
    // would have nothing to find.
    ASSERT_GT(codes.size(), 3900u);
    EXPECT_EQ(codes[0], (std::pair<std::uint16_t, int>{256, 9}));
    // 3838 codes enter the dictionary (258 .. 4095); the next miss writes its prefix and a clear.
    const auto clear = std::find_if(codes.begin() + 1, codes.end(), [](auto& c) { return c.first == 256; });
    // The search skips the opening clear, so this is the one forced by the full dictionary. It
    // must exist before it is dereferenced.
    ASSERT_NE(clear, codes.end());
    EXPECT_EQ(clear->second, 12);
    // The position is the opening clear, 4096 - 258 = 3838 codes that each enter an entry, and one
    // more prefix code: index 3840.
    EXPECT_EQ(clear - codes.begin(), 1 + 3838 + 1);
    // The clear itself is still written in 12 bits, and the new width applies only from the code
    // after it.
    EXPECT_EQ((clear + 1)->second, 9);
    EXPECT_EQ(codes.back().first, 257);
    // Our decoder reads the stream back.
    auto back = tarnwick::codecs::gif::decode::decode_lzw(*r, 8, indices.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, indices);
}

TEST(GifWriter, ColourTableSizes) {
    struct Case {
        std::size_t entries;
        std::uint8_t field;
    };
    // The field f stands for 2^(f+1) entries. Five colours need eight entries, so f = 2; 129 need
    // 256, so f = 7. One and two colours still get f = 1, a table of four.
    const std::array<Case, 7> cases{{{1, 1}, {2, 1}, {4, 1}, {5, 2}, {8, 2}, {129, 7}, {256, 7}}};
    for (const Case& c : cases) {
        Bytes idx(c.entries);
        for (std::size_t i = 0; i < c.entries; ++i) idx[i] = static_cast<std::uint8_t>(i);
        // The image is one row that uses each palette entry once. A height of one also keeps it
        // from being interlaced.
        auto r = enc::encode(indexed(static_cast<std::uint32_t>(c.entries), 1, idx, c.entries), {});
        ASSERT_TRUE(r) << failure(r);
        EXPECT_EQ((*r)[10], 0x80 | c.field) << c.entries;
        const std::size_t table = 3u << (c.field + 1);
        // The separator must follow the table directly: with no delay and no transparency there is
        // no control extension between them. This also proves the table's length, 12 bytes for f =
        // 1 and 768 for f = 7.
        EXPECT_EQ((*r)[13 + table], 0x2C) << c.entries;
        EXPECT_EQ((*r)[13 + table + 9], 0x00) << c.entries;  // no local table, not interlaced
        EXPECT_EQ((*r)[13 + table + 10], 8) << c.entries;    // minimum code size
    }
}

TEST(GifWriter, StillsAreInterlacedFromSixteenBySixteen) {
    struct Case {
        std::uint32_t w, h;
        std::uint8_t packed;
    };
    // Both sides must reach 16; one side of 15 is enough to turn interlacing off.
    for (const Case& c : std::array<Case, 3>{{{16, 16, 0x40}, {15, 16, 0x00}, {16, 15, 0x00}}}) {
        auto r = enc::encode(grey(c.w, c.h, 9), {});
        ASSERT_TRUE(r);
        // The offset skips 13 bytes of header, a 12-byte table and nine bytes of the image
        // descriptor. Bit 0x40 there is the interlace flag.
        EXPECT_EQ((*r)[13 + 12 + 9], c.packed) << c.w << "x" << c.h;
    }
    GifEncodeOptions off;
    off.interlace = false;
    auto r = enc::encode(grey(16, 16, 9), off);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[13 + 12 + 9], 0x00);
}

// ---- the sequence rules -------------------------------------------------------------------

TEST(GifWriter, LoopCounts) {
    struct Case {
        std::uint32_t mode, plays;
        std::string error;          // empty: success
        std::optional<int> count;   // the extension's count, absent: none written
    };
    // The sequence counts total plays, while the file stores repeats after the first one. So 2
    // plays are written as 1, 65,536 as the field's maximum of 65,535, and one more is refused. A
    // single play needs no extension, and zero plays cannot be expressed.
    const std::array<Case, 7> cases{{
        {0, 0, "", std::nullopt},
        {1, 1, "", std::nullopt},
        {1, 2, "", 1},
        {1, 65'536, "", 65'535},
        {1, 65'537, "GIF loop count exceeds format limits", std::nullopt},
        {1, 0, "GIF cannot represent a zero total-play count", std::nullopt},
        {3, 0, "GIF cannot encode unknown loop semantics", std::nullopt},
    }};
    for (const Case& c : cases) {
        DecodedSequence s = sequence_of({frame_of(grey(1, 1, 0))}, 1, 1);
        s.frames[0].rendered = true;
        s.loop_mode = c.mode;
        s.loop_count = c.plays;
        auto r = write(s);
        if (!c.error.empty()) {
            EXPECT_EQ(failure(r), c.error) << c.plays;
            continue;
        }
        ASSERT_TRUE(r) << failure(r);
        // These 16 bytes come before the count, so the count is at offsets 16 and 17 with its low
        // byte first.
        const Bytes app{0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01};
        const auto at = std::search(r->begin(), r->end(), app.begin(), app.end());
        EXPECT_EQ(at != r->end(), c.count.has_value()) << c.plays;
        if (c.count) {
            EXPECT_EQ(at[16] | at[17] << 8, *c.count);
            // The looping extension raises the version to 89a; a file without one stays 87a.
            EXPECT_EQ(std::string(r->begin(), r->begin() + 6), "GIF89a");
        } else {
            EXPECT_EQ(std::string(r->begin(), r->begin() + 6), "GIF87a");
        }
    }
    // Infinite looping, and the option forms.
    DecodedSequence s = sequence_of({frame_of(grey(1, 1, 0))}, 1, 1);
    s.loop_mode = 2;
    auto forever = write(s);
    ASSERT_TRUE(forever);
    // A stored count of 0 means endless looping. The extension comes right after the 12-byte
    // global table, which fixes the offset.
    EXPECT_EQ((*forever)[13 + 12 + 16], 0);
    GifEncodeOptions explicit_count;
    explicit_count.loop_mode = 1;
    explicit_count.loop_count = 7;
    // The options win over the sequence, which still asks for endless looping. Their count is
    // written as it is: 7 stays 7 and is not reduced by one as the sequence's number of plays is.
    auto seven = write(s, explicit_count);
    ASSERT_TRUE(seven);
    EXPECT_EQ((*seven)[13 + 12 + 16], 7);
}

TEST(GifWriter, Durations) {
    struct Case {
        std::uint64_t num, den;
        std::string error;
        int delay;  // -1: no control extension
    };
    // The file stores whole hundredths of a second in 16 bits. 1/20 gives 5 and 3/2 gives 150.
    // 1/30 would be 3.33 and is refused, not rounded; 65,536/100 is one above the field's maximum;
    // and the huge numerator overflows 64 bits when it is multiplied by 100.
    const std::array<Case, 6> cases{{
        {1, 20, "", 5},
        {0, 1, "", -1},
        {1, 30, "GIF cannot represent the exact frame duration", 0},
        {65'536, 100, "GIF frame duration exceeds format limits", 0},
        {UINT64_MAX / 50, 1, "GIF frame duration overflows", 0},
        {3, 2, "", 150},
    }};
    for (const Case& c : cases) {
        auto r = write(sequence_of({frame_of(grey(1, 1, 0), c.num, c.den)}, 1, 1));
        if (!c.error.empty()) {
            EXPECT_EQ(failure(r), c.error) << c.num << "/" << c.den;
            continue;
        }
        ASSERT_TRUE(r) << failure(r);
        const std::size_t gce = find_gce(*r);
        if (c.delay < 0) {
            // A frame with no delay and no transparency gets no control extension at all.
            EXPECT_EQ(gce, std::string::npos);
            continue;
        }
        ASSERT_NE(gce, std::string::npos);
        EXPECT_EQ((*r)[gce + 3], 0x00);  // disposal 0, no transparency
        EXPECT_EQ((*r)[gce + 4] | (*r)[gce + 5] << 8, c.delay);
        // A delay alone does not make the file GIF89a.
        EXPECT_EQ(std::string(r->begin(), r->begin() + 6), "GIF87a");
    }
}

TEST(GifWriter, IdenticalFramesMergeTheirDurations) {
    struct Case {
        std::uint64_t n1, d1, n2, d2;
        int delay;
    };
    // In the second case neither 1/3 nor 1/6 is a whole number of hundredths, but their sum of 1/2
    // is 50. The durations must therefore be added as fractions before they are converted;
    // converting each frame first would refuse the sequence.
    for (const Case& c : std::array<Case, 2>{{{1, 10, 1, 10, 20}, {1, 3, 1, 6, 50}}}) {
        auto frames = enc::coalesce_identical_frames_with_token(
            sequence_of({frame_of(grey(2, 2, 5), c.n1, c.d1), frame_of(grey(2, 2, 5), c.n2, c.d2)}, 2, 2), 2, false, 0,
            nullptr);
        ASSERT_TRUE(frames);
        ASSERT_EQ(frames->size(), 1u);
        auto r = write(sequence_of({frame_of(grey(2, 2, 5), c.n1, c.d1), frame_of(grey(2, 2, 5), c.n2, c.d2)}, 2, 2));
        ASSERT_TRUE(r) << failure(r);
        const std::size_t gce = find_gce(*r);
        ASSERT_NE(gce, std::string::npos);
        EXPECT_EQ((*r)[gce + 4] | (*r)[gce + 5] << 8, c.delay);
    }
    auto sum = enc::add_frame_durations(1, 10, 1, 10);
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, (std::pair<std::uint64_t, std::uint64_t>{2, 10}));  // not reduced
    // The denominators are equal here, so it is the sum of the numerators that overflows.
    EXPECT_EQ(enc::add_frame_durations(UINT64_MAX, 1, 1, 1).error().message, "GIF frame duration overflows");
    // A zero denominator is refused even if the other fraction is valid.
    EXPECT_EQ(enc::add_frame_durations(1, 0, 1, 1).error().message, "GIF frame duration denominator must be non-zero");
}

TEST(GifWriter, OneChangedPixelBecomesAOneByOneFrame) {
    DecodedImage second = rgb(4, 3, {10, 20, 30});
    // The offset is 3 x (y x width + x) = 3 x (1 x 4 + 2) = 18, the red byte of that pixel.
    second.pixels[3 * (1 * 4 + 2) + 0] = 200;  // pixel (2, 1)
    auto frames = enc::coalesce_identical_frames_with_token(
        sequence_of({frame_of(rgb(4, 3, {10, 20, 30})), frame_of(second)}, 4, 3), 2, false, 0, nullptr);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 2u);
    const DecodedFrame& f = (*frames)[1];
    // The second frame is cut down to the rectangle that changed, and its position says where this
    // lies on the canvas.
    EXPECT_EQ((std::array<std::uint32_t, 4>{f.x, f.y, f.width, f.height}), (std::array<std::uint32_t, 4>{2, 1, 1, 1}));
    ASSERT_TRUE(f.image.palette);
    // Two canvas colours in median-cut order, then the black transparent entry.
    EXPECT_EQ(f.image.palette->rgb, (Bytes{200, 20, 30, 10, 20, 30, 0, 0, 0}));
    // The alpha list covers all three entries, and only the added one is transparent.
    EXPECT_EQ(f.image.palette->alpha, (Bytes{255, 255, 0}));
    // The one changed pixel is index 0, the colour (200, 20, 30).
    EXPECT_EQ(f.image.pixels, (Bytes{0}));

    // Written: the second frame's control extension marks entry 2 transparent.
    auto r = write(sequence_of({frame_of(rgb(4, 3, {10, 20, 30})), frame_of(second)}, 4, 3));
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(std::string(r->begin(), r->begin() + 6), "GIF89a");
    const std::size_t gce = find_gce(*r);
    ASSERT_NE(gce, std::string::npos);
    // The value holds disposal 0 and the transparency flag. The first extension found is the
    // second frame's, since the first frame has neither delay nor transparency.
    EXPECT_EQ((*r)[gce + 3], 0x01);
    EXPECT_EQ((*r)[gce + 6], 2);
}

TEST(GifWriter, FrameLimitOneCopiesTheFirstFrame) {
    DecodedFrame rendered = frame_of(grey(3, 2, 1));
    // Each of these three fields is set away from its default, so the test can see that the copy
    // resets it.
    rendered.rendered = true;
    rendered.disposal = 2;
    rendered.interlaced = true;
    auto frames = enc::coalesce_identical_frames_with_token(
        sequence_of({rendered, frame_of(grey(3, 2, 9))}, 3, 2), 1, false, 0, nullptr);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    const DecodedFrame& f = (*frames)[0];
    EXPECT_FALSE(f.rendered);
    EXPECT_EQ(f.disposal, 0);
    EXPECT_FALSE(f.interlaced);
    // The pixels come from the first frame with its level 1; the second frame with level 9 is
    // dropped.
    EXPECT_EQ(f.image.pixels, Bytes(6, 1));
}

TEST(GifWriter, OnlyDisposalTwoClears) {
    // Frame 2 is transparent everywhere: after disposal 2 the canvas changes (cleared), after 3 it does not.
    const DecodedImage clear = indexed(2, 2, Bytes(4, 0), 1, Bytes{0});
    // With disposal 2 the first frame's area is cleared, so the canvas after the second frame
    // differs and two frames remain. With 3 the grey stays, the transparent frame changes nothing,
    // and the two merge into one.
    for (std::uint8_t disposal : {std::uint8_t{2}, std::uint8_t{3}}) {
        DecodedFrame first = frame_of(grey(2, 2, 7));
        first.disposal = disposal;
        auto frames = enc::coalesce_identical_frames_with_token(sequence_of({first, frame_of(clear)}, 2, 2), 2, false,
                                                                0, nullptr);
        ASSERT_TRUE(frames);
        EXPECT_EQ(frames->size(), disposal == 2 ? 2u : 1u);
    }
    DecodedFrame bad = frame_of(grey(2, 2, 7));
    // The field holds 0 to 7, so 8 is the first value that does not fit.
    bad.disposal = 8;
    auto r = enc::coalesce_identical_frames_with_token(sequence_of({bad, frame_of(clear)}, 2, 2), 2, false, 0, nullptr);
    EXPECT_EQ(r.error().message, "GIF disposal value exceeds its three-bit field");
}

TEST(GifWriter, Backgrounds) {
    struct Case {
        tarnwick::types::SequenceBackground background;
        std::uint8_t index;
        std::size_t palette_entries;  // of the global table as written
    };
    // The frame's palette: grey levels 5 and 9.
    const std::array<Case, 5> cases{{
        {std::monostate{}, 0, 2},
        {std::uint8_t{77}, 77, 2},
        {BackgroundColor{9, 9, 9, 255}, 1, 2},
        {BackgroundColor{1, 2, 3, 255}, 2, 3},
        {BackgroundColor{1, 2, 3, 254}, 0, 2},
    }};
    for (const Case& c : cases) {
        DecodedImage im = grey(2, 1, 5);
        im.pixels[1] = 9;
        DecodedSequence s = sequence_of({frame_of(im)}, 2, 1);
        s.background = c.background;
        auto r = write(s);
        ASSERT_TRUE(r) << failure(r);
        // Offset 11 is the screen descriptor's background index. An index given as a number is
        // passed through, even 77 with a table of four. An opaque colour is looked up, so (9, 9,
        // 9) gives 1, or is appended, so (1, 2, 3) becomes entry 2. A colour with alpha 254 falls
        // back to 0 and adds nothing.
        EXPECT_EQ((*r)[11], c.index);
        // The table starts at offset 13, so its third entry is at 19 to 21. It holds the appended
        // colour, or zero padding if nothing was added.
        const Bytes third(r->begin() + 19, r->begin() + 22);
        EXPECT_EQ(third, c.palette_entries == 3 ? (Bytes{1, 2, 3}) : (Bytes{0, 0, 0}));
    }
    // A full palette takes no new entry.
    Bytes idx(256);
    for (int i = 0; i < 256; ++i) idx[i] = static_cast<std::uint8_t>(i);
    DecodedSequence full = sequence_of({frame_of(indexed(256, 1, idx, 256))}, 256, 1);
    // No entry has this colour: the one with blue 1 is (8, 254, 1). With all 256 places taken it
    // cannot be appended, so the index falls back to 0.
    full.background = BackgroundColor{0, 0, 1, 255};
    auto r = write(full);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[11], 0);
}

TEST(GifWriter, Refusals) {
    struct Case {
        const char* name;
        DecodedSequence sequence;
        GifEncodeOptions options;
        CodecErrorKind kind;
        const char* message;
    };
    // The canvas is given the frame's own size, so these cases cannot fail because the frame lies
    // outside it.
    auto seq = [](DecodedFrame f) { return sequence_of({std::move(f)}, f.width, f.height); };
    DecodedFrame blends = frame_of(grey(1, 1, 0));
    blends.blend = 1;
    DecodedFrame default_image = frame_of(grey(1, 1, 0));
    default_image.default_image = true;
    GifEncodeOptions disposal9;
    disposal9.disposal_mode = 4;
    // Nine needs four bits, so this value from the options is refused like one from a frame.
    disposal9.disposal = 9;
    DecodedFrame far = frame_of(grey(1, 1, 0));
    // The same frame serves two cases. On a canvas 70,001 wide it fits, and the format's 16-bit
    // limit refuses it; on a canvas 10 wide its rectangle lies outside.
    far.x = 70'000;
    std::vector<Case> cases;
    cases.push_back({"mode", seq(frame_of(image(ImageMode::La8, 1, 1, Bytes{1, 2}))), {}, CodecErrorKind::Unsupported,
                     "GIF cannot encode this image mode"});
    cases.push_back({"blend", seq(blends), {}, CodecErrorKind::Unsupported,
                     "GIF cannot retain APNG/WebP blend metadata for source-rectangle pixels"});
    cases.push_back({"default", seq(default_image), {}, CodecErrorKind::Unsupported, "GIF cannot retain default-image metadata"});
    cases.push_back({"disposal", seq(frame_of(grey(1, 1, 0))), disposal9, CodecErrorKind::Parameter,
                     "GIF disposal value exceeds its three-bit field"});
    cases.push_back({"palette", seq(frame_of(image(ImageMode::P8, 1, 1, Bytes{0}))), {}, CodecErrorKind::Parameter,
                     "indexed GIF input requires a palette"});
    cases.push_back({"empty", sequence_of({}, 1, 1), {}, CodecErrorKind::Dimensions,
                     "sequence canvas must be non-zero and contain a frame"});
    cases.push_back({"width", seq(frame_of(grey(65'536, 1, 0))), {}, CodecErrorKind::Dimensions,
                     "GIF width exceeds format limits"});
    cases.push_back({"left", sequence_of({far}, 70'001, 1), {}, CodecErrorKind::Dimensions,
                     "GIF width exceeds format limits"});
    cases.push_back({"outside", sequence_of({far}, 10, 1), {}, CodecErrorKind::Dimensions,
                     "frame rectangle extends outside the sequence canvas"});
    for (const Case& c : cases) {
        auto r = write(c.sequence, c.options);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // Two frames of a mode the canvas cannot take.
    auto bits = write(sequence_of({frame_of(image(ImageMode::L1, 8, 1, Bytes{0xF0})), frame_of(image(ImageMode::L1, 8, 1, Bytes{0x0F}))}, 8, 1));
    // A single 1-bit image can be prepared, as the layout test below shows. It is the second frame
    // that makes compositing necessary, and there this mode is refused.
    EXPECT_EQ(failure(bits), "GIF cannot composite this image mode");
}

TEST(GifWriter, HugeCanvasIsRefusedBeforeAllocating) {
    DecodedFrame a = frame_of(grey(1, 1, 0)), b = frame_of(grey(1, 1, 9));
    // The second frame ends exactly at 60,000 in both directions, and each side fits 16 bits, so
    // the rectangle and format checks pass. What remains is the product of 3,600,000,000 pixels,
    // which must be refused before a canvas of that size is requested.
    b.x = 59'999;
    b.y = 59'999;
    auto r = write(sequence_of({a, b}, 60'000, 60'000));
    EXPECT_EQ(failure(r), "GIF canvas dimensions exceed Zarvel's decompression-bomb limit");
}

TEST(GifWriter, CancelledTokenStopsTheWrite) {
    err::WorkToken token;
    *token.cancel = true;
    auto r = enc::encode_with_token(grey(4, 4, 1), {}, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::Cancelled);
    // A token that nobody cancels must not influence the output, so its bytes are compared with
    // those of the plain call.
    err::WorkToken free_token;
    auto ok = enc::encode_with_token(grey(4, 4, 1), {}, free_token);
    auto plain = enc::encode(grey(4, 4, 1), {});
    ASSERT_TRUE(ok && plain);
    EXPECT_EQ(*ok, *plain);
}

// ---- frame preparation ---------------------------------------------------------------------

TEST(GifPrepare, ByLayout) {
    struct Case {
        const char* name;
        DecodedImage image;
        Bytes palette;  // empty: not checked
        Bytes indices;
        std::optional<std::uint8_t> transparent;
    };
    Bytes grey_ramp(768);
    // A 1-bit image gets the full grey ramp as its palette, so index 255 is white and 0 is black.
    for (int v = 0; v < 256; ++v) std::fill_n(&grey_ramp[3 * v], 3, static_cast<std::uint8_t>(v));
    Bytes rgba_one{1, 2, 3, 0, 1, 2, 3, 0};
    // In "bits" each row starts on a new byte: 0xA0 gives 1, 0, 1 and 0x40 gives 0, 1, 0. In
    // "levels" the palette holds only the levels used, in ascending order, so 200 becomes index 1.
    // In "alpha" the first entry with alpha 0, entry 1, is named transparent, and a pixel using
    // the other clear entry keeps its index 2.
    const std::array<Case, 6> cases{{
        {"bits", image(ImageMode::L1, 3, 2, Bytes{0xA0, 0x40}), grey_ramp, Bytes{255, 0, 255, 0, 255, 0}, std::nullopt},
        {"levels", image(ImageMode::L8, 3, 1, Bytes{200, 3, 200}), Bytes{3, 3, 3, 200, 200, 200}, Bytes{1, 0, 1}, std::nullopt},
        {"alpha", indexed(2, 1, Bytes{0, 2}, 3, Bytes{255, 0, 0}), {}, Bytes{0, 2}, 1},
        {"no alpha", indexed(2, 1, Bytes{0, 2}, 3), {}, Bytes{0, 2}, std::nullopt},
        {"clear rgba", image(ImageMode::Rgba8, 2, 1, rgba_one), Bytes{1, 2, 3}, Bytes{0, 0}, 0},
        {"opaque rgba", image(ImageMode::Rgba8, 1, 1, Bytes{9, 8, 7, 255}), Bytes{9, 8, 7}, Bytes{0}, std::nullopt},
    }};
    for (const Case& c : cases) {
        auto r = enc::prepare_image_with_token(c.image, nullptr);
        ASSERT_TRUE(r) << c.name;
        // An empty palette in a case marks it as not compared, so an image that really prepared to
        // an empty palette could not be expressed here.
        if (!c.palette.empty()) {
            EXPECT_EQ(r->palette, c.palette) << c.name;
        }
        EXPECT_EQ(r->indices, c.indices) << c.name;
        EXPECT_EQ(r->has_transparency, c.transparent.has_value()) << c.name;
        if (c.transparent) {
            EXPECT_EQ(r->transparency_index, *c.transparent) << c.name;
        }
    }
}

TEST(GifPrepare, TransparentPixelsShareTheFirstOnesColour) {
    // Two alpha-0 pixels of different colours and an opaque one: the clear ones get one index.
    auto r = enc::prepare_image_with_token(image(ImageMode::Rgba8, 3, 1, Bytes{200, 0, 0, 0, 0, 0, 200, 0, 0, 200, 0, 255}), nullptr);
    ASSERT_TRUE(r);
    // GIF has only one transparent index, so both clear pixels must land on it although their
    // hidden colours, red and blue, differ.
    EXPECT_EQ(r->indices[0], r->indices[1]);
    // If the opaque pixel shared that index, it would vanish as well.
    EXPECT_NE(r->indices[0], r->indices[2]);
    ASSERT_TRUE(r->has_transparency);
    EXPECT_EQ(r->transparency_index, r->indices[0]);
}

TEST(GifPrepare, RgbaPaletteCompaction) {
    // 129 fine cells of distinct counts fill entries 0 .. 128: the palette stays whole; 128 shrink it.
    for (int cells : {129, 128}) {
        // Cells 0 to 127 combine 8 reds with 16 greens, and cell 128 is the first to take another
        // blue, so all of them differ.
        Bytes px;
        for (int c = 0; c < cells; ++c) {
            // Distinct fine cells (R, G, B) with alpha 255; counts descending so order is known.
            const auto r = static_cast<std::uint8_t>((c % 8) * 32), g = static_cast<std::uint8_t>((c / 8 % 16) * 16),
                       b = static_cast<std::uint8_t>((c / 128) * 32);
            // Cell c gets 300 - c pixels, so the counts fall strictly from 300 and no two cells
            // tie. Equal counts would leave the palette order to the sort.
            for (int k = 0; k < 300 - c; ++k) px.insert(px.end(), {r, g, b, 255});
        }
        auto prepared = enc::prepare_image_with_token(image(ImageMode::Rgba8, static_cast<std::uint32_t>(px.size() / 4), 1, px), nullptr);
        ASSERT_TRUE(prepared);
        // With 128 colours the palette shrinks to 128 x 3 = 384 bytes. One more colour and it
        // keeps all 256 entries, 768 bytes.
        EXPECT_EQ(prepared->palette.size(), cells == 129 ? 768u : 384u) << cells;
        EXPECT_EQ(*std::max_element(prepared->indices.begin(), prepared->indices.end()), cells - 1) << cells;
    }
}

TEST(GifPrepare, MaskingMarksRepeatedColours) {
    const Bytes prev_palette{1, 1, 1, 2, 2, 2};
    const Bytes cur_palette{2, 2, 2, 1, 1, 1, 0, 0, 0};
    Bytes current{0, 1, 0, 1};
    // Colours are compared, not indices. Pixel 0 is (2, 2, 2) in both frames under different
    // indices and is masked with 2. Pixel 1 has index 1 in both, but the colours differ, so it
    // stays.
    enc::mask_equal_indexed_pixels(Bytes{1, 1, 0, 0}, prev_palette, current, cur_palette, 2);
    EXPECT_EQ(current, (Bytes{2, 1, 0, 2}));
}

// ---- round trips -------------------------------------------------------------------------

TEST(GifRoundTrip, DecoderReadsTheSameIndices) {
    std::mt19937 rng(3);
    struct Case {
        std::uint32_t w, h;
        std::size_t entries;
    };
    // The sizes cover a single pixel, an image too small to be interlaced, the smallest interlaced
    // one, and 51,170 random pixels, enough to fill the LZW dictionary and force clears.
    for (const Case& c : std::array<Case, 4>{{{1, 1, 1}, {15, 9, 5}, {16, 16, 200}, {301, 170, 256}}}) {
        Bytes idx(std::size_t{c.w} * c.h);
        for (auto& b : idx) b = static_cast<std::uint8_t>(rng() % c.entries);
        // Makes sure the highest index occurs, whatever the random numbers give.
        idx[0] = static_cast<std::uint8_t>(c.entries - 1);
        auto r = enc::encode(indexed(c.w, c.h, idx, c.entries), {});
        ASSERT_TRUE(r) << failure(r);
        auto back = tarnwick::codecs::gif::decode::decode(*r, nullptr);
        ASSERT_TRUE(back) << c.w;
        EXPECT_EQ(back->image.width, c.w);
        EXPECT_EQ(back->image.height, c.h);
        EXPECT_EQ(back->image.pixels, idx) << c.w << "x" << c.h;
    }
}

TEST(GifRoundTrip, SaveThroughTheEncodeEntry) {
    auto r = tarnwick::encode_default(rgb(3, 2, {4, 5, 6}), tarnwick::types::ImageFormat::Gif);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->begin(), r->begin() + 6), "GIF87a");
    auto bad = tarnwick::encode_default(image(ImageMode::Cmyk8, 1, 1, Bytes{1, 2, 3, 4}), tarnwick::types::ImageFormat::Gif);
    ASSERT_FALSE(bad);
    // The public entry puts "encode: " before the encoder's own message, which the tests of the
    // encoder itself see without it.
    EXPECT_EQ(bad.error().message, "encode: GIF cannot encode this image mode");
}

// Runs a command and returns its standard output.
Bytes output_of(const std::string& command) {
    // Stays empty if the command cannot be started, and then the comparison with the expected
    // pixels fails.
    Bytes out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.insert(out.end(), buf.begin(), buf.begin() + n);
    ::pclose(pipe);
    return out;
}

// ImageMagick (Debian's imagemagick-6.q16) plays the animation back; skipped where it is missing.
TEST(GifRoundTrip, AnotherDecoderPlaysTheCoalescedAnimation) {
    if (std::system("command -v convert-im6.q16 > /dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick not installed";
    constexpr std::uint32_t W = 8, H = 6;
    auto paint = [](std::uint32_t seed) {
        DecodedImage im = rgb(W, H, {0, 0, 0});
        for (std::size_t i = 0; i < std::size_t{W} * H; ++i) {
            // With 48 pixels the red value reaches at most 47 x 5 + 3 = 238, so it does not wrap
            // and each pixel has its own colour. That is well under 256 colours, so the palettes
            // are exact and the pixels can be compared byte for byte.
            im.pixels[3 * i] = static_cast<std::uint8_t>(i * 5 + seed);
            im.pixels[3 * i + 1] = static_cast<std::uint8_t>(seed * 40);
            im.pixels[3 * i + 2] = static_cast<std::uint8_t>(i % 3 * 100);
        }
        return im;
    };
    const DecodedImage a = paint(1);
    DecodedImage b = a;
    // With 8 pixels in a row these are columns 1 and 2 of rows 1 and 2. No painted pixel has red
    // 250, so each of the four really changes.
    for (std::size_t i : {9u, 10u, 17u, 18u}) b.pixels[3 * i] = 250;  // a 2 x 2 block
    DecodedImage black = b;
    black.pixels[3 * 20] = black.pixels[3 * 20 + 1] = black.pixels[3 * 20 + 2] = 0;  // black beside the transparent entry
    const DecodedImage c = paint(3);
    // Picture b appears twice in a row so that the two frames merge. Five frames go in, and the
    // player must return four pictures.
    DecodedSequence s = sequence_of({frame_of(a, 1, 10), frame_of(b, 1, 10), frame_of(b, 1, 10), frame_of(black, 1, 10),
                                     frame_of(c, 1, 10)},
                                    W, H);
    for (DecodedFrame& f : s.frames) f.rendered = true;
    s.loop_mode = 2;
    auto r = write(s);
    ASSERT_TRUE(r) << failure(r);
    // The process number keeps test runs in parallel from writing to the same file.
    const std::string path = std::filesystem::temp_directory_path() / ("gif_anim_" + std::to_string(::getpid()) + ".gif");
    {
        // The block closes the stream, so all bytes are in the file before the other program opens
        // it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(r->data()), static_cast<std::streamsize>(r->size()));
    }
    const Bytes played = output_of("convert-im6.q16 " + path + " -coalesce -depth 8 rgb:- 2>/dev/null");
    std::filesystem::remove(path);
    Bytes want;
    for (const DecodedImage* im : std::array<const DecodedImage*, 4>{&a, &b, &black, &c}) want.insert(want.end(), im->pixels.begin(), im->pixels.end());
    EXPECT_EQ(played, want);
}

TEST(GifRoundTrip, AnotherDecoderPlaysDisposalAndAlpha) {
    if (std::system("command -v convert-im6.q16 > /dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick not installed";
    constexpr std::uint32_t W = 6, H = 4;
    // Colours at fine-cell corners, so the octree keeps them exactly.
    auto paint = [](std::uint8_t shift, bool holes) {
        Bytes px;
        for (std::uint32_t i = 0; i < W * H; ++i) {
            // Each fifth pixel of the second picture is a hole.
            const bool clear = holes && i % 5 == 0;
            px.insert(px.end(), {static_cast<std::uint8_t>((i + shift) % 8 * 32), static_cast<std::uint8_t>(i % 16 * 16),
                                 static_cast<std::uint8_t>(shift * 32), static_cast<std::uint8_t>(clear ? 0 : 255)});
        }
        return image(ImageMode::Rgba8, W, H, px);
    };
    DecodedFrame first = frame_of(paint(1, false), 1, 10);
    // Clears the canvas before the second frame. Without it the first picture would show through
    // the holes, and their alpha would not be 0.
    first.disposal = 2;
    DecodedFrame second = frame_of(paint(2, true), 1, 10);
    auto r = write(sequence_of({first, second}, W, H));
    ASSERT_TRUE(r) << failure(r);
    const std::string path = std::filesystem::temp_directory_path() / ("gif_alpha_" + std::to_string(::getpid()) + ".gif");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(r->data()), static_cast<std::streamsize>(r->size()));
    }
    const Bytes played = output_of("convert-im6.q16 " + path + " -coalesce -depth 8 rgba:- 2>/dev/null");
    std::filesystem::remove(path);
    // The expected output is simply both inputs in order, because the cleared canvas leaves
    // nothing of the first frame in the second.
    Bytes want = first.image.pixels;
    want.insert(want.end(), second.image.pixels.begin(), second.image.pixels.end());
    // A fatal check, since the loop below indexes played by the size of want. A failed command
    // gives no bytes and stops here.
    ASSERT_EQ(played.size(), want.size());
    for (std::size_t i = 0; i < want.size(); i += 4) {
        if (want[i + 3] == 0) {
            EXPECT_EQ(played[i + 3], 0) << i / 4;  // transparent: the colour does not matter
        } else {
            EXPECT_TRUE(std::equal(&want[i], &want[i + 4], &played[i])) << i / 4;
        }
    }
}

// Debian's giftext (giflib-tools) walks the whole file; skipped where it is not installed.
TEST(GifRoundTrip, GiftextAcceptsTheFiles) {
    if (std::system("command -v giftext > /dev/null 2>&1") != 0) GTEST_SKIP() << "giftext not installed";
    DecodedImage second = rgb(20, 20, {10, 20, 30});
    // Pixel 45 is column 5 of row 2, so the second frame is reduced to a single pixel.
    second.pixels[3 * 45] = 250;
    DecodedSequence animated = sequence_of({frame_of(rgb(20, 20, {10, 20, 30}), 1, 10), frame_of(second, 1, 5)}, 20, 20);
    animated.loop_mode = 2;
    Bytes alpha(20 * 20 * 4, 255);
    // The step of 28 bytes makes the alpha of each seventh pixel 0, starting with the first.
    for (std::size_t i = 3; i < alpha.size(); i += 28) alpha[i] = 0;
    // One file for each path through the writer: an interlaced still, an octree palette with
    // transparency, an animation with delays and looping, and a long run of one index with a full
    // table.
    const std::array<tarnwick::Result<Bytes>, 4> files{
        enc::encode(grey(17, 33, 4), {}),
        enc::encode(image(ImageMode::Rgba8, 20, 20, alpha), {}),
        write(animated),
        enc::encode(indexed(301, 170, Bytes(301 * 170, 3), 256), {}),
    };
    const std::string path = std::filesystem::temp_directory_path() / ("gif_encode_" + std::to_string(::getpid()) + ".gif");
    // All files share one path, since opening the stream replaces the previous contents.
    for (std::size_t i = 0; i < files.size(); ++i) {
        ASSERT_TRUE(files[i]) << i;
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(files[i]->data()), static_cast<std::streamsize>(files[i]->size()));
        }
        const int status = std::system(("giftext " + path + " > /dev/null 2>&1").c_str());
        // std::system returns a wait status and not the exit code, so it has to be unpacked: the
        // program must have ended by itself and returned 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "file " << i;
    }
    std::filesystem::remove(path);
}

}  // namespace gif_encode_test
