// The mapped RGBA transpose: its admission, and every method on the real device
// against the CPU back end, with the pixels written where the device reads them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/shader_coverage.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "gpu_diff.hpp"

namespace zarvel {
namespace gpu_native_transpose_test {

using namespace compute::pool_gpu;
using P = pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// Checks when a transpose may run on mapped storage, then that the mapped route gives the CPU's
// pixels. The first test needs no device: it feeds the admission predicate a table of op lists,
// storage variants, mode texts and a mappable flag. The second starts its own device with mappable
// storage requested and runs each method on both back ends, reading the coverage and telemetry
// left by the GPU run. Those two switches must be on before the batches execute.
TEST(GpuMappedTranspose, AdmitsALoneRgbaTransposeOnMappableDevices) {
    const std::vector<P> transpose{P::Transpose{.method = 2}};
    const std::vector<P> flip{P::Flip{}};
    const std::vector<P> twice{P::Transpose{.method = 2}, P::Transpose{.method = 2}};
    struct Row {
        std::string_view name;
        const std::vector<P>& ops;
        DynamicVariant storage;
        ModeText mode;
        bool mappable;
        bool admitted;
    };
    // Each refused row differs from the first row in exactly one input, so a wrong admission
    // points at the condition that was ignored. CMYK keeps the ImageRgba8 storage, which shows
    // that the variant alone cannot decide.
    for (const Row& r : {Row{"RGBA", transpose, DynamicVariant::ImageRgba8, std::nullopt, true, true},
                         Row{"named RGBA", transpose, DynamicVariant::ImageRgba8, "RGBA", true, true},
                         Row{"not mappable", transpose, DynamicVariant::ImageRgba8, std::nullopt, false, false},
                         Row{"CMYK", transpose, DynamicVariant::ImageRgba8, "CMYK", true, false},
                         Row{"RGB", transpose, DynamicVariant::ImageRgb8, std::nullopt, true, false},
                         Row{"a Flip", flip, DynamicVariant::ImageRgba8, std::nullopt, true, false},
                         Row{"two", twice, DynamicVariant::ImageRgba8, std::nullopt, true, false}}) {
        EXPECT_EQ(mapped_rgba_transpose_is_supported(r.ops, r.storage, r.mode, r.mappable), r.admitted) << r.name;
    }
}

TEST(GpuMappedTranspose, EveryMethodEqualsTheCpuWithoutAnUploadCopy) {
    REQUIRE_DEVICE(d);
    GpuDevice device(*test::gpu::runtime(), [](const P&) -> Result<bool> { return true; });
    // Requested before ensure_init starts the device; whether the adapter granted it is read back
    // from the started inner below.
    device.request_mappable_storage_for_testing();
    const Result<SharedInner> started = device.ensure_init();
    ASSERT_TRUE(started) << started.error().message();
    if (!(*started)->mappable_storage()) GTEST_SKIP() << "the adapter offers no mappable storage buffers";
    // Each setter returns the setting it replaces, kept for the restore after the loops. The skip
    // above comes first, so a skipped run changes neither switch.
    const bool coverage_was = compute::set_gpu_shader_coverage(true);
    const bool telemetry_was = compute::set_pipeline_telemetry(true);
    for (const auto& [w, h] : {std::pair{1u, 1u}, {5u, 3u}, {17u, 33u}}) {
        const DynamicImage image = test::random_image8(DynamicVariant::ImageRgba8, w, h, w * 7 + h);
        for (std::uint8_t method = 0; method <= 6; ++method) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " method " + std::to_string(method));
            const P op = P::Transpose{.method = method};
            (void)compute::take_gpu_shader_coverage();
            const auto gpu = detail::execute_batch_with_policy_in(device, std::span(&op, 1), image, "RGBA", POLICY_STRICT);
            ASSERT_TRUE(gpu) << gpu.error().message();
            // The take before the batch discarded older entries, so the single entry expected here
            // belongs to this run.
            const auto coverage = compute::take_gpu_shader_coverage();
            ASSERT_EQ(coverage.size(), 1u);
            EXPECT_EQ(coverage[0].variant_name, "Transpose");
            const auto record = compute::take_pipeline_resource_telemetry();
            ASSERT_TRUE(record);
            // Four bytes per pixel, counted once: 17 x 33 gives 2244.
            EXPECT_EQ(record->upload_bytes, 4 * std::uint64_t{w} * h);
            EXPECT_EQ(record->full_frame_copy_count, 0u);  // mapped in, read in place
            const auto cpu = compute::pool_cpu::CpuPool{}.execute_batch(std::span(&op, 1), image, "RGBA");
            ASSERT_TRUE(cpu);
            // Bytes alone cannot tell a 5 x 3 result from a 3 x 5 one, since both hold 60; the
            // width settles the shape.
            EXPECT_EQ(gpu->width(), cpu->width());
            EXPECT_EQ(gpu->variant(), DynamicVariant::ImageRgba8);
            EXPECT_TRUE(std::ranges::equal(gpu->as_bytes(), cpu->as_bytes()));
        }
    }
    compute::set_pipeline_telemetry(telemetry_was);
    compute::set_gpu_shader_coverage(coverage_was);
}

}  // namespace gpu_native_transpose_test
}  // namespace zarvel
