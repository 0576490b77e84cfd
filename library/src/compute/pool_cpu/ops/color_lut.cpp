// The 3D colour-table executor.

#include "compute/pool_cpu/ops/color_lut.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "checked_dims.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using pipeline::PixelMode;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// Fraction bits of a table coordinate: an 8-bit sample times its axis scale holds the cell index
// above bit 18 and the position inside that cell below it.
constexpr std::uint32_t SCALE_BITS = 18;
// Fraction bits of an interpolation weight. The shift by 3 and the 0x7fff mask in lookup are
// written out by hand for 18 and 15 bits, so they have to change together with these constants.
constexpr std::uint32_t SHIFT_BITS = 15;

// A weight of 0 returns x exactly, and 16384 is the midpoint: 0 and 16320 give 8160. The right
// shift rounds negative values down rather than toward zero.
inline std::int32_t lerp(std::int32_t x, std::int32_t y, std::int32_t s) noexcept {
    // Both products fit 32 bits: |x|, |y| <= 32768 and the weights sum to 32768.
    return (x * ((1 << SHIFT_BITS) - s) + y * s) >> SHIFT_BITS;
}

// Goes by the record's source mode, not by the storage. After a three-channel table a listed mode
// gets 255 in the alpha slot, LA and PA included; other modes keep the alpha that was read.
bool alpha_is_opaque(PixelMode m) noexcept {
    switch (m) {
        case PixelMode::L:
        case PixelMode::LA:
        case PixelMode::RGB:
        case PixelMode::P:
        case PixelMode::PA:
        case PixelMode::One:
        case PixelMode::YCbCr:
        case PixelMode::HSV: return true;
        default: return false;
    }
}

// Built once by op_color3dlut and then read without locks by the row workers, so it must not
// change while rows run.
struct Plan {
    // Red varies fastest: the entry for (r, g, b) starts at ((b * size2 + g) * size1 + r) *
    // channels.
    std::vector<std::int16_t> table;
    std::uint32_t scale[3];
    std::size_t size1, size2, channels;
    bool opaque;
};

// Maps one packed pixel's r, g, b through the table into out[0 .. channels).
template <std::size_t CH>
inline void lookup(const Plan& p, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint8_t* out) noexcept {
    // The products fit 32 bits for the accepted sizes: at size 65 the scale is 65793, and 255 *
    // 65793 = 16777215.
    const std::uint32_t u1 = r * p.scale[0], u2 = g * p.scale[1], u3 = b * p.scale[2];
    const std::size_t i1 = u1 >> SCALE_BITS, i2 = u2 >> SCALE_BITS, i3 = u3 >> SCALE_BITS;
    const auto s1 = static_cast<std::int32_t>((u1 >> 3) & 0x7fff);
    const auto s2 = static_cast<std::int32_t>((u2 >> 3) & 0x7fff);
    const auto s3 = static_cast<std::int32_t>((u3 >> 3) & 0x7fff);
    const std::size_t d1 = CH, d2 = p.size1 * CH, d3 = p.size2 * p.size1 * CH;
    // Points at the low corner of the cell. The loop also reads one step further along each axis,
    // which relies on every index being at most its axis size minus 2.
    const std::int16_t* t = p.table.data() + i3 * d3 + i2 * d2 + i1 * d1;
    for (std::size_t c = 0; c < CH; ++c) {
        const std::int16_t* q = t + c;
        const std::int32_t e00 = lerp(q[0], q[d1], s1);
        const std::int32_t e10 = lerp(q[d2], q[d2 + d1], s1);
        const std::int32_t e01 = lerp(q[d3], q[d3 + d1], s1);
        const std::int32_t e11 = lerp(q[d3 + d2], q[d3 + d2 + d1], s1);
        // Red is interpolated first, then green, then blue. Each round drops fraction bits, so
        // another order could change the low bit of the result.
        const std::int32_t v = lerp(lerp(e00, e10, s2), lerp(e01, e11, s2), s3);
        // Adding 32 rounds away the 6 fraction bits: 16320 becomes 16352 >> 6 = 255. The clamp
        // catches table values outside 0 to 1.
        out[c] = static_cast<std::uint8_t>(std::clamp((v + 32) >> 6, 0, 255));
    }
}

template <std::size_t CH>
void lookup_pixel(const Plan& p, const std::uint8_t rgba[4], std::uint8_t* out) noexcept {
    lookup<CH>(p, rgba[0], rgba[1], rgba[2], out);
    if constexpr (CH == 3) out[3] = p.opaque ? 255 : rgba[3];
}

// One row of an 8-bit storage read directly: the packed pixel of each layout.
template <std::size_t CH>
void byte_row(const Plan& p, const std::uint8_t* src, std::size_t bands, std::size_t width, std::uint8_t* dst) {
    std::uint8_t px[4];
    for (std::size_t x = 0; x < width; ++x, src += bands, dst += 4) {
        // Grey is spread over the three inputs of the table, and layouts without a fourth value
        // read as alpha 255.
        switch (bands) {
            case 1: px[0] = px[1] = px[2] = src[0]; px[3] = 255; break;
            case 2: px[0] = px[1] = px[2] = src[0]; px[3] = src[1]; break;
            case 3: px[0] = src[0]; px[1] = src[1]; px[2] = src[2]; px[3] = 255; break;
            default: px[0] = src[0]; px[1] = src[1]; px[2] = src[2]; px[3] = src[3]; break;
        }
        lookup_pixel<CH>(p, px, dst);
    }
}

template <std::size_t CH>
Status run_lut_rows(const Plan& p, const DynamicImage& image, std::span<std::uint8_t> out, bool general) {
    const std::size_t w = image.width(), h = image.height();
    const auto v = image.variant();
    const bool bytes = !general && raster::dynamic::is_byte_layout(v);
    const std::span<const std::uint8_t> src = bytes ? image.as_bytes() : std::span<const std::uint8_t>{};
    const std::size_t bands = image.channels();
    // Atomic because several workers may report a failed read. The return ends that worker's range
    // alone; the flag is tested once the rows are finished.
    std::atomic<bool> failed{false};
    const auto body = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            std::uint8_t* dst = out.data() + y * w * 4;
            if (bytes) {
                byte_row<CH>(p, src.data() + y * w * bands, bands, w, dst);
                continue;
            }
            for (std::size_t x = 0; x < w; ++x) {
                const auto px = image.get_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                if (!px) {
                    failed.store(true);
                    return;
                }
                lookup_pixel<CH>(p, px->channels.data(), dst + x * 4);
            }
        }
    };
    // byte_row walks raw pointers without bounds checks, so the length is checked before a row
    // starts.
    if (bytes && src.size() < w * h * bands) {
        return std::unexpected(error::internal_error("color3dlut source size mismatch"));
    }
    if (std::uint64_t{w} * h < POINT_OP_PARALLEL_PIXELS) body(0, h);
    else parallel_for(h, 1, body);
    if (failed.load()) return std::unexpected(error::internal_error("color3dlut could not read a source pixel"));
    return {};
}

}  // namespace

std::int16_t color3dlut_quantise(double t) noexcept {
    const float f = static_cast<float>(t);
    const float x = f * 16320.0f;
    // Saturates before the rounding step: 1.0 is stored as 16320 and 2.0 as 32640, while 2.1 would
    // be 34272 and is held at 32767.
    if (x >= 32766.5f) return 32767;
    if (x <= -32767.5f) return -32768;
    const float r = f < 0.0f ? x - 0.5f : x + 0.5f;
    // NaN lands here too; it becomes 0 rather than an undefined conversion.
    if (!(r == r)) return 0;
    return static_cast<std::int16_t>(std::clamp(std::trunc(r), -32768.0f, 32767.0f));
}

// Truncation keeps 255 * scale just under (size - 1) << 18 for sizes 2 to 65, so sample 255 falls
// at the end of the last cell and not in one past it. At size 65 that is 16777215 >> 18 = 63,
// whose upper neighbour is the last entry, 64. At size 2 the scale is 1028.
std::uint32_t color3dlut_scale(std::uint32_t size) noexcept {
    return static_cast<std::uint32_t>(static_cast<double>(size - 1) / 255.0 * double(1u << SCALE_BITS));
}

Result<DynamicImage> op_color3dlut(const DynamicImage& image, const pipeline::PipelineOp::Color3DLut& lut,
                                   bool force_general) {
    const auto [s1, s2, s3] = lut.size;
    // Interpolation needs two entries along each axis, hence the lower limit of 2.
    const auto in_range = [](std::uint32_t s) { return s >= 2 && s <= 65; };
    if (!in_range(s1) || !in_range(s2) || !in_range(s3) || (lut.channels != 3 && lut.channels != 4)) {
        return std::unexpected(error::internal_error("validated color3dlut sizes or channels out of range"));
    }
    const std::size_t expected = std::size_t{s1} * s2 * s3 * lut.channels;
    if (!lut.table || lut.table->size() != expected) {
        return std::unexpected(error::internal_error(
            "color3dlut table has " + std::to_string(lut.table ? lut.table->size() : 0) + " values, need " +
            std::to_string(expected)));
    }
    if (lut.target_mode != PixelMode::RGB && lut.target_mode != PixelMode::RGBA && lut.target_mode != PixelMode::CMYK) {
        return std::unexpected(error::internal_error("validated color3dlut target mode was not RGB, RGBA, or CMYK"));
    }
    Plan plan;
    plan.table.resize(expected);
    std::transform(lut.table->begin(), lut.table->end(), plan.table.begin(), color3dlut_quantise);
    plan.scale[0] = color3dlut_scale(s1);
    plan.scale[1] = color3dlut_scale(s2);
    plan.scale[2] = color3dlut_scale(s3);
    plan.size1 = s1;
    plan.size2 = s2;
    plan.channels = lut.channels;
    plan.opaque = alpha_is_opaque(lut.source_mode);

    const auto [w, h] = image.dimensions();
    const std::uint64_t pixels = std::uint64_t{w} * h;
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    // Rows are written in four-byte slots whatever the target, so a three-channel target is packed
    // afterwards.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(pixels) * 4, 0);
    record_pipeline_allocation(out.size());
    if (out.size() < pixels * 4) return std::unexpected(error::internal_error("color3dlut output size mismatch"));
    ZV_TRY_VOID(plan.channels == 3 ? run_lut_rows<3>(plan, image, out, force_general)
                              : run_lut_rows<4>(plan, image, out, force_general));
    if (lut.target_mode == PixelMode::RGB) {
        // Drop byte 3 of every slot in place.
        for (std::size_t i = 0; i < pixels; ++i) {
            // Going upward is what makes this work in place: slot i is written at 3 * i, which is
            // at or before its own source bytes and ahead of no byte still to be read.
            out[3 * i] = out[4 * i];
            out[3 * i + 1] = out[4 * i + 1];
            out[3 * i + 2] = out[4 * i + 2];
        }
        out.resize(static_cast<std::size_t>(pixels) * 3);
        return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), 3, true);
    }
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), 4, true);
}

Result<DynamicImage> cpu_execute_color_3dlut(const DynamicImage& image, const pipeline::PipelineOp& op,
                                             std::optional<std::string_view>) {
    const auto* r = ZV_TRY(expect_record<pipeline::PipelineOp::Color3DLut>(op, "Color3DLut"));
    return op_color3dlut(image, *r);
}

}  // namespace zarvel::compute::pool_cpu::ops
