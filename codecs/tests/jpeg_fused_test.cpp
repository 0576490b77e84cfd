// The fused one-pass baseline decoders against the general path: every fixture and mutants of
// it (cut short, bits flipped inside the scan), the sizes at the MCU edges, admission,
// checkpoints and errors. Files come from tools/make_jpeg_fixtures.py and from our encoder.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "capabilities.hpp"
#include "codecs/jpeg/decode/decode.hpp"
#include "codecs/jpeg/decode/parser.hpp"
#include "codecs/jpeg/encode/mod.hpp"
#include "tarnwick.hpp"
#include "test_util.hpp"

namespace jpeg_fused_test {

using namespace tarnwick;
using namespace tarnwick::codecs::jpeg::decode;
using codecs::error::CodecErrorKind;
using test::Bytes;
using types::ImageMode;
using capabilities::JpegEncodeOptions;
using capabilities::JpegRestartInterval;
using capabilities::JpegSubsampling;
namespace enc = tarnwick::codecs::jpeg::encode;

// One decode through the public entry on the given route: the pixels, or the error text.
struct Outcome {
    bool ok = false;
    Bytes pixels;
    std::string error;
    // Compares the flag, the pixels and the error text together, so two failures are equal just
    // when their messages match.
    bool operator==(const Outcome&) const = default;
};

// Forces the route, decodes and puts the previous route back before looking at the result, so the
// success and the error return both leave the setting as it was.
Outcome decode_on(const Bytes& file, implementation::BaselineRoute route) {
    const auto previous = implementation::force_baseline_route(route);
    auto r = tarnwick::decode(file);
    implementation::force_baseline_route(previous);
    if (!r) return {false, {}, r.error().display()};
    return {true, std::move(r->image.pixels), {}};
}

void expect_same_on_both_routes(const Bytes& file, const std::string& id) {
    const Outcome fused = decode_on(file, implementation::BaselineRoute::Fused);
    const Outcome general = decode_on(file, implementation::BaselineRoute::General);
    EXPECT_EQ(fused.ok, general.ok) << id << ": " << fused.error << " / " << general.error;
    EXPECT_EQ(fused.error, general.error) << id;
    // Comparing inside EXPECT_TRUE keeps a failure message to the id; EXPECT_EQ would print the
    // pixel buffers.
    EXPECT_TRUE(fused.pixels == general.pixels) << id;
}

std::vector<std::string> fixture_names() {
    std::ifstream f(test::fixture_path("jpeg/manifest.txt"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line))
        if (!line.empty()) out.push_back(line.substr(0, line.find(' ')));
    return out;
}

types::DecodedImage image_of(Bytes px, std::uint32_t w, std::uint32_t h, ImageMode mode) {
    types::DecodedImage image;
    image.pixels = std::move(px);
    image.width = w;
    image.height = h;
    image.mode = mode;
    image.color_type = types::required_color_type(mode);
    return image;
}

// A steep ramp plus noise, wrapped to a byte on purpose; the jumps from 255 to 0 give the scan
// large coefficients.
Bytes noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + (rng() % 64)) & 0xFF);
    return b;
}

// Encodes a test picture without a token. restart_mcus 0 leaves restarts off, and flat replaces
// the noise by one value. The noise seed comes from the size, so equal arguments give the same
// file.
Bytes encode(ImageMode mode, std::uint32_t w, std::uint32_t h, JpegSubsampling sub, std::uint16_t restart_mcus = 0,
             bool flat = false) {
    const std::size_t channels = types::bytes_per_pixel(mode);
    JpegEncodeOptions o;
    o.subsampling = sub;
    if (restart_mcus) o.restart_interval = {JpegRestartInterval::Kind::Mcus, restart_mcus};
    const Bytes px = flat ? Bytes(std::size_t{w} * h * channels, 90) : noise(std::size_t{w} * h * channels, w * 131 + h);
    auto r = enc::encode_with_token(image_of(px, w, h, mode), o, nullptr);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Bytes{};
}

// The fused decoder of a layout, called directly after the shared preparation.
using Fused = implementation::FusedOutcome (*)(const parser::JpegInfo&, const implementation::Segments&,
                                               std::span<const std::uint8_t>, const codecs::error::WorkToken*,
                                               std::uint32_t, std::uint32_t,
                                               std::span<const implementation::DequantTable>);

// Runs the shared parsing and preparation, then one chosen decoder, without the route selection of
// the public entry. The outcome has two layers: an error means the decode failed, while a success
// without a value means the decoder did not admit the file. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
implementation::FusedOutcome run_fused(Fused fused, const Bytes& file, const codecs::error::WorkToken* token = nullptr) {
    auto info = parser::parse_jpeg(file);
    EXPECT_TRUE(info);
    auto plan = implementation::prepare_baseline(*info, file);
    EXPECT_TRUE(plan);
    return fused(*info, plan->segments.segments, file, token, plan->mcus_per_row, plan->mcu_rows, plan->dequant);
}

// ---------------------------------------------------------------------------------------------

// On the caller alone and with rows spread over other threads.
TEST(JpegFused, FixturesAndTheirMutantsDecodeAsTheGeneralPath) {
    for (const bool threads : {false, true}) {
        const test::ScopedRunner runner(threads);
        // Seeded inside the loop over threads, so both passes meet the same mutants.
        std::mt19937 rng(31);
        for (const std::string& name : fixture_names()) {
            const Bytes file = test::read_fixture("jpeg/" + name + ".jpg");
            expect_same_on_both_routes(file, name);
            auto info = parser::parse_jpeg(file);
            ASSERT_TRUE(info) << name;
            const std::size_t start = info->entropy_start, end = info->entropy_end;
            // Cut at byte n and close with EOI: short data, an unfinished restart interval, or none.
            for (int i = 0; i <= 12; ++i) {
                // Thirteen cut points at equal steps: i = 0 leaves an empty scan, i = 12 keeps the
                // whole scan, and a scan of 1200 bytes would be cut at 0, 100, 200 and so on.
                const std::size_t n = start + (end - start) * i / 12;
                Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
                cut.insert(cut.end(), {0xFF, 0xD9});
                expect_same_on_both_routes(cut, name + " cut at " + std::to_string(n));
            }
            // Bits flipped inside the scan: other symbols, invalid ones, stray markers.
            for (int i = 0; i < 24 && end > start; ++i) {
                Bytes flipped = file;
                const std::size_t at = start + rng() % (end - start);
                // Exclusive or with a single bit always changes the byte, so no mutant equals the
                // original file.
                flipped[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                expect_same_on_both_routes(flipped, name + " flip at " + std::to_string(at));
            }
        }
    }
}

TEST(JpegFused, EdgeSizesOfEveryLayout) {
    struct Layout {
        const char* id;
        ImageMode mode;
        JpegSubsampling sub;
        Fused fused;
    };
    const Layout layouts[] = {
        {"gray", ImageMode::L8, JpegSubsampling::Default, implementation::reconstruct_baseline_grayscale_direct_safe},
        {"420", ImageMode::Rgb8, JpegSubsampling::Yuv420, implementation::reconstruct_baseline_420_direct_safe},
        {"422", ImageMode::Rgb8, JpegSubsampling::Yuv422, implementation::reconstruct_baseline_422_direct_safe},
        {"444", ImageMode::Rgb8, JpegSubsampling::Yuv444, implementation::reconstruct_baseline_444_direct_safe},
        {"cmyk", ImageMode::Cmyk8, JpegSubsampling::Default, implementation::reconstruct_baseline_cmyk_direct_safe},
    };
    for (const bool threads : {false, true}) {
        const test::ScopedRunner runner(threads);
        for (const Layout& l : layouts)
            for (std::uint32_t w : {1u, 17u, 18u, 32u, 33u})
                for (std::uint32_t h : {1u, 9u, 16u, 17u, 300u}) {
                    const std::string id = std::string(l.id) + " " + std::to_string(w) + "x" + std::to_string(h);
                    const Bytes file = encode(l.mode, w, h, l.sub);
                    auto direct = run_fused(l.fused, file);
                    ASSERT_TRUE(direct) << id;
                    // Admission is checked on its own because the public entry also decodes files
                    // that a fused decoder turns down, so equal pixels there would not show that
                    // this decoder ran.
                    ASSERT_TRUE(direct->has_value()) << id << " was not admitted";
                    const Outcome general = decode_on(file, implementation::BaselineRoute::General);
                    ASSERT_TRUE(general.ok) << id;
                    EXPECT_TRUE((*direct)->pixels == general.pixels) << id << (threads ? " threads" : "");
                }
    }
}

TEST(JpegFused, Admission) {
    using implementation::reconstruct_baseline_420_direct_safe;
    using implementation::reconstruct_baseline_grayscale_direct_safe;
    struct Case {
        const char* id;
        Bytes file;
        Fused fused;
        bool admitted;
    };
    // CMYK with its scan listing the components 3, 2, 1, 0.
    Bytes reversed = encode(ImageMode::Cmyk8, 33, 17, JpegSubsampling::Default);
    {
        auto info = parser::parse_jpeg(reversed);
        ASSERT_TRUE(info);
        // Counted back from the first scan byte: marker 2, length 2, component count 1, four pairs
        // of 2, and 3 closing bytes make 16. The asserts below check that this lands on the
        // marker.
        const std::size_t sos = info->entropy_start - 16;  // FF DA, length, Ns, 4 x (id, tables), Ss, Se, A
        ASSERT_EQ(reversed[sos], 0xFF);
        ASSERT_EQ(reversed[sos + 1], 0xDA);
        // The component ids are at offsets 5, 7, 9 and 11; swapping the outer and the inner pair
        // reverses them. The table bytes between them stay. The scan data is unchanged, so the
        // blocks now belong to other components and the colours change, but alike on both routes.
        std::swap(reversed[sos + 5], reversed[sos + 11]);
        std::swap(reversed[sos + 7], reversed[sos + 9]);
    }
    // In 4:2:0 at width 32 a row has two MCUs, so intervals 2 and 4 end at row ends and are
    // admitted, while interval 1 ends in the middle of a row and is not. The grayscale, 4:2:2 and
    // 4:4:4 decoders turn down the restart intervals given here, even the 4:2:2 one that is
    // exactly one row.
    const Case cases[] = {
        {"gray", encode(ImageMode::L8, 40, 24, JpegSubsampling::Default), reconstruct_baseline_grayscale_direct_safe,
         true},
        {"gray with DRI", encode(ImageMode::L8, 40, 24, JpegSubsampling::Default, 2),
         reconstruct_baseline_grayscale_direct_safe, false},
        {"gray 2x2", test::read_fixture("jpeg/gray_2x2_33x19.jpg"), reconstruct_baseline_grayscale_direct_safe, false},
        {"cmyk 3,2,1,0", reversed, implementation::reconstruct_baseline_cmyk_direct_safe, true},
        {"420 interval 1 at width 32", encode(ImageMode::Rgb8, 32, 40, JpegSubsampling::Yuv420, 1),
         reconstruct_baseline_420_direct_safe, false},
        {"420 interval of one MCU row", encode(ImageMode::Rgb8, 32, 40, JpegSubsampling::Yuv420, 2),
         reconstruct_baseline_420_direct_safe, true},
        {"420 interval of two MCU rows", encode(ImageMode::Rgb8, 32, 70, JpegSubsampling::Yuv420, 4),
         reconstruct_baseline_420_direct_safe, true},
        {"422 with DRI", encode(ImageMode::Rgb8, 32, 16, JpegSubsampling::Yuv422, 2),
         implementation::reconstruct_baseline_422_direct_safe, false},
        {"444 with DRI", encode(ImageMode::Rgb8, 32, 16, JpegSubsampling::Yuv444, 2),
         implementation::reconstruct_baseline_444_direct_safe, false},
        {"420 file to the 422 decoder", encode(ImageMode::Rgb8, 32, 16, JpegSubsampling::Yuv420),
         implementation::reconstruct_baseline_422_direct_safe, false},
    };
    for (const Case& c : cases) {
        auto r = run_fused(c.fused, c.file);
        // Not being admitted is still a success of the call, so this must hold for the refused
        // rows too; has_value then tells the two apart.
        ASSERT_TRUE(r) << c.id << ": " << r.error().message;
        EXPECT_EQ(r->has_value(), c.admitted) << c.id;
        // Admitted or not, the file must decode the same through the public entry.
        expect_same_on_both_routes(c.file, c.id);
    }
    // Parsed again because the earlier info was read before the ids were swapped and ended with
    // its block.
    auto info = parser::parse_jpeg(reversed);
    ASSERT_TRUE(info);
    EXPECT_TRUE(implementation::baseline_cmyk_is_compatible(*info, 1, 4));
    EXPECT_FALSE(implementation::baseline_cmyk_is_compatible(*info, 2, 4));
}

// Counts the checkpoints a fused decoder takes; cancels at checkpoint `cancel_at` (0: never).
struct Counter {
    codecs::error::WorkToken token;
    std::uint64_t calls = 0;
    // The callback holds a pointer to this object, so a Counter must stay where it was built while
    // its token is in use; a copy would still count into the original. calls is raised before the
    // comparison and so is at least 1, which is why cancel_at 0 never matches.
    explicit Counter(std::uint64_t cancel_at = 0) {
        token.callback = std::make_shared<std::function<bool(std::uint64_t)>>([this, cancel_at](std::uint64_t) {
            ++calls;
            return calls == cancel_at;
        });
    }
};

TEST(JpegFused, Checkpoints) {
    using namespace implementation;
    struct Case {
        const char* id;
        ImageMode mode;
        std::uint32_t w, h;
        JpegSubsampling sub;
        Fused fused;
        std::uint64_t checkpoints;
    };
    // Expected counts follow from the sizes. For 4:2:0 and 4:2:2 a checkpoint falls where the MCU
    // total at a row end is an exact multiple of 1024. With 64 MCUs per row that is each 16 rows,
    // so 32 rows give two. With 100 per row the first such total is 25600, at row 256, so 255 rows
    // give none. Three per row over 8 rows reach just 24.
    const Case cases[] = {
        {"gray 1024 blocks", ImageMode::L8, 256, 256, JpegSubsampling::Default,
         reconstruct_baseline_grayscale_direct_safe, 1},
        {"gray 1023 blocks", ImageMode::L8, 8, 8184, JpegSubsampling::Default,
         reconstruct_baseline_grayscale_direct_safe, 0},
        {"444 1024 MCUs", ImageMode::Rgb8, 256, 256, JpegSubsampling::Yuv444, reconstruct_baseline_444_direct_safe, 1},
        {"444 1023 MCUs", ImageMode::Rgb8, 248, 264, JpegSubsampling::Yuv444, reconstruct_baseline_444_direct_safe, 0},
        {"cmyk 1024 MCUs", ImageMode::Cmyk8, 256, 256, JpegSubsampling::Default, reconstruct_baseline_cmyk_direct_safe,
         1},
        {"420 b=64, 32 rows", ImageMode::Rgb8, 1024, 512, JpegSubsampling::Yuv420, reconstruct_baseline_420_direct_safe,
         2},
        {"420 b=100, 255 rows", ImageMode::Rgb8, 1600, 4080, JpegSubsampling::Yuv420,
         reconstruct_baseline_420_direct_safe, 0},
        {"420 b=100, 256 rows", ImageMode::Rgb8, 1600, 4096, JpegSubsampling::Yuv420,
         reconstruct_baseline_420_direct_safe, 1},
        {"422 b=64, 16 rows", ImageMode::Rgb8, 1024, 128, JpegSubsampling::Yuv422, reconstruct_baseline_422_direct_safe,
         1},
        {"422 b=3", ImageMode::Rgb8, 48, 64, JpegSubsampling::Yuv422, reconstruct_baseline_422_direct_safe, 0},
    };
    for (const Case& c : cases) {
        // Flat pixels keep the files of these large images short. The checkpoints depend on the
        // number of blocks or MCUs, not on their content.
        const Bytes file = encode(c.mode, c.w, c.h, c.sub, 0, true);
        Counter counter;
        auto r = run_fused(c.fused, file, &counter.token);
        ASSERT_TRUE(r && r->has_value()) << c.id;
        EXPECT_EQ(counter.calls, c.checkpoints) << c.id;
    }
    // Cancelled at the first checkpoint, after MCU row 15 of a 4:2:0 image 64 MCUs wide: the
    // cancellation comes back unchanged and no image with it.
    const Bytes file = encode(ImageMode::Rgb8, 1024, 512, JpegSubsampling::Yuv420, 0, true);
    Counter cancel(1);
    auto r = run_fused(reconstruct_baseline_420_direct_safe, file, &cancel.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::Cancelled);
    // The image would reach a second checkpoint after its 32nd row; a count of 1 shows that
    // decoding stopped at the first.
    EXPECT_EQ(cancel.calls, 1u);
}

TEST(JpegFused, DcCategory16InTheLastCrBlockIsALabelledError) {
    // 8x8 4:4:4: Y and Cb flat (DC category 0, EOB), Cr with DC table 1 whose only code 0 is 16.
    const Bytes y_dc = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    // Wraps a payload as a marker segment. The length is big-endian and includes its own two
    // bytes, hence size + 2.
    auto segment = [](std::uint8_t code, const Bytes& p) {
        Bytes b = {0xFF, code, static_cast<std::uint8_t>((p.size() + 2) >> 8), static_cast<std::uint8_t>(p.size() + 2)};
        b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    Bytes file = {0xFF, 0xD8};
    // Table 0 with 8-bit entries and 64 steps of 1.
    Bytes dqt = {0};
    dqt.insert(dqt.end(), 64, 1);
    const auto append = [&](const Bytes& b) { file.insert(file.end(), b.begin(), b.end()); };
    append(segment(0xDB, dqt));
    // Precision 8, height 8, width 8 and three components with sampling 1 x 1, so the picture is a
    // single MCU of three blocks.
    append(segment(0xC0, {8, 0, 8, 0, 8, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0}));
    Bytes dht_dc0 = {0x00};
    dht_dc0.insert(dht_dc0.end(), y_dc.begin(), y_dc.end());
    dht_dc0.insert(dht_dc0.end(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    append(segment(0xC4, dht_dc0));
    // DC table 1 with one code of length 1 and the value 16. The table itself can be parsed; the
    // value is out of range as a DC category, so the error can appear only once a block uses it.
    append(segment(0xC4, {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}));
    Bytes dht_ac0 = {0x10};
    dht_ac0.insert(dht_ac0.end(), codecs::jpeg::tables::K5_AC_LUMA_BITS.begin(),
                   codecs::jpeg::tables::K5_AC_LUMA_BITS.end());
    dht_ac0.insert(dht_ac0.end(), codecs::jpeg::tables::K5_AC_LUMA_VALUES.begin(),
                   codecs::jpeg::tables::K5_AC_LUMA_VALUES.end());
    append(segment(0xC4, dht_ac0));
    // Components 1 and 2 use DC table 0; 0x10 gives component 3 DC table 1 with AC table 0.
    append(segment(0xDA, {3, 1, 0x00, 2, 0x00, 3, 0x10, 0, 63, 0}));
    // The bits are 00 1010 for Y, 00 1010 for Cb, then 0 for Cr, which selects category 16. The
    // ones after it are filler, and the 00 after FF is byte stuffing.
    append({0x28, 0xA7, 0xFF, 0x00, 0xFF, 0xD9});  // 001010 001010 0 + ones
    auto direct = run_fused(implementation::reconstruct_baseline_444_direct_safe, file);
    // The direct call must fail with an error; a plain refusal would hand the file to the general
    // path and hide what the fused decoder does.
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, CodecErrorKind::Malformed);
    EXPECT_EQ(direct.error().message, "baseline block: invalid JPEG DC coefficient category");
    const Outcome fused = decode_on(file, implementation::BaselineRoute::Fused);
    EXPECT_FALSE(fused.ok);
    EXPECT_EQ(fused, decode_on(file, implementation::BaselineRoute::General));
}

TEST(JpegFused, RowFiltersEqualTheWholePlaneFilters) {
    // h2v1 over the margin layout: (9, 21) becomes (9, 12, 18, 21).
    Bytes rows(24, 0);
    // The row starts with a margin copy of its first sample, and the last sample is repeated to
    // the end, so edge columns can use the same formula. The middle values are (3 x 9 + 21 + 2) /
    // 4 = 12 and (3 x 21 + 9 + 1) / 4 = 18.
    rows[0] = 9, rows[1] = 9, rows[2] = 21;
    for (std::size_t i = 3; i < 24; ++i) rows[i] = 21;
    Bytes out(16);
    ASSERT_TRUE(implementation::fancy_upsample_h2v1_row_safe(rows, 2, 24, 0, out));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes({9, 12, 18, 21}));
    EXPECT_FALSE(implementation::fancy_upsample_h2v1_row_safe(rows, 8, 17, 0, out));  // stride too short
    // h2v2, one column, rows 0 and 255 (above and below are the rows themselves at the edges).
    Bytes prev(8 * 24, 0), cur(8 * 24, 0), next(8 * 24, 255);
    for (std::size_t i = 24; i < 48; ++i) cur[i] = 255;
    Bytes pair(32);
    ASSERT_TRUE(implementation::fancy_upsample_h2v2_row_pair_safe(prev, cur, next, 1, 24, 0, 2, 16, pair));
    EXPECT_EQ(pair[0], 0);
    // The lower output row weighs row 0 three times and row 1 once: 3 x 0 + 255 = 255, then across
    // equal columns (4 x 255 + 8) / 16 = 64.
    EXPECT_EQ(pair[16], 64);
    ASSERT_TRUE(implementation::fancy_upsample_h2v2_row_pair_safe(prev, cur, next, 1, 24, 1, 2, 16, pair));
    // Row 1 mixed with row 0 above it: 3 x 255 + 0 = 765, then (4 x 765 + 8) / 16 = 191.
    EXPECT_EQ(pair[0], 191);
    // The row below has to come from next, which is 255. Row 2 of cur is 0 and would give 191
    // again.
    EXPECT_EQ(pair[16], 255);
    // Row 8 lies past the eight rows each buffer holds, so the call must return false.
    EXPECT_FALSE(implementation::fancy_upsample_h2v2_row_pair_safe(prev, cur, next, 8, 24, 8, 2, 16, pair));
}

}  // namespace jpeg_fused_test
