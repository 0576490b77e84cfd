#pragma once
// Helpers shared by the compute tests: seeded pixel buffers and telemetry scopes.

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "pipeline.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::test {

// A record kind the registry treats as having no CPU executor while this lives, so the
// tests of the "no executor" paths do not depend on any row being unwired.
struct UnwiredOp {
    compute::registry::testing::ScopedUnwired scope{"Sharpness"};
    pipeline::PipelineOp op{pipeline::PipelineOp::Sharpness{}};
    [[nodiscard]] std::string name() const { return std::string(op.name()); }
};

// An 8-bit image of variant `v` (the four byte layouts) with seeded random samples.
inline raster::dynamic::DynamicImage random_image8(raster::dynamic::DynamicVariant v, std::uint32_t w,
                                                   std::uint32_t h, std::uint32_t seed = 1) {
    using namespace raster::buffer;
    std::mt19937 rng(seed);
    const std::size_t channels = raster::dynamic::layout(v).channels;
    std::vector<std::uint8_t> s(std::size_t{w} * h * channels);
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    switch (v) {
        case raster::dynamic::DynamicVariant::ImageLuma8: return *Luma8Buffer::from_raw(w, h, std::move(s));
        case raster::dynamic::DynamicVariant::ImageLumaA8: return *LumaA8Buffer::from_raw(w, h, std::move(s));
        case raster::dynamic::DynamicVariant::ImageRgb8: return *Rgb8Buffer::from_raw(w, h, std::move(s));
        case raster::dynamic::DynamicVariant::ImageRgba8: return *Rgba8Buffer::from_raw(w, h, std::move(s));
        default: throw std::invalid_argument("random_image8 makes only the four byte layouts");
    }
}

// Telemetry on for the scope, with every store empty at both ends.
struct TelemetryOn {
    TelemetryOn() {
        compute::set_pipeline_telemetry(false);
        compute::set_pipeline_telemetry(true);
    }
    ~TelemetryOn() { compute::set_pipeline_telemetry(false); }
    TelemetryOn(const TelemetryOn&) = delete;
    TelemetryOn& operator=(const TelemetryOn&) = delete;
};

}  // namespace zarvel::test
