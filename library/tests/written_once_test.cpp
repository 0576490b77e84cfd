// Operations whose results are made in pieces and written once (invert, flips, posterize,
// solarize, point tables, grey and RGB to YCbCr): the bodies of the processor's level
// against plain models, on odd widths around the vector blocks, one row, one column,
// every 8-bit layout, and the same bytes serially and over the pool. Then the other results
// sized without a zero fill (enhancers, convolution, the SIMD back end's conversions, bands,
// colour tables, nearest resize and one-table lookup), each against its own bytes or the
// CPU back end's.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <tuple>
#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "color/kernels.hpp"
#include "compute/pool_cpu/ops/color.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_cpu/ops/pixels.hpp"
#include "compute/registry.hpp"
#include "compute_test_util.hpp"
#include "simd_diff.hpp"

namespace written_once_test {

using namespace zarvel;
namespace ops = compute::pool_cpu::ops;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using Bytes = std::vector<std::uint8_t>;
using test::bytes_of;

// Runs f() with every pool call inside it inline on this thread.
template <class F>
auto serially(F&& f) {
    // The loop body returns nothing, so the result travels out through this optional, which also
    // spares the result type a default constructor. The body has to run before the dereference
    // below, and one item is enough for that.
    std::optional<decltype(f())> out;
    compute::pool_cpu::parallel_for(1, 1, [&](std::size_t, std::size_t) { out.emplace(f()); });
    return std::move(*out);
}

// Pixels, not bytes: with c channels a row takes w * c bytes, so width 17 gives rows of 17, 34, 51
// and 68 bytes over the four layouts.
struct Shape {
    std::uint32_t w, h;
};

// Odd widths around 16- and 32-byte blocks in one row, one column, a few rows, and one large
// enough to run over the pool.
std::vector<Shape> shapes() {
    // Sixteen shapes come out: seven widths at heights 1 and 3, then the column and the large
    // image. None is empty, and the tests rely on that when they use an empty result to mean
    // failure.
    std::vector<Shape> s;
    for (std::uint32_t w : {1u, 7u, 15u, 17u, 31u, 33u, 65u}) {
        s.push_back({w, 1});
        s.push_back({w, 3});
    }
    // In one column a row is at most four bytes, shorter than a vector block, so an operation
    // working row by row has nothing but tails here.
    s.push_back({1, 65});
    s.push_back({1001, 523});
    return s;
}

// In channel order, one to four, so a loop over these meets each channel count that the byte
// models below index with.
constexpr std::array<DynamicVariant, 4> LAYOUTS{DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8,
                                                DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8};

// Frees a few blocks of want's size holding its complement: results are not zeroed before
// they are written, so one that lands in such a block and misses a byte cannot match by chance.
void dirty_heap(const Bytes& want) {
    // The four blocks are alive together, which makes them distinct, and they are freed together
    // on return. An allocation of the same size that follows is then likely, though not certain,
    // to get one of them.
    std::array<Bytes, 4> blocks;
    for (Bytes& b : blocks) {
        b.resize(want.size());
        for (std::size_t i = 0; i < want.size(); ++i) b[i] = static_cast<std::uint8_t>(~want[i]);
        // The vectors are freed without being read, so the compiler could otherwise drop the fills
        // as dead stores.
        asm volatile("" : : "r"(b.data()) : "memory");  // the stores stay
    }
}

// The bytes f() gives on the pool and serially, both compared with `want`.
template <class F>
void expect_both_ways(F f, const Bytes& want, const std::string& what) {
    // f runs twice and must give the same bytes each time. The heap is filled again before the
    // second run because the first may have taken a filled block and left correct bytes in it.
    dirty_heap(want);
    EXPECT_TRUE(f() == want) << what;
    dirty_heap(want);
    EXPECT_TRUE(serially(f) == want) << what << " serially";
}

// The bytes of op(im), which must succeed and keep im's layout and size.
template <class Op>
Bytes same_layout(const DynamicImage& im, Op op) {
    const Result<DynamicImage> out = op(im);
    // An empty vector stands for a failed call, a changed layout or a changed size. No expected
    // result here is empty, so each of these shows up as a mismatch instead of ending the test on
    // a bad dereference.
    if (!out || out->variant() != im.variant() || out->dimensions() != im.dimensions()) return {};
    return bytes_of(*out);
}

TEST(WrittenOnce, InvertFlipsAndTablesMatchTheirModels) {
    std::uint32_t seed = 7;
    for (const DynamicVariant v : LAYOUTS) {
        for (const Shape s : shapes()) {
            const DynamicImage im = test::random_image8(v, s.w, s.h, seed++);
            const Bytes src = bytes_of(im);
            // Rows are packed without padding, so the byte of band k at (x, y) sits at y * row + x
            // * c + k in the source and in the models alike.
            const std::size_t c = im.channels(), row = std::size_t{s.w} * c;
            const std::string at = std::to_string(c) + " bands " + std::to_string(s.w) + "x" + std::to_string(s.h);

            // Alpha is inverted like the other bands: an RGBA pixel 10, 20, 30, 40 becomes 245,
            // 235, 225, 215.
            Bytes inverted = src;
            for (auto& b : inverted) b = static_cast<std::uint8_t>(255 - b);
            expect_both_ways([&] { return same_layout(im, [](auto& i) { return ops::cpu_execute_invert(i, P::Invert{}, {}); }); },
                             inverted, "invert " + at);

            Bytes flipped(src.size()), mirrored(src.size()), turned(src.size());
            for (std::size_t y = 0; y < s.h; ++y) {
                for (std::size_t x = 0; x < s.w; ++x) {
                    for (std::size_t k = 0; k < c; ++k) {
                        // Whole pixels move while their bands keep their order, which is why k is
                        // not reversed. At width 7 and height 3, the pixel at (2, 0) goes to (2,
                        // 2) flipped, (4, 0) mirrored and (4, 2) turned.
                        const std::uint8_t b = src[y * row + x * c + k];
                        flipped[(s.h - 1 - y) * row + x * c + k] = b;
                        mirrored[y * row + (s.w - 1 - x) * c + k] = b;
                        turned[(s.h - 1 - y) * row + (s.w - 1 - x) * c + k] = b;
                    }
                }
            }
            expect_both_ways([&] { return same_layout(im, [](auto& i) { return ops::cpu_execute_flip(i, P::Flip{}, {}); }); },
                             flipped, "flip " + at);
            // Method 0 reverses the columns, 1 the rows and 3 both. All three keep width and
            // height, which same_layout demands, and method 1 shares its expected bytes with the
            // flip operation above.
            for (const auto& [method, want] : {std::pair{0, &mirrored}, std::pair{1, &flipped}, std::pair{3, &turned}}) {
                const P op = P::Transpose{static_cast<std::uint8_t>(method)};
                expect_both_ways(
                    [&] { return same_layout(im, [&](auto& i) { return ops::geometry::execute_transpose(i, op, {}); }); },
                    *want, "transpose " + std::to_string(method) + " " + at);
            }

            if (c == 1 || c == 3) {
                // Posterize and solarize map bytes alone only without alpha.
                Bytes posterized = src, solarized = src;
                // Three bits are kept, and 0xE0 masks exactly the top three: 200 (0xC8) becomes
                // 192 (0xC0).
                for (auto& b : posterized) b &= 0xE0;
                // The threshold itself is inverted: 99 stays 99, 100 becomes 155 and 200 becomes
                // 55.
                for (auto& b : solarized) b = b >= 100 ? static_cast<std::uint8_t>(255 - b) : b;
                expect_both_ways(
                    [&] { return same_layout(im, [](auto& i) { return ops::cpu_execute_posterize(i, P::Posterize{3}, {}); }); },
                    posterized, "posterize " + at);
                expect_both_ways(
                    [&] { return same_layout(im, [](auto& i) { return ops::cpu_execute_solarize(i, P::Solarize{100}, {}); }); },
                    solarized, "solarize " + at);
            }

            // One run of 256 entries per band, band after band. As 37 is odd, each run holds 256
            // different values, and i / 256 shifts each band's run by its index, so reading
            // another band's run shows: entry 1 is 37 for band 0 and 38 for band 1.
            Bytes table(256 * c);
            for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i * 37 + i / 256);
            Bytes looked = src;
            // Bands are interleaved, so byte i belongs to band i % c. With three bands, byte 4 is
            // in band 1, and a source value of 10 reads table[266].
            for (std::size_t i = 0; i < looked.size(); ++i) looked[i] = table[i % c * 256 + src[i]];
            expect_both_ways([&] { return same_layout(im, [&](auto& i) { return ops::op_eval(i, table); }); }, looked,
                             "point " + at);
        }
    }
}

// The tables' rule, written out: the vector body computes the same sums in another form.
std::array<std::uint8_t, 3> ycbcr_model(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Each product carries six fractional bits. The 0.5 is added before truncation towards zero,
    // so negative products do not round to nearest: -0.16874 for 255 gives -2753.84, then
    // -2753.34, and ends as -2753. A floor here would change the expected bytes.
    const auto t = [](double c, int i) { return static_cast<std::int32_t>(std::trunc(i * c * 64.0 + 0.5)); };
    // The three terms are rounded one by one and summed before the shift. Pure red gives 4880, and
    // 4880 >> 6 is 76.
    const std::int32_t y = (t(0.299, r) + t(0.587, g) + t(0.114, b)) >> 6;
    // The shift of a negative sum rounds down, and the offset of 128 is added after it. For pure
    // red, -2753 >> 6 is -44, so cb is 84.
    const std::int32_t cb = ((t(-0.16874, r) + t(-0.33126, g) + t(0.5, b)) >> 6) + 128;
    const std::int32_t cr = ((t(0.5, r) + t(-0.41869, g) + t(-0.08131, b)) >> 6) + 128;
    // The extremes just fit a byte: pure red has cr 127 + 128 = 255, and full red with full green
    // has cb -128 + 128 = 0.
    return {static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(cb & 255), static_cast<std::uint8_t>(cr & 255)};
}

TEST(WrittenOnce, YCbCrRowsGiveTheTablesBytesForEveryColour) {
    // Asserted first, so that a false answer ends the test before the large buffers are built and
    // all the colours are walked.
    ASSERT_TRUE(ops::color::ycbcr_vector_forms_hold());
    // Every colour once, as RGB and as RGBA rows of every odd length from one offset on.
    Bytes rgb(3u << 24), rgba(4u << 24);
    for (std::uint32_t i = 0; i < (1u << 24); ++i) {
        // The pixel's index is its colour, red in the top byte: pixel 0x0A141E holds 10, 20, 30.
        // The RGB and RGBA buffers thus list the same colours in the same order and can share one
        // expected result.
        for (std::size_t k = 0; k < 3; ++k) rgb[3 * i + k] = rgba[4 * i + k] = static_cast<std::uint8_t>(i >> (16 - 8 * k));
        // Alpha changes from pixel to pixel, so a step that took it for a colour band would
        // disturb the output.
        rgba[4 * i + 3] = static_cast<std::uint8_t>(i * 13);
    }
    Bytes want(3u << 24);
    for (std::uint32_t i = 0; i < (1u << 24); ++i) {
        const auto p = ycbcr_model(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
        std::copy(p.begin(), p.end(), want.begin() + 3 * i);
    }
    Bytes got(want.size());
    for (const std::size_t stride : {std::size_t{3}, std::size_t{4}}) {
        const std::uint8_t* s = stride == 3 ? rgb.data() : rgba.data();
        // All 16,777,216 pixels are passed as a single row. The output has three bytes per pixel
        // for both strides, so alpha leaves no trace in it.
        ops::color::rgb_to_ycbcr_row(s, stride, got.data(), std::size_t{1} << 24);
        ASSERT_TRUE(got == want) << stride;
        // Short rows on both sides of 8, 16, 32 and 64 pixels start at pixel 1001, which is source
        // byte 3003 at stride 3 and 4004 at stride 4.
        for (const std::size_t n : {1, 7, 8, 9, 10, 15, 16, 17, 31, 33, 48, 65}) {
            // Eight guard bytes follow the 3 * n result bytes: for n = 7, bytes 0 to 20 are the
            // result and 21 to 28 must still be 0xA5. A vector store running past the end of the
            // row would change them.
            Bytes part(3 * n + 8, 0xA5);
            ops::color::rgb_to_ycbcr_row(s + stride * 1001, stride, part.data(), n);
            EXPECT_TRUE(std::equal(part.begin(), part.begin() + 3 * n, want.begin() + 3 * 1001)) << n;
            EXPECT_TRUE(std::all_of(part.begin() + 3 * n, part.end(), [](std::uint8_t b) { return b == 0xA5; })) << n;
        }
    }
}

TEST(WrittenOnce, ConvertToYCbCrMatchesTheRule) {
    std::uint32_t seed = 3;
    for (const DynamicVariant v : {DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8}) {
        for (const Shape s : shapes()) {
            const DynamicImage im = test::random_image8(v, s.w, s.h, seed++);
            const Bytes src = bytes_of(im);
            const std::size_t c = im.channels();
            Bytes want;
            for (std::size_t i = 0; i < std::size_t{s.w} * s.h; ++i) {
                // The fourth byte of an RGBA pixel is never read, and both layouts append three
                // bytes per pixel.
                const auto p = ycbcr_model(src[c * i], src[c * i + 1], src[c * i + 2]);
                want.insert(want.end(), p.begin(), p.end());
            }
            const auto f = [&] {
                // The converted image is expected in three-channel RGB storage, with Y, Cb and Cr
                // in the places of red, green and blue. Any other variant becomes an empty result
                // and fails the comparison.
                const auto out = ops::cpu_execute_convert(im, P::Convert{5}, {});
                return out && out->variant() == DynamicVariant::ImageRgb8 ? bytes_of(*out) : Bytes{};
            };
            expect_both_ways(f, want, std::to_string(c) + " bands " + std::to_string(s.w) + "x" + std::to_string(s.h));
        }
    }
}

TEST(WrittenOnce, GreyOfColourMatchesTheRule) {
    std::uint32_t seed = 11;
    for (const DynamicVariant v : {DynamicVariant::ImageRgb8, DynamicVariant::ImageRgba8}) {
        for (const Shape s : shapes()) {
            const DynamicImage im = test::random_image8(v, s.w, s.h, seed++);
            const Bytes src = bytes_of(im);
            const std::size_t c = im.channels();
            Bytes want(std::size_t{s.w} * s.h);
            for (std::size_t i = 0; i < want.size(); ++i) {
                // The expected bytes come from the library's own per-pixel function, so this holds
                // the whole-image path to grey_of and not to a separate model. Alpha is left out
                // of the call.
                want[i] = color::grey_of(src[c * i], src[c * i + 1], src[c * i + 2], 0x8000);
            }
            const auto f = [&] {
                const auto out = color::vek_grayscale_inner(im, true);
                return out ? Bytes(out->samples().begin(), out->samples().end()) : Bytes{};
            };
            expect_both_ways(f, want, std::to_string(c) + " bands " + std::to_string(s.w) + "x" + std::to_string(s.h));
        }
    }
}

// The CPU executor of op over im under `mode` (absent: its storage's).
Bytes cpu_bytes(const P& op, const DynamicImage& im, std::optional<std::string_view> mode = std::nullopt) {
    // A failed run gives no bytes. Callers must check for that where they compare two such
    // results, because two failures would look equal.
    const auto out = compute::registry::registry().value()->at(compute::registry::variant_key(op)).cpu(im, op, mode);
    return out ? bytes_of(*out) : Bytes{};
}

TEST(WrittenOnce, EnhancersAndConvolutionDoNotDependOnTheHeap) {
    // Each result against its own first bytes, after freed blocks of its size were filled
    // with their complement: a byte left unwritten would differ.
    pipeline::Kernel5 k5{};
    // The weights are whole numbers from -4 to 6. The cast to int comes before the subtraction
    // because i is unsigned: for i = 0 an unsigned 0 - 4 would wrap to a huge value.
    for (std::size_t i = 0; i < k5.size(); ++i) k5[i] = static_cast<float>(static_cast<int>(i * 7 % 11) - 4);
    const P ops[] = {P::Sharpness{0.0},        P::Sharpness{2.5},       P::ColorSaturation{0.0},
                     P::ColorSaturation{0.5}, P::ColorSaturation{1.7},
                     P::Filter3x3{{1, 2, 0, -1, 5, 1, 0, 1, -2}, 6.0f, 3.0f},
                     P::Filter5x5{k5, 9.0f, -2.0f}};
    std::uint32_t seed = 17;
    for (const DynamicVariant v : LAYOUTS) {
        for (const Shape s : shapes()) {
            const DynamicImage im = test::random_image8(v, s.w, s.h, seed++);
            for (const P& op : ops) {
                const std::string at = std::string(compute::registry::variant_key(op)) + " " +
                                       std::to_string(im.channels()) + " bands " + std::to_string(s.w) + "x" +
                                       std::to_string(s.h);
                const Bytes first = cpu_bytes(op, im);
                // Without this check an operation that failed each time would compare empty with
                // empty and pass.
                ASSERT_EQ(first.size(), bytes_of(im).size()) << at;
                expect_both_ways([&] { return cpu_bytes(op, im); }, first, at);
            }
        }
    }
}

TEST(WrittenOnce, SimdResultsGiveTheCpuBytes) {
    using pipeline::PixelMode;
    namespace pc = compute::pool_cpu::ops;
    // CMYK shares its four-byte storage with RGBA, so the variant alone cannot tell them apart.
    // The mode goes to the executors for that, and own goes into the operations that carry a
    // source mode.
    struct Layout {
        DynamicVariant variant;
        std::optional<std::string_view> mode;
        PixelMode own;
    };
    const Layout layouts[] = {{DynamicVariant::ImageLuma8, std::nullopt, PixelMode::L},
                              {DynamicVariant::ImageLumaA8, std::nullopt, PixelMode::LA},
                              {DynamicVariant::ImageRgb8, std::nullopt, PixelMode::RGB},
                              {DynamicVariant::ImageRgba8, std::nullopt, PixelMode::RGBA},
                              {DynamicVariant::ImageRgba8, "CMYK", PixelMode::CMYK}};
    const auto grey = [](std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
        return test::random_image8(DynamicVariant::ImageLuma8, w, h, seed);
    };
    std::vector<double> table(3 * 3 * 5 * 7);
    // The 315 entries are three channels for each of 3 * 5 * 7 grid points. They start at -0.2 and
    // stay below 1.23, so some lie under 0 and some over 1: entry 1 is 919 / 700 - 0.2, about
    // 1.11.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<double>((i * 7919) % 1000) / 700.0 - 0.2;
    const auto lut_values = std::make_shared<const std::vector<double>>(table);
    // Counts, by operation name, the cases the SIMD back end took. Refused cases are skipped, so
    // without these counts a back end that refused everything would pass.
    std::map<std::string, int> admitted;
    std::uint32_t seed = 23;
    for (const Layout& l : layouts) {
        for (const Shape s : shapes()) {
            const DynamicImage im = test::random_image8(l.variant, s.w, s.h, seed++);
            const PixelMode own = l.own;
            std::vector<P> ops;
            // All eleven targets are offered to each layout, whether or not the pair is supported.
            // Those refused drop out in the loop below.
            for (std::uint8_t t = 0; t <= 10; ++t) ops.push_back(P::Convert{.target = t});
            ops.push_back(P::Colorize{.black = {10, 20, 30}, .white = {250, 200, 100}, .black_point = 5, .mid_point = 100,
                                      .white_point = 240, .mid = std::array<std::uint8_t, 3>{90, 90, 200}});
            ops.push_back(P::PutAlpha{.alpha = 77, .source_mode = own});
            ops.push_back(P::PutAlphaData{.source_mode = own, .alpha = std::make_shared<const DynamicImage>(grey(s.w, s.h, 5))});
            const std::size_t n = std::size_t{s.w} * s.h * pc::put_data_pixel_bytes(own);
            // The data is given once in full and once at half length, rounded down, so that in the
            // second case it runs out before the image does.
            for (const std::size_t given : {n, n / 2}) {
                Bytes data(given);
                for (std::size_t i = 0; i < given; ++i) data[i] = static_cast<std::uint8_t>(i * 29 + 3);
                ops.push_back(P::PutData{.source_mode = own, .data = std::make_shared<const Bytes>(std::move(data))});
            }
            // The image itself serves as the first band, so it has to be single-channel. The other
            // bands get seeds of their own, which makes a swapped band visible.
            if (own == PixelMode::L) {
                for (const auto& [target, name, c] : {std::tuple<std::uint8_t, const char*, std::size_t>{1, "LA", 2},
                                                      {2, "RGB", 3}, {3, "RGBA", 4}}) {
                    auto bands = std::make_shared<std::vector<pipeline::SharedImage>>();
                    bands->push_back(test::simd_shared_image(im, "L"));
                    for (std::size_t k = 1; k < c; ++k) bands->push_back(test::simd_shared_image(grey(s.w, s.h, 9 + k), "L"));
                    ops.push_back(P::Merge{.target = target, .bands = bands, .mode = name});
                }
            }
            for (const PixelMode to : {PixelMode::RGB, PixelMode::RGBA}) {
                // The three grid sizes differ, so mixing up two axes reads other entries.
                ops.push_back(P::Color3DLut{.size = {3, 5, 7}, .channels = 3, .source_mode = own, .target_mode = to,
                                            .table = lut_values});
            }
            // Neither side grows by a whole factor in general: 17x3 becomes 35x5.
            ops.push_back(P::Resize{.filter = 0, .width = 2 * s.w + 1, .height = s.h + 2});
            Bytes shared(im.channels() * 256);
            // The same 256 entries are repeated for each band, unlike the per-band tables of the
            // first test: entries 1 and 257 are both 127.
            for (std::size_t i = 0; i < shared.size(); ++i) shared[i] = static_cast<std::uint8_t>((i % 256 * 37) ^ 0x5A);
            ops.push_back(P::Eval{.lut = std::make_shared<const Bytes>(std::move(shared))});
            for (const P& op : ops) {
                const std::string name(compute::registry::variant_key(op));
                const std::string at = name + " " + std::string(l.mode.value_or("")) + " " +
                                       std::to_string(im.channels()) + " bands " + std::to_string(s.w) + "x" +
                                       std::to_string(s.h);
                const auto simd = [&] {
                    const auto out = test::run_simd_adapter(op, im, l.mode).image;
                    return out ? bytes_of(*out) : Bytes{};
                };
                if (simd().empty()) continue;  // not taken by the SIMD back end
                ++admitted[name];
                // The CPU run gets the same mode. If it fails, its empty result cannot equal the
                // SIMD bytes, which were just found not to be empty, so the case is reported.
                expect_both_ways(simd, cpu_bytes(op, im, l.mode), at);
            }
        }
    }
    for (const char* name : {"Convert", "Colorize", "PutAlpha", "PutAlphaData", "PutData", "Merge", "Color3DLut", "Resize", "Eval"})
        EXPECT_GT(admitted[name], 0) << name;
}

}  // namespace written_once_test
