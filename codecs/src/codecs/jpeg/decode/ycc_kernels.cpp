// YCbCr to RGB. See also: ycc_kernels.hpp.

#include "codecs/jpeg/decode/ycc_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "codecs/cpu.hpp"
#include "codecs/lazy.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"  // 32-byte vectors stay inside this file's inlined code

namespace tarnwick::codecs::jpeg::kernels {

namespace {

// Per-sample terms; the green terms are summed before the shift, so they stay unshifted.
struct Terms {
    // r_cr and b_cb are ready to add to the luma sample; g_cb and g_cr still carry 16 fraction
    // bits.
    std::array<std::int32_t, 256> r_cr{}, b_cb{}, g_cb{}, g_cr{};
};

// Indexes are the raw chroma bytes, so the offset of 128 is taken out here and the per-pixel code
// needs no subtraction.
constexpr Terms make_terms() {
    Terms t;
    for (std::int32_t x = 0; x < 256; ++x) {
        const std::int32_t c = x - 128;
        t.r_cr[x] = (91881 * c + 32768) >> 16;
        t.b_cb[x] = (116130 * c + 32768) >> 16;
        // The rounding half, 32768, sits in this table alone. Adding it to g_cr as well would
        // round the green sum twice and break equality with ycc_to_rgb_pixel.
        t.g_cb[x] = -22554 * c + 32768;
        t.g_cr[x] = -46802 * c;
    }
    return t;
}

constexpr Terms TERMS = make_terms();
// Checks both kinds of term at compile time. For a Cr of 255, c is 127: red is 11701655 >> 16 =
// 178, and green is -5911086 >> 16, which is about -90.2 and goes down to -91 because the shift
// rounds towards minus infinity.
static_assert(TERMS.r_cr[255] == 178 && ((TERMS.g_cb[128] + TERMS.g_cr[255]) >> 16) == -91);

inline std::uint8_t clamp255(std::int32_t v) noexcept { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// The table form of the formula. It also finishes the last n % 8 pixels for the other kernels, so
// its results must match theirs exactly.
void convert_plain(const std::uint8_t* ys, const std::uint8_t* cbs, const std::uint8_t* crs, std::uint8_t* o,
                   std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t l = ys[i];
        const std::uint8_t b = cbs[i], r = crs[i];
        o[3 * i] = clamp255(l + TERMS.r_cr[r]);
        o[3 * i + 1] = clamp255(l + ((TERMS.g_cb[b] + TERMS.g_cr[r]) >> 16));
        o[3 * i + 2] = clamp255(l + TERMS.b_cb[b]);
    }
}

using V8 = std::int32_t __attribute__((vector_size(32)));
using B8 = std::uint8_t __attribute__((vector_size(8)));

// The formula on 8 pixels in 32-bit lanes: R, G, B before clamping.
[[gnu::always_inline]] inline void convert_eight(const std::uint8_t* ys, const std::uint8_t* cbs,
                                                 const std::uint8_t* crs, V8& r, V8& g, V8& b) noexcept {
    // memcpy reads 8 bytes from each plane without asking for alignment; the caller must have 8
    // samples left in each.
    B8 y8, cb8, cr8;
    std::memcpy(&y8, ys, 8);
    std::memcpy(&cb8, cbs, 8);
    std::memcpy(&cr8, crs, 8);
    const V8 y = __builtin_convertvector(y8, V8);
    const V8 cb = __builtin_convertvector(cb8, V8) - 128;
    const V8 cr = __builtin_convertvector(cr8, V8) - 128;
    // Products stay well inside 32 bits: the largest factor gives 116130 * 128, about 14.9
    // million. The right shift keeps the sign, as in the scalar code.
    r = y + ((cr * 91881 + 32768) >> 16);
    g = y + ((cb * -22554 - cr * 46802 + 32768) >> 16);
    b = y + ((cb * 116130 + 32768) >> 16);
}

void convert_vector(const std::uint8_t* ys, const std::uint8_t* cbs, const std::uint8_t* crs, std::uint8_t* o,
                    std::size_t groups) noexcept {
    for (std::size_t k = 0; k < groups; ++k) {
        V8 r, g, b;
        convert_eight(ys + 8 * k, cbs + 8 * k, crs + 8 * k, r, g, b);
        // A group of 8 pixels fills 24 output bytes, so group k starts at 24 * k.
        std::uint8_t* out = o + 24 * k;
        for (int i = 0; i < 8; ++i) {
            out[3 * i] = clamp255(r[i]);
            out[3 * i + 1] = clamp255(g[i]);
            out[3 * i + 2] = clamp255(b[i]);
        }
    }
}

// Compiled for AVX2 whatever the build's baseline is, so it may run only where cpu::has_avx2()
// holds. active() and force_ycc_kernel both check that before selecting it.
[[gnu::target("avx2")]] void convert_avx2(const std::uint8_t* ys, const std::uint8_t* cbs, const std::uint8_t* crs,
                                          std::uint8_t* o, std::size_t groups) noexcept {
    // Per 128-bit lane after the packs: R0..3 G0..3 B0..3 0000; the byte shuffle interleaves them
    // and the dword permute joins the two lanes' 12 bytes into 24.
    const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1, 0, 4, 8, 1, 5,
                                                9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
    // After the shuffle, dwords 0 to 2 and 4 to 6 hold pixels, while 3 and 7 are zero. This order
    // moves the two empty dwords to the end.
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    for (std::size_t k = 0; k < groups; ++k) {
        // The 64-bit load takes exactly 8 samples, so the last group does not read beyond its own
        // pixels.
        const V8 y = reinterpret_cast<V8>(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ys + 8 * k))));
        const V8 cb = reinterpret_cast<V8>(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cbs + 8 * k)))) - 128;
        const V8 cr = reinterpret_cast<V8>(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(crs + 8 * k)))) - 128;
        // The same arithmetic as convert_eight. A changed constant or rounding term has to be
        // changed in the tables, in both vector forms and in ycc_to_rgb_pixel together.
        const V8 r = y + ((cr * 91881 + 32768) >> 16);
        const V8 g = y + ((cb * -22554 - cr * 46802 + 32768) >> 16);
        const V8 b = y + ((cb * 116130 + 32768) >> 16);
        // Signed 16-bit saturation keeps the order, the unsigned 8-bit one is the clamp.
        const __m256i rg = _mm256_packs_epi32(reinterpret_cast<__m256i>(r), reinterpret_cast<__m256i>(g));
        // The packs work inside each 128-bit lane, so blue is paired with zeros to give the B0..3
        // 0000 half that the shuffle expects.
        const __m256i b0 = _mm256_packs_epi32(reinterpret_cast<__m256i>(b), _mm256_setzero_si256());
        const __m256i bytes = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(_mm256_packus_epi16(rg, b0), interleave), join);
        std::uint8_t* out = o + 24 * k;
        // 16 bytes and then 8 make the 24 of this group. A full 32-byte store would write past the
        // end of the output on the last group.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
    }
}

constinit Lazy<YccKernel> g_ycc_kernel;

// Returns a reference, so force_ycc_kernel can overwrite the choice for later batches. Plain is
// not chosen here; it is used for whole groups only when forced.
YccKernel& active() noexcept {
    return g_ycc_kernel.get([] { return cpu::has_avx2() ? YccKernel::Avx2 : YccKernel::Vector; });
}

}  // namespace

bool ycc_kernel_available(YccKernel kernel) noexcept { return kernel != YccKernel::Avx2 || cpu::has_avx2(); }

YccKernel force_ycc_kernel(YccKernel kernel) noexcept {
    if (ycc_kernel_available(kernel)) active() = kernel;
    return active();
}

YccKernel active_ycc_kernel() noexcept { return active(); }

// Works the formula out directly, without the tables. For Y = 128, Cb = 128, Cr = 255, red is 128
// + 178 = 306 and clamps to 255, green is 128 - 91 = 37 and blue stays 128.
void ycc_to_rgb_pixel(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t* rgb) noexcept {
    const std::int32_t cbp = cb - 128, crp = cr - 128;
    rgb[0] = clamp255(y + ((91881 * crp + 32768) >> 16));
    rgb[1] = clamp255(y + ((-22554 * cbp - 46802 * crp + 32768) >> 16));
    rgb[2] = clamp255(y + ((116130 * cbp + 32768) >> 16));
}

void ycc_to_rgb_batch(std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb,
                      std::span<const std::uint8_t> cr, std::span<std::uint8_t> out) noexcept {
    // The shortest span decides, and an output tail of one or two bytes is left untouched.
    const std::size_t n = std::min({y.size(), cb.size(), cr.size(), out.size() / 3});
    const std::uint8_t* ys = y.data();
    const std::uint8_t* cbs = cb.data();
    const std::uint8_t* crs = cr.data();
    std::uint8_t* o = out.data();
    const std::size_t groups = n / 8;
    switch (active()) {
        // The plain kernel counts pixels where the other two count groups, hence 8 * groups.
        case YccKernel::Plain: convert_plain(ys, cbs, crs, o, 8 * groups); break;
        case YccKernel::Vector: convert_vector(ys, cbs, crs, o, groups); break;
        case YccKernel::Avx2: convert_avx2(ys, cbs, crs, o, groups); break;
    }
    const std::size_t done = 8 * groups;
    // The remaining 0 to 7 pixels. With n = 21, two groups cover 16 pixels and this call converts
    // 5 more, starting at output byte 48.
    convert_plain(ys + done, cbs + done, crs + done, o + 3 * done, n - done);
}

}  // namespace tarnwick::codecs::jpeg::kernels
