// The float lookup step of Image.point: an 8-bit single-band image mapped through a table of
// doubles into an "F" image.

#include "point_lookup.hpp"

#include <bit>
#include <cmath>
#include <limits>


namespace zarvel::_core {

namespace {

// double -> float as IEEE rounds it, without the undefined conversion of values
// outside the float range: they become infinities, NaN stays NaN.
float narrow_to_f32(double v) {
    constexpr double OVERFLOW_AT = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
    constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
    constexpr float INF_F = std::numeric_limits<float>::infinity();
    if (std::isnan(v)) return std::signbit(v) ? -NAN_F : NAN_F;
    if (std::fabs(v) >= OVERFLOW_AT) return v > 0 ? INF_F : -INF_F;
    return static_cast<float>(v);
}

}  // namespace

Status check_point_float_lookup(std::string_view mode, std::size_t bands, std::size_t table_size) {
    if (table_size != 256 * bands) {
        return std::unexpected(error::value_error("wrong number of lut entries"));
    }
    if (mode != "1" && mode != "L" && mode != "P") {
        return std::unexpected(error::value_error("point operation not supported for this mode"));
    }
    return {};
}

std::vector<std::uint8_t> point_float_lookup_bytes(std::span<const std::uint8_t> luma, std::span<const double> table) {
    float entries[256];
    for (std::size_t i = 0; i < 256; ++i) entries[i] = narrow_to_f32(table[i]);
    std::vector<std::uint8_t> out(luma.size() * 4);
    std::uint8_t* p = out.data();
    for (const std::uint8_t v : luma) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(entries[v]);
        p[0] = static_cast<std::uint8_t>(bits);
        p[1] = static_cast<std::uint8_t>(bits >> 8);
        p[2] = static_cast<std::uint8_t>(bits >> 16);
        p[3] = static_cast<std::uint8_t>(bits >> 24);
        p += 4;
    }
    return out;
}

Result<image::Image> point_float_lookup(const image::Image& image, std::span<const double> table) {
    const std::string mode = ZV_TRY(image.mode());
    const auto bands = ZV_TRY(image.getbands());
    ZV_TRY_VOID(check_point_float_lookup(mode, bands.size(), table.size()));
    const auto [width, height] = ZV_TRY(image.size());
    const image::SharedDynamic pixels = ZV_TRY(image.materialized_shared_for_ops());
    const auto luma = pixels->to_luma8();
    return image::Image::frombytes_with_data("F", width, height, point_float_lookup_bytes(luma.samples(), table));
}

}  // namespace zarvel::_core
