#pragma once
// Helpers shared by the compute tests: seeded pixel buffers and telemetry scopes.

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compute/registry.hpp"
#include "compute/telemetry.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::test {

// A record kind the registry treats as having no CPU executor while this lives, so the
// tests of the "no executor" paths do not depend on any row being unwired.
struct UnwiredOp {
    compute::registry::testing::ScopedUnwired scope{"Sharpness"};
    pipeline::PipelineOp op{pipeline::PipelineOp::Sharpness{}};
    [[nodiscard]] std::string name() const { return std::string(op.name()); }
};
// While alive, DrawPoint has a CPU executor and no SIMD adapter.
struct NoSimdDrawPoint {
    compute::registry::testing::ScopedUnwired scope{"DrawPoint", compute::registry::testing::Side::Simd};
};

// An 8-bit image of `channels` bands over samples `s`, which must hold w x h x channels bytes.
inline raster::dynamic::DynamicImage image8(std::uint32_t w, std::uint32_t h, std::size_t channels,
                                            std::vector<std::uint8_t> s) {
    using namespace raster::buffer;
    std::optional<raster::dynamic::DynamicImage> out;
    switch (channels) {
        case 1: out = Luma8Buffer::from_raw(w, h, std::move(s)); break;
        case 2: out = LumaA8Buffer::from_raw(w, h, std::move(s)); break;
        case 3: out = Rgb8Buffer::from_raw(w, h, std::move(s)); break;
        case 4: out = Rgba8Buffer::from_raw(w, h, std::move(s)); break;
        default: throw std::invalid_argument("image8 makes one to four bands");
    }
    if (!out) throw std::invalid_argument("image8: the samples do not fill the image");
    return std::move(*out);
}

inline std::vector<std::uint8_t> bytes_of(const raster::dynamic::DynamicImage& im) {
    return std::vector<std::uint8_t>(im.as_bytes().begin(), im.as_bytes().end());
}

// n seeded random bytes.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

// An 8-bit image of variant `v` (the four byte layouts) with seeded random samples.
inline raster::dynamic::DynamicImage random_image8(raster::dynamic::DynamicVariant v, std::uint32_t w,
                                                   std::uint32_t h, std::uint32_t seed = 1) {
    if (raster::dynamic::layout(v).sample_bytes != 1)
        throw std::invalid_argument("random_image8 makes only the four byte layouts");
    const std::size_t channels = raster::dynamic::layout(v).channels;
    return image8(w, h, channels, random_bytes(std::size_t{w} * h * channels, seed));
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
