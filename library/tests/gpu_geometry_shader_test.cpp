// The geometry shaders on the device, one dispatch over raw words: the nearest
// affine walk at the edges of the source and the fill of each mode, the nearest
// geometry records, and the transpose coordinate map.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_gpu/admission/placement.hpp"
#include "compute/pool_gpu/admission/exactness.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute_test_util.hpp"
#include "f64_operands.hpp"
#include "gpu_diff.hpp"

namespace zarvel {
namespace gpu_geometry_shader_test {

namespace pg = compute::pool_gpu;
using Words = std::vector<std::uint32_t>;

std::uint32_t bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Output w x h of the walk (x0 + a x + b y, y0 + d x + e y) over a 3 x 2 source.
Words walk(pg::GpuInner& gpu, std::uint32_t mode, std::uint32_t w, std::uint32_t h, std::array<std::int32_t, 6> plan,
           std::uint32_t fill) {
    const Words source{10, 11, 12, 20, 21, 22};
    Words params{3, 2, mode, 0, w, h};
    for (const std::int32_t v : plan) params.push_back(bits(v));
    params.insert(params.end(), {fill, 0, w, h});
    return test::gpu::dispatch_words(gpu, "Transform", "transform.wgsl", pg::embedded_wgsl("transform.wgsl"),
                                     {source, Words(w * h, 0xDEADBEEF)}, 1, params, 1, 1);
}

TEST(GpuGeometryShaders, NearestWalkEdgesAndFill) {
    REQUIRE_DEVICE(d);
    constexpr std::int32_t ONE = 65536;
    // A 16.16 coordinate of -1 is outside (the fill); 0 reads pixel 0; 3.0 is past the last column.
    EXPECT_EQ(walk(*d.inner, 3, 1, 1, {ONE, 0, -1, 0, ONE, 0}, 0x01020304u), (Words{0x01020304u}));
    EXPECT_EQ(walk(*d.inner, 3, 1, 1, {ONE, 0, 0, 0, ONE, 0}, 7), (Words{10}));
    EXPECT_EQ(walk(*d.inner, 3, 4, 2, {ONE, 0, 0, 0, ONE, 0}, 7), (Words{10, 11, 12, 7, 20, 21, 22, 7}));
    // Columns walk the rows and rows walk the columns: a transpose through the plan.
    EXPECT_EQ(walk(*d.inner, 3, 2, 3, {0, ONE, ONE / 2, ONE, 0, ONE / 2}, 7), (Words{10, 20, 11, 21, 12, 22}));
    // The fill as the CPU writes the pixel's first bytes: L and LA repeat the luma.
    const std::array<std::int32_t, 6> outside{ONE, 0, -ONE, 0, ONE, 0};
    EXPECT_EQ(walk(*d.inner, 0, 1, 1, outside, 0x00000A09u), (Words{0xFF090909u}));
    EXPECT_EQ(walk(*d.inner, 1, 1, 1, outside, 0x00000A09u), (Words{0x0A090909u}));
    EXPECT_EQ(walk(*d.inner, 2, 1, 1, outside, 0x44030201u), (Words{0xFF030201u}));
    EXPECT_EQ(walk(*d.inner, 8, 1, 1, outside, 0x7FC00001u), (Words{0x7FC00001u}));
}

TEST(GpuGeometryShaders, TransposeMapsEveryMethod) {
    REQUIRE_DEVICE(d);
    // A 3 x 2 source; the swapping methods write 2 x 3.
    const Words source{0, 1, 2, 3, 4, 5};
    const Words expected[7] = {{2, 1, 0, 5, 4, 3}, {3, 4, 5, 0, 1, 2}, {2, 5, 1, 4, 0, 3}, {5, 4, 3, 2, 1, 0},
                               {3, 0, 4, 1, 5, 2}, {0, 3, 1, 4, 2, 5}, {5, 2, 4, 1, 3, 0}};
    for (std::uint32_t m = 0; m < 7; ++m) {
        const bool swap = m == 2 || m == 4 || m == 5 || m == 6;
        const Words got = test::gpu::dispatch_words(*d.inner, "Transpose", "transpose.wgsl",
                                                    pg::embedded_wgsl("transpose.wgsl"), {source, Words(6)}, 1,
                                                    {3, 2, 3, 0, m, swap ? 2u : 3u, swap ? 3u : 2u}, 1, 1);
        EXPECT_EQ(got, expected[m]) << m;
    }
}

// Rotate's f32 member: output (x, y) of a w x h source rotated by the cosine and
// sine given, into out_w x out_h.
Words rotate(pg::GpuInner& gpu, const Words& source, std::uint32_t w, std::uint32_t h, std::uint32_t mode, float c,
             float s, std::uint32_t out_w, std::uint32_t out_h, std::uint32_t fill) {
    const Words params{w, h, mode, 0, std::bit_cast<std::uint32_t>(c), std::bit_cast<std::uint32_t>(s), fill, 0,
                       out_w, out_h};
    return test::gpu::dispatch_words(gpu, "Rotate", "rotate.wgsl", pg::embedded_wgsl("rotate.wgsl"),
                                     {source, Words(out_w * out_h, 0xDEADBEEF)}, 1, params, (out_w + 15) / 16,
                                     (out_h + 15) / 16);
}

TEST(GpuGeometryShaders, RotateMemberAndWhyItIsRefused) {
    REQUIRE_DEVICE(d);
    const std::vector<std::uint8_t> bytes = test::random_bytes(4 * 17 * 9, 5);
    Words source(17 * 9);
    std::memcpy(source.data(), bytes.data(), bytes.size());
    // No rotation at the same size reproduces RGBA; RGB writes 255 in byte 3, L keeps only red.
    EXPECT_EQ(rotate(*d.inner, source, 17, 9, 3, 1.0f, 0.0f, 17, 9, 7), source);
    Words rgb = source, l = source;
    for (auto& v : rgb) v |= 0xFF000000u;
    for (auto& v : l) v = (v & 0xFFu) | 0xFF000000u;
    EXPECT_EQ(rotate(*d.inner, source, 17, 9, 2, 1.0f, 0.0f, 17, 9, 7), rgb);
    EXPECT_EQ(rotate(*d.inner, source, 17, 9, 0, 1.0f, 0.0f, 17, 9, 7), l);
    // Two columns wider: column 0 samples x = -1 and column 18 x = 17, the width; both take the fill.
    const Words wide = rotate(*d.inner, source, 17, 9, 3, 1.0f, 0.0f, 19, 9, 7);
    EXPECT_EQ(wide[0], 7u);
    EXPECT_EQ(wide[1], source[0]);
    EXPECT_EQ(wide[18], 7u);
    EXPECT_EQ(wide[17], source[16]);
    // The finding behind its refusal: a bilinear rotation by 30 degrees lands off the
    // CPU's bytes, whose positions and weights are binary64 fused steps.
    using P = pipeline::PipelineOp;
    const auto in = test::image8(17, 9, 4, bytes);
    const std::vector<P> rotation{P::Rotate{.filter = 2, .angle = 30.0}};
    const auto want = compute::pool_cpu::CpuPool{}.execute_batch(rotation, in, "RGBA");
    ASSERT_TRUE(want);
    const double r = -30.0 * 0.017453292519943295;
    const Words got = rotate(*d.inner, source, 17, 9, 3, static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)),
                             17, 9, 0);
    Words cpu(17 * 9);
    std::memcpy(cpu.data(), want->as_bytes().data(), 4 * cpu.size());
    EXPECT_NE(got, cpu);
}

// The geometry member over hand-made records of a 3 x 1 source: kind 0 takes the
// fill, kind 2 writes 0, any other kind copies the word at index word 1 bit for bit.
Words geometry(pg::GpuInner& gpu, std::uint32_t mode, const Words& source, const Words& kinds_and_indices,
               std::uint32_t fill) {
    const std::uint32_t n = static_cast<std::uint32_t>(kinds_and_indices.size() / 2);
    Words record(13 * n, 0xFFFFFFFFu);
    for (std::uint32_t i = 0; i < n; ++i) {
        record[13 * i] = kinds_and_indices[2 * i];
        record[13 * i + 1] = kinds_and_indices[2 * i + 1];
    }
    const Words params{3, 1, mode, 0, n, 1, 0, 0, 0, 0, 0, 0, fill, 0, n, 1};
    const auto v = pg::internal_variant("__internal_transform_geometry");
    EXPECT_TRUE(v);
    if (!v) return {};
    return test::gpu::dispatch_words(gpu, v->variant, v->file, v->wgsl, {source, record, Words(n + 1, 0xDEADBEEF)}, 2,
                                     params, 1, 1);
}

TEST(GpuGeometryShaders, GeometryRecordsNearest) {
    REQUIRE_DEVICE(d);
    // F samples: a signalling NaN, -0 and -inf keep their bits (no float arithmetic touches them).
    const Words f{0x7F800001u, 0x80000000u, 0xFF800000u};
    const Words kinds{1, 0, 5, 1, 1, 2, 0, 9, 2, 9};
    EXPECT_EQ(geometry(*d.inner, 8, f, kinds, 0x3F800000u),
              (Words{0x7F800001u, 0x80000000u, 0xFF800000u, 0x3F800000u, 0, 0xDEADBEEF}));
    // The fill of each mode as the affine walk writes it; the word past the output is untouched.
    const Words rgba{0x04030201u, 0x08070605u, 0x0C0B0A09u};
    EXPECT_EQ(geometry(*d.inner, 0, rgba, {0, 0, 1, 2}, 0x00000A09u), (Words{0xFF090909u, 0x0C0B0A09u, 0xDEADBEEF}));
    EXPECT_EQ(geometry(*d.inner, 1, rgba, {0, 0}, 0x00000A09u), (Words{0x0A090909u, 0xDEADBEEF}));
    EXPECT_EQ(geometry(*d.inner, 2, rgba, {0, 0}, 0x44030201u), (Words{0xFF030201u, 0xDEADBEEF}));
    EXPECT_EQ(geometry(*d.inner, 3, rgba, {0, 0, 2, 0}, 0x44030201u), (Words{0x44030201u, 0, 0xDEADBEEF}));
}

// The geometry member's binary64 steps on the device, through a probe entry
// point over its own bindings: each invocation reads an operation code and three
// operands, and writes the result, against the processor's own arithmetic (the
// host twin for NaN results, whose choice among NaN operands the hardware makes
// by instruction encoding).
TEST(GpuGeometryShaders, EmulatedDoubleStepsEqualTheHardware) {
    REQUIRE_DEVICE(d);
    std::string wgsl(pg::embedded_wgsl("transform_geometry.wgsl"));
    const std::size_t at = wgsl.find("fn main(");
    ASSERT_NE(at, std::string::npos);
    wgsl.replace(at, 8, "fn geometry_main(");
    wgsl += R"(
@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.y * params.out_w + id.x;
    if (id.x >= params.out_w || i >= params.out_h) {
        return;
    }
    let a = vec2<u32>(input[7u * i + 1u], input[7u * i + 2u]);
    let b = vec2<u32>(input[7u * i + 3u], input[7u * i + 4u]);
    let c = vec2<u32>(input[7u * i + 5u], input[7u * i + 6u]);
    var r = vec2<u32>(geometry[0u]);
    let code = input[7u * i];
    if (code <= 3u) {
        // Sums, differences and products as the geometry sampler runs them.
        let one = vec2<u32>(0u, 0x3FF00000u);
        let left = a;
        let right = select(one, b, code == 0u || code == 3u);
        var addend = select(select(b, vec2<u32>(b.x, b.y ^ 0x80000000u), code == 2u && !f64_is_nan(b)), c, code == 0u);
        if (code == 3u) {
            addend = vec2<u32>(0u, 0x80000000u);
        }
        r = f64_fma(left, right, addend, false);
    } else if (code == 4u) {
        r = f64_of_f32(a.x);
    } else if (code == 5u) {
        r = vec2<u32>(f64_to_f32(a), 0u);
    } else if (code == 6u) {
        r = vec2<u32>(f64_to_byte(a), 0u);
    } else {
        r = vec2<u32>(f64_to_unsigned(a, 16u), 0u);
    }
    output[2u * i] = r.x;
    output[2u * i + 1u] = r.y;
}
)";
    using test::f64_bits;
    using test::f64_of;
    constexpr std::uint32_t N = 16 * 1024;
    std::mt19937_64 rng(7676);
    Words in, want;
    std::vector<bool> nan_result;
    for (std::uint32_t i = 0; i < N; ++i) {
        const std::uint32_t code = i % 8;
        std::uint64_t a = test::random_f64_operand(rng), b = test::random_f64_operand(rng);
        std::uint64_t c = i % 2 == 0 ? test::cancelling_addend(f64_of(a), f64_of(b), rng) : test::random_f64_operand(rng);
        if (code == 4) a = static_cast<std::uint32_t>(rng());
        if (code == 6 && i % 3 == 0) a = f64_bits(std::ldexp(static_cast<double>(rng() >> 11), -44));  // 0 to 512
        if (code == 7 && i % 3 == 0) a = f64_bits(std::ldexp(static_cast<double>(rng() >> 11), -36));  // 0 to 2^17
        const double x = f64_of(a), y = f64_of(b), z = f64_of(c);
        std::uint64_t r = 0;
        switch (code) {
            case 0: r = f64_bits(std::fma(x, y, z)); break;
            case 1: r = f64_bits(x + y); break;
            case 2: r = f64_bits(x - y); break;
            case 3: r = f64_bits(x * y); break;
            case 4: r = f64_bits(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(a)))); break;
            case 5: r = std::bit_cast<std::uint32_t>(static_cast<float>(x)); break;
            case 6: r = pg::gpu_f64_bits_to_byte(a); break;
            default: r = pg::gpu_f64_bits_to_unsigned(a, 16);
        }
        if (code <= 3 && std::isnan(f64_of(r))) {
            r = code == 0 ? pg::gpu_f64_fma_bits(a, b, c)
                : code == 1 ? pg::gpu_f64_add_bits(a, b)
                : code == 2 ? pg::gpu_f64_sub_bits(a, b)
                            : pg::gpu_f64_mul_bits(a, b);
        }
        in.push_back(code);
        for (const std::uint64_t v : {a, b, c}) in.insert(in.end(), {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)});
        want.insert(want.end(), {static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(r >> 32)});
    }
    const Words params{0, 0, 0, 0, 256, N, 0, 0, 0, 0, 0, 0, 0, 0, 256, N / 256};
    const Words got = test::gpu::dispatch_words(*d.inner, "f64_probe", "f64_probe.wgsl", wgsl,
                                                {in, Words{0}, Words(2 * N)}, 2, params, 16, N / 256 / 16);
    ASSERT_EQ(got.size(), want.size());
    for (std::uint32_t i = 0; i < N; ++i) {
        ASSERT_EQ((std::array{got[2 * i], got[2 * i + 1]}), (std::array{want[2 * i], want[2 * i + 1]}))
            << "operation " << in[7 * i] << std::hex << " operands " << in[7 * i + 2] << in[7 * i + 1] << " "
            << in[7 * i + 4] << in[7 * i + 3] << " " << in[7 * i + 6] << in[7 * i + 5];
    }
}

// Filtered records against the fused double-precision steps on the host: RGB over
// a 4 x 4 source whose extremes make the bicubic overshoot, at fractions on and
// off the dyadic grids, down to the smallest subnormal and up to just below 1.
TEST(GpuGeometryShaders, GeometryRecordsFiltered) {
    REQUIRE_DEVICE(d);
    const std::vector<std::uint8_t> bytes = test::random_bytes(64, 11);
    Words source(16);
    for (std::size_t i = 0; i < 16; ++i) {
        source[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | (i % 3 == 0 ? 255u : 0u) << 16 | 0x55000000u;
    }
    auto store = [](double v) -> std::uint32_t { return !(v > 0) ? 0 : v >= 256 ? 255 : static_cast<std::uint32_t>(v); };
    auto cubic = [](double p0, double p1, double p2, double p3, double t) {
        const double k3 = std::fma(p0 - p1, 2.0, p2) - p3, k4 = ((p1 - p0) - p2) + p3;
        return std::fma(t, std::fma(t, std::fma(t, k4, k3), p2 - p0), p1);
    };
    std::mt19937_64 rng(76);
    std::vector<std::array<double, 2>> fractions{{0, 0},        {0.99609375, 0.00390625}, {0.5, 0.75},
                                                 {0.3125, 0.6171875}, {0.1, 0.7},       {4.9e-324, 0.9999999999999999},
                                                 {1.0 / 3, 2.0 / 3}};
    for (int i = 0; i < 57; ++i) fractions.push_back({std::ldexp(double(rng() >> 11), -53), std::ldexp(double(rng() >> 11), -53)});
    for (const std::uint32_t filter : {1u, 2u}) {
        const std::uint32_t n = static_cast<std::uint32_t>(fractions.size());
        Words record(13 * n);
        Words expected(n + 1, 0xDEADBEEF);
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto [dx, dy] = fractions[i];
            // Clamped taps at the left edge on the first record, then inner ones.
            const std::uint32_t k = i % 4;
            const std::array<std::uint32_t, 4> cols = k == 0 ? std::array{0u, 0u, 1u, 2u} : std::array{k - 1, k, std::min(k + 1, 3u), 3u};
            Words r{1, cols[0], cols[1], cols[2], cols[3], 0, 4, 8, 12};
            for (const double f : {dx, dy}) {
                const auto b = std::bit_cast<std::uint64_t>(f);
                r.insert(r.end(), {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)});
            }
            std::copy(r.begin(), r.end(), record.begin() + 13 * i);
            std::uint32_t word = 0xFF000000u;
            for (std::uint32_t c = 0; c < 3; ++c) {
                auto p = [&](std::uint32_t col, std::uint32_t row) { return double((source[4 * row + col] >> (8 * c)) & 0xFF); };
                double v = 0;
                if (filter == 1) {
                    // The bilinear taps are the first two columns and rows of the record.
                    const double top = std::fma(p(cols[1], 0) - p(cols[0], 0), dx, p(cols[0], 0));
                    const double bottom = std::fma(p(cols[1], 1) - p(cols[0], 1), dx, p(cols[0], 1));
                    v = std::fma(bottom - top, dy, top);
                } else {
                    double rows[4];
                    for (std::uint32_t y = 0; y < 4; ++y) rows[y] = cubic(p(cols[0], y), p(cols[1], y), p(cols[2], y), p(cols[3], y), dx);
                    v = cubic(rows[0], rows[1], rows[2], rows[3], dy);
                }
                word |= store(v) << (8 * c);
            }
            expected[i] = word;
        }
        const Words params{4, 4, 2, 0, n, 1, 0, 0, 0, 0, 0, 0, 0, filter, n, 1};
        const auto v = pg::internal_variant("__internal_transform_geometry");
        ASSERT_TRUE(v);
        EXPECT_EQ(test::gpu::dispatch_words(*d.inner, v->variant, v->file, v->wgsl,
                                            {source, record, Words(n + 1, 0xDEADBEEF)}, 2, params, (n + 15) / 16, 1),
                  expected)
            << filter;
    }
}

// F records beside special samples follow the fused step's NaN rules: a
// signalling NaN comes back quieted, opposite infinities give 0x7FC00000, and
// 255.99 and 256.0 stay themselves (the byte store's limits apply to bytes only).
TEST(GpuGeometryShaders, GeometryRecordsFilteredSpecialF) {
    REQUIRE_DEVICE(d);
    const Words source{0x3F800000u, 0x7F800001u, 0x7F800000u, 0xFF800000u, std::bit_cast<std::uint32_t>(255.99f),
                       0x43800000u};
    const auto half = std::bit_cast<std::uint64_t>(0.5);
    auto record = [&](std::uint32_t c0, std::uint32_t c1, std::uint64_t dx) {
        return Words{1, c0, c1, 0, 0, 0, 0, 0, 0, static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dx >> 32), 0, 0};
    };
    Words records;
    for (const Words& r : {record(0, 1, half), record(2, 3, half), record(4, 5, 0), record(5, 4, 0)}) {
        records.insert(records.end(), r.begin(), r.end());
    }
    const Words params{6, 1, 8, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 1, 4, 1};
    const auto v = pg::internal_variant("__internal_transform_geometry");
    ASSERT_TRUE(v);
    EXPECT_EQ(test::gpu::dispatch_words(*d.inner, v->variant, v->file, v->wgsl, {source, records, Words(5, 0xDEADBEEF)},
                                        2, params, 1, 1),
              (Words{0x7FC00001u, 0x7FC00000u, std::bit_cast<std::uint32_t>(255.99f), 0x43800000u, 0xDEADBEEF}));
}

// Admitted filtered projective maps through the general path against the CPU
// back end: perspective, quad and mesh maps whose fractions lie off every dyadic
// grid, on every byte layout (straight alpha premultiplied around sampling; the
// other alpha modes sampled as stored), F and 16-bit samples, bilinear and bicubic,
// with and without a fill, from a single pixel up.
TEST(GpuGeometryShaders, FilteredProjectiveBatchesEqualTheCpu) {
    REQUIRE_DEVICE(d);
    using raster::dynamic::DynamicVariant;
    using P = pipeline::PipelineOp;
    std::mt19937_64 rng(760);
    auto jitter = [&](double v) { return v + std::ldexp(static_cast<double>(rng() % 2001) - 1000.0, -10); };
    std::vector<std::pair<std::uint8_t, std::vector<double>>> maps{
        {1, {1, 0.1, 0, 0.05, 1, 0, 0.001, 0.002}},
        {1, {0.7, -0.2, 3.3, 0.15, 0.9, -1.1, 0.01, -0.004}},
        {2, {0, 0, 2, 8, 12, 8, 8, 0}},
        {3, {0, 0, 7, 11, 0.3, 0.1, 1.7, 8.2, 14.1, 7.9, 9.3, -0.4, 7, 0, 13, 11, 10, 2, 10, 10, 22, 10, 22, 2}},
        // Denominator 1, positions computed by the shader: a rotation-like map off
        // every grid, and maps whose first column samples exactly 0 (taps -1 and 0
        // clamped) or exactly the width (outside), with -0 for g and h.
        {1, {0.866025403784439, -0.5, 4.3, 0.5, 0.866025403784439, -2.7, 0, 0}},
        {1, {1, 0, -0.5, 0, 1, -0.5, -0.0, 0}},
        {1, {-0.75, 0.125, 17.3125, 0, 1.0 / 3, 0.25, 0, -0.0}},
    };
    for (int i = 0; i < 4; ++i) {
        std::vector<double> quad(8);
        const double corners[8] = {0, 0, 0, 8, 16, 8, 16, 0};
        for (std::size_t k = 0; k < 8; ++k) quad[k] = jitter(corners[k]);
        maps.push_back({2, quad});
    }
    const std::pair<DynamicVariant, std::string_view> layouts[] = {{DynamicVariant::ImageLuma8, "L"},
                                                                   {DynamicVariant::ImageRgb8, "RGB"},
                                                                   {DynamicVariant::ImageRgba8, "CMYK"},
                                                                   {DynamicVariant::ImageRgba8, "F"},
                                                                   {DynamicVariant::ImageLumaA8, "LA"},
                                                                   {DynamicVariant::ImageRgba8, "RGBA"},
                                                                   {DynamicVariant::ImageLumaA8, "La"},
                                                                   {DynamicVariant::ImageRgba8, "RGBa"},
                                                                   {DynamicVariant::ImageLumaA8, "PA"},
                                                                   {DynamicVariant::ImageLuma16, "I;16"}};
    const std::uint32_t sizes[][2] = {{1, 1}, {17, 9}};
    for (const auto& [v, mode] : layouts) {
        for (const auto& [w, h] : sizes) {
            raster::dynamic::DynamicImage in = test::random_image8(DynamicVariant::ImageLuma8, 1, 1);
            if (v == DynamicVariant::ImageLuma16) {
                // Both ends of the range beside each other, so the cubic overshoots either way.
                std::vector<std::uint16_t> samples(std::size_t{w} * h);
                for (auto& s : samples) s = rng() % 3 == 0 ? 65535 * (rng() % 2) : static_cast<std::uint16_t>(rng());
                in = *raster::buffer::Luma16Buffer::from_raw(w, h, std::move(samples));
            } else {
                in = test::random_image8(v, w, h, 41);
            }
            if (mode == "F") {
                // Samples of every sign and scale the admission takes: subnormals, zeros, up to 2^90.
                auto bytes = *in.as_bytes_mut();
                for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
                    const auto r = static_cast<std::uint32_t>(rng());
                    const std::uint32_t exponent = r % 7 == 0 ? 0 : 1 + (r >> 8) % 216;
                    const std::uint32_t f = (r & 0x807FFFFFu) | exponent << 23;
                    std::memcpy(bytes.data() + i, &f, 4);
                }
            } else if (v == DynamicVariant::ImageLumaA8 || v == DynamicVariant::ImageRgba8) {
                // Alphas of 0 (colours kept), 1 and 255 beside random ones.
                auto bytes = *in.as_bytes_mut();
                const std::size_t n = in.channels();
                for (std::size_t i = 0; i + n <= bytes.size(); i += n) {
                    const std::uint8_t alpha[] = {0, 1, 255, bytes[i + n - 1]};
                    bytes[i + n - 1] = alpha[i / n % 4];
                }
            }
            for (const std::uint8_t filter : {1, 2}) {
                for (std::size_t m = 0; m < maps.size(); ++m) {
                    const auto& [method, data] = maps[m];
                    // A fill whose colours exceed its alpha on odd maps.
                    const std::optional<std::uint32_t> fill =
                        m % 2 == 1 ? std::optional<std::uint32_t>(0x30D02090u) : std::nullopt;
                    const std::vector<P> chain{P(P::Transform{
                        .filter = filter, .method = method, .fill = fill, .width = 13, .height = 11,
                        .data = std::make_shared<const std::vector<double>>(data)})};
                    ASSERT_TRUE(pg::gpu_transform_geometry_filtered_is_exact(chain[0], v, mode, w, h));
                    ASSERT_EQ(pg::gpu_transform_geometry_computes_positions(chain[0], mode, w, h),
                              method == 1 && data[6] == 0 && data[7] == 0);
                    const auto want = compute::pool_cpu::CpuPool{}.execute_batch(chain, in, mode);
                    ASSERT_TRUE(want);
                    const auto got = test::gpu::run_general(*d.inner, chain, in, mode);
                    ASSERT_TRUE(got) << got.error().message();
                    ASSERT_EQ(*got, *want) << mode << " " << w << "x" << h << " filter " << int{filter} << " method "
                                           << int{method} << " " << data[0] << " " << data[1];
                }
            }
        }
    }
}

// The packed members against the CPU's planned rows: the output bytes, and the
// word past the last one (when there is one) untouched.
struct PackedCase {
    std::string_view variant;
    std::string_view file;
    std::size_t channels;
    std::uint32_t units_per_invocation;  // output pixels per invocation
};

class GpuPackedTransform : public testing::TestWithParam<PackedCase> {};

TEST_P(GpuPackedTransform, EqualsTheCpuAcrossRowEnds) {
    REQUIRE_DEVICE(d);
    namespace fx = compute::pool_cpu::ops::effects;
    const PackedCase& c = GetParam();
    struct Map {
        std::uint32_t sw, sh, dw, dh;
        std::array<double, 6> m;
        std::uint32_t fill;
    };
    // Width 6 crosses row ends inside words; a shear, a rotation-like map and a
    // map mostly outside the source.
    for (const Map& map : {Map{5, 4, 6, 5, {0.8, 0.3, -0.5, -0.25, 0.9, 0.75}, 0x44332211u},
                           Map{9, 7, 7, 9, {0.0, 1.0, 0.5, -1.0, 0.0, 8.5}, 0x0A0B0C0Du},
                           Map{4, 3, 5, 3, {1.0, 0.2, -3.0, 0.1, 1.0, 1.0}, 0x01020304u}}) {
        const std::vector<std::uint8_t> src = test::random_bytes(std::size_t{map.sw} * map.sh * c.channels, 7);
        const auto plan = fx::affine_nearest_fixed(map.m, map.dw, map.dh);
        ASSERT_TRUE(plan);
        std::vector<std::uint8_t> expected(std::size_t{map.dw} * map.dh * c.channels);
        std::uint8_t fill[4];
        for (int k = 0; k < 4; ++k) fill[k] = static_cast<std::uint8_t>(map.fill >> (8 * k));
        fx::affine_nearest_fixed_rows(src.data(), map.sw, map.sh, c.channels, expected.data(), map.dw, *plan, fill, 0,
                                      map.dh, 0, map.dw);
        Words input((src.size() + 3) / 4, 0);
        std::memcpy(input.data(), src.data(), src.size());
        const std::size_t words = (expected.size() + 3) / 4;
        Words params{map.sw, map.sh, 0, 0, map.dw, map.dh};
        for (const std::int64_t v : {plan->a, plan->b, plan->x0, plan->d, plan->e, plan->y0}) {
            params.push_back(static_cast<std::uint32_t>(v));
        }
        params.insert(params.end(), {map.fill, 0, map.dw, map.dh});
        const std::uint32_t invocations = (map.dw * map.dh + c.units_per_invocation - 1) / c.units_per_invocation;
        const auto v = pg::internal_variant(c.variant);
        ASSERT_TRUE(v);
        const Words got = test::gpu::dispatch_words(*d.inner, v->variant, v->file, v->wgsl,
                                                    {input, Words(words + 1, 0xDEADBEEF)}, 1, params,
                                                    (invocations + 63) / 64, 1);
        ASSERT_EQ(got.size(), words + 1);
        std::vector<std::uint8_t> bytes(4 * words);
        std::memcpy(bytes.data(), got.data(), bytes.size());
        bytes.resize(expected.size());
        EXPECT_EQ(bytes, expected) << c.variant << " " << map.dw << "x" << map.dh;
        EXPECT_EQ(got[words], 0xDEADBEEF) << c.variant;
    }
}

INSTANTIATE_TEST_SUITE_P(Members, GpuPackedTransform,
                         testing::Values(PackedCase{"__internal_transform_l_nearest_packed",
                                                    "transform_l_nearest_packed.wgsl", 1, 4},
                                         PackedCase{"__internal_transform_la_nearest_packed",
                                                    "transform_la_nearest_packed.wgsl", 2, 2},
                                         PackedCase{"__internal_transform_rgb_nearest_packed",
                                                    "transform_rgb_nearest_packed.wgsl", 3, 4}),
                         [](const testing::TestParamInfo<PackedCase>& i) {
                             return std::string(std::array{"L", "LA", "RGB"}[i.param.channels - 1]);
                         });

}  // namespace gpu_geometry_shader_test
}  // namespace zarvel
