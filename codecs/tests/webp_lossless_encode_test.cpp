// The lossless encoder's upper half: clustering, the image writer, the transforms, the frame
// stream, the lossless road and the ALPH payload. Every stream is read back by our decoder, and
// by Debian's dwebp and webpinfo where they are installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "codecs/webp/encode/lossless.hpp"
#include "codecs/webp/native/encoder/cluster.hpp"
#include "codecs/webp/native/encoder/frame.hpp"
#include "codecs/webp/native/extended.hpp"
#include "codecs/webp/native/lossless.hpp"
#include "codecs/webp/native/lossless_predict.hpp"
#include "test_util.hpp"

namespace tarnwick::test {
namespace webp_lossless_encode_test {

namespace enc = codecs::webp::native::encoder;
namespace wenc = codecs::webp::encode;
using enc::EncodingMode;
using Kind = enc::LosslessEncodeError::Kind;

// ---- images -----------------------------------------------------------------------------------

struct Image {
    // The size is in pixels, and rgba holds width * height * 4 bytes, row after row without
    // padding.
    std::uint32_t width = 0, height = 0;
    Bytes rgba;  // R, G, B, A
};

// A linear congruential generator whose state wraps at 32 bits. It advances the caller's state, so
// a fixed seed gives the same images in every run. With an odd multiplier and an odd increment the
// lowest state bit merely alternates, and the shift by 8 keeps such weak bits out of the result.
std::uint32_t lcg(std::uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// Smooth gradients with a little noise: red grows along x, green along y, and blue along the
// diagonal. The seed is taken by value, so two calls with the same arguments give identical
// pixels.
Image photo(std::uint32_t w, std::uint32_t h, bool alpha, std::uint32_t seed = 7) {
    Image im{w, h, Bytes(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &im.rgba[(std::size_t{y} * w + x) * 4];
            const std::uint32_t n = lcg(seed) % 9;
            // The max keeps a one-pixel-wide image from dividing by zero. In the last column the
            // gradient is 255, so noise of 1 to 8 wraps the byte round to 0 to 7; the encoder has
            // to cope with such jumps.
            p[0] = static_cast<std::uint8_t>((x * 255) / std::max(1u, w - 1) + n);
            p[1] = static_cast<std::uint8_t>((y * 200) / std::max(1u, h - 1) + (x ^ y) % 5);
            p[2] = static_cast<std::uint8_t>(((x + y) * 3) + n / 2);
            // The Manhattan distance from the centre. Each difference is taken from the larger
            // value, as the operands are unsigned and would wrap otherwise.
            const std::uint32_t d = (x > w / 2 ? x - w / 2 : w / 2 - x) + (y > h / 2 ? y - h / 2 : h / 2 - y);
            // Alpha is 0 for d below 4, then 64 at d = 4, 240 at d = 15 and 255 from d = 16 on. A
            // 1x1 image has d = 0, so with alpha it is a single fully transparent pixel.
            p[3] = alpha ? static_cast<std::uint8_t>(d < 4 ? 0 : std::min<std::uint32_t>(255, d * 16)) : 255;
        }
    return im;
}

// Flat areas with sharp edges: black slanted lines over 13 x 9 boxes over a pale ground. Only the
// ground's blue varies, by row through 240 to 247, so an image has at most ten colours and fits a
// palette.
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
        // The first pixels take the indices 0, 1, 2 and so on in turn, which guarantees that each
        // colour occurs; the later ones are drawn from the generator.
        const std::uint32_t c = i < colours ? static_cast<std::uint32_t>(i) : (lcg(s) >> 3) % colours;
        std::uint8_t* p = &im.rgba[i * 4];
        // The channels keep the indices apart. 37 is odd, so red differs for all c below 256. At c
        // + 256 red repeats, but c / 7 has grown by 36 or 37, so green differs. This is what makes
        // 300 distinct colours possible.
        p[0] = static_cast<std::uint8_t>(c * 37);
        p[1] = static_cast<std::uint8_t>(c * 11 + c / 7);
        p[2] = static_cast<std::uint8_t>(255 - c * 5);
        // With alpha, every third colour is opaque and the others take c * 50 modulo 256. At c =
        // 128 that is 6400, which wraps to 0, so large alpha palettes also hold a fully
        // transparent colour.
        p[3] = alpha ? static_cast<std::uint8_t>(c % 3 == 0 ? 255 : c * 50) : 255;
    }
    return im;
}

// The view points into the image's bytes, so the image must outlive it. The 1 stands for the
// four-byte RGBA layout; the Choices test passes 0 for three-byte RGB.
wenc::PreparedPixels rgba_view(const Image& im) { return {std::span<const std::uint8_t>(im.rgba), 1}; }

// ---- readers ----------------------------------------------------------------------------------

Bytes decode_vp8l(std::span<const std::uint8_t> stream, std::uint32_t w, std::uint32_t h) {
    // The stream must begin with its own five-byte header. Since the helper returns a value it
    // can't use ASSERT: a failed decode is recorded, and the buffer is returned for the caller's
    // comparison.
    codecs::webp::native::lossless::LosslessDecoder dec(stream);
    Bytes out(std::size_t{w} * h * 4);
    auto r = dec.decode_frame(w, h, out);
    EXPECT_TRUE(r.has_value());
    return out;
}

// The bitstream of a simple "VP8L" file, after checking its container.
std::span<const std::uint8_t> vp8l_chunk(const Bytes& file) {
    EXPECT_GE(file.size(), 20u);
    // Reads a 32-bit little-endian field, as RIFF stores its sizes.
    const auto le = [&](std::size_t o) {
        return std::uint32_t{file[o]} | std::uint32_t{file[o + 1]} << 8 | std::uint32_t{file[o + 2]} << 16 |
               std::uint32_t{file[o + 3]} << 24;
    };
    // The chunk length at offset 16 counts the bitstream alone, without the padding byte.
    const std::uint32_t l = le(16);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WEBPVP8L");
    // The RIFF size leaves out its own eight leading bytes: 4 for "WEBP", 8 for the chunk header,
    // then the data padded to an even length. A stream of 25 bytes gives 12 + 25 + 1 = 38 here and
    // a file of 46 bytes.
    EXPECT_EQ(le(4), 12 + l + l % 2);
    EXPECT_EQ(file.size(), 20 + l + l % 2);
    // The span refers to the caller's file, which must stay alive, and ends before the padding
    // byte.
    return std::span(file).subspan(20, l);
}

// The decoded image must equal the source, except the colour of fully transparent pixels.
void expect_same(const Image& im, const Bytes& decoded, const std::string& id) {
    // The size is checked first, so the loop can't read past a short result. The empty buffer that
    // dwebp_rgba returns on failure is caught here too.
    ASSERT_EQ(decoded.size(), im.rgba.size()) << id;
    for (std::size_t i = 0; i < im.rgba.size(); i += 4) {
        // For a pixel with alpha 0 the channel loop starts at 3 and compares the alpha alone,
        // because the encoder may change a colour that can't be seen.
        const bool hidden = im.rgba[i + 3] == 0;
        for (std::size_t c = hidden ? 3 : 0; c < 4; ++c)
            ASSERT_EQ(decoded[i + c], im.rgba[i + c]) << id << " pixel " << i / 4 << " channel " << c;
    }
}

// Asks the shell whether the tool is on the path. The test runs on the shell's exit status, so the
// output is thrown away.
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string write_temp(const Bytes& file, const std::string& name) {
    const std::string path = ::testing::TempDir() + name;
    // The stream is a temporary that is destroyed at the end of this statement. The file is
    // therefore flushed and closed before the path is returned and another process opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                 static_cast<std::streamsize>(file.size()));
    return path;
}

// Runs a shell command and collects its standard output. Error text is captured only if the
// command itself redirects it with 2>&1. The status is the wait status from pclose, 0 for a normal
// exit with code 0, or -1 if the pipe couldn't be opened.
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
    // The .webp file is left in the temporary directory; the road test hands the same file to
    // webpinfo afterwards, so the name must be unique within a test.
    const std::string in = write_temp(file, name + ".webp"), out = ::testing::TempDir() + name + ".pam";
    int status = 0;
    const std::string log = run("dwebp -pam " + in + " -o " + out + " 2>&1", status);
    EXPECT_EQ(status, 0) << log;
    std::ifstream f(out, std::ios::binary);
    const Bytes pam((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Only the first 200 bytes are searched for the end of the text header. The min lets a missing
    // or short file produce a short string and so end in the empty result below.
    const std::string head(pam.begin(), pam.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(pam.size(), 200)));
    const std::size_t end = head.find("ENDHDR\n");
    if (end == std::string::npos) return {};
    // The pixels start right after "ENDHDR" and its newline, seven bytes in all.
    return Bytes(pam.begin() + static_cast<std::ptrdiff_t>(end + 7), pam.end());
}

// ---- the lossless road ------------------------------------------------------------------------

struct RoadCase {
    // Names the case in failure messages.
    std::string id;
    Image image;
};

std::vector<RoadCase> road_cases() {
    std::vector<RoadCase> v;
    // The smallest image: it has no neighbours to predict from.
    v.push_back({"photo 1x1", photo(1, 1, false)});
    v.push_back({"photo 37x23", photo(37, 23, false)});
    v.push_back({"photo alpha 64x48", photo(64, 48, true)});
    v.push_back({"photo 150x3", photo(150, 3, false)});
    v.push_back({"graphic 97x61", graphic(97, 61)});
    // The counts sit on both sides of the format's limits: up to 2, 4 and 16 colours pack several
    // indices into a pixel, and a table holds at most 256. An image of 41 x 29 has 1189 pixels,
    // enough for all 300 colours to occur. Even counts get an alpha channel, odd ones are opaque.
    for (std::uint32_t n : {1u, 2u, 3u, 5u, 16u, 17u, 20u, 255u, 256u, 300u})
        v.push_back({"palette " + std::to_string(n), palette_image(41, 29, n, n % 2 == 0)});
    return v;
}

TEST(WebPLosslessRoad, RoundTripsThroughOurDecoder) {
    // One encoder serves all the cases, so state left by one image must not affect the next.
    wenc::WebPEncoder encoder;
    for (const RoadCase& c : road_cases()) {
        const auto file = wenc::encode_lossless_file(rgba_view(c.image), c.image.width, c.image.height, encoder, nullptr);
        ASSERT_TRUE(file) << c.id;
        expect_same(c.image, decode_vp8l(vp8l_chunk(*file), c.image.width, c.image.height), c.id);
        // The token form writes the same bytes.
        codecs::error::WorkToken token;
        // The image is encoded a second time, now with work accounting. Equal bytes show both that
        // the checkpoints change no decision and that reusing the encoder leaves no trace.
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
        // The running number gives each case its own files.
        const std::string name = "lossless_road_" + std::to_string(k++);
        expect_same(c.image, dwebp_rgba(*file, name), c.id);
        int status = 0;
        // This reads the .webp file that dwebp_rgba wrote under the same name, so it has to come
        // after that call.
        const std::string info = run("webpinfo " + ::testing::TempDir() + name + ".webp 2>&1", status);
        EXPECT_EQ(status, 0) << c.id << "\n" << info;
        // The exit status alone isn't relied on: the report must also say that it found no error
        // and that the image is lossless.
        EXPECT_NE(info.find("No error detected."), std::string::npos) << c.id << "\n" << info;
        EXPECT_NE(info.find("Format: Lossless (2)"), std::string::npos) << c.id << "\n" << info;
    }
}


// ---- the frame stream -------------------------------------------------------------------------

std::vector<std::uint32_t> argb_of(const Image& im) {
    // Packs the bytes into the words the encoder works on, alpha in the top byte, then red, green
    // and blue: R 0x10, G 0x20, B 0x30 with alpha 0xFF become 0xFF102030.
    std::vector<std::uint32_t> v(std::size_t{im.width} * im.height);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint8_t* p = &im.rgba[4 * i];
        v[i] = std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
    return v;
}

std::vector<std::uint32_t> colours_of(const std::vector<std::uint32_t>& argb) {
    // Works on a copy, as the pixel order is still needed. The result is sorted as plain numbers
    // and free of duplicates; alpha is in the top byte, so transparent colours come first.
    std::vector<std::uint32_t> c(argb);
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    return c;
}

// Encodes one image in a forced mode, bypassing the planner. The words are built afresh on each
// call because the transforms rewrite them in place. The alpha hint is set throughout.
Bytes frame(const Image& im, EncodingMode mode, bool rb_zero, unsigned bits, enc::EncoderScratch& s,
            const codecs::error::WorkToken* token = nullptr) {
    std::vector<std::uint32_t> argb = argb_of(im);
    // The palette mode needs the complete table of the image's colours; a pixel missing from it
    // makes the encoder fail. The other modes get an empty table.
    std::vector<std::uint32_t> palette = mode == EncodingMode::Palette ? colours_of(argb) : std::vector<std::uint32_t>{};
    auto r = enc::encode_frame_stream(argb, im.width, im.height, true, mode, rb_zero, bits, std::move(palette), s, token);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Bytes{};
}

// Wraps a bare stream in the container that vp8l_chunk takes apart, so that dwebp can read streams
// made without the file writer.
Bytes simple_file(const Bytes& stream) {
    Bytes f = {'R', 'I', 'F', 'F'};
    const std::uint32_t l = static_cast<std::uint32_t>(stream.size());
    // The RIFF size, lowest byte first, includes the padding byte.
    for (std::uint32_t v : {12 + l + l % 2}) for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    f.insert(f.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(l >> (8 * i)));
    f.insert(f.end(), stream.begin(), stream.end());
    // RIFF chunks start at even offsets, so an odd stream gets a zero byte that its length field
    // doesn't count.
    if (l % 2) f.push_back(0);
    return f;
}

// The transforms at the start of a stream: (type, size bits or table size) in bitstream order.
std::vector<std::pair<unsigned, unsigned>> transforms_of(const Bytes& stream, std::uint32_t w, std::uint32_t h) {
    // The walk has to decode each transform's data as well as its type, as the present bit of the
    // next transform follows directly after that data.
    codecs::webp::native::lossless::LosslessDecoder dec(stream);
    std::vector<std::pair<unsigned, unsigned>> out;
    if (!dec.read_frame_header(w, h)) return out;
    // A reference to the decoder's own reader: the bits read here and the sub-images decoded below
    // advance the same position.
    auto& br = dec.bit_reader();
    // The width as coded, which shrinks once a palette packs several indices into a pixel.
    std::uint32_t coded = w;
    // A 1 bit announces a transform and a 0 ends the list. Running out of input counts as 0, so
    // the loop ends there too.
    while (br.read(1).value_or(0) == 1) {
        const unsigned type = br.read(2).value();
        // Types 0 and 1 are the predictor and cross-colour transforms, which carry a sub-image
        // with one pixel per tile.
        if (type == 0 || type == 1) {
            const unsigned bits = br.read(3).value() + 2;
            // The tile counts round up so that partial tiles at the edges count. For 40 x 30 with
            // 3 bits they are (40 + 7) >> 3 = 5 and (30 + 7) >> 3 = 4.
            const std::uint32_t bw = (coded + (1u << bits) - 1) >> bits, bh = (h + (1u << bits) - 1) >> bits;
            Bytes sub(std::size_t{bw} * bh * 4);
            EXPECT_TRUE(dec.decode_image_stream(bw, bh, false, sub).has_value());
            out.push_back({type, bits});
        } else if (type == 3) {
            // The field stores the table size less one, so its 8 bits reach 256. The table itself
            // is an image one pixel high.
            const unsigned n = br.read(8).value() + 1;
            Bytes sub(std::size_t{n} * 4);
            EXPECT_TRUE(dec.decode_image_stream(n, 1, false, sub).has_value());
            // The width is divided by the number of indices per pixel, rounded up. Two colours
            // give 3 bits, so a width of 9 becomes (9 + 7) >> 3 = 2.
            coded = (coded + (1u << codecs::webp::native::lossless::bundling_bits(n)) - 1) >>
                    codecs::webp::native::lossless::bundling_bits(n);
            out.push_back({type, n});
        } else {
            // Subtract-green, type 2, has no data of its own.
            out.push_back({type, 0});
        }
    }
    return out;
}

struct ModeCase {
    EncodingMode mode;
    // Makes the encoder leave out the cross-colour transform. The images below also have coloured
    // pixels under this flag and must still come back exactly.
    bool rb_zero;
};
// The palette mode is skipped for images of more than 256 colours; the others take any image.
constexpr ModeCase MODES[] = {{EncodingMode::Direct, false},        {EncodingMode::Spatial, false},
                              {EncodingMode::Spatial, true},         {EncodingMode::SubtractGreen, false},
                              {EncodingMode::SpatialSubtractGreen, false}, {EncodingMode::SpatialSubtractGreen, true},
                              {EncodingMode::Palette, true}};

TEST(WebPFrameStream, EveryModeRoundTrips) {
    // Shared by all images, modes and tile sizes, so buffers left over from a larger run mustn't
    // show in a smaller one.
    enc::EncoderScratch scratch;
    const bool tools = have("dwebp");
    std::vector<std::pair<std::string, Image>> images = {
        {"photo", photo(45, 31, true)}, {"graphic", graphic(70, 20)}, {"one", photo(1, 1, true)},
        {"column", photo(1, 19, false)}, {"palette 2", palette_image(9, 4, 2, true)},
        {"palette 200", palette_image(33, 33, 200, false)}, {"grey", [] {
             // Red is copied to green and blue, so all three channels are equal and subtract-green
             // leaves red and blue at zero.
             Image g = photo(20, 20, false);
             for (std::size_t i = 0; i < g.rgba.size(); i += 4) g.rgba[i + 1] = g.rgba[i + 2] = g.rgba[i];
             return g;
         }()}};
    int k = 0;
    for (const auto& [name, im] : images) {
        // A colour table has at most 256 entries.
        const bool few = colours_of(argb_of(im)).size() <= 256;
        for (const ModeCase& m : MODES) {
            if (m.mode == EncodingMode::Palette && !few) continue;
            // Tiles of 4, 8 and 32 pixels a side. The largest is bigger than several of the
            // images, which then have a single tile.
            for (unsigned bits : {2u, 3u, 5u}) {
                const std::string id = name + " mode " + std::to_string(int(m.mode)) + (m.rb_zero ? " rb0" : "") +
                                       " bits " + std::to_string(bits);
                const Bytes stream = frame(im, m.mode, m.rb_zero, bits, scratch);
                expect_same(im, decode_vp8l(stream, im.width, im.height), id);
                codecs::error::WorkToken token;
                EXPECT_EQ(frame(im, m.mode, m.rb_zero, bits, scratch, &token), stream) << id;
                // dwebp checks the 3-bit streams only; the other tile sizes rely on our own
                // decoder.
                if (tools && bits == 3) expect_same(im, dwebp_rgba(simple_file(stream), "frame_" + std::to_string(k++)), id);
            }
        }
    }
}

TEST(WebPFrameStream, HeaderAndTransforms) {
    enc::EncoderScratch s;
    const Image one = photo(1, 1, false);
    std::vector<std::uint32_t> px = argb_of(one);
    for (bool hint : {true, false}) {
        // Refilled for each pass, so the second doesn't depend on what the first left in the
        // buffer.
        px = argb_of(one);
        const Bytes b = *enc::encode_frame_stream(px, 1, 1, hint, EncodingMode::Direct, false, 3, {}, s);
        // The signature byte 0x2F is followed by a 32-bit word: width - 1 and height - 1 in 14
        // bits each, the alpha hint at bit 28, and a 3-bit version of zero. For 1x1 both sizes
        // store 0, and the hint appears as 0x10 in the fifth byte.
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{0x2F, 0, 0, 0, static_cast<std::uint8_t>(hint ? 0x10 : 0)}));
    }
    // The largest width and height fill their 14-bit fields with ones.
    for (const auto& [w, h, want] : {std::tuple{16384u, 1u, Bytes{0x2F, 0xFF, 0x3F, 0, 0}},
                                     std::tuple{1u, 16384u, Bytes{0x2F, 0, 0xC0, 0xFF, 0x0F}}}) {
        std::vector<std::uint32_t> line(std::size_t{w} * h, 0xFF102030u);
        const Bytes b = *enc::encode_frame_stream(line, w, h, false, EncodingMode::Palette, true, 5, {0xFF102030u}, s);
        // 16384 is stored as 0x3FFF. In the width field that gives the bytes FF 3F 00 00; shifted
        // left by 14 for the height it is 0x0FFFC000, or 00 C0 FF 0F.
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), want);
    }
    // The transforms written per mode; red and blue always zero drop the cross-colour transform.
    const Image im = photo(40, 30, false);
    // The 40 and 30 must match the size of im, since transforms_of compares nothing but uses them
    // to count the tiles.
    const auto t = [&](EncodingMode m, bool rb0) { return transforms_of(frame(im, m, rb0, 3, s), 40, 30); };
    using V = std::vector<std::pair<unsigned, unsigned>>;
    EXPECT_EQ(t(EncodingMode::Direct, false), V{});
    EXPECT_EQ(t(EncodingMode::SubtractGreen, false), (V{{2, 0}}));
    // The predictor keeps its 3 size bits here, so its tiles didn't all merge.
    EXPECT_EQ(t(EncodingMode::SpatialSubtractGreen, true), (V{{2, 0}, {0, 3}}));
    const V full = t(EncodingMode::SpatialSubtractGreen, false);
    ASSERT_EQ(full.size(), 3u);
    // The writing order is subtract-green, predictor, cross-colour, and a decoder undoes it
    // backwards. Only the types of the last two are fixed by the test, as their size bits depend
    // on how far the tiles merge.
    EXPECT_EQ(full[0], (std::pair{2u, 0u}));
    EXPECT_EQ(full[1].first, 0u);
    EXPECT_EQ(full[2].first, 1u);
    // A grey image takes the fixed predictor, whose tiles all agree: size bits 9.
    Image grey = photo(40, 30, false);
    for (std::size_t i = 0; i < grey.rgba.size(); i += 4) grey.rgba[i + 1] = grey.rgba[i + 2] = grey.rgba[i];
    EXPECT_EQ(transforms_of(frame(grey, EncodingMode::Spatial, true, 3, s), 40, 30), (V{{0, 9}}));
}

TEST(WebPFrameStream, WorkBudgetStopsAtTheFirstCheckpoint) {
    enc::EncoderScratch s;
    codecs::error::WorkToken token;
    // With a limit of 0 the first unit of work already goes over, so the encoder must return an
    // error and no stream.
    token.work->limit = 0;
    token.work->resource = types::error::ResourceLimit::EncodeWorkUnits;
    std::vector<std::uint32_t> px = argb_of(photo(8, 8, false));
    const auto r = enc::encode_frame_stream(px, 8, 8, false, EncodingMode::Spatial, false, 3, {}, s, &token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (enc::LosslessEncodeError{Kind::WorkBudgetExceeded, 0, 1}));
    // Mapped for the caller.
    const auto e = wenc::lossless_error(r.error());
    EXPECT_EQ(e.kind, codecs::error::CodecErrorKind::WorkBudgetExceeded);
}

TEST(WebPFrameStream, MissingPaletteColourIsAnInternalError) {
    enc::EncoderScratch s;
    // The third colour, opaque red, is left out of the table passed below. The encoder has to
    // report it, as there is no index that would decode to that pixel.
    std::vector<std::uint32_t> px = {0xFF000000u, 0xFF0000FFu, 0xFFFF0000u};
    const auto r = enc::encode_frame_stream(px, 3, 1, false, EncodingMode::Palette, true, 5, {0xFF000000u, 0xFF0000FFu}, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::InternalError);
    std::vector<std::uint32_t> empty;
    // An image of zero width is refused as well, with the same kind of error.
    EXPECT_EQ(enc::encode_frame_stream(empty, 0, 1, false, EncodingMode::Direct, false, 3, {}, s).error().kind,
              Kind::InternalError);
}


// The colour table of a stream's colour-indexing transform, deltas undone (ARGB words).
std::vector<std::uint32_t> palette_of(std::span<const std::uint8_t> stream, bool header, std::uint32_t w,
                                      std::uint32_t h) {
    // Reads the table only if colour indexing is the stream's first transform; otherwise the
    // result is empty, which fails the callers' size checks. An ALPH payload has no stream header,
    // so its caller passes header as false.
    codecs::webp::native::lossless::LosslessDecoder dec(stream);
    if (header && !dec.read_frame_header(w, h)) return {};
    auto& br = dec.bit_reader();
    if (br.read(1).value_or(0) != 1 || br.read(2).value_or(0) != 3) return {};
    const unsigned n = br.read(8).value() + 1;
    Bytes table(std::size_t{n} * 4);
    if (!dec.decode_image_stream(n, 1, false, table)) return {};
    std::vector<std::uint32_t> out;
    std::uint32_t prev = 0;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint8_t* p = &table[4 * i];
        const std::uint32_t d = std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        // Each entry is stored as its difference from the one before, channel by channel modulo
        // 256, starting from zero. The grey ramp stores 0xFF000000 and then 0x00060606, and the
        // sum restores 0xFF060606.
        prev = codecs::webp::native::lossless::add(prev, d);
        out.push_back(prev);
    }
    return out;
}

// Transparent black and nineteen colours whose green falls and rises along the sorted order.
std::vector<std::uint32_t> zigzag_colours() {
    std::vector<std::uint32_t> c = {0};
    // Red is i * 10 and fixes the sorted order, while green alternates between 100 and 0:
    // 0xFF0A6400, 0xFF140000, and so on up to 0xFFBE6400. The green differences therefore change
    // sign at each step, which makes the palette non-monotonous.
    for (std::uint32_t i = 1; i < 20; ++i) c.push_back(0xFF000000u | (i * 10) << 16 | (i % 2) * 100 << 8);
    return c;
}

TEST(WebPColourIndexing, PaletteOrderAndSize) {
    enc::EncoderScratch s;
    // Encodes a one-row image that repeats the colours, checks its pixels and returns the table as
    // written. The width must be at least the number of colours, or some would be missing from the
    // image and its table.
    const auto encode = [&](std::vector<std::uint32_t> colours, std::uint32_t w) {
        std::vector<std::uint32_t> px(w);
        for (std::uint32_t i = 0; i < w; ++i) px[i] = colours[i % colours.size()];
        std::vector<std::uint32_t> sorted = colours_of(px);
        const Bytes b = *enc::encode_frame_stream(px, w, 1, true, EncodingMode::Palette, true, 5, sorted, s);
        // Every pixel reads back.
        const Bytes rgba = decode_vp8l(b, w, 1);
        for (std::uint32_t i = 0; i < w; ++i) {
            const std::uint32_t c = colours[i % colours.size()];
            // Alpha is compared for every pixel, red only where the pixel is visible.
            EXPECT_EQ(rgba[4 * i + 3], c >> 24);
            if (c >> 24) {
            EXPECT_EQ(rgba[4 * i], (c >> 16) & 0xFF);
        }
        }
        return palette_of(b, true, w, 1);
    };
    // A grey ramp is monotonous: written as given.
    std::vector<std::uint32_t> ramp;
    // The largest step is 39 * 6 = 234, so no channel carries into the next.
    for (std::uint32_t v = 0; v < 40; ++v) ramp.push_back(0xFF000000u | v * 0x060606u);
    EXPECT_EQ(encode(ramp, 40), ramp);
    EXPECT_EQ(encode({0xFF123456u}, 5), (std::vector<std::uint32_t>{0xFF123456u}));
    // Twenty colours with transparent black, non-monotonous: black ends last and is not written.
    const std::vector<std::uint32_t> twenty = zigzag_colours();
    const auto written = encode(twenty, 60);
    // Pixels of the dropped colour keep index 19, one past the table's last entry. VP8L decodes an
    // index beyond the table as transparent black, so the colour still comes back.
    ASSERT_EQ(written.size(), 19u);
    EXPECT_EQ(std::count(written.begin(), written.end(), 0u), 0);
    // Seventeen colours starting with transparent black: nothing moves, all seventeen written.
    std::vector<std::uint32_t> seventeen(twenty.begin(), twenty.begin() + 17);
    // Without black the table would have 16 entries, and at that size the format packs two 4-bit
    // indices into a pixel, which can't hold index 16.
    EXPECT_EQ(encode(seventeen, 34).size(), 17u);
    // Two colours: eight indices a pixel, a row of nine in two pixels.
    EXPECT_EQ(encode({0xFF000000u, 0xFFFFFFFFu}, 9).size(), 2u);
    EXPECT_EQ(encode(std::vector<std::uint32_t>(ramp.begin(), ramp.begin() + 2), 9).size(), 2u);
}

TEST(WebPColourIndexing, TwentyColoursPutBlackAtIndexNineteen) {
    enc::EncoderScratch s;
    const std::vector<std::uint32_t> colours = zigzag_colours();
    std::vector<std::uint32_t> px = colours;
    const Bytes b = *enc::encode_frame_stream(px, 20, 1, true, EncodingMode::Palette, true, 5, colours, s);
    // The 8-bit table size field holds 18.
    EXPECT_EQ((b[5] >> 3) | ((b[6] & 0x07) << 5), 18);
    EXPECT_EQ(b[5] & 0x07, 0x07);  // transform present, colour indexing
    // Packed indices (one a pixel): black's index is 19.
    px = colours;
    std::vector<std::uint8_t> out;
    enc::LosslessBitWriter w(out);
    enc::TokenStreamScratch tokens;
    std::vector<std::uint8_t> trial;
    // The call replaces each pixel by its index, placed in green under an alpha of 0xFF. The
    // colours go in sorted, with black first, so an index of 19 for pixel 0 shows that black was
    // moved to the end.
    ASSERT_TRUE(enc::apply_palette(w, px, 20, 1, colours, trial, tokens, nullptr));
    EXPECT_EQ(px[0], 0xFF000000u | 19u << 8);
}

TEST(WebPEncoderTransforms, SubtractGreenAndPredictorResiduals) {
    std::vector<std::uint32_t> g = {0x7F102030u};
    ASSERT_TRUE(enc::subtract_green_with_checkpoint(g, nullptr));
    // Green is taken from red and blue modulo 256: 0x10 - 0x20 wraps to 0xF0 and 0x30 - 0x20 is
    // 0x10. Alpha and green stay as they are.
    EXPECT_EQ(g[0], 0x7FF02010u);

    enc::predictor::PredictorScratch ps;
    std::vector<std::uint32_t> one = {0x80402010u};
    // The top-left pixel is predicted as opaque black, so only alpha changes: 0x80 - 0xFF wraps to
    // 0x81. A single tile always agrees with itself, so its size bits grow from 2 to the limit of
    // 9.
    EXPECT_EQ(*enc::predictor::select_and_apply(one, 1, 1, 2, ps, nullptr), 9);
    EXPECT_EQ(ps.modes, (std::vector<std::uint32_t>{0xFF000000u}));
    EXPECT_EQ(one[0], 0x81402010u);

    // A transparent pixel keeps only its alpha residual and passes the prediction's colour on.
    std::vector<std::uint32_t> row = {0xFF102030u, 0x00AABBCCu, 0xFF405060u};
    EXPECT_EQ(*enc::predictor::select_and_apply(row, 3, 1, 2, ps, nullptr), 9);
    // On the top row the left neighbour predicts. The second pixel's alpha residual is 0x00 - 0xFF
    // = 0x01 and its colour residual is zero, so it decodes as 0x00102030, not 0x00AABBCC. The
    // third is therefore taken against 0x00102030, giving 0xFF303030; using the source colour
    // would make decoder and encoder drift apart.
    EXPECT_EQ(row, (std::vector<std::uint32_t>{0x00102030u, 0x01000000u, 0xFF303030u}));

    // Mode 0 and the values past the last defined mode, 13, ignore the neighbours and predict
    // opaque black.
    EXPECT_EQ(enc::predictor::predict(0, 1, 2, 3, 4), 0xFF000000u);
    EXPECT_EQ(enc::predictor::predict(14, 1, 2, 3, 4), 0xFF000000u);
    EXPECT_EQ(enc::predictor::predict(255, 1, 2, 3, 4), 0xFF000000u);
    // Mode 3 takes the top-right neighbour, which is the last argument.
    EXPECT_EQ(enc::predictor::predict(3, 1, 2, 3, 4), 4u);

    // The first cross-colour tile of zeros keeps all multipliers at zero.
    std::vector<std::uint32_t> zeros(16, 0), codes;
    // A 4 x 4 image with 2 size bits is exactly one tile, so one code word comes out; its three
    // multipliers are zero and only the alpha byte is set.
    EXPECT_EQ(*enc::cross_color::select_and_apply(zeros, 4, 4, 2, codes, nullptr), 9);
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{0xFF000000u}));
}

TEST(WebPEncoderTransforms, TileMapsGrowOnlyWhileExact) {
    // 4 x 4 tiles of 4 pixels, uniform in 2 x 2 blocks: one step up, dimensions halved.
    std::vector<std::uint16_t> map(16);
    // The rows are 0 0 1 1 twice and then 2 2 3 3 twice. Merging by two loses nothing and leaves 0
    // 1 2 3; these differ, so the growth stops at 3 bits.
    for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t x = 0; x < 4; ++x) map[y * 4 + x] = static_cast<std::uint16_t>((y / 2) * 2 + x / 2);
    EXPECT_EQ(*enc::optimize_sampling(map, 16, 16, 2, nullptr), 3);
    EXPECT_EQ(map, (std::vector<std::uint16_t>{0, 1, 2, 3}));
    std::vector<std::uint16_t> nine = {1, 2};
    // Nine is the largest value the 3-bit size field can express (7 + 2), so the map must be left
    // alone.
    EXPECT_EQ(*enc::optimize_sampling(nine, 1024, 512, 9, nullptr), 9);
    // A checkerboard of two words keeps its bits; a uniform image grows to 9.
    std::vector<std::uint32_t> board(16), flat(16, 0xFF000500u);
    // i + i / 4 has the parity of x + y, so each tile differs from its neighbours and no merge is
    // exact.
    for (std::size_t i = 0; i < 16; ++i) board[i] = 0xFF000000u | ((i + i / 4) % 2 ? 0x0500u : 0x0B00u);
    EXPECT_EQ(*enc::cross_color::optimize_sampling(board, 16, 16, 2, nullptr), 2);
    EXPECT_EQ(board.size(), 16u);
    EXPECT_EQ(*enc::cross_color::optimize_sampling(flat, 16, 16, 2, nullptr), 9);
    EXPECT_EQ(flat, (std::vector<std::uint32_t>{0xFF000500u}));
    // One row of tiles: the row test always passes; columns decide.
    std::vector<std::uint32_t> one_row = {7, 7, 9, 9};
    // 16 x 4 pixels are four tiles in one row. The pairs 7 7 and 9 9 merge to 7 9 at 3 bits; these
    // two differ, so there is no further step.
    EXPECT_EQ(*enc::cross_color::optimize_sampling(one_row, 16, 4, 2, nullptr), 3);
    EXPECT_EQ(one_row, (std::vector<std::uint32_t>{7, 9}));
}

// ---- the image writer -------------------------------------------------------------------------

TEST(WebPImageWriter, HeadersOfOneImage) {
    using enc::backward_refs::StreamToken;
    // One way of writing the same small image; the cases differ in whether it is a main image and
    // whether it has a colour cache.
    struct Case {
        std::string id;
        bool main_image;
        unsigned cache_bits;
        std::vector<StreamToken> tokens;  // of a 4 x 2 image
    };
    const std::vector<std::uint32_t> px = {0xFF000001u, 0xFF000001u, 0xFF000002u, 0xFF000002u,
                                           0xFF000001u, 0xFF000001u, 0xFF000002u, 0xFF000002u};
    const std::vector<StreamToken> literals = {StreamToken::literal(px[0]), StreamToken::literal(px[1]),
                                               StreamToken::literal(px[2]), StreamToken::literal(px[3]),
                                               StreamToken::copy(4, 4)};  // the row above: distance code 1
    std::vector<StreamToken> cached = literals;
    // The second pixel equals the first, whose literal has already put the colour in the cache, so
    // it can be coded as a slot number.
    cached[1] = StreamToken::cache_index(enc::backward_refs::cache_slot(px[1], 3));
    const Case cases[] = {
        {"sub-image", false, 0, literals},
        {"main image, one group", true, 0, literals},
        {"main image, cache 3", true, 3, cached},
    };
    for (const Case& c : cases) {
        Bytes out;
        enc::LosslessBitWriter w(out);
        enc::TokenStreamScratch scratch;
        // The 8 is the pixel count and the 4 the row width. The tokens must cover exactly that
        // many pixels: four single ones and a copy of four.
        ASSERT_TRUE(enc::write_token_stream(w, 8, 4, c.tokens, {c.main_image, 3, 80, 11}, c.cache_bits, scratch, nullptr));
        ASSERT_TRUE(w.finish());
        // Cache header: the bit 0, or 1 and the size in 4 bits.
        EXPECT_EQ(out[0] & 1, c.cache_bits ? 1 : 0) << c.id;
        if (c.cache_bits) {
            EXPECT_EQ((out[0] >> 1) & 0xF, c.cache_bits) << c.id;
        }
        // A main image of one group writes the meta bit 0; a sub-image writes none.
        codecs::webp::native::lossless::LosslessDecoder dec(out);
        // The cache header precedes the prefix codes in the stream, and its size affects their
        // alphabet, so the two are read in this order.
        const auto cache = dec.read_color_cache();
        ASSERT_TRUE(cache) << c.id;
        const auto info = dec.read_huffman_codes(c.main_image, 4, 2, c.cache_bits);
        ASSERT_TRUE(info) << c.id;
        // Zero bits mean that no meta prefix image was read and the whole image uses one group.
        EXPECT_EQ(info->bits, 0) << c.id;
        EXPECT_EQ(info->groups.size(), 1u) << c.id;
        // The whole image reads back.
        Bytes rgba(8 * 4);
        // A new decoder starts again at the first bit, as the other has already read past the
        // headers.
        codecs::webp::native::lossless::LosslessDecoder again(out);
        ASSERT_TRUE(again.decode_image_stream(4, 2, c.main_image, rgba)) << c.id;
        // The two colours differ in blue alone, 1 or 2, so this channel is enough to tell them
        // apart.
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(rgba[4 * i + 2], px[i] & 0xFF) << c.id;
    }
}

// A larger photo codes its main image with several groups under a meta prefix image.
TEST(WebPImageWriter, SeveralGroupsRoundTrip) {
    enc::EncoderScratch s;
    Image im = photo(160, 120, true);
    // Half of the bytes are the top 60 rows. Stepping by 4 touches red alone, which grows by 28 a
    // pixel and wraps; this gives the two halves different statistics, so one group doesn't suit
    // both.
    for (std::size_t i = 0; i < im.rgba.size() / 2; i += 4) im.rgba[i] = static_cast<std::uint8_t>(i * 7);  // a noisy half
    const Bytes stream = frame(im, EncodingMode::Direct, false, 3, s);
    codecs::webp::native::lossless::LosslessDecoder dec(stream);
    ASSERT_TRUE(dec.read_frame_header(160, 120));
    // The direct mode writes no transform, but the bit that ends the list still has to be consumed
    // before the cache header.
    ASSERT_TRUE(dec.read_transforms());
    const auto cache = dec.read_color_cache();
    ASSERT_TRUE(cache);
    // A stream without a cache counts as 0 cache bits. The size must match, or the green alphabet
    // would have the wrong length.
    const auto info = dec.read_huffman_codes(true, 160, 120, cache->value_or(0));
    ASSERT_TRUE(info);
    EXPECT_GT(info->groups.size(), 1u);
    // The tile size asked for is 3 bits; it may grow when tiles merge, but not shrink.
    EXPECT_GE(info->bits, 3);
    expect_same(im, decode_vp8l(stream, 160, 120), "several groups");
    if (have("dwebp")) expect_same(im, dwebp_rgba(simple_file(stream), "several_groups"), "several groups, dwebp");
}

// ---- clustering -------------------------------------------------------------------------------

TEST(WebPClustering, GroupsFollowQualityAndTiles) {
    using enc::backward_refs::StreamToken;
    namespace hist = enc::histogram;
    // 16 x 8 pixels, two 8 x 8 tiles with the same literals.
    std::vector<StreamToken> tokens;
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 16; ++x) tokens.push_back(StreamToken::literal(0xFF000000u | (x % 8) * 0x010305u));
    hist::ClusterScratch s;
    // The three numbers after the size are the cache bits, the quality and the tile size bits; 3
    // bits give the two 8 x 8 tiles.
    ASSERT_TRUE(hist::cluster(tokens, 16, 8, 0, 80, 3, s, nullptr));
    EXPECT_EQ(s.groups.size(), 1u);
    EXPECT_EQ(s.symbols, (std::vector<std::uint16_t>{0, 0}));
    ASSERT_TRUE(hist::cluster(tokens, 16, 8, 0, 0, 3, s, nullptr));
    EXPECT_EQ(s.groups.size(), 2u);  // both tiles still map to the first, equally cheap, group
    EXPECT_EQ(s.symbols, (std::vector<std::uint16_t>{0, 0}));
    // A tile of 31 bits is far larger than the image, so the image is a single tile with one
    // symbol.
    ASSERT_TRUE(hist::cluster(tokens, 16, 8, 0, 0, 31, s, nullptr));
    EXPECT_EQ(s.groups.size(), 1u);
    EXPECT_EQ(s.symbols, (std::vector<std::uint16_t>{0}));
    // The literal histogram counts green, which here is (x % 8) * 3. It is zero at x = 0 and x =
    // 8, so twice in each of the 8 rows, 16 times in all.
    EXPECT_EQ(s.groups[0].literal()[0], 16u);
    // Deterministic: the same input, the same groups.
    std::vector<StreamToken> many;
    std::uint32_t seed = 5;
    // The factor changes between 1, 2 and 3 every 512 pixels, which is 8 rows, so that bands of
    // tiles have different value ranges. The largest product is 4095 * 3 = 12285, which stays
    // within green and blue.
    for (std::size_t i = 0; i < 64 * 64; ++i) many.push_back(StreamToken::literal(0xFF000000u | (lcg(seed) % 4096) * ((i / 512) % 3 + 1)));
    ASSERT_TRUE(hist::cluster(many, 64, 64, 0, 80, 2, s, nullptr));
    // A copy, as the next call overwrites the symbols in the scratch.
    const auto first = s.symbols;
    ASSERT_TRUE(hist::cluster(many, 64, 64, 0, 80, 2, s, nullptr));
    EXPECT_EQ(s.symbols, first);
    // Histograms merged away are reset and reused by the next call, after one of another cache
    // size too: the groups and their counts are those of a fresh scratch.
    ASSERT_TRUE(hist::cluster(many, 64, 64, 4, 80, 2, s, nullptr));
    ASSERT_TRUE(hist::cluster(many, 64, 64, 0, 80, 2, s, nullptr));
    // A scratch with no history gives the reference result.
    hist::ClusterScratch fresh;
    ASSERT_TRUE(hist::cluster(many, 64, 64, 0, 80, 2, fresh, nullptr));
    EXPECT_EQ(s.symbols, fresh.symbols);
    ASSERT_EQ(s.groups.size(), fresh.groups.size());
    for (std::size_t g = 0; g < s.groups.size(); ++g)
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_TRUE(std::ranges::equal(s.groups[g].array(k), fresh.groups[g].array(k))) << g << " " << k;
}

// ---- the lossless road: choices ----------------------------------------------------------------

TEST(WebPLosslessRoad, Choices) {
    // Runs the choice of mode alone, without writing a stream.
    const auto plan = [](const Image& im) { return *wenc::plan_lossless(argb_of(im), im.width, im.height, nullptr); };
    const auto p16 = plan(palette_image(20, 20, 16, false));
    EXPECT_EQ(p16.mode, EncodingMode::Palette);
    EXPECT_TRUE(p16.red_and_blue_always_zero);
    EXPECT_EQ(p16.transform_bits, 5u);
    EXPECT_EQ(p16.palette.size(), 16u);
    const auto p17 = plan(palette_image(20, 20, 17, false));
    EXPECT_EQ(p17.transform_bits, 5u);
    EXPECT_EQ(p17.palette.size(), 17u);
    const auto p300 = plan(palette_image(30, 30, 300, false));
    // The count ends at 257, one more than a table can hold. That size means too many colours, not
    // a palette of 257 entries.
    EXPECT_EQ(p300.palette.size(), 257u);
    EXPECT_EQ(p300.transform_bits, 3u);
    EXPECT_NE(p300.mode, EncodingMode::Palette);
    // A flat grey ramp: no red or blue beside green after subtract-green.
    Image ramp{64, 8, Bytes(64 * 8 * 4)};
    for (std::size_t i = 0; i < 64 * 8; ++i) {
        const auto v = static_cast<std::uint8_t>((i * 7) % 256);
        // Equal channels, so taking green from red and blue leaves both at zero.
        ramp.rgba[4 * i] = ramp.rgba[4 * i + 1] = ramp.rgba[4 * i + 2] = v;
        ramp.rgba[4 * i + 3] = 255;
    }
    const auto pr = plan(ramp);
    // The choice between the modes isn't fixed here; the flag is checked only where green is
    // subtracted.
    if (pr.mode == EncodingMode::SubtractGreen || pr.mode == EncodingMode::SpatialSubtractGreen) {
        EXPECT_TRUE(pr.red_and_blue_always_zero);
    }

    wenc::WebPEncoder encoder;
    // Too wide for the format.
    const Image wide = photo(16385, 1, false);
    const auto too_wide = wenc::encode_lossless_file(rgba_view(wide), 16385, 1, encoder, nullptr);
    ASSERT_FALSE(too_wide);
    EXPECT_EQ(too_wide.error().kind, codecs::error::CodecErrorKind::Dimensions);
    EXPECT_EQ(too_wide.error().message, "WebP lossless dimensions are invalid");
    for (const auto& [w, h, ok] : {std::tuple{16384u, 16384u, true}, std::tuple{0u, 5u, false},
                                   std::tuple{1u, 16385u, false}})
        EXPECT_EQ(wenc::check_lossless_dimensions(w, h).has_value(), ok) << w << "x" << h;
    // The alpha hint follows the layout: clear for Rgb8, set for an all-opaque Rgba8.
    const Image opaque = photo(5, 5, false);
    Bytes rgb;
    // Copies three bytes of each pixel and drops alpha, giving the same picture in the three-byte
    // layout.
    for (std::size_t i = 0; i < opaque.rgba.size(); i += 4) rgb.insert(rgb.end(), opaque.rgba.begin() + i, opaque.rgba.begin() + i + 3);
    const Bytes f3 = *wenc::encode_lossless_file({std::span<const std::uint8_t>(rgb), 0}, 5, 5, encoder, nullptr);
    const Bytes f4 = *wenc::encode_lossless_file(rgba_view(opaque), 5, 5, encoder, nullptr);
    // The container takes 20 bytes, so byte 24 is the fifth of the stream, where the alpha hint is
    // bit 0x10.
    EXPECT_EQ(f3[24] & 0x10, 0);
    EXPECT_EQ(f4[24] & 0x10, 0x10);
    expect_same(opaque, decode_vp8l(vp8l_chunk(f3), 5, 5), "rgb");
    // A transparent pixel's colour is cleared: it decodes as transparent black.
    Image hidden = palette_image(6, 2, 3, false);
    // Pixel 5 starts at byte 20. It gets a visible colour under an alpha of 0.
    hidden.rgba[4 * 5 + 0] = 10;
    hidden.rgba[4 * 5 + 1] = 20;
    hidden.rgba[4 * 5 + 2] = 30;
    hidden.rgba[4 * 5 + 3] = 0;
    const Bytes fh = *wenc::encode_lossless_file(rgba_view(hidden), 6, 2, encoder, nullptr);
    const Bytes dh = decode_vp8l(vp8l_chunk(fh), 6, 2);
    // Compared directly, as expect_same would ignore the colour of a transparent pixel.
    EXPECT_EQ(Bytes(dh.begin() + 20, dh.begin() + 24), (Bytes{0, 0, 0, 0}));
}

// ---- the ALPH payload -------------------------------------------------------------------------

Image with_alpha(std::uint32_t w, std::uint32_t h, const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& a) {
    // Starts from an opaque photo and sets each alpha from the function, called once per pixel in
    // row order. The colours are varied, which shows that they don't influence the alpha payload.
    Image im = photo(w, h, false);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) im.rgba[(std::size_t{y} * w + x) * 4 + 3] = a(x, y);
    return im;
}

Bytes alpha_plane_of(const Image& im) {
    Bytes a;
    // The alpha bytes in row order, the same layout as the plane read from the chunk.
    for (std::size_t i = 3; i < im.rgba.size(); i += 4) a.push_back(im.rgba[i]);
    return a;
}

TEST(WebPAlphaPayload, RoundTripsAndOrders) {
    struct Case {
        std::string id;
        Image image;
        std::optional<std::vector<std::uint8_t>> order;  // the palette as written, when checked
    };
    std::vector<std::uint8_t> eighteen;  // 0, 1 .. 16 and 200: deltas of both signs
    // With 0, 1 to 16 and 200 there are eighteen values, just past the 16 at which indices are
    // still packed.
    for (std::uint8_t v = 0; v <= 16; ++v) eighteen.push_back(v);
    eighteen.push_back(200);
    std::vector<Case> cases = {
        {"0 and 255", with_alpha(33, 9, [](auto x, auto y) { return (x + y) % 2 ? 255 : 0; }),
         std::vector<std::uint8_t>{0, 255}},
        {"1 and 200", with_alpha(20, 20, [](auto x, auto) { return x < 10 ? 1 : 200; }),
         std::vector<std::uint8_t>{1, 200}},
        {"eighteen", with_alpha(18, 3, [&](auto x, auto) { return eighteen[x]; }), std::nullopt},
        {"soft", with_alpha(90, 70, [](auto x, auto y) {
             // A soft-edged diamond: alpha is 255 up to d = 7, falls by 6 a step from 252 at d =
             // 8, and reaches 0 at d = 50.
             const int d = std::abs(int(x) - 45) + std::abs(int(y) - 35);
             return static_cast<std::uint8_t>(std::clamp(300 - 6 * d, 0, 255));
         }), std::nullopt},
        {"all values", with_alpha(64, 16, [](auto x, auto y) { return static_cast<std::uint8_t>(x * 4 + y % 4); }),
         std::nullopt},
    };
    wenc::WebPEncoder encoder;
    const bool tools = have("dwebp");
    int k = 0;
    for (const Case& c : cases) {
        const wenc::PreparedPixels px = rgba_view(c.image);
        const Bytes payload = *wenc::alpha_payload(px, c.image.width, c.image.height, encoder, nullptr);
        codecs::error::WorkToken token;
        EXPECT_EQ(*wenc::alpha_payload(px, c.image.width, c.image.height, encoder, &token), payload) << c.id;
        // The first byte of the payload is its header. A value of 1 means lossless compression
        // without filtering or preprocessing, so the decoded stream is the alpha plane itself.
        ASSERT_EQ(payload[0], 0x01) << c.id;
        const auto chunk = codecs::webp::native::extended::read_alpha_chunk(payload, c.image.width, c.image.height);
        ASSERT_TRUE(chunk) << c.id;
        EXPECT_EQ(chunk->data, alpha_plane_of(c.image)) << c.id;
        // The header byte is skipped, and what follows begins directly with the transforms.
        const auto table = palette_of(std::span(payload).subspan(1), false, c.image.width, c.image.height);
        if (c.order) {
            std::vector<std::uint8_t> got;
            // The alpha values are coded in the green channel, so this is the byte to compare.
            for (std::uint32_t v : table) got.push_back(static_cast<std::uint8_t>(v >> 8));
            EXPECT_EQ(got, *c.order) << c.id;
        }
        if (c.id == "eighteen") {
            ASSERT_EQ(table.size(), 18u);
            // The value 0 has moved from the front to the end and is still written, whereas the
            // frame stream leaves a final transparent black out.
            EXPECT_EQ(table.back(), 0u);
        }
        // The stream is a headerless VP8L image whose green is the alpha: with a header, dwebp
        // reads it too.
        if (tools) {
            Bytes stream = {0x2F};
            // Builds the size word of the VP8L header, with the alpha hint and the version left at
            // zero.
            const std::uint32_t bits = (c.image.width - 1) | (c.image.height - 1) << 14;
            for (int i = 0; i < 4; ++i) stream.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
            stream.insert(stream.end(), payload.begin() + 1, payload.end());
            const Bytes rgba = dwebp_rgba(simple_file(stream), "alpha_" + std::to_string(k++));
            ASSERT_EQ(rgba.size(), c.image.rgba.size()) << c.id;
            // dwebp shows the stream as an ordinary picture, so the alpha values are compared with
            // its green channel.
            for (std::size_t i = 0; i < rgba.size() / 4; ++i) ASSERT_EQ(rgba[4 * i + 1], c.image.rgba[4 * i + 3]) << c.id;
        }
    }
}

TEST(WebPAlphaPayload, RawWhenNotSmaller) {
    wenc::WebPEncoder encoder;
    const Image one = with_alpha(1, 1, [](auto, auto) { return 128; });
    // One raw byte after the header byte is as short as it gets: 0x00 for no compression, then 128
    // as 0x80.
    EXPECT_EQ(*wenc::alpha_payload(rgba_view(one), 1, 1, encoder, nullptr), (Bytes{0x00, 0x80}));
    std::uint32_t seed = 3;
    // The seed is captured by reference, so each pixel draws a new value; 256 such bytes don't
    // compress.
    const Image noise = with_alpha(16, 16, [&](auto, auto) { return static_cast<std::uint8_t>(lcg(seed)); });
    const Bytes payload = *wenc::alpha_payload(rgba_view(noise), 16, 16, encoder, nullptr);
    ASSERT_EQ(payload[0], 0x00);
    // After the zero header byte the plane is stored unchanged, in row order.
    EXPECT_EQ(Bytes(payload.begin() + 1, payload.end()), alpha_plane_of(noise));
}


// ---- frozen output ----------------------------------------------------------------------------

std::uint64_t fnv1a(const Bytes& b) {
    // The 64-bit FNV-1a hash: each byte is mixed in by XOR before the multiplication, which wraps
    // modulo 2^64. It depends on the order of the bytes as well as their values.
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::uint8_t v : b) h = (h ^ v) * 0x100000001B3ull;
    return h;
}

// Hashes of our own files, frozen after review: any change to the encoder's choices shows here.
TEST(WebPLosslessGoldens, FilesAreStable) {
    // One encoder makes all the files, and the results mustn't depend on the order in which they
    // are made.
    wenc::WebPEncoder encoder;
    const auto road = [&](const Image& im) {
        return fnv1a(*wenc::encode_lossless_file(rgba_view(im), im.width, im.height, encoder, nullptr));
    };
    const auto alpha = [&](const Image& im) {
        return fnv1a(*wenc::alpha_payload(rgba_view(im), im.width, im.height, encoder, nullptr));
    };
    const Image soft = with_alpha(90, 70, [](auto x, auto y) {
        const int d = std::abs(int(x) - 45) + std::abs(int(y) - 35);
        return static_cast<std::uint8_t>(std::clamp(300 - 6 * d, 0, 255));
    });
    // The last two have more pixels than the re-parse's ring of costs holds.
    const Image wide_soft = with_alpha(200, 100, [](auto x, auto y) {
        // A wider, flatter slope than the one above: alpha is 255 up to d = 15 and 0 from d = 100
        // on.
        const int d = std::abs(int(x) - 100) + std::abs(int(y) - 50);
        return static_cast<std::uint8_t>(std::clamp(300 - 3 * d, 0, 255));
    });
    // Matched with the expected hashes by position, so a new case must be added at the same place
    // in both arrays.
    const std::pair<std::string, std::uint64_t> got[] = {
        {"photo", road(photo(64, 48, true))},
        {"graphic", road(graphic(97, 61))},
        {"palette 20", road(palette_image(41, 29, 20, false))},
        {"palette 300", road(palette_image(41, 29, 300, true))},
        {"alpha soft", alpha(soft)},
        {"photo 160x120", road(photo(160, 120, true))},
        {"alpha soft 200x100", alpha(wide_soft)},
    };
    const std::uint64_t want[] = {0xfd0bf4d442f390d5ull, 0xdecba28d73247aa0ull, 0x63445f21b5d74901ull,
                                  0xe6c972251a0b4705ull, 0x7d969a1d5c770796ull, 0xba75bd0bd3740644ull,
                                  0xbe8ff1818c1c9c9bull};
    // EXPECT lets the loop go on after a mismatch, so one run prints the new hash of every file
    // that changed, in hex.
    for (std::size_t i = 0; i < std::size(want); ++i)
        EXPECT_EQ(got[i].second, want[i]) << got[i].first << " 0x" << std::hex << got[i].second;
}

}  // namespace webp_lossless_encode_test
}  // namespace tarnwick::test
