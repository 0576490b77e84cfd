// The byte-operation shaders on the real runtime against the CPU back end: every
// member over all 65,536 byte pairs (one 256 x 256 pair of images) for every mode
// code it serves, and batches through the general path on odd sizes.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_gpu/admission/admission.hpp"
#include "compute/pool_gpu/words/params.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/registry.hpp"
#include "compute/shader_coverage.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"

namespace zarvel {
namespace gpu_shader_test {

namespace pg = compute::pool_gpu;
using P = pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using Words = std::vector<std::uint32_t>;

// Both coordinates run over the full range of a byte, so N * N words cover every byte pair. N also
// divides evenly by 16, which the N / 16 group counts below rely on.
constexpr std::uint32_t N = 256;

// The image moves into an immutable shared object, so one second image can be held by many
// operations without being rebuilt for each of them.
pipeline::SharedImage shared(DynamicImage im) {
    return std::make_shared<const image::Image>(image::Image::from_dynamic(std::move(im)));
}

// Each byte position of the pair (A, B) holds every one of the 65,536 pairs once.
Words pair_a() {
    Words w(N * N);
    for (std::uint32_t y = 0; y < N; ++y) {
        // Together with pair_b the lanes pair up as (x, y), (y, x), (x, 255 - y) and (255 - x, y).
        // At x = 200, y = 3 the bytes of A are 200, 3, 200, 55 and those of B are 3, 200, 252, 3.
        // A swap of lanes or of operands therefore changes the result of an asymmetric operation.
        for (std::uint32_t x = 0; x < N; ++x) w[y * N + x] = x | y << 8 | x << 16 | (255 - x) << 24;
    }
    return w;
}

Words pair_b() {
    Words w(N * N);
    for (std::uint32_t y = 0; y < N; ++y) {
        for (std::uint32_t x = 0; x < N; ++x) w[y * N + x] = y | x << 8 | (255 - y) << 16 | y << 24;
    }
    return w;
}

// The image size is fixed at N x N, so `w` must hold exactly N * N words. The raw copy makes the
// low byte of a word the first channel on a little-endian host, the same order the shifts in
// pair_a assume.
DynamicImage rgba_of(const Words& w) {
    std::vector<std::uint8_t> bytes(4 * w.size());
    std::memcpy(bytes.data(), w.data(), bytes.size());
    return test::image8(N, N, 4, std::move(bytes));
}

Words words_of(const DynamicImage& im) {
    // The division rounds down, so up to three trailing bytes would be dropped. The callers pass
    // four-channel images, where each pixel is exactly one word.
    Words w(im.as_bytes().size() / 4);
    std::memcpy(w.data(), im.as_bytes().data(), 4 * w.size());
    return w;
}

// The shader's mode-code rule over a per-byte result `all` (every byte computed):
// byte 0 always, bytes 1 and 2 from mode 2 on, byte 3 where the mode has alpha,
// else the first image's bytes and an opaque alpha.
Words select_by_mode(const Words& first, const Words& all, std::uint32_t m) {
    // In mode 1 `g` is false and `a` is true: bytes 1 and 2 come from the first image, bytes 0 and
    // 3 from the result. In modes 3, 4 and 9 both hold and the computed word passes through whole.
    // In mode 0 only byte 0 is computed and the alpha is 255.
    const bool g = m >= 2;
    const bool a = m == 1 || m == 3 || m == 4 || m == 9;
    Words out(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::uint32_t w = all[i] & 0xFF;
        w |= (g ? all[i] : first[i]) & 0xFFFF00;
        w |= a ? all[i] & 0xFF000000 : 0xFF000000;
        out[i] = w;
    }
    return out;
}

// Pairs a shader file with a factory for its operation. The second image is a parameter of the
// factory, so the same table serves the byte-pair images and the odd-sized batches further down.
struct Member {
    std::string_view file;
    std::function<P(pipeline::SharedImage)> make;
};

// The table is built on the first call and handed out by reference afterwards. A shader added here
// is picked up both by the byte-pair test and by the batch test on the general path.
const std::vector<Member>& members() {
    static const std::vector<Member> all = {
        {"multiply.wgsl", [](auto i) { return P(P::Multiply{.image = i}); }},
        {"screen.wgsl", [](auto i) { return P(P::Screen{.image = i}); }},
        {"darker.wgsl", [](auto i) { return P(P::Darker{.image = i}); }},
        {"lighter.wgsl", [](auto i) { return P(P::Lighter{.image = i}); }},
        {"difference.wgsl", [](auto i) { return P(P::Difference{.image = i}); }},
        {"overlay.wgsl", [](auto i) { return P(P::Overlay{.image = i}); }},
        {"hard_light.wgsl", [](auto i) { return P(P::HardLight{.image = i}); }},
        {"soft_light.wgsl", [](auto i) { return P(P::SoftLight{.image = i}); }},
        {"add_modulo.wgsl", [](auto i) { return P(P::AddModulo{.image = i}); }},
        {"subtract_modulo.wgsl", [](auto i) { return P(P::SubtractModulo{.image = i}); }},
        {"logical_and.wgsl", [](auto i) { return P(P::LogicalAnd{.image = i}); }},
        {"logical_or.wgsl", [](auto i) { return P(P::LogicalOr{.image = i}); }},
        {"logical_xor.wgsl", [](auto i) { return P(P::LogicalXor{.image = i}); }},
    };
    return all;
}

Words cpu_words(std::span<const P> ops, const DynamicImage& image) {
    auto r = compute::pool_cpu::CpuPool{}.execute_batch(ops, image, std::nullopt);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and an empty vector goes back. The message is only evaluated when the result
    // holds an error.
    EXPECT_TRUE(r) << r.error().message();
    return r ? words_of(*r) : Words{};
}

// Runs `file` (two-image layout) on A and B in mode m with `extra` parameter words.
Words run_pair(pg::GpuInner& gpu, std::string_view variant, std::string_view file, const Words& a, const Words& b,
               std::uint32_t m, Words extra = {}) {
    // The first four words are width, height, mode code and, for mode 9 only, the word count 256 x
    // 256 = 65,536. Whatever `extra` holds begins at word 4, where the operation's own parameters
    // are read.
    Words params{N, N, m, m == 9 ? N * N : 0};
    params.insert(params.end(), extra.begin(), extra.end());
    // The buffers are bound as first image, second image and a zeroed output, and the index 2
    // names the output as the one to read back.
    return test::gpu::dispatch_words(gpu, variant, file, pg::embedded_wgsl(file), {a, b, Words(N * N)}, 2, params,
                                     N / 16, N / 16);
}

// The CPU runs once per member, on four-channel images with no mode given, so that every byte is
// computed. The expected words for each of the ten mode codes are then derived from that single
// result by select_by_mode.
TEST(GpuShaders, EveryTwoImageMemberEqualsTheCpuOnEveryBytePairAndMode) {
    REQUIRE_DEVICE(d);
    const Words a = pair_a(), b = pair_b();
    const DynamicImage image_a = rgba_of(a);
    const pipeline::SharedImage image_b = shared(rgba_of(b));
    for (const Member& member : members()) {
        const P op = member.make(image_b);
        const Words all = cpu_words(std::span(&op, 1), image_a);
        for (std::uint32_t m = 0; m <= 9; ++m) {
            const Words got = run_pair(*d.inner, compute::registry::variant_key(op), member.file, a, b, m);
            // The assertion is fatal, so the first failing member and mode ends the test instead
            // of printing further comparisons of 65,536 words.
            ASSERT_EQ(got, select_by_mode(a, all, m)) << member.file << " mode " << m;
        }
    }
}

TEST(GpuShaders, TheFusedMultiplyScreenEqualsMultiplyThenScreen) {
    REQUIRE_DEVICE(d);
    const Words a = pair_a(), b = pair_b();
    const pipeline::SharedImage image_b = shared(rgba_of(b));
    // Both operations use the same second image because run_pair binds only one. The order
    // matters, as the test compares against a multiply followed by a screen.
    const P ops[] = {P::Multiply{.image = image_b}, P::Screen{.image = image_b}};
    const Words all = cpu_words(ops, rgba_of(a));
    const auto v = *pg::internal_variant("__internal_multiply_screen");
    for (std::uint32_t m = 0; m <= 9; ++m) {
        // run_pair looks the shader source up by file name, so only the variant and the file of
        // `v` are used here. The mode rule is applied once to the final bytes, not between the two
        // steps.
        ASSERT_EQ(run_pair(*d.inner, v.variant, v.file, a, b, m), select_by_mode(a, all, m)) << m;
    }
}

// Every alpha the host proves gives the CPU's bytes on the device; a sweep of
// hundredths finds the alphas (0.6, 0.8, ...) the proof turns away.
TEST(GpuShaders, TheBlendIsExactForEveryBytePairAtEveryProvedAlpha) {
    REQUIRE_DEVICE(d);
    const Words a = pair_a(), b = pair_b();
    const pipeline::SharedImage image_b = shared(rgba_of(b));
    // The values cover both ends, alphas outside 0 to 1, a third that has no finite binary form,
    // 1e-40, which is subnormal as a 32-bit float, and 3e38, which is close to the largest one.
    std::vector<double> alphas{0.0, 0.25, 0.5, 1.0 / 3.0, 0.7, 1.0, -0.5, 1.5, 2.0, 1e-40, 3e38};
    for (int k = -50; k <= 150; ++k) alphas.push_back(k / 100.0);
    int refused = 0;
    for (const double alpha : alphas) {
        // Alphas the host turns away are counted and skipped, since equality with the CPU is only
        // claimed for those it accepts.
        if (!pg::gpu_blend_alpha_is_exact(alpha)) {
            ++refused;
            continue;
        }
        const P op = P::BlendModule{.alpha = alpha, .image = image_b};
        const Words all = cpu_words(std::span(&op, 1), rgba_of(a));
        // True for the eleven values written out above, false for the sweep appended after them.
        // This works because `alpha` is a reference into the vector, so its address gives its
        // index. The 11 has to follow the length of that list.
        const bool listed = &alpha - alphas.data() < 11;
        // Mode 9 compares all four bytes of the computed word, so one dispatch is enough for each
        // alpha of the sweep. The written-out values also go through the modes that keep some
        // bytes or force an opaque alpha.
        for (const std::uint32_t m : listed ? std::vector{0u, 1u, 2u, 3u, 9u} : std::vector{9u}) {
            // Alpha travels as the bit pattern of a 32-bit float in word 4, and three zero words
            // bring the parameter block to eight.
            const Words got = run_pair(*d.inner, "BlendModule", "blend_module.wgsl", a, b, m,
                                       {pg::finite_f32_bits(alpha), 0, 0, 0});
            ASSERT_EQ(got, select_by_mode(a, all, m)) << "alpha " << alpha << " mode " << m;
        }
    }
    // Of the 212 alphas at least 1 and at most 99 may be refused. The bounds catch a check that
    // accepts everything as well as one so strict that the comparisons above hardly run.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 100);
}

// Add and Subtract read the host's table of scaled sums: saturation at both
// ends, fractional and negative scales, and a zero scale (0 / 0 stored as 0).
TEST(GpuShaders, AddAndSubtractEqualTheCpuOnEveryBytePairAndScale) {
    REQUIRE_DEVICE(d);
    const Words a = pair_a(), b = pair_b();
    const pipeline::SharedImage image_b = shared(rgba_of(b));
    for (const auto& [scale, offset] : {std::pair{1.0, 0.0}, {2.0, 7.0}, {0.3, -40.0}, {-1.5, 300.0}, {0.0, 0.0}}) {
        for (const P& op : {P(P::Add{.scale = scale, .offset = offset, .image = image_b}),
                            P(P::Subtract{.scale = scale, .offset = offset, .image = image_b})}) {
            const Words all = cpu_words(std::span(&op, 1), rgba_of(a));
            // The two operations share one loop body, so the shader file is picked from the
            // operation's kind while the variant key comes from the registry.
            const std::string_view file = op.kind() == pipeline::PipelineOpKind::Add ? "add.wgsl" : "subtract.wgsl";
            // Modes 3 and 4 compare the whole computed word, while 0, 1 and 2 cover the cases with
            // a kept byte or an opaque alpha.
            for (const std::uint32_t m : {0u, 1u, 2u, 3u, 4u}) {
                // extract_params supplies the words from word 4 on, so the shader is fed what the
                // host code builds from the scale and offset rather than a copy made by the test.
                const Words got =
                    run_pair(*d.inner, compute::registry::variant_key(op), file, a, b, m, pg::extract_params(op));
                ASSERT_EQ(got, select_by_mode(a, all, m)) << file << " scale " << scale << " mode " << m;
            }
        }
    }
}

// PutData on native L bytes: data shorter, equal and longer than the image (the
// CPU copies a prefix), on lengths that end inside a word.
TEST(GpuShaders, PackedLumaPutDataEqualsTheCpu) {
    REQUIRE_DEVICE(d);
    const auto v = *pg::internal_variant("__internal_put_data_luma_packed");
    // Packs bytes into zero-filled words and cuts off what does not fit. At least one word is
    // allocated so that no buffer is empty, and the copy is skipped for empty input because memcpy
    // must not be given a null pointer even for zero bytes.
    const auto packed = [](std::span<const std::uint8_t> bytes, std::size_t words) {
        Words w(std::max<std::size_t>(words, 1));
        if (!bytes.empty()) std::memcpy(w.data(), bytes.data(), std::min(bytes.size(), 4 * words));
        return w;
    };
    // The pixel counts are 1, 21 and 153, each one byte into its last word. Data of n + 3 bytes
    // thus fills that word exactly, which puts nonzero data next to the place where the output has
    // to stay zero.
    for (const auto& [w, h] : {std::pair{1u, 1u}, {7u, 3u}, {17u, 9u}}) {
        const std::uint32_t n = w * h, words = (n + 3) / 4;
        std::vector<std::uint8_t> pixels(n);
        for (std::uint32_t i = 0; i < n; ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
        const DynamicImage image = test::image8(w, h, 1, pixels);
        for (const std::uint32_t len : {0u, 1u, 5u, n - 1, n, n + 3}) {
            // For the 1 x 1 image 5 exceeds n + 3 and n - 1 is 0, which leaves lengths 1 and 4.
            // The larger images run all six lengths, the empty one included.
            if (len > n + 3 || (len == n - 1 && n == 1)) continue;
            std::vector<std::uint8_t> data(len);
            // A data byte never equals the pixel it would replace: i * 37 + 11 = 200 - i would
            // need 38 * i to be 189 modulo 256, and an even number cannot be odd. One byte copied
            // too few or too many inside the image therefore always shows.
            for (std::uint32_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(200 - i);
            const P op = P::PutData{.source_mode = pipeline::PixelMode::L,
                                    .data = std::make_shared<const std::vector<std::uint8_t>>(data)};
            auto cpu = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), image, std::nullopt);
            ASSERT_TRUE(cpu);
            // The parameters carry the word count, the pixel count n and the data length. The
            // group count rounds up to one per 256 words, so 39 words still get one group.
            const Words got = test::gpu::dispatch_words(
                *d.inner, v.variant, v.file, v.wgsl, {packed(pixels, words), packed(data, words), Words(words)}, 2,
                {words, 0, 0, n, len, 0}, (words + 255) / 256, 1);
            // The CPU's bytes are packed with zero padding, so the shader must also leave the
            // bytes past pixel n at zero, even when the data is longer than the image.
            ASSERT_EQ(got, packed(cpu->as_bytes(), words)) << w << "x" << h << " data " << len;
        }
    }
}

// Constant fills whole words, the bytes past the last pixel included.
TEST(GpuShaders, ConstantWritesEveryWordOfThePackedImage) {
    REQUIRE_DEVICE(d);
    // Five one-byte pixels need two words, and the third is a sentinel that must survive. Of the
    // value 0x107 only the low byte 07 is stored, repeated in all four bytes of a word.
    const Words got = test::gpu::dispatch_words(*d.inner, "Constant", "constant.wgsl", pg::embedded_wgsl("constant.wgsl"),
                                                {Words(3, 0xDEADBEEF)}, 0, {5, 1, 0, 0, 0x107}, 1, 1);
    EXPECT_EQ(got, (Words{0x07070707, 0x07070707, 0xDEADBEEF}));
}

// ExtractBand over stored bytes (word 3 set): L, LA, RGB and four-byte layouts,
// every channel, against the CPU's band of the same image.
TEST(GpuShaders, ExtractBandOnStoredBytesEqualsTheCpu) {
    REQUIRE_DEVICE(d);
    // 13 x 7 gives 91 pixels, so a band fills 23 words with one byte left over.
    const std::uint32_t w = 13, h = 7, n = w * h, words = (n + 3) / 4;
    for (std::uint32_t m = 0; m <= 3; ++m) {
        // Mode codes 0 to 3 stand here for one to four channels. The stored size is rounded up to
        // whole words: three channels make 273 bytes, held in 69 words.
        const std::uint32_t c = m + 1;
        std::vector<std::uint8_t> bytes(std::size_t{n} * c);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 41 + 3);
        Words stored((bytes.size() + 3) / 4);
        std::memcpy(stored.data(), bytes.data(), bytes.size());
        const DynamicImage image = test::image8(w, h, c, bytes);
        for (std::uint8_t band = 0; band < c; ++band) {
            const P op = P::ExtractBand{.band = band};
            auto cpu = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), image, std::nullopt);
            ASSERT_TRUE(cpu);
            // The words start at zero and only n bytes are copied in, so the comparison also
            // requires the shader to leave the spare last byte at zero.
            Words want(words);
            std::memcpy(want.data(), cpu->as_bytes().data(), n);
            const Words got = test::gpu::dispatch_words(*d.inner, "ExtractBand", "extract_band.wgsl",
                                                        pg::embedded_wgsl("extract_band.wgsl"),
                                                        {stored, Words(words)}, 1, {w, h, m, 1, band}, 1, 1);
            ASSERT_EQ(got, want) << "mode " << m << " band " << int{band};
        }
    }
}

// A one-image member: its per-sample table from the CPU on an L ramp, then the
// shader's channel rule.
struct OneImage {
    P op;
    std::string_view file;
    std::uint32_t word;  // parameter word 4
};

// The operations work on each sample alone, so a CPU run over the values 0 to 255 yields a
// complete lookup table. The expected words are then assembled from that table for each mode, with
// an alpha rule that differs between Duplicate and the other two.
TEST(GpuShaders, PosterizeSolarizeAndDuplicateEqualTheCpuInEveryMode) {
    REQUIRE_DEVICE(d);
    std::vector<OneImage> cases;
    for (std::uint8_t bits = 1; bits <= 8; ++bits) cases.push_back({P::Posterize{.bits = bits}, "posterize.wgsl", bits});
    for (const std::uint8_t t : {0, 1, 127, 128, 255}) cases.push_back({P::Solarize{.threshold = t}, "solarize.wgsl", t});
    cases.push_back({P::Duplicate{}, "duplicate.wgsl", 0});
    std::vector<std::uint8_t> ramp(256);
    // The pixel at index i has the value i, so entry i of the CPU's output is what the operation
    // makes of i.
    for (std::uint32_t i = 0; i < 256; ++i) ramp[i] = static_cast<std::uint8_t>(i);
    const DynamicImage ramp_image = test::image8(256, 1, 1, ramp);
    const Words a = pair_a();
    for (const OneImage& c : cases) {
        auto table = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&c.op, 1), ramp_image, std::nullopt);
        ASSERT_TRUE(table);
        const auto t = table->as_bytes();
        const bool duplicate = c.op.kind() == pipeline::PipelineOpKind::Duplicate;
        for (std::uint32_t m = 0; m <= 9; ++m) {
            const Words got = test::gpu::dispatch_words(*d.inner, compute::registry::variant_key(c.op), c.file,
                                                        pg::embedded_wgsl(c.file), {a, Words(N * N)}, 1,
                                                        {N, N, m, m == 9 ? N * N : 0, c.word}, N / 16, N / 16);
            Words want(a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                auto byte = [&](int k) { return (a[i] >> (8 * k)) & 0xFF; };
                const bool colour = m >= 2;
                std::uint32_t w = t[byte(0)];
                // Below mode 2 bytes 1 and 2 pass through from the input unchanged, as in
                // select_by_mode.
                w |= (colour ? t[byte(1)] : byte(1)) << 8;
                w |= (colour ? t[byte(2)] : byte(2)) << 16;
                std::uint32_t alpha = 255;
                // Alpha follows its own rule here. Duplicate keeps the input's alpha except in
                // modes 0, 2 and 6, where it is 255. Posterize and Solarize send it through the
                // table in mode 9, keep it in modes 1 and 3 and write 255 otherwise. In mode 4
                // Duplicate thus keeps byte 3 while Posterize gives 255.
                if (duplicate) {
                    if (m == 1 || m == 3 || m == 4 || m == 5 || m == 7 || m == 8 || m == 9) alpha = byte(3);
                } else if (m == 9) {
                    alpha = t[byte(3)];
                } else if (m == 1 || m == 3) {
                    alpha = byte(3);
                }
                want[i] = w | alpha << 24;
            }
            ASSERT_EQ(got, want) << c.file << " word " << c.word << " mode " << m;
        }
    }
}

// Runs the shader on tightly packed two-channel pixels, two to a word, and compares every word
// with the CPU's result for the same image in mode LA.
TEST(GpuShaders, BrightnessNativeScalesTheActiveChannelsOfPackedBytes) {
    REQUIRE_DEVICE(d);
    const auto v = *pg::internal_variant("BrightnessNativeBytes");
    const std::uint32_t factor = *pg::gpu_brightness_factor_int(1.5);
    // The factor reaches the shader as a whole number of thousandths, so 1.5 becomes 1500.
    ASSERT_EQ(factor, 1500u);
    // 256 x 256 LA pixels of every (L, A) pair, packed two to a word; the CPU on the same LA image.
    std::vector<std::uint8_t> la(2 * N * N);
    // The low byte of i becomes L and the next byte A, so the 65,536 values of i give each
    // combination once.
    for (std::uint32_t i = 0; i < N * N; ++i) {
        la[2 * i] = static_cast<std::uint8_t>(i);
        la[2 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    }
    Words packed(la.size() / 4);
    std::memcpy(packed.data(), la.data(), la.size());
    const P op = P::Brightness{.factor = 1.5};
    auto cpu = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), test::image8(N, N, 2, la), "LA");
    ASSERT_TRUE(cpu);
    const std::uint32_t words = static_cast<std::uint32_t>(packed.size());
    // The 32,768 words are laid out as a grid of 256 x 128, dispatched as 16 x 8 groups. The
    // parameters also carry the word count, the factor and the byte count 2 * N * N.
    const Words got = test::gpu::dispatch_words(*d.inner, v.variant, v.file, v.wgsl, {packed, Words(words)}, 1,
                                                {256, words / 256, 2, words, factor, 2 * N * N, 1, 0}, 16, words / 256 / 16);
    Words want(words);
    std::memcpy(want.data(), cpu->as_bytes().data(), 4 * words);
    EXPECT_EQ(got, want);
    // Pixel 200 has L = 200 and A = 0 and sits in the low half of word 100, as each word holds two
    // pixels. 200 x 1.5 = 300 is held at 255. This check does not depend on the CPU's result.
    EXPECT_EQ(got[200 / 2] & 0xFF, 255u);  // L 200 x 1.5 saturates
}

// Source alpha x and destination alpha y over every pair, with varied colours.
Words composite_src() {
    Words w(N * N);
    for (std::uint32_t y = 0; y < N; ++y) {
        // The green, blue and red terms are masked wherever they can pass 255. x ^ y needs no
        // mask, since both operands are below 256, and neither does the alpha x.
        for (std::uint32_t x = 0; x < N; ++x) w[y * N + x] = ((x * 7 + y) & 0xFF) | ((y * 3) & 0xFF) << 8 | (x ^ y) << 16 | x << 24;
    }
    return w;
}

Words composite_dst() {
    Words w(N * N);
    for (std::uint32_t y = 0; y < N; ++y) {
        for (std::uint32_t x = 0; x < N; ++x) w[y * N + x] = ((x * 5) & 0xFF) | (255 - y) << 8 | ((x + y) & 0xFF) << 16 | y << 24;
    }
    return w;
}

// Since source alpha runs along x and destination alpha along y, one pair of images holds every
// combination of the two, fully transparent and fully opaque ones included.
TEST(GpuShaders, AlphaCompositeEqualsTheCpuForEveryAlphaPair) {
    REQUIRE_DEVICE(d);
    const Words src = composite_src(), dst = composite_dst();
    const P op = P::AlphaComposite{.image = shared(rgba_of(src))};
    const Words all = cpu_words(std::span(&op, 1), rgba_of(dst));
    for (const std::uint32_t m : {1u, 3u}) {
        // The shader composites in place: the destination is both an input and the buffer read
        // back at index 1. Words 4 and 5 give the size of the source image.
        const Words got = test::gpu::dispatch_words(*d.inner, "AlphaComposite", "alpha_composite.wgsl",
                                                    pg::embedded_wgsl("alpha_composite.wgsl"), {src, dst}, 1,
                                                    {N, N, m, 0, N, N}, N / 16, N / 16);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // A transparent source keeps the destination word bit for bit.
            const std::uint32_t want = (src[i] >> 24) == 0 ? dst[i]
                                       : m == 3          ? all[i]
                                                         : (all[i] & 0xFF0000FF) | (dst[i] & 0x00FFFF00);
            ASSERT_EQ(got[i], want) << "mode " << m << " pixel " << i;
        }
    }
    // Mode 9: two LA pixels per word, each the CPU's LA composite.
    std::vector<std::uint8_t> src_la(2 * N * N), dst_la(2 * N * N);
    for (std::uint32_t i = 0; i < N * N; ++i) {
        // The red byte serves as L and the alpha byte as A, so the two-channel images still hold
        // every pair of alphas.
        src_la[2 * i] = src[i] & 0xFF, src_la[2 * i + 1] = src[i] >> 24;
        dst_la[2 * i] = dst[i] & 0xFF, dst_la[2 * i + 1] = dst[i] >> 24;
    }
    const P la_op = P::AlphaComposite{.image = shared(test::image8(N, N, 2, src_la))};
    auto cpu = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&la_op, 1), test::image8(N, N, 2, dst_la), "LA");
    ASSERT_TRUE(cpu);
    Words ps(N * N / 2), pd(N * N / 2), want(N * N / 2);
    std::memcpy(ps.data(), src_la.data(), src_la.size());
    std::memcpy(pd.data(), dst_la.data(), dst_la.size());
    std::memcpy(want.data(), cpu->as_bytes().data(), 4 * want.size());
    const std::uint32_t words = N * N / 2;
    // In mode 9 the grid counts words, not pixels: 65,536 pixels make 32,768 words in 256 x 128.
    // Words 4 and 5 are zero here, unlike the source size given in modes 1 and 3.
    const Words got = test::gpu::dispatch_words(*d.inner, "AlphaComposite", "alpha_composite.wgsl",
                                                pg::embedded_wgsl("alpha_composite.wgsl"), {ps, pd}, 1,
                                                {256, words / 256, 9, words, 0, 0}, 16, words / 256 / 16);
    EXPECT_EQ(got, want);
}

TEST(GpuShaders, TheFusedCompositeMirrorEqualsCompositeThenMirror) {
    REQUIRE_DEVICE(d);
    const Words src = composite_src(), dst = composite_dst();
    const P ops[] = {P::AlphaComposite{.image = shared(rgba_of(src))}, P::Mirror{}};
    const Words want = cpu_words(ops, rgba_of(dst));
    const auto v = *pg::internal_variant("__internal_alpha_composite_mirror");
    // The binding order differs from the plain composite: destination first, then source, with a
    // separate output buffer at index 2.
    EXPECT_EQ(test::gpu::dispatch_words(*d.inner, v.variant, v.file, v.wgsl, {dst, src, Words(N * N)}, 2,
                                        {N, N, 3, 0, N, N}, N / 16, N / 16),
              want);
    // A source of another size: the shader writes nothing.
    EXPECT_EQ(test::gpu::dispatch_words(*d.inner, v.variant, v.file, v.wgsl, {dst, src, Words(N * N, 7)}, 2,
                                        {N, N, 3, 0, N - 1, N}, N / 16, N / 16),
              Words(N * N, 7));
}

// ---- batches through the general path ----

DynamicImage pattern(DynamicVariant v, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    return test::random_image8(v, w, h, seed);
}

std::optional<std::string_view> mode_of(DynamicVariant v) {
    // Indexed by the variant's numeric value, so the names must stay in the order of the enum.
    // Only the four 8-bit variants from L to RGBA may be passed, as anything beyond would read
    // past the array.
    static constexpr std::string_view NAMES[] = {"L", "LA", "RGB", "RGBA"};
    return NAMES[static_cast<std::size_t>(v)];
}

// Builds a list of chains for each layout and size, runs every chain on the CPU and through the
// general path, and compares whole images. The input and the second image share layout and size
// but use different seeds.
TEST(GpuShaders, BatchesOfEveryAdmittedOperationEqualTheCpuOnOddSizes) {
    REQUIRE_DEVICE(d);
    // Widths 65 and 257 lie one past a multiple of 64, and 7 x 3 = 21 or 17 x 9 = 153 pixels do
    // not fill whole words in a one-byte layout.
    const std::uint32_t sizes[][2] = {{1, 1}, {7, 3}, {17, 9}, {65, 3}, {257, 9}};
    for (const DynamicVariant v : {DynamicVariant::ImageLuma8, DynamicVariant::ImageLumaA8, DynamicVariant::ImageRgb8,
                                   DynamicVariant::ImageRgba8}) {
        const bool alpha = v == DynamicVariant::ImageLumaA8 || v == DynamicVariant::ImageRgba8;
        for (const auto& [w, h] : sizes) {
            const pipeline::SharedImage other = shared(pattern(v, w, h, 99));
            std::vector<std::vector<P>> chains;
            for (const Member& m : members()) chains.push_back({m.make(other)});
            chains.push_back({P::BlendModule{.alpha = 0.3, .image = other}});
            chains.push_back({P::Duplicate{}});
            chains.push_back({P::Multiply{.image = other}, P::Screen{.image = other}});
            // The composite joins only for layouts with alpha, the Posterize and Solarize chain
            // only for those without, and the composite with Mirror only for RGBA.
            if (alpha) chains.push_back({P::AlphaComposite{.image = other}});
            if (!alpha) chains.push_back({P::Posterize{.bits = 3}, P::Solarize{.threshold = 100}});
            if (v == DynamicVariant::ImageRgba8) chains.push_back({P::AlphaComposite{.image = other}, P::Mirror{}});
            const DynamicImage in = pattern(v, w, h, 5);
            for (const auto& chain : chains) {
                const auto want = compute::pool_cpu::CpuPool{}.execute_batch(chain, in, mode_of(v));
                ASSERT_TRUE(want);
                if (chain.back().kind() == pipeline::PipelineOpKind::Mirror) {
                    // Mirror has no shader of its own: only the fused pair runs here.
                    if (!pg::can_fuse_gpu_alpha_composite_mirror(chain, 0, mode_of(v), w, h)) continue;
                }
                const auto got = test::gpu::run_general(*d.inner, chain, in, mode_of(v));
                ASSERT_TRUE(got) << got.error().message();
                ASSERT_EQ(*got, *want) << chain.front().name() << " " << w << "x" << h << " variant "
                                       << static_cast<int>(v);
            }
        }
    }
}

// A lone Reduce of RGB reads the stored triples (three bytes a pixel up) and reads
// the transport back, through the driver's own encoding; partial edge blocks too.
TEST(GpuShaders, ALoneRgbReduceReadsTheStoredTriples) {
    REQUIRE_DEVICE(d);
    struct Case {
        std::uint32_t w, h, fx, fy;
    };
    // 7 x 5 by 2 x 2 leaves a partial block at the right and bottom edges, and in 13 x 6 by 64 x 5
    // a single block is wider than the image.
    for (const Case c : {Case{7, 5, 2, 2}, Case{17, 9, 3, 4}, Case{5, 1, 2, 1}, Case{1, 3, 1, 2}, Case{13, 6, 64, 5}}) {
        const auto in = test::random_image8(raster::dynamic::DynamicVariant::ImageRgb8, c.w, c.h, c.w * 7 + c.fx);
        const P op = P::Reduce{.x_factor = c.fx, .y_factor = c.fy};
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " by " + std::to_string(c.fx) + "x" +
                     std::to_string(c.fy));
        const auto want = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), in, std::nullopt);
        ASSERT_TRUE(want) << want.error().message();
        test::TelemetryOn on;
        // The setter returns the earlier setting, which is put back once the coverage has been
        // taken. That happens before the assertions on the result, since a fatal one leaves the
        // test and would leave coverage switched on for later tests.
        const bool coverage_was = compute::set_gpu_shader_coverage(true);
        const auto got = compute::pool_gpu::detail::execute_batch_with_policy_in(*d.gpu, std::span(&op, 1), in,
                                                                                 std::nullopt,
                                                                                 compute::pool_gpu::POLICY_STRICT);
        const auto coverage = compute::take_gpu_shader_coverage();
        compute::set_gpu_shader_coverage(coverage_was);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(*got == *want);
        // Exactly one entry, named Reduce, shows that the work was done by this shader alone and
        // without a separate conversion step.
        ASSERT_EQ(coverage.size(), 1u);
        EXPECT_EQ(coverage[0].variant_name, "Reduce");
        const auto record = compute::take_pipeline_resource_telemetry();
        ASSERT_TRUE(record);
        // The upload is the stored triples rounded up to whole words: 7 x 5 pixels are 105 bytes,
        // sent as 108. The readback has four bytes for each output pixel although the image is
        // RGB.
        EXPECT_EQ(record->upload_bytes, (3 * std::uint64_t{c.w} * c.h + 3) / 4 * 4);
        EXPECT_EQ(record->readback_bytes, 4 * std::uint64_t{got->width()} * got->height());
    }
}

// A lone Expand with equal borders writes its output's stored bytes from the
// input's, in every byte layout and the modes stored as them; a word may hold
// bytes of two pixels or two rows.
TEST(GpuShaders, ALoneExpandMovesOnlyStoredBytes) {
    REQUIRE_DEVICE(d);
    using raster::dynamic::DynamicVariant;
    struct Layout {
        DynamicVariant v;
        std::optional<std::string_view> mode;
        std::uint64_t channels;
    };
    const Layout layouts[] = {{DynamicVariant::ImageLuma8, std::nullopt, 1}, {DynamicVariant::ImageLumaA8, "LA", 2},
                              {DynamicVariant::ImageRgb8, std::nullopt, 3},  {DynamicVariant::ImageRgb8, "HSV", 3},
                              {DynamicVariant::ImageRgba8, "RGBA", 4},       {DynamicVariant::ImageRgba8, "CMYK", 4}};
    // The third number is the border. In the last case a border of 5 surrounds an image of 3 x 2,
    // so most of the output is fill.
    const std::uint32_t sizes[][3] = {{1, 1, 1}, {7, 5, 2}, {5, 3, 1}, {3, 2, 5}};
    for (const Layout& l : layouts) {
        for (const auto& [w, h, border] : sizes) {
            const auto in = test::random_image8(l.v, w, h, w * 3 + border);
            // The four fill bytes all differ, so a channel taken from the wrong position of the
            // fill value shows in the output.
            const P op = P::Expand{.left = border, .top = border, .right = border, .bottom = border,
                                   .fill = 0x44332211u};
            SCOPED_TRACE(std::string(l.mode.value_or("none")) + " " + std::to_string(l.channels) + " " +
                         std::to_string(w) + "x" + std::to_string(h) + " border " + std::to_string(border));
            const auto want = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), in, l.mode);
            ASSERT_TRUE(want) << want.error().message();
            test::TelemetryOn on;
            const bool coverage_was = compute::set_gpu_shader_coverage(true);
            const auto got = compute::pool_gpu::detail::execute_batch_with_policy_in(
                *d.gpu, std::span(&op, 1), in, l.mode, compute::pool_gpu::POLICY_STRICT);
            const auto coverage = compute::take_gpu_shader_coverage();
            compute::set_gpu_shader_coverage(coverage_was);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_FALSE(compute::take_pipeline_backend_override());
            EXPECT_TRUE(*got == *want);
            ASSERT_EQ(coverage.size(), 1u);
            EXPECT_EQ(coverage[0].variant_name, "Expand");
            const auto record = compute::take_pipeline_resource_telemetry();
            ASSERT_TRUE(record);
            // Counts the output's pixels with the border on both sides. For 7 x 5 with border 2
            // that is 11 x 9 = 99, so RGB reads back 297 bytes rounded up to 300. Unlike the
            // Reduce above, the readback is in stored bytes too.
            const std::uint64_t out = std::uint64_t{w + 2 * border} * (h + 2 * border);
            EXPECT_EQ(record->upload_bytes, (std::uint64_t{w} * h * l.channels + 3) / 4 * 4);
            EXPECT_EQ(record->readback_bytes, (out * l.channels + 3) / 4 * 4);
        }
    }
}

// Runs 259 operations in one batch and compares the final bytes, then checks through the coverage
// counts that each operation was dispatched once.
TEST(GpuShaders, AChainAcrossAChunkBoundaryKeepsItsBytes) {
    REQUIRE_DEVICE(d);
    const DynamicImage in = pattern(DynamicVariant::ImageRgb8, 19, 5, 3);
    const pipeline::SharedImage other = shared(pattern(DynamicVariant::ImageRgb8, 19, 5, 4));
    std::vector<P> chain;
    for (int i = 0; i < 259; ++i) {
        // The chain repeats one Solarize and two AddModulo. The threshold is the index cut to a
        // byte, so the last one, at i = 258, is 2. As the thresholds change along the chain, a
        // step run out of order is likely to alter the result.
        chain.push_back(i % 3 == 0 ? P(P::Solarize{.threshold = static_cast<std::uint8_t>(i)})
                                   : P(P::AddModulo{.image = other}));
    }
    const auto want = compute::pool_cpu::CpuPool{}.execute_batch(chain, in, "RGB");
    compute::set_gpu_shader_coverage(true);
    const auto got = test::gpu::run_general(*d.inner, chain, in, "RGB");
    const auto coverage = compute::take_gpu_shader_coverage();
    compute::set_gpu_shader_coverage(false);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *want);
    std::uint64_t dispatches = 0;
    for (const auto& e : coverage) dispatches += e.dispatches;
    // The counts are summed over all entries because one entry can stand for several dispatches. A
    // total of 259 means that no step was merged, skipped or run twice.
    EXPECT_EQ(dispatches, 259u);
}

}  // namespace gpu_shader_test
}  // namespace zarvel
