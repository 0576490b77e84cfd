// The SIMD pool's batch walk on the paths open before any adapter is registered,
// and the palette normaliser.
#include <gtest/gtest.h>

#include <vector>

#include "compute/pool_simd/mod.hpp"
#include "compute/telemetry.hpp"
#include "pending_op.hpp"
#include "raster/image_utils.hpp"

namespace simd_pool_test {

namespace cp = zarvel::compute;
using zarvel::pipeline::PipelineOp;
using zarvel::raster::dynamic::DynamicImage;
using V = zarvel::raster::dynamic::DynamicVariant;

// px must hold w * h * c bytes, such as 18 for 3x2 with three channels. value() throws if the
// image cannot be built, which fails the test at once.
DynamicImage bytes_image(std::uint32_t w, std::uint32_t h, std::size_t c, std::vector<std::uint8_t> px) {
    return zarvel::raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(px), c, true).value();
}

// Keeps telemetry switched on for one test. It must be a named local: a temporary would switch
// recording off again before the batch runs.
struct Telemetry {
    // Recording is enabled first and then reset, so operation records left by an earlier test are
    // not counted in this one.
    Telemetry() { cp::set_pipeline_telemetry_enabled(true), cp::reset_pipeline_operation_telemetry(); }
    ~Telemetry() { cp::set_pipeline_telemetry_enabled(false); }
};

TEST(SimdPool, EmptyBatchCopiesInputWithoutRecords) {
    Telemetry on;
    const auto in = bytes_image(3, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
    const cp::pool_simd::SimdPool pool;
    // With no ops the result is still a buffer of its own, which is why one host buffer of 3 * 2 *
    // 3 = 18 bytes is expected below, although no operation is recorded.
    const auto out = pool.execute_batch({}, in, "RGB");
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(std::ranges::equal(out->as_bytes(), in.as_bytes()));
    EXPECT_TRUE(cp::take_pipeline_telemetry().operations.empty());
    const auto res = cp::take_pipeline_resource_telemetry();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->host_buffer_count, 1u);
    EXPECT_EQ(res->host_buffer_bytes, 18u);
    EXPECT_EQ(res->peak_live_host_bytes, 18u);
}

TEST(SimdPool, RefusedOperationRecordsUnsupported) {
    Telemetry on;
    const auto in = bytes_image(4, 4, 1, std::vector<std::uint8_t>(16, 9));
    // The pool refuses Rotate itself, so no adapter is involved in this failure.
    const std::vector<PipelineOp> ops{PipelineOp::Rotate{.angle = 30.0}};
    const auto out = cp::pool_simd::SimdPool{}.execute_batch(ops, in, "L");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "SIMD does not support Rotate for the current image layout/mode");
    // The record is read after the failure: a refused op must leave a trace in telemetry, even
    // though the batch returns an error.
    const auto drained = cp::take_pipeline_telemetry();
    ASSERT_EQ(drained.operations.size(), 1u);
    EXPECT_EQ(drained.operations[0].operation, "Rotate");
    EXPECT_EQ(drained.operations[0].path, "unsupported");
}

TEST(SimdPool, PaletteNormalisation) {
    using cp::pool_simd::normalize_palette_result;
    const auto l = bytes_image(2, 1, 1, {7, 9});
    // Under "P" a one-channel image already has the wanted layout, so its bytes come back
    // unchanged.
    EXPECT_TRUE(std::ranges::equal(normalize_palette_result(l, "P")->as_bytes(), l.as_bytes()));
    const auto rgb = bytes_image(2, 1, 3, {10, 20, 30, 40, 50, 60});
    const auto p = normalize_palette_result(rgb, "P");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->variant(), V::ImageLuma8);
    // Under "P" the first byte of each RGB pixel is taken as the index: (10, 20, 30) gives 10 and
    // (40, 50, 60) gives 40.
    EXPECT_EQ(std::vector<std::uint8_t>(p->as_bytes().begin(), p->as_bytes().end()), (std::vector<std::uint8_t>{10, 40}));
    const auto rgba = bytes_image(2, 1, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    const auto pa = normalize_palette_result(rgba, "PA");
    ASSERT_TRUE(pa.has_value());
    EXPECT_EQ(pa->variant(), V::ImageLumaA8);
    // Under "PA" the first and fourth bytes of each RGBA pixel are kept, so (1, 2, 3, 4) becomes
    // (1, 4) and the two middle bytes are dropped.
    EXPECT_EQ(std::vector<std::uint8_t>(pa->as_bytes().begin(), pa->as_bytes().end()), (std::vector<std::uint8_t>{1, 4, 5, 8}));
    const auto la = bytes_image(1, 1, 2, {3, 4});
    EXPECT_TRUE(std::ranges::equal(normalize_palette_result(la, "PA")->as_bytes(), la.as_bytes()));
    // Other labels and no label leave the result alone.
    EXPECT_EQ(normalize_palette_result(rgb, "RGB")->variant(), V::ImageRgb8);
    EXPECT_EQ(normalize_palette_result(rgb, std::nullopt)->variant(), V::ImageRgb8);
}

TEST(SimdPool, IdentityReuseNeedsConsistentBuffer) {
    // 27 bytes are exactly 3 * 3 * 3. The empty image passes by the same measure, with no pixels
    // and no bytes.
    EXPECT_TRUE(cp::pool_simd::transpose_identity_can_reuse(bytes_image(3, 3, 3, std::vector<std::uint8_t>(27))));
    EXPECT_TRUE(cp::pool_simd::transpose_identity_can_reuse(bytes_image(0, 0, 1, {})));
}

}  // namespace simd_pool_test

// The batch walk with adapters: fakes that run the CPU executors, so the pool's own
// work (labels, transpose runs, the point-table fold, accounting) is what is tested,
// and its results can be held against the CPU back end bit for bit.
#include <set>
#include <string>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/registry.hpp"
#include "log_capture.hpp"
#include "raster/buffer.hpp"
#include "simd_diff.hpp"

namespace simd_pool_test {

namespace reg = zarvel::compute::registry;
using zarvel::pipeline::PipelineOpKind;

// The set is built on first use inside the function, so it does not depend on the order in which
// the file's globals are initialised.
const std::set<std::string_view>& fake_keys() {
    static const std::set<std::string_view> keys{"Transpose", "Invert", "Posterize", "Solarize", "Eval", "Flip"};
    return keys;
}
// Judges by the op's key alone and ignores the image. Limits that depend on the layout must
// therefore come from the pool itself.
zarvel::Result<bool> fake_has(const PipelineOp& op) { return fake_keys().contains(reg::variant_key(op)); }
zarvel::Result<reg::SimdAdapter> fake_find(std::string_view key) {
    if (!fake_keys().contains(key)) return std::unexpected(zarvel::error::not_implemented("SIMD: no native impl for " + std::string(key)));
    // The op's CPU executor is handed out as if it were the SIMD adapter, so a difference from the
    // CPU result points at the pool's walk. at() throws for an absent key, so each name in
    // fake_keys must also be in the registry.
    return (*reg::registry())->at(key).cpu;
}
// Holds plain function pointers, first the admission test and then the lookup.
const cp::pool_simd::SimdPool FAKE_SIMD{{&fake_has, &fake_find}};

// The CPU executors one after another.
DynamicImage sequential(DynamicImage image, const std::vector<PipelineOp>& ops, std::optional<std::string_view> mode) {
    // The same mode is given to each op and is not advanced with mode_after_op as in
    // fake_admits_all, so this reference suits lists that keep their label.
    for (const auto& op : ops) image = reg::execute_cpu(op, image, mode).value();
    return image;
}

// Copies the bytes out, so the vector stays usable after the image is gone.
std::vector<std::uint8_t> bytes_of(const DynamicImage& im) { return {im.as_bytes().begin(), im.as_bytes().end()}; }

TEST(SimdPoolWalk, IdentityTransposeRunReusesTheInput) {
    Telemetry on;
    const auto in = zarvel::test::random_image8(V::ImageRgb8, 5, 5, 3);
    // Method 4 undoes method 2, so the run as a whole leaves the image as it was.
    const std::vector<PipelineOp> ops{PipelineOp::Transpose{.method = 2}, PipelineOp::Transpose{.method = 4}};
    const auto out = FAKE_SIMD.execute_batch(ops, in, "RGB");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(bytes_of(*out), bytes_of(in));
    const auto drained = cp::take_pipeline_telemetry();
    ASSERT_EQ(drained.operations.size(), 2u);
    // Both ops are still recorded, though nothing had to be transposed. The path differs from the
    // native-copy of a run that does move pixels.
    for (const auto& r : drained.operations) EXPECT_EQ(r.path, "scalar-control");
    const auto res = cp::take_pipeline_resource_telemetry();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->fused_operation_count, 2u);
    EXPECT_EQ(res->host_buffer_count, 2u);  // the input and the one final copy
}

TEST(SimdPoolWalk, TransposeRunsComposeIntoOneCall) {
    Telemetry on;
    // The sides differ (5x3), so a result with width and height mixed up cannot match.
    const auto in = zarvel::test::random_image8(V::ImageLumaA8, 5, 3, 4);
    const std::vector<PipelineOp> ops{PipelineOp::Transpose{.method = 0}, PipelineOp::Transpose{.method = 2}};
    const auto out = FAKE_SIMD.execute_batch(ops, in, "LA");
    ASSERT_TRUE(out.has_value());
    // Method 0 followed by method 2 must equal the single method 5, which is run here through the
    // CPU executor.
    EXPECT_EQ(bytes_of(*out), bytes_of(sequential(in, {PipelineOp::Transpose{.method = 5}}, "LA")));
    const auto drained = cp::take_pipeline_telemetry();
    ASSERT_EQ(drained.operations.size(), 2u);
    // The run's records close last member first.
    EXPECT_EQ(drained.operations[0].path, "native-copy");
    EXPECT_EQ(drained.operations[1].path, "native-copy");
    EXPECT_EQ(cp::take_pipeline_resource_telemetry()->fused_operation_count, 2u);

    // Every pair and triple of methods equals the transposes run one by one.
    const auto rgb = zarvel::test::random_image8(V::ImageRgb8, 8, 5, 9);
    // c = -1 stands for no third op, so the loops cover 49 pairs and 343 triples. Each is compared
    // with the same transposes run in order, which also checks that the run is composed in the
    // right order.
    for (std::uint8_t a = 0; a < 7; ++a)
        for (std::uint8_t b = 0; b < 7; ++b)
            for (int c = -1; c < 7; ++c) {
                std::vector<PipelineOp> run{PipelineOp::Transpose{.method = a}, PipelineOp::Transpose{.method = b}};
                if (c >= 0) run.push_back(PipelineOp::Transpose{.method = static_cast<std::uint8_t>(c)});
                const auto got = FAKE_SIMD.execute_batch(run, rgb, std::nullopt);
                ASSERT_TRUE(got.has_value());
                const auto want = sequential(rgb, run, std::nullopt);
                // Width is compared as well as the bytes, because 8x5 and 5x8 RGB images both hold
                // 120 bytes.
                ASSERT_EQ(got->width(), want.width());
                // The casts to int make the methods print as numbers; a std::uint8_t would be
                // printed as a character.
                ASSERT_EQ(bytes_of(*got), bytes_of(want)) << int(a) << " " << int(b) << " " << c;
            }
}

TEST(SimdPoolWalk, PointTailFoldsIntoOnePass) {
    Telemetry on;
    const auto in = zarvel::test::random_image8(V::ImageLuma8, 9, 4, 5);
    const std::vector<PipelineOp> tail{PipelineOp::Invert{}, PipelineOp::Posterize{.bits = 4}, PipelineOp::Solarize{.threshold = 128}};
    const auto out = FAKE_SIMD.execute_batch(tail, in, "L");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(bytes_of(*out), bytes_of(sequential(in, tail, "L")));
    const auto drained = cp::take_pipeline_telemetry();
    ASSERT_EQ(drained.operations.size(), 3u);
    // The fake adapters are CPU executors and record scalar-control when run one by one, as the
    // broken list below shows. "vector" here therefore proves that the pool's own fold did the
    // work.
    for (const auto& r : drained.operations) EXPECT_EQ(r.path, "vector");
    EXPECT_EQ(cp::take_pipeline_resource_telemetry()->fused_operation_count, 3u);

    // A record the fold cannot take before the end: each runs on its own.
    const std::vector<PipelineOp> broken{PipelineOp::Invert{}, PipelineOp::Posterize{.bits = 4}, PipelineOp::Flip{}};
    const auto out2 = FAKE_SIMD.execute_batch(broken, in, "L");
    ASSERT_TRUE(out2.has_value());
    EXPECT_EQ(bytes_of(*out2), bytes_of(sequential(in, broken, "L")));
    for (const auto& r : cp::take_pipeline_telemetry().operations) EXPECT_EQ(r.path, "scalar-control");
    EXPECT_EQ(cp::take_pipeline_resource_telemetry()->fused_operation_count, 0u);

    // Per-channel tables, alpha included, and Invert complementing alpha as the CPU does.
    const auto la = zarvel::test::random_image8(V::ImageLumaA8, 7, 3, 6);
    // 512 entries are 256 for luma followed by 256 for alpha.
    std::vector<std::uint8_t> table(512);
    for (std::size_t i = 0; i < 512; ++i) table[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // The fold must apply the table first and Invert second: a byte of 1 becomes 37 + 11 = 48 and
    // then 207. The other order would look up 254 instead.
    const std::vector<PipelineOp> la_ops{
        PipelineOp::Eval{.lut = std::make_shared<const std::vector<std::uint8_t>>(table)}, PipelineOp::Invert{}};
    const auto out3 = FAKE_SIMD.execute_batch(la_ops, la, std::nullopt);
    ASSERT_TRUE(out3.has_value());
    EXPECT_EQ(bytes_of(*out3), bytes_of(sequential(la, la_ops, std::nullopt)));
}

TEST(SimdPoolWalk, AlphaLayoutsKeepPosterizeOnTheCpu) {
    Telemetry on;
    const auto rgba = zarvel::test::random_image8(V::ImageRgba8, 4, 4, 8);
    // fake_has admits both keys, so the refusal comes from the pool's own rule for the RGBA
    // layout. Invert in front of it does not save the batch, which fails as a whole.
    const std::vector<PipelineOp> ops{PipelineOp::Invert{}, PipelineOp::Posterize{.bits = 2}};
    const auto out = FAKE_SIMD.execute_batch(ops, rgba, std::nullopt);
    ASSERT_FALSE(out.has_value());
    // The text begins with "SIMD " and a space, the form that lets the dispatch hand a batch to
    // the CPU.
    EXPECT_EQ(out.error().message(), "SIMD does not support Posterize for the current image layout/mode");
}

// The batch is logged at debug level, before any operation runs.
TEST(SimdPoolWalk, LogsEachBatchAtDebugLevel) {
    zarvel::test::LogCapture* capture = zarvel::test::log_capture();
    // Stops the test before the pointer is used below.
    ASSERT_NE(capture, nullptr);
    const auto in = zarvel::test::random_image8(V::ImageRgb8, 5, 3, 2);
    const std::vector<PipelineOp> ops{PipelineOp::Transpose{.method = 2}, PipelineOp::Invert{}};
    {
        // The inner block ends the Info scope before the Debug scope is opened, so the two levels
        // do not overlap.
        zarvel::test::LogLevelScope info(zarvel::log::Level::Info);
        // The result is dropped on purpose: lines logged earlier must not count against this
        // check.
        capture->take();
        ASSERT_TRUE(FAKE_SIMD.execute_batch(ops, in, "RGB").has_value());
        EXPECT_TRUE(capture->take().empty());
    }
    zarvel::test::LogLevelScope debug(zarvel::log::Level::Debug);
    capture->take();
    ASSERT_TRUE(FAKE_SIMD.execute_batch(ops, in, "RGB").has_value());
    // A refused batch is logged too.
    const DynamicImage l16(*zarvel::raster::buffer::Luma16Buffer::from_raw(2, 1, {1, 2}));
    // The span views the second element of ops without copying it, so the batch is Invert alone.
    // The 16-bit image makes the pool refuse it.
    EXPECT_FALSE(FAKE_SIMD.execute_batch(std::span(&ops[1], 1), l16, "I;16").has_value());
    // The exact list proves one line for each batch, in order, with the size of the input image:
    // 5x3 is what came in, before the transpose runs.
    EXPECT_EQ(capture->take(),
              (std::vector<std::string>{
                  R"(4 zarvel_rs::compute::pool_simd [SIMD] 2 op(s) 5x3: ["Transpose", "Invert"])",
                  R"(4 zarvel_rs::compute::pool_simd [SIMD] 1 op(s) 2x1: ["Invert"])"}));
}

// The registry's adapters: a key it lacks and a key without a SIMD adapter give
// texts beginning "SIMD:", which the dispatch returns instead of retrying.
TEST(SimdPoolWalk, RegistryLookupFailuresAreNotHandedBack) {
    const auto source = cp::pool_simd::registry_adapters();
    const auto unknown = source.find("NoSuchOp");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind(), zarvel::error::VekErrorKind::NotImplementedError);
    EXPECT_EQ(unknown.error().message(), "SIMD: unknown op NoSuchOp");
    // Must stay in scope for the lookup below, which expects DrawPoint to have no native adapter.
    const zarvel::test::NoSimdDrawPoint no_simd;
    const auto missing = source.find("DrawPoint");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "SIMD: no native impl for DrawPoint");

    // A pool that admits Invert but finds no adapter for it: the error reaches the caller.
    static const cp::pool_simd::SimdPool lost{{&fake_has, [](std::string_view) -> zarvel::Result<reg::SimdAdapter> {
        return std::unexpected(zarvel::error::not_implemented("SIMD: no native impl for Invert"));
    }}};
    static const cp::pool_cpu::CpuPool cpu;
    const zarvel::compute::BackendImpl* list[] = {&lost, &cpu};
    using zarvel::compute::Backend;
    zarvel::test::ActiveBackends active({Backend::Cpu, Backend::Simd});
    const std::vector<PipelineOp> ops{PipelineOp::Invert{}};
    const auto plan = zarvel::compute::detail::prepare_execution_in(list, ops, zarvel::compute::BACKEND_NONE);
    ASSERT_TRUE(plan.has_value());
    // Planning still picks SIMD, so the failed lookup comes to light at execution and not here.
    ASSERT_EQ(plan->backend, Backend::Simd);
    const auto out = zarvel::compute::detail::execute_prepared_in(
        list, *plan, ops, zarvel::test::random_image8(V::ImageLuma8, 4, 4, 1), "L");
    // A CPU pool is in the list and could run Invert, yet the error is returned. A colon follows
    // "SIMD" in the text, where a refusal that is handed back has a space.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "SIMD: no native impl for Invert");
}

// Through the dispatch: CPU alone against SIMD enabled, over every mode and width.
zarvel::compute::BackendList fake_backends() {
    // The pools and the list are static, because the caller uses the pointers after this function
    // has returned.
    static const cp::pool_cpu::CpuPool cpu;
    static const zarvel::compute::BackendImpl* const list[] = {&FAKE_SIMD, &cpu};
    return list;
}

// SIMD runs the list when the walk admits every record on the evaluated image.
bool fake_admits_all(const DynamicImage& image, const zarvel::test::SimdMode& m, std::span<const PipelineOp> ops) {
    // Each op is judged on the image and label it would really receive, so the CPU result of one
    // op is the input for judging the next. This is stricter than looking at the last op alone:
    // one refusal anywhere gives false.
    auto current = image;
    auto label = cp::pool_simd::ops::adapters::simd_initial_mode(image.variant(), ops, m.mode);
    for (const auto& op : ops) {
        const std::optional<std::string_view> l = label ? std::optional<std::string_view>(*label) : std::nullopt;
        // An error counts as a refusal. Returning here also keeps a refused op from being run on
        // the CPU below.
        if (!FAKE_SIMD.supports_for_image(op, current, l).value_or(false)) return false;
        current = reg::execute_cpu(op, current, l).value();
        // The label is advanced after the op has run, since the executor needs the label from
        // before it.
        label = zarvel::pipeline::mode_after_op(op, l);
    }
    return true;
}

TEST(SimdDifferential, FakeAdaptersThroughTheDispatch) {
    const auto lut_for = [](const zarvel::test::SimdMode& m) {
        const std::size_t c = zarvel::raster::dynamic::layout(m.variant).channels;
        std::vector<std::uint8_t> t(c * 256);
        // The arithmetic is unsigned and wraps once i passes 85, and the cast keeps the low byte:
        // i = 86 gives 255 - 258 = -3, stored as 253.
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(255 - i * 3);
        return std::make_shared<const std::vector<std::uint8_t>>(std::move(t));
    };
    const std::vector<zarvel::test::SimdOpsFor> lists{
        [](auto, auto, const auto&) { return std::vector<PipelineOp>{PipelineOp::Transpose{.method = 2}, PipelineOp::Transpose{.method = 4}}; },
        [](auto, auto, const auto&) {
            // A run of three, so the pool must fold the product of the first two with the third.
            return std::vector<PipelineOp>{PipelineOp::Transpose{.method = 0}, PipelineOp::Transpose{.method = 6},
                                           PipelineOp::Transpose{.method = 1}};
        },
        [](auto, auto, const auto&) { return std::vector<PipelineOp>{PipelineOp::Invert{}, PipelineOp::Posterize{.bits = 3}}; },
        [&](auto, auto, const auto& m) {
            // All three are point ops at the end of the batch, so the fold can take them together.
            // The table is built from the mode, to match its channel count.
            return std::vector<PipelineOp>{PipelineOp::Eval{.lut = lut_for(m)}, PipelineOp::Invert{},
                                           PipelineOp::Solarize{.threshold = 77}};
        },
        [](auto, auto, const auto&) { return std::vector<PipelineOp>{PipelineOp::Flip{}, PipelineOp::Solarize{.threshold = 1}}; },
    };
    // The fake backends are passed in, so these lists go through the dispatch with FAKE_SIMD
    // instead of the default pools.
    for (const auto& ops : lists) zarvel::test::expect_simd_matches_cpu(ops, &fake_admits_all, fake_backends());
}

TEST(SimdDifferential, WithoutAdaptersEverythingStaysOnTheCpu) {
    // Expects no mode to be admitted to SIMD, whatever the image is.
    const auto never = [](const DynamicImage&, const zarvel::test::SimdMode&, std::span<const PipelineOp>) { return false; };
    // Has to outlive the call below, during which DrawPoint must have no SIMD adapter.
    const zarvel::test::NoSimdDrawPoint no_simd;
    zarvel::test::expect_simd_matches_cpu(
        [](auto, auto, const auto&) { return std::vector<PipelineOp>{PipelineOp::Invert{}, PipelineOp::DrawPoint{}}; },
        never);
}

// A "SIMD " refusal from an adapter sends the batch to the CPU back end with the
// reason named; any other error is the caller's.
zarvel::Result<DynamicImage> refusing(const DynamicImage&, const PipelineOp&, std::optional<std::string_view>) {
    // The error needs both traits to be handed back: the not-implemented kind and a text beginning
    // with "SIMD ".
    return std::unexpected(zarvel::error::not_implemented("SIMD Invert is unsupported for the validated image layout/parameters"));
}
zarvel::Result<DynamicImage> broken(const DynamicImage&, const PipelineOp&, std::optional<std::string_view>) {
    // This text begins with "SIMD " too, but the error is an internal one, and the test below
    // expects it to reach the caller.
    return std::unexpected(zarvel::error::internal_error("SIMD invert buffer shape mismatch"));
}
zarvel::Result<bool> invert_only(const PipelineOp& op) { return op.kind() == PipelineOpKind::Invert; }
// The key is ignored, which is enough because invert_only admits no other op.
zarvel::Result<reg::SimdAdapter> find_refusing(std::string_view) { return &refusing; }
zarvel::Result<reg::SimdAdapter> find_broken(std::string_view) { return &broken; }

TEST(SimdDifferential, HandBackToTheCpu) {
    static const cp::pool_simd::SimdPool refuse{{&invert_only, &find_refusing}}, fail{{&invert_only, &find_broken}};
    static const cp::pool_cpu::CpuPool cpu;
    const zarvel::compute::BackendImpl* refuse_list[] = {&refuse, &cpu};
    const zarvel::compute::BackendImpl* fail_list[] = {&fail, &cpu};
    const auto in = zarvel::test::random_image8(V::ImageRgb8, 6, 2, 2);
    const std::vector<PipelineOp> ops{PipelineOp::Invert{}};
    using zarvel::compute::Backend;
    zarvel::test::ActiveBackends active({Backend::Cpu, Backend::Simd});
    zarvel::test::TelemetryOn on;
    const auto plan = zarvel::compute::detail::prepare_execution_in(refuse_list, ops, zarvel::compute::BACKEND_NONE);
    ASSERT_TRUE(plan.has_value());
    // SIMD is planned because invert_only accepts the op; the adapter's refusal comes later,
    // during execution.
    EXPECT_EQ(plan->backend, Backend::Simd);
    const auto out = zarvel::compute::detail::execute_prepared_in(refuse_list, *plan, ops, in, "RGB");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(bytes_of(*out), bytes_of(sequential(in, ops, "RGB")));
    // Drained before the second run, so these checks see the records of the handed-back batch
    // alone.
    const auto drained = zarvel::compute::take_pipeline_telemetry();
    ASSERT_TRUE(drained.pipeline.has_value());
    // The telemetry names the backend that did the work, which here is not the one in the plan.
    EXPECT_EQ(drained.pipeline->actual_backend, Backend::Cpu);
    // The real registry admits this Invert: the refusal was the adapter's own.
    EXPECT_EQ(drained.pipeline->fallback_reason, "exact host semantic control: SIMD runtime capability boundary");
    ASSERT_EQ(drained.operations.size(), 1u);  // the failed attempt's record is gone
    EXPECT_NE(drained.operations[0].path, "unsupported");

    const auto plan2 = zarvel::compute::detail::prepare_execution_in(fail_list, ops, zarvel::compute::BACKEND_NONE);
    // The same op and image with the other adapter: the CPU pool is in this list as well, but it
    // is not tried.
    const auto err = zarvel::compute::detail::execute_prepared_in(fail_list, *plan2, ops, in, "RGB");
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message(), "SIMD invert buffer shape mismatch");
}

}  // namespace simd_pool_test
