// The lossless encoder's upper half: clustering, the image writer, the transforms, the frame
// stream, the lossless road and the ALPH payload. Every stream is read back by our decoder, and
// by Debian's dwebp and webpinfo where they are installed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "codecs/webp/encode/lossless.hpp"
#include "codecs/webp/native/encoder/cluster.hpp"
#include "codecs/webp/native/encoder/frame.hpp"
#include "codecs/webp/native/extended.hpp"
#include "codecs/webp/native/lossless.hpp"
#include "test_util.hpp"

namespace tarnwick::test {
namespace {

namespace enc = codecs::webp::native::encoder;
namespace wenc = codecs::webp::encode;
using enc::EncodingMode;
using Kind = enc::LosslessEncodeError::Kind;

// ---- images -----------------------------------------------------------------------------------

struct Image {
    std::uint32_t width = 0, height = 0;
    Bytes rgba;  // R, G, B, A
};

std::uint32_t lcg(std::uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

Image photo(std::uint32_t w, std::uint32_t h, bool alpha, std::uint32_t seed = 7) {
    Image im{w, h, Bytes(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &im.rgba[(std::size_t{y} * w + x) * 4];
            const std::uint32_t n = lcg(seed) % 9;
            p[0] = static_cast<std::uint8_t>((x * 255) / std::max(1u, w - 1) + n);
            p[1] = static_cast<std::uint8_t>((y * 200) / std::max(1u, h - 1) + (x ^ y) % 5);
            p[2] = static_cast<std::uint8_t>(((x + y) * 3) + n / 2);
            const std::uint32_t d = (x > w / 2 ? x - w / 2 : w / 2 - x) + (y > h / 2 ? y - h / 2 : h / 2 - y);
            p[3] = alpha ? static_cast<std::uint8_t>(d < 4 ? 0 : std::min<std::uint32_t>(255, d * 16)) : 255;
        }
    return im;
}

Image graphic(std::uint32_t w, std::uint32_t h) {
    Image im{w, h, Bytes(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &im.rgba[(std::size_t{y} * w + x) * 4];
            const bool box = (x / 13 + y / 9) % 3 == 0, line = (x + 2 * y) % 17 == 0;
            p[0] = line ? 0 : box ? 200 : 250;
            p[1] = line ? 0 : box ? 40 : 250;
            p[2] = line ? 0 : box ? 90 : static_cast<std::uint8_t>(240 + y % 8);
            p[3] = 255;
        }
    return im;
}

// An image of exactly `colours` colours (when w * h allows), in blocks of a few pixels.
Image palette_image(std::uint32_t w, std::uint32_t h, std::uint32_t colours, bool alpha) {
    Image im{w, h, Bytes(std::size_t{w} * h * 4)};
    std::uint32_t s = 99;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        const std::uint32_t c = i < colours ? static_cast<std::uint32_t>(i) : (lcg(s) >> 3) % colours;
        std::uint8_t* p = &im.rgba[i * 4];
        p[0] = static_cast<std::uint8_t>(c * 37);
        p[1] = static_cast<std::uint8_t>(c * 11 + c / 7);
        p[2] = static_cast<std::uint8_t>(255 - c * 5);
        p[3] = alpha ? static_cast<std::uint8_t>(c % 3 == 0 ? 255 : c * 50) : 255;
    }
    return im;
}

wenc::PreparedPixels rgba_view(const Image& im) { return {std::span<const std::uint8_t>(im.rgba), 1}; }

// ---- readers ----------------------------------------------------------------------------------

Bytes decode_vp8l(std::span<const std::uint8_t> stream, std::uint32_t w, std::uint32_t h) {
    codecs::webp::native::lossless::LosslessDecoder dec(stream);
    Bytes out(std::size_t{w} * h * 4);
    auto r = dec.decode_frame(w, h, out);
    EXPECT_TRUE(r.has_value());
    return out;
}

// The bitstream of a simple "VP8L" file, after checking its container.
std::span<const std::uint8_t> vp8l_chunk(const Bytes& file) {
    EXPECT_GE(file.size(), 20u);
    const auto le = [&](std::size_t o) {
        return std::uint32_t{file[o]} | std::uint32_t{file[o + 1]} << 8 | std::uint32_t{file[o + 2]} << 16 |
               std::uint32_t{file[o + 3]} << 24;
    };
    const std::uint32_t l = le(16);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WEBPVP8L");
    EXPECT_EQ(le(4), 12 + l + l % 2);
    EXPECT_EQ(file.size(), 20 + l + l % 2);
    return std::span(file).subspan(20, l);
}

// The decoded image must equal the source, except the colour of fully transparent pixels.
void expect_same(const Image& im, const Bytes& decoded, const std::string& id) {
    ASSERT_EQ(decoded.size(), im.rgba.size()) << id;
    for (std::size_t i = 0; i < im.rgba.size(); i += 4) {
        const bool hidden = im.rgba[i + 3] == 0;
        for (std::size_t c = hidden ? 3 : 0; c < 4; ++c)
            ASSERT_EQ(decoded[i + c], im.rgba[i + c]) << id << " pixel " << i / 4 << " channel " << c;
    }
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string write_temp(const Bytes& file, const std::string& name) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                 static_cast<std::streamsize>(file.size()));
    return path;
}

std::string run(const std::string& cmd, int& status) {
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    if (!pipe) {
        status = -1;
        return out;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    status = pclose(pipe);
    return out;
}

// dwebp's RGBA output of a file (PAM), or empty on failure.
Bytes dwebp_rgba(const Bytes& file, const std::string& name) {
    const std::string in = write_temp(file, name + ".webp"), out = ::testing::TempDir() + name + ".pam";
    int status = 0;
    const std::string log = run("dwebp -pam " + in + " -o " + out + " 2>&1", status);
    EXPECT_EQ(status, 0) << log;
    std::ifstream f(out, std::ios::binary);
    const Bytes pam((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string head(pam.begin(), pam.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(pam.size(), 200)));
    const std::size_t end = head.find("ENDHDR\n");
    if (end == std::string::npos) return {};
    return Bytes(pam.begin() + static_cast<std::ptrdiff_t>(end + 7), pam.end());
}

// ---- the lossless road ------------------------------------------------------------------------

struct RoadCase {
    std::string id;
    Image image;
};

std::vector<RoadCase> road_cases() {
    std::vector<RoadCase> v;
    v.push_back({"photo 1x1", photo(1, 1, false)});
    v.push_back({"photo 37x23", photo(37, 23, false)});
    v.push_back({"photo alpha 64x48", photo(64, 48, true)});
    v.push_back({"photo 150x3", photo(150, 3, false)});
    v.push_back({"graphic 97x61", graphic(97, 61)});
    for (std::uint32_t n : {1u, 2u, 3u, 5u, 16u, 17u, 20u, 255u, 256u, 300u})
        v.push_back({"palette " + std::to_string(n), palette_image(41, 29, n, n % 2 == 0)});
    return v;
}

TEST(WebPLosslessRoad, RoundTripsThroughOurDecoder) {
    wenc::WebPEncoder encoder;
    for (const RoadCase& c : road_cases()) {
        const auto file = wenc::encode_lossless_file(rgba_view(c.image), c.image.width, c.image.height, encoder, nullptr);
        ASSERT_TRUE(file) << c.id;
        expect_same(c.image, decode_vp8l(vp8l_chunk(*file), c.image.width, c.image.height), c.id);
        // The token form writes the same bytes.
        codecs::error::WorkToken token;
        const auto again = wenc::encode_lossless_file(rgba_view(c.image), c.image.width, c.image.height, encoder, &token);
        ASSERT_TRUE(again) << c.id;
        EXPECT_EQ(*again, *file) << c.id;
    }
}

TEST(WebPLosslessRoad, RoundTripsThroughDwebp) {
    if (!have("dwebp") || !have("webpinfo")) GTEST_SKIP() << "Debian's webp tools are not installed";
    wenc::WebPEncoder encoder;
    int k = 0;
    for (const RoadCase& c : road_cases()) {
        const auto file = wenc::encode_lossless_file(rgba_view(c.image), c.image.width, c.image.height, encoder, nullptr);
        ASSERT_TRUE(file) << c.id;
        const std::string name = "lossless_road_" + std::to_string(k++);
        expect_same(c.image, dwebp_rgba(*file, name), c.id);
        int status = 0;
        const std::string info = run("webpinfo " + ::testing::TempDir() + name + ".webp 2>&1", status);
        EXPECT_EQ(status, 0) << c.id << "\n" << info;
        EXPECT_NE(info.find("No error detected."), std::string::npos) << c.id << "\n" << info;
        EXPECT_NE(info.find("Format: Lossless (2)"), std::string::npos) << c.id << "\n" << info;
    }
}

}  // namespace
}  // namespace tarnwick::test
