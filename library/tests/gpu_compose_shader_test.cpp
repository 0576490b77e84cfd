// Paste and CompositeModule through their registry shaders (the general path
// on transport words), on the real device against the CPU back end: the modes
// and masks the native executors leave to them, positions down to -2^31, and
// the whole-sample 16-bit blend of paste.wgsl.

#include <gtest/gtest.h>

#include <climits>

#include "compute/pool_cpu/ops/composite.hpp"
#include "compute/pool_gpu/mod.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/shader_coverage.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"
#include "raster/image_utils.hpp"

namespace zarvel {
namespace gpu_compose_shader_test {

using namespace compute::pool_gpu;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using test::gpu::shared_image;
using test::gpu::storage_of;

// Random bytes in the mode's storage; "1" holds 0 and 255, and every third
// pixel of an alpha mask has weight 0 while its colour bytes do not.
DynamicImage sample(std::string_view mode, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    const DynamicImage r = test::random_image8(storage_of(mode), w, h, seed);
    std::vector<std::uint8_t> bytes(r.as_bytes().begin(), r.as_bytes().end());
    const std::size_t c = r.channels();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Only the low bit of the random byte decides: 7 becomes 255 and 8 becomes 0.
        if (mode == "1") bytes[i] = bytes[i] & 1 ? 255 : 0;
        // Picks the last channel of pixels 0, 3, 6 and so on. With four channels, i = 3 and i = 15
        // are the weights of pixels 0 and 3.
        if ((mode == "RGBa" || mode == "RGBA" || mode == "LA") && i % c == c - 1 && (i / c) % 3 == 0) {
            bytes[i] = 0;
            // The neighbouring colour byte is made non-zero, so a pixel of weight 0 still shows
            // whether its colour was used. The loop has already passed i - 1, so nothing
            // overwrites it.
            bytes[i - 1] |= 1;
        }
    }
    return *raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(bytes), c, false);
}

// The result of one batch with the names of the shader variants it dispatched, so a test can check
// the road taken as well as the bytes.
struct DeviceRun {
    DynamicImage image;
    std::vector<std::string> variants;
};

// Runs op as a batch of one under the strict policy. Coverage left by earlier work is dropped
// first, so the names collected afterwards belong to this batch alone. The caller keeps a
// CoverageOn alive around the call.
DeviceRun on_device(GpuDevice& device, const P& op, const DynamicImage& image, std::string_view mode) {
    (void)compute::take_gpu_shader_coverage();
    auto out = detail::execute_batch_with_policy_in(device, std::span(&op, 1), image, mode, POLICY_STRICT);
    // ASSERT_TRUE needs a void function, so a failure is only recorded here and the input image
    // stands in for the result below. The message is evaluated only on failure, when error() is
    // valid.
    EXPECT_TRUE(out) << out.error().message();
    DeviceRun run{out ? *std::move(out) : image, {}};
    for (const auto& c : compute::take_gpu_shader_coverage()) run.variants.emplace_back(c.variant_name);
    return run;
}

// The member initialiser switches coverage on and keeps the setting it replaced. The destructor
// puts that back even when an ASSERT leaves the test early.
struct CoverageOn {
    bool was = compute::set_gpu_shader_coverage(true);
    ~CoverageOn() { compute::set_gpu_shader_coverage(was); }
};

TEST(GpuPasteShader, MatchesTheCpuForEveryMaskAndPosition) {
    REQUIRE_DEVICE(d);
    GpuDevice device(*test::gpu::runtime());
    const CoverageOn coverage;
    struct Form {
        std::string_view mode;
        std::optional<std::string_view> mask;
    };
    // "1" and YCbCr keep an "RGBa" mask's zero weights; RGB and LA add the source there.
    const Form forms[] = {{"1", std::nullopt}, {"1", "1"},   {"1", "RGBa"},  {"YCbCr", "L"},   {"YCbCr", "RGBa"},
                          {"CMYK", "L"},       {"CMYK", "1"}, {"RGB", "LA"},  {"RGB", "RGBa"},  {"LA", "RGBA"},
                          {"LA", "RGBa"},      {"RGBA", "1"}, {"RGBX", std::nullopt}};
    // Against a 17x9 destination and a 6x5 source, (-4, -1) leaves 2x4 pixels and (16, 8) a single
    // corner pixel, while (17, 0) and (0, -5) just miss. At INT32_MAX the far edge, x + 6, no
    // longer fits in 32 signed bits.
    const std::pair<std::int32_t, std::int32_t> positions[] = {
        {0, 0}, {3, 2}, {-4, -1}, {16, 8}, {17, 0}, {0, -5}, {INT32_MIN, 0}, {0, INT32_MIN}, {INT32_MAX, INT32_MAX}};
    for (const Form& f : forms) {
        for (const auto& [x, y] : positions) {
            SCOPED_TRACE(std::string(f.mode) + " mask " + std::string(f.mask.value_or("none")) + " at " +
                         std::to_string(x) + "," + std::to_string(y));
            const DynamicImage destination = sample(f.mode, 17, 9, 1);
            const DynamicImage source = sample(f.mode, 6, 5, 2);
            // Mode names longer than one character ("LA", "RGBA", "RGBa") take their weights from
            // alpha; "L", "1" and no mask give false.
            const P op = P::Paste{.mask_alpha = f.mask && f.mask->size() > 1,
                                  .left = x,
                                  .upper = y,
                                  .width = 6,
                                  .height = 5,
                                  .mask = f.mask ? shared_image(sample(*f.mask, 6, 5, 3), *f.mask) : nullptr,
                                  .image = shared_image(source, f.mode)};
            const DeviceRun gpu = on_device(device, op, destination, f.mode);
            // Equal bytes would not tell which executor ran. One "Paste" dispatch is expected even
            // where the source misses the destination entirely.
            EXPECT_EQ(gpu.variants, std::vector<std::string>{"Paste"});
            const auto cpu = compute::pool_cpu::ops::cpu_execute_paste(destination, op, f.mode);
            ASSERT_TRUE(cpu) << cpu.error().message();
            EXPECT_EQ(gpu.image.variant(), destination.variant());
            EXPECT_TRUE(std::ranges::equal(gpu.image.as_bytes(), cpu->as_bytes()));
        }
    }
}

// Mode 5 words hold one 16-bit sample each; the blend takes it whole, as the
// CPU does for "I;16" under every mask kind.
TEST(GpuPasteShader, SixteenBitSamplesBlendWhole) {
    REQUIRE_DEVICE(d);
    // The values straddle the byte boundary. Blending 256 over 0 with weight 128 gives about 128
    // for a whole sample, but 0 or 256 if the high byte were blended by itself.
    const std::uint16_t values[] = {0, 1, 255, 256, 0x1234, 0x8000, 0xFEDC, 0xFFFF};
    const std::uint8_t weights[] = {0, 1, 127, 128, 254, 255};
    // 8 sources by 8 destinations by 6 weights make one row of 384 pixels.
    const std::uint32_t n = std::size(values) * std::size(values) * std::size(weights);
    std::vector<std::uint16_t> dst, src;
    std::vector<std::uint8_t> mask_l, mask_rgba;
    for (const std::uint16_t s : values) {
        for (const std::uint16_t v : values) {
            for (const std::uint8_t m : weights) {
                src.push_back(s);
                dst.push_back(v);
                mask_l.push_back(m);
                // The weight is the fourth byte; the first three are filler that must not be read
                // as a weight.
                mask_rgba.insert(mask_rgba.end(), {static_cast<std::uint8_t>(s), 7, 9, m});
            }
        }
    }
    auto luma16 = [&](const std::vector<std::uint16_t>& v) {
        return DynamicImage(*raster::buffer::Luma16Buffer::from_raw(n, 1, std::vector<std::uint16_t>(v)));
    };
    auto words = [](const std::vector<std::uint16_t>& v) { return std::vector<std::uint32_t>(v.begin(), v.end()); };
    struct Kind {
        std::string_view mask_mode;
        std::uint32_t flags;
    };
    for (const Kind k : {Kind{"L", 0}, Kind{"1", 4}, Kind{"RGBa", 1}}) {
        SCOPED_TRACE(std::string(k.mask_mode));
        const bool alpha = k.mask_mode == "RGBa";
        std::vector<std::uint8_t> mask_bytes = alpha ? mask_rgba : mask_l;
        if (k.mask_mode == "1") {
            // A "1" mask holds only 0 and 255, so the weights 1, 127, 128 and 254 all become 255
            // here.
            for (auto& m : mask_bytes) m = m == 0 ? 0 : 255;
        }
        const DynamicImage mask =
            *raster::image_utils::raw_bytes_to_image_with_empty(n, 1, std::vector(mask_bytes), alpha ? 4 : 1, false);
        const P op = P::Paste{.mask_alpha = alpha, .left = 0, .upper = 0, .width = n, .height = 1,
                              .mask = shared_image(mask, k.mask_mode), .image = shared_image(luma16(src), "I;16")};
        const auto cpu = compute::pool_cpu::ops::cpu_execute_paste(luma16(dst), op, "I;16");
        ASSERT_TRUE(cpu) << cpu.error().message();
        std::vector<std::uint32_t> mask_words(n);
        // An alpha mask's word carries its weight in the top byte, the others in the lowest: 128
        // becomes 0x80000000 or 0x80.
        for (std::uint32_t i = 0; i < n; ++i) mask_words[i] = alpha ? std::uint32_t{mask_bytes[4 * i + 3]} << 24 : mask_bytes[i];
        // No batch driver fills these in, so they must restate by hand what op tells the CPU: n by
        // 1 pixels, offset 0 and the mask kind.
        const std::vector<std::uint32_t> params{n, 1, 5, k.flags, n, 1, 0, 0, 1, alpha ? 1u : 0u};
        // The group count rounds n / 16 up, so a partial last group would still run; 384 pixels
        // make exactly 24.
        const auto out = test::gpu::dispatch_words(*d.inner, "Paste", "paste.wgsl", embedded_wgsl("paste.wgsl"),
                                                   {words(dst), words(src), mask_words, std::vector<std::uint32_t>(n)}, 3,
                                                   params, (n + 15) / 16, 1);
        const auto expected = cpu->as_bytes();
        ASSERT_EQ(out.size(), n);
        for (std::uint32_t i = 0; i < n; ++i) {
            // The CPU's two bytes are joined low byte first, so 0x34, 0x12 is 0x1234, and the
            // upper half of the output word must be zero. The m printed on failure is the weight
            // before the "1" mask was widened to 0 or 255.
            ASSERT_EQ(out[i], std::uint32_t{expected[2 * i]} | std::uint32_t{expected[2 * i + 1]} << 8)
                << "s " << src[i] << " d " << dst[i] << " m " << int(mask_l[i]);
        }
    }
}

TEST(GpuCompositeShader, MatchesTheCpuOverEverySizeRelation) {
    REQUIRE_DEVICE(d);
    GpuDevice device(*test::gpu::runtime());
    const CoverageOn coverage;
    struct Form {
        std::string_view mode, mask;
    };
    const Form forms[] = {{"1", "1"}, {"L", "L"}, {"PA", "LA"}, {"RGB", "RGBA"}, {"CMYK", "L"}, {"RGBA", "LA"}};
    // The first image and the mask stay 17x9; the second is equal, larger both ways, smaller both
    // ways, or only shorter.
    const std::pair<std::uint32_t, std::uint32_t> b_sizes[] = {{17, 9}, {23, 12}, {5, 4}, {17, 3}};
    for (const Form& f : forms) {
        for (const auto& [bw, bh] : b_sizes) {
            SCOPED_TRACE(std::string(f.mode) + " mask " + std::string(f.mask) + " b " + std::to_string(bw) + "x" +
                         std::to_string(bh));
            const DynamicImage a = sample(f.mode, 17, 9, 1);
            const P op = P::CompositeModule{.mask_alpha = f.mask.size() > 1 && f.mask != "1",
                                            .image = shared_image(sample(f.mode, bw, bh, 2), f.mode),
                                            .mask = shared_image(sample(f.mask, 17, 9, 3), f.mask)};
            const DeviceRun gpu = on_device(device, op, a, f.mode);
            // Same-size plain layouts take the native executor; the rest the registry shader.
            const bool native = bw == 17 && bh == 9 && (f.mode == "L" || f.mode == "RGB" || f.mode == "RGBA");
            // Three of the 24 cases expect the native name. "1", "PA" and "CMYK" go through the
            // registry shader even at equal sizes.
            EXPECT_EQ(gpu.variants,
                      std::vector<std::string>{native ? "__internal_composite_native" : "CompositeModule"});
            const auto cpu = compute::pool_cpu::ops::cpu_execute_composite_module(a, op, f.mode);
            ASSERT_TRUE(cpu) << cpu.error().message();
            // The expected size comes from the CPU result, not from a, because the second image
            // may be smaller.
            EXPECT_EQ(gpu.image.dimensions(), cpu->dimensions());
            EXPECT_EQ(gpu.image.variant(), cpu->variant());
            // A difference in length also makes this comparison false.
            EXPECT_TRUE(std::ranges::equal(gpu.image.as_bytes(), cpu->as_bytes()));
        }
    }
}

}  // namespace gpu_compose_shader_test
}  // namespace zarvel
