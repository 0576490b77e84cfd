// Whole JPEG files built from the encoder's building blocks (colour conversion, downsampling,
// forward DCT, quantiser, markers, baseline coder) against Debian's cjpeg run as a black box on
// the same PGM/PPM. Skips when cjpeg (package libjpeg-turbo-progs) is missing.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs.hpp"
#include "codecs/jpeg/color_encode.hpp"
#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/marker.hpp"
#include "codecs/jpeg/encode/mod.hpp"
#include "tarnwick.hpp"

namespace jpeg_encode_cjpeg_test {

namespace enc = tarnwick::codecs::jpeg::encode;
namespace huff = tarnwick::codecs::jpeg::encode::huffman;
namespace mk = tarnwick::codecs::jpeg::encode::marker;
using Bytes = std::vector<std::uint8_t>;
using Table = std::array<std::uint16_t, 64>;

// T.81 Annex K tables K.1 and K.2: what quality 50 gives.
constexpr Table ANNEX_K_LUMA = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Entries run row by row from the lowest frequency, not in zigzag order. The same array goes to
// make_quant_divisors and to write_dqt, so the values used for dividing and the values written to
// the file cannot drift apart.
constexpr Table ANNEX_K_CHROMA = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Stands for quality 100. libjpeg scales each Annex K entry by 200 - 2 * quality percent, which is
// 0 at quality 100, and raises the resulting zeros to 1. At quality 50 the scale is 100 percent
// and the entries stay as they are, for example (16 * 100 + 50) / 100 = 16.
Table ones() {
    Table t;
    t.fill(1);
    return t;
}

// The three colour layouts differ in the luma sampling factors: 1x1 for S444, 2x1 for S422 and 2x2
// for S420, with chroma at 1x1 in each.
enum class Layout { Gray, S444, S422, S420 };

// One row of the building-block grid. The name becomes both the gtest parameter name and part of
// the temporary directory, so it must be unique and use only letters, digits and underscores.
struct Case {
    const char* name;
    Layout layout;
    std::size_t w, h;
    int quality;  // 50 (Annex K tables) or 100 (all ones)
    // Counted in MCUs, not rows; 0 means no restart markers. For 48x31 in 4:2:0 there are 3 * 2 =
    // 6 MCUs, so an interval of 2 puts markers after the second and fourth.
    std::uint16_t restart_mcus;
    bool noise;
};

// Gives interleaved samples that depend only on the arguments, since std::mt19937 has a sequence
// fixed by the standard. A failing case can therefore be reproduced exactly. With noise off the
// picture is a diagonal ramp with a little jitter.
Bytes make_pixels(std::size_t w, std::size_t h, std::size_t channels, bool noise, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes px(w * h * channels);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            for (std::size_t c = 0; c < channels; ++c) {
                // The slopes differ by channel so that the chroma planes are not flat. With x =
                // 10, y = 4, c = 1 this is 40 + 16 + 40 = 96. The unsigned 5 - c needs c to be at
                // most 5; the callers use up to four channels.
                const std::size_t smooth = (x * (3 + c) + y * (5 - c) + 40 * c) % 256;
                // The cast keeps the low eight bits, so the ramp wraps instead of saturating: 253
                // plus a jitter of 5 is 258, stored as 2. These jumps put sharp edges into the
                // smooth pictures too.
                px[(y * w + x) * channels + c] =
                    static_cast<std::uint8_t>(noise ? rng() : smooth + (rng() % 7));
            }
    return px;
}

// The stream the encoder entry writes on its whole-image baseline path with the standard tables.
Bytes encode_with_blocks(const Case& c, const Bytes& px) {
    const bool gray = c.layout == Layout::Gray;
    // Luma sampling factors, which are also the largest in the frame and so set the MCU size:
    // 16x16 pixels for S420, 16x8 for S422, 8x8 otherwise.
    const std::uint8_t hf = c.layout == Layout::S422 || c.layout == Layout::S420 ? 2 : 1;
    const std::uint8_t vf = c.layout == Layout::S420 ? 2 : 1;
    // Every quality other than 100 selects the Annex K tables here, while cjpeg receives the
    // number itself. A new case must therefore use 50 or 100, or the two sides would quantise
    // differently.
    const Table luma = c.quality == 100 ? ones() : ANNEX_K_LUMA;
    const Table chroma = c.quality == 100 ? ones() : ANNEX_K_CHROMA;
    const auto dl = enc::make_quant_divisors(luma), dc = enc::make_quant_divisors(chroma);

    std::vector<enc::CompData> comps;
    // Turns one sample plane into quantised blocks and appends it as a component. The order of the
    // calls is the order of the components in the frame header, the scan header and each MCU, so
    // it has to be Y, Cb, Cr.
    const auto add = [&](const Bytes& plane, std::size_t w, std::size_t h, const enc::QuantDivisors& d,
                         std::uint8_t id, std::uint8_t hs, std::uint8_t vs, std::uint8_t table) {
        auto r = enc::fdct_quantize(plane, w, h, d, nullptr);
        enc::CompData comp;
        comp.blocks = std::move(r->blocks);
        comp.blocks_per_row = r->blocks_per_row;
        comp.block_rows = r->block_rows;
        comp.h_factor = hs;
        comp.v_factor = vs;
        // One index serves all three table kinds: 0 for luma and gray, 1 for chroma. It must agree
        // with the ids given to write_dqt and write_dht below.
        comp.quant_table = comp.dc_table = comp.ac_table = table;
        comp.component_id = id;
        comps.push_back(std::move(comp));
    };
    if (gray) {
        add(px, c.w, c.h, dl, 1, 1, 1, 0);
    } else {
        // The chroma width is rounded up to whole 8-sample blocks, but the height is only divided,
        // not padded to a block. For 17x17 in 4:2:0, cw = 8 * (32 / 16) = 16 and ch = 18 / 2 = 9;
        // for 60x16 in 4:2:2 they are 32 and 16.
        const std::size_t cw = 8 * ((c.w + 8 * hf - 1) / (8 * hf)), ch = (c.h + vf - 1) / vf;
        enc::YCbCrPlanes p;
        // For 4:2:0 a single call delivers chroma that is already reduced; its planes go to add as
        // cw x ch without a further step. The other layouts convert at full size first and reduce
        // afterwards.
        if (c.layout == Layout::S420) {
            p = tarnwick::codecs::jpeg::kernels::rgb_to_ycbcr_420_batch(px, c.w, c.h);
        } else {
            p = *enc::rgb_to_ycbcr(px, c.w, c.h, nullptr);
            // This also applies to 4:4:4 when the width is not a multiple of 8: at 33x40 the
            // factors are 1x1, yet cw is 40, so the call brings the planes to the width that add
            // is told. At 40x24 nothing changes and the step is skipped.
            if (cw != c.w || ch != c.h) {
                p.cb = *enc::downsample(p.cb, c.w, c.h, cw, ch, hf, vf, nullptr);
                p.cr = *enc::downsample(p.cr, c.w, c.h, cw, ch, hf, vf, nullptr);
            }
        }
        // Only luma carries hf and vf; chroma is 1x1, so an S420 MCU holds four Y blocks, one Cb
        // and one Cr. The ids 1, 2 and 3 are the ones JFIF uses.
        add(p.y, c.w, c.h, dl, 1, hf, vf, 0);
        add(p.cb, cw, ch, dc, 2, 1, 1, 1);
        add(p.cr, cw, ch, dc, 3, 1, 1, 1);
    }

    // From here the segment order matters as much as the content, because the comparison covers
    // the whole file. cjpeg writes the quantisers before the frame header, and the Huffman tables
    // and restart interval between the frame and scan headers.
    Bytes out;
    mk::write_soi(out);
    mk::write_jfif_app0(out);
    mk::write_dqt(out, 0, luma);
    if (!gray) mk::write_dqt(out, 1, chroma);
    std::vector<mk::FrameComponent> frame;
    std::vector<mk::ScanComponent> scan;
    for (const auto& comp : comps) {
        frame.push_back({comp.component_id, comp.h_factor, comp.v_factor, comp.quant_table});
        scan.push_back({comp.component_id, comp.dc_table, comp.ac_table});
    }
    EXPECT_TRUE(mk::write_sof(out, mk::SOF_BASELINE, static_cast<std::uint32_t>(c.w), static_cast<std::uint32_t>(c.h), frame));
    // The first number is the table class, 0 for DC and 1 for AC, and the second is the table id.
    // The sequence DC 0, AC 0, DC 1, AC 1 has to be kept to match cjpeg byte for byte.
    mk::write_dht(out, 0, 0, huff::STANDARD_DC_LUMA.bits, huff::STANDARD_DC_LUMA.values);
    mk::write_dht(out, 1, 0, huff::STANDARD_AC_LUMA.bits, huff::STANDARD_AC_LUMA.values);
    if (!gray) {
        mk::write_dht(out, 0, 1, huff::STANDARD_DC_CHROMA.bits, huff::STANDARD_DC_CHROMA.values);
        mk::write_dht(out, 1, 1, huff::STANDARD_AC_CHROMA.bits, huff::STANDARD_AC_CHROMA.values);
    }
    // The DRI segment appears only when restarts are in use; writing one with interval 0 would add
    // bytes that cjpeg does not produce.
    if (c.restart_mcus != 0) mk::write_dri(out, c.restart_mcus);
    // A baseline scan carries all coefficients at full precision, so the spectral range is 0 to 63
    // and both successive approximation values are 0.
    mk::write_sos(out, scan, 0, 63, 0, 0);
    const auto& t = huff::standard_derived_tables();
    // Both table slots are filled even for gray, whose single component refers only to slot 0.
    const enc::ScanTables tables{{&t.dc(0), &t.dc(1)}, {&t.ac(0), &t.ac(1)}};
    enc::encode_baseline_without_token(out, comps, hf, vf, tables, c.restart_mcus);
    mk::write_eoi(out);
    return out;
}

// A file that cannot be opened yields an empty vector, not an error, so a missing cjpeg output
// shows up as a size mismatch in the caller.
Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class JpegAgainstCjpeg : public ::testing::TestWithParam<Case> {};

// Encodes the same pixels twice, once with cjpeg through temporary files and once with
// encode_with_blocks in memory, and demands identical files.
TEST_P(JpegAgainstCjpeg, SameBytes) {
    if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "cjpeg is not installed (Debian package libjpeg-turbo-progs)";
    }
    const Case& c = GetParam();
    const bool gray = c.layout == Layout::Gray;
    const Bytes px = make_pixels(c.w, c.h, gray ? 1 : 3, c.noise, static_cast<std::uint32_t>(c.w * 977 + c.h));

    // The process id keeps test processes running in parallel apart, and the case name keeps the
    // cases of one process apart.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tarnwick_jpeg_" + std::to_string(::getpid()) + "_" + c.name);
    std::filesystem::create_directories(dir);
    const auto in = dir / (gray ? "in.pgm" : "in.ppm");
    const auto out = dir / "out.jpg";
    {
        // The inner scope closes the stream before cjpeg starts; otherwise buffered pixels might
        // not have reached the file yet.
        std::ofstream f(in, std::ios::binary);
        f << (gray ? "P5\n" : "P6\n") << c.w << " " << c.h << "\n255\n";
        f.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
    }
    const char* sample = c.layout == Layout::S420 ? "2x2" : c.layout == Layout::S422 ? "2x1" : "1x1";
    // The DCT method is named explicitly because the integer and the other DCT variants round
    // differently, which would change coefficients and hence bytes.
    std::string cmd = "cjpeg -dct int -quality " + std::to_string(c.quality) + " -sample " + sample;
    // The suffix b makes cjpeg count the interval in MCUs, the unit of restart_mcus. Without it
    // the number would mean MCU rows.
    if (c.restart_mcus) cmd += " -restart " + std::to_string(c.restart_mcus) + "b";
    cmd += " -outfile '" + out.string() + "' '" + in.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const Bytes want = read_file(out);
    std::filesystem::remove_all(dir);

    const Bytes got = encode_with_blocks(c, px);
    // Equal sizes are asserted first, so the loop below can index both buffers while checking only
    // one bound.
    ASSERT_EQ(got.size(), want.size()) << cmd;
    std::size_t first = 0;
    while (first < got.size() && got[first] == want[first]) ++first;
    EXPECT_EQ(first, got.size()) << "first differing byte " << first << " of " << got.size() << ": " << cmd;
}

// Sizes such as 17, 33 and 97 lie one past a block or MCU edge and exercise padding.
// s420_97x65_rst7 has 7 x 5 MCUs, so its interval of 7 falls exactly on row ends and gives 4
// markers. gray_64x48_rst3 has 48 blocks and 15 markers, enough for the marker number to wrap from
// 7 back to 0.
INSTANTIATE_TEST_SUITE_P(
    Grid, JpegAgainstCjpeg,
    ::testing::Values(Case{"gray_1x1", Layout::Gray, 1, 1, 50, 0, true}, Case{"gray_9x17", Layout::Gray, 9, 17, 50, 0, false},
                      Case{"gray_33x40_q100", Layout::Gray, 33, 40, 100, 0, true},
                      Case{"gray_64x48_rst3", Layout::Gray, 64, 48, 50, 3, false},
                      Case{"s444_1x1", Layout::S444, 1, 1, 50, 0, true},
                      Case{"s444_33x40", Layout::S444, 33, 40, 50, 0, false},
                      Case{"s444_40x24_q100", Layout::S444, 40, 24, 100, 0, true},
                      Case{"s422_60x16", Layout::S422, 60, 16, 50, 0, false},
                      Case{"s422_17x9_q100", Layout::S422, 17, 9, 100, 0, true},
                      Case{"s422_64x8_rst1", Layout::S422, 64, 8, 50, 1, true},
                      Case{"s420_1x1", Layout::S420, 1, 1, 50, 0, false},
                      Case{"s420_17x17", Layout::S420, 17, 17, 50, 0, false},
                      Case{"s420_18x33_q100", Layout::S420, 18, 33, 100, 0, true},
                      Case{"s420_34x17", Layout::S420, 34, 17, 50, 0, true},
                      Case{"s420_48x31_rst2", Layout::S420, 48, 31, 100, 2, false},
                      Case{"s420_97x65_rst7", Layout::S420, 97, 65, 50, 7, true},
                      Case{"s420_256x130", Layout::S420, 256, 130, 50, 0, false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });


// ---- The encoder entry against cjpeg -------------------------------------------------

using tarnwick::capabilities::JpegEncodeOptions;
using tarnwick::capabilities::JpegSubsampling;
using tarnwick::types::DecodedImage;
using tarnwick::types::ImageMode;

// The shell's command -v exits with 0 only when it finds the name, and its output is discarded.
bool have_cjpeg() { return std::system("command -v cjpeg >/dev/null 2>&1") == 0; }

// cjpeg's output for these pixels (PGM for one channel, PPM for three) and these arguments.
Bytes cjpeg(const Bytes& px, std::size_t w, std::size_t h, bool gray, const std::string& args, const std::string& tag) {
    // The tag need only differ between callers that could overlap. A loop may reuse one tag, since
    // the directory is removed before each return.
    const auto dir = std::filesystem::temp_directory_path() / ("tarnwick_jpeg_" + std::to_string(::getpid()) + "_" + tag);
    std::filesystem::create_directories(dir);
    const auto in = dir / (gray ? "in.pgm" : "in.ppm");
    const auto out = dir / "out.jpg";
    {
        std::ofstream f(in, std::ios::binary);
        f << (gray ? "P5\n" : "P6\n") << w << " " << h << "\n255\n";
        f.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
    }
    const std::string cmd = "cjpeg -dct int " + args + " -outfile '" + out.string() + "' '" + in.string() + "'";
    // This is EXPECT because gtest's ASSERT macros need a function returning void. After a failed
    // run the code goes on, and without an output file the caller compares against an empty
    // vector.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Bytes b = read_file(out);
    std::filesystem::remove_all(dir);
    return b;
}

// The pixel buffer must already hold w * h samples times the channels of the mode: 1 for L8, 3 for
// Rgb8, 4 for Cmyk8. The colour type is derived from the mode so that the two agree.
DecodedImage image_of(const Bytes& px, std::size_t w, std::size_t h, ImageMode mode) {
    DecodedImage im;
    im.pixels = px;
    im.width = static_cast<std::uint32_t>(w);
    im.height = static_cast<std::uint32_t>(h);
    im.mode = mode;
    im.color_type = tarnwick::types::required_color_type(mode);
    return im;
}

// Returns the length of the common prefix. A result equal to want.size() only shows that want is a
// prefix of the other buffer: {1, 2, 3} against {1, 2} gives 2. That is why the callers compare
// the sizes as well.
std::size_t first_difference(const Bytes& a, const Bytes& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

// The program's default save (quality 75, 4:2:0) over a grid of sizes, streamed and not. The
// streamed route from RGB builds the chroma rows below the image from the last pixel row taken
// twice; for an even height that is not a multiple of 16 its last MCU row differs from cjpeg's,
// and the whole-image path (forced by a token) gives cjpeg's bytes instead.
TEST(JpegEntryAgainstCjpeg, DefaultSaveOverASizeGrid) {
    if (!have_cjpeg()) GTEST_SKIP() << "cjpeg is not installed (Debian package libjpeg-turbo-progs)";
    for (std::size_t w : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 40u, 64u, 100u}) {
        for (std::size_t h : {1u, 7u, 16u, 19u, 20u, 32u, 33u, 48u}) {
            // Noise and ramp alternate with the parity of w + h, so both kinds of content occur
            // across the grid without doubling it.
            const Bytes px = make_pixels(w, h, 3, (w + h) % 2 == 0, static_cast<std::uint32_t>(w * 31 + h));
            const DecodedImage im = image_of(px, w, h, ImageMode::Rgb8);
            auto got = tarnwick::encode_default(im, tarnwick::types::ImageFormat::Jpeg);
            ASSERT_TRUE(got) << w << "x" << h;
            const Bytes want = cjpeg(px, w, h, false, "-quality 75 -sample 2x2", "grid");
            // In this grid only height 20 is even without being a multiple of 16, and 1024 pixels
            // then need a width of at least 52. The branch is thus taken for 64x20 and 100x20
            // alone.
            if (w * h >= 1024 && h % 2 == 0 && h % 16 != 0) {
                // Pins the known difference. If the streamed route ever produces cjpeg's bytes for
                // these sizes, this check fails and the condition above has to change with it.
                EXPECT_NE(*got, want) << w << "x" << h;
                tarnwick::codecs::error::WorkToken token;
                // The token is there only to select the path; nothing cancels it. Its result
                // replaces got, so the two assertions below check the whole-image bytes for these
                // sizes.
                auto whole = enc::encode_with_token(im, {}, &token);
                ASSERT_TRUE(whole);
                got = std::move(*whole);
            }
            ASSERT_EQ(first_difference(*got, want), want.size()) << w << "x" << h;
            ASSERT_EQ(got->size(), want.size()) << w << "x" << h;
        }
    }
}

// One row of the option grid for the encoder entry. As in Case, the name ends up in the test name
// and the temporary directory and must be unique in its suite.
struct EntryCase {
    const char* name;
    ImageMode mode;
    std::size_t w, h;
    int quality;
    JpegSubsampling sub;
    bool optimize;
    // Counted in MCU rows, unlike restart_mcus in Case; 0 leaves the option unset. An MCU row is
    // 16 pixels high in 4:2:0 and 8 in the other layouts used here.
    std::uint16_t restart_rows;
};

class JpegEntryOptions : public ::testing::TestWithParam<EntryCase> {};

// Maps each option to the matching cjpeg switch and compares whole files. -baseline matters at low
// quality: at quality 1 the scale is 5000 percent, so an entry of 16 becomes 800, which is limited
// to 255 instead of being written as a 16-bit value.
TEST_P(JpegEntryOptions, SameBytesAsCjpeg) {
    if (!have_cjpeg()) GTEST_SKIP() << "cjpeg is not installed (Debian package libjpeg-turbo-progs)";
    const EntryCase& c = GetParam();
    const bool gray = c.mode == ImageMode::L8;
    const Bytes px = make_pixels(c.w, c.h, gray ? 1 : 3, c.w % 2 == 1, static_cast<std::uint32_t>(c.w + 7 * c.h));
    JpegEncodeOptions o;
    o.quality = static_cast<std::uint8_t>(c.quality);
    o.subsampling = c.sub;
    o.optimize = c.optimize;
    if (c.restart_rows) o.restart_interval = {tarnwick::capabilities::JpegRestartInterval::Kind::Rows, c.restart_rows};
    // No token is passed, so the encoder is free to take its streamed routes, which the case names
    // at the end of the grid refer to.
    const auto got = enc::encode_with_token(image_of(px, c.w, c.h, c.mode), o, nullptr);
    ASSERT_TRUE(got);
    // Default falls through to 2x2 here, but the cases using it are gray, and for gray the
    // sampling switch is left out.
    const char* sample = c.sub == JpegSubsampling::Yuv444 ? "1x1" : c.sub == JpegSubsampling::Yuv422 ? "2x1" : "2x2";
    // A gray PGM takes no sampling factors (cjpeg would write them into the frame header).
    std::string args = "-baseline -quality " + std::to_string(c.quality) + (gray ? "" : std::string(" -sample ") + sample);
    // Optimised tables are built from the symbol counts of the image itself, so equality here also
    // covers the counting and the code length assignment.
    if (c.optimize) args += " -optimize";
    // Without a suffix cjpeg reads the number as MCU rows, matching Kind::Rows above. A 70x70
    // image in 4:2:0 has 5 MCU rows, so an interval of 2 gives markers after rows 2 and 4.
    if (c.restart_rows) args += " -restart " + std::to_string(c.restart_rows);
    const Bytes want = cjpeg(px, c.w, c.h, gray, args, c.name);
    EXPECT_EQ(first_difference(*got, want), want.size()) << args;
    EXPECT_EQ(got->size(), want.size()) << args;
}

// Progressive saves: ten scans for YCbCr, six for gray, each with its own optimised tables,
// equal to cjpeg's progressive mode; a restart option writes no DRI and no RST markers.
TEST(JpegEntryAgainstCjpeg, ProgressiveSameBytes) {
    if (!have_cjpeg()) GTEST_SKIP() << "cjpeg is not installed (Debian package libjpeg-turbo-progs)";
    struct Case {
        ImageMode mode;
        std::size_t w, h;
        int quality;
        JpegSubsampling sub;
        bool restart;
        // The expected number of SOS markers, checked separately so that a wrong scan script is
        // reported as such and not just as differing bytes.
        std::size_t scans;
    };
    const Case cases[] = {
        {ImageMode::Rgb8, 100, 100, 75, JpegSubsampling::Yuv420, false, 10},
        {ImageMode::Rgb8, 33, 17, 90, JpegSubsampling::Yuv420, true, 10},
        {ImageMode::Rgb8, 1, 1, 75, JpegSubsampling::Yuv420, false, 10},
        {ImageMode::Rgb8, 45, 31, 50, JpegSubsampling::Yuv422, false, 10},
        {ImageMode::Rgb8, 40, 9, 95, JpegSubsampling::Yuv444, false, 10},
        {ImageMode::L8, 65, 33, 75, JpegSubsampling::Default, true, 6},
        {ImageMode::L8, 7, 1, 20, JpegSubsampling::Default, false, 6},
        {ImageMode::Rgb8, 300, 200, 100, JpegSubsampling::Yuv420, false, 10},
    };
    for (const Case& c : cases) {
        const bool gray = c.mode == ImageMode::L8;
        const Bytes px = make_pixels(c.w, c.h, gray ? 1 : 3, c.w % 2 == 1, static_cast<std::uint32_t>(c.w * 3 + c.h));
        JpegEncodeOptions o;
        o.quality = static_cast<std::uint8_t>(c.quality);
        o.subsampling = c.sub;
        o.progressive = true;
        // The restart option is set on our side only; cjpeg gets no -restart below. Matching bytes
        // therefore show that the option has no effect on a progressive save.
        if (c.restart) o.restart_interval = {tarnwick::capabilities::JpegRestartInterval::Kind::Rows, 1};
        const char* sample = c.sub == JpegSubsampling::Yuv444 ? "1x1" : c.sub == JpegSubsampling::Yuv422 ? "2x1" : "2x2";
        // -baseline only keeps the quantisers in 8 bits, as our tables always are.
        const std::string args = "-baseline -progressive -quality " + std::to_string(c.quality) +
                                 (gray ? "" : std::string(" -sample ") + sample);
        const Bytes want = cjpeg(px, c.w, c.h, gray, args, "prog");
        tarnwick::codecs::error::WorkToken token;
        // Runs each case without and with a token, so both ways into the encoder must give the
        // same file. The casts give the two list elements one common type, which the braced list
        // needs.
        for (const tarnwick::codecs::error::WorkToken* t : {static_cast<const tarnwick::codecs::error::WorkToken*>(nullptr),
                                                            static_cast<const tarnwick::codecs::error::WorkToken*>(&token)}) {
            const auto got = enc::encode_with_token(image_of(px, c.w, c.h, c.mode), o, t);
            ASSERT_TRUE(got) << args;
            EXPECT_EQ(first_difference(*got, want), want.size()) << args << " " << c.w << "x" << c.h;
            EXPECT_EQ(got->size(), want.size()) << args;
            std::size_t sos = 0, rst = 0;
            for (std::size_t i = 0; i + 1 < got->size(); ++i) {
                // In entropy-coded data an FF byte is followed by a stuffed 00, so coded bits
                // cannot be mistaken for a marker. Each comparison adds 0 or 1.
                sos += (*got)[i] == 0xFF && (*got)[i + 1] == 0xDA;
                // The mask drops the low three bits, so D0 to D7 all match: D5 & F8 is D0. SOI,
                // EOI and SOS (D8, D9, DA) reduce to D8 and do not.
                rst += (*got)[i] == 0xFF && ((*got)[i + 1] & 0xF8) == 0xD0;
            }
            EXPECT_EQ(sos, c.scans) << args;
            EXPECT_EQ(rst, 0u) << args;
        }
    }
}

// cjpeg reads no CMYK, so the streamed CMYK save (inverted planes, Adobe APP14) is read back by
// ImageMagick's decoder, which must see the pixels our decoder sees; both streamed sizes and the
// whole-image path.
TEST(JpegEntryAgainstCjpeg, CmykSaveReadByImageMagick) {
    if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
    for (auto [w, h] : {std::pair<std::size_t, std::size_t>{64, 8}, {45, 37}, {9, 5}}) {
        const Bytes px = make_pixels(w, h, 4, w % 2 == 1, static_cast<std::uint32_t>(w * 5 + h));
        const auto got = tarnwick::encode_default(image_of(px, w, h, ImageMode::Cmyk8), tarnwick::types::ImageFormat::Jpeg);
        ASSERT_TRUE(got);
        // JPEG is lossy, so the reference is our own decoding of the saved file and not px.
        // Agreement then depends on both decoders reading the inversion and the Adobe marker
        // alike.
        const auto ours = tarnwick::codecs::decode_codec(*got, tarnwick::types::ImageFormat::Jpeg, nullptr);
        ASSERT_TRUE(ours);
        const auto dir = std::filesystem::temp_directory_path() / ("tarnwick_jpeg_" + std::to_string(::getpid()) + "_cmyk");
        std::filesystem::create_directories(dir);
        {
            std::ofstream f(dir / "in.jpg", std::ios::binary);
            f.write(reinterpret_cast<const char*>(got->data()), static_cast<std::streamsize>(got->size()));
        }
        // The cmyk: prefix with a depth of 8 writes bare interleaved samples without a header, so
        // the file can be compared directly with the pixel buffer. For 45x37 that is 45 * 37 * 4 =
        // 6660 bytes.
        const std::string cmd = "convert '" + (dir / "in.jpg").string() + "' -depth 8 'cmyk:" + (dir / "out.cmyk").string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const Bytes theirs = read_file(dir / "out.cmyk");
        std::filesystem::remove_all(dir);
        EXPECT_EQ(theirs, ours->image.pixels) << w << "x" << h;
    }
}

// The grid varies quality, layout, table optimisation and restarts, with sizes on and off block
// edges. In gray_q30_optimize_rst3, 45x50 pixels make 6 x 7 blocks, so restarting every 3 rows
// means an interval of 18 blocks and 2 markers.
INSTANTIATE_TEST_SUITE_P(
    Grid, JpegEntryOptions,
    ::testing::Values(
        EntryCase{"q1_420", ImageMode::Rgb8, 40, 40, 1, JpegSubsampling::Yuv420, false, 0},
        EntryCase{"q10_420_streamed_planes", ImageMode::Rgb8, 64, 40, 10, JpegSubsampling::Yuv420, false, 0},
        EntryCase{"q25_420_small", ImageMode::Rgb8, 20, 20, 25, JpegSubsampling::Yuv420, false, 0},
        EntryCase{"q90_420_rst1", ImageMode::Rgb8, 50, 35, 90, JpegSubsampling::Yuv420, false, 1},
        EntryCase{"q75_420_optimize", ImageMode::Rgb8, 57, 43, 75, JpegSubsampling::Yuv420, true, 0},
        EntryCase{"q95_420_optimize_rst2", ImageMode::Rgb8, 70, 70, 95, JpegSubsampling::Yuv420, true, 2},
        EntryCase{"q75_422", ImageMode::Rgb8, 60, 16, 75, JpegSubsampling::Yuv422, false, 0},
        EntryCase{"q75_422_optimize", ImageMode::Rgb8, 33, 21, 75, JpegSubsampling::Yuv422, true, 0},
        EntryCase{"q60_444", ImageMode::Rgb8, 33, 40, 60, JpegSubsampling::Yuv444, false, 0},
        EntryCase{"q100_444_optimize", ImageMode::Rgb8, 24, 16, 100, JpegSubsampling::Yuv444, true, 0},
        EntryCase{"gray_q75", ImageMode::L8, 31, 33, 75, JpegSubsampling::Default, false, 0},
        EntryCase{"gray_q30_optimize_rst3", ImageMode::L8, 45, 50, 30, JpegSubsampling::Default, true, 3},
        EntryCase{"gray_q100_large", ImageMode::L8, 300, 200, 100, JpegSubsampling::Default, true, 0},
        // A width of 8 makes the 4:2:2 chroma plane as wide as the image; it is still averaged.
        EntryCase{"q75_422_w8", ImageMode::Rgb8, 8, 9, 75, JpegSubsampling::Yuv422, false, 0},
        // The streamed block-row routes.
        EntryCase{"gray_q75_streamed", ImageMode::L8, 101, 43, 75, JpegSubsampling::Default, false, 0},
        EntryCase{"gray_q75_streamed_small", ImageMode::L8, 64, 8, 75, JpegSubsampling::Default, false, 0},
        EntryCase{"gray_q90_streamed_rst2", ImageMode::L8, 70, 57, 90, JpegSubsampling::Default, false, 2},
        EntryCase{"q75_422_streamed", ImageMode::Rgb8, 72, 41, 75, JpegSubsampling::Yuv422, false, 0},
        EntryCase{"q100_422_streamed_rst1", ImageMode::Rgb8, 40, 33, 100, JpegSubsampling::Yuv422, false, 1},
        EntryCase{"q75_444_streamed", ImageMode::Rgb8, 48, 41, 75, JpegSubsampling::Yuv444, false, 0},
        EntryCase{"q50_444_streamed_small", ImageMode::Rgb8, 32, 8, 50, JpegSubsampling::Yuv444, false, 0},
        EntryCase{"q90_444_streamed_odd", ImageMode::Rgb8, 1001, 37, 90, JpegSubsampling::Yuv444, false, 0},
        EntryCase{"q75_422_streamed_odd", ImageMode::Rgb8, 1001, 37, 75, JpegSubsampling::Yuv422, false, 2}),
    [](const ::testing::TestParamInfo<EntryCase>& i) { return std::string(i.param.name); });

}  // namespace jpeg_encode_cjpeg_test
