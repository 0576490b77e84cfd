// TIFF LZW decoding of files tiffcp compressed from our uncompressed ones: strips and tiles,
// with and without the predictor, over content that drives the code table through every
// width, through full tables and clears, and through strings longer than a word.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "codecs/tiff/decode.hpp"
#include "codecs/tiff/encode.hpp"
#include "test_util.hpp"

namespace tiff_lzw_tiffcp_test {

using namespace tarnwick;
using codecs::error::WorkToken;
using test::Bytes;
using types::ImageMode;
namespace tiff = codecs::tiff;

// The shell's `command -v` exits with 0 only when it finds the tool, and its output is discarded.
// The parameterised test asks this first and skips where tiffcp is absent.
bool have_tiffcp() { return std::system("command -v tiffcp >/dev/null 2>&1") == 0; }

// Bands of noise (the table fills and clears), flat runs (strings of hundreds of bytes),
// ramps and short repeats.
Bytes content(std::size_t row_bytes, std::size_t rows, std::uint32_t seed) {
    // The result depends only on the arguments, so a failing case reproduces exactly.
    Bytes b(row_bytes * rows);
    std::uint32_t s = seed;
    for (std::size_t y = 0; y < rows; ++y) {
        std::uint8_t* r = b.data() + y * row_bytes;
        // The kind of band changes every seven rows, and the seed picks the first one: seed 5
        // starts at (0 + 5) % 4 = 1, a flat run.
        switch ((y / 7 + seed) % 4) {
            case 0:
                for (std::size_t i = 0; i < row_bytes; ++i) {
                    // Unsigned arithmetic wraps at 2^32. The state carries over between rows and
                    // bands, so noise rows do not repeat each other.
                    s = s * 1664525u + 1013904223u;
                    // The top byte is used because the low bits of a generator with a power-of-two
                    // modulus repeat after short periods.
                    r[i] = static_cast<std::uint8_t>(s >> 24);
                }
                break;
            case 1:
                // The value steps by 9 every 300 bytes: a 701-byte row holds 300 bytes of 40, 300
                // of 49 and 101 of 58.
                for (std::size_t i = 0; i < row_bytes; ++i) r[i] = static_cast<std::uint8_t>(40 + (i / 300) * 9);
                break;
            case 2:
                for (std::size_t i = 0; i < row_bytes; ++i) r[i] = static_cast<std::uint8_t>(i + y);
                break;
            default:
                // Five bytes repeat as 0, 50, 100, 150, 200, with 1 added to each on odd rows.
                for (std::size_t i = 0; i < row_bytes; ++i) r[i] = static_cast<std::uint8_t>((i % 5) * 50 + (y & 1));
                break;
        }
    }
    return b;
}

// One tiffcp run. The name serves as both test name and directory name, so it must be unique and
// hold only letters, digits and underscores. bytes_per_pixel must agree with mode, because the
// pixel buffer is sized from it.
struct Case {
    std::string name;
    ImageMode mode;
    unsigned bytes_per_pixel;
    std::uint32_t width, height;
    std::string options;  // tiffcp's
};

class TiffLzwAgainstTiffcp : public ::testing::TestWithParam<Case> {};

TEST_P(TiffLzwAgainstTiffcp, DecodesToTheSourcePixels) {
    if (!have_tiffcp()) GTEST_SKIP() << "tiffcp is not installed (Debian package libtiff-tools)";
    const Case& c = GetParam();
    types::DecodedImage img;
    img.width = c.width;
    img.height = c.height;
    img.mode = c.mode;
    img.color_type = types::required_color_type(c.mode);
    img.pixels = content(std::size_t{c.width} * c.bytes_per_pixel, c.height, c.width * 31 + c.height);
    // The input is written uncompressed, so the LZW data under test comes from tiffcp alone and
    // not from our encoder.
    const auto plain = tiff::encode::encode(img, std::nullopt, tiff::encode::COMPRESS_NONE);
    ASSERT_TRUE(plain);

    // The process id and case name keep test processes that run at the same time out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tarnwick_lzw_" + std::to_string(::getpid()) + "_" + c.name);
    std::filesystem::create_directories(dir);
    const auto in = dir / "in.tif", out = dir / "out.tif";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before tiffcp opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(plain->data()),
                                              static_cast<std::streamsize>(plain->size()));
    const std::string cmd = "tiffcp " + c.options + " '" + in.string() + "' '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The output is already in memory, so a failed check further down leaves no directory behind.
    std::filesystem::remove_all(dir);

    auto r = tiff::decode::decode(file, nullptr);
    ASSERT_TRUE(r) << r.error().innermost().message;
    EXPECT_EQ(r->image.mode, c.mode);
    EXPECT_TRUE(r->image.pixels == img.pixels) << cmd;
    // A second decode with a work token must restore the same pixels as the one without.
    WorkToken token;
    auto t = tiff::decode::decode(file, &token);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->image.pixels == img.pixels) << cmd << " (with a work token)";
}

// A -r equal to the height makes one strip, and lzw:2 turns on the horizontal predictor. Tiles of
// 64 by 48 over 333 by 211 pixels need a grid of 6 by 5, whose last column and row reach past the
// image.
INSTANTIATE_TEST_SUITE_P(
    Files, TiffLzwAgainstTiffcp,
    ::testing::Values(Case{"gray8_one_strip", ImageMode::L8, 1, 701, 97, "-c lzw -r 97"},
                      Case{"gray8_default_strips", ImageMode::L8, 1, 701, 97, "-c lzw"},
                      Case{"gray8_pred", ImageMode::L8, 1, 701, 97, "-c lzw:2 -r 13"},
                      Case{"rgb8_one_strip", ImageMode::Rgb8, 3, 333, 211, "-c lzw -r 211"},
                      Case{"rgb8_pred", ImageMode::Rgb8, 3, 333, 211, "-c lzw:2 -r 5"},
                      Case{"rgb8_pred_tiles", ImageMode::Rgb8, 3, 333, 211, "-c lzw:2 -t -w 64 -l 48"},
                      Case{"rgb8_tiles", ImageMode::Rgb8, 3, 333, 211, "-c lzw -t -w 128 -l 16"},
                      Case{"rgba8_pred", ImageMode::Rgba8, 4, 190, 150, "-c lzw:2 -r 150"},
                      Case{"la8_pred", ImageMode::La8, 2, 190, 150, "-c lzw:2 -r 40"},
                      Case{"gray16_pred_be", ImageMode::L16, 2, 257, 120, "-B -c lzw:2 -r 120"},
                      Case{"gray16_le", ImageMode::L16, 2, 257, 120, "-L -c lzw -r 11"}),
    [](const auto& info) { return info.param.name; });

// Our own encoder clears when its table fills; a block cut anywhere decodes to the prefix.
TEST(TiffLzwBlocks, RoundTripAndCuts) {
    const Bytes data = content(1000, 60, 5);
    const auto z = tiff::encode::encode_lzw(data, nullptr);
    ASSERT_TRUE(z);
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{17}, std::size_t{300}, std::size_t{4095},
                          std::size_t{29999}, data.size() - 1, data.size()}) {
        // Compression 5 is LZW. The whole stream is passed each time and only the wanted output
        // size n changes, so the decoder has to stop inside a string as well as at its end.
        auto r = tiff::decode::decode_block(5, *z, n, nullptr);
        ASSERT_TRUE(r) << n;
        EXPECT_TRUE(std::equal(r->begin(), r->end(), data.begin()) && r->size() == n) << n;
    }
}

}  // namespace tiff_lzw_tiffcp_test
