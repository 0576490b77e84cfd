// Histograms of images: 256 counts per band, band after band, optionally restricted to the pixels
// where a mask is non-zero.

#include "ops/analysis.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "error.hpp"
#include "image/pending.hpp"

namespace zarvel::ops::analysis {

using raster::dynamic::DynamicVariant;

namespace {

// Counts pixel values into bins of 256 per band. The masked entry point fetches the pixels, checks
// the mask, and then picks a path by mode first and storage variant second: 32-bit samples are
// scaled between their extremes, 16-bit grey modes are counted byte by byte, and the rest is
// brought to 8 bits and counted band by band. The 32-bit paths read their samples through the
// little-endian helper here, which works on unaligned bytes and on any host.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= std::uint32_t{bytes[at + k]} << (8 * k);
    return v;
}

// Counts `bands` interleaved 8-bit bands of `stride` bytes per pixel where the mask allows.
void count_bands(std::span<const std::uint8_t> samples, std::size_t stride, std::size_t bands,
                 std::span<const std::uint8_t> mask, bool masked, std::vector<std::uint32_t>& bins) {
    const std::size_t pixels = samples.size() / stride;
    for (std::size_t p = 0; p < pixels; ++p) {
        // A pixel beyond the end of the mask counts as masked out.
        if (masked && (p >= mask.size() || mask[p] == 0)) continue;
        const std::uint8_t* px = samples.data() + p * stride;
        for (std::size_t b = 0; b < bands; ++b) ++bins[b * 256 + px[b]];
    }
}

}  // namespace

std::vector<std::uint32_t> histogram_f_zarvel(std::span<const std::uint8_t> samples) {
    std::vector<std::uint32_t> bins(256);
    const std::size_t n = samples.size() / 4;
    if (n == 0) return bins;
    // The range starts from the first sample. A NaN later on fails both comparisons and leaves the
    // range alone, while a NaN in first place stays in lo and hi and sends every sample to bin 0.
    float lo = std::bit_cast<float>(le32(samples, 0));
    float hi = lo;
    for (std::size_t i = 1; i < n; ++i) {
        const float v = std::bit_cast<float>(le32(samples, 4 * i));
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    // A constant image has no range to divide by, so all its counts stay zero.
    if (lo == hi) return bins;
    const float k = 255.0f / (hi - lo);
    for (std::size_t i = 0; i < n; ++i) {
        // With a range of 0 to 2, k is 127.5: a sample of 1 lands in bin 127 and a sample of 2 in
        // bin 255.
        const float h = std::floor(k * (std::bit_cast<float>(le32(samples, 4 * i)) - lo));
        std::size_t bin = 0;
        // The finite check must precede the cast, because converting NaN or infinity to an integer
        // is undefined; such samples go to bin 0.
        if (std::isfinite(h)) bin = static_cast<std::size_t>(std::clamp(h, 0.0f, 255.0f));
        ++bins[bin];
    }
    return bins;
}

std::vector<std::uint32_t> histogram_i_zarvel(std::span<const std::uint8_t> samples) {
    std::vector<std::uint32_t> bins(256);
    const std::size_t n = samples.size() / 4;
    if (n == 0) return bins;
    auto lo = static_cast<std::int32_t>(le32(samples, 0));
    std::int32_t hi = lo;
    for (std::size_t i = 1; i < n; ++i) {
        const auto v = static_cast<std::int32_t>(le32(samples, 4 * i));
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // As with floats, a constant image returns all zeros, which also keeps the divisor below from
    // being zero.
    if (lo == hi) return bins;
    // |x * 255| < 2^40 and max - min < 2^33: every step fits in 64 bits.
    const std::int64_t span = std::int64_t{hi} - lo;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t x = static_cast<std::int32_t>(le32(samples, 4 * i));
        // With lo = -10 and hi = 10, x = 0 gives 2550 / 20 = 127 and x = 10 gives 255. The
        // numerator is not negative, so the division rounds down, and only the maximum reaches bin
        // 255.
        const std::int64_t bin = (x * 255 - std::int64_t{lo} * 255) / span;
        ++bins[static_cast<std::size_t>(std::clamp<std::int64_t>(bin, 0, 255))];
    }
    return bins;
}

// A null mask means every pixel counts. The mask is checked before the image's mode is looked at,
// so a wrong size or mode is an error even for "I" and "F" images, whose counts ignore it.
Result<std::vector<std::uint32_t>> histogram_with_mask(const image::Image& image, const image::Image* mask) {
    const image::SharedDynamic px = ZV_TRY(image.materialized_shared());
    const std::string mode = image.mode_from_materialized(px->variant());

    std::vector<std::uint8_t> mask_bytes;
    if (mask != nullptr) {
        const image::SharedDynamic m = ZV_TRY(mask->materialized_shared());
        if (m->dimensions() != px->dimensions()) return std::unexpected(error::value_error("images do not match"));
        const std::string mask_mode = mask->mode_from_materialized(m->variant());
        if (mask_mode != "L" && mask_mode != "1") {
            return std::unexpected(error::value_error("bad transparency mask"));
        }
        // Either way the mask ends up as one byte per pixel in row order, which is how the loops
        // below index it.
        if (m->variant() == DynamicVariant::ImageLuma8) {
            const auto b = m->as_bytes();
            mask_bytes.assign(b.begin(), b.end());
        } else {
            mask_bytes = m->to_luma8().into_raw();
        }
    }
    const bool masked = mask != nullptr;

    // Decided by mode before the variant switch, since these bytes are 4-byte samples and not
    // 8-bit channels. An empty image has no minimum, so it is an error here, while other modes
    // return zero counts.
    if (mode == "F" || mode == "I") {
        if (px->width() == 0 || px->height() == 0) return std::unexpected(error::value_error("min/max not given"));
        return mode == "F" ? histogram_f_zarvel(px->as_bytes()) : histogram_i_zarvel(px->as_bytes());
    }

    std::vector<std::uint32_t> bins;
    if (px->variant() == DynamicVariant::ImageLuma16 && image::detail::is_i16_mode(mode)) {
        // Every byte of the row counts, read in the mode's byte order; a sample's
        // two bytes share its mask byte.
        bins.assign(256, 0);
        const auto samples = px->as<raster::buffer::Luma16Buffer>()->samples();
        const std::size_t w = px->width();
        const bool big = mode == "I;16B";
        for (std::size_t y = 0; y < px->height(); ++y) {
            for (std::size_t j = 0; j < 2 * w; ++j) {
                // No bounds check is needed, because the mask was found to have the image's
                // dimensions.
                if (masked && mask_bytes[y * w + j / 2] == 0) continue;
                const std::uint16_t s = samples[y * w + j / 2];
                const bool high = (j % 2 == 0) == big;
                // A sample of 0x1234 adds one to bin 0x12 and one to bin 0x34, so an unmasked
                // image yields two counts per pixel.
                ++bins[high ? s >> 8 : s & 0xFF];
            }
        }
        return bins;
    }

    std::vector<std::uint8_t> converted;
    std::span<const std::uint8_t> samples = px->as_bytes();
    std::size_t stride = px->channels();
    std::size_t bands = stride;
    switch (px->variant()) {
        case DynamicVariant::ImageLuma8:
        case DynamicVariant::ImageRgb8:
        case DynamicVariant::ImageRgba8: break;
        case DynamicVariant::ImageLumaA8:
            // A selected pixel (10, 200) adds to entries 10 and 266; without a mask it would add
            // to 10 and 456.
            if (masked) {
                // Under a mask the second band counts the first byte again, not the alpha.
                bins.assign(512, 0);
                for (std::size_t p = 0; p < samples.size() / 2; ++p) {
                    if (p >= mask_bytes.size() || mask_bytes[p] == 0) continue;
                    ++bins[samples[2 * p]];
                    ++bins[256 + samples[2 * p]];
                }
                return bins;
            }
            break;
        // Reached by 16-bit grey whose mode is outside the I;16 family. The channel count does not
        // change, so stride and bands stay as set.
        case DynamicVariant::ImageLuma16: converted = px->to_luma8().into_raw(); break;
        case DynamicVariant::ImageLumaA16: converted = px->to_luma_alpha8().into_raw(); break;
        case DynamicVariant::ImageRgb16: converted = px->to_rgb8().into_raw(); break;
        case DynamicVariant::ImageRgba16:
        case DynamicVariant::ImageRgb32F:
        case DynamicVariant::ImageRgba32F:
            // Three-channel float gains an alpha band here, so stride and bands must be set to 4
            // again and the result has 1024 counts.
            converted = px->to_rgba8().into_raw();
            stride = 4;
            bands = 4;
            break;
    }
    // The 8-bit variants leave converted empty and keep reading the image's own bytes, which px
    // holds alive. An empty image also stays on its own empty span.
    if (!converted.empty()) samples = converted;
    bins.assign(bands * 256, 0);
    count_bands(samples, stride, bands, mask_bytes, masked, bins);
    return bins;
}

}  // namespace zarvel::ops::analysis
