// Executors of the deferred conversions: Convert, ConvertLab and RemapPalette, and the RGB-to-YCbCr
// tables the Convert executor reads (six fraction bits).

#include "compute/pool_cpu/ops/color.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "color/kernels.hpp"
#include "compute/cpu_features.hpp"
#include "compute/prefetch.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "lab.hpp"
#include "raster/image_utils.hpp"
#include "once_cell.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace rb = raster::buffer;

template <class B>
B same_size(std::uint32_t w, std::uint32_t h) {
    // The input already passed the size guard, so an output of its pixel count does too.
    return *B::new_(w, h);
}

// A true result lets CMYK and YCbCr skip the colour arithmetic, because one grey byte per pixel
// already decides the output.
bool one_or_two_channel_8bit(const DynamicImage& im) {
    return im.variant() == DynamicVariant::ImageLuma8 || im.variant() == DynamicVariant::ImageLumaA8;
}

rb::Luma8Buffer first_channel(const DynamicImage& im) { return im.to_luma8(); }

// body(i0, i1) over pixel ranges, on the pool from 262,144 pixels on. Every pixel is
// computed alone, so the split cannot change a byte.
template <class F>
void for_pixels(std::size_t count, F body) {
    // Below this count the body runs once on the calling thread with the whole range, and an empty
    // image gives it the empty range (0, 0), so a body must accept i0 == i1.
    constexpr std::size_t PARALLEL_PIXELS = 262'144;
    constexpr std::size_t BLOCK = 16'384;
    if (count < PARALLEL_PIXELS) {
        body(std::size_t{0}, count);
        return;
    }
    // Rounds up so a partial last block is kept, and the lambda clips its end to count. For
    // 262,145 pixels this gives 17 blocks, the last covering just pixel 262,144. Blocks do not
    // overlap, so bodies may write their own pixels without locking.
    const std::size_t blocks = (count + BLOCK - 1) / BLOCK;
    parallel_for(blocks, 1, [&](std::size_t b0, std::size_t b1) { body(b0 * BLOCK, std::min(b1 * BLOCK, count)); });
}

// Constant initialisation keeps both caches usable from other static initialisers. Filling the
// second one reads the first, and never the other way round, so the two first uses cannot wait on
// each other.
constinit once_cell::Lazy<std::array<color::YCbCrTable, 8>> g_ycbcr_tables;
constinit once_cell::Lazy<bool> g_mulhi_forms_hold;

const std::array<color::YCbCrTable, 8>& all_ycbcr_tables() {
    // The position here is the table index, so this order has to agree with the ids Y_R to CR_B
    // and with the rows of MULHI. The sixth coefficient, 0.5, serves twice: for blue in Cb and for
    // red in Cr.
    static constexpr double COEFF[8] = {0.299, 0.587, 0.114, -0.16874, -0.33126, 0.5, -0.41869, -0.08131};
    // Built once, on first use, by whichever thread gets here first.
    return g_ycbcr_tables.get([] {
        std::array<color::YCbCrTable, 8> a{};
        for (std::size_t k = 0; k < 8; ++k) a[k] = color::make_ycbcr_table(COEFF[k]);
        return a;
    });
}

// Adds three table entries in 1/64 units and shifts the scale away once, so fractions carry
// between channels. Pure red gives Y = 4880 >> 6 = 76, Cb = (-2753 >> 6) + 128 = 84 and Cr = (8160
// >> 6) + 128 = 255. The shift rounds negative sums down: -2753 / 64 is about -43.02 and becomes
// -44.
inline void ycbcr_of(const std::array<color::YCbCrTable, 8>& t, const std::uint8_t* s, std::uint8_t* d) noexcept {
    using namespace color;
    const std::uint8_t r = s[0], g = s[1], b = s[2];
    const std::int32_t y = (t[Y_R][r] + t[Y_G][g] + t[Y_B][b]) >> 6;
    const std::int32_t cb = ((t[CB_R][r] + t[CB_G][g] + t[HALF][b]) >> 6) + 128;
    const std::int32_t cr = ((t[HALF][r] + t[CR_G][g] + t[CR_B][b]) >> 6) + 128;
    d[0] = static_cast<std::uint8_t>(y);
    // The chroma sums run from -8158 to 8160, which is -128 to 127 after the shift, so the biased
    // value already fits a byte and the mask does not alter it.
    d[1] = static_cast<std::uint8_t>(cb & 0xFF);
    d[2] = static_cast<std::uint8_t>(cr & 0xFF);
}

// Every table entry t[i] is also, in 16-bit wrapping arithmetic, k i + mulhi(i + d, m) + c
// (mulhi: the high half of the unsigned 16 x 16 product), the negative tables (Cb from R and G,
// Cr from G and B) as -max(k i + mulhi(i + d, m) + c, 0), and the 0.5 table is 32 i: exact
// 16-bit forms of the same entries, sixteen lanes to a vector. tools/find_ycbcr_mulhi_forms.py
// found the constants; `mulhi_forms_hold` checks them against the tables once, and a vector
// body runs only when they hold.
struct MulhiForm {
    // One row holds the factor k, the multiplier m, the offset d added before the multiplication
    // and the closing constant c. For red in Y at i = 255: 19 * 255 = 4845, (30398 * 8913) >> 16 =
    // 4134, and 4845 + 4134 - 4099 = 4880, the table entry.
    std::int32_t k, m, d, c;
};
constexpr std::array<MulhiForm, 8> MULHI{{{19, 8913, 30143, -4099},
                                          {37, 37223, 63859, -36270},
                                          {7, 19399, 1478, -437},
                                          {10, 52387, 18035, -14417},
                                          {21, 13149, 47192, -9469},
                                          {32, 0, 0, 0},
                                          {26, 52177, 27823, -22152},
                                          {5, 13359, 37556, -7656}}};

// Keeps the low 16 bits, as a vector lane does. Constants outside the signed range wrap: -36270
// becomes 29266. That is harmless because later additions wrap too and the finished sum fits a
// lane.
constexpr std::int16_t lane16(std::int32_t v) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

// Replays the lane arithmetic in scalar code for the 256 inputs of each of the eight tables. One
// differing entry makes the answer false, and rgb_to_ycbcr_row then uses the tables for the whole
// row. A change to COEFF or to the rounding in make_ycbcr_table therefore needs new MULHI rows to
// keep the vector path in use.
bool mulhi_forms_hold() {
    return g_mulhi_forms_hold.get([] {
        using namespace color;
        const auto& t = all_ycbcr_tables();
        for (std::size_t k = 0; k < 8; ++k) {
            const MulhiForm& f = MULHI[k];
            for (std::int32_t i = 0; i < 256; ++i) {
                // The offset input stays below 65536 (at most 255 + 63859 = 64114), so the
                // vector's 16-bit addition loses nothing and this product fits 32 unsigned bits.
                const auto wide = static_cast<std::uint32_t>(i + f.d) * static_cast<std::uint32_t>(f.m);
                const auto hi = static_cast<std::int32_t>(wide >> 16);
                std::int32_t v = lane16(f.k * i + hi + f.c);
                // The clamp matters at i = 0. For red in Cb the form gives 0 + 14416 - 14417 = -1,
                // while the table holds 0; without the maximum the negated value would be 1.
                if (k == CB_R || k == CB_G || k == CR_G || k == CR_B) v = -std::max(v, 0);
                if (v != t[k][static_cast<std::size_t>(i)]) return false;
            }
        }
        return true;
    });
}

// k x + mulhi(x + d, m), without the constant: the caller adds the constants of a sum at once.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i mulhi_term(__m256i x, const MulhiForm& f) noexcept {
    // The high half must come from the unsigned multiply, since several m and d values exceed
    // 32767 and a signed one would read them as negative.
    return _mm256_add_epi16(_mm256_mullo_epi16(x, _mm256_set1_epi16(lane16(f.k))),
                            _mm256_mulhi_epu16(_mm256_add_epi16(x, _mm256_set1_epi16(lane16(f.d))),
                                               _mm256_set1_epi16(lane16(f.m))));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i negative_term(__m256i x, const MulhiForm& f) noexcept {
    // Yields the magnitude of a negative table entry, which the caller subtracts. The constant has
    // to be added here and not pooled as for Y, because the clamp at zero applies to each entry
    // separately.
    const __m256i v = _mm256_add_epi16(mulhi_term(x, f), _mm256_set1_epi16(lane16(f.c)));
    return _mm256_max_epi16(v, _mm256_setzero_si256());
}

// Each 128-bit half of a step holds eight pixels of `Stride` bytes: `lo` has the first 16 of
// their bytes, `hi` the last 16. pshufb masks that spread one channel of them to 16-bit lanes
// (take), and that gather eight packed triples from Y and Cb in one half and Cr in the other
// (give: the first 16 bytes, then the last 8).
template <std::size_t Stride>
struct Shuffles {
    // With three-byte pixels HI is 8, so the two 16-byte loads overlap over bytes 8 to 15; with
    // four-byte pixels it is 16 and they just meet.
    static constexpr std::size_t HI = 8 * Stride - 16;  // where `hi` starts among the eight pixels' bytes
    std::array<std::array<std::int8_t, 16>, 3> take_lo{}, take_hi{};
    std::array<std::int8_t, 16> give_ycb{}, give_cr{}, give_ycb_tail{}, give_cr_tail{};
    constexpr Shuffles() {
        for (std::size_t c = 0; c < 3; ++c) {
            for (std::size_t j = 0; j < 8; ++j) {
                const std::size_t at = Stride * j + c;
                // Each channel byte is taken from exactly one of the two loads, and -1 makes
                // pshufb write zero in the other, so OR joins them. With stride 3, red of pixel 5
                // is byte 15 and comes from lo, while red of pixel 6 is byte 18 and comes from hi
                // at 10.
                take_lo[c][2 * j] = at < 16 ? static_cast<std::int8_t>(at) : std::int8_t{-1};
                take_hi[c][2 * j] = at < 16 ? std::int8_t{-1} : static_cast<std::int8_t>(at - HI);
                // Zero in the odd bytes widens the channel to an unsigned 16-bit lane.
                take_lo[c][2 * j + 1] = take_hi[c][2 * j + 1] = -1;
            }
        }
        // Packed byte q of the 24 is channel q % 3 of pixel q / 3: Y at j, Cb at 8 + j of the
        // Y-Cb pack, Cr at j of its own.
        for (std::size_t q = 0; q < 24; ++q) {
            const std::size_t j = q / 3, c = q % 3;
            auto& ycb = q < 16 ? give_ycb[q] : give_ycb_tail[q - 16];
            auto& cr = q < 16 ? give_cr[q] : give_cr_tail[q - 16];
            // Byte 4, for example, has j = 1 and c = 1, so it reads position 9 of the Y-Cb pack,
            // the Cb of pixel 1. Byte 5 has c = 2 and reads position 1 of the Cr pack.
            ycb = c == 2 ? std::int8_t{-1} : static_cast<std::int8_t>(8 * c + j);
            cr = c == 2 ? static_cast<std::int8_t>(j) : std::int8_t{-1};
        }
        for (std::size_t q = 8; q < 16; ++q) give_ycb_tail[q] = give_cr_tail[q] = -1;
    }
};

template <std::size_t Stride>
constexpr Shuffles<Stride> SHUFFLES{};

// pshufb looks up bytes within its own 128-bit half, so both halves need the same mask. The arrays
// have no 16-byte alignment guarantee, hence the unaligned load.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i mask256(const std::array<std::int8_t, 16>& m) noexcept {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data())));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load_halves(const std::uint8_t* lo,
                                                                      const std::uint8_t* hi) noexcept {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// Sixteen pixels a step, reading and writing exactly their bytes; returns the pixels done.
template <std::size_t Stride>
[[gnu::target("avx2")]] std::size_t ycbcr_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t pixels) noexcept {
    using namespace color;
    using Sh = Shuffles<Stride>;
    const Sh& sh = SHUFFLES<Stride>;
    // The three constants add up to -40806, which wraps in a lane. The complete Y sum lies between
    // 0 and 16320, so the wrapped additions still end on the right value, and pooling saves two
    // additions a step.
    const __m256i y_c = _mm256_set1_epi16(lane16(MULHI[Y_R].c + MULHI[Y_G].c + MULHI[Y_B].c));
    const __m256i bias = _mm256_set1_epi16(128);
    std::size_t p = 0;
    // Stops while fewer than 16 pixels remain, so a short row returns 0 and the caller finishes
    // from the returned position.
    for (; p + 16 <= pixels; p += 16) {
        const std::uint8_t* at = s + Stride * p;
        prefetch_ahead(at);
        // The low halves carry pixels 0 to 7 and the high halves pixels 8 to 15. This keeps each
        // group of eight inside one half, where the shuffles and packs work, so no cross-half
        // permute is needed.
        const __m256i lo = load_halves(at, at + 8 * Stride), hi = load_halves(at + Sh::HI, at + 8 * Stride + Sh::HI);
        __m256i ch[3];
#pragma GCC unroll 3
        for (std::size_t c = 0; c < 3; ++c) {
            ch[c] = _mm256_or_si256(_mm256_shuffle_epi8(lo, mask256(sh.take_lo[c])),
                                    _mm256_shuffle_epi8(hi, mask256(sh.take_hi[c])));
        }
        const __m256i r = ch[0], g = ch[1], b = ch[2];
        const __m256i y = _mm256_srai_epi16(
            _mm256_add_epi16(_mm256_add_epi16(mulhi_term(r, MULHI[Y_R]), mulhi_term(g, MULHI[Y_G])),
                             _mm256_add_epi16(mulhi_term(b, MULHI[Y_B]), y_c)),
            6);
        // Shifting blue left by five is the 0.5 table. The two magnitudes are subtracted before
        // the arithmetic shift, so the rounding of negative sums matches ycbcr_of; shifting the
        // terms one by one would change bytes.
        const __m256i cb = _mm256_add_epi16(
            _mm256_srai_epi16(_mm256_sub_epi16(_mm256_slli_epi16(b, 5),
                                               _mm256_add_epi16(negative_term(r, MULHI[CB_R]), negative_term(g, MULHI[CB_G]))),
                              6),
            bias);
        const __m256i cr = _mm256_add_epi16(
            _mm256_srai_epi16(_mm256_sub_epi16(_mm256_slli_epi16(r, 5),
                                               _mm256_add_epi16(negative_term(g, MULHI[CR_G]), negative_term(b, MULHI[CR_B]))),
                              6),
            bias);
        // Every result is 0..255 already, so the saturating packs keep it as it is.
        const __m256i ycb = _mm256_packus_epi16(y, cb), crs = _mm256_packus_epi16(cr, cr);
        const __m256i head = _mm256_or_si256(_mm256_shuffle_epi8(ycb, mask256(sh.give_ycb)),
                                             _mm256_shuffle_epi8(crs, mask256(sh.give_cr)));
        const __m256i tail = _mm256_or_si256(_mm256_shuffle_epi8(ycb, mask256(sh.give_ycb_tail)),
                                             _mm256_shuffle_epi8(crs, mask256(sh.give_cr_tail)));
        // Each half yields 24 bytes, stored as 16 and then 8. The low half fills offsets 0 to 23
        // and the high half 24 to 47, so the next step begins right after them.
        std::uint8_t* out = d + 3 * p;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(head));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(tail));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(head, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(tail, 1));
    }
    return p;
}

}  // namespace

namespace color {

void rgb_to_ycbcr_row(const std::uint8_t* s, std::size_t stride, std::uint8_t* d, std::size_t pixels) noexcept {
    std::size_t p = 0;
    // The processor check comes first because ycbcr_avx2 is compiled for AVX2 and must not run
    // elsewhere.
    if (cpu_features::has_avx2_fma() && mulhi_forms_hold()) {
        // Strides other than 3 are handled as 4 here, so the stride has to be 3 or 4. A fourth
        // byte is skipped over, and the output is always three bytes per pixel.
        p = stride == 3 ? ycbcr_avx2<3>(s, d, pixels) : ycbcr_avx2<4>(s, d, pixels);
    }
    const auto& t = all_ycbcr_tables();
    // Finishes what the vector body left, or does the whole row when it did not run. A row of 20
    // pixels with AVX2 leaves four for the tables, and the seam is invisible because both paths
    // give equal bytes.
    for (; p < pixels; ++p) ycbcr_of(t, s + stride * p, d + 3 * p);
}

YCbCrTable make_ycbcr_table(double c) noexcept {
    YCbCrTable t{};
    for (int i = 0; i < 256; ++i) {
        // Adding 0.5 and truncating toward zero rounds positive products to nearest but pulls
        // negative ones upward: -0.16874 * 64 + 0.5 is about -10.3 and becomes -10, not -11. Using
        // floor or a rounding call instead would change the negative tables.
        const double v = static_cast<double>(i) * c * 64.0 + 0.5;
        t[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(std::trunc(v));
    }
    return t;
}

const YCbCrTable& rgb_to_ycbcr_table(YCbCrTableId id) { return all_ycbcr_tables()[id]; }

bool ycbcr_vector_forms_hold() { return mulhi_forms_hold(); }

std::array<std::uint8_t, 3> rgb_pixel_to_ycbcr(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const std::uint8_t s[3] = {r, g, b};
    std::array<std::uint8_t, 3> d{};
    ycbcr_of(all_ycbcr_tables(), s, d.data());
    return d;
}

std::array<std::uint8_t, 3> rgb_pixel_to_hsv(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) noexcept {
    const float r = r8, g = g8, b = b8;
    const float maxc = std::max({r, g, b});
    const float minc = std::min({r, g, b});
    const auto v = static_cast<std::uint8_t>(maxc);
    // Greys leave here, black included, so neither division below can meet a zero divisor.
    if (maxc == minc) return {0, 0, v};
    const float cr = maxc - minc;
    const float s = cr / maxc;
    const float rc = (maxc - r) / cr;
    const float gc = (maxc - g) / cr;
    const float bc = (maxc - b) / cr;
    float h;
    // Ties go to red first, then green, so this order decides which formula applies when two
    // channels share the maximum.
    if (r == maxc) h = bc - gc;
    else if (g == maxc) h = static_cast<float>((2.0 + static_cast<double>(rc)) - static_cast<double>(bc));
    else h = static_cast<float>((4.0 + static_cast<double>(gc)) - static_cast<double>(rc));
    // Adding 1 before dropping the whole part wraps negative hues into range. For (255, 0, 128), h
    // is about -0.502, which becomes 0.916 of a turn and then the byte 233.
    const double hd = static_cast<double>(h) / 6.0 + 1.0;
    // Narrowing to float before scaling affects the result. Pure green has hue 1/3, which rounds
    // up in float so that times 255 truncates to 85; the double remainder lies just below a third
    // and would give 84.
    h = static_cast<float>(hd - std::trunc(hd));
    const double hh = std::min(std::trunc(static_cast<double>(h) * 255.0), 255.0);
    const double ss = std::min(std::trunc(static_cast<double>(s) * 255.0), 255.0);
    return {static_cast<std::uint8_t>(hh), static_cast<std::uint8_t>(ss), v};
}

}  // namespace color

// The target number picks the conversion, while mode refines how the input's bytes are read, since
// one buffer type serves several modes: an Rgba8 image may hold padding (RGBX) or inks (CMYK).
// Several results reuse a buffer type in the same way.
Result<DynamicImage> cpu_execute_convert(const DynamicImage& image, const PipelineOp& op,
                                         std::optional<std::string_view> mode) {
    const auto* rec = ZV_TRY(expect_record<PipelineOp::Convert>(op, "Convert"));
    const std::uint32_t w = image.width(), h = image.height();
    // Widened before multiplying, so the pixel count is not computed in 32 bits.
    const std::size_t n = std::size_t{w} * h;
    switch (rec->target) {
        case 0: return imageops::op_grayscale(image, mode);
        case 1: {
            const rb::Luma8Buffer grey = ZV_TRY(zarvel::color::vek_grayscale_inner(image, true));
            auto out = same_size<rb::LumaA8Buffer>(w, h);
            auto dst = out.inner_pixels_mut();
            const auto g = grey.samples();
            const auto* rgba = image.as<rb::Rgba8Buffer>();
            // Under RGBX the fourth byte is padding and must not turn into transparency.
            const bool take_alpha = rgba != nullptr && mode != std::optional<std::string_view>("RGBX");
            for (std::size_t i = 0; i < n; ++i) {
                dst[2 * i] = g[i];
                dst[2 * i + 1] = take_alpha ? rgba->samples()[4 * i + 3] : 255;
            }
            return DynamicImage(std::move(out));
        }
        case 2:
            // The bytes of a CMYK image are inks, so a plain channel copy to RGB would give wrong
            // colours.
            if (mode == std::optional<std::string_view>("CMYK")) return zarvel::color::cmyk_to_rgb(image);
            return DynamicImage(image.to_rgb8());
        case 3: {
            rb::Rgba8Buffer out = image.to_rgba8();
            if (mode == std::optional<std::string_view>("RGBX")) {
                auto s = out.inner_pixels_mut();
                for (std::size_t i = 0; i < n; ++i) s[4 * i + 3] = 255;
            }
            return DynamicImage(std::move(out));
        }
        case 4: {
            auto out = same_size<rb::Rgba8Buffer>(w, h);
            auto d = out.inner_pixels_mut();
            // Grey goes entirely into the black ink: 200 becomes (0, 0, 0, 55). The first three
            // bytes are not written, so this relies on the new buffer starting out zeroed.
            if (one_or_two_channel_8bit(image)) {
                const rb::Luma8Buffer l = first_channel(image);
                const auto s = l.samples();
                for (std::size_t i = 0; i < n; ++i) d[4 * i + 3] = static_cast<std::uint8_t>(255 - s[i]);
            } else {
                const rb::Rgb8Buffer rgb = image.to_rgb8();
                const auto s = rgb.samples();
                // Colour input is inverted channel by channel with no black extraction: (255, 128,
                // 0) becomes (0, 127, 255, 0), the last byte again being the buffer's initial
                // zero.
                for (std::size_t i = 0; i < n; ++i) {
                    d[4 * i] = static_cast<std::uint8_t>(255 - s[3 * i]);
                    d[4 * i + 1] = static_cast<std::uint8_t>(255 - s[3 * i + 1]);
                    d[4 * i + 2] = static_cast<std::uint8_t>(255 - s[3 * i + 2]);
                }
            }
            return DynamicImage(std::move(out));
        }
        case 5: {
            if (one_or_two_channel_8bit(image)) {
                auto out = same_size<rb::Rgb8Buffer>(w, h);
                auto d = out.inner_pixels_mut();
                const rb::Luma8Buffer l = first_channel(image);
                const auto s = l.samples();
                for (std::size_t i = 0; i < n; ++i) {
                    d[3 * i] = s[i];
                    // 128 is the zero point of both chroma channels, so a grey pixel needs no
                    // table lookup.
                    d[3 * i + 1] = 128;
                    d[3 * i + 2] = 128;
                }
                return DynamicImage(std::move(out));
            }
            // Holds the converted copy when the input is not Rgb8 already. It must outlive the
            // pointer and the sample view taken below, which otherwise refer straight to the
            // input.
            std::optional<rb::Rgb8Buffer> conv;
            const rb::Rgb8Buffer* rgb = image.as<rb::Rgb8Buffer>();
            if (rgb == nullptr) rgb = &conv.emplace(image.to_rgb8());
            const auto s = rgb->samples();
            record_pipeline_allocation(s.size());
            return raster::image_utils::raw_bytes_to_image_with_empty(
                w, h, huge_written_bytes(s.size(), 3, [&](std::uint8_t* piece, std::size_t off, std::size_t len) {
                    // Source and destination both use three bytes per pixel, so one offset serves
                    // both. Each piece has to begin and end on a whole pixel, or the channels
                    // would shift and len / 3 would drop bytes.
                    color::rgb_to_ycbcr_row(s.data() + off, 3, piece, len / 3);
                }),
                3, true);
        }
        case 6: {
            auto out = same_size<rb::Rgb8Buffer>(w, h);
            auto d = out.inner_pixels_mut();
            std::optional<rb::Rgb8Buffer> conv;
            const rb::Rgb8Buffer* rgb = image.as<rb::Rgb8Buffer>();
            if (rgb == nullptr) rgb = &conv.emplace(image.to_rgb8());
            const auto s = rgb->samples();
            // The ranges are disjoint and the source is just read, so threads can share both
            // views.
            for_pixels(n, [&](std::size_t i0, std::size_t i1) {
                for (std::size_t i = i0; i < i1; ++i) {
                    const auto p = color::rgb_pixel_to_hsv(s[3 * i], s[3 * i + 1], s[3 * i + 2]);
                    std::memcpy(&d[3 * i], p.data(), 3);
                }
            });
            return DynamicImage(std::move(out));
        }
        case 7:
        // Both targets store one 32-bit value per pixel in the four bytes of an Rgba8 buffer, an
        // integer for 7 and a float for 8. Copying with memcpy avoids alignment and aliasing
        // trouble in the byte buffer.
        case 8: {
            const rb::Rgb8Buffer rgb = image.to_rgb8();
            const auto s = rgb.samples();
            auto out = same_size<rb::Rgba8Buffer>(w, h);
            auto d = out.inner_pixels_mut();
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t r = s[3 * i], g = s[3 * i + 1], b = s[3 * i + 2];
                if (rec->target == 7) {
                    // The weights add up to 65536, so white stays 255, and 32768 rounds to
                    // nearest. Pure red gives (4996725 + 32768) >> 16 = 76.
                    const auto v = static_cast<std::int32_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
                    std::memcpy(&d[4 * i], &v, 4);
                } else {
                    // The weighted sum is at most 255000, which a float holds exactly, so the
                    // division is the sole rounding step. Pure red gives 76.245.
                    const float v = static_cast<float>(299u * r + 587u * g + 114u * b) / 1000.0f;
                    std::memcpy(&d[4 * i], &v, 4);
                }
            }
            return DynamicImage(std::move(out));
        }
        default:
            return std::unexpected(error::value_error("deferred conversion mode must be materialized first"));
    }
}

Result<DynamicImage> cpu_execute_convert_lab(const DynamicImage& image, const PipelineOp& op,
                                             std::optional<std::string_view>) {
    // Serves purely as a type check; no field of the record is read.
    if (op.get_if<PipelineOp::ConvertLab>() == nullptr)
        return std::unexpected(wrong_record("ConvertLab"));
    return lab::convert_rgb_image(image);
}

Result<DynamicImage> cpu_execute_remap_palette(const DynamicImage& image, const PipelineOp& op,
                                               std::optional<std::string_view> mode) {
    const auto* rec = ZV_TRY(expect_record<PipelineOp::RemapPalette>(op, "RemapPalette"));
    std::array<std::uint8_t, 256> table{};
    if (rec->dest_map) {
        const auto& m = *rec->dest_map;
        // The cap keeps each new index within a byte.
        const std::size_t k = std::min<std::size_t>(m.size(), 256);
        // Inverts the map, which lists the old index for each new position. With {2, 0, 1}, old 2
        // becomes 0, old 0 becomes 1 and old 1 becomes 2. If an old index occurs twice the later
        // position wins, and one that is not listed maps to 0.
        for (std::size_t i = 0; i < k; ++i) table[m[i]] = static_cast<std::uint8_t>(i);
    }
    // Here a byte is a palette index or a single grey sample, so one channel is remapped and
    // returned as Luma8.
    if (mode == std::optional<std::string_view>("P") || image.variant() == DynamicVariant::ImageLuma8) {
        rb::Luma8Buffer l = image.to_luma8();
        for (auto& v : l.inner_pixels_mut()) v = table[v];
        return DynamicImage(std::move(l));
    }
    rb::Rgb8Buffer rgb = image.to_rgb8();
    // The same table is applied to the red, green and blue bytes independently, and the input's
    // variant then guides the form of the result.
    for (auto& v : rgb.inner_pixels_mut()) v = table[v];
    return image::preserve_mode(image.variant(), DynamicImage(std::move(rgb)));
}

}  // namespace zarvel::compute::pool_cpu::ops
