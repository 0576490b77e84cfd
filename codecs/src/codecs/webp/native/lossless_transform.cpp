// The inverse transforms of the lossless bitstream. Pixel words hold R in the low byte; every
// channel operation is byte-wise, so the order of the channels in the word does not matter
// except where a channel is named.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codecs/parallel.hpp"

#include "codecs/webp/native/lossless.hpp"
#include "codecs/webp/native/lossless_predict.hpp"
#include "codecs/webp/native/lossless_words.hpp"

namespace tarnwick::codecs::webp::native::lossless {

namespace {

// One run of pixels [x0, x1) of a row y >= 1 (x0 >= 1) in one predictor mode.
template <unsigned Mode>
void predict_run(std::uint8_t* row, const std::uint8_t* top, std::uint32_t x0, std::uint32_t x1) noexcept {
    std::uint32_t left = load(row + 4 * (x0 - 1));
    for (std::uint32_t x = x0; x < x1; ++x) {
        const std::uint32_t t = load(top + 4 * x);
        const std::uint32_t tl = load(top + 4 * (x - 1));
        const std::uint32_t tr = load(top + 4 * (x + 1));  // past the row end: the current row's first pixel
        std::uint32_t p;
        if constexpr (Mode == 0) p = 0xFF000000u;
        else if constexpr (Mode == 1) p = left;
        else if constexpr (Mode == 2) p = t;
        else if constexpr (Mode == 3) p = tr;
        else if constexpr (Mode == 4) p = tl;
        else if constexpr (Mode == 5) p = avg(avg(left, tr), t);
        else if constexpr (Mode == 6) p = avg(left, tl);
        else if constexpr (Mode == 7) p = avg(left, t);
        else if constexpr (Mode == 8) p = avg(tl, t);
        else if constexpr (Mode == 9) p = avg(t, tr);
        else if constexpr (Mode == 10) p = avg(avg(left, tl), avg(t, tr));
        else if constexpr (Mode == 11) p = select(left, t, tl);
        else if constexpr (Mode == 12) p = clamp_add_subtract_full(left, t, tl);
        else p = clamp_add_subtract_half(left, t, tl);
        left = add(load(row + 4 * x), p);
        store(row + 4 * x, left);
    }
}

using RunFn = void (*)(std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint32_t) noexcept;
constexpr RunFn RUNS[14] = {predict_run<0>, predict_run<1>, predict_run<2>,  predict_run<3>,  predict_run<4>,
                            predict_run<5>, predict_run<6>, predict_run<7>,  predict_run<8>,  predict_run<9>,
                            predict_run<10>, predict_run<11>, predict_run<12>, predict_run<13>};

bool plain_transforms = false;

#if defined(__SSE2__)
// The averaging modes that lean on the left pixel, one pixel in the low lane of a register: the
// chain through the left pixel is a byte average (pavgb, less the carry it rounds up with) and a
// byte add, shorter than the same steps on 32-bit words.
template <unsigned Mode>
void predict_run_sse2(std::uint8_t* row, const std::uint8_t* top, std::uint32_t x0, std::uint32_t x1) noexcept {
    const __m128i one = _mm_set1_epi8(1);
    const auto avg = [one](__m128i a, __m128i b) {
        return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    };
    const auto at = [](const std::uint8_t* p) { return _mm_cvtsi32_si128(static_cast<int>(load(p))); };
    __m128i left = at(row + 4 * (x0 - 1));
    for (std::uint32_t x = x0; x < x1; ++x) {
        const __m128i t = at(top + 4 * x), tl = at(top + 4 * (x - 1)), tr = at(top + 4 * (x + 1));
        __m128i p;
        if constexpr (Mode == 5) p = avg(avg(left, tr), t);
        else if constexpr (Mode == 6) p = avg(left, tl);
        else if constexpr (Mode == 7) p = avg(left, t);
        else p = avg(avg(left, tl), avg(t, tr));
        left = _mm_add_epi8(at(row + 4 * x), p);
        store(row + 4 * x, static_cast<std::uint32_t>(_mm_cvtsi128_si32(left)));
    }
}

constexpr RunFn SSE2_RUNS[14] = {predict_run<0>,       predict_run<1>,       predict_run<2>,
                                 predict_run<3>,       predict_run<4>,       predict_run_sse2<5>,
                                 predict_run_sse2<6>,  predict_run_sse2<7>,  predict_run<8>,
                                 predict_run<9>,       predict_run_sse2<10>, predict_run<11>,
                                 predict_run<12>,      predict_run<13>};
#endif

std::int32_t delta(std::int8_t t, std::int8_t c) noexcept { return (static_cast<std::int32_t>(t) * c) >> 5; }

}  // namespace

void inverse_predictor_row(std::uint8_t* row, std::uint8_t* top, std::uint32_t y, std::uint32_t width,
                           const Transform& t) noexcept {
    if (width == 0) return;
    if (y == 0) {
        store(row, add(load(row), 0xFF000000u));
        for (std::uint32_t x = 1; x < width; ++x) store(row + 4 * x, add(load(row + 4 * x), load(row + 4 * (x - 1))));
        return;
    }
    store(row, add(load(row), load(top)));
    store(top + 4 * std::size_t{width}, load(row));  // the last pixel's top-right
    const unsigned bits = t.size_bits;
    const std::uint32_t block_cols = static_cast<std::uint32_t>((std::uint64_t{width} + (1u << bits) - 1) >> bits);
    const std::uint32_t* modes = t.data.data() + std::size_t{y >> bits} * block_cols;
#if defined(__SSE2__)
    const RunFn* runs = plain_transforms ? RUNS : SSE2_RUNS;
#else
    const RunFn* runs = RUNS;
#endif
    for (std::uint32_t bx = 0; bx < block_cols; ++bx) {
        const std::uint32_t x0 = std::max<std::uint32_t>(bx << bits, 1);
        const std::uint32_t x1 = std::min<std::uint32_t>((bx + 1) << bits, width);
        if (x0 >= x1) continue;
        const unsigned mode = (modes[bx] >> 8) & 0xFF;
        if (mode < 14) runs[mode](row, top, x0, x1);  // modes 14..255 leave the residuals as they are
    }
}

void inverse_predictor(std::span<std::uint8_t> buf, std::uint32_t width, std::uint32_t height, const Transform& t) {
    // Each row's top-right past the end is the row's own first pixel, already in place.
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = buf.data() + 4 * std::size_t{y} * width;
        inverse_predictor_row(row, row - (y ? 4 * std::size_t{width} : 0), y, width, t);
    }
}

namespace {

// Pixels [x0, x1) of one row, one pixel at a time.
void cross_color_run(std::uint8_t* row, const std::uint32_t* m, unsigned bits, std::uint32_t x0,
                     std::uint32_t x1) noexcept {
    for (std::uint32_t x = x0; x < x1; ++x) {
        const std::uint32_t e = m[x >> bits];
        const auto red_to_blue = static_cast<std::int8_t>(e & 0xFF);
        const auto green_to_blue = static_cast<std::int8_t>((e >> 8) & 0xFF);
        const auto green_to_red = static_cast<std::int8_t>((e >> 16) & 0xFF);
        std::uint8_t* p = row + 4 * x;
        const auto g = static_cast<std::int8_t>(p[1]);
        const auto r = static_cast<std::uint8_t>(p[0] + delta(green_to_red, g));
        p[0] = r;
        p[2] = static_cast<std::uint8_t>(p[2] + delta(green_to_blue, g) + delta(red_to_blue, static_cast<std::int8_t>(r)));
    }
}

#if defined(__SSE2__)
// Four pixels a step. A block is at least four pixels wide and starts at a multiple of four, so
// the four share one element. With a sample in the high byte of a 16-bit lane and a multiplier
// times 8 in the other, the high half of the product is (t * c) >> 5 exactly.
std::uint32_t cross_color_sse2(std::uint8_t* row, const std::uint32_t* m, unsigned bits, std::uint32_t width) noexcept {
    const __m128i green = _mm_set1_epi32(0x0000FF00), low_bytes = _mm_set1_epi32(0x00FF00FF),
                  blue = _mm_set1_epi32(0x00FF0000);
    const auto times8 = [](std::uint32_t e, unsigned shift) {
        return static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int8_t>(e >> shift) * 8));
    };
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const std::uint32_t e = m[x >> bits];
        const __m128i from_green = _mm_set1_epi32(static_cast<int>(times8(e, 16) | times8(e, 8) << 16));
        const __m128i red_to_blue = _mm_set1_epi32(static_cast<int>(times8(e, 0) << 16));
        __m128i* p = reinterpret_cast<__m128i*>(row + 4 * std::size_t{x});
        __m128i v = _mm_loadu_si128(p);
        __m128i g = _mm_and_si128(v, green);  // green << 8 in each pixel's low lane
        g = _mm_shufflehi_epi16(_mm_shufflelo_epi16(g, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
        v = _mm_add_epi8(v, _mm_and_si128(_mm_mulhi_epi16(g, from_green), low_bytes));
        const __m128i r = _mm_slli_epi32(v, 24);  // the new red << 8 in each pixel's high lane
        v = _mm_add_epi8(v, _mm_and_si128(_mm_mulhi_epi16(r, red_to_blue), blue));
        _mm_storeu_si128(p, v);
    }
    return x;
}
#endif

}  // namespace

void inverse_cross_color_row(std::uint8_t* row, std::uint32_t y, std::uint32_t width, const Transform& t) noexcept {
    const unsigned bits = t.size_bits;
    const std::uint32_t block_cols = static_cast<std::uint32_t>((std::uint64_t{width} + (1u << bits) - 1) >> bits);
    const std::uint32_t* m = t.data.data() + std::size_t{y >> bits} * block_cols;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    if (!plain_transforms && bits >= 2) x = cross_color_sse2(row, m, bits, width);
#endif
    cross_color_run(row, m, bits, x, width);
}

void inverse_cross_color(std::span<std::uint8_t> buf, std::uint32_t width, std::uint32_t height, const Transform& t) {
    parallel::for_ranges(height, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y)
            inverse_cross_color_row(buf.data() + 4 * y * width, static_cast<std::uint32_t>(y), width, t);
    });
}

void force_plain_transforms(bool plain) noexcept { plain_transforms = plain; }

void add_green_run(std::uint8_t* p, std::size_t pixels) noexcept {
    for (std::size_t i = 0; i < pixels; ++i, p += 4) {
        p[0] = static_cast<std::uint8_t>(p[0] + p[1]);
        p[2] = static_cast<std::uint8_t>(p[2] + p[1]);
    }
}

void add_green(std::span<std::uint8_t> buf, std::uint64_t pixels) {
    parallel::for_ranges(pixels, [&](std::size_t begin, std::size_t end) { add_green_run(buf.data() + 4 * begin, end - begin); });
}

void expand_color_index(std::span<std::uint8_t> buf, std::uint32_t width, std::uint32_t height,
                        std::uint16_t table_size, const std::array<std::uint32_t, 256>& table) {
    (void)table_size;  // entries from table_size on are zero: transparent black
    std::uint8_t* px = buf.data();
    const unsigned k = bundling_bits(table_size);
    if (k == 0) {
        const std::uint64_t n = std::uint64_t{width} * height;
        for (std::uint64_t i = 0; i < n; ++i) store(px + 4 * i, table[px[4 * i + 1]]);
        return;
    }
    const std::uint32_t coded = static_cast<std::uint32_t>((std::uint64_t{width} + (1u << k) - 1) >> k);
    const unsigned index_bits = 8 >> k;
    const unsigned per = 1u << k;
    const std::uint32_t mask = (1u << index_bits) - 1;
    // Every output pixel of a group: one 256-entry table per packed byte.
    std::vector<std::uint32_t> groups(256 * std::size_t{per});
    for (unsigned v = 0; v < 256; ++v)
        for (unsigned i = 0; i < per; ++i) groups[v * per + i] = table[(v >> (i * index_bits)) & mask];
    for (std::uint32_t y = height; y-- > 0;) {
        const std::uint8_t* in = px + 4 * std::size_t{y} * coded;
        std::uint8_t* out = px + 4 * std::size_t{y} * width;
        // From the right, so the row can grow in place.
        for (std::uint32_t cx = coded; cx-- > 0;) {
            const std::uint32_t x0 = cx * per;
            const std::uint32_t n = std::min(per, width - x0);
            const std::uint32_t* g = groups.data() + std::size_t{in[4 * cx + 1]} * per;
            std::memcpy(out + 4 * std::size_t{x0}, g, 4 * std::size_t{n});
        }
    }
}

}  // namespace tarnwick::codecs::webp::native::lossless
