// The frame every native executor shares, over the fake layer: a working set of
// exactly the executor's padded size runs and one word less is refused with the
// executor's own text before anything is dispatched; a short mapped range gives
// its readback text and leaves the buffer unmapped; the staging buffer goes back
// to its pool after a success and is released after a failure; and each run
// replaces the resource record while the allocation counters add up.

#include <gtest/gtest.h>

#include <functional>

#include "compute/pool_gpu/device/layer_fake.hpp"
#include "compute/pool_gpu/mod.hpp"
#include "compute/pool_gpu/native/native.hpp"
#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/shader_coverage.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"

namespace zarvel {
namespace gpu_native_frame_test {

using namespace compute::pool_gpu;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using P = pipeline::PipelineOp;
using test::random_image8;
using test::gpu::shared_image;

// Runs seven native executors through one table, so that the behaviour they share is tested by the
// same loops. Each row pairs a call with the numbers and texts expected of it; a test makes a
// Fixture, acquires a buffer set of the row's capacity in words, runs the call and then reads the
// fake's call log, the staging pool or the telemetry. Plans are built up front against these wide
// limits, so that a later refusal comes from the buffer set or the device and not from planning.
// Coverage and telemetry are global and are drained before they are measured.
constexpr OutputLimits LIMITS{65535, 1u << 30, 1u << 30, 0};

// One row of the table: how to run an executor and what its success and its two failures must look
// like.
struct Executor {
    // Besides labelling the trace, the name is compared with "L flip" in the telemetry test, so
    // renaming that row changes the byte count expected there.
    std::string_view name;
    std::uint32_t capacity;  // the words of the executor's largest padded buffer
    // The plans are captured by value, because the rows outlive the locals of executors().
    std::function<Result<DynamicImage>(GpuInner&, BufferPool&)> run;
    std::string_view variant;    // the coverage record's
    std::string_view too_small;  // the text of a set one word short
    std::string_view readback;   // the text of a short mapped range
    // Expected telemetry in bytes, padding included: 15 bytes of L count as 16. The two differ
    // where the output is smaller than the input, as in the crop.
    std::uint64_t upload, readback_bytes;
};

// The members are initialised in the order of their declaration, so fake has to stay ahead of
// device, which is built from it.
struct Fixture {
    std::shared_ptr<layer::FakeLayer> fake = std::make_shared<layer::FakeLayer>();
    GpuDevice device{fake};
    SharedInner inner;

    // The limit is written to the fake before ensure_init(), so that the device is initialised
    // with it already in place.
    explicit Fixture(std::optional<std::uint64_t> binding_limit = std::nullopt) {
        if (binding_limit) fake->limits.max_storage_buffer_binding_size = *binding_limit;
        inner = *device.ensure_init();
    }

    // The pool is reached only through a callback, so the size is carried out in a captured
    // variable.
    std::size_t pooled_staging() {
        std::size_t n = 0;
        inner->staging_pool().with([&](const std::vector<StagingBuffer>& v) { n = v.size(); });
        return n;
    }
    std::size_t dispatches_since(std::size_t mark) {
        std::size_t n = 0;
        // starts_with gives a bool, which adds 1 for a matching call and 0 otherwise.
        for (std::size_t i = mark; i < fake->calls().size(); ++i) n += fake->calls()[i].starts_with("dispatch");
        return n;
    }
};

// These images have static storage duration, so the run functions below can use them without
// capturing them.
const DynamicImage L53 = random_image8(DynamicVariant::ImageLuma8, 5, 3, 1);
const DynamicImage L35 = random_image8(DynamicVariant::ImageLuma8, 3, 5, 2);
const DynamicImage RGB55 = random_image8(DynamicVariant::ImageRgb8, 5, 5, 3);
const DynamicImage RGB94 = random_image8(DynamicVariant::ImageRgb8, 9, 4, 4);
const DynamicImage RGBA53 = random_image8(DynamicVariant::ImageRgba8, 5, 3, 5);
const DynamicImage RGBA53B = random_image8(DynamicVariant::ImageRgba8, 5, 3, 6);
const DynamicImage MASK53 = random_image8(DynamicVariant::ImageLuma8, 5, 3, 7);
const DynamicImage L21 = random_image8(DynamicVariant::ImageLuma8, 2, 1, 8);

// Builds the rows anew on each call. Capacities come from the plans where one exists and are
// otherwise worked out by hand: RGBA 5x3 is 60 bytes or 15 words, and L 5x3 is 15 bytes, padded to
// 16 or 4 words.
std::vector<Executor> executors() {
    // The flip pads each row: 3 bytes become 4, and five rows make the 20 bytes expected in its
    // row of the table.
    const NativeFlipPlan flip = *plan_native_byte_flip_dispatch(3, 5, 1, LIMITS);
    // Here the padding is at the end of the whole image: 5 * 5 * 3 = 75 bytes become 76, or 19
    // words.
    const PackedRgbLayout rgb = *packed_rgb_transpose_layout(5, 5, 65535);
    // Right and lower are exclusive, so the box is 5x1: 15 bytes of RGB, read back as 16. The
    // source is 9 * 4 * 3 = 108 bytes and sets the capacity at 27 words.
    const P::Crop box{.left = 2, .upper = 1, .right = 7, .lower = 2};
    const NativeRgbCropPlan crop = *plan_gpu_native_rgb_crop(9, 4, box, LIMITS);
    const NativeCompositeLayout composite =
        gpu_native_composite_layout(RGBA53, "RGBA", "RGBA", RGBA53B, "L", MASK53, false);
    const P paste = P::Paste{.left = 1, .upper = 2, .width = 2, .height = 1, .image = shared_image(L21, "L")};
    const NativePastePlan bytes = *plan_gpu_native_paste(*paste.get_if<P::Paste>(), L53, "L", L21, "L", nullptr,
                                                         std::nullopt, LIMITS);
    // Both ops are static because the lambdas use them without a capture after this function has
    // returned.
    static const P rotate = P::Transpose{.method = 2}, invert = P::Invert{};
    return {
        {"L flip", static_cast<std::uint32_t>(flip.word_count),
         [flip](GpuInner& g, BufferPool& s) { return execute_native_byte_flip(g, L35, 1, flip, s); },
         "__internal_flip_native_byte_rows", "GPU native Flip does not match its checked row layout",
         "GPU native Flip readback length mismatch", 20, 20},
        {"RGB transpose", static_cast<std::uint32_t>(rgb.padded / 4),
         [rgb](GpuInner& g, BufferPool& s) { return execute_native_rgb_transpose(g, rotate, RGB55, rgb, s); },
         "__internal_transpose_rgb", "GPU native transpose exceeds adapter buffer limits",
         "GPU native transpose readback has an unexpected byte length", 76, 76},
        {"RGBA flip", 15,
         [](GpuInner& g, BufferPool& s) { return execute_native_rgba_transpose(g, 1, RGBA53, s, false); },
         "Transpose", "GPU native transpose exceeds adapter buffer limits",
         "GPU native transpose readback has an unexpected byte length", 60, 60},
        {"L invert", 4,
         [](GpuInner& g, BufferPool& s) { return execute_native_byte_op(g, invert, L53, nullptr, 1, false, s); },
         "InvertNativeBytes", "GPU native byte operation exceeds its working set",
         "GPU native byte operation readback length mismatch", 16, 16},
        {"RGB crop", static_cast<std::uint32_t>(crop.source_padded / 4),
         [crop](GpuInner& g, BufferPool& s) { return execute_native_rgb_crop(g, RGB94, 2, 1, crop, s); },
         "__internal_crop_native_rgb", "GPU native RGB Crop exceeds adapter buffer limits",
         "GPU native RGB Crop readback length mismatch", 108, 16},
        {"RGBA composite", 15,
         [composite](GpuInner& g, BufferPool& s) {
             // The images are the ones the layout was computed from, in the same order. The upload
             // expected for this row is 60 bytes, the size of one image, and not the sum of both
             // images and the mask.
             return execute_native_composite(g, RGBA53, RGBA53B, MASK53, composite, s);
         },
         "__internal_composite_native", "GPU native composite exceeds adapter buffer limits",
         "GPU native composite readback length mismatch", 60, 60},
        {"L paste", static_cast<std::uint32_t>(bytes.word_count),
         [bytes](GpuInner& g, BufferPool& s) { return execute_native_paste(g, L53, L21, nullptr, bytes, s); },
         "__internal_paste_native_bytes", "GPU native Paste exceeds adapter buffer limits",
         "GPU native Paste readback length mismatch", 16, 16},
    };
}

TEST(GpuNativeFrame, ASetOfThePaddedSizeRunsAndOneWordLessIsRefused) {
    for (const Executor& e : executors()) {
        SCOPED_TRACE(std::string(e.name));
        // A new fixture for each executor keeps the call log and the staging pool free of the
        // previous row's traces.
        Fixture f;
        compute::set_gpu_shader_coverage(true);
        (void)compute::take_gpu_shader_coverage();
        {
            // The surrounding block ends the life of this set before the smaller one is acquired.
            BufferPool set = *f.inner->acquire_buffers(e.capacity);
            const std::size_t mark = f.fake->calls().size();
            const Result<DynamicImage> r = e.run(*f.inner, set);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(f.dispatches_since(mark), 1u);
            const auto coverage = compute::take_gpu_shader_coverage();
            ASSERT_EQ(coverage.size(), 1u);
            EXPECT_EQ(coverage[0].variant_name, e.variant);
        }
        compute::set_gpu_shader_coverage(false);
        // One word less is the closest failing size: 14 words hold 56 of the 60 bytes that the
        // RGBA flip needs.
        BufferPool small = *f.inner->acquire_buffers(e.capacity - 1);
        const std::size_t mark = f.fake->calls().size();
        const Result<DynamicImage> r = e.run(*f.inner, small);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), e.too_small);
        EXPECT_EQ(f.dispatches_since(mark), 0u);
    }
}

TEST(GpuNativeFrame, AShortReadbackIsRefusedUnmappedAndItsStagingReleased) {
    for (const Executor& e : executors()) {
        SCOPED_TRACE(std::string(e.name));
        Fixture f;
        BufferPool set = *f.inner->acquire_buffers(e.capacity);
        // A success gives its staging buffer back to the pool.
        ASSERT_TRUE(e.run(*f.inner, set));
        EXPECT_EQ(f.pooled_staging(), 1u);
        // Dropping the pooled buffer first makes the live count below a baseline without any
        // staging buffer, so one left over by the failing run would show up as a difference.
        f.inner->staging_pool().with([](std::vector<StagingBuffer>& v) { v.clear(); });
        const std::size_t live = f.fake->live_buffer_count();
        f.fake->mapped_range_shortfall = 4;
        const Result<DynamicImage> r = e.run(*f.inner, set);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error::VekErrorKind::InternalError);
        EXPECT_EQ(r.error().message(), e.readback);
        // The log covers both runs, so the counts agree only if the failed readback was unmapped
        // as well as the good one.
        EXPECT_EQ(f.fake->count("map_async read"), f.fake->count("unmap"));
        // The failed run's staging buffer is released, not pooled.
        EXPECT_EQ(f.pooled_staging(), 0u);
        EXPECT_EQ(f.fake->live_buffer_count(), live);
    }
}

TEST(GpuNativeFrame, EachRunReplacesTheResourceRecordAndAddsItsAllocation) {
    Fixture f;
    test::TelemetryOn on;
    (void)compute::take_pipeline_resource_counters();
    // The sum expected from the counters: 20 + 75 + 60 + 15 + 15 + 60 + 15 = 260 bytes over the
    // seven rows.
    std::uint64_t kept = 0;
    for (const Executor& e : executors()) {
        SCOPED_TRACE(std::string(e.name));
        BufferPool set = *f.inner->acquire_buffers(e.capacity);
        const Result<DynamicImage> r = e.run(*f.inner, set);
        ASSERT_TRUE(r) << r.error().message();
        // The flip keeps the padded rows it reads back, then drops the padding.
        kept += e.name == "L flip" ? e.readback_bytes : r->as_bytes().size();
        // The record is taken inside the loop, since it describes one run, while the counters add
        // up and are taken once at the end.
        const auto record = compute::take_pipeline_resource_telemetry();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->upload_bytes, e.upload);
        EXPECT_EQ(record->readback_bytes, e.readback_bytes);
        EXPECT_GT(record->parameter_bytes, 0u);
        EXPECT_EQ(record->retained_cache_bytes, set.retained_bytes());
        EXPECT_EQ(record->full_frame_copy_count, 2u);  // the upload and the staging copy
        EXPECT_EQ(compute::take_pipeline_dispatch_count(), 1u);
    }
    const compute::PipelineResourceCounters counters = compute::take_pipeline_resource_counters();
    EXPECT_EQ(counters.allocations, executors().size());
    EXPECT_EQ(counters.allocated_bytes, kept);
}

TEST(GpuNativeFrame, TheCompositeChecksTheMaskBindingBeforeAnything) {
    // Both images fit; the RGBA mask's 20 bytes do not.
    Fixture f(16);
    const DynamicImage a = random_image8(DynamicVariant::ImageLuma8, 5, 1, 1);
    const DynamicImage b = random_image8(DynamicVariant::ImageLuma8, 5, 1, 2);
    const DynamicImage mask = random_image8(DynamicVariant::ImageRgba8, 5, 1, 3);
    // The layout takes no limits and is native here, so the refusal has to come from the executor.
    const NativeCompositeLayout layout = gpu_native_composite_layout(a, "L", "L", b, "RGBA", mask, true);
    ASSERT_TRUE(layout.present);
    // At 64 words the set is far larger than the 5 words of the mask, so its capacity cannot be
    // the reason for the refusal.
    BufferPool set = *f.inner->acquire_buffers(64);
    // The mark is set after the set was acquired, so buffers made for the set do not count as
    // created by the executor.
    const std::size_t mark = f.fake->calls().size();
    const Result<DynamicImage> r = execute_native_composite(*f.inner, a, b, mask, layout, set);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::VekErrorKind::ValueError);
    EXPECT_EQ(r.error().message(), "GPU native composite exceeds adapter buffer limits");
    for (std::size_t i = mark; i < f.fake->calls().size(); ++i) {
        EXPECT_FALSE(f.fake->calls()[i].starts_with("create_buffer")) << f.fake->calls()[i];
        EXPECT_FALSE(f.fake->calls()[i].starts_with("dispatch")) << f.fake->calls()[i];
    }
}

}  // namespace gpu_native_frame_test
}  // namespace zarvel
