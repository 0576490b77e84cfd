// Two-image compositing on the CPU: composite through a mask, linear blend, band merge, "over"
// alpha compositing and paste with every mask kind.

#include "compute/pool_cpu/ops/composite.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <immintrin.h>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/telemetry.hpp"
#include "raster/image_utils.hpp"
#include "once_cell.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace effects {

namespace {

// 0 follows the threshold, 1 forces serial, 2 forces parallel.
std::atomic<int> forced_parallel{0};

using raster::dynamic::DynamicVariant;

}  // namespace

// Process-wide override that stays until the next call; no value returns the choice to the pixel
// threshold. Relaxed order is enough because the flag publishes no other data.
void force_composite_parallel(std::optional<bool> parallel) noexcept {
    forced_parallel.store(parallel ? (*parallel ? 2 : 1) : 0, std::memory_order_relaxed);
}

// An override wins over the size, so a caller that passes 0 pixels to ask for serial work still
// runs in parallel when parallel is forced.
bool composite_runs_parallel(std::uint64_t pixels) noexcept {
    const int f = forced_parallel.load(std::memory_order_relaxed);
    if (f != 0) return f == 2;
    return pixels >= COMPOSITE_PARALLEL_PIXELS;
}

// Gives one weight per mask pixel, tightly packed in the mask's own width, which is the layout
// composite_bytes_serial expects: either the grey form of the mask or the fourth byte of its RGBA
// form.
std::vector<std::uint8_t> composite_mask(const DynamicImage& mask, bool use_alpha) {
    if (!use_alpha) return std::move(mask.to_luma8()).into_raw();
    const auto rgba = mask.to_rgba8();
    const auto s = rgba.samples();
    std::vector<std::uint8_t> out(s.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = s[i * 4 + 3];
    return out;
}

namespace {

// The weight layout of a mask in byte storage for the flag, or none.
std::optional<std::pair<std::size_t, std::size_t>> mask_layout(DynamicVariant v, bool use_alpha) noexcept {
    // The pair is the bytes per mask pixel and the offset of the weight within them. A mask whose
    // weights have to be computed, such as RGBA read without its alpha, gives none and goes
    // through composite_mask instead.
    switch (v) {
        case DynamicVariant::ImageRgba8:
            if (use_alpha) return std::pair<std::size_t, std::size_t>{4, 3};
            return std::nullopt;
        case DynamicVariant::ImageLumaA8:
            if (use_alpha) return std::pair<std::size_t, std::size_t>{2, 1};
            return std::nullopt;
        case DynamicVariant::ImageLuma8:
            if (!use_alpha) return std::pair<std::size_t, std::size_t>{1, 0};
            return std::nullopt;
        default: return std::nullopt;
    }
}

// The row code finds pixels by y * width * channels without bounds checks, so storage has to be
// exactly this long before its bytes are read directly.
bool full_length(const DynamicImage& im) noexcept {
    return im.as_bytes().size() == std::size_t{im.width()} * im.height() * im.channels();
}

// x / 255 for every x below 65536: the quotient of the blend without a divide.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i div255_u16(__m256i x) noexcept {
    // Multiplies by 0x8081 and shifts right by 16 + 7 bits. For x = 65535 the high half is 32896,
    // and 32896 >> 7 = 257; for 254 it is 127, which gives 0, and for 255 it is 128, which gives
    // 1.
    return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(static_cast<short>(0x8081))), 7);
}

// mask_blend on 16-bit words; every term fits 16 bits.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i mask_blend16(__m256i sw, __m256i dw, __m256i mw) noexcept {
    // The two weights sum to 255, so the largest sum is 255 * 255 + 127 = 65152 and no lane wraps.
    // With s = 200, d = 100 and m = 128 the sum is 38427, which divides to 150.
    const __m256i t = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(_mm256_set1_epi16(255), mw), dw),
                                                        _mm256_mullo_epi16(mw, sw)),
                                       _mm256_set1_epi16(127));
    return div255_u16(t);
}

// mask_blend on 32 bytes whose weights are already spread one per byte.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i mask_blend32(__m256i s, __m256i d, __m256i m) noexcept {
    // Widening with zeros and packing back both work inside 128-bit lanes, so the bytes return to
    // their own places without a permute. Results are at most 255, so the pack does not saturate.
    const __m256i z = _mm256_setzero_si256();
    const __m256i lo = mask_blend16(_mm256_unpacklo_epi8(s, z), _mm256_unpacklo_epi8(d, z), _mm256_unpacklo_epi8(m, z));
    const __m256i hi = mask_blend16(_mm256_unpackhi_epi8(s, z), _mm256_unpackhi_epi8(d, z), _mm256_unpackhi_epi8(m, z));
    return _mm256_packus_epi16(lo, hi);
}

// out = mask_blend(s, d, m) for n pixels of C bytes (C 1 or 4) and one weight byte per pixel;
// out may be d. Returns the pixels done, a multiple of the block.
template <std::size_t C>
[[gnu::target("avx2")]] std::size_t mask_blend_avx2(const std::uint8_t* s, const std::uint8_t* d, std::uint8_t* out,
                                                    const std::uint8_t* m, std::size_t n) noexcept {
    // One 32-byte block is 32 grey pixels or 8 four-byte pixels.
    constexpr std::size_t PIX = 32 / C;
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 6,
                                            6, 6, 6, 7, 7, 7, 7);
    std::size_t x = 0;
    for (; x + PIX <= n; x += PIX) {
        __m256i mv;
        if constexpr (C == 1) {
            mv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + x));
        } else {
            std::int64_t q;
            std::memcpy(&q, m + x, 8);
            // The shuffle can't cross 128-bit lanes, so all eight weights are first repeated in
            // both lanes. The low lane then spreads weights 0 to 3 and the high lane 4 to 7, four
            // bytes each.
            mv = _mm256_shuffle_epi8(_mm256_set1_epi64x(q), spread);
        }
        const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x * C));
        const __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + x * C));
        // Both inputs of the block are loaded before this store, which is why out may be the
        // destination itself.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * C), mask_blend32(sv, dv, mv));
    }
    return x;
}

// out = mask_blend(s, d, m[x * cm]) over n pixels of c bytes; out may be d.
void mask_blend_pixels(const std::uint8_t* s, const std::uint8_t* d, std::uint8_t* out, const std::uint8_t* m,
                       std::size_t n, std::size_t c, std::size_t cm) noexcept {
    // Shared between the vector and scalar parts: the vector loop leaves x at the first pixel it
    // did not do and the scalar loop carries on from there.
    std::size_t x = 0;
    // The vector form loads neighbouring weights, so it needs one mask byte per pixel. Pixels of
    // two or three bytes, and masks with a wider step, are done by the scalar loop from x = 0.
    if (cm == 1 && cpu_features::has_avx2_fma()) {
        if (c == 4) x = mask_blend_avx2<4>(s, d, out, m, n);
        if (c == 1) x = mask_blend_avx2<1>(s, d, out, m, n);
    }
    // Takes the channel count as a type so that the inner loop has a constant length. The switch
    // sends any count other than 1, 2 or 3 to the four-byte form.
    const auto rest = [&]<std::size_t C>(std::integral_constant<std::size_t, C>) {
        for (; x < n; ++x) {
            const unsigned mv = m[x * cm];
            for (std::size_t k = 0; k < C; ++k) out[x * C + k] = mask_blend(s[x * C + k], d[x * C + k], mv);
        }
    };
    switch (c) {
        case 1: rest(std::integral_constant<std::size_t, 1>{}); break;
        case 2: rest(std::integral_constant<std::size_t, 2>{}); break;
        case 3: rest(std::integral_constant<std::size_t, 3>{}); break;
        default: rest(std::integral_constant<std::size_t, 4>{}); break;
    }
}

// image2's bytes with image1 blended in over the overlap by one weight per pixel; each row
// is copied and blended by the thread that owns it, into an output the pool faulted in.
std::vector<std::uint8_t> composite_bytes(std::span<const std::uint8_t> a, std::uint32_t w1, std::uint32_t h1,
                                          std::span<const std::uint8_t> b, std::uint32_t w2, std::uint32_t h2,
                                          std::span<const std::uint8_t> m, std::uint32_t wm, std::uint32_t hm,
                                          std::size_t c, std::size_t cm, std::size_t index, bool rows_parallel) {
    // The buffer starts uninitialised and has image2's length, so the rows and the tail copy below
    // must between them write each byte of it.
    std::vector<std::uint8_t> out = huge_uninitialized_bytes_prefaulted(b.size());
    record_pipeline_allocation(out.size());
    // The three pictures are aligned at their top left corners and blended over the part common to
    // them. For widths 10, 8 and 6, columns 0 to 5 are blended and 6 and 7 are copied from image2.
    const std::uint32_t hmin = std::min({h1, h2, hm});
    const std::size_t wmin = std::min({w1, w2, wm});
    const std::size_t rb = std::size_t{w2} * c;
    const auto row = [&](std::size_t y, std::span<std::uint8_t> r) {
        const std::uint8_t* rbs = b.data() + y * rb;
        // Below the overlap there may be no image1 or mask row to read, so the row is image2's as
        // it stands.
        if (y >= hmin) {
            std::memcpy(r.data(), rbs, r.size());
            return;
        }
        const std::size_t done = wmin * c;
        // Moving the mask pointer on by index lets the blend find each weight at m[x * cm],
        // whether the weight is a whole grey pixel or the alpha byte of a wider one.
        mask_blend_pixels(a.data() + y * w1 * c, rbs, r.data(), m.data() + y * wm * cm + index, wmin, c, cm);
        if (r.size() > done) std::memcpy(r.data() + done, rbs + done, r.size() - done);
    };
    if (rows_parallel) {
        apply_effect_rows(out, w2, h2, c, row);
    } else {
        // A zero row length means there is nothing to blend, and the loop is then skipped.
        for (std::size_t y = 0; rb != 0 && y < h2; ++y) row(y, std::span<std::uint8_t>(out).subspan(y * rb, rb));
    }
    // Bytes past the last whole row (a short buffer has none) stay image2's.
    const std::size_t whole = rb == 0 ? 0 : std::min<std::size_t>(h2, out.size() / rb) * rb;
    if (out.size() > whole) std::memcpy(out.data() + whole, b.data() + whole, out.size() - whole);
    return out;
}

}  // namespace

// The weights must be packed one byte per pixel, as composite_mask returns them. Images and mask
// may differ in size; the result has the size of b.
std::vector<std::uint8_t> composite_bytes_serial(std::span<const std::uint8_t> a, std::uint32_t w1, std::uint32_t h1,
                                                 std::span<const std::uint8_t> b, std::uint32_t w2, std::uint32_t h2,
                                                 std::span<const std::uint8_t> m, std::uint32_t wm, std::uint32_t hm,
                                                 std::size_t c) {
    return composite_bytes(a, w1, h1, b, w2, h2, m, wm, hm, c, 1, 0, false);
}

// An empty result means the inputs do not suit the direct road, not that compositing failed; the
// caller then converts and composites by the general one. A failure to wrap the finished bytes is
// reported in the same way.
std::optional<DynamicImage> composite_native_byte_fast_path(const DynamicImage& image1, const DynamicImage& image2,
                                                            const DynamicImage& mask, bool use_alpha) {
    // Both images must have the same byte storage because one channel count and one row rule are
    // used for the two of them.
    if (!is_byte_layout(image1.variant()) || image1.variant() != image2.variant()) return std::nullopt;
    const auto ml = mask_layout(mask.variant(), use_alpha);
    if (!ml) return std::nullopt;
    // All three buffers are read by offset, so the mask needs the length check as much as the
    // images.
    if (!full_length(image1) || !full_length(image2) || !full_length(mask)) return std::nullopt;
    const std::size_t c = image1.channels();
    auto out = composite_bytes(image1.as_bytes(), image1.width(), image1.height(), image2.as_bytes(), image2.width(),
                               image2.height(), mask.as_bytes(), mask.width(), mask.height(), c, ml->first,
                               ml->second, true);
    auto img = raster::image_utils::raw_bytes_to_image_with_empty(image2.width(), image2.height(), std::move(out), c,
                                                                   true);
    if (!img) return std::nullopt;
    return std::move(*img);
}

namespace {

// The clamp and truncation of one mixed sample; NaN fails both comparisons and
// the range test, and stores 0.
[[gnu::always_inline]] inline std::uint8_t blend_store(float v) noexcept {
    // A NaN passes through both clamps unchanged and is caught by the range test, which keeps the
    // undefined float-to-integer conversion from running. Ordinary values are cut, not rounded:
    // 254.9 stores 254.
    float c = v < 0.0f ? 0.0f : v;
    c = c > 255.0f ? 255.0f : c;
    return (c >= 0.0f && c <= 255.0f) ? static_cast<std::uint8_t>(c) : 0;
}

// std::fma rounds once, as the fused instruction does, so these rows match blend_rows_fused on
// processors without it. At alpha 0.5, 100 and 201 give 150.5, stored as 150.
void blend_rows_plain(float alpha, const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                      std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const float fa = static_cast<float>(a[i]);
        out[i] = blend_store(std::fma(alpha, static_cast<float>(b[i]) - fa, fa));
    }
}

// The same loop where the processor fuses: fma becomes one instruction and vectorises.
// Eight samples of the fused rule; finite alpha only, where the sum is never NaN and
// the clamp then truncation is blend_store.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256i blend8(__m256 alpha, const std::uint8_t* a,
                                                                      const std::uint8_t* b) noexcept {
    // Copies exactly eight bytes from each input, so a block does not read past the samples it
    // covers.
    std::int64_t qa, qb;
    std::memcpy(&qa, a, 8);
    std::memcpy(&qb, b, 8);
    const __m256 fa = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(qa)));
    const __m256 fb = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(qb)));
    __m256 v = _mm256_fmadd_ps(alpha, _mm256_sub_ps(fb, fa), fa);
    // The clamp comes before the conversion because alpha may lie outside 0 to 1. At alpha 2, a =
    // 100 and b = 200 mix to 300 and are held at 255.
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    return _mm256_cvttps_epi32(v);
}

[[gnu::target("avx2,fma")]] void blend_rows_fused(float alpha, const std::uint8_t* a, const std::uint8_t* b,
                                                  std::uint8_t* out, std::size_t n) noexcept {
    std::size_t i = 0;
    // An infinite alpha times a difference of zero is NaN. For such an alpha i stays 0 and the
    // loop at the end takes all samples through blend_store, which handles it.
    if (std::isfinite(alpha)) {
        const __m256 av = _mm256_set1_ps(alpha);
        for (; i + 32 <= n; i += 32) {
            const __m256i w0 = _mm256_packus_epi32(blend8(av, a + i, b + i), blend8(av, a + i + 8, b + i + 8));
            const __m256i w1 =
                _mm256_packus_epi32(blend8(av, a + i + 16, b + i + 16), blend8(av, a + i + 24, b + i + 24));
            // The packs interleave the 128-bit lanes; one permute puts the bytes back in order.
            const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w0, w1),
                                                              _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
        }
    }
    // Finishes the last n % 32 samples, or the whole row when the vector loop was skipped, by the
    // same single-rounding rule.
    for (; i < n; ++i) {
        const float fa = static_cast<float>(a[i]);
        out[i] = blend_store(__builtin_fmaf(alpha, static_cast<float>(b[i]) - fa, fa));
    }
}

// -1 follows the processor, 0 forces the plain rows and 1 asks for the fused ones.
std::atomic<int> forced_blend_fma{-1};

}  // namespace

void force_blend_fma(std::optional<bool> fused) noexcept {
    forced_blend_fma.store(fused ? (*fused ? 1 : 0) : -1, std::memory_order_relaxed);
}

// Both forms use the same rounding, so the choice affects speed and not the stored bytes. The row
// is treated as n independent samples, so callers pass bytes, not pixels.
void blend_module_row(float alpha, const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                      std::size_t n) noexcept {
    const int f = forced_blend_fma.load(std::memory_order_relaxed);
    // Forcing the fused rows still needs a processor that has them.
    const bool fused = f < 0 ? cpu_features::has_avx2_fma()
                             : f == 1 && cpu_features::detected_level() >= cpu_features::CpuLevel::Avx2;
    if (fused) {
        blend_rows_fused(alpha, a, b, out, n);
    } else {
        blend_rows_plain(alpha, a, b, out, n);
    }
}

namespace {

error::VekError merge_overflow() { return error::value_error("merge: output length overflow"); }
error::VekError merge_buffer_error() { return error::value_error("merge: buffer error"); }

// Writes planes 0 to c - 1 into packed pixels. The planes must hold at least c entries; their
// lengths are checked here against w * h before the rows read them through raw pointers.
Result<DynamicImage> interleave(const std::vector<std::span<const std::uint8_t>>& planes, std::uint32_t w,
                                std::uint32_t h, std::size_t c, bool lab) {
    std::uint64_t total = 0;
    // The product of two 32-bit sizes fits 64 bits, but multiplying it by the channel count may
    // not, so that step is checked before it sizes the buffer.
    if (__builtin_mul_overflow(std::uint64_t{w} * h, std::uint64_t{c}, &total)) return std::unexpected(merge_overflow());
    const std::size_t n = std::size_t{w} * h;
    for (std::size_t k = 0; k < c; ++k) {
        if (planes[k].size() < n) return std::unexpected(merge_buffer_error());
    }
    std::vector<std::uint8_t> out(total, 0);
    record_pipeline_allocation(out.size());
    // Flipping the top bit turns a value centred on 128 into a signed byte centred on 0: 128
    // becomes 0 and 127 becomes 0xFF, which is -1. The first plane is left as it is.
    const std::uint8_t flip = lab ? 0x80 : 0;
    apply_effect_rows(out, w, h, c, [&](std::size_t y, std::span<std::uint8_t> row) {
        const std::size_t base = y * w;
        for (std::size_t k = 0; k < c; ++k) {
            const std::uint8_t* p = planes[k].data() + base;
            const std::uint8_t x = k == 0 ? 0 : flip;
            for (std::size_t i = 0; i < w; ++i) row[i * c + k] = static_cast<std::uint8_t>(p[i] ^ x);
        }
    });
    if (out.size() < total) return std::unexpected(merge_buffer_error());
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), c, true);
}

}  // namespace

// Takes the size from band 0 and the number of planes from the code, then reads the bands as grey
// planes of that size. Grey bands are borrowed in place; if one of those needed has another
// storage, all of them are converted first.
Result<DynamicImage> op_merge(const std::vector<DynamicImage>& bands, std::uint8_t code, std::string_view mode_name) {
    if (bands.empty()) return std::unexpected(error::value_error("wrong number of bands"));
    const std::uint32_t w = bands[0].width();
    const std::uint32_t h = bands[0].height();
    std::size_t c = 0;
    // Codes 7 and 8 return band 0 with its storage unchanged, before the band count is looked at.
    // The others set how many bands are interleaved; a code outside the list is an error.
    switch (code) {
        case 7:
        case 8: return bands[0];
        case 0:
        case 9:
        case 10: c = 1; break;
        case 1: c = 2; break;
        case 2:
        case 5:
        case 6: c = 3; break;
        case 3:
        case 4: c = 4; break;
        default: return std::unexpected(error::value_error("Unsupported merge mode"));
    }
    // Too few bands is an error, while bands beyond the first c are ignored.
    if (bands.size() < c) return std::unexpected(error::value_error("wrong number of bands"));
    std::vector<raster::buffer::Luma8Buffer> converted;
    std::vector<std::span<const std::uint8_t>> planes;
    const bool all_luma = std::all_of(bands.begin(), bands.begin() + static_cast<std::ptrdiff_t>(c),
                                      [](const DynamicImage& b) { return b.variant() == DynamicVariant::ImageLuma8; });
    if (all_luma) {
        for (std::size_t k = 0; k < c; ++k) planes.push_back(bands[k].as_bytes());
    } else {
        // The spans below point into these buffers, so they are taken in a second loop, once the
        // vector has stopped growing.
        converted.reserve(c);
        for (std::size_t k = 0; k < c; ++k) converted.push_back(bands[k].to_luma8());
        for (const auto& b : converted) planes.push_back(b.samples());
    }
    for (std::size_t k = 0; k < c; ++k) {
        // Every band is read at y * width + x of band 0's size.
        if (planes[k].size() < std::size_t{w} * h) return std::unexpected(merge_buffer_error());
    }
    // A single plane needs no interleaving; exactly w * h bytes are copied, leaving out anything a
    // longer buffer holds after them.
    if (c == 1) {
        std::vector<std::uint8_t> out(planes[0].begin(), planes[0].begin() + std::ptrdiff_t(std::size_t{w} * h));
        return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), 1, true);
    }
    // The sign flip depends on the mode name as well as the count, since other three-band modes
    // share the same layout.
    return interleave(planes, w, h, c, c == 3 && mode_name == "LAB");
}

namespace {

// sa * 8323200 / (sa * 255 + (255 - sa) * da) for every pair of alphas (sa > 0): the
// divide of "over" looked up. Every quotient is at most 32640.
struct OverWeights {
    // An entry is the source's share of the result colour in units of 1/32640; the destination
    // gets the rest. With sa = 255 it is 32640, the whole. With sa = 128 and da = 255, outa is
    // 65025 and the entry is 16384, a little over half.
    std::uint16_t k1[256 * 256 + 2];  // two more for the vector gather's last 4-byte read
    OverWeights() noexcept {
        for (std::uint32_t sa = 0; sa < 256; ++sa) {
            for (std::uint32_t da = 0; da < 256; ++da) {
                const std::uint32_t outa = sa * 255 + (255 - sa) * da;
                // The guard on sa = 0 also avoids a division by zero, as outa is 0 when both
                // alphas are. The largest numerator, 255 * 8323200 = 2122416000, fits 32 bits.
                k1[sa * 256 + da] = sa == 0 ? 0 : static_cast<std::uint16_t>(sa * 8323200u / outa);
            }
        }
    }
};

// constinit rules out dynamic initialisation of the holder, so it can be used from other static
// initialisers; the table itself is supplied by the callback in over_weights.
constinit once_cell::Lazy<OverWeights> g_over_weights;

const OverWeights& over_weights() noexcept {
    return g_over_weights.get([] { return OverWeights(); });
}

// (s * k1 + d * k2 + 0x4000) rounded down by 2^15 on the colour byte at `shift` of each lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i over_channel(__m256i s, __m256i d, __m256i k1, __m256i k2,
                                                                        int shift) noexcept {
    const __m256i byte = _mm256_set1_epi32(0xFF);
    const __m256i sk = _mm256_and_si256(_mm256_srli_epi32(s, shift), byte);
    const __m256i dk = _mm256_and_si256(_mm256_srli_epi32(d, shift), byte);
    // The weights sum to 32640, not 32768, and adding t >> 8 before the shift makes up the
    // difference. With s = 200, d = 100 and k1 = 16384, t is 4918784; adding 19214 and shifting by
    // 15 gives 150.
    const __m256i t = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(sk, k1), _mm256_mullo_epi32(dk, k2)),
                                       _mm256_set1_epi32(0x4000));
    return _mm256_and_si256(_mm256_srli_epi32(_mm256_add_epi32(t, _mm256_srli_epi32(t, 8)), 15), byte);
}

// "over" of eight RGBA pixels as the scalar rule does it, one pixel per 32-bit lane.
[[gnu::target("avx2")]] std::size_t over_rgba_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t n,
                                                   const std::uint16_t* weights) noexcept {
    const __m256i byte = _mm256_set1_epi32(0xFF);
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x * 4));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + x * 4));
        // Alpha is the last byte of a pixel, which is the top byte of its little-endian lane, so
        // one shift isolates it.
        const __m256i sa = _mm256_srli_epi32(s, 24);
        const __m256i da = _mm256_srli_epi32(d, 24);
        const __m256i outa = _mm256_add_epi32(_mm256_mullo_epi32(sa, byte),
                                              _mm256_mullo_epi32(_mm256_sub_epi32(byte, sa), da));
        // The same index as the scalar rule, sa * 256 + da, built with shifts.
        const __m256i idx = _mm256_or_si256(_mm256_slli_epi32(sa, 8), da);
        // The gather reads four bytes at two-byte steps, so each lane also picks up the following
        // entry in its upper half; the mask removes it.
        const __m256i k1 = _mm256_and_si256(
            _mm256_i32gather_epi32(reinterpret_cast<const int*>(weights), idx, 2), _mm256_set1_epi32(0xFFFF));
        const __m256i k2 = _mm256_sub_epi32(_mm256_set1_epi32(32640), k1);
        const __m256i u = _mm256_add_epi32(outa, _mm256_set1_epi32(0x80));
        // Divides by 255 with rounding, using shifts. For two opaque pixels outa is 65025: u is
        // 65153, u >> 8 is 254, and 65407 >> 8 gives 255.
        const __m256i a8 = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_srli_epi32(u, 8)), 8);
        __m256i r = _mm256_slli_epi32(_mm256_and_si256(a8, byte), 24);
        r = _mm256_or_si256(r, over_channel(s, d, k1, k2, 0));
        r = _mm256_or_si256(r, _mm256_slli_epi32(over_channel(s, d, k1, k2, 8), 8));
        r = _mm256_or_si256(r, _mm256_slli_epi32(over_channel(s, d, k1, k2, 16), 16));
        // A transparent source leaves the destination pixel as it was.
        r = _mm256_blendv_epi8(r, d, _mm256_cmpeq_epi32(sa, _mm256_setzero_si256()));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x * 4), r);
    }
    return x;
}

}  // namespace

// Composites src over dst in place, with alpha as the last of the channels. Four-channel rows go
// through the vector form in blocks of eight where the processor allows it, and the scalar loop
// takes the remainder; other channel counts are scalar throughout.
void op_alpha_composite_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::size_t channels) noexcept {
    const std::size_t colours = channels - 1;
    const std::uint16_t* weights = over_weights().k1;
    std::size_t x = 0;
    if (channels == 4 && cpu_features::has_avx2_fma()) x = over_rgba_avx2(src, dst, n, weights);
    for (; x < n; ++x) {
        const std::uint8_t* s = src + x * channels;
        std::uint8_t* d = dst + x * channels;
        const std::uint32_t sa = s[colours];
        // A transparent source pixel leaves the destination alone, colour bytes included, even
        // where the destination is transparent too.
        if (sa == 0) continue;
        const std::uint32_t da = d[colours];
        const std::uint32_t outa = sa * 255 + (255 - sa) * da;
        // Looking the share up replaces a division per pixel. Both weights are then used for all
        // colour channels of this pixel.
        const std::uint32_t k1 = weights[sa * 256 + da];
        const std::uint32_t k2 = 32640u - k1;
        for (std::size_t k = 0; k < colours; ++k) {
            const std::uint32_t t = s[k] * k1 + d[k] * k2 + 0x4000;
            d[k] = static_cast<std::uint8_t>((t + (t >> 8)) >> 15);
        }
        // Rounds outa / 255 to the nearest integer: for sa = da = 128, outa is 48896 and the exact
        // 191.75 is stored as 192.
        const std::uint32_t u = outa + 0x80;
        d[colours] = static_cast<std::uint8_t>((u + (u >> 8)) >> 8);
    }
}

// Gives the bytes per pixel when the storage holds the mode directly, and nothing when the name is
// unknown or the storage has another shape. Both are needed: an RGB image kept in four-channel
// storage, for instance, can't take the byte road.
std::optional<std::size_t> paste_native_channels(std::string_view mode, DynamicVariant storage) noexcept {
    std::size_t c = 0;
    if (mode == "1" || mode == "L" || mode == "P") {
        c = 1;
    } else if (mode == "LA" || mode == "La" || mode == "PA") {
        c = 2;
    } else if (mode == "RGB" || mode == "HSV" || mode == "LAB" || mode == "YCbCr") {
        c = 3;
    } else if (mode == "RGBA" || mode == "RGBa" || mode == "RGBX" || mode == "CMYK" || mode == "I" || mode == "F") {
        c = 4;
    } else {
        return std::nullopt;
    }
    if (!is_byte_layout(storage) || raster::dynamic::layout(storage).channels != c) return std::nullopt;
    return c;
}

bool paste_masks_stored_bytes(std::string_view mode) noexcept {
    for (const std::string_view m : {"L", "LA", "PA", "RGB", "HSV", "RGBA", "CMYK"}) {
        if (m == mode) return true;
    }
    return false;
}

// Three outcomes: an error when the mask's mode or pixels can't be had, an empty optional when the
// mask does not suit the direct road, and otherwise shared pixels with the position of the weight.
// The caller treats the empty case as a reason to convert.
Result<std::optional<PasteMaskPixels>> paste_mask_pixels(const image::Image& mask, bool mask_alpha) {
    const Result<std::string> mode_r = mask.mode();
    if (!mode_r) return std::unexpected(mode_r.error());
    const std::string& mode = *mode_r;
    std::size_t channels = 0;
    bool premultiplied = false;
    // mask_alpha has to agree with the mode: a grey mask is taken as it is, and the alpha of LA,
    // RGBA or RGBa is used when alpha is asked for. Other pairs are turned down before any pixels
    // are produced.
    if (!mask_alpha && (mode == "1" || mode == "L")) {
        channels = 1;
    } else if (mask_alpha && mode == "LA") {
        channels = 2;
    } else if (mask_alpha && (mode == "RGBA" || mode == "RGBa")) {
        channels = 4;
        premultiplied = mode == "RGBa";
    } else {
        return std::optional<PasteMaskPixels>{};
    }
    image::SharedDynamic pixels = ZV_TRY(mask.materialized_shared());
    const auto native = paste_native_channels(mode, pixels->variant());
    // The mode name alone does not fix the storage, so the bytes are checked against the step the
    // rows will use.
    if (!native || *native != channels || !full_length(*pixels)) return std::optional<PasteMaskPixels>{};
    // Members are initialised in the order written, so the width and height are read before the
    // pointer is moved into pixels. Keep that order. The weight is the last byte of a mask pixel,
    // hence channels - 1.
    return std::optional<PasteMaskPixels>{PasteMaskPixels{.width = pixels->width(),
                                                          .height = pixels->height(),
                                                          .pixels = std::move(pixels),
                                                          .channels = channels,
                                                          .index = channels - 1,
                                                          .premultiplied = premultiplied}};
}

namespace {

template <std::size_t C>
void masked_l_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                  std::span<const std::uint8_t> mask) noexcept {
    // Works on the whole pixels common to the three spans, so a short span shortens the row and is
    // not read past its end. With C = 3, ten source bytes count as three pixels.
    const std::size_t n = std::min({dst.size() / C, src.size() / C, mask.size()});
    mask_blend_pixels(src.data(), dst.data(), dst.data(), mask.data(), n, C, 1);
}

}  // namespace

void paste_native_masked_two_channel_l_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                           std::span<const std::uint8_t> mask) noexcept {
    masked_l_row<2>(src, dst, mask);
}
void paste_native_masked_hsv_l_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                   std::span<const std::uint8_t> mask) noexcept {
    masked_l_row<3>(src, dst, mask);
}
void paste_native_masked_cmyk_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                  std::span<const std::uint8_t> mask) noexcept {
    masked_l_row<4>(src, dst, mask);
}

// Pastes n pixels in place under a mask whose weights sit mask_channels bytes apart, starting at
// index. A plain one-byte mask takes the faster shared blend; alpha masks and premultiplied ones
// are handled pixel by pixel below.
void paste_native_masked_row(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* mask, std::size_t n,
                             std::size_t c, std::size_t mask_channels, std::size_t index,
                             bool premultiplied) noexcept {
    if (!premultiplied && mask_channels == 1 && c >= 1 && c <= 4) {
        mask_blend_pixels(src, dst, dst, mask, n, c, 1);
        return;
    }
    for (std::size_t x = 0; x < n; ++x) {
        const unsigned mv = mask[x * mask_channels + index];
        const std::uint8_t* s = src + x * c;
        std::uint8_t* d = dst + x * c;
        // Full weight copies the source without arithmetic, for both kinds of mask.
        if (mv == 255) {
            // The premultiplied test comes before the one for weight 0, so a premultiplied mask
            // applies its own rule at weight 0 as well, while a straight mask leaves the
            // destination as it was.
            std::copy(s, s + c, d);
        } else if (premultiplied) {
            for (std::size_t k = 0; k < c; ++k) d[k] = mask_blend_premultiplied(s[k], d[k], mv);
        } else if (mv != 0) {
            for (std::size_t k = 0; k < c; ++k) d[k] = mask_blend(s[k], d[k], mv);
        }
    }
}

// Finds the rectangle shared by the destination and a source placed at (x, y), which may lie
// partly or wholly outside. For dw = 20, sw = 10 and x = -3 the source starts at column 3, the
// destination at 0, and 7 columns are shared. With x = 25 the start is held at 20 and the width is
// 0, which callers take as nothing to do.
[[nodiscard]] Clip clip_region(std::uint32_t dw, std::uint32_t dh, std::uint32_t sw, std::uint32_t sh, std::int32_t x,
                 std::int32_t y) noexcept {
    const auto start = [](std::int64_t off, std::uint32_t size) {
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(off, 0, size));
    };
    Clip c{};
    // Widened to 64 bits before the negation, since the smallest 32-bit offset has no positive
    // counterpart. Clamping to the size keeps the unsigned subtractions for cw and ch from
    // wrapping.
    c.sx0 = start(-std::int64_t{x}, sw);
    c.sy0 = start(-std::int64_t{y}, sh);
    c.dx0 = start(x, dw);
    c.dy0 = start(y, dh);
    c.cw = std::min(sw - c.sx0, dw - c.dx0);
    c.ch = std::min(sh - c.sy0, dh - c.dy0);
    return c;
}

// Calls row(r) for r in [0, n), serially or one row per pool item.
template <class Row>
void run_rows(std::size_t n, std::uint64_t pixels, Row&& row) {
    const auto run = [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) row(r);
    };
    // The order of rows is not fixed when they go to the pool, so a row function must write to its
    // own row and to nothing another row reads.
    if (composite_runs_parallel(pixels)) {
        parallel_for(n, 1, run);
    } else {
        run(0, n);
    }
}

namespace {

// The RGB source written over RGBA rows where they lie, with alpha 255.
void paste_rgb_over_rgba_rows(DynamicImage& destination, const DynamicImage& source, std::int32_t x, std::int32_t y) {
    // Needs an RGBA destination and an RGB source of full length, as rgb_over_rgba tests; the
    // mutable bytes are taken without a further check.
    const Clip k = clip_region(destination.width(), destination.height(), source.width(), source.height(), x, y);
    if (k.cw == 0 || k.ch == 0) return;
    auto dst = *destination.as_bytes_mut();
    const auto src = source.as_bytes();
    const std::size_t dstride = std::size_t{destination.width()} * 4;
    const std::size_t sstride = std::size_t{source.width()} * 3;
    // Work is split by rows, so a single row can't be shared out; reporting 0 pixels keeps it on
    // this thread unless parallel work is forced.
    const std::uint64_t pixels = k.ch < 2 ? 0 : std::uint64_t{k.cw} * k.ch;
    run_rows(k.ch, pixels, [&](std::size_t r) {
        const std::uint8_t* s = src.data() + (k.sy0 + r) * sstride + std::size_t{k.sx0} * 3;
        std::uint8_t* d = dst.data() + (k.dy0 + r) * dstride + std::size_t{k.dx0} * 4;
        for (std::size_t j = 0; j < k.cw; ++j) {
            d[j * 4] = s[j * 3];
            d[j * 4 + 1] = s[j * 3 + 1];
            d[j * 4 + 2] = s[j * 3 + 2];
            // The source has no alpha, so the pasted pixels become opaque whatever the destination
            // held there.
            d[j * 4 + 3] = 255;
        }
    });
}

bool rgb_over_rgba(const DynamicImage& destination, const DynamicImage& source) noexcept {
    return destination.variant() == DynamicVariant::ImageRgba8 && source.variant() == DynamicVariant::ImageRgb8 &&
           full_length(destination) && full_length(source);
}

}  // namespace

// Leaves the destination untouched and returns a pasted copy, or nothing when the two storages are
// not the RGBA and RGB pair this road handles.
std::optional<DynamicImage> paste_rgb_into_rgba_rows(const DynamicImage& destination, const DynamicImage& source,
                                                     std::int32_t x, std::int32_t y) {
    if (!rgb_over_rgba(destination, source)) return std::nullopt;
    DynamicImage out = writable_copy(destination);
    record_pipeline_allocation(out.as_bytes().size());
    paste_rgb_over_rgba_rows(out, source, x, y);
    return out;
}

}  // namespace effects

// ---------------------------------------------------------------------------
// Executors

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using pipeline::PipelineOp;
using namespace effects;


bool full_length_check(const DynamicImage& im) noexcept {
    return im.as_bytes().size() == std::size_t{im.width()} * im.height() * im.channels();
}

// The name passed in takes precedence, because one storage serves several modes: single bytes may
// be L, P or 1. The storage's own name is the fallback.
std::string mode_of(const DynamicImage& image, std::optional<std::string_view> mode) {
    return std::string(mode ? *mode : image::variant_mode_name(image.variant()));
}

// The pixels materialize_for_ops gives, shared rather than copied unless a palette expands.
Result<image::SharedDynamic> shared_for_ops(const image::Image& im) {
    // An image counts as paletted if it holds a palette now or if its pending pipeline ends in
    // mode P; either sends it through the copying call.
    const auto* p = im.pipeline();
    if (im.paletted() == nullptr && (p == nullptr || p->pending_mode != "P")) return im.materialized_shared_for_ops();
    return std::make_shared<DynamicImage>(ZV_TRY(im.materialize_for_ops()));
}

// Turns a missing image into an error that names the operation. The pointer is borrowed from the
// record, which must outlive its use.
Result<const image::Image*> operand(const pipeline::SharedImage& im, std::string_view what) {
    if (!im) return std::unexpected(error::internal_error(std::string(what) + " without its image"));
    return im.get();
}

// The "over" composite of `src` onto the w x h destination of `c` bytes a pixel, over the part
// they share: each row of `in` copied into `out` (unless they are the same bytes), then
// composited there.
void composite_rows(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t w, std::uint32_t h,
                    const DynamicImage& src, std::size_t c) {
    const std::uint32_t wmin = std::min(w, src.width()), hmin = std::min(h, src.height());
    const auto s = src.as_bytes();
    const std::size_t sstride = std::size_t{src.width()} * c;
    // Equal data pointers mean that the destination is already in place. Otherwise each row of the
    // output must be copied, even those beyond the source, because the buffer may be
    // uninitialised.
    if (in.data() != out.data()) {
        apply_effect_rows(out, w, h, c, [&](std::size_t y, std::span<std::uint8_t> r) {
            std::memcpy(r.data(), in.data() + y * r.size(), r.size());
            if (y < hmin) op_alpha_composite_row(s.data() + y * sstride, r.data(), wmin, c);
        });
        return;
    }
    if (wmin == 0 || hmin == 0) return;
    const std::size_t dstride = std::size_t{w} * c;
    const auto row = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            op_alpha_composite_row(s.data() + y * sstride, out.data() + y * dstride, wmin, c);
        }
    };
    // Here the overlap alone is counted, as rows and columns outside it cost nothing when working
    // in place.
    if (composite_runs_parallel(std::uint64_t{wmin} * hmin)) {
        parallel_for(hmin, 1, row);
    } else {
        row(0, hmin);
    }
}

}  // namespace

// Composites the record's image over this one from the top left corner; the result has this
// image's size. An LA image stays in two channels and anything else is handled as RGBA.
// Full-length storage of the right kind is copied and composited row by row, and other input is
// converted first and then composited in place.
Result<DynamicImage> cpu_execute_alpha_composite(const DynamicImage& image, const PipelineOp& op,
                                                 std::optional<std::string_view>) {
    const auto* a = ZV_TRY(expect_record<PipelineOp::AlphaComposite>(op, "AlphaComposite"));
    const image::Image* src_image = ZV_TRY(operand(a->image, "AlphaComposite"));
    const image::SharedDynamic src = ZV_TRY(src_image->materialized_shared());
    const bool la = image.variant() == DynamicVariant::ImageLumaA8;
    const std::size_t c = la ? 2 : 4;
    const auto dst_variant = la ? DynamicVariant::ImageLumaA8 : DynamicVariant::ImageRgba8;
    // The source is not converted: it must already be in the layout chosen from the destination,
    // so an RGB source is refused. Its size may differ, since composite_rows stays within the
    // overlap.
    if (src->variant() != dst_variant || !full_length_check(*src)) {
        return std::unexpected(error::value_error("images do not match"));
    }
    // Empty images skip the row-by-row road and are handled by the conversion below, where
    // composite_rows returns at once.
    if (image.variant() == dst_variant && full_length_check(image) && image.width() != 0 && image.height() != 0) {
        // Every destination row is copied and composited by the thread that owns it, into an
        // output the pool faulted in.
        const std::uint32_t w = image.width(), h = image.height();
        count_writable_copy();
        std::vector<std::uint8_t> out = huge_uninitialized_bytes_prefaulted(image.as_bytes().size());
        record_pipeline_allocation(out.size());
        composite_rows(image.as_bytes(), out, w, h, *src, c);
        return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), c, true);
    }
    DynamicImage dst = la ? DynamicImage(image.to_luma_alpha8()) : DynamicImage(image.to_rgba8());
    record_pipeline_allocation(dst.as_bytes().size());
    const auto d = *dst.as_bytes_mut();
    // The same span goes in as input and output, which selects the in-place branch of
    // composite_rows.
    composite_rows(d, d, dst.width(), dst.height(), *src, c);
    return dst;
}

Result<DynamicImage> cpu_execute_merge(const DynamicImage& image, const PipelineOp& op,
                                       std::optional<std::string_view>) {
    const auto* m = ZV_TRY(expect_record<PipelineOp::Merge>(op, "Merge"));
    if (m->target == 7 || m->target == 8) {
        record_pipeline_allocation(image.as_bytes().size());
        return image;
    }
    static constexpr std::span<const pipeline::SharedImage> no_bands;
    const std::span<const pipeline::SharedImage> more = m->bands ? std::span(*m->bands) : no_bands;
    // The record's band list starts with the pipeline image itself.
    const std::size_t extra = more.empty() ? 0 : more.size() - 1;
    const std::uint32_t w = image.width();
    const std::uint32_t h = image.height();
    // Shortcut for three grey planes of equal size, fetched as shared pixels. If the storages,
    // lengths or dimensions differ, control falls through to the general path, which fetches the
    // bands again and leaves the errors to op_merge.
    if (m->target == 2 && m->mode == "RGB" && extra == 2 && image.variant() == DynamicVariant::ImageLuma8) {
        const image::Image* b1 = ZV_TRY(operand(more[1], "Merge"));
        const image::Image* b2 = ZV_TRY(operand(more[2], "Merge"));
        const image::SharedDynamic g = ZV_TRY(b1->materialized_shared_for_ops());
        const image::SharedDynamic b = ZV_TRY(b2->materialized_shared_for_ops());
        const std::size_t n = std::size_t{w} * h;
        if (g->variant() == DynamicVariant::ImageLuma8 && b->variant() == DynamicVariant::ImageLuma8 &&
            image.as_bytes().size() == n && g->as_bytes().size() == n && b->as_bytes().size() == n &&
            g->dimensions() == image.dimensions() && b->dimensions() == image.dimensions()) {
            return op_merge({image, *g, *b}, 2, "RGB");
        }
    }
    std::vector<DynamicImage> bands;
    bands.reserve(extra + 1);
    bands.push_back(image);
    // Starts at 1 because entry 0 of the list stands for the pipeline image, which is already in
    // bands.
    for (std::size_t k = 1; k < more.size(); ++k) {
        const image::Image* band = ZV_TRY(operand(more[k], "Merge"));
        bands.push_back(ZV_TRY(band->materialize_for_ops()));
    }
    return op_merge(bands, m->target, m->mode);
}

// Mixes two images of equal size byte by byte as a + alpha * (b - a). Pixels outside LAB go
// through whole rows in parallel; if either image is LAB, samples are mixed singly because their
// signed channels need treatment on the way in and out.
Result<DynamicImage> cpu_execute_blend_module(const DynamicImage& image, const PipelineOp& op,
                                              std::optional<std::string_view> mode) {
    const auto* bm = ZV_TRY(expect_record<PipelineOp::BlendModule>(op, "BlendModule"));
    const bool lab_a = mode && *mode == "LAB";
    const image::Image* second = ZV_TRY(operand(bm->image, "BlendModule"));
    const std::string mode_b = ZV_TRY(second->mode());
    const bool lab_b = mode_b == "LAB";
    const image::SharedDynamic other = ZV_TRY(second->materialized_shared());
    if (!is_byte_layout(image.variant())) return std::unexpected(error::value_error("image has wrong mode"));
    const auto a = image.as_bytes();
    const auto b = other->as_bytes();
    // Equal dimensions and equal byte counts together give both images the same row length, so one
    // offset serves the two of them.
    if (a.size() != b.size() || image.dimensions() != other->dimensions()) {
        return std::unexpected(error::value_error("images do not match"));
    }
    const float alpha = static_cast<float>(bm->alpha);
    std::vector<std::uint8_t> out = huge_uninitialized_bytes_prefaulted(a.size());
    record_pipeline_allocation(out.size());
    const std::uint32_t w = image.width();
    const std::uint32_t h = image.height();
    const std::size_t c = image.channels();
    if (lab_a || lab_b) {
        // a and b of LAB are signed: mix them as such and store them back signed.
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Pixels are three bytes here, so i % 3 is the channel: 0 is lightness, and 1 and 2
            // are the signed channels.
            const bool ab = i % 3 != 0;
            // Flipping the top bit maps signed order onto unsigned order. Mixing -1 (0xFF) and 1
            // (0x01) at alpha 0.5 becomes 127 and 129, which give 128, and flipping back gives 0.
            // Mixing the raw bytes 255 and 1 would give 128, which reads as -128.
            const std::uint8_t x = (ab && lab_a) ? static_cast<std::uint8_t>(a[i] ^ 0x80) : a[i];
            const std::uint8_t y = (ab && lab_b) ? static_cast<std::uint8_t>(b[i] ^ 0x80) : b[i];
            std::uint8_t v = 0;
            blend_module_row(alpha, &x, &y, &v, 1);
            // The result takes the first image's encoding, so whether it is flipped back depends
            // on lab_a and not on lab_b.
            out[i] = (ab && lab_a) ? static_cast<std::uint8_t>(v ^ 0x80) : v;
        }
    } else {
        apply_effect_rows(out, w, h, c, [&](std::size_t y, std::span<std::uint8_t> row) {
            blend_module_row(alpha, a.data() + y * row.size(), b.data() + y * row.size(), row.data(), row.size());
        });
    }
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), c, true);
}

// Blends the pipeline image into the record's second image by the mask, so the result has the
// second image's size and keeps its pixels wherever the first image or the mask does not reach.
// The direct byte road is tried first; the rest convert both images to the layout chosen from the
// first one's storage.
Result<DynamicImage> cpu_execute_composite_module(const DynamicImage& image, const PipelineOp& op,
                                                  std::optional<std::string_view> mode) {
    const auto* cm = ZV_TRY(expect_record<PipelineOp::CompositeModule>(op, "CompositeModule"));
    const image::Image* mask_image = ZV_TRY(operand(cm->mask, "CompositeModule"));
    const image::Image* second = ZV_TRY(operand(cm->image, "CompositeModule"));
    const image::SharedDynamic mask_shared = ZV_TRY(shared_for_ops(*mask_image));
    const DynamicImage& mask = *mask_shared;
    // Paletted images are blended in their one-byte form, not as colours. The second image is
    // therefore fetched without shared_for_ops, which would expand its palette.
    if (mode && *mode == "P") {
        const std::vector<std::uint8_t> m = composite_mask(mask, cm->mask_alpha);
        const auto a = image.to_luma8();
        const image::SharedDynamic b_shared = ZV_TRY(second->materialized_shared_for_ops());
        const auto b = b_shared->to_luma8();
        auto out = composite_bytes_serial(a.samples(), a.width(), a.height(), b.samples(), b.width(), b.height(), m,
                                          mask.width(), mask.height(), 1);
        return raster::image_utils::raw_bytes_to_image_with_empty(b.width(), b.height(), std::move(out), 1, true);
    }
    const image::SharedDynamic other_shared = ZV_TRY(shared_for_ops(*second));
    const DynamicImage& other = *other_shared;
    if (auto fast = composite_native_byte_fast_path(image, other, mask, cm->mask_alpha)) {
        return image::preserve_mode(image.variant(), std::move(*fast));
    }
    // Reached when the storages differ or the mask's weights have to be derived. One plane of
    // weights then serves whichever case below is chosen.
    const std::vector<std::uint8_t> m = composite_mask(mask, cm->mask_alpha);
    switch (image.variant()) {
        case DynamicVariant::ImageLumaA8: {
            const auto a = image.to_luma_alpha8();
            const auto b = other.to_luma_alpha8();
            auto out = composite_bytes_serial(a.samples(), a.width(), a.height(), b.samples(), b.width(), b.height(),
                                              m, mask.width(), mask.height(), 2);
            return raster::image_utils::raw_bytes_to_image_with_empty(b.width(), b.height(), std::move(out), 2, true);
        }
        case DynamicVariant::ImageRgba8: {
            const auto a = image.to_rgba8();
            const auto b = other.to_rgba8();
            auto out = composite_bytes_serial(a.samples(), a.width(), a.height(), b.samples(), b.width(), b.height(),
                                              m, mask.width(), mask.height(), 4);
            return raster::image_utils::raw_bytes_to_image_with_empty(b.width(), b.height(), std::move(out), 4, true);
        }
        case DynamicVariant::ImageLuma16: {
            // 16-bit samples blend whole, as a masked paste blends them; a byte form would
            // leave colour bytes under a 16-bit label.
            const auto a = image.to_luma16();
            // Starting from the second image's samples means that everything outside the overlap
            // already has its final value.
            auto out = other.to_luma16();
            const std::size_t wmin = std::min({a.width(), out.width(), mask.width()});
            const std::size_t hmin = std::min({a.height(), out.height(), mask.height()});
            const auto s = a.samples();
            auto d = out.inner_pixels_mut();
            for (std::size_t y = 0; y < hmin; ++y) {
                for (std::size_t x = 0; x < wmin; ++x) {
                    std::uint16_t& dv = d[y * out.width() + x];
                    // Each buffer is indexed by its own width, as the three may differ in size.
                    // The weight stays 8-bit although the samples are 16-bit.
                    dv = mask_blend16(s[y * a.width() + x], dv, m[y * mask.width() + x]);
                }
            }
            record_pipeline_allocation(out.samples().size_bytes());
            return DynamicImage(std::move(out));
        }
        // Other storages are composited as RGB, and preserve_mode then brings the result back to
        // the first image's storage.
        default: {
            const auto a = image.to_rgb8();
            const auto b = other.to_rgb8();
            auto out = composite_bytes_serial(a.samples(), a.width(), a.height(), b.samples(), b.width(), b.height(),
                                              m, mask.width(), mask.height(), 3);
            auto img = ZV_TRY(
                raster::image_utils::raw_bytes_to_image_with_empty(b.width(), b.height(), std::move(out), 3, true));
            return image::preserve_mode(image.variant(), std::move(img));
        }
    }
}

namespace {

bool one_of(std::string_view m, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), m) != set.end();
}

// How a Paste record runs over an image: the clipped region, the source's pixels and the road.
// Every road but the last two keeps the image's storage; those two keep it where the image is
// already stored as they compose (16-bit samples; 8-bit bytes, which hold channels of the RGBA
// the last one composes).
struct PastePlan {
    // Nothing is the starting value, so a plan returned early for an empty region is complete and
    // writes no pixels.
    enum class Road : std::uint8_t { Nothing, Native, RgbIntoRgba, Samples16, RgbaRows };
    Road road = Road::Nothing;
    image::SharedDynamic src;
    Clip k{};
    std::size_t c = 0;                    // Native: bytes a pixel
    std::optional<PasteMaskPixels> mask;  // Native: its mask, if any
    std::vector<std::uint8_t> weights;    // the other roads: one a source pixel; none without a mask
    // The source in the layout the other roads compose it in, made with the plan: a write into
    // the image's own pixels then allocates nothing once it begins.
    std::optional<raster::buffer::Luma16Buffer> src16;  // Samples16
    std::optional<raster::buffer::Rgba8Buffer> src_rgba;  // RgbaRows
    // Read by the converting roads; the native road uses the flag held in its own mask.
    bool premultiplied = false;
    // Set for a mask of mode 1. The 16-bit road then takes the source sample whole at any weight
    // other than 0, without blending.
    bool bilevel = false;
    std::int32_t left = 0, upper = 0;     // RgbIntoRgba
};

// Makes all the choices and checks of a paste before a pixel is written, so that the executor and
// the in-place form behave alike. The roads are tried from cheapest to most general: nothing to
// do, matching bytes, RGB into RGBA, and last the ones that convert the source and need a weight
// for each source pixel.
Result<PastePlan> paste_plan(const DynamicImage& image, const PipelineOp& op, std::optional<std::string_view> mode) {
    const auto* p = ZV_TRY(expect_record<PipelineOp::Paste>(op, "Paste"));
    const image::Image* src_image = ZV_TRY(operand(p->image, "Paste"));
    const std::string dmode = mode_of(image, mode);
    const Result<std::string> smode_r = src_image->mode();
    if (!smode_r) return std::unexpected(smode_r.error());
    const std::string& smode = *smode_r;
    const bool indexed = smode == "P" || smode == "PA";
    PastePlan plan;
    plan.src = indexed ? ZV_TRY(src_image->materialized_shared_for_ops()) : ZV_TRY(src_image->materialized_shared());
    const DynamicImage& src = *plan.src;
    plan.k = clip_region(image.width(), image.height(), src.width(), src.height(), p->left, p->upper);
    // Returns before the mask is examined, so a paste that lies wholly outside the image succeeds
    // whatever its mask.
    if (plan.k.cw == 0 || plan.k.ch == 0) return plan;
    const auto dc = paste_native_channels(dmode, image.variant());
    const auto sc = paste_native_channels(smode, src.variant());
    // Bytes can be moved directly only if both images have the same mode, storage that fits it,
    // and full length. Matching channel counts are not enough: RGB and HSV both have three.
    const bool same = dc && sc && *dc == *sc && smode == dmode && full_length_check(image) && full_length_check(src);
    plan.c = dc.value_or(0);

    if (p->mask) {
        plan.mask = ZV_TRY(paste_mask_pixels(*p->mask, p->mask_alpha));
        // The native rows use the same coordinates for mask and source, so a mask of another size
        // is turned down here. A larger one is still accepted further on, where it is cropped.
        if (plan.mask && (plan.mask->width != src.width() || plan.mask->height != src.height())) plan.mask.reset();
        if (plan.mask && same && paste_masks_stored_bytes(dmode)) {
            plan.road = PastePlan::Road::Native;
            return plan;
        }
        // Cleared so that a mask is present in the plan on the native road and no other; the
        // converting roads read weights instead.
        plan.mask.reset();
    } else {
        if (same && one_of(dmode, {"1", "L", "P", "F", "I", "LA", "La", "PA", "RGB", "HSV", "LAB", "RGBA", "RGBa",
                                   "RGBX", "CMYK", "YCbCr"})) {
            plan.road = PastePlan::Road::Native;
            return plan;
        }
        if (dmode == "RGBA" && rgb_over_rgba(image, src)) {
            plan.road = PastePlan::Road::RgbIntoRgba;
            plan.left = p->left;
            plan.upper = p->upper;
            return plan;
        }
    }

    // The weight of each source pixel, for the converting roads.
    if (p->mask) {
        const std::string mmode = ZV_TRY(p->mask->mode());
        plan.premultiplied = mmode == "RGBa";
        plan.bilevel = mmode == "1";
        const image::SharedDynamic m = ZV_TRY(p->mask->materialized_shared());
        // A mask may be larger than the source but not smaller, since every source pixel needs a
        // weight.
        if (m->width() < src.width() || m->height() < src.height()) {
            return std::unexpected(error::value_error("bad transparency mask"));
        }
        const std::vector<std::uint8_t> plane = composite_mask(*m, p->mask_alpha);
        // The region is not empty at this point, so neither is the source. A masked plan therefore
        // has weights, and the writers can take an empty vector to mean that there is no mask.
        plan.weights.resize(std::size_t{src.width()} * src.height());
        for (std::size_t y = 0; y < src.height(); ++y) {
            // Repacks the mask to the source's width, dropping extra columns and rows. With a mask
            // 5 wide and a source 3 wide, row 1 is read from offset 5 and stored at 3, so a weight
            // is found at sy * source width + sx.
            std::copy_n(plane.data() + y * m->width(), src.width(), plan.weights.data() + y * src.width());
        }
    }
    // Modes that begin with I;16 blend whole 16-bit samples; everything else is composed as RGBA.
    plan.road = dmode.starts_with("I;16") ? PastePlan::Road::Samples16 : PastePlan::Road::RgbaRows;
    if (plan.road == PastePlan::Road::Samples16) {
        plan.src16 = src.to_luma16();
    } else {
        plan.src_rgba = src.to_rgba8();
    }
    return plan;
}

// The channels of the RGBA form the RGBA road composes that an 8-bit storage keeps, as
// `preserve_mode` gives them back: grey the red, grey and alpha the red and the alpha, RGB the
// colours; none for the other storages, which the road converts whole.
std::span<const std::uint8_t> rgba_channels_kept(DynamicVariant v) noexcept {
    static constexpr std::uint8_t GREY[] = {0}, GREY_ALPHA[] = {0, 3}, RGB[] = {0, 1, 2}, RGBA[] = {0, 1, 2, 3};
    // An empty list doubles as the answer that a storage can't be written in place. For the others
    // the list's length is also the bytes per pixel.
    switch (v) {
        case DynamicVariant::ImageLuma8: return GREY;
        case DynamicVariant::ImageLumaA8: return GREY_ALPHA;
        case DynamicVariant::ImageRgb8: return RGB;
        case DynamicVariant::ImageRgba8: return RGBA;
        default: return {};
    }
}

// Whether the planned road gives the image's own storage back, so that it can write into the
// image where it lies.
bool paste_keeps_storage(const PastePlan& plan, const DynamicImage& image) noexcept {
    // Has to agree with write_paste, which takes the mutable bytes or the 16-bit buffer without
    // checking that the image has them.
    switch (plan.road) {
        case PastePlan::Road::Nothing:
        case PastePlan::Road::Native:
        case PastePlan::Road::RgbIntoRgba: return true;
        case PastePlan::Road::Samples16: return image.variant() == DynamicVariant::ImageLuma16;
        case PastePlan::Road::RgbaRows: return !rgba_channels_kept(image.variant()).empty();
    }
    return false;
}

// The native road's rows: each destination row of `in` copied into `out`, unless they are the
// same bytes, and the source pasted over it.
void paste_native_rows(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t w,
                       std::uint32_t h, const PastePlan& plan) {
    // Serves both uses of the native road. Into a fresh buffer it must fill every row; in place it
    // visits the rows of the region and touches no others. Whether input and output share an
    // address decides which.
    const DynamicImage& src = *plan.src;
    const Clip& k = plan.k;
    const std::size_t c = plan.c;
    const PasteMaskPixels* mask = plan.mask ? &*plan.mask : nullptr;
    const bool copies = in.data() != out.data();
    const auto s = src.as_bytes();
    const std::size_t dstride = std::size_t{w} * c;
    const std::size_t sstride = std::size_t{src.width()} * c;
    const std::span<const std::uint8_t> mb = mask ? mask->pixels->as_bytes() : std::span<const std::uint8_t>{};
    const std::size_t mstride = mask ? std::size_t{mask->width} * mask->channels : 0;
    // A copy walks every row; a paste where the bytes lie only those of the region.
    const std::size_t y0 = copies ? 0 : k.dy0, y1 = copies ? h : std::size_t{k.dy0} + k.ch;
    const std::uint64_t pixels = std::uint64_t{copies ? w : k.cw} * (y1 - y0);
    run_rows(y1 - y0, pixels, [&](std::size_t r) {
        const std::size_t y = y0 + r;
        std::uint8_t* row = out.data() + y * dstride;
        const std::uint8_t* irow = in.data() + y * dstride;
        // Testing y < dy0 first keeps the unsigned subtraction from wrapping. In place the rows
        // begin and end with the region, so this copy runs just when the two buffers are distinct.
        if (y < k.dy0 || y - k.dy0 >= k.ch) {
            std::memcpy(row, irow, dstride);
            return;
        }
        const std::size_t sy = k.sy0 + (y - k.dy0);
        const std::uint8_t* sr = s.data() + sy * sstride + std::size_t{k.sx0} * c;
        std::uint8_t* dr = row + std::size_t{k.dx0} * c;
        if (mask != nullptr && !mask->premultiplied && mask->channels == 1) {
            // The blend reads the destination's own row, so the overlap is written once.
            const std::size_t lo = std::size_t{k.dx0} * c, hi = lo + std::size_t{k.cw} * c;
            if (copies) {
                std::memcpy(row, irow, lo);
                std::memcpy(row + hi, irow + hi, dstride - hi);
            }
            mask_blend_pixels(sr, irow + lo, dr, mb.data() + sy * mstride + k.sx0, k.cw, c, 1);
            return;
        }
        // The remaining cases either overwrite the region or blend against what is already in the
        // output, so the output needs the destination's row first.
        if (copies) std::memcpy(row, irow, dstride);
        if (mask == nullptr) {
            std::memcpy(dr, sr, std::size_t{k.cw} * c);
        } else {
            // An alpha mask is stepped by its own channel count, and the weight's position within
            // a mask pixel is passed separately.
            paste_native_masked_row(sr, dr, mb.data() + sy * mstride + std::size_t{k.sx0} * mask->channels, k.cw, c,
                                    mask->channels, mask->index, mask->premultiplied);
        }
    });
}

// The 16-bit road over samples that already hold the destination's.
void paste_samples16(raster::buffer::Luma16Buffer& dst, const PastePlan& plan) {
    // Writes into samples that are already the destination's, so pixels outside the region are
    // left alone. The source was converted to 16 bits when the plan was made.
    const Clip& k = plan.k;
    const raster::buffer::Luma16Buffer& sb = *plan.src16;
    auto d = dst.inner_pixels_mut();
    const auto s = sb.samples();
    const std::size_t sw = plan.src->width();
    for (std::size_t r = 0; r < k.ch; ++r) {
        for (std::size_t j = 0; j < k.cw; ++j) {
            const std::size_t sx = k.sx0 + j;
            const std::size_t sy = k.sy0 + r;
            const std::uint32_t sv = s[sy * sb.width() + sx];
            std::uint16_t& dv = d[(k.dy0 + r) * dst.width() + k.dx0 + j];
            // 16-bit samples blend whole, each with the weight of its own pixel.
            if (plan.weights.empty()) {
                dv = static_cast<std::uint16_t>(sv);
                continue;
            }
            const unsigned m = plan.weights[sy * sw + sx];
            // Comes before the test for full weight, so that a two-level mask never mixes samples,
            // whatever nonzero value it stores.
            if (plan.bilevel) {
                if (m != 0) dv = static_cast<std::uint16_t>(sv);
            } else if (m == 255) {
                dv = static_cast<std::uint16_t>(sv);
            } else if (plan.premultiplied) {
                // The source is added whole, as a premultiplied sample already carries its weight,
                // and the destination is scaled by (255 - m) / 255. For dv = 1000 and m = 127, t
                // is 128128 and the scaled part is (128128 + 500) >> 8 = 502.
                const std::uint32_t t = std::uint32_t{dv} * (255 - m) + 128;
                dv = static_cast<std::uint16_t>(sv + ((t + (t >> 8)) >> 8));
            } else if (m != 0) {
                dv = mask_blend16(sv, dv, m);
            }
        }
    }
    record_pipeline_allocation(dst.samples().size_bytes());
}

// The RGBA road over the destination's own 8-bit storage: each pixel's channels that it keeps
// of their RGBA form, which are all the road gives back of it.
void paste_rgba_rows(DynamicImage& dst, const PastePlan& plan) {
    const Clip& k = plan.k;
    const raster::buffer::Rgba8Buffer& sb = *plan.src_rgba;
    // Maps each stored byte to its channel in the RGBA source. For a grey and alpha destination it
    // holds 0 and 3, so a pixel's second byte is mixed with the source's alpha. A storage without
    // such a list must be converted to RGBA by the caller first.
    const std::span<const std::uint8_t> kept = rgba_channels_kept(dst.variant());
    const std::size_t c = kept.size();
    const auto d = *dst.as_bytes_mut();
    const auto s = sb.samples();
    const std::size_t sw = plan.src->width();
    for (std::size_t r = 0; r < k.ch; ++r) {
        const std::size_t sy = k.sy0 + r;
        for (std::size_t j = 0; j < k.cw; ++j) {
            const std::size_t sx = k.sx0 + j;
            const std::uint8_t* sp = s.data() + (sy * sb.width() + sx) * 4;
            std::uint8_t* dp = d.data() + ((k.dy0 + r) * dst.width() + k.dx0 + j) * c;
            // Without a mask each pixel has full weight and is copied.
            const unsigned m = plan.weights.empty() ? 255 : plan.weights[sy * sw + sx];
            if (m == 0) continue;
            // Alpha, where it is kept, is mixed by the same weight as the colours; this is a
            // masked paste and not an "over" composite.
            for (std::size_t q = 0; q < c; ++q) {
                const std::uint8_t v = sp[kept[q]];
                dp[q] = m == 255 ? v
                        : plan.premultiplied ? mask_blend_premultiplied(v, dp[q], m)
                                             : mask_blend(v, dp[q], m);
            }
        }
    }
    // Counts four bytes a pixel even when the storage has fewer, which is the size of the RGBA
    // form.
    record_pipeline_allocation(std::size_t{dst.width()} * dst.height() * 4);
}

// A planned paste written into `image` where it lies (its road keeps the storage), with the
// executor's bytes and telemetry.
void write_paste(DynamicImage& image, const PastePlan& plan) {
    // Call this only when paste_keeps_storage is true for the same image and plan; the accessors
    // below are dereferenced unchecked.
    switch (plan.road) {
        case PastePlan::Road::Nothing: record_pipeline_allocation(image.as_bytes().size()); return;
        case PastePlan::Road::Native: {
            const auto bytes = *image.as_bytes_mut();
            record_pipeline_allocation(bytes.size());
            // Passing the same bytes twice selects the in-place form, which leaves rows outside
            // the region unvisited.
            paste_native_rows(bytes, bytes, image.width(), image.height(), plan);
            return;
        }
        case PastePlan::Road::RgbIntoRgba:
            record_pipeline_allocation(image.as_bytes().size());
            paste_rgb_over_rgba_rows(image, *plan.src, plan.left, plan.upper);
            record_pipeline_operation_path("native-rgb-to-rgba-copy");
            return;
        case PastePlan::Road::Samples16: paste_samples16(*image.as_mut<raster::buffer::Luma16Buffer>(), plan); return;
        case PastePlan::Road::RgbaRows: paste_rgba_rows(image, plan); return;
    }
}

}  // namespace

// Pastes into a new image and leaves the input as it was. The native road fills a fresh buffer
// directly; other roads that keep the storage write into a copy; the last two convert the whole
// image to 16-bit or RGBA samples first.
Result<DynamicImage> cpu_execute_paste(const DynamicImage& image, const PipelineOp& op,
                                       std::optional<std::string_view> mode) {
    const PastePlan plan = ZV_TRY(paste_plan(image, op, mode));
    if (plan.road == PastePlan::Road::Native) {
        // Each destination row is copied, then pasted over, by the thread that owns it, into an
        // output the pool faulted in.
        count_writable_copy();
        std::vector<std::uint8_t> out = huge_uninitialized_bytes_prefaulted(image.as_bytes().size());
        record_pipeline_allocation(out.size());
        paste_native_rows(image.as_bytes(), out, image.width(), image.height(), plan);
        return raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out),
                                                                  plan.c, true);
    }
    // Also covers the empty region, for which the result is a plain copy of the image.
    if (paste_keeps_storage(plan, image)) {
        DynamicImage out = writable_copy(image);
        write_paste(out, plan);
        return out;
    }
    // Gets here when the mode is a 16-bit one but the storage is not Luma16; the result is then
    // returned as Luma16.
    if (plan.road == PastePlan::Road::Samples16) {
        raster::buffer::Luma16Buffer dst = image.to_luma16();
        paste_samples16(dst, plan);
        return DynamicImage(std::move(dst));
    }
    count_writable_copy();  // the whole image converted for the record to write into
    DynamicImage dst(image.to_rgba8());
    paste_rgba_rows(dst, plan);
    // The RGBA form was just for the blending, so the result is turned back to the image's own
    // storage.
    return image::preserve_mode(image.variant(), std::move(dst));
}

// Plans the paste now and returns a function that performs it later. An empty optional is not a
// failure: it says that the road changes the storage and cpu_execute_paste has to be used. Errors
// in the record show up here, before any pixel is modified.
Result<std::optional<InPlaceWrite>> paste_in_place(const DynamicImage& image, const PipelineOp& op,
                                                   std::optional<std::string_view> mode) {
    PastePlan plan = ZV_TRY(paste_plan(image, op, mode));
    if (!paste_keeps_storage(plan, image)) return std::nullopt;
    // The function owns the plan, and with it the source pixels, mask and weights. Clip and road
    // were worked out from the planned image, so the one written to must have the same size and
    // storage.
    return InPlaceWrite([plan = std::move(plan)](DynamicImage& im, const BatchInput&) { write_paste(im, plan); });
}

// Makes the same check of the source as the executor and fails in the same way. A destination that
// would need converting gives an empty optional instead, since a conversion can't be done within
// its own bytes.
Result<std::optional<InPlaceWrite>> alpha_composite_in_place(const DynamicImage& image, const PipelineOp& op) {
    const auto* a = ZV_TRY(expect_record<PipelineOp::AlphaComposite>(op, "AlphaComposite"));
    const image::Image* src_image = ZV_TRY(operand(a->image, "AlphaComposite"));
    image::SharedDynamic src = ZV_TRY(src_image->materialized_shared());
    const bool la = image.variant() == DynamicVariant::ImageLumaA8;
    const auto dst_variant = la ? DynamicVariant::ImageLumaA8 : DynamicVariant::ImageRgba8;
    if (src->variant() != dst_variant || !full_length_check(*src)) {
        return std::unexpected(error::value_error("images do not match"));
    }
    if (image.variant() != dst_variant || !full_length_check(image)) return std::nullopt;
    // Capturing the shared pointer keeps the source pixels alive until the write. The channel
    // count is fixed here, so the image written to must have the storage that was checked.
    return InPlaceWrite([src = std::move(src), c = std::size_t{la ? 2u : 4u}](DynamicImage& im, const BatchInput&) {
        const auto d = *im.as_bytes_mut();
        record_pipeline_allocation(d.size());
        composite_rows(d, d, im.width(), im.height(), *src, c);
    });
}

}  // namespace zarvel::compute::pool_cpu::ops
