// 3 x 3 and 5 x 5 convolution in single precision with fused multiply-adds, in the order of
// operations the other back ends reproduce bit for bit.

#include "compute/pool_cpu/ops/convolve.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/filter_common.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_cpu::ops::convolve {

namespace {

using raster::dynamic::DynamicImage;

// The sum at sample i of one output row. rows[r] is the image row that kernel
// row r weighs (the first kernel row weighs the row below). The fused
// multiply-adds are part of the result: __builtin_fmaf is one instruction where
// the target has it and the correctly rounded library call elsewhere.
template <std::size_t N, class In>
[[gnu::always_inline]] inline float sample_sum(const In* const* rows, std::size_t i, std::size_t c, const float* k,
                                               float a0) {
    float acc = a0;
#pragma GCC unroll 5
    for (std::size_t r = 0; r < N; ++r) {
        const In* p = rows[r] + i;
        float t;
        if constexpr (N == 3) {
            t = k[3 * r + 1] * static_cast<float>(p[0]);
            t = __builtin_fmaf(static_cast<float>(*(p - c)), k[3 * r], t);
            t = __builtin_fmaf(static_cast<float>(p[c]), k[3 * r + 2], t);
        } else {
            t = k[5 * r + 1] * static_cast<float>(*(p - c));
            t = __builtin_fmaf(static_cast<float>(*(p - 2 * c)), k[5 * r], t);
            t = __builtin_fmaf(static_cast<float>(p[0]), k[5 * r + 2], t);
            t = __builtin_fmaf(static_cast<float>(p[c]), k[5 * r + 3], t);
            t = __builtin_fmaf(static_cast<float>(p[2 * c]), k[5 * r + 4], t);
        }
        acc = acc + t;
    }
    return acc;
}

// Sums at or below 0 and NaN give 0, at or above 255 give 255, others truncate.
[[gnu::always_inline]] inline std::uint8_t to_byte(float acc) {
    float v = acc >= 255.0f ? 255.0f : acc;
    v = acc > 0.0f ? v : 0.0f;
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

// Negative sums and NaN give 0; the rest truncate, saturating at 2^31 - 1.
[[gnu::always_inline]] inline std::int32_t to_i32(float acc) {
    if (!(acc >= 0.0f)) return 0;
    if (acc >= 2147483648.0f) return 2147483647;
    return static_cast<std::int32_t>(acc);
}

template <std::size_t N, class In, class Out>
[[gnu::always_inline]] inline void row_body(const In* const* rows, Out* __restrict out, std::size_t lo, std::size_t hi,
                                            std::size_t c, const float* k, float a0) {
    // Local copies let the compiler keep pointers and coefficients in registers.
    const In* rr[N];
    for (std::size_t r = 0; r < N; ++r) rr[r] = rows[r];
    float kk[N * N];
    for (std::size_t j = 0; j < N * N; ++j) kk[j] = k[j];
    for (std::size_t i = lo; i < hi; ++i) {
        const float acc = sample_sum<N>(rr, i, c, kk, a0);
        if constexpr (sizeof(Out) == 1) {
            out[i] = to_byte(acc);
        } else {
            out[i] = to_i32(acc);
        }
    }
}

template <std::size_t N, class In, class Out>
[[gnu::target("avx2,fma")]] void row_fma(const In* const* rows, Out* out, std::size_t lo, std::size_t hi, std::size_t c,
                                    const float* k, float a0) {
    row_body<N>(rows, out, lo, hi, c, k, a0);
}

template <std::size_t N, class In, class Out>
void row_soft(const In* const* rows, Out* out, std::size_t lo, std::size_t hi, std::size_t c, const float* k,
              float a0) {
    row_body<N>(rows, out, lo, hi, c, k, a0);
}

// The nine weights and the start of the sum, held in registers across a row.
struct Weights3 {
    __m256 k[9];
    __m256 a0;
};

// One kernel row's part of the sum: centre product, then left and right fused.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256 part3_avx2(const float* p, std::size_t c, __m256 kl,
                                                                         __m256 km, __m256 kr) {
    const __m256 t = _mm256_mul_ps(km, _mm256_loadu_ps(p));
    return _mm256_fmadd_ps(_mm256_loadu_ps(p + c), kr, _mm256_fmadd_ps(_mm256_loadu_ps(p - c), kl, t));
}

// The 3 x 3 sum of 8 neighbouring samples from float rows (below, centre, above), in
// sample_sum's order, capped at 255 and truncated.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline __m256i sum8_avx2(const float* f0, const float* f1,
                                                                         const float* f2, std::size_t c,
                                                                         const Weights3& kv) {
    __m256 acc = _mm256_add_ps(kv.a0, part3_avx2(f0, c, kv.k[0], kv.k[1], kv.k[2]));
    acc = _mm256_add_ps(acc, part3_avx2(f1, c, kv.k[3], kv.k[4], kv.k[5]));
    acc = _mm256_add_ps(acc, part3_avx2(f2, c, kv.k[6], kv.k[7], kv.k[8]));
    // min returns its second operand when either is NaN, so NaN stays NaN. The
    // truncation makes NaN and sums below -2^31 the most negative integer; the
    // caller's saturating packs then give 0 for every negative value, as to_byte does.
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_set1_ps(255.0f), acc));
}

// n bytes to floats, exactly.
[[gnu::target("avx2,fma")]] void widen_row_avx2(const std::uint8_t* s, float* d, std::size_t n) {
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + x));
        _mm256_storeu_ps(d + x, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)));
    }
    for (; x < n; ++x) d[x] = static_cast<float>(s[x]);
}

// Output rows [y0, y1), samples [x0, x1) of each, of a 3 x 3 byte convolution. Each
// source row is widened to float once for the three output rows that read it, instead
// of once per tap, and while the row two below is summed, so its loads from memory
// overlap the arithmetic.
[[gnu::target("avx2,fma")]] void band3_avx2(const std::uint8_t* in, std::uint8_t* out, std::size_t row,
                                            std::size_t c, std::size_t y0, std::size_t y1, std::size_t x0,
                                            std::size_t x1, const float* k, float a0) {
    // Slot entry j holds sample x0 - c + j of a source row.
    const std::size_t n = x1 - x0, span = n + 2 * c;
    std::vector<float> ring(4 * span);
    auto slot = [&](std::size_t y) { return ring.data() + (y % 4) * span; };
    auto source = [&](std::size_t y) { return in + y * row + (x0 - c); };
    Weights3 kv;
    for (std::size_t j = 0; j < 9; ++j) kv.k[j] = _mm256_set1_ps(k[j]);
    kv.a0 = _mm256_set1_ps(a0);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (std::size_t y = y0 - 1; y <= y0 + 1; ++y) widen_row_avx2(source(y), slot(y), span);
    for (std::size_t y = y0; y < y1; ++y) {
        const float* f[3] = {slot(y + 1) + c, slot(y) + c, slot(y - 1) + c};
        const float *f0 = f[0], *f1 = f[1], *f2 = f[2];
        // The row two below, when this band reads it.
        const bool ahead = y + 2 <= y1;
        const std::uint8_t* ns = source(ahead ? y + 2 : y);
        float* nd = slot(y + 2);
        std::uint8_t* o = out + y * row + x0;
        std::size_t u = 0;
        for (; u + 32 <= n; u += 32) {
            if (ahead) {
                for (std::size_t j = 0; j < 32; j += 8) {
                    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ns + u + j));
                    _mm256_storeu_ps(nd + u + j, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)));
                }
            }
            const __m256i s0 = sum8_avx2(f0 + u, f1 + u, f2 + u, c, kv);
            const __m256i s1 = sum8_avx2(f0 + u + 8, f1 + u + 8, f2 + u + 8, c, kv);
            const __m256i s2 = sum8_avx2(f0 + u + 16, f1 + u + 16, f2 + u + 16, c, kv);
            const __m256i s3 = sum8_avx2(f0 + u + 24, f1 + u + 24, f2 + u + 24, c, kv);
            // Signed saturation keeps 0..255 and leaves negatives negative; the unsigned one makes them 0.
            const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(s0, s1), _mm256_packs_epi32(s2, s3));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + u), _mm256_permutevar8x32_epi32(b, order));
        }
        if (ahead) widen_row_avx2(ns + u, nd + u, span - u);
        for (; u < n; ++u) o[u] = to_byte(sample_sum<3>(f, u, c, k, a0));
    }
}

// Samples per band3_avx2 call: wider rows go in strips, so its float rows stay small.
constexpr std::size_t BAND3_STRIP = 16384;

// Interior rows of `out` (already a copy of `in`), rows in parallel.
template <std::size_t N, class T>
void general(const T* in, T* out, std::size_t w, std::size_t h, std::size_t c, const float* k, float a0,
             bool serial) {
    constexpr std::size_t R = N / 2;
    if (w < N || h < N) return;
    const std::size_t row = w * c;
    const bool fma = cpu_features::has_avx2_fma();
    detail::for_rows(h - 2 * R, serial, [&](std::size_t b, std::size_t e) {
        if constexpr (N == 3 && std::is_same_v<T, std::uint8_t>) {
            if (fma) {
                const std::size_t lo = c, hi = row - c, strips = (hi - lo + BAND3_STRIP - 1) / BAND3_STRIP;
                for (std::size_t s = 0; s < strips; ++s) {
                    const std::size_t x0 = lo + s * BAND3_STRIP;
                    band3_avx2(in, out, row, c, b + R, e + R, x0, std::min(hi, x0 + BAND3_STRIP), k, a0);
                }
                return;
            }
        }
        for (std::size_t j = b; j < e; ++j) {
            const std::size_t y = j + R;
            const T* rows[N];
            for (std::size_t r = 0; r < N; ++r) rows[r] = in + (y + R - r) * row;
            if (fma) {
                row_fma<N>(rows, out + y * row, R * c, (w - R) * c, c, k, a0);
            } else {
                row_soft<N>(rows, out + y * row, R * c, (w - R) * c, c, k, a0);
            }
        }
    });
}

// The sum of a window whose taps all equal v, in the order of sample_sum.
template <std::size_t N>
float uniform_sum(float v, const float* k, float a0) {
    float acc = a0;
    for (std::size_t r = 0; r < N; ++r) {
        float t;
        if constexpr (N == 3) {
            t = k[3 * r + 1] * v;
            t = std::fma(v, k[3 * r], t);
            t = std::fma(v, k[3 * r + 2], t);
        } else {
            t = k[5 * r + 1] * v;
            for (std::size_t j : {0, 2, 3, 4}) t = std::fma(v, k[5 * r + j], t);
        }
        acc = acc + t;
    }
    return acc;
}

// The 5 x 5 mean of an L image by running integer sums; equal to the general path.
void mean5x5(const std::uint8_t* in, std::uint8_t* out, std::size_t w, std::size_t h) {
    std::vector<std::uint16_t> ring(5 * w);
    auto sums = [&](std::size_t y) {
        const std::uint8_t* p = in + y * w;
        std::uint16_t* s = ring.data() + (y % 5) * w;
        std::uint16_t v = static_cast<std::uint16_t>(p[0] + p[1] + p[2] + p[3] + p[4]);
        s[2] = v;
        for (std::size_t x = 3; x + 2 < w; ++x) {
            v = static_cast<std::uint16_t>(v + p[x + 2] - p[x - 3]);
            s[x] = v;
        }
    };
    for (std::size_t y = 0; y < h; ++y) {
        sums(y);
        if (y < 4) continue;
        const std::size_t yy = y - 2;
        std::uint8_t* o = out + yy * w;
        for (std::size_t x = 2; x + 2 < w; ++x) {
            unsigned t = 12;
            for (std::size_t d = 0; d < 5; ++d) t += ring[((yy + d + 3) % 5) * w + x];  // rows yy-2 .. yy+2
            o[x] = static_cast<std::uint8_t>(t / 25);
        }
    }
}

constexpr std::int32_t BINOMIAL[5] = {1, 4, 6, 4, 1};

bool binomial_normalised(const float* k, float offset) {
    if (offset != 0.0f) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        for (std::size_t j = 0; j < 5; ++j) {
            if (k[5 * i + j] != static_cast<float>(BINOMIAL[i] * BINOMIAL[j]) / 256.0f) return false;
        }
    }
    return true;
}

// The 5 x 5 binomial of samples within +-65535, in exact integer arithmetic
// (at most 256 * 65535 in magnitude per sum, well inside 32 bits).
void filter_5x5_i32_bounded_binomial(const std::int32_t* in, std::int32_t* out, std::size_t w, std::size_t h) {
    std::vector<std::int32_t> ring(5 * w, 0);
    for (std::size_t y = 0; y < h; ++y) {
        const std::int32_t* p = in + y * w;
        std::int32_t* hs = ring.data() + (y % 5) * w;
        for (std::size_t x = 2; x + 2 < w; ++x) hs[x] = p[x - 2] + 4 * p[x - 1] + 6 * p[x] + 4 * p[x + 1] + p[x + 2];
        if (y < 4) continue;
        const std::size_t yy = y - 2;
        std::int32_t* o = out + yy * w;
        for (std::size_t x = 2; x + 2 < w; ++x) {
            std::int32_t a = 0;
            for (std::size_t d = 0; d < 5; ++d) a += BINOMIAL[d] * ring[((yy + d + 3) % 5) * w + x];
            o[x] = a < 0 ? 0 : (a + 128) / 256;
        }
    }
}

template <std::size_t N>
Result<DynamicImage> filter_i32(const DynamicImage& image, const float* k, float offset, float a0) {
    const auto bytes = ZV_TRY(detail::word_bytes(image));
    const std::size_t w = image.width();
    const std::size_t h = image.height();
    if (w == 0 || h == 0) return image;
    if (bytes.size() < w * h * 4) {
        return std::unexpected(error::value_error(N == 3 ? "filter_3x3_i32: buffer error" : "filter_5x5_i32: buffer error"));
    }
    if constexpr (N == 5) {
        if (uniform_i32_filter5x5_is_identity(bytes, image.width(), image.height(), std::span<const float, 25>(k, 25),
                                              a0)) {
            return image;
        }
    }
    std::vector<std::int32_t> in(w * h);
    std::memcpy(in.data(), bytes.data(), in.size() * 4);
    std::vector<std::int32_t> out = in;
    bool done = false;
    if constexpr (N == 5) {
        if (w > 4 && h > 4 && binomial_normalised(k, offset) &&
            std::all_of(in.begin(), in.end(), [](std::int32_t v) { return v >= -65535 && v <= 65535; })) {
            filter_5x5_i32_bounded_binomial(in.data(), out.data(), w, h);
            done = true;
        }
    }
    if (!done) general<N>(in.data(), out.data(), w, h, 1, k, a0, false);
    std::vector<std::uint8_t> result(w * h * 4);
    std::memcpy(result.data(), out.data(), result.size());
    return raster::image_utils::raw_bytes_to_image_with_empty(
        image.width(), image.height(), std::move(result), 4, false);
}

template <std::size_t N>
Result<DynamicImage> filter_n(const DynamicImage& image, const float* kernel, float scale, float offset,
                              std::optional<std::string_view> mode) {
    float k[N * N];
    for (std::size_t i = 0; i < N * N; ++i) k[i] = kernel[i] / scale;
    const float a0 = offset + 0.5f;
    if (mode == "I") return filter_i32<N>(image, k, offset, a0);

    const auto view = ZV_TRY(detail::byte_view(image, mode));
    const std::size_t w = view.width;
    const std::size_t h = view.height;
    const std::size_t c = view.channels;
    constexpr std::size_t R = N / 2;
    const bool uniform = detail::small_uniform(view.bytes, w * h, c);
    const bool mean5 = N == 5 && (!mode || *mode == "L") &&
                       image.variant() == raster::dynamic::DynamicVariant::ImageLuma8 &&
                       std::all_of(kernel, kernel + N * N, [](float v) { return v == 1.0f; }) && scale == 25.0f &&
                       offset == 0.0f;
    if (!uniform && !mean5 && w >= N && h >= N) {
        // Only the edges keep the source: copy them and let the rows write the
        // rest, instead of copying the whole image first.
        const std::size_t row = w * c, edge = R * c;
        std::vector<std::uint8_t> out = huge_uninitialized_bytes_prefaulted(row * h);
        std::memcpy(out.data(), view.bytes.data(), R * row);
        std::memcpy(out.data() + (h - R) * row, view.bytes.data() + (h - R) * row, R * row);
        for (std::size_t y = R; y + R < h; ++y) {
            std::memcpy(out.data() + y * row, view.bytes.data() + y * row, edge);
            std::memcpy(out.data() + (y + 1) * row - edge, view.bytes.data() + (y + 1) * row - edge, edge);
        }
        general<N>(view.bytes.data(), out.data(), w, h, c, k, a0, false);
        return raster::image_utils::raw_bytes_to_image_with_empty(view.width, view.height, std::move(out), c, false);
    }
    std::vector<std::uint8_t> out(view.bytes.begin(), view.bytes.end());
    if (uniform) {
        if (w >= N && h >= N) {
            std::uint8_t px[4];
            for (std::size_t ch = 0; ch < c; ++ch) px[ch] = to_byte(uniform_sum<N>(view.bytes[ch], k, a0));
            for (std::size_t y = R; y + R < h; ++y) {
                for (std::size_t x = R; x + R < w; ++x) std::memcpy(out.data() + (y * w + x) * c, px, c);
            }
        }
    } else if (mean5) {
        if (w > 4 && h > 4) mean5x5(view.bytes.data(), out.data(), w, h);
    } else {
        general<N>(view.bytes.data(), out.data(), w, h, c, k, a0, false);
    }
    // An empty image comes back empty.
    return raster::image_utils::raw_bytes_to_image_with_empty(view.width, view.height, std::move(out), c, true);
}

}  // namespace

Result<DynamicImage> filter_3x3(const DynamicImage& image, const std::array<float, 9>& kernel, float scale,
                                float offset, std::optional<std::string_view> mode) {
    return filter_n<3>(image, kernel.data(), scale, offset, mode);
}

Result<DynamicImage> filter_5x5(const DynamicImage& image, const std::array<float, 25>& kernel, float scale,
                                float offset, std::optional<std::string_view> mode) {
    return filter_n<5>(image, kernel.data(), scale, offset, mode);
}

bool uniform_i32_filter5x5_is_identity(std::span<const std::uint8_t> samples, std::uint32_t width,
                                       std::uint32_t height, std::span<const float, 25> k, float a0) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (width < 5 || height < 5 || pixels > 1'048'576 || samples.size() != pixels * 4) return false;
    for (std::size_t i = 4; i < samples.size(); ++i) {
        if (samples[i] != samples[i % 4]) return false;
    }
    std::int32_t v;
    std::memcpy(&v, samples.data(), 4);
    return to_i32(uniform_sum<5>(static_cast<float>(v), k.data(), a0)) == v;
}

bool binomial5x5_parameters_match(std::span<const float, 25> kernel, float scale, float offset) {
    if (scale != 256.0f || offset != 0.0f) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        for (std::size_t j = 0; j < 5; ++j) {
            if (kernel[5 * i + j] != static_cast<float>(BINOMIAL[i] * BINOMIAL[j])) return false;
        }
    }
    return true;
}

bool binomial3x3_parameters_match(std::span<const float, 9> kernel, float scale, float offset) {
    constexpr float B[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    return scale == 16.0f && offset == 0.0f && std::equal(kernel.begin(), kernel.end(), B);
}

std::vector<std::uint8_t> general_bytes(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                        std::uint32_t height, std::size_t channels, std::size_t size,
                                        std::span<const float> k, float a0, bool serial) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    const std::size_t need = std::size_t{width} * height * channels;
    if (bytes.size() < need || k.size() < size * size) return out;
    if (size == 3) general<3>(bytes.data(), out.data(), width, height, channels, k.data(), a0, serial);
    if (size == 5) general<5>(bytes.data(), out.data(), width, height, channels, k.data(), a0, serial);
    return out;
}

std::vector<std::int32_t> general_i32(std::span<const std::int32_t> samples, std::uint32_t width,
                                      std::uint32_t height, std::size_t size, std::span<const float> k, float a0,
                                      bool serial) {
    std::vector<std::int32_t> out(samples.begin(), samples.end());
    if (samples.size() < std::size_t{width} * height || k.size() < size * size) return out;
    if (size == 3) general<3>(samples.data(), out.data(), width, height, 1, k.data(), a0, serial);
    if (size == 5) general<5>(samples.data(), out.data(), width, height, 1, k.data(), a0, serial);
    return out;
}

}  // namespace zarvel::compute::pool_cpu::ops::convolve
