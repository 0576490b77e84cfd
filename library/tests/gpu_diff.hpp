#pragma once
// The GPU differential helpers: a device of the real runtime (lavapipe in CI),
// a batch run through the general path, and one dispatch of a shader over raw
// word buffers, for comparing shader results with the CPU back end's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compute/pool_gpu/batch/batch.hpp"
#include "compute/pool_gpu/mod.hpp"
#include "compute/pool_gpu/device/readback.hpp"
#include "image/image.hpp"

// The address sanitizer's runtime, present only in the sanitized suite (its test
// objects are the plain suite's, so no compile-time macro tells them apart).
extern "C" void __asan_init() __attribute__((weak));

namespace zarvel::test::gpu {

inline bool under_address_sanitizer() { return &__asan_init != nullptr; }

using compute::pool_gpu::GpuDevice;
using compute::pool_gpu::SharedInner;
namespace layer = compute::pool_gpu::layer;

// An operand image under a logical mode, as operation records hold it.
inline pipeline::SharedImage shared_image(raster::dynamic::DynamicImage im, std::string_view mode) {
    return std::make_shared<const image::Image>(image::Image::from_dynamic(std::move(im), std::string(mode)));
}

// The byte storage of an 8-bit mode.
inline raster::dynamic::DynamicVariant storage_of(std::string_view mode) {
    using raster::dynamic::DynamicVariant;
    if (mode == "1" || mode == "L" || mode == "P") return DynamicVariant::ImageLuma8;
    if (mode == "LA" || mode == "La" || mode == "PA") return DynamicVariant::ImageLumaA8;
    if (mode == "RGB" || mode == "HSV" || mode == "YCbCr" || mode == "LAB") return DynamicVariant::ImageRgb8;
    return DynamicVariant::ImageRgba8;
}

// The runtime, loaded once for the whole binary; the reason when it cannot be.
inline const std::expected<std::shared_ptr<layer::GpuLayer>, std::string>& runtime() {
    static const auto loaded = []() -> std::expected<std::shared_ptr<layer::GpuLayer>, std::string> {
        const std::string package = ZARVEL_TEST_WGPU_PACKAGE;
        if (package.empty()) return std::unexpected(std::string("the wgpu Python package is not installed"));
        return layer::load_wgpu_layer(layer::wgpu_library_in_package(package));
    }();
    return loaded;
}

// A device of its own for each test; null (and the test skipped) without one.
struct RealDevice {
    std::unique_ptr<GpuDevice> gpu;
    SharedInner inner;
    std::string skip;
    bool sanitized = false;  // skipped by design, in CI too
    RealDevice() {
        if (under_address_sanitizer()) {
            // The runtime and its device live until the process ends by design, and
            // its uninstrumented code would only show up here as leaks.
            skip = "the GPU runtime is not run under the address sanitizer";
            sanitized = true;
            return;
        }
        if (!runtime()) {
            skip = runtime().error();
            return;
        }
        gpu = std::make_unique<GpuDevice>(*runtime());
        auto r = gpu->ensure_init();
        if (!r) {
            skip = r.error().message();
            return;
        }
        inner = *r;
    }
};

// CI has the runtime and lavapipe installed: there a missing device is a failure.
inline bool device_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

#define REQUIRE_DEVICE(d)                                                                             \
    ::zarvel::test::gpu::RealDevice d;                                                                \
    if (!d.inner && !d.sanitized && ::zarvel::test::gpu::device_required()) FAIL() << "no GPU device in CI: " << d.skip; \
    if (!d.inner) GTEST_SKIP() << d.skip

// The operations on the device through the general path (no admission ladder):
// upload, preparation, encoding, submission, readback and the result's layout;
// `float_flags` pick the typed resize routes.
inline Result<raster::dynamic::DynamicImage> run_general(compute::pool_gpu::GpuInner& gpu,
                                                         std::span<const pipeline::PipelineOp> ops,
                                                         const raster::dynamic::DynamicImage& image,
                                                         std::optional<std::string_view> mode,
                                                         const compute::pool_gpu::FloatFlags& float_flags = {}) {
    namespace pg = compute::pool_gpu;
    std::vector<pg::AuxiliaryImages> aux;
    std::vector<pg::AuxiliarySizes> sizes;
    for (const auto& op : ops) {
        aux.push_back(ZV_TRY(pg::extract_auxiliary_images(op, image.width(), image.height())));
        sizes.push_back(pg::auxiliary_sizes(aux.back()));
    }
    const std::uint32_t capacity = ZV_TRY(pg::gpu_batch_capacity(ops, image.width(), image.height(), sizes, mode));
    return pg::detail::execute_general_path(gpu, ops, aux, image, mode, capacity, pg::GpuBatchFlags{}, float_flags);
}

// One dispatch of `variant` over n storage buffers (their initial words; `output`
// names the one read back) and the parameter block at binding `params_at` (n when
// absent); the storage buffers take the other bindings from 0 in order.
inline std::vector<std::uint32_t> dispatch_words(compute::pool_gpu::GpuInner& gpu, std::string_view variant,
                                                 std::string_view file, std::string_view wgsl,
                                                 const std::vector<std::vector<std::uint32_t>>& storage,
                                                 std::size_t output, std::vector<std::uint32_t> params,
                                                 std::uint32_t grid_x, std::uint32_t grid_y,
                                                 std::optional<std::uint32_t> params_at = std::nullopt) {
    namespace pg = compute::pool_gpu;
    auto pipeline = gpu.resolve_pipeline(variant, file, wgsl);
    EXPECT_TRUE(pipeline) << (pipeline ? "" : pipeline.error().message());
    if (!pipeline) return {};
    layer::GpuLayer& l = gpu.gpu();
    auto bytes_of = [](const std::vector<std::uint32_t>& w) {
        return std::span(reinterpret_cast<const std::uint8_t*>(w.data()), w.size() * 4);
    };
    std::vector<pg::GpuBuffer> buffers;
    std::vector<layer::BindGroupEntry> entries;
    for (std::size_t i = 0; i < storage.size(); ++i) {
        const std::uint64_t size = std::max<std::uint64_t>(4 * storage[i].size(), 4);
        buffers.push_back(*pg::create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_diff", size,
                                                 pg::WORKING_USAGE));
        if (!storage[i].empty()) l.write_buffer(gpu.queue(), buffers.back().handle(), 0, bytes_of(storage[i]));
        const auto binding = static_cast<std::uint32_t>(i);
        entries.push_back({params_at && binding >= *params_at ? binding + 1 : binding, buffers.back().handle(), 0, 0});
    }
    params.resize(std::max<std::size_t>(params.size(), 64), 0);
    buffers.push_back(*pg::create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_diff_params", 4 * params.size(),
                                             pg::PARAMS_USAGE));
    l.write_buffer(gpu.queue(), buffers.back().handle(), 0, bytes_of(params));
    entries.push_back({params_at.value_or(static_cast<std::uint32_t>(storage.size())), buffers.back().handle(), 0, 0});
    const std::uint64_t out_bytes = std::max<std::uint64_t>(4 * storage[output].size(), 4);
    const pg::GpuBuffer staging =
        *pg::create_gpu_buffer(gpu.gpu_shared(), gpu.device(), "gpu_diff_staging", out_bytes, pg::STAGING_USAGE);
    const layer::BindGroup group = l.create_bind_group(gpu.device(), variant, (*pipeline)->layout, entries);
    pg::Recording recording(gpu, "gpu_diff");
    recording.begin_pass("gpu_diff");
    const auto recorded = recording.dispatch(**pipeline, group, grid_x, grid_y);
    l.release_bind_group(group);
    EXPECT_TRUE(recorded) << (recorded ? "" : recorded.error().message());
    recording.end_pass();
    l.copy_buffer(recording.encoder(), buffers[output].handle(), 0, staging.handle(), 0, out_bytes);
    const auto submitted = recording.submit("gpu_diff");
    EXPECT_TRUE(submitted) << (submitted ? "" : submitted.error().message());
    auto read = pg::readback_bytes(gpu, out_bytes, staging.handle());
    EXPECT_TRUE(read) << (read ? "" : read.error().message());
    std::vector<std::uint32_t> out(out_bytes / 4);
    if (read) std::memcpy(out.data(), read->data(), out_bytes);
    return out;
}

}  // namespace zarvel::test::gpu
