// The enhancers' shared pieces: mode check, contrast mean and table, grey base, degenerate images.

#include "ops/enhance.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include <immintrin.h>

#include "color/kernels.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/ops/luma_simd.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "ops/convert.hpp"
#include "pending_op.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::ops::enhance {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

constexpr std::uint8_t grey(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
    return raster::traits::primitive::luma8(r, g, b);
}

// The grey of a CMYK pixel's RGB equivalent.
constexpr std::uint8_t cmyk_grey(const std::uint8_t* p) noexcept {
    return grey(color::cmyk_band(p[0], p[3]), color::cmyk_band(p[1], p[3]), color::cmyk_band(p[2], p[3]));
}

// The mode name a buffer of `v` carries when `mode` is the default of its layout.
std::optional<std::string> explicit_name(std::string_view mode) {
    // These four names follow from the channel layout alone, so nothing is stored for them. RGBX
    // and CMYK share the four-channel layout with RGBA and would be read as RGBA if their name
    // were dropped.
    if (mode == "L" || mode == "LA" || mode == "RGB" || mode == "RGBA") return std::nullopt;
    return std::string(mode);
}

// From this many pixels the mean is summed over the pool.
constexpr std::size_t PARALLEL_PIXELS = 262'144;

// The sum of grey(r, g, b) over the RGB pixels in [p, end), four pixels a step (eight under
// AVX2). Lanes of 32 bits gain at most 255 a step: they are flushed well before they could wrap.
constexpr std::size_t FLUSH_STEPS = std::size_t{1} << 20;

// The cursor p is taken by reference and left at the first pixel not yet summed, so the caller can
// hand the rest to a narrower loop.
[[gnu::target("sse4.1")]] std::uint64_t grey_sum_sse41(const std::uint8_t*& p, const std::uint8_t* end) noexcept {
    std::uint64_t total = 0;
    // A step uses 12 bytes (four pixels) but loads 16, so the loop stops once fewer than 16
    // remain; testing for 12 would read past the end of the buffer.
    while (p + 16 <= end) {
        __m128i acc = _mm_setzero_si128();
        // At the limit a lane holds at most 2^20 * 255 = 267,386,880, far below 2^32.
        for (std::size_t steps = 0; steps < FLUSH_STEPS && p + 16 <= end; ++steps, p += 12) {
            acc = _mm_add_epi32(acc, compute::pool_cpu::ops::luma4_sse41<3>(
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        }
        alignas(16) std::uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
        total += std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    }
    return total;
}

[[gnu::target("avx2")]] std::uint64_t grey_sum_avx2(const std::uint8_t*& p, const std::uint8_t* end) noexcept {
    std::uint64_t total = 0;
    // The second load starts at p + 12 and reads 16 bytes, hence 28 readable bytes for a step that
    // advances by only 24.
    while (p + 28 <= end) {
        __m256i acc = _mm256_setzero_si256();
        for (std::size_t steps = 0; steps < FLUSH_STEPS && p + 28 <= end; ++steps, p += 24) {
            // Two overlapping loads, not one of 32 bytes: each 128-bit half then starts on a pixel
            // boundary and holds four whole pixels plus four spare bytes.
            const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12),
                                                  reinterpret_cast<const __m128i*>(p));
            acc = _mm256_add_epi32(acc, compute::pool_cpu::ops::luma8_avx2<3>(v));
        }
        alignas(32) std::uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
        for (const std::uint32_t l : lanes) total += l;
    }
    return total;
}

// Runs the widest loop first and lets each later one continue from where p was left. With 17
// pixels (51 bytes) and both instruction sets, AVX2 takes 8 and leaves 27 bytes, SSE4.1 takes 4
// and leaves 15, and the scalar loop takes the last 5. The range must hold whole pixels, since the
// scalar loop reads three bytes whenever p is below end. The SIMD kernels must give exactly the
// value of grey, or the mean would depend on the CPU.
std::uint64_t grey_sum(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    std::uint64_t total = 0;
    if (compute::cpu_features::has_avx2_fma()) total += grey_sum_avx2(p, end);
    if (compute::cpu_features::has_sse41()) total += grey_sum_sse41(p, end);
    for (; p < end; p += 3) total += grey(p[0], p[1], p[2]);
    return total;
}

// Rounds half up: a sum of 5 over 2 pixels is 2.5, plus 0.5 and truncated gives 3. An empty image
// has mean 0, which also keeps a 0/0 NaN out of the integer cast.
std::uint8_t mean_of(std::uint64_t sum, std::uint64_t count) noexcept {
    if (count == 0) return 0;
    const double m = std::trunc(static_cast<double>(sum) / static_cast<double>(count) + 0.5);
    return static_cast<std::uint8_t>(std::min(m, 255.0));
}

}  // namespace

// Refuses "1", "PA" and "P" and lets every other mode through. The flag changes only the wording
// for "P"; a failure to read the mode is passed on unchanged.
Status validate_mode(const image::Image& image, bool palette_message) {
    const Result<std::string> mode_r = image.mode();
    if (!mode_r) return std::unexpected(mode_r.error());
    const std::string& mode = *mode_r;
    if (mode == "1" || mode == "PA") return std::unexpected(error::value_error("image has wrong mode"));
    if (mode == "P") {
        return std::unexpected(
            error::value_error(palette_message ? "cannot filter palette images" : "image has wrong mode"));
    }
    return {};
}

// The grey counterpart of a single pixel. Fewer than three samples come back as they are, padded
// with zeros. CMYK puts the grey into K alone, inverted because K is ink: grey 200 becomes (0, 0,
// 0, 55). RGBX gets a fixed 255, while any other fourth sample is kept as alpha.
std::array<std::uint8_t, 4> color_pixel_base(std::span<const std::uint8_t> px,
                                             std::optional<std::string_view> mode) noexcept {
    std::array<std::uint8_t, 4> out{};
    std::copy_n(px.begin(), std::min<std::size_t>(px.size(), 4), out.begin());
    if (px.size() < 3) return out;
    if (mode == "CMYK" && px.size() >= 4) return {0, 0, 0, static_cast<std::uint8_t>(255 - cmyk_grey(px.data()))};
    const std::uint8_t l = grey(px[0], px[1], px[2]);
    if (mode == "RGBX") return {l, l, l, 255};
    return {l, l, l, px.size() >= 4 ? px[3] : std::uint8_t{0}};
}

// Gives the mean grey and the pixel contrast is scaled around, but only when the buffer layout and
// the mode name agree. A nullopt means the pair is not handled here, and contrast_degenerate then
// takes its slower road through an "L" conversion.
std::optional<ContrastBase> contrast_base(const DynamicImage& pixels, std::optional<std::string_view> mode) {
    ContrastBase base;
    const auto v = pixels.variant();
    bool cmyk = false;
    if (v == DynamicVariant::ImageLuma8 && (!mode || *mode == "L")) {
        base.band_count = 1;
    } else if (v == DynamicVariant::ImageLumaA8 && (!mode || *mode == "LA")) {
        base.band_count = 2;
        base.alpha_band = 1;
    } else if (v == DynamicVariant::ImageRgb8 && (!mode || *mode == "RGB")) {
        base.band_count = 3;
    } else if (v == DynamicVariant::ImageRgba8 && (!mode || *mode == "RGBA" || *mode == "RGBX" || *mode == "CMYK")) {
        base.band_count = 4;
        cmyk = mode == "CMYK";
        // The fourth byte of RGBX and CMYK is not alpha, so it gets a base value like the other
        // bands instead of being preserved.
        if (!mode || *mode == "RGBA") base.alpha_band = 3;
    } else {
        return std::nullopt;
    }
    const std::uint8_t* bytes = pixels.as_bytes().data();
    const std::size_t w = pixels.width(), h = pixels.height(), ch = base.band_count;
    // Integer sums: the split over rows cannot change the total.
    std::atomic<std::uint64_t> total{0};
    // Sums rows y0 up to but not including y1 into a local and touches the shared total once per
    // call, so threads do not contend for it on every pixel. Relaxed order is enough because only
    // the sum matters, not the order of the additions.
    const auto rows = [&](std::size_t y0, std::size_t y1) {
        std::uint64_t sum = 0;
        const std::uint8_t* p = bytes + y0 * w * ch;
        const std::uint8_t* const end = bytes + y1 * w * ch;
        if (ch <= 2) {
            // Only the first byte of each pixel counts, so the alpha of LA does not enter the
            // mean.
            for (; p < end; p += ch) sum += *p;
        } else if (cmyk) {
            for (; p < end; p += 4) sum += cmyk_grey(p);
        } else if (ch == 3) {
            sum = grey_sum(p, end);
        } else {
            // The fourth byte is skipped: a fully transparent RGBA pixel weighs as much as an
            // opaque one.
            for (; p < end; p += ch) sum += grey(p[0], p[1], p[2]);
        }
        total.fetch_add(sum, std::memory_order_relaxed);
    };
    // An empty image also comes through here; rows(0, 0) adds nothing and mean_of sees a count of
    // 0.
    if (w * h < PARALLEL_PIXELS) rows(0, h);
    else compute::pool_cpu::parallel_for(h, 16, rows);
    base.mean = mean_of(total.load(), w * h);
    const std::uint8_t m = base.mean;
    // For CMYK the mean goes into K as ink, so a mean of 100 gives (0, 0, 0, 155). The 255 in the
    // other case matters for RGBX; for RGBA that band is marked as alpha and the value is not
    // used.
    base.base_pixel = cmyk ? std::array<std::uint8_t, 4>{0, 0, 0, static_cast<std::uint8_t>(255 - m)}
                           : std::array<std::uint8_t, 4>{m, m, m, 255};
    return base;
}

// One 256-entry table per band, laid end to end, so sample i of band b is at b * 256 + i. Each
// entry is c + f * (i - c), truncated: with c = 100 and f = 1.5, sample 200 becomes 250. Factor 0
// gives the base everywhere and factor 1 the identity. The alpha band is the identity for any
// factor.
std::vector<std::uint8_t> contrast_lut(const ContrastBase& base, double factor) {
    const float f = static_cast<float>(factor);
    std::vector<std::uint8_t> lut(std::size_t{base.band_count} * 256);
    for (std::size_t b = 0; b < base.band_count; ++b) {
        const float c = base.base_pixel[b];
        for (int i = 0; i < 256; ++i) {
            lut[b * 256 + i] = base.alpha_band == b
                                   ? static_cast<std::uint8_t>(i)
                                   : raster::traits::primitive::saturate_cast<std::uint8_t>(
                                         std::trunc(std::fmaf(f, static_cast<float>(i) - c, c)));
        }
    }
    return lut;
}

// The image contrast fades to at factor 0: the mean grey everywhere, with the source's alpha kept.
// Layouts known to contrast_base are filled directly; everything else goes through "L" and back to
// the image's mode.
Result<image::Image> contrast_degenerate(const image::Image& image) {
    const Result<std::string> mode_r = image.mode();
    if (!mode_r) return std::unexpected(mode_r.error());
    const std::string& mode = *mode_r;
    const auto [w, h] = ZV_TRY(image.size());
    if (mode == "L" || mode == "LA" || mode == "RGB" || mode == "RGBA" || mode == "RGBX" || mode == "CMYK") {
        const image::SharedDynamic px = ZV_TRY(image.materialized_shared_for_ops());
        if (const auto base = contrast_base(*px, mode)) {
            const auto src = px->as_bytes();
            const std::size_t ch = px->channels();
            // Fills every band with the first base value, which is right for the colour bands (the
            // mean, or 0 for C, M and Y). The branches below then correct the alpha or fourth
            // band.
            std::vector<std::uint8_t> bytes(src.size(), base->base_pixel[0]);
            if (base->alpha_band) {
                for (std::size_t i = *base->alpha_band; i < bytes.size(); i += ch) bytes[i] = src[i];
            } else if (ch == 4) {
                for (std::size_t i = 3; i < bytes.size(); i += 4) bytes[i] = base->base_pixel[3];
            }
            DynamicImage out = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(
                px->width(), px->height(), std::move(bytes), ch, true));
            return image::Image::from_dynamic(std::move(out), explicit_name(mode));
        }
    }
    const image::Image l = ZV_TRY(ops::convert::convert(image, "L"));
    const image::SharedDynamic lpx = ZV_TRY(l.materialized_shared_for_ops());
    std::uint64_t sum = 0;
    for (const std::uint8_t b : lpx->as_bytes()) sum += b;
    // An "L" buffer has one byte per pixel, so its byte count serves as the pixel count.
    const std::uint32_t m = mean_of(sum, lpx->as_bytes().size());
    image::Image out;
    if (mode == "L") {
        out = ZV_TRY(image::Image::new_(w, h, "L", m));
    } else if (mode == "RGBX") {
        // The colour is packed with the first band in the lowest byte: a mean of 100 (0x64) gives
        // 0xFF646464, with the fourth band at 255.
        out = ZV_TRY(image::Image::new_(w, h, "RGBX", m | (m << 8) | (m << 16) | 0xFF000000u));
    } else if (mode == "RGBa") {
        return std::unexpected(error::value_error("conversion from L to RGBa not supported"));
    } else {
        const image::Image constant = ZV_TRY(image::Image::new_(w, h, "L", m));
        out = ZV_TRY(ops::convert::convert(constant, mode));
    }
    const auto bands = ZV_TRY(image.getbands());
    // The constant image knows nothing of the source's alpha, so that band is looked up by its
    // position and put back.
    if (const auto a = std::find(bands.begin(), bands.end(), "A"); a != bands.end()) {
        const image::Image alpha = ZV_TRY(image.getchannel(static_cast<std::uint32_t>(a - bands.begin())));
        ZV_TRY_VOID(out.putalpha_data(alpha));
    }
    // A conversion may still be a deferred record; loading here makes its errors surface from this
    // call.
    ZV_TRY_VOID(out.load());
    return out;
}

// The image colour saturation fades to at factor 0: each pixel's own grey, in the image's mode. An
// alpha band selects "LA" as the grey step so that alpha travels through the conversion; an image
// already in its grey mode is simply copied.
Result<image::Image> color_degenerate(const image::Image& image) {
    const Result<std::string> mode_r = image.mode();
    if (!mode_r) return std::unexpected(mode_r.error());
    const std::string& mode = *mode_r;
    const auto bands = ZV_TRY(image.getbands());
    const std::string grey_mode = std::find(bands.begin(), bands.end(), "A") != bands.end() ? "LA" : "L";
    if (mode == grey_mode) return image.copy();
    if (mode == "RGBA") {
        image::Image out = image.push_op(pipeline::PipelineOp::ColorSaturation{0.0});
        ZV_TRY_VOID(out.load());
        return out;
    }
    const image::Image g = ZV_TRY(ops::convert::convert(image, grey_mode));
    if (mode == "RGBa") return std::unexpected(error::value_error("conversion from L to RGBa not supported"));
    if (mode == "RGBX") {
        const image::SharedDynamic px = ZV_TRY(g.materialized_shared_for_ops());
        const auto src = px->as_bytes();
        const std::size_t ch = px->channels();
        // The source size divided by its channels is the pixel count, so 6 grey bytes become 24
        // bytes of RGBX.
        std::vector<std::uint8_t> bytes(src.size() / ch * 4);
        for (std::size_t i = 0, o = 0; o < bytes.size(); i += ch, o += 4) {
            bytes[o] = bytes[o + 1] = bytes[o + 2] = src[i];
            bytes[o + 3] = 255;
        }
        DynamicImage out = ZV_TRY(
            raster::image_utils::raw_bytes_to_image_with_empty(px->width(), px->height(), std::move(bytes), 4, true));
        return image::Image::from_dynamic(std::move(out), std::string("RGBX"));
    }
    image::Image out = ZV_TRY(ops::convert::convert(g, mode));
    ZV_TRY_VOID(out.load());
    return out;
}

}  // namespace zarvel::ops::enhance
