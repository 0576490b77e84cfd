#pragma once
// Private to the transform kernel's files: the samplers, the coordinate maps and
// the row drivers (the filtered 16-bit rotation samples and runs its rows through
// them too). Every fused multiply-add below is part of the result; the
// loops are compiled twice (hardware FMA and plain) and give the same bits.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::compute::pool_cpu::ops::effects::detail {

namespace pr = raster::traits::primitive;

inline constexpr std::uint64_t PARALLEL_PIXELS = 262'144;

// A packed w x h source of elements E (pixels of CH elements each).
template <class E>
struct Src {
    const E* data;
    std::uint32_t w, h;
};

[[gnu::always_inline]] inline std::size_t clampi(std::int64_t v, std::uint32_t n) noexcept {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, std::int64_t{n} - 1));
}

// Truncation of a nearest coordinate: negative values are -1, NaN is 0.
[[gnu::always_inline]] inline std::int64_t nearest_index(double v) noexcept {
    return v < 0.0 ? -1 : pr::saturate_cast<std::int64_t>(v);
}

// The sampler set-up: taps start at floor(v - 0.5), d is the fraction.
struct Taps {
    std::int64_t x0, y0;
    double dx, dy;
};
[[gnu::always_inline]] inline Taps taps(double x, double y) noexcept {
    const double xs = x - 0.5, ys = y - 0.5;
    const auto x0 = pr::saturate_cast<std::int64_t>(std::floor(xs));
    const auto y0 = pr::saturate_cast<std::int64_t>(std::floor(ys));
    return {x0, y0, xs - static_cast<double>(x0), ys - static_cast<double>(y0)};
}

// The cubic through s0..s3 at t, coefficients in f64.
[[gnu::always_inline]] inline double cubic(double t, double s0, double s1, double s2, double s3) noexcept {
    const double p2 = s2 - s0;
    const double p3 = std::fma(2.0, s0 - s1, s2) - s3;
    const double p4 = ((s1 - s0) - s2) + s3;
    return std::fma(t, std::fma(t, std::fma(t, p4, p3), p2), s1);
}

// A float result as an integer sample of at most MAX: NaN and negatives 0.
template <class T>
[[gnu::always_inline]] inline T to_sample(double v) noexcept {
    constexpr double MAX = std::numeric_limits<T>::max();
    if (!(v >= 0.0)) return 0;
    if (v > MAX) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// Bilinear (FILTER 1) or bicubic (FILTER 2) of each of the N channels of T samples.
template <class T, std::size_t N, int FILTER>
struct ChannelSampler {
    using Elem = T;
    static constexpr std::size_t CH = N;
    static constexpr bool NEAREST = false;
    [[gnu::always_inline]] static void sample(const Src<T>& s, double x, double y, T* dst) noexcept {
        const Taps t = taps(x, y);
        if constexpr (FILTER == 1) {
            std::size_t c0, c1, r0, r1;
            if (t.x0 >= 0 && t.y0 >= 0 && t.x0 + 1 < std::int64_t{s.w} && t.y0 + 1 < std::int64_t{s.h}) {
                c0 = static_cast<std::size_t>(t.x0), c1 = c0 + 1;
                r0 = static_cast<std::size_t>(t.y0) * s.w, r1 = r0 + s.w;
            } else {
                c0 = clampi(t.x0, s.w), c1 = clampi(t.x0 + 1, s.w);
                r0 = clampi(t.y0, s.h) * s.w, r1 = clampi(t.y0 + 1, s.h) * s.w;
            }
            const T* p00 = s.data + (r0 + c0) * N;
            const T* p10 = s.data + (r0 + c1) * N;
            const T* p01 = s.data + (r1 + c0) * N;
            const T* p11 = s.data + (r1 + c1) * N;
#pragma GCC unroll 4
            for (std::size_t k = 0; k < N; ++k) {
                const double a = p00[k], b = p10[k], c = p01[k], d = p11[k];
                const double top = std::fma(b - a, t.dx, a);
                const double bottom = std::fma(d - c, t.dx, c);
                dst[k] = to_sample<T>(std::fma(bottom - top, t.dy, top));
            }
        } else {
            std::size_t xi[4], ri[4];
            for (int m = 0; m < 4; ++m) {
                xi[m] = clampi(t.x0 - 1 + m, s.w) * N;
                ri[m] = clampi(t.y0 - 1 + m, s.h) * s.w * N;
            }
#pragma GCC unroll 4
            for (std::size_t k = 0; k < N; ++k) {
                double r[4];
                for (int m = 0; m < 4; ++m) {
                    const T* row = s.data + ri[m] + k;
                    r[m] = cubic(t.dx, row[xi[0]], row[xi[1]], row[xi[2]], row[xi[3]]);
                }
                dst[k] = to_sample<T>(cubic(t.dy, r[0], r[1], r[2], r[3]));
            }
        }
    }
};

// A source pixel copied whole.
template <class T, std::size_t N>
struct NearestCopy {
    using Elem = T;
    static constexpr std::size_t CH = N;
    static constexpr bool NEAREST = true;
    [[gnu::always_inline]] static void copy(const Src<T>& s, std::size_t ix, std::size_t iy, T* dst) noexcept {
        std::memcpy(dst, s.data + (iy * s.w + ix) * N, N * sizeof(T));
    }
};

[[gnu::always_inline]] inline std::int32_t load_i32(const std::uint8_t* p) noexcept {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
[[gnu::always_inline]] inline float load_f32(const std::uint8_t* p) noexcept {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}
[[gnu::always_inline]] inline std::int32_t wrap(std::uint32_t v) noexcept { return static_cast<std::int32_t>(v); }

// The "I" sampler: differences in wrapping 32-bit integers; the bilinear steps
// are not fused, the cubic ones are.
template <int FILTER>
[[gnu::always_inline]] inline std::int32_t sample_i32(const Src<std::uint8_t>& s, double x, double y) noexcept {
    const Taps t = taps(x, y);
    auto at = [&](std::size_t c, std::size_t r) { return load_i32(s.data + (r * s.w + c) * 4); };
    if constexpr (FILTER == 1) {
        const std::size_t c0 = clampi(t.x0, s.w), c1 = clampi(t.x0 + 1, s.w);
        const std::size_t r0 = clampi(t.y0, s.h), r1 = clampi(t.y0 + 1, s.h);
        const std::int32_t p00 = at(c0, r0), p10 = at(c1, r0), p01 = at(c0, r1), p11 = at(c1, r1);
        const double d0 = wrap(static_cast<std::uint32_t>(p10) - static_cast<std::uint32_t>(p00));
        const double d1 = wrap(static_cast<std::uint32_t>(p11) - static_cast<std::uint32_t>(p01));
        const double pt = t.dx * d0;
        const double top = pt + p00;
        const double pb = t.dx * d1;
        const double bottom = pb + p01;
        const double pv = t.dy * (bottom - top);
        return pr::saturate_cast<std::int32_t>(top + pv);
    } else {
        std::size_t xi[4];
        for (int m = 0; m < 4; ++m) xi[m] = clampi(t.x0 - 1 + m, s.w);
        double r[4];
        for (int m = 0; m < 4; ++m) {
            const std::size_t row = clampi(t.y0 - 1 + m, s.h);
            const auto s0 = static_cast<std::uint32_t>(at(xi[0], row)), s1 = static_cast<std::uint32_t>(at(xi[1], row));
            const auto s2 = static_cast<std::uint32_t>(at(xi[2], row)), s3 = static_cast<std::uint32_t>(at(xi[3], row));
            const double p2 = wrap(s2 - s0);
            const double p3 = wrap(2u * (s0 - s1) + s2 - s3);
            const double p4 = wrap(s1 - s0 - s2 + s3);
            r[m] = std::fma(t.dx, std::fma(t.dx, std::fma(t.dx, p4, p3), p2), static_cast<double>(wrap(s1)));
        }
        return pr::saturate_cast<std::int32_t>(cubic(t.dy, r[0], r[1], r[2], r[3]));
    }
}

// The "F" sampler: differences and row coefficients in f32, the rest in f64.
template <int FILTER>
[[gnu::always_inline]] inline float sample_f32(const Src<std::uint8_t>& s, double x, double y) noexcept {
    const Taps t = taps(x, y);
    auto at = [&](std::size_t c, std::size_t r) { return load_f32(s.data + (r * s.w + c) * 4); };
    if constexpr (FILTER == 1) {
        const std::size_t c0 = clampi(t.x0, s.w), c1 = clampi(t.x0 + 1, s.w);
        const std::size_t r0 = clampi(t.y0, s.h), r1 = clampi(t.y0 + 1, s.h);
        const float p00 = at(c0, r0), p10 = at(c1, r0), p01 = at(c0, r1), p11 = at(c1, r1);
        const double top = std::fma(static_cast<double>(p10 - p00), t.dx, static_cast<double>(p00));
        const double bottom = std::fma(static_cast<double>(p11 - p01), t.dx, static_cast<double>(p01));
        return pr::f64_to_f32(std::fma(bottom - top, t.dy, top));
    } else {
        std::size_t xi[4];
        for (int m = 0; m < 4; ++m) xi[m] = clampi(t.x0 - 1 + m, s.w);
        double r[4];
        for (int m = 0; m < 4; ++m) {
            const std::size_t row = clampi(t.y0 - 1 + m, s.h);
            const float s0 = at(xi[0], row), s1 = at(xi[1], row), s2 = at(xi[2], row), s3 = at(xi[3], row);
            const float p2 = s2 - s0;
            const float p3 = std::fma(2.0f, s0 - s1, s2) - s3;
            const float p4 = ((s1 - s0) - s2) + s3;
            r[m] = std::fma(t.dx, std::fma(t.dx, std::fma(t.dx, double{p4}, double{p3}), double{p2}), double{s1});
        }
        return pr::f64_to_f32(cubic(t.dy, r[0], r[1], r[2], r[3]));
    }
}

// "I" and "F" samples as 4-byte pixels.
template <class S, int FILTER>
struct ScalarSampler {
    using Elem = std::uint8_t;
    static constexpr std::size_t CH = 4;
    static constexpr bool NEAREST = false;
    [[gnu::always_inline]] static void sample(const Src<std::uint8_t>& s, double x, double y,
                                              std::uint8_t* dst) noexcept {
        if constexpr (std::is_same_v<S, float>) {
            const float v = sample_f32<FILTER>(s, x, y);
            std::memcpy(dst, &v, 4);
        } else {
            const std::int32_t v = sample_i32<FILTER>(s, x, y);
            std::memcpy(dst, &v, 4);
        }
    }
};

// --- Coordinate maps ---

enum class MapKind { Affine, Perspective, QuadFused, QuadUnfused };

// Affine: a..f; perspective: a..h; quadrilateral: the x coefficients q0..q3 in
// c[0..3] and the y coefficients in c[4..7].
struct Coeffs {
    double c[8];
};

// The quadrilateral coefficients of corners NW, SW, SE, NE (x, y pairs) over a W x H box.
inline Coeffs quad_coeffs(std::span<const double> d, double W, double H) noexcept {
    const double As = 1.0 / W, At = 1.0 / H;
    Coeffs q{};
    for (int axis = 0; axis < 2; ++axis) {
        const double nw = d[axis], sw = d[2 + axis], se = d[4 + axis], ne = d[6 + axis];
        double* o = q.c + 4 * axis;
        o[0] = nw;
        o[1] = (ne - nw) * As;
        o[2] = (sw - nw) * At;
        o[3] = ((nw + ((se - sw) - ne)) * As) * At;
    }
    return q;
}

[[gnu::always_inline]] inline double quad_fused(const double* q, double xin, double yin) noexcept {
    return std::fma(q[3] * xin, yin, std::fma(q[2], yin, std::fma(q[1], xin, q[0])));
}
[[gnu::always_inline]] inline double quad_unfused(const double* q, double xin, double yin) noexcept {
    return ((q[0] + q[1] * xin) + q[2] * yin) + (q[3] * xin) * yin;
}

// --- Running rows ---

// -1 the processor's choice, 0 plain, 1 fused.
inline std::atomic<int> FORCED_FMA{-1};

[[gnu::always_inline]] inline bool use_fma() noexcept {
    const int f = FORCED_FMA.load(std::memory_order_relaxed);
    return f != 0 && cpu_features::has_avx2_fma();
}

template <class Job>
[[gnu::target("fma")]] void job_rows_fma(const Job& job, std::size_t b, std::size_t e) {
    job.rows(b, e);
}
template <class Job>
void job_rows_plain(const Job& job, std::size_t b, std::size_t e) {
    job.rows(b, e);
}

// Runs job.rows over [0, rows): serially for small outputs, else a few rows per
// work item of the pool. Every output pixel depends on its coordinates alone.
template <class Job>
void run_rows(const Job& job, std::size_t rows, std::uint64_t pixels) {
    const bool fused = use_fma();
    auto body = [&](std::size_t b, std::size_t e) {
        if (fused) job_rows_fma(job, b, e);
        else job_rows_plain(job, b, e);
    };
    if (pixels < PARALLEL_PIXELS) body(0, rows);
    else parallel_for(rows, 4, body);
}

// An output buffer of `pixels` pixels of CH elements, each set to `fill`.
template <class E, std::size_t CH>
std::vector<E> filled(std::size_t pixels, const std::array<E, CH>& fill) {
    std::vector<E> out(pixels * CH);
    bool zero = true;
    for (E v : fill) zero = zero && v == 0;
    if (!zero) {
        E* d = out.data();
        for (std::size_t i = 0; i < pixels; ++i, d += CH) std::memcpy(d, fill.data(), CH * sizeof(E));
    }
    return out;
}

// The fill pixel of CH elements: bytes of the little-endian value, or its low
// 16 bits for 16-bit samples.
template <class E, std::size_t CH>
std::array<E, CH> fill_pixel(std::uint32_t fill) noexcept {
    std::array<E, CH> px{};
    if constexpr (sizeof(E) == 2) px[0] = static_cast<E>(fill & 0xFFFF);
    else
        for (std::size_t k = 0; k < CH; ++k) px[k] = static_cast<E>((fill >> (8 * k)) & 0xFF);
    return px;
}

// Perspective, quadrilateral and affine maps over whole outputs, the output
// filled beforehand. `BYTES` selects the byte driver's tests (perspective
// denominators and non-finite coordinates give the fill; a NaN y passes the
// quadrilateral range test); otherwise a pixel is sampled only where both
// coordinates lie inside the source.
template <class Sampler, MapKind KIND, bool BYTES>
struct ProjectJob {
    using E = typename Sampler::Elem;
    static constexpr std::size_t CH = Sampler::CH;
    Src<E> src;
    E* out;
    std::uint32_t width;
    Coeffs m;

    [[gnu::always_inline]] void rows(std::size_t b, std::size_t e) const {
        const double sw = src.w, sh = src.h;
        const bool empty = src.w == 0 || src.h == 0;
        const double* c = m.c;
        for (std::size_t row = b; row < e; ++row) {
            const double yin = static_cast<double>(row) + 0.5;
            // Row terms: b·yin, e·yin (and h·yin for the perspective denominator).
            const double rb = c[1] * yin, re = c[4] * yin, rh = c[7] * yin;
            E* dst = out + row * width * CH;
            for (std::uint32_t col = 0; col < width; ++col, dst += CH) {
                const double xin = static_cast<double>(col) + 0.5;
                double x, y;
                if constexpr (KIND == MapKind::Affine) {
                    x = c[2] + std::fma(c[0], xin, rb);
                    y = c[5] + std::fma(c[3], xin, re);
                } else if constexpr (KIND == MapKind::Perspective) {
                    const double den = std::fma(c[6], xin, rh) + 1.0;
                    if constexpr (BYTES) {
                        if (!std::isfinite(den) || den == 0.0) continue;
                    }
                    x = (c[2] + std::fma(c[0], xin, rb)) / den;
                    y = (c[5] + std::fma(c[3], xin, re)) / den;
                    if constexpr (BYTES) {
                        if (!std::isfinite(x) || !std::isfinite(y)) continue;
                    }
                } else if constexpr (KIND == MapKind::QuadFused) {
                    x = quad_fused(c, xin, yin);
                    y = quad_fused(c + 4, xin, yin);
                } else {
                    x = quad_unfused(c, xin, yin);
                    y = quad_unfused(c + 4, xin, yin);
                }
                if constexpr (Sampler::NEAREST) {
                    const std::int64_t ix = nearest_index(x), iy = nearest_index(y);
                    if (ix >= 0 && iy >= 0 && ix < std::int64_t{src.w} && iy < std::int64_t{src.h})
                        Sampler::copy(src, static_cast<std::size_t>(ix), static_cast<std::size_t>(iy), dst);
                } else if constexpr (BYTES && KIND != MapKind::Affine) {
                    if (!(x < sw) || empty || y >= sh || y < 0.0 || x < 0.0) continue;
                    Sampler::sample(src, x, y, dst);
                } else {
                    if (x >= 0.0 && x < sw && y >= 0.0 && y < sh) Sampler::sample(src, x, y, dst);
                }
            }
        }
    }
};

}  // namespace zarvel::compute::pool_cpu::ops::effects::detail
