// Colour-layout kernels: "I"/"F" samples, CMYK, grey, HSV and YCbCr to bytes and RGB.

#include "color/kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include <immintrin.h>

#include "checked_dims.hpp"
#include "compute/cpu_features.hpp"
#include "compute/prefetch.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "raster/traits/primitive.hpp"
#include "once_cell.hpp"

namespace zarvel::color {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace rb = raster::buffer;
using raster::traits::primitive::saturate_cast;

// Rows split over the pool from this many pixels on.
constexpr std::uint64_t PARALLEL_PIXELS = 262'144;

// The four-byte samples of an image: its own bytes when stored as Rgba8, else a converted copy.
std::span<const std::uint8_t> rgba_bytes(const DynamicImage& image, std::vector<std::uint8_t>& scratch) {
    // Borrows from the image here and from scratch on the other path, so the image and the
    // caller's scratch vector must both outlive the returned span.
    if (image.variant() == DynamicVariant::ImageRgba8) return image.as_bytes();
    scratch = image.to_rgba8().into_raw();
    return scratch;
}

// Copying through memcpy avoids an unaligned or type-punned read. The bytes 00 00 80 3F come back
// as 0x3F800000, which an "F" kernel bit-casts to 1.0f and an "I" kernel casts to a signed
// integer.
std::uint32_t load_u32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // little-endian host
}

// A zeroed buffer of the image's size; `put(out, pixel, sample)` fills the first
// min(samples, pixels) pixels from the four-byte samples.
template <class Out, class Put>
DynamicImage map_samples(const DynamicImage& image, Put put) {
    // Declared before src because src may point into it for the whole loop.
    std::vector<std::uint8_t> scratch;
    const auto src = rgba_bytes(image, scratch);
    // Same pixel count as the input, which already passed the guard.
    Out out = *Out::new_(image.width(), image.height());
    auto dst = out.inner_pixels_mut();
    // The smaller of the two counts bounds both reads and writes. Pixels past it keep the zeros
    // the buffer was created with.
    const std::size_t n = std::min(src.size() / 4, dst.size() / Out::CHANNELS);
    for (std::size_t i = 0; i < n; ++i) put(dst.data() + i * Out::CHANNELS, load_u32(src.data() + 4 * i));
    return DynamicImage(std::move(out));
}

// The size guard of the CMYK kernels, then the exact-length check.
Result<std::span<const std::uint8_t>> cmyk_source(const DynamicImage& image, std::vector<std::uint8_t>& scratch) {
    // An empty image converts to an empty one.
    const std::uint64_t pixels = std::uint64_t{image.width()} * image.height();
    // The product is taken in 64 bits and tested before rgba_bytes, so an oversized image is
    // refused before a converted copy is allocated.
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    const auto src = rgba_bytes(image, scratch);
    // Callers index four bytes for w * h pixels without further checks, so a source that is too
    // short or too long must stop here.
    if (src.size() != std::uint64_t{image.width()} * image.height() * 4)
        return std::unexpected(error::internal_error("CMYK binary conversion source buffer mismatch"));
    return src;
}

// The weights add up to 1000, so the quotient cannot exceed 255 and the narrowing cast loses
// nothing. The division drops the fraction: bands 10, 20, 30 give 18150 / 1000 = 18.
std::uint8_t cmyk_grey_truncate(const std::uint8_t* p) noexcept {
    const std::uint32_t r = cmyk_band(p[0], p[3]), g = cmyk_band(p[1], p[3]), b = cmyk_band(p[2], p[3]);
    return static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b) / 1000);
}

// Rows of one output byte per pixel, over the pool from PARALLEL_PIXELS on.
template <class F>
void for_rows(std::uint32_t width, std::uint32_t height, bool parallel, F row) {
    // Handles the half-open row range y0 to y1. Ranges may run on different threads, so the row
    // callback must write only to its own row.
    const auto run = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) row(y);
    };
    if (!parallel || std::uint64_t{width} * height < PARALLEL_PIXELS) run(0, height);
    else compute::pool_cpu::parallel_for(height, 1, run);
}

// Four pixels of S bytes from p as 32-bit grey sums before the shift: R and B against
// their weights in one multiply-add, G twice against half its weight in another.
template <std::size_t S>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i grey_sums(const std::uint8_t* lo, const std::uint8_t* hi,
                                                                     __m256i add) noexcept {
    // A shuffle index with its top bit set yields a zero byte. Placing one after each picked byte
    // widens the sample to an unsigned 16-bit value.
    constexpr char Z = static_cast<char>(0x80);
    // The shuffle works within 128-bit lanes, so the same sixteen indices are given twice. Each
    // 32-bit slot receives R in its low half and B in its high half.
    const __m256i rb_pick = _mm256_setr_epi8(0, Z, 2, Z, S, Z, S + 2, Z, 2 * S, Z, 2 * S + 2, Z, 3 * S, Z, 3 * S + 2, Z,
                                             0, Z, 2, Z, S, Z, S + 2, Z, 2 * S, Z, 2 * S + 2, Z, 3 * S, Z, 3 * S + 2, Z);
    const __m256i gg_pick = _mm256_setr_epi8(1, Z, 1, Z, S + 1, Z, S + 1, Z, 2 * S + 1, Z, 2 * S + 1, Z, 3 * S + 1, Z,
                                             3 * S + 1, Z, 1, Z, 1, Z, S + 1, Z, S + 1, Z, 2 * S + 1, Z, 2 * S + 1, Z,
                                             3 * S + 1, Z, 3 * S + 1, Z);
    // The lo pointer fills the lower lane and hi the upper one. Both loads read 16 bytes even when
    // S is 3 and only 12 of them are used, so the caller must leave room for the extra 4.
    const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(hi), reinterpret_cast<const __m128i*>(lo));
    // Low half 19595 meets R, high half 7471 meets B, and the multiply-add leaves their sum in one
    // 32-bit slot.
    const __m256i rb = _mm256_madd_epi16(_mm256_shuffle_epi8(v, rb_pick), _mm256_set1_epi32((7471 << 16) | 19595));
    // The multiply-add takes signed 16-bit factors, and the full green weight 38470 is above
    // 32767. Two products with 19235 give the same total.
    const __m256i gg = _mm256_madd_epi16(_mm256_shuffle_epi8(v, gg_pick), _mm256_set1_epi32((19235 << 16) | 19235));
    // The weights sum to 65536, so the shift by 16 divides by that total. Pure green 255 gives
    // 9809850, which becomes 149 with add 0 and 150 with add 0x8000. White gives exactly 255
    // either way, so the later packs do not saturate.
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(rb, gg), add), 16);
}

// grey_of over whole blocks of 16 pixels; returns the pixels done. Reads stay inside
// `count` pixels of S bytes (the 16-byte loads of 3-byte pixels stop two pixels early).
template <std::size_t S>
[[gnu::target("avx2")]] std::size_t grey_pixels_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t count,
                                                     std::uint32_t add) noexcept {
    const __m256i a = _mm256_set1_epi32(static_cast<int>(add));
    // The last load of a 3-byte block starts at byte 36 and ends at byte 52, past the 48 bytes of
    // 16 pixels. Seventeen pixels cover only 51 bytes, so 18 must remain. With 4-byte pixels the
    // last load ends exactly at byte 64.
    constexpr std::size_t SLACK = S == 3 ? 2 : 0;
    std::size_t x = 0;
    for (; x + 16 + SLACK <= count; x += 16) {
        const std::uint8_t* p = src + x * S;
        compute::prefetch_ahead(p);
        // Lanes hold pixels 0-3 and 8-11, then 4-7 and 12-15, so the packs come out in order.
        const __m256i g0 = grey_sums<S>(p, p + 8 * S, a);
        const __m256i g1 = grey_sums<S>(p + 4 * S, p + 12 * S, a);
        // Packing is per lane as well: g0 and g1 combine to pixels 0-7 in the lower lane and 8-15
        // in the upper one.
        const __m256i words = _mm256_packus_epi32(g0, g1);
        // The second pack repeats its eight bytes inside each lane, so the wanted halves are
        // quadwords 0 and 2. The permute brings them together in the low 128 bits.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0b1000);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm256_castsi256_si128(bytes));
    }
    // The caller has to finish the pixels from x to count, and this may be all of them when count
    // is small.
    return x;
}

}  // namespace

// Splits the run into blocks that can be computed independently, vector code first and the scalar
// loop for what is left. Which of the two handles a pixel depends on the CPU and the block bounds,
// so both must produce the same byte, and a change of weights has to be made in both.
void grey_pixels(const std::uint8_t* src, std::size_t stride, std::uint8_t* dst, std::size_t count, std::uint32_t add) {
    constexpr std::size_t BLOCK = 16'384;
    const bool wide = (stride == 3 || stride == 4) && compute::cpu_features::has_avx2_fma();
    const auto run = [&](std::size_t b0, std::size_t b1) {
        // The last block is usually partial, so its end is clipped to count.
        const std::size_t end = std::min(b1 * BLOCK, count);
        std::size_t i = b0 * BLOCK;
        if (wide && end > i) {
            i += stride == 3 ? grey_pixels_avx2<3>(src + 3 * i, dst + i, end - i, add)
                             : grey_pixels_avx2<4>(src + 4 * i, dst + i, end - i, add);
        }
        // Covers the tail of the vector path and whole blocks when wide is false. A full block of
        // 16384 three-byte pixels stops the vector loop at 16368 and leaves 16 here.
        for (; i < end; ++i) dst[i] = grey_of(src[stride * i], src[stride * i + 1], src[stride * i + 2], add);
    };
    // Rounds up so a partial block is counted: 20000 pixels make 2 blocks, and a count of 0 makes
    // none.
    const std::size_t blocks = (count + BLOCK - 1) / BLOCK;
    if (count < PARALLEL_PIXELS) run(0, blocks);
    else compute::pool_cpu::parallel_for(blocks, 1, run);
}

// ---------------------------------------------------------------------------------------------
// "I" and "F"

std::int32_t f_to_i_sample(float v) noexcept { return saturate_cast<std::int32_t>(v); }

std::uint8_t f_to_byte(float v) noexcept {
    // The test is negated because NaN fails every ordering comparison; written as v <= 0 it would
    // let NaN reach the cast, which is undefined for it.
    if (!(v > 0.0f)) return 0;  // NaN and negatives
    if (v > 255.0f) return 255;
    // Only values above 0 and up to 255 arrive here, so the cast is defined. It drops the
    // fraction: 254.9 becomes 254.
    return static_cast<std::uint8_t>(v);
}

std::uint8_t i_to_byte(std::int32_t v) noexcept { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

DynamicImage f_to_i(const DynamicImage& image) {
    // The Rgba8 buffer serves only as a container of four bytes per pixel; the result holds 32-bit
    // integers, not colours.
    return map_samples<rb::Rgba8Buffer>(image, [](std::uint8_t* d, std::uint32_t s) {
        const auto v = static_cast<std::uint32_t>(f_to_i_sample(std::bit_cast<float>(s)));
        std::memcpy(d, &v, 4);
    });
}

DynamicImage i_to_f(const DynamicImage& image) {
    return map_samples<rb::Rgba8Buffer>(image, [](std::uint8_t* d, std::uint32_t s) {
        // A float has 24 significant bits, so large integers lose their low bits: 16777217 becomes
        // 16777216. Converting to "F" and back is therefore not exact for such samples.
        const auto v = std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(s)));
        std::memcpy(d, &v, 4);
    });
}

DynamicImage f_to_rgb(const DynamicImage& image) {
    return map_samples<rb::Rgb8Buffer>(image, [](std::uint8_t* d, std::uint32_t s) {
        d[0] = d[1] = d[2] = f_to_byte(std::bit_cast<float>(s));
    });
}

DynamicImage i_to_rgb(const DynamicImage& image) {
    return map_samples<rb::Rgb8Buffer>(image, [](std::uint8_t* d, std::uint32_t s) {
        // Samples are clamped, not scaled: 300 becomes 255 and -5 becomes 0.
        d[0] = d[1] = d[2] = i_to_byte(static_cast<std::int32_t>(s));
    });
}

DynamicImage f_to_l(const DynamicImage& image) {
    return map_samples<rb::Luma8Buffer>(image, [](std::uint8_t* d, std::uint32_t s) {
        d[0] = f_to_byte(std::bit_cast<float>(s));
    });
}

DynamicImage i_to_l(const DynamicImage& image) {
    return map_samples<rb::Luma8Buffer>(image, [](std::uint8_t* d, std::uint32_t s) {
        d[0] = i_to_byte(static_cast<std::int32_t>(s));
    });
}

// ---------------------------------------------------------------------------------------------
// CMYK

Result<DynamicImage> cmyk_to_grayscale_truncate(const DynamicImage& image) {
    std::vector<std::uint8_t> scratch;
    const auto src = ZV_TRY(cmyk_source(image, scratch));
    const std::uint32_t w = image.width(), h = image.height();
    std::vector<std::uint8_t> out(std::size_t{w} * h);
    compute::record_pipeline_allocation(out.size());
    // The length check in cmyk_source guarantees four source bytes for each output byte, so the
    // index needs no test here.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = cmyk_grey_truncate(src.data() + 4 * i);
    return DynamicImage(std::move(*rb::Luma8Buffer::from_raw(w, h, std::move(out))));
}

Result<DynamicImage> cmyk_to_binary_truncate(const DynamicImage& image) {
    std::vector<std::uint8_t> scratch;
    const auto src = ZV_TRY(cmyk_source(image, scratch));
    const std::uint32_t w = image.width(), h = image.height();
    std::vector<std::uint8_t> out(std::size_t{w} * h);
    compute::record_pipeline_allocation(out.size());
    // Each row fills its own w bytes of out, which lets rows run concurrently without locking. A
    // grey of 127 turns to 0 and 128 to 255.
    for_rows(w, h, true, [&](std::size_t y) {
        for (std::size_t x = 0, i = y * w; x < w; ++x, ++i)
            out[i] = cmyk_grey_truncate(src.data() + 4 * i) >= 128 ? 255 : 0;
    });
    return DynamicImage(std::move(*rb::Luma8Buffer::from_raw(w, h, std::move(out))));
}

DynamicImage cmyk_to_rgb(const DynamicImage& image) {
    std::vector<std::uint8_t> scratch;
    const auto src = rgba_bytes(image, scratch);
    const std::uint32_t w = image.width(), h = image.height();
    rb::Rgb8Buffer out = *rb::Rgb8Buffer::new_(w, h);
    auto dst = out.inner_pixels_mut();
    // This kernel has no exact-length check, so the pixel count is limited to what both buffers
    // hold.
    const std::size_t pixels = std::min(src.size() / 4, dst.size() / 3);
    for_rows(w, h, true, [&](std::size_t y) {
        // Clips the row at that limit. For a row lying wholly beyond it, end is below the start
        // index and the loop does not run, leaving zeros.
        const std::size_t end = std::min<std::size_t>((y + 1) * w, pixels);
        for (std::size_t i = y * w; i < end; ++i) {
            const std::uint8_t* p = src.data() + 4 * i;
            dst[3 * i] = cmyk_band(p[0], p[3]);
            dst[3 * i + 1] = cmyk_band(p[1], p[3]);
            dst[3 * i + 2] = cmyk_band(p[2], p[3]);
        }
    });
    return DynamicImage(std::move(out));
}

rb::Rgba8Buffer rgb_to_cmyk_inverse(const rb::Rgb8Buffer& rgb) {
    const auto src = rgb.samples();
    // The vector starts zeroed and the loop skips the fourth byte, so K stays 0. Red 255, 0, 0
    // becomes 0, 255, 255, 0.
    std::vector<std::uint8_t> out(src.size() / 3 * 4);
    for (std::size_t i = 0, o = 0; o < out.size(); i += 3, o += 4) {
        out[o] = static_cast<std::uint8_t>(255 - src[i]);
        out[o + 1] = static_cast<std::uint8_t>(255 - src[i + 1]);
        out[o + 2] = static_cast<std::uint8_t>(255 - src[i + 2]);
    }
    return std::move(*rb::Rgba8Buffer::from_raw(rgb.width(), rgb.height(), std::move(out)));
}

// ---------------------------------------------------------------------------------------------
// Grey

namespace {

// pixel_count grey bytes of pixels of `stride` bytes, each written once, in pieces over the
// pool; pixels the source does not reach are 0.
std::vector<std::uint8_t> grey_bytes(std::span<const std::uint8_t> src, std::size_t stride, std::size_t pixel_count,
                                     std::uint32_t add) {
    compute::record_pipeline_allocation(pixel_count);
    const std::size_t n = std::min(pixel_count, src.size() / stride);
    return compute::pool_cpu::huge_written_bytes(pixel_count, 1,
                                                  [&](std::uint8_t* piece, std::size_t off, std::size_t len) {
                                                      // Testing off < n first keeps the unsigned n - off
                                                      // from wrapping for pieces wholly past the source.
                                                      // With n = 7, a piece at offset 4 of length 6 gets 3
                                                      // computed bytes and 3 zeros.
                                                      const std::size_t have = off < n ? std::min(len, n - off) : 0;
                                                      if (have) grey_pixels(src.data() + stride * off, stride, piece, have, add);
                                                      std::memset(piece + have, 0, len - have);
                                                  });
}

}  // namespace

std::vector<std::uint8_t> grayscale_rgb_bytes(std::span<const std::uint8_t> rgb, std::size_t pixel_count,
                                              std::uint32_t add) {
    return grey_bytes(rgb, 3, pixel_count, add);
}

Result<rb::Luma8Buffer> vek_grayscale_inner(const DynamicImage& image, bool rounding) {
    const std::uint32_t w = image.width(), h = image.height();
    const std::uint64_t pixels = std::uint64_t{w} * h;
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    // 0x8000 is half of the 65536 that the shift by 16 divides by, so adding it rounds to nearest;
    // adding 0 truncates.
    const std::uint32_t add = rounding ? 0x8000u : 0u;
    std::vector<std::uint8_t> grey;
    switch (image.variant()) {
        case DynamicVariant::ImageLuma8: {
            const auto b = image.as_bytes();
            grey.assign(b.begin(), b.end());
            break;
        }
        case DynamicVariant::ImageLumaA8: {
            const auto b = image.as_bytes();
            compute::pool_cpu::resize_uninitialized(grey, b.size() / 2);  // every byte written below
            // Takes the grey byte of each pair and drops alpha.
            for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = b[2 * i];
            break;
        }
        case DynamicVariant::ImageRgb8: grey = grayscale_rgb_bytes(image.as_bytes(), pixels, add); break;
        case DynamicVariant::ImageRgba8: {
            const auto b = image.as_bytes();
            // The count comes from the bytes present, so a short buffer yields too few pixels and
            // is caught by the size check below. The RGB branch passes the image's pixel count
            // instead and pads with zeros.
            grey = grey_bytes(b, 4, b.size() / 4, add);
            break;
        }
        default: {
            const rb::Rgb8Buffer rgb = image.to_rgb8();
            grey = grayscale_rgb_bytes(rgb.samples(), pixels, add);
            break;
        }
    }
    if (grey.size() < pixels) return std::unexpected(error::internal_error("vek_grayscale buffer mismatch"));
    // Trims surplus bytes so the length matches the dimensions given to from_raw.
    grey.resize(pixels);
    return std::move(*rb::Luma8Buffer::from_raw(w, h, std::move(grey)));
}

Result<rb::LumaA8Buffer> vek_grayscale_alpha(const DynamicImage& image) {
    const rb::Luma8Buffer grey = ZV_TRY(vek_grayscale_inner(image, true));
    const auto g = grey.samples();
    std::vector<std::uint8_t> out;
    compute::pool_cpu::resize_uninitialized(out, g.size() * 2);  // every byte written below
    for (std::size_t i = 0; i < g.size(); ++i) {
        out[2 * i] = g[i];
        // Alpha is set opaque for the whole image; transparency in the source does not carry over.
        out[2 * i + 1] = 255;
    }
    return std::move(*rb::LumaA8Buffer::from_raw(grey.width(), grey.height(), std::move(out)));
}

// ---------------------------------------------------------------------------------------------
// HSV

namespace {
// constinit guarantees constant initialization, so the cell is ready even if another file's static
// initializer asks for the factors first.
constinit once_cell::Lazy<const hsv_to_rgb_detail::Factors*> g_hsv_factors;
}  // namespace

// Holds three multipliers for every hue and saturation pair at index hue * 256 + sat. Value is
// left out of the table because it only scales the result, which keeps the table at 65536 entries
// of 12 bytes.
const hsv_to_rgb_detail::Factors& hsv_to_rgb_detail::factors() {
    // 768 KiB built once on first use and kept for the process.
    return *g_hsv_factors.get([]() -> const Factors* {
        auto* t = new Factors;
        for (unsigned hue = 0; hue < 256; ++hue) {
            // Maps hue 0 to 255 onto 0 to 6, one unit per sector of the colour circle.
            const float a = static_cast<float>(hue) * 6.0f / 255.0f;
            const float fl = std::floor(a);
            // Hue 255 gives exactly 6.0, and the remainder folds it back to sector 0 with frac 0,
            // the same red as hue 0. Without it this hue would fall into the default case.
            const int sector = static_cast<int>(fl) % 6;
            const float frac = a - fl;
            for (unsigned sat = 0; sat < 256; ++sat) {
                const float s = static_cast<float>(sat) / 255.0f;
                // p is the lowest channel, q falls across the sector and u rises. Hue 85 gives a =
                // 2.0, sector 2 and frac 0; at saturation 255, p and u are both 0, so the factors
                // are 0, 1, 0, pure green.
                const float p = 1.0f - s;
                const float q = 1.0f - frac * s;
                const float u = 1.0f - (1.0f - frac) * s;
                std::array<float, 3> f{};
                switch (sector) {
                    case 0: f = {1.0f, u, p}; break;
                    case 1: f = {q, 1.0f, p}; break;
                    case 2: f = {p, 1.0f, u}; break;
                    case 3: f = {p, q, 1.0f}; break;
                    case 4: f = {u, p, 1.0f}; break;
                    default: f = {1.0f, p, q}; break;
                }
                (*t)[hue * 256 + sat] = f;
            }
        }
        return t;
    });
}

std::array<std::uint8_t, 3> hsv_pixel_to_rgb(std::uint8_t h, std::uint8_t s, std::uint8_t v) {
    // With h = 85, s = 255 and v = 200 the factors 0, 1, 0 give 0, 200, 0. At s = 0 all three
    // factors are 1 and the result is grey at v.
    const auto& f = hsv_to_rgb_detail::factors()[std::size_t{h} * 256 + s];
    std::array<std::uint8_t, 3> out{};
    const float value = static_cast<float>(v);
    for (std::size_t c = 0; c < 3; ++c) {
        const float x = std::round(f[c] * value);  // halves away from zero
        out[c] = static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f));
    }
    return out;
}

DynamicImage hsv_to_rgb(const DynamicImage& image) {
    // The three channels hold H, S and V at this point and are overwritten in place. That works
    // because hsv_pixel_to_rgb takes its inputs by value and returns a separate array.
    rb::Rgb8Buffer out = image.to_rgb8();
    auto px = out.inner_pixels_mut();
    for (std::size_t i = 0; i + 2 < px.size(); i += 3) {
        const auto rgb = hsv_pixel_to_rgb(px[i], px[i + 1], px[i + 2]);
        std::memcpy(px.data() + i, rgb.data(), 3);
    }
    return DynamicImage(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// YCbCr

const YCbCrTables& ycbcr_tables() noexcept {
    // A function-local static is initialized once, even when several threads make the first call
    // together.
    static const YCbCrTables tables = [] {
        YCbCrTables t{};
        const auto entry = [](int i, double c) {
            // Entries are fixed point with 6 fractional bits. Adding 0.5 and truncating rounds
            // positive values to nearest, but negative ones move toward zero: at index 0 with
            // 1.402, -11485.184 becomes -11484, where floor would give -11485. Replacing trunc
            // with another rounding changes output pixels.
            return static_cast<std::int32_t>(std::trunc((i - 128) * c * 64.0 + 0.5));
        };
        for (int i = 0; i < 256; ++i) {
            t.cr_r[static_cast<std::size_t>(i)] = entry(i, 1.402);
            t.cb_g[static_cast<std::size_t>(i)] = entry(i, -0.34414);
            t.cr_g[static_cast<std::size_t>(i)] = entry(i, -0.71414);
            t.cb_b[static_cast<std::size_t>(i)] = entry(i, 1.772);
        }
        return t;
    }();
    return tables;
}

// Green adds both table entries before its single shift, so their fractions are combined and not
// dropped separately. For y = 100, cb = 128, cr = 255, red is 100 + 178 clamped to 255, green is
// 100 - 91 = 9 because the shift rounds down, and blue stays 100.
std::array<std::uint8_t, 3> ycbcr_pixel_to_rgb(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) noexcept {
    const YCbCrTables& t = ycbcr_tables();
    const auto clamp8 = [](std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    // Arithmetic shifts of negative values: well defined from C++20 on.
    return {clamp8(y + (t.cr_r[cr] >> 6)), clamp8(y + ((t.cb_g[cb] + t.cr_g[cr]) >> 6)), clamp8(y + (t.cb_b[cb] >> 6))};
}

std::optional<DynamicImage> convert_from_nonstandard(std::string_view mode, const DynamicImage& image,
                                                     std::optional<std::span<const std::uint8_t>> palette) {
    if (mode == "F") return f_to_rgb(image);
    if (mode == "I") return i_to_rgb(image);
    if (mode == "HSV") return hsv_to_rgb(image);
    if (mode == "CMYK") return cmyk_to_rgb(image);
    if (mode == "P" || mode == "PA") {
        const rb::Luma8Buffer idx = image.to_luma8();
        rb::Rgb8Buffer out = *rb::Rgb8Buffer::new_(idx.width(), idx.height());
        auto dst = out.inner_pixels_mut();
        // An absent palette is treated as an empty one, so no index resolves and the output keeps
        // its initial pixels.
        const auto pal = palette.value_or(std::span<const std::uint8_t>{});
        const auto src = idx.samples();
        for (std::size_t i = 0; i < src.size(); ++i) {
            const std::size_t at = std::size_t{src[i]} * 3;
            // Copies only when the whole three-byte entry exists. With a 6-byte palette, index 1
            // starts at 3 and fits, while index 2 starts at 6 and its pixel is left as created.
            if (at + 2 < pal.size()) std::memcpy(dst.data() + 3 * i, pal.data() + at, 3);
        }
        return DynamicImage(std::move(out));
    }
    if (mode == "YCbCr") {
        rb::Rgb8Buffer out = image.to_rgb8();
        auto px = out.inner_pixels_mut();
        for (std::size_t i = 0; i + 2 < px.size(); i += 3) {
            const auto rgb = ycbcr_pixel_to_rgb(px[i], px[i + 1], px[i + 2]);
            std::memcpy(px.data() + i, rgb.data(), 3);
        }
        return DynamicImage(std::move(out));
    }
    // An empty optional tells the caller that the mode has no conversion here; it is not an error
    // value.
    return std::nullopt;
}

}  // namespace zarvel::color
