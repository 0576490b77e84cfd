// Fast kernel paths chosen at run time against the plain path on the same input:
// the level is capped to plain for the reference, so each table compares the
// new path with the old scalar result bit for bit (at every level ctest runs).

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "cpu_level_guard.hpp"
#include "ops/vek_resize.hpp"
#include "raster/buffer.hpp"
#include "raster/traits/primitive.hpp"

namespace kernel_paths_test {

namespace cf = zarvel::compute::cpu_features;
namespace vr = zarvel::ops::vek_resize;
namespace geo = zarvel::compute::pool_cpu::ops::geometry;
using zarvel::raster::dynamic::DynamicImage;

// f() with the fast paths off, the level restored after.
template <class F>
auto plain(F&& f) {
    const zarvel::test::ScopedCpuLevel at(cf::CpuLevel::Plain);
    return f();
}

// f() with every nested pool loop on the calling thread.
template <class F>
auto serially(F&& f) {
    std::optional<decltype(f())> out;
    zarvel::compute::pool_cpu::parallel_for(1, 1, [&](std::size_t, std::size_t) { out.emplace(f()); });
    return std::move(*out);
}

std::uint32_t next(std::uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

DynamicImage luma16(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::vector<std::uint16_t> v(std::size_t{w} * h);
    for (auto& e : v) {
        const std::uint32_t r = next(seed);
        e = static_cast<std::uint16_t>(r % 7 == 0 ? (r % 2) * 65535 : r);  // extremes ring past 0 and 65535
    }
    return DynamicImage(*zarvel::raster::buffer::Luma16Buffer::from_raw(w, h, std::move(v)));
}

// An "F" image: floats in four-byte storage, with zeros of both signs, huge
// values whose sums overflow to infinity, tiny ones that narrow to subnormals,
// and (when `special`) infinities and NaN.
DynamicImage floats(std::uint32_t w, std::uint32_t h, std::uint32_t seed, bool special) {
    std::vector<std::uint8_t> b(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const std::uint32_t r = next(seed);
        float v = static_cast<float>(r % 100000) / 7.0f - 3000.0f;
        switch (r % 23) {
            case 0: v = -0.0f; break;
            case 1: v = 3.0e38f; break;
            case 2: v = 1.5e-39f; break;
            case 3: v = special ? std::numeric_limits<float>::infinity() : 1.0f; break;
            case 4: v = special ? std::numeric_limits<float>::quiet_NaN() : -2.0f; break;
            default: break;
        }
        std::memcpy(&b[i], &v, 4);
    }
    return DynamicImage(*zarvel::raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(b)));
}

struct Size { std::uint32_t w, h, W, H; };
// Odd widths, one row, one column, up and down, a tall image (its vertical pass
// first), and widths past the 2048-column chunk of the four-row sums.
constexpr Size SIZES[] = {{1, 1, 3, 2},      {1, 9, 1, 4},     {9, 1, 4, 1},    {17, 13, 5, 7},   {33, 7, 64, 19},
                          {5, 31, 13, 3},    {3, 401, 2, 40},  {4100, 3, 37, 2}, {3000, 2, 3001, 1}, {250, 9, 31, 9},
                          {64, 64, 64, 20}, {64, 64, 20, 64}};

TEST(FastPaths, SixteenBitResizeEqualsPlain) {
    std::uint32_t seed = 5;
    for (const Size& s : SIZES) {
        const DynamicImage src = luma16(s.w, s.h, ++seed);
        for (std::uint8_t f = 1; f <= 5; ++f) {
            const auto fast = vr::vek_resize(src, s.W, s.H, f, std::string_view("I;16"));
            const auto ser = serially([&] { return vr::vek_resize(src, s.W, s.H, f, std::string_view("I;16")); });
            const auto ref = plain([&] { return vr::vek_resize(src, s.W, s.H, f, std::string_view("I;16")); });
            ASSERT_TRUE(fast && ser && ref);
            EXPECT_EQ(*fast, *ref) << s.w << "x" << s.h << " -> " << s.W << "x" << s.H << " f" << int(f);
            EXPECT_EQ(*ser, *ref) << s.w << "x" << s.h << " -> " << s.W << "x" << s.H << " f" << int(f);
        }
        // A box inside the image takes the boxed tables.
        const auto boxed = [&] {
            return vr::vek_resize_boxed_with_parallel_pixel_threshold(src, s.W, s.H, vr::FILTER_BICUBIC,
                                                                      std::string_view("I;16"), 0, 0.25, 0.5,
                                                                      s.w - 0.125, s.h - 0.75);
        };
        const auto a = boxed(), b = plain(boxed);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b) << s.w << "x" << s.h << " boxed";
    }
}

TEST(FastPaths, FloatResizeEqualsPlain) {
    std::uint32_t seed = 9;
    for (const Size& s : SIZES) {
        for (bool special : {false, true}) {
            const DynamicImage src = floats(s.w, s.h, ++seed, special);
            for (std::uint8_t f = 1; f <= 5; ++f) {
                const auto fast = geo::resize_f(src, s.W, s.H, f);
                const auto ser = serially([&] { return geo::resize_f(src, s.W, s.H, f); });
                const auto ref = plain([&] { return geo::resize_f(src, s.W, s.H, f); });
                ASSERT_TRUE(fast && ser && ref);
                EXPECT_EQ(*fast, *ref) << s.w << "x" << s.h << " -> " << s.W << "x" << s.H << " f" << int(f);
                EXPECT_EQ(*ser, *ref) << s.w << "x" << s.h << " -> " << s.W << "x" << s.H << " f" << int(f);
            }
        }
    }
}

DynamicImage bytes_image(std::uint32_t w, std::uint32_t h, std::size_t c, std::uint32_t seed) {
    std::vector<std::uint8_t> b(std::size_t{w} * h * c);
    for (auto& e : b) e = static_cast<std::uint8_t>(next(seed) % 7 == 0 ? 255 * (next(seed) % 2) : next(seed));
    switch (c) {
        case 1: return DynamicImage(*zarvel::raster::buffer::Luma8Buffer::from_raw(w, h, std::move(b)));
        case 2: return DynamicImage(*zarvel::raster::buffer::LumaA8Buffer::from_raw(w, h, std::move(b)));
        case 3: return DynamicImage(*zarvel::raster::buffer::Rgb8Buffer::from_raw(w, h, std::move(b)));
        default: return DynamicImage(*zarvel::raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(b)));
    }
}

// An "I" image: 32-bit integers in four-byte storage, neighbours at both ends
// of the range among them.
DynamicImage ints(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::vector<std::uint8_t> b(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const std::uint32_t r = next(seed);
        std::int32_t v = static_cast<std::int32_t>(r % 2001) - 1000;
        if (r % 5 == 0) v = r % 2 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
        std::memcpy(&b[i], &v, 4);
    }
    return DynamicImage(*zarvel::raster::buffer::Rgba8Buffer::from_raw(w, h, std::move(b)));
}

// The image's bytes as 32-bit words; with `floats`, every NaN as one word. Which NaN an
// operation on two NaN operands returns depends on the operand order the compiler picks,
// and the bicubic sums meet infinities of both signs.
std::vector<std::uint32_t> words_any_nan(const DynamicImage& im, bool floats) {
    const auto bytes = im.as_bytes();
    std::vector<std::uint32_t> out((bytes.size() + 3) / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    if (floats)
        for (auto& w : out)
            if (std::isnan(std::bit_cast<float>(w))) w = 0x7FC0'0000;
    return out;
}

// Filtered rotation of every layout it accepts (bytes of one to four channels,
// "I;16", "I" and "F"), bilinear and bicubic: groups wholly inside the source,
// groups crossing its edge (filled), short row ends and tiles cut short, angles
// a hair from a right angle, with and without expansion, and shifts by halves and
// quarters that put positions exactly on the last row and column.
TEST(FastPaths, FilteredRotationEqualsPlain) {
    struct Turn { double angle; bool expand; std::optional<std::pair<double, double>> centre, shift; };
    const Turn turns[] = {{30.0, false, {}, {}},  {-47.3, true, {}, {}},
                          {90.5, true, {}, {}},   {180.2, false, {}, {}},
                          {1e-3, false, {}, {}},  {12.0, false, {{3.2, 1.5}}, {{2.5, -4.0}}},
                          {359.0, true, {}, {{0.3, 0.7}}}, {89.9999, false, {}, {}},
                          {270.0001, true, {}, {}}, {-0.0002, true, {}, {}},
                          {0.0, false, {}, {{0.5, -0.5}}}, {180.0, false, {}, {{-0.25, 0.5}}}};
    struct Layout { std::size_t c; const char* mode; };  // c 0: by mode
    const Layout layouts[] = {{1, "L"}, {2, "LA"}, {3, "RGB"}, {4, "RGBA"}, {0, "I;16"}, {0, "I"}, {0, "F"}};
    std::uint32_t seed = 21;
    for (const Layout& l : layouts) {
        const std::string_view mode(l.mode);
        for (auto [w, h] : {std::pair{1u, 1u}, std::pair{1u, 23u}, std::pair{23u, 1u}, std::pair{9u, 7u},
                            std::pair{70u, 45u}, std::pair{131u, 3u}, std::pair{2u, 5u}, std::pair{150u, 70u}}) {
            ++seed;
            const DynamicImage src = l.c            ? bytes_image(w, h, l.c, seed)
                                     : mode == "I;16" ? luma16(w, h, seed)
                                     : mode == "I"    ? ints(w, h, seed)
                                                      : floats(w, h, seed, true);
            for (std::uint8_t filter : {1, 2}) {
                for (const Turn& t : turns) {
                    for (bool filled : {false, true}) {
                        const geo::PackedFill fill{filled, {200, 10, 99, 7}};
                        auto run = [&] {
                            return geo::rotate_arbitrary_generic(src, t.expand, fill, filter, false, t.centre, t.shift,
                                                                 t.angle, mode);
                        };
                        const auto fast = run(), ref = plain(run);
                        ASSERT_TRUE(fast && ref);
                        EXPECT_EQ(words_any_nan(*fast, mode == "F"), words_any_nan(*ref, mode == "F"))
                            << l.mode << " " << w << "x" << h << " filter " << int(filter) << " angle " << t.angle;
                    }
                }
            }
        }
    }
}

// "LA" and "RGBA" sampled with their taps premultiplied as they are read and each output made
// straight as it is written, against rotating a premultiplied copy and unpremultiplying it:
// every pair of colour and alpha bytes at exact pixel centres, and the edges, fills and
// fractions of turned images.
TEST(FastPaths, StraightAlphaRotationEqualsPremultipliedCopy) {
    std::vector<std::uint8_t> pairs(256 * 256 * 4);
    for (std::size_t i = 0; i < 256 * 256; ++i) {
        const auto c = static_cast<std::uint8_t>(i), a = static_cast<std::uint8_t>(i >> 8);
        pairs[i * 4 + 0] = c;
        pairs[i * 4 + 1] = static_cast<std::uint8_t>(255 - c);
        pairs[i * 4 + 2] = static_cast<std::uint8_t>(c * 7);
        pairs[i * 4 + 3] = a;
    }
    std::vector<std::uint8_t> la(256 * 256 * 2);
    for (std::size_t i = 0; i < 256 * 256; ++i) {
        la[i * 2] = pairs[i * 4];
        la[i * 2 + 1] = pairs[i * 4 + 3];
    }
    struct Case { DynamicImage src; const char* mode; double angle; bool expand; std::optional<std::pair<double, double>> shift; };
    std::vector<Case> cases;
    const DynamicImage every_rgba(*zarvel::raster::buffer::Rgba8Buffer::from_raw(256, 256, std::move(pairs)));
    const DynamicImage every_la(*zarvel::raster::buffer::LumaA8Buffer::from_raw(256, 256, std::move(la)));
    for (const auto* im : {&every_rgba, &every_la}) {
        const char* mode = im->channels() == 4 ? "RGBA" : "LA";
        cases.push_back({*im, mode, 0.0, false, {}});
        cases.push_back({*im, mode, 33.0, true, {}});
        cases.push_back({*im, mode, 0.0, false, {{0.25, -0.5}}});
    }
    std::uint32_t seed = 77;
    for (std::size_t c : {2, 4})
        for (auto [w, h] : {std::pair{1u, 1u}, std::pair{9u, 7u}, std::pair{131u, 3u}, std::pair{150u, 70u}})
            for (double angle : {30.0, 90.5, 359.0})
                cases.push_back({bytes_image(w, h, c, ++seed), c == 4 ? "RGBA" : "LA", angle, angle > 90.0, {}});
    for (const Case& t : cases) {
        for (std::uint8_t filter : {1, 2}) {
            for (bool filled : {false, true}) {
                const geo::PackedFill fill{filled, {200, 10, 99, 7}};
                const auto turn = [&](const DynamicImage& im, bool straight) {
                    return geo::rotate_arbitrary_generic(im, t.expand, fill, filter, false, {}, t.shift, t.angle,
                                                         std::string_view(t.mode), straight);
                };
                const auto fused = turn(t.src, true);
                auto copy = turn(vr::premultiply_alpha(t.src), false);
                ASSERT_TRUE(fused && copy);
                vr::unpremultiply_alpha_in_place(*copy);
                const auto a = fused->as_bytes(), b = copy->as_bytes();
                EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()))
                    << t.mode << " " << t.src.width() << "x" << t.src.height() << " filter " << int(filter)
                    << " angle " << t.angle << " filled " << filled;
            }
        }
    }
}

// The four-lane narrowing against the scalar rule on the boundaries of the
// normal floats: both rounding ties, carries into the exponent and to infinity,
// subnormal results, zeros, infinities and NaN payloads.
TEST(FastPaths, NarrowingEqualsTheScalarRule) {
    if (!vr::four_lane_sums()) GTEST_SKIP() << "no four-lane sums at this level";
    std::vector<double> in;
    for (double base : {1.0, 3.0e38, 3.4028234663852886e38, 1.1754943508222875e-38, 1.0e-40, 0.0, 65535.0}) {
        const std::uint64_t b = std::bit_cast<std::uint64_t>(base);
        for (std::int64_t d : {-3, -1, 0, 1, 2, 0x0fff'ffff, 0x1000'0000, 0x1000'0001, 0x2fff'ffff, 0x3000'0000}) {
            for (std::uint64_t sign : {std::uint64_t{0}, std::uint64_t{1} << 63})
                in.push_back(std::bit_cast<double>((b + static_cast<std::uint64_t>(d)) ^ sign));
        }
    }
    for (double v : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                     std::bit_cast<double>(std::uint64_t{0x7ff0'0000'2000'0001}), 1e300, -1e-300, 5e-324})
        in.push_back(v);
    std::uint32_t seed = 3;
    for (int i = 0; i < 4000; ++i) {
        const std::uint64_t hi = next(seed), lo = next(seed);
        in.push_back(std::bit_cast<double>((hi << 40) ^ (lo << 8) ^ next(seed)));
    }
    std::vector<float> out(in.size());
    vr::narrow_sums(in.data(), out.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]),
                  std::bit_cast<std::uint32_t>(zarvel::raster::traits::primitive::f64_to_f32(in[i])))
            << std::hexfloat << in[i];
    }
}

}  // namespace kernel_paths_test
