// The resize pass, one-pass resampling and Pad placement shaders on the real
// runtime, one dispatch over raw words: the byte path's fixed-point rounding and
// clamping, unpremultiplication by a zero alpha, native packed input, the typed
// routes that move words, the exact F, I and 16-bit reducers, the resamplers batches never choose against a host
// model of their arithmetic, and the placement's fill and byte rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/admission/exactness.hpp"
#include "compute/pool_gpu/batch/f_resize_tiles.hpp"
#include "compute/pool_gpu/admission/placement.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/shader_coverage.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"
#include "ops/vek_resize.hpp"
#include "raster_test_util.hpp"

namespace zarvel {
namespace gpu_resize_shader_test {

namespace pg = compute::pool_gpu;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t ONE = 1u << 22;

// One window per output: [first, count, weights offset], then the weights.
Words table(const std::vector<std::pair<std::uint32_t, std::vector<std::int32_t>>>& windows) {
    Words head, weights;
    for (const auto& [first, taps] : windows) {
        const auto count = static_cast<std::uint32_t>(taps.size());
        head.insert(head.end(), {first, count, static_cast<std::uint32_t>(weights.size())});
        for (const std::int32_t w : taps) weights.push_back(static_cast<std::uint32_t>(w));
    }
    head.insert(head.end(), weights.begin(), weights.end());
    return head;
}

// A pass over `input` with Params {width, height, mode, word3, dst_w, dst_h, channels, marker}.
Words run_pass(pg::GpuInner& gpu, bool horizontal, const Words& input, const Words& coefficients, Words params) {
    const std::string_view file = horizontal ? "resize_convolution_h.wgsl" : "resize_convolution_v.wgsl";
    const std::uint32_t rows = horizontal ? params[1] : params[5];
    const std::uint32_t out = params[4] * rows;
    const std::uint32_t gx = (params[4] + 15) / 16, gy = (rows + 15) / 16;
    return test::gpu::dispatch_words(gpu, horizontal ? "__internal_resize_h" : "__internal_resize_v", file,
                                     pg::embedded_wgsl(file), {input, Words(out), coefficients}, 1, std::move(params),
                                     gx, gy, 2);
}

TEST(GpuResizeShaders, FixedPointSumsRoundAndClampToBytes) {
    REQUIRE_DEVICE(d);
    // Sums 2^21 - 1, 2^21, -3 x 2^22 and 300 x 2^22.
    const Words input{1, 1, 3, 200};
    const Words t = table({{0, {(1 << 21) - 1}}, {1, {1 << 21}}, {2, {-static_cast<std::int32_t>(ONE)}},
                           {3, {static_cast<std::int32_t>(ONE + ONE / 2)}}});
    const Words out = run_pass(*d.inner, true, input, t, {4, 1, 0, 0, 4, 1, 1, 0});
    EXPECT_EQ(out, (Words{0xFF000000u, 0xFF000001u, 0xFF000000u, 0xFF0000FFu}));
}

TEST(GpuResizeShaders, TheHorizontalPassPremultipliesAndTheVerticalUnpremultiplies) {
    REQUIRE_DEVICE(d);
    // LA keeps alpha in byte 3: luma 200 at alpha 128 premultiplies to 100.
    const Words la{200u | 128u << 24};
    EXPECT_EQ(run_pass(*d.inner, true, la, table({{0, {static_cast<std::int32_t>(ONE)}}}), {1, 1, 1, 0, 1, 1, 2, 1}),
              Words{100u | 128u << 24});
    // Back with alpha 128: 100 x 255 / 128 = 199. Filtered alpha 0 keeps the premultiplied luma.
    const Words column{100u | 128u << 24, 60u};
    const Words t = table({{0, {static_cast<std::int32_t>(ONE)}}, {1, {static_cast<std::int32_t>(ONE)}}});
    EXPECT_EQ(run_pass(*d.inner, false, column, t, {1, 2, 1, 0, 1, 2, 2, 1}), (Words{199u | 128u << 24, 60u}));
    // RGBA: every colour channel; min(v x 255 / a, 255).
    const Words rgba{10u | 200u << 8 | 255u << 16 | 100u << 24};
    const Words one = table({{0, {static_cast<std::int32_t>(ONE)}}});
    EXPECT_EQ(run_pass(*d.inner, false, rgba, one, {1, 1, 3, 0, 1, 1, 4, 1}),
              Words{25u | 255u << 8 | 255u << 16 | 100u << 24});
}

TEST(GpuResizeShaders, NativePackedInputIsReadByteByByte) {
    REQUIRE_DEVICE(d);
    // Two LA rows of three pixels packed: [L0 A0 L1 A1 L2 A2] per row.
    const Words packed{0x04030201u, 0x08070605u, 0x0C0B0A09u};
    const Words t = table({{2, {static_cast<std::int32_t>(ONE)}}, {0, {static_cast<std::int32_t>(ONE)}}});
    EXPECT_EQ(run_pass(*d.inner, true, packed, t, {3, 2, 1, 0xFFFFFFFFu, 2, 2, 2, 0}),
              (Words{0x06000005u, 0x02000001u, 0x0C00000Bu, 0x08000007u}));
}

struct TypedCase {
    const char* name;
    std::uint32_t mode, marker, width, dst_w;
    Words input, coefficients, expected;
};

class GpuResizeTyped : public testing::TestWithParam<TypedCase> {};

TEST_P(GpuResizeTyped, MovesWordsExactly) {
    REQUIRE_DEVICE(d);
    const TypedCase& c = GetParam();
    const std::uint32_t channels = c.marker == 2 ? 0x3F800000u : 1;
    const Words params{c.width, 1, c.mode, 0, c.dst_w, 1, channels, c.marker};
    EXPECT_EQ(run_pass(*d.inner, true, c.input, c.coefficients, params), c.expected);
}

const Words SPECIALS{0x7F800123u, 0xFF800000u, 0x80000000u, 0x00000001u};
const Words SAME = table({{0, {1}}, {0, {1}}, {0, {1}}, {0, {1}}});
const Words FIRST_OF_EACH = table({{0, {1}}, {1, {1}}, {2, {1}}, {3, {1}}});
const Words I_WORDS{0x80000000u, 7, 0xFFFFFFFFu, 2};
const Words SECOND_WORD = table({{1, {static_cast<std::int32_t>(ONE)}}});

INSTANTIATE_TEST_SUITE_P(
    Routes, GpuResizeTyped,
    testing::Values(
        // Same size: the exact routes copy NaN payloads, infinities and -0.
        TypedCase{"f_exact_same", 8, 9, 4, 4, SPECIALS, SAME, SPECIALS},
        TypedCase{"f_ordered_same", 8, 12, 4, 4, SPECIALS, SAME, SPECIALS},
        TypedCase{"f_compact_same", 8, 13, 4, 4, SPECIALS, SAME, SPECIALS},
        TypedCase{"f_same_size", 8, 5, 4, 4, SPECIALS, SAME, SPECIALS},
        TypedCase{"i_exact_same", 7, 11, 4, 4, I_WORDS, SAME, I_WORDS},
        TypedCase{"luma16_exact_same", 5, 10, 4, 4, {65535, 0, 300, 1}, SAME, {65535, 0, 300, 1}},
        // Nearest: the window's first word, whatever it holds.
        TypedCase{"f_nearest", 8, 7, 4, 4, SPECIALS, FIRST_OF_EACH, SPECIALS},
        TypedCase{"i_nearest", 7, 0, 2, 1, {5, 0xFFFFFFF0u}, SECOND_WORD, {0xFFFFFFF0u}},
        TypedCase{"luma16_nearest", 5, 0, 2, 1, {5, 65534}, SECOND_WORD, {65534}},
        // The unit box upscale: -0 becomes +0, a signalling NaN turns quiet with its payload and sign.
        TypedCase{"f_unit_box", 8, 3, 4, 4, {0x80000000u, 0xFF800001u, 0x7FC00002u, 0x3F800000u}, FIRST_OF_EACH,
                  {0u, 0xFFC00001u, 0x7FC00002u, 0x3F800000u}},
        TypedCase{"f_constant", 8, 2, 2, 1, {0u, 0u}, SECOND_WORD, {0x3F800000u}},
        // The 2:1 box: (1.0 x 0.5) + (3.0 x 0.5).
        TypedCase{"f_halving", 8, 4, 2, 1, {0x3F800000u, 0x40400000u}, table({{0, {1, 1}}}), {0x40000000u}}),
    [](const testing::TestParamInfo<TypedCase>& i) { return std::string(i.param.name); });

// Binary64 windows: [first, count, word offset], then a 4-word record per tap.
Words f64_table(const std::vector<std::pair<std::uint32_t, std::vector<double>>>& windows) {
    Words head, records;
    for (const auto& [first, taps] : windows) {
        head.insert(head.end(), {first, static_cast<std::uint32_t>(taps.size()), static_cast<std::uint32_t>(records.size())});
        for (const double w : taps) {
            const auto r = pg::encode_f64_weight(w);
            records.insert(records.end(), r.begin(), r.end());
        }
    }
    head.insert(head.end(), records.begin(), records.end());
    return head;
}

constexpr std::uint32_t I_MODE = 7, I_REDUCER = 11, LUMA16_MODE = 5, LUMA16_REDUCER = 10, F_MODE = 8, F_REDUCER = 9,
                        F_FIXED_REDUCER = 6, F_ORDERED_REDUCER = 12, F_COMPACT_REDUCER = 13;

std::uint32_t reducer_of(std::uint32_t mode) {
    return mode == I_MODE ? I_REDUCER : mode == LUMA16_MODE ? LUMA16_REDUCER : F_REDUCER;
}

struct ReducerCase {
    const char* name;
    std::uint32_t mode;
    Words input;
    std::vector<std::pair<std::uint32_t, std::vector<double>>> windows;
    Words expected;
};

void PrintTo(const ReducerCase& c, std::ostream* os) { *os << c.name; }

class GpuResizeReducer : public testing::TestWithParam<ReducerCase> {};

TEST_P(GpuResizeReducer, RoundsAndStoresAsTheCpu) {
    REQUIRE_DEVICE(d);
    const ReducerCase& c = GetParam();
    const auto n = static_cast<std::uint32_t>(c.windows.size());
    const std::uint32_t marker = reducer_of(c.mode);
    const auto width = static_cast<std::uint32_t>(c.input.size());
    const Words params{width, 1, c.mode, 0, n, 1, 1, marker};
    EXPECT_EQ(run_pass(*d.inner, true, c.input, f64_table(c.windows), params), c.expected);
}

constexpr std::uint32_t neg(std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(v)); }

INSTANTIATE_TEST_SUITE_P(
    Reducers, GpuResizeReducer,
    testing::Values(
        // Halves round away from zero; the most negative word is a magnitude of 2^31.
        ReducerCase{"i_halves",
                    I_MODE,
                    {5, neg(-5), neg(INT32_MIN), 0x7FFFFFFFu},
                    {{0, {0.5}}, {1, {0.5}}, {2, {0.5}}, {3, {1.0}}, {1, {0.25, 0.25}}, {2, {0.0, 0.0}}},
                    {3, neg(-3), neg(-1073741824), 0x7FFFFFFFu, neg(-536870913), 0}},
        // Coefficients of far apart exponents add exactly: 2^-40 is kept until the
        // final rounding tips 1.5 - 2^-40 below the half.
        ReducerCase{"i_wide_exponents",
                    I_MODE,
                    {3, 1, neg(-3), 0},
                    {{0, {0.5, std::ldexp(-1.0, -40)}}, {0, {0.5, std::ldexp(1.0, -40)}}, {1, {1.0, 0.5}}},
                    {1, 2, neg(-1)}},
        // 16-bit: only the word's low half is the sample; results clamp to 0..65535
        // and round half up.
        ReducerCase{"luma16_store",
                    LUMA16_MODE,
                    {65535, 1, 0xABCD0003u, 65535},
                    {{0, {1.0, 1.0}}, {1, {-1.0}}, {2, {0.5}}, {3, {0.25}}, {0, {0.5, -0.5}}, {1, {0.49999}}},
                    {0xFFFF, 0, 2, 16384, 32767, 0}},
        // F: the first NaN comes back quiet; an infinity times a zero weight, or
        // both infinities, give the quiet NaN; one infinity keeps its product's sign.
        ReducerCase{"f_specials",
                    F_MODE,
                    {0x7F800000u, 0xFF800000u, 0xFF800001u, 0x7FC12345u, 0x3F800000u},
                    {{0, {1.0, 1.0, 1.0}}, {1, {0.0, 1.0}}, {0, {1.0, 1.0}}, {1, {-1.0}}, {0, {-2.0}}, {4, {0.5}}},
                    {0xFFC00001u, 0x7FC00000u, 0x7FC00000u, 0x7F800000u, 0xFF800000u, 0x3F000000u}},
        // F sums round once: 1 + 2^-24 ties to even, 1 + 3 x 2^-24 rounds up, 1 - 2^-24
        // is exact, cancellation and -0 samples give +0, subnormals are kept, a sum
        // half a unit below the smallest normal ties into it, and overflow is infinite.
        ReducerCase{"f_rounding",
                    F_MODE,
                    {0x3F800000u, 0x33800000u, 0x34400000u, 0x80000000u, 0x00000003u, 0x007FFFFFu, 0x00000001u,
                     0x3F800000u, 0x3F800000u},
                    {{0, {1.0, 1.0}},
                     {0, {1.0, 0.0, 1.0}},
                     {0, {1.0, -1.0}},
                     {7, {1.0, -1.0}},
                     {3, {1.0}},
                     {4, {0.5}},
                     {5, {1.0, 0.5}},
                     {4, {-1.0}},
                     {0, {std::ldexp(1.0, 200), std::ldexp(1.0, 200)}},
                     {6, {1.0}}},
                    {0x3F800000u, 0x3F800002u, 0x3F7FFFFFu, 0u, 0u, 2u, 0x00800000u, 0x80000003u, 0x7F800000u, 1u}}),
    [](const testing::TestParamInfo<ReducerCase>& i) { return std::string(i.param.name); });

// The integer-exact F route over 22-bit weights: 3 + 2^-30 needs terms 31 bits
// apart and rounds to 3; cancellation and zero weights give +0.
TEST(GpuResizeReducer, FixedPointFloatSumsRoundOnce) {
    REQUIRE_DEVICE(d);
    const auto w = [](double v) { return static_cast<std::int32_t>(v * ONE); };
    const Words input{0x3FC00000u, 0x40400000u, 0x30800000u, 0xC0000000u};  // 1.5, 3, 2^-30, -2
    const Words t = table({{0, {w(1), w(1)}}, {0, {w(1), w(-0.5)}}, {1, {w(1), w(1)}}, {3, {w(0.5)}}, {2, {0}}});
    EXPECT_EQ(run_pass(*d.inner, true, input, t, {4, 1, F_MODE, 0, 5, 1, 1, F_FIXED_REDUCER}),
              (Words{0x40900000u, 0u, 0x40400000u, 0xBF800000u, 0u}));
}

// The ordered route rounds the products of whole 16-tap blocks of a horizontal
// window before adding them, as the CPU's grouped sums do, and fuses everything
// else: -(2^-24 + 2^-53) + (1 + 2^-23)(1 + 2^-52) lands on the f32 tie 1 + 2^-24
// once the product is rounded (so even, 1.0), and just above it fused.
TEST(GpuResizeReducer, OrderedSumsRoundTheProductsOfWholeHorizontalBlocks) {
    REQUIRE_DEVICE(d);
    Words input(16, 0u);
    input[0] = 0xBF800000u;  // -1
    input[1] = 0x3F800001u;  // 1 + 2^-23
    std::vector<double> weights(16, 0.0);
    weights[0] = std::ldexp(1.0, -24) + std::ldexp(1.0, -53);
    weights[1] = 1.0 + std::ldexp(1.0, -52);
    const std::vector<double> fifteen(weights.begin(), weights.begin() + 15);
    const Words t = f64_table({{0, weights}, {0, fifteen}});
    for (const std::uint32_t marker : {F_ORDERED_REDUCER, F_COMPACT_REDUCER}) {
        EXPECT_EQ(run_pass(*d.inner, true, input, t, {16, 1, F_MODE, 0, 2, 1, 1, marker}),
                  (Words{0x3F800000u, 0x3F800001u}));
        EXPECT_EQ(run_pass(*d.inner, false, input, t, {1, 16, F_MODE, 0, 1, 2, 1, marker}),
                  (Words{0x3F800001u, 0x3F800001u}));
    }
}

// Both passes of proved F (exact, ordered and fixed-point routes), I and 16-bit resizes against the CPU's own resize:
// windows of 15, 16, 17 and 33 taps, negative lobes, values near the ends of
// their ranges.
TEST(GpuResizeReducer, ProvedResizesEqualTheCpu) {
    REQUIRE_DEVICE(d);
    namespace geo = compute::pool_cpu::ops::geometry;
    namespace vr = ops::vek_resize;
    struct Shape {
        std::uint8_t filter;
        std::uint32_t w, h, W, H;
    };
    constexpr Shape SHAPES[] = {{1, 17, 9, 7, 3},  {2, 16, 3, 65, 9}, {3, 65, 7, 16, 17}, {4, 33, 1, 1, 1},
                                {5, 7, 16, 257, 1}, {3, 9, 40, 9, 1}, {1, 2, 1, 3, 2},     {5, 1, 9, 1, 3},
                                {4, 16, 2, 1, 2},   {4, 17, 3, 1, 1}, {4, 15, 15, 1, 1}};
    std::mt19937 rng(75);
    int f_proved = 0, fixed_proved = 0, ordered_proved = 0, i_proved = 0, luma16_proved = 0;
    auto passes = [&](const Words& src, const Shape& s, std::uint32_t mode, std::uint32_t marker, const Words& tx,
                      const Words& ty) {
        const Words across = run_pass(*d.inner, true, src, tx, {s.w, s.h, mode, 0, s.W, s.h, 1, marker});
        return run_pass(*d.inner, false, across, ty, {s.W, s.h, mode, 0, s.W, s.H, 1, marker});
    };
    auto run = [&](const Words& src, const Shape& s, std::uint32_t mode, std::uint32_t marker, const auto& f) {
        return passes(src, s, mode, marker,
                      *pg::encode_resize_coeffs_f64(*vr::precompute_coeffs_f64(s.W, s.w, f.kernel, f.support)),
                      *pg::encode_resize_coeffs_f64(*vr::precompute_coeffs_f64(s.H, s.h, f.kernel, f.support)));
    };
    for (const Shape& s : SHAPES) {
        const std::vector<pipeline::PipelineOp> ops{pipeline::PipelineOp::Resize{s.filter, s.W, s.H}};
        for (const std::uint32_t range : {100u, 65'536u, 1u << 30}) {
            SCOPED_TRACE(testing::Message() << int{s.filter} << " " << s.w << "x" << s.h << " -> " << s.W << "x"
                                            << s.H << " range " << range);
            std::vector<std::int32_t> ints(std::size_t{s.w} * s.h);
            for (auto& v : ints) v = static_cast<std::int32_t>(rng() % (2 * range)) - static_cast<std::int32_t>(range);
            const auto image = test::four_byte(s.w, s.h, ints);
            if (pg::gpu_i_resize_f64_is_exact(ops, image, "I")) {
                ++i_proved;
                const Words src(ints.begin(), ints.end());
                EXPECT_EQ(run(src, s, I_MODE, I_REDUCER, geo::wide_resize_filter(s.filter)),
                          test::four_byte_samples<std::uint32_t>(*geo::resize_i(image, s.W, s.H, s.filter)));
            }
            std::vector<float> floats(ints.size());
            for (std::size_t i = 0; i < ints.size(); ++i) floats[i] = std::ldexp(static_cast<float>(ints[i]), -7);
            if (range == 100) floats[0] = -0.0f;
            const auto f_image = test::four_byte(s.w, s.h, floats);
            if (pg::gpu_f_resize_f64_is_exact(ops, f_image, "F")) {
                ++f_proved;
                const Words src = test::four_byte_samples<std::uint32_t>(f_image);
                EXPECT_EQ(run(src, s, F_MODE, F_REDUCER, geo::wide_resize_filter(s.filter)),
                          test::four_byte_samples<std::uint32_t>(*geo::resize_f(f_image, s.W, s.H, s.filter)));
            }
            // The ordered route proves any finite source: random exponents, subnormals, -0.
            std::vector<std::uint32_t> any_bits(ints.size());
            for (auto& v : any_bits) {
                v = (rng() & 0x807FFFFFu) | ((100 + rng() % 60) << 23);
                if (rng() % 9 == 0) v &= 0x807FFFFFu;
            }
            any_bits[0] = 0x80000000u;
            const auto any_image = test::four_byte(s.w, s.h, any_bits);
            if (pg::gpu_f_resize_ordered_is_exact(ops, any_image, "F")) {
                ++ordered_proved;
                const auto cpu = test::four_byte_samples<std::uint32_t>(*geo::resize_f(any_image, s.W, s.H, s.filter));
                const auto f = geo::wide_resize_filter(s.filter);
                EXPECT_EQ(run(any_bits, s, F_MODE, F_ORDERED_REDUCER, f), cpu);
                EXPECT_EQ(run(any_bits, s, F_MODE, F_COMPACT_REDUCER, f), cpu);
            }
            // The integer-exact route over the fixed-point tables refuses -0.
            floats[0] = 0.0f;
            const auto fixed_image = test::four_byte(s.w, s.h, floats);
            if (pg::gpu_f_resize_integer_is_exact(ops, fixed_image, "F")) {
                ++fixed_proved;
                EXPECT_EQ(passes(test::four_byte_samples<std::uint32_t>(fixed_image), s, F_MODE, F_FIXED_REDUCER,
                                 *pg::encode_resize_coeffs(*pg::gpu_resize_coefficients(s.W, s.w, s.filter)),
                                 *pg::encode_resize_coeffs(*pg::gpu_resize_coefficients(s.H, s.h, s.filter))),
                          test::four_byte_samples<std::uint32_t>(*geo::resize_f(fixed_image, s.W, s.H, s.filter)));
            }
            if (range > 65'536) continue;
            std::vector<std::uint16_t> luma(ints.size());
            for (auto& v : luma) v = static_cast<std::uint16_t>(range == 100 ? 65'535 - rng() % range : rng() % range);
            const raster::dynamic::DynamicImage im16 = *raster::buffer::Luma16Buffer::from_raw(s.w, s.h, luma);
            if (pg::gpu_luma16_resize_f64_is_exact(ops, im16, "I;16")) {
                ++luma16_proved;
                const auto cpu = vr::vek_resize_luma16(im16, s.W, s.H, s.filter, "I;16", std::nullopt);
                const auto samples = cpu->as<raster::buffer::Luma16Buffer>()->samples();
                EXPECT_EQ(run(Words(luma.begin(), luma.end()), s, LUMA16_MODE, LUMA16_REDUCER, vr::filter_from_resample(s.filter)),
                          Words(samples.begin(), samples.end()));
            }
        }
    }
    // The proofs are deterministic over these seeds: each kind must be reached.
    EXPECT_GE(f_proved, 20);
    EXPECT_GE(fixed_proved, 6);
    EXPECT_GE(ordered_proved, 33);
    EXPECT_GE(i_proved, 29);
    EXPECT_GE(luma16_proved, 14);
}

// Through the batch the flags choose the route and the CPU's own tables.
TEST(GpuResizeReducer, ProvedRoutesThroughTheBatchEqualTheCpu) {
    REQUIRE_DEVICE(d);
    using P = pipeline::PipelineOp;
    std::mt19937 rng(23);
    const auto noise = [&](std::uint32_t w, std::uint32_t h) {
        std::vector<std::uint32_t> v(std::size_t{w} * h);
        for (auto& x : v) x = (rng() & 0x807FFFFFu) | ((110 + rng() % 30) << 23);
        return test::four_byte(w, h, v);
    };
    // Powers of two from 2^-4 to 2^4, as F data of w x h.
    const auto powers = [&](std::uint32_t w, std::uint32_t h) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4);
        for (std::size_t i = 0; i < bytes->size(); i += 4) {
            const float v = std::ldexp(1.0f, static_cast<int>(rng() % 9) - 4);
            std::memcpy(bytes->data() + i, &v, 4);
        }
        return P::PutData{pipeline::PixelMode::F, bytes};
    };
    const auto dyadic = [&](std::uint32_t w, std::uint32_t h) {
        return test::four_byte(w, h, *powers(w, h).data);
    };
    struct Case {
        const char* name;
        raster::dynamic::DynamicImage image;
        std::vector<P> ops;
        std::uint32_t marker;  // of the first filtered resize
    };
    for (const Case& c : {
             Case{"ordered lanczos", noise(136, 5), {P::Resize{3, 17, 3}}, pg::resize_marker::F_ORDERED},
             Case{"ordered box of 4096 taps", noise(4096, 2), {P::Resize{4, 1, 1}}, pg::resize_marker::F_ORDERED},
             // 64-tap windows are beyond the exact sums and the data ends the integer proof's single resize.
             Case{"dyadic data then box", dyadic(128, 2), {powers(128, 2), P::Resize{4, 2, 1}},
                  pg::resize_marker::F_FIXED},
             Case{"dyadic box, data, box", dyadic(128, 4),
                  {powers(128, 4), P::Resize{4, 2, 4}, powers(2, 4), P::Resize{4, 1, 2}}, pg::resize_marker::F_FIXED},
         }) {
        SCOPED_TRACE(c.name);
        const pg::FloatFlags flags = pg::gpu_float_flags(c.ops, c.image, "F");
        std::uint32_t w = c.image.width(), h = c.image.height();
        for (const P& op : c.ops) {
            if (const auto* r = op.get_if<P::Resize>()) {
                ASSERT_EQ(pg::gpu_filtered_resize_marker(flags, F_MODE, "F", r->filter, {w, h}, {r->width, r->height}),
                          c.marker);
                break;
            }
        }
        const auto got = test::gpu::run_general(*d.inner, c.ops, c.image, "F", flags);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        const auto cpu = compute::pool_cpu::CpuPool{}.execute_batch(c.ops, c.image, "F");
        ASSERT_TRUE(cpu.has_value());
        EXPECT_EQ(test::four_byte_samples<std::uint32_t>(*got), test::four_byte_samples<std::uint32_t>(*cpu));
    }
}

// lavapipe ends an invocation's loops after 65,535 iterations in all, silently.
// At the widest window admission lets each pass take, every tap is still summed:
// the two end taps weigh one half each, so a pass cut short loses the last.
TEST(GpuResizeReducer, TheWidestAdmittedWindowsSumEveryTap) {
    REQUIRE_DEVICE(d);
    namespace M = pg::resize_marker;
    struct Route {
        const char* name;
        std::uint32_t mode, marker, channels, per_tap;
    };
    for (const Route& r : {Route{"ordered F", F_MODE, M::F_ORDERED, 1, 5}, Route{"exact F", F_MODE, M::F_EXACT, 1, 3},
                           Route{"exact I", I_MODE, M::I_EXACT, 1, 2},
                           Route{"exact 16-bit", LUMA16_MODE, M::LUMA16_EXACT, 1, 2},
                           Route{"fixed-point F", F_MODE, M::F_FIXED, 1, 2}, Route{"bytes L", 0, 0, 1, 1},
                           Route{"bytes LA", 1, 0, 2, 2}, Route{"bytes RGBA", 3, 0, 4, 4}}) {
        std::uint32_t n = 2;
        while (pg::gpu_resize_window_fits_loops(n + 1, r.per_tap)) ++n;
        ASSERT_FALSE(pg::gpu_resize_window_fits_loops(n + 1, r.per_tap));
        const bool fixed = r.mode < LUMA16_MODE || r.marker == M::F_FIXED;
        Words t{0, n, 0};
        for (std::uint32_t i = 0; i < n; ++i) {
            const bool end = i == 0 || i + 1 == n;
            if (fixed) {
                t.push_back(end ? ONE / 2 : 0u);
            } else {
                const auto q = pg::encode_f64_weight(end ? 0.5 : 0.0);
                t.insert(t.end(), q.begin(), q.end());
            }
        }
        const std::uint32_t sample = r.mode == F_MODE ? 0x3F800000u : r.mode < LUMA16_MODE ? 0x04040404u : 4u;
        const std::uint32_t want = r.mode == 1 ? 0x04000004u : r.mode == 0 ? 0xFF000004u : sample;
        for (const bool horizontal : {true, false}) {
            SCOPED_TRACE(testing::Message() << r.name << " " << n << " taps " << (horizontal ? "across" : "down"));
            const Words params = horizontal ? Words{n, 1, r.mode, 0, 1, 1, r.channels, r.marker}
                                            : Words{1, n, r.mode, 0, 1, 1, r.channels, r.marker};
            EXPECT_EQ(run_pass(*d.inner, horizontal, Words(n, sample), t, params), Words{want});
        }
    }
}

// The tile reducer, dispatch by dispatch: a window longer than one chunk carries
// its state into the next, and the flags settle NaN and infinities as the exact
// reducer does.
TEST(GpuResizeTiles, ChunksCarryTheStateAndSettleSpecials) {
    REQUIRE_DEVICE(d);
    const std::uint32_t long_taps = pg::TILE_TAPS + 30, n = 5 + long_taps;
    Words line(n, 0x3F800000u);
    line[1] = 0x7FA00001u;  // a signalling NaN
    line[2] = 0x7F800000u;
    line[3] = 0xFF800000u;
    line[4] = 0x7F800000u;
    ops::vek_resize::FilterCoeffsF64 t;
    auto window = [&](std::uint32_t first, std::vector<double> w) {
        t.xmin.push_back(first);
        t.count.push_back(static_cast<std::uint32_t>(w.size()));
        t.offset.push_back(static_cast<std::uint32_t>(t.taps.size()));
        t.taps.insert(t.taps.end(), w.begin(), w.end());
    };
    // 1.0 only when every tap of both chunks counts, the last of the first included.
    std::vector<double> ends(long_taps, 0.0);
    ends.front() = ends[pg::TILE_TAPS - 1] = 0.25;
    ends.back() = 0.5;
    window(5, ends);
    window(0, {1.0, 1.0});        // the first NaN, quieted
    window(2, {1.0, 1.0});        // both infinities
    window(2, {0.0});             // an infinity times zero
    window(3, {-2.0});            // -inf x -2
    window(4, {-1.0});            // +inf x -1
    const auto g = static_cast<std::uint32_t>(t.xmin.size());
    const std::string_view file = "resize_convolution_h.wgsl";
    const std::string_view wgsl = pg::embedded_wgsl(file);
    Words states(6 * g, 0xDEADBEEFu), words;
    for (const std::uint32_t start : {0u, pg::TILE_TAPS}) {
        words = *pg::f_resize_tile_words(false, t, 0, g, 0, 1, start);
        const auto block = pg::f_resize_tile_block({n, 1}, {g, 1}, false);
        states = test::gpu::dispatch_words(*d.inner, "__internal_resize_h", file, wgsl, {line, states, words}, 1,
                                           Words(block.begin(), block.end()), 1, 1, 2);
    }
    const auto store = pg::f_resize_tile_block({n, 1}, {g, 1}, true);
    const Words out = test::gpu::dispatch_words(*d.inner, "__internal_resize_h", file, wgsl, {states, Words(g), words},
                                                1, Words(store.begin(), store.end()), 1, 1, 2);
    EXPECT_EQ(out, (Words{0x3F800000u, 0x7FE00001u, 0x7FC00000u, 0x7FC00000u, 0x7F800000u, 0xFF800000u}));
}

// Through the batch, a window longer than one chunk runs as tiles: the CPU's
// order, the rounded products of whole 16-tap blocks across included.
TEST(GpuResizeTiles, TiledResizesEqualTheCpu) {
    REQUIRE_DEVICE(d);
    namespace geo = compute::pool_cpu::ops::geometry;
    std::mt19937 rng(14);
    struct Shape {
        std::uint8_t filter;
        std::uint32_t w, h, W, H;
    };
    for (const Shape& s : {Shape{2, 40'000, 2, 2, 2}, Shape{3, 2, 30'000, 2, 3}, Shape{1, 20'001, 3, 1, 2}}) {
        SCOPED_TRACE(testing::Message() << int{s.filter} << " " << s.w << "x" << s.h << " -> " << s.W << "x" << s.H);
        std::vector<std::uint32_t> v(std::size_t{s.w} * s.h);
        for (auto& x : v) x = (rng() & 0x807FFFFFu) | ((110 + rng() % 30) << 23);
        const auto image = test::four_byte(s.w, s.h, v);
        const std::vector<pipeline::PipelineOp> ops{pipeline::PipelineOp::Resize{s.filter, s.W, s.H}};
        ASSERT_TRUE(pg::gpu_f_resize_needs_tiles(*ops[0].get_if<pipeline::PipelineOp::Resize>(), s.w, s.h));
        const pg::FloatFlags flags = pg::gpu_float_flags(ops, image, "F");
        ASSERT_TRUE(flags.float_resize_ordered_bounded);
        const auto got = test::gpu::run_general(*d.inner, ops, image, "F", flags);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(test::four_byte_samples<std::uint32_t>(*got),
                  test::four_byte_samples<std::uint32_t>(*geo::resize_f(image, s.W, s.H, s.filter)));
    }
}

// The one-pass resamplers on dyadic geometry, where every f32 step is exact
// (so the device's division and contraction cannot move a bit), against the
// same arithmetic on the host.
struct Resampler {
    const char* file;
    std::function<Words(std::uint32_t w, std::uint32_t h, std::uint32_t code)> params;
    std::function<std::array<float, 2>(std::uint32_t x, std::uint32_t y)> position;  // empty: nearest by index
    bool nearest_by_truncation = false;
};

std::uint32_t host_channel_rule(std::uint32_t p, std::uint32_t code) {
    std::uint32_t out = p & 0xFF;
    if (code >= 2) out |= p & 0x00FFFF00u;
    return out | (code == 1 || code == 3 ? p & 0xFF000000u : 0xFF000000u);
}

std::uint32_t host_bilinear(const Words& in, std::uint32_t w, std::uint32_t h, float cx, float cy) {
    auto lerp = [](float a, float b, float t) { return a * (1.0f - t) + b * t; };
    const float fx = cx - std::floor(cx), fy = cy - std::floor(cy);
    auto at = [&](float c, int d, std::uint32_t n) {
        return static_cast<std::uint32_t>(std::clamp(static_cast<int>(std::floor(c)) + d, 0, static_cast<int>(n) - 1));
    };
    const std::uint32_t x0 = at(cx, 0, w), x1 = at(cx, 1, w), y0 = at(cy, 0, h), y1 = at(cy, 1, h);
    std::uint32_t out = 0;
    for (std::uint32_t k = 0; k < 4; ++k) {
        auto b = [&](std::uint32_t x, std::uint32_t y) {
            return static_cast<float>((in[y * w + x] >> (8 * k)) & 0xFF);
        };
        const float v = lerp(lerp(b(x0, y0), b(x1, y0), fx), lerp(b(x0, y1), b(x1, y1), fx), fy);
        out |= static_cast<std::uint32_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)) << (8 * k);
    }
    return out;
}

TEST(GpuResamplers, RegistryMembersFollowTheirArithmetic) {
    REQUIRE_DEVICE(d);
    constexpr std::uint32_t W = 8, H = 4, DW = 16, DH = 8;
    const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
    // The crop box (1, 0.5) to (5, 2.5) and the filter code.
    const auto fit = [bits](std::uint32_t w, std::uint32_t h, std::uint32_t c, std::uint32_t filter) {
        return Words{w, h, c, 0, DW, DH, bits(1.0f), bits(0.5f), bits(4.0f), bits(2.0f), filter};
    };
    const std::vector<Resampler> members = {
        {"thumbnail.wgsl", [](auto w, auto h, auto c) { return Words{w, h, c, 0, DW, DH}; },
         [](auto x, auto y) { return std::array{(x + 0.5f) * W / DW, (y + 0.5f) * H / DH}; }},
        {"contain.wgsl", [](auto w, auto h, auto c) { return Words{w, h, c, 0, DW, DH}; },
         [](auto x, auto y) { return std::array{(x + 0.5f) * W / DW, (y + 0.5f) * H / DH}; }},
        // A 32 x 16 cover image cropped at (8, 4).
        {"cover.wgsl", [](auto w, auto h, auto c) { return Words{w, h, c, 0, DW, DH, 32, 16, 8, 4}; },
         [](auto x, auto y) { return std::array{(8 + x + 0.5f) * W / 32, (4 + y + 0.5f) * H / 16}; }},
        {"fit.wgsl", [fit](auto w, auto h, auto c) { return fit(w, h, c, 1); },
         [](auto x, auto y) { return std::array{1.0f + (x + 0.5f) * 4.0f / DW, 0.5f + (y + 0.5f) * 2.0f / DH}; }},
        {"fit.wgsl", [fit](auto w, auto h, auto c) { return fit(w, h, c, 0); },
         [](auto x, auto y) { return std::array{1.0f + (x + 0.5f) * 4.0f / DW, 0.5f + (y + 0.5f) * 2.0f / DH}; }, true},
        {"scale.wgsl", [](auto w, auto h, auto c) { return Words{w, h, c, 0, 131072, DW, DH}; }, {}},
        // No batch chooses it: every nearest Resize reads the host's map.
        {"resize_nearest.wgsl", [](auto w, auto h, auto c) { return Words{w, h, c, 0, DW, DH}; }, {}},
    };
    Words in(W * H);
    for (std::uint32_t i = 0; i < in.size(); ++i) in[i] = (i * 2654435761u) ^ (i << 7);
    for (const Resampler& m : members) {
        for (std::uint32_t code : {0u, 1u, 2u, 3u}) {
            const Words out = test::gpu::dispatch_words(*d.inner, m.file, m.file, pg::embedded_wgsl(m.file),
                                                        {in, Words(DW * DH)}, 1, m.params(W, H, code), 1, 1);
            for (std::uint32_t y = 0; y < DH; ++y) {
                for (std::uint32_t x = 0; x < DW; ++x) {
                    std::uint32_t p = 0;
                    if (!m.position) {
                        p = in[(y * H / DH) * W + x * W / DW];  // (i + 0.5) x n / dst floors to i x n / dst here
                    } else if (m.nearest_by_truncation) {
                        const auto [cx, cy] = m.position(x, y);
                        p = in[static_cast<std::uint32_t>(std::clamp(cy, 0.0f, H - 1.0f)) * W +
                               static_cast<std::uint32_t>(std::clamp(cx, 0.0f, W - 1.0f))];
                    } else {
                        const auto [cx, cy] = m.position(x, y);
                        p = host_bilinear(in, W, H, cx, cy);
                    }
                    ASSERT_EQ(out[y * DW + x], host_channel_rule(p, code)) << m.file << " code " << code << " at " << x
                                                                           << "," << y;
                }
            }
        }
    }
    // Nearest moves whole words of the typed codes (CMYK, 16-bit, RGBX, I, F): 3 -> 2 reads sources 0 and 2.
    const std::string_view nearest = "resize_nearest.wgsl";
    for (std::uint32_t code = 4; code <= 8; ++code) {
        EXPECT_EQ(test::gpu::dispatch_words(*d.inner, nearest, nearest, pg::embedded_wgsl(nearest),
                                            {Words{0x7FC00001u, 0x1234u, 0xFF800000u}, Words(2)}, 1,
                                            Words{3, 1, code, 0, 2, 1}, 1, 1),
                  (Words{0x7FC00001u, 0xFF800000u}))
            << code;
    }
}

TEST(GpuPadPlacement, FAndIWordsPassUnchangedAndByteLayoutsNormalise) {
    REQUIRE_DEVICE(d);
    // A 1 x 1 image at (1, 0) of a 2 x 1 canvas: the fill, then the pixel.
    const Words input{0xFF800001u};
    auto place = [&](std::uint32_t code) {
        const std::string_view file = "pad.wgsl";
        const Words params{1, 1, code, 0, 1, 1, 1, 0, 2, 1, 0x7FC01234u, 1, 0};
        return test::gpu::dispatch_words(*d.inner, "__internal_pad_place", file, pg::embedded_wgsl(file),
                                         {input, Words(2)}, 1, params, 1, 1);
    };
    EXPECT_EQ(place(8), (Words{0x7FC01234u, 0xFF800001u}));
    EXPECT_EQ(place(7), (Words{0x7FC01234u, 0xFF800001u}));
    EXPECT_EQ(place(0), (Words{0xFF000034u, 0xFF000001u}));
    EXPECT_EQ(place(1), (Words{0x7F000034u, 0xFF000001u}));
    EXPECT_EQ(place(2), (Words{0xFFC01234u, 0xFF800001u}));
}

// The packed Pad members on native L and LA bytes against the CPU's Pad, with the
// host's own parameter block; widths that make words cross rows.
TEST(GpuPadPlacement, PackedMembersEqualTheCpu) {
    REQUIRE_DEVICE(d);
    using raster::dynamic::DynamicImage;
    using raster::dynamic::DynamicVariant;
    struct Case {
        std::uint32_t w, h, tw, th;
        std::optional<std::uint32_t> colour;
    };
    for (const auto v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8}) {
        const bool la = v == DynamicVariant::ImageLumaA8;
        const std::string_view variant = la ? "__internal_pad_la_packed" : "__internal_pad_luma_packed";
        const std::string_view file = la ? "pad_la_packed.wgsl" : "pad_luma_packed.wgsl";
        for (const Case c : {Case{3, 3, 3, 5, 0x80402010u}, Case{3, 1, 3, 3, std::nullopt},
                             Case{5, 3, 9, 3, 0x11223344u}, Case{7, 2, 7, 5, std::nullopt},
                             Case{1, 1, 3, 1, 0xFF0000AAu}}) {
            const DynamicImage in = test::random_image8(v, c.w, c.h, c.w * 31 + c.h);
            const pipeline::PipelineOp op = pipeline::PipelineOp::Pad{
                .filter = 0, .color = c.colour, .width = c.tw, .height = c.th, .centering_x = 0.5, .centering_y = 0.5};
            const auto want = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), in, std::nullopt);
            ASSERT_TRUE(want) << want.error().message();
            const auto block =
                pg::gpu_parameter_block(op, {.in = {c.w, c.h}, .out = {c.tw, c.th}, .mode_code = la ? 1u : 0u});
            ASSERT_TRUE(block);
            const auto bytes = test::bytes_of(in);
            Words packed((bytes.size() + 3) / 4);
            std::memcpy(packed.data(), bytes.data(), bytes.size());
            const std::uint32_t per_word = la ? 2 : 4;
            const std::uint32_t words = (c.tw * c.th + per_word - 1) / per_word;
            const Words out = test::gpu::dispatch_words(*d.inner, variant, file, pg::embedded_wgsl(file),
                                                        {packed, Words(words)}, 1, *block, 1, 1);
            const auto expected = test::bytes_of(*want);
            std::vector<std::uint8_t> got(4 * out.size());
            std::memcpy(got.data(), out.data(), got.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin())) << file << " " << c.w << "x" << c.h;
            // Bytes past the last pixel stay 0: a 3 x 3 L canvas writes 3 words, the last holding one pixel.
            EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(expected.size()), got.end(),
                                    [](std::uint8_t b) { return b == 0; }));
        }
    }
}

// An L Pad whose contained image is resized to rows of whole words runs both
// resize passes and the placement on packed bytes, through the driver's own
// encoding; a canvas the contained image fills skips the placement.
TEST(GpuPadPlacement, TheDriverResizesAnLPadOnItsStoredBytes) {
    REQUIRE_DEVICE(d);
    using pipeline::PipelineOp;
    struct Case {
        std::uint32_t w, h, tw, th;
        std::uint8_t filter;
        bool placed;
    };
    for (const Case c : {Case{7, 5, 8, 10, 1, true}, Case{7, 5, 9, 3, 2, true}, Case{17, 9, 12, 13, 3, true},
                         Case{3, 2, 8, 3, 0, true}, Case{16, 8, 4, 2, 5, false}, Case{5, 7, 4, 11, 4, true}}) {
        const auto in = test::random_image8(raster::dynamic::DynamicVariant::ImageLuma8, c.w, c.h, c.w + 3 * c.h);
        const PipelineOp op = PipelineOp::Pad{.filter = c.filter, .color = 0x11223344u, .width = c.tw,
                                              .height = c.th, .centering_x = 0.5, .centering_y = 0.5};
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " into " + std::to_string(c.tw) + "x" +
                     std::to_string(c.th));
        const auto g = pg::gpu_pad_geometry(op, c.w, c.h);
        ASSERT_TRUE(g);
        ASSERT_EQ(g->contain_width % 4, 0u);
        const auto want = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), in, std::nullopt);
        ASSERT_TRUE(want) << want.error().message();
        test::TelemetryOn on;
        const bool coverage_was = compute::set_gpu_shader_coverage(true);
        const auto got =
            pg::detail::execute_batch_with_policy_in(*d.gpu, std::span(&op, 1), in, std::nullopt, pg::POLICY_STRICT);
        const auto coverage = compute::take_gpu_shader_coverage();
        compute::set_gpu_shader_coverage(coverage_was);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, *want);
        std::vector<std::string> ran;
        for (const auto& e : coverage) ran.push_back(e.variant_name);
        std::vector<std::string> expected{"__internal_resize_h_pad_luma_packed", "__internal_resize_v_pad_luma_packed"};
        if (c.placed) expected.insert(expected.begin(), "__internal_pad_luma_packed");
        EXPECT_EQ(ran, expected);
        const auto record = compute::take_pipeline_resource_telemetry();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->upload_bytes, (std::uint64_t{c.w} * c.h + 3) / 4 * 4);
        EXPECT_EQ(record->readback_bytes, (std::uint64_t{c.tw} * c.th + 3) / 4 * 4);
    }
}

// An RGBX Pad whose contained image spans the canvas width: the horizontal pass,
// then the vertical pass fused with the placement, against the CPU's Pad.
TEST(GpuPadPlacement, TheFusedRgbxPassEqualsTheCpu) {
    REQUIRE_DEVICE(d);
    constexpr std::uint32_t W = 17, H = 9, TW = 7, TH = 8;
    const auto in = test::random_image8(raster::dynamic::DynamicVariant::ImageRgba8, W, H, 5);
    for (const std::uint8_t filter : {1, 2, 3, 5}) {
        const pipeline::PipelineOp op = pipeline::PipelineOp::Pad{
            .filter = filter, .color = 0x01020304u, .width = TW, .height = TH, .centering_x = 0.5, .centering_y = 0.5};
        const auto want = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), in, "RGBX");
        ASSERT_TRUE(want) << want.error().message();
        const auto g = pg::gpu_pad_geometry(op, W, H);
        ASSERT_TRUE(g);
        ASSERT_EQ(g->contain_width, TW);
        const auto block = pg::gpu_parameter_block(op, {.in = {W, H}, .out = {TW, TH}, .mode_code = 6, .mode = "RGBX"});
        ASSERT_TRUE(block);
        const auto x = pg::encode_resize_coeffs(*pg::gpu_resize_coefficients(g->contain_width, W, filter));
        const auto y = pg::encode_resize_coeffs(*pg::gpu_resize_coefficients(g->contain_height, H, filter));
        ASSERT_TRUE(x && y);
        const auto bytes = test::bytes_of(in);
        Words words(W * H);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        const std::string_view h = "resize_convolution_h.wgsl", v = "resize_convolution_v_pad_rgbx.wgsl";
        const Words mid = test::gpu::dispatch_words(*d.inner, "__internal_resize_h", h, pg::embedded_wgsl(h),
                                                    {words, Words(TW * H), *x}, 1, *block, 1, 1, 2);
        const Words out = test::gpu::dispatch_words(*d.inner, "__internal_resize_v_pad_rgbx", v, pg::embedded_wgsl(v),
                                                    {mid, Words(TW * TH), *y}, 1, *block, 1, 1, 2);
        std::vector<std::uint8_t> got(4 * out.size());
        std::memcpy(got.data(), out.data(), got.size());
        EXPECT_EQ(got, test::bytes_of(*want)) << "filter " << int{filter};
    }
}

}  // namespace gpu_resize_shader_test
}  // namespace zarvel
