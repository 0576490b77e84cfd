#pragma once
// The SIMD back end against the CPU back end: a pending list evaluated with only
// the CPU back end active and with SIMD active must give the same bytes and
// storage, over every mode a SIMD batch can meet and widths around the 16-byte
// blocks. Every SIMD operation's tests run their records through this.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "compute/mod.hpp"
#include "compute/pool_simd/ops/adapters.hpp"
#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "compute_test_util.hpp"
#include "image/image.hpp"
#include "pending_op.hpp"
#include "raster/buffer.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::test {

struct SimdMode {
    raster::dynamic::DynamicVariant variant;
    std::optional<std::string_view> mode;  // absent: the storage's own mode
};

// Every mode a SIMD batch carries, on its storage ("I" and "F" as 4-byte Rgba8).
inline std::span<const SimdMode> simd_modes() {
    using V = raster::dynamic::DynamicVariant;
    static const SimdMode MODES[] = {
        {V::ImageLuma8, std::nullopt}, {V::ImageLuma8, "1"},     {V::ImageLuma8, "L"},      {V::ImageLuma8, "P"},
        {V::ImageLumaA8, std::nullopt}, {V::ImageLumaA8, "LA"},  {V::ImageLumaA8, "PA"},    {V::ImageRgb8, std::nullopt},
        {V::ImageRgb8, "RGB"},          {V::ImageRgb8, "HSV"},   {V::ImageRgb8, "YCbCr"},   {V::ImageRgb8, "LAB"},
        {V::ImageRgba8, std::nullopt},  {V::ImageRgba8, "RGBA"}, {V::ImageRgba8, "RGBX"},   {V::ImageRgba8, "RGBa"},
        {V::ImageRgba8, "CMYK"},        {V::ImageRgba8, "I"},    {V::ImageRgba8, "F"},      {V::ImageLuma16, "I;16"},
        {V::ImageLuma16, "I;16B"},
    };
    return MODES;
}

inline constexpr std::array<std::uint32_t, 9> SIMD_DIFF_WIDTHS{1, 7, 8, 15, 16, 17, 31, 33, 65};
inline constexpr std::array<std::uint32_t, 3> SIMD_DIFF_HEIGHTS{1, 3, 9};

// Seeded samples for any mode of simd_modes(). "1" images hold only 0 and 255.
inline raster::dynamic::DynamicImage simd_diff_image(const SimdMode& m, std::uint32_t w, std::uint32_t h,
                                                     std::uint32_t seed = 1) {
    if (m.variant == raster::dynamic::DynamicVariant::ImageLuma16) {
        std::mt19937 rng(seed);
        std::vector<std::uint16_t> s(std::size_t{w} * h);
        for (auto& x : s) x = static_cast<std::uint16_t>(rng());
        return *raster::buffer::Luma16Buffer::from_raw(w, h, std::move(s));
    }
    auto img = random_image8(m.variant, w, h, seed);
    if (m.mode == "1") {
        const auto bytes = *img.as_bytes_mut();
        for (auto& b : bytes) b = b & 1 ? 255 : 0;
    }
    return img;
}

// An operand image of the pixels under an explicit mode, or the storage's own when absent.
inline pipeline::SharedImage simd_shared_image(raster::dynamic::DynamicImage px, std::optional<std::string_view> mode) {
    return std::make_shared<const image::Image>(
        image::Image::from_dynamic(std::move(px), mode ? std::optional<std::string>(std::string(*mode)) : std::nullopt));
}

using SimdOpsFor = std::function<std::vector<pipeline::PipelineOp>(std::uint32_t w, std::uint32_t h, const SimdMode& m)>;
// Whether the SIMD back end must have run the (last batch of the) list.
using SimdExpected = std::function<bool(const raster::dynamic::DynamicImage& image, const SimdMode& m,
                                        std::span<const pipeline::PipelineOp> ops)>;

// The active set for a scope; {CPU} again afterwards.
struct ActiveBackends {
    explicit ActiveBackends(std::initializer_list<compute::Backend> set) { assign(set); }
    ~ActiveBackends() { assign({compute::Backend::Cpu}); }
    ActiveBackends(const ActiveBackends&) = delete;
    ActiveBackends& operator=(const ActiveBackends&) = delete;
    static void assign(std::initializer_list<compute::Backend> set) {
        using compute::Backend;
        for (Backend b : {Backend::Cpu, Backend::Gpu, Backend::Simd}) (void)compute::deactivate_backend(b);
        for (Backend b : set) (void)compute::activate_backend(b);
    }
};

struct SimdRun {
    Result<raster::dynamic::DynamicImage> image;
    compute::Backend actual = compute::Backend::Cpu;
};

// One evaluation over `list` with the given back ends active; `pinned` (a back end's code)
// asks for execution on that back end as a pinned image does, so a fallback is an error.
inline SimdRun simd_diff_run(compute::BackendList list, std::initializer_list<compute::Backend> active,
                             std::span<const pipeline::PipelineOp> ops, const raster::dynamic::DynamicImage& image,
                             std::optional<std::string_view> mode, std::uint8_t pinned = compute::BACKEND_NONE) {
    ActiveBackends on(active);
    TelemetryOn telemetry;
    auto plan = compute::detail::prepare_execution_in(list, ops, pinned);
    if (!plan) return {std::unexpected(plan.error())};
    SimdRun r{compute::detail::execute_prepared_in(list, *plan, ops, image, mode)};
    const auto drained = compute::take_pipeline_telemetry();
    if (drained.pipeline) r.actual = drained.pipeline->actual_backend;
    return r;
}

inline std::string simd_diff_label(const SimdMode& m, std::uint32_t w, std::uint32_t h) {
    return std::string(m.mode.value_or("(storage mode)")) + " variant " + std::to_string(static_cast<int>(m.variant)) +
           " " + std::to_string(w) + "x" + std::to_string(h);
}

// The differential: for every mode, width and height, CPU alone against SIMD
// enabled. Errors must agree too (same kind and text).
inline void expect_simd_matches_cpu(const SimdOpsFor& ops_for, const SimdExpected& expect_simd,
                                    compute::BackendList list = compute::backends()) {
    using compute::Backend;
    for (const SimdMode& m : simd_modes())
        for (std::uint32_t w : SIMD_DIFF_WIDTHS)
            for (std::uint32_t h : SIMD_DIFF_HEIGHTS) {
                const auto image = simd_diff_image(m, w, h, w * 131 + h);
                const auto ops = ops_for(w, h, m);
                const std::string where = simd_diff_label(m, w, h);
                const SimdRun cpu = simd_diff_run(list, {Backend::Cpu}, ops, image, m.mode);
                const SimdRun simd = simd_diff_run(list, {Backend::Cpu, Backend::Simd}, ops, image, m.mode);
                ASSERT_EQ(cpu.image.has_value(), simd.image.has_value()) << where;
                if (!cpu.image) {
                    EXPECT_EQ(cpu.image.error().kind(), simd.image.error().kind()) << where;
                    EXPECT_EQ(cpu.image.error().message(), simd.image.error().message()) << where;
                    continue;
                }
                EXPECT_EQ(cpu.actual, Backend::Cpu) << where;
                EXPECT_EQ(simd.actual == Backend::Simd, expect_simd(image, m, ops)) << where;
                ASSERT_EQ(cpu.image->variant(), simd.image->variant()) << where;
                ASSERT_EQ(cpu.image->width(), simd.image->width()) << where;
                ASSERT_EQ(cpu.image->height(), simd.image->height()) << where;
                ASSERT_TRUE(std::ranges::equal(cpu.image->as_bytes(), simd.image->as_bytes())) << where;
            }
}

// One SIMD adapter called on its own with telemetry on, and the operation record it left.
struct SimdAdapterRun {
    Result<raster::dynamic::DynamicImage> image;
    compute::PipelineOperationTelemetry record;
};
inline SimdAdapterRun run_simd_adapter(const pipeline::PipelineOp& op, const raster::dynamic::DynamicImage& in,
                                       std::optional<std::string_view> mode) {
    TelemetryOn on;
    compute::begin_pipeline_operation_telemetry(compute::registry::variant_key(op));
    auto out = compute::registry::registry().value()->at(compute::registry::variant_key(op)).simd(in, op, mode);
    compute::finish_pipeline_operation_telemetry();
    auto drained = compute::take_pipeline_telemetry();
    return {std::move(out), drained.operations.empty() ? compute::PipelineOperationTelemetry{} : drained.operations.back()};
}
// The CPU executor's result (which must succeed).
inline raster::dynamic::DynamicImage run_cpu_executor(const pipeline::PipelineOp& op, const raster::dynamic::DynamicImage& in,
                                                      std::optional<std::string_view> mode) {
    return compute::registry::registry().value()->at(compute::registry::variant_key(op)).cpu(in, op, mode).value();
}
// Whether the SIMD back end takes the first record, under the label the batch starts from
// (a record converting to the image's own mode reads it by its storage): by its adapter's
// rules, or by the CPU executor's result where that decides it (an output of no pixels, an
// empty input the adapter leaves).
inline bool simd_admits_first(const raster::dynamic::DynamicImage& image, const SimdMode& m,
                              std::span<const pipeline::PipelineOp> ops) {
    namespace ad = compute::pool_simd::ops::adapters;
    const auto label = ad::simd_initial_mode(image.variant(), ops, m.mode);
    const auto l = label ? std::optional<std::string_view>(*label) : std::nullopt;
    if (ad::cpu_executor_decides(image, ops.front(), l)) return compute::registry::simd_supports(ops.front()).value_or(false);
    return ad::simd_supports_for_image(image, ops.front(), l).value_or(false);
}

// The pinned differential: with "simd" the only non-CPU back end and execution pinned to
// it, an admitted list gives the CPU-only bytes on SIMD; a declined one fails with a
// NotImplementedError beginning "SIMD " (where the CPU succeeds).
inline void expect_simd_pinned_matches_cpu(const SimdOpsFor& ops_for, const SimdExpected& expect_simd,
                                           compute::BackendList list = compute::backends()) {
    using compute::Backend;
    const auto simd_code = static_cast<std::uint8_t>(Backend::Simd);
    for (const SimdMode& m : simd_modes())
        for (std::uint32_t w : SIMD_DIFF_WIDTHS)
            for (std::uint32_t h : SIMD_DIFF_HEIGHTS) {
                const auto image = simd_diff_image(m, w, h, w * 131 + h);
                const auto ops = ops_for(w, h, m);
                const std::string where = simd_diff_label(m, w, h) + " (pinned)";
                const SimdRun cpu = simd_diff_run(list, {Backend::Cpu}, ops, image, m.mode);
                const SimdRun simd = simd_diff_run(list, {Backend::Cpu, Backend::Simd}, ops, image, m.mode, simd_code);
                if (!cpu.image) continue;
                if (!expect_simd(image, m, ops)) {
                    ASSERT_FALSE(simd.image.has_value()) << where;
                    EXPECT_EQ(simd.image.error().kind(), error::VekErrorKind::NotImplementedError) << where;
                    EXPECT_TRUE(simd.image.error().message().starts_with("SIMD ")) << where << ": " << simd.image.error().message();
                    continue;
                }
                ASSERT_TRUE(simd.image.has_value()) << where << ": " << simd.image.error().message();
                EXPECT_EQ(simd.actual, Backend::Simd) << where;
                ASSERT_EQ(cpu.image->variant(), simd.image->variant()) << where;
                ASSERT_EQ(cpu.image->width(), simd.image->width()) << where;
                ASSERT_EQ(cpu.image->height(), simd.image->height()) << where;
                ASSERT_TRUE(std::ranges::equal(cpu.image->as_bytes(), simd.image->as_bytes())) << where;
            }
}

}  // namespace zarvel::test
