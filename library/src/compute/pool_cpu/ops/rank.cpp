// Rank filters: the value at a given position of the sorted size x size window around each sample,
// windows reaching past the edge repeating the edge pixels.

#include "compute/pool_cpu/ops/rank.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "checked_dims.hpp"
#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/filter_common.hpp"
#include "compute/telemetry.hpp"
#include "raster/image_utils.hpp"
#include "raster/traits/primitive.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"  // 32-byte vectors stay inside this file's inlined code

namespace zarvel::compute::pool_cpu::ops::rank {

namespace {

using raster::dynamic::DynamicImage;

// The distinct positions of the clamped window of radius r around x in [0, n).
struct Reach {
    std::size_t lo;
    std::size_t hi;
};
Reach reach(std::size_t x, std::uint64_t r, std::size_t n) {
    return {x > r ? static_cast<std::size_t>(x - r) : 0,
            static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, x + r))};
}

// How many of the 2r + 1 offsets around x clamp to position p (p inside the reach).
// Weighting distinct positions keeps huge windows on small images cheap.
std::uint64_t weight(std::size_t p, std::size_t x, std::uint64_t r, std::size_t n) {
    if (n == 1) return 2 * r + 1;
    if (p == 0) return x <= r ? r - x + 1 : 1;
    if (p == n - 1) return x + r >= n - 1 ? x + r - (n - 1) + 1 : 1;
    return 1;
}

// An order with NaN after every number (and -0 equal to +0): a strict weak
// ordering, so the standard algorithms stay in bounds whatever the samples.
template <class T>
bool less(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (a != a) return false;
        if (b != b) return true;
    }
    return a < b;
}

// 32-bit samples ("I" or "F"), one per pixel, read where the image holds them.
template <class T>
void rank_words(raster::traits::primitive::ByteWords<T> in, T* out, std::size_t w, std::size_t h, std::uint64_t r,
                std::uint64_t n, std::uint64_t idx) {
    if (n <= 49) {
        parallel_for(h, 1, [&](std::size_t y0, std::size_t y1) {
            std::array<T, 49> buf;
            const auto ri = static_cast<std::ptrdiff_t>(r);
            for (std::size_t y = y0; y < y1; ++y) {
                for (std::size_t x = 0; x < w; ++x) {
                    std::size_t m = 0;
                    for (std::ptrdiff_t dy = -ri; dy <= ri; ++dy) {
                        const std::size_t yy = static_cast<std::size_t>(
                            std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(y) + dy, 0,
                                                       static_cast<std::ptrdiff_t>(h - 1)));
                        for (std::ptrdiff_t dx = -ri; dx <= ri; ++dx) {
                            const std::size_t xx = static_cast<std::size_t>(
                                std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(x) + dx, 0,
                                                           static_cast<std::ptrdiff_t>(w - 1)));
                            buf[m++] = in[yy * w + xx];
                        }
                    }
                    if (std::is_floating_point_v<T> && m <= 20) {
                        // Insertion sort under "greater": equal values keep their
                        // gathering order and a NaN neither moves nor is passed.
                        for (std::size_t i = 1; i < m; ++i) {
                            const T v = buf[i];
                            std::size_t j = i;
                            while (j > 0 && buf[j - 1] > v) {
                                buf[j] = buf[j - 1];
                                --j;
                            }
                            buf[j] = v;
                        }
                    } else {
                        std::nth_element(buf.begin(), buf.begin() + idx, buf.begin() + m, less<T>);
                    }
                    out[y * w + x] = buf[idx];
                }
            }
        });
        return;
    }
    parallel_for(h, 1, [&](std::size_t y0, std::size_t y1) {
        std::vector<std::pair<T, std::uint64_t>> window;
        for (std::size_t y = y0; y < y1; ++y) {
            const Reach ys = reach(y, r, h);
            for (std::size_t x = 0; x < w; ++x) {
                const Reach xs = reach(x, r, w);
                window.clear();
                for (std::size_t yy = ys.lo; yy <= ys.hi; ++yy) {
                    const std::uint64_t wy = weight(yy, y, r, h);
                    for (std::size_t xx = xs.lo; xx <= xs.hi; ++xx) {
                        window.emplace_back(in[yy * w + xx], wy * weight(xx, x, r, w));
                    }
                }
                std::sort(window.begin(), window.end(), [](const auto& a, const auto& b) { return less(a.first, b.first); });
                std::uint64_t seen = 0;
                for (const auto& [v, count] : window) {
                    seen += count;
                    if (seen > idx) {
                        out[y * w + x] = v;
                        break;
                    }
                }
            }
        }
    });
}

template <class T>
Result<DynamicImage> rank_word_image(const DynamicImage& image, std::uint64_t r, std::uint64_t n,
                                     std::uint64_t idx) {
    const auto bytes = ZV_TRY(detail::word_bytes(image));
    const std::size_t w = image.width();
    const std::size_t h = image.height();
    if (w == 0 || h == 0) return image;  // as the blurs, an empty image comes back as it is
    if (n > 1 && w * h >= 1 && bytes.size() == w * h * 4) {
        bool uniform = true;
        for (std::size_t i = 4; i < bytes.size() && uniform; ++i) uniform = bytes[i] == bytes[i % 4];
        if (uniform) return image;
    }
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(image.width(), image.height(), 4));
    std::vector<std::uint8_t> result = dims.alloc_buffer();
    record_pipeline_allocation(dims.byte_count);
    // Written only as T before it is handed over as bytes.
    rank_words<T>({reinterpret_cast<const std::byte*>(bytes.data())}, reinterpret_cast<T*>(result.data()), w, h, r, n,
                  idx);
    return raster::image_utils::raw_bytes_to_image_with_empty(
        image.width(), image.height(), std::move(result), 4, false);
}

// ---- byte strategies: every one is the order statistic of the clamped window ----

struct Bytes {
    const std::uint8_t* in;
    std::uint8_t* out;
    std::size_t w, h, c;
    std::uint64_t r;
};

template <bool MAX>
std::uint8_t better(std::uint8_t a, std::uint8_t b) {
    return MAX ? std::max(a, b) : std::min(a, b);
}

// Extreme over distinct rows into a row buffer, then over distinct columns.
template <bool MAX>
void extreme(const Bytes& b, bool serial) {
    const std::size_t row = b.w * b.c;
    detail::for_rows(b.h, serial, [&](std::size_t y0, std::size_t y1) {
        std::vector<std::uint8_t> col(row);
        for (std::size_t y = y0; y < y1; ++y) {
            const Reach ys = reach(y, b.r, b.h);
            std::memcpy(col.data(), b.in + ys.lo * row, row);
            for (std::size_t yy = ys.lo + 1; yy <= ys.hi; ++yy) {
                const std::uint8_t* s = b.in + yy * row;
                for (std::size_t i = 0; i < row; ++i) col[i] = better<MAX>(col[i], s[i]);
            }
            std::uint8_t* o = b.out + y * row;
            for (std::size_t x = 0; x < b.w; ++x) {
                const Reach xs = reach(x, b.r, b.w);
                for (std::size_t k = 0; k < b.c; ++k) {
                    std::uint8_t v = col[xs.lo * b.c + k];
                    for (std::size_t xx = xs.lo + 1; xx <= xs.hi; ++xx) v = better<MAX>(v, col[xx * b.c + k]);
                    o[x * b.c + k] = v;
                }
            }
        }
    });
}

// Horizontal extremes by a monotone queue of column indices per channel, then
// vertical extremes of the intermediate rows.
template <bool MAX>
void separable(const Bytes& b, bool serial) {
    const std::size_t row = b.w * b.c;
    std::vector<std::uint8_t> mid(row * b.h);
    detail::for_rows(b.h, serial, [&](std::size_t y0, std::size_t y1) {
        std::vector<std::size_t> queue(b.w);
        for (std::size_t y = y0; y < y1; ++y) {
            const std::uint8_t* s = b.in + y * row;
            std::uint8_t* m = mid.data() + y * row;
            for (std::size_t k = 0; k < b.c; ++k) {
                std::size_t head = 0, tail = 0, next = 0;
                for (std::size_t x = 0; x < b.w; ++x) {
                    const Reach xs = reach(x, b.r, b.w);
                    for (; next <= xs.hi; ++next) {
                        const std::uint8_t v = s[next * b.c + k];
                        while (tail > head && better<MAX>(v, s[queue[tail - 1] * b.c + k]) == v) --tail;
                        queue[tail++] = next;
                    }
                    while (queue[head] < xs.lo) ++head;
                    m[x * b.c + k] = s[queue[head] * b.c + k];
                }
            }
        }
    });
    detail::for_rows(b.h, serial, [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            const Reach ys = reach(y, b.r, b.h);
            std::uint8_t* o = b.out + y * row;
            std::memcpy(o, mid.data() + ys.lo * row, row);
            for (std::size_t yy = ys.lo + 1; yy <= ys.hi; ++yy) {
                const std::uint8_t* s = mid.data() + yy * row;
                for (std::size_t i = 0; i < row; ++i) o[i] = better<MAX>(o[i], s[i]);
            }
        }
    });
}

// The 25-comparator sorting network of nine values.
constexpr std::uint8_t NET9[25][2] = {{0, 3}, {1, 7}, {2, 5}, {4, 8}, {0, 7}, {2, 4}, {3, 8}, {5, 6}, {0, 2},
                                      {1, 3}, {4, 5}, {7, 8}, {1, 4}, {3, 6}, {5, 7}, {0, 1}, {2, 4}, {3, 5},
                                      {6, 8}, {2, 3}, {4, 5}, {6, 7}, {1, 2}, {3, 4}, {5, 6}};

// The value at IDX of nine sorted values, for LANES samples side by side: the
// network runs on whole lanes, which the compiler turns into vector min and max.
template <std::size_t IDX, std::size_t LANES>
[[gnu::always_inline]] inline void pick9(std::uint8_t (&v)[9][LANES], std::uint8_t* out) {
#pragma GCC unroll 25
    for (const auto& [a, z] : NET9) {
        for (std::size_t l = 0; l < LANES; ++l) {
            const std::uint8_t lo = std::min(v[a][l], v[z][l]);
            const std::uint8_t hi = std::max(v[a][l], v[z][l]);
            v[a][l] = lo;
            v[z][l] = hi;
        }
    }
    for (std::size_t l = 0; l < LANES; ++l) out[l] = v[IDX][l];
}

template <std::size_t IDX>
void sort9_row(const std::uint8_t* A, const std::uint8_t* B, const std::uint8_t* C, std::uint8_t* o, std::size_t w,
               std::size_t c) {
    const std::size_t row = w * c;
    // Edge pixels, with clamped neighbours.
    auto at = [&](std::size_t x) {
        const std::size_t l = (x > 0 ? x - 1 : 0) * c;
        const std::size_t m = x * c;
        const std::size_t r = std::min(x + 1, w - 1) * c;
        for (std::size_t k = 0; k < c; ++k) {
            std::uint8_t v[9][1] = {{A[l + k]}, {A[m + k]}, {A[r + k]}, {B[l + k]}, {B[m + k]},
                                    {B[r + k]}, {C[l + k]}, {C[m + k]}, {C[r + k]}};
            pick9<IDX>(v, o + m + k);
        }
    };
    at(0);
    if (w == 1) return;
    constexpr std::size_t L = 32;
    std::size_t i = c;
    for (; i + L + c <= row; i += L) {
        std::uint8_t v[9][L];
        const std::uint8_t* src[3] = {A, B, C};
        for (std::size_t s = 0; s < 3; ++s) {
            for (std::size_t l = 0; l < L; ++l) {
                v[3 * s][l] = src[s][i + l - c];
                v[3 * s + 1][l] = src[s][i + l];
                v[3 * s + 2][l] = src[s][i + l + c];
            }
        }
        pick9<IDX>(v, o + i);
    }
    for (; i + c < row; ++i) {
        std::uint8_t v[9][1] = {{A[i - c]}, {A[i]}, {A[i + c]}, {B[i - c]}, {B[i]},
                                {B[i + c]}, {C[i - c]}, {C[i]}, {C[i + c]}};
        pick9<IDX>(v, o + i);
    }
    at(w - 1);
}

template <std::size_t IDX>
void sort9(const Bytes& b, bool serial) {
    const std::size_t row = b.w * b.c;
    detail::for_rows(b.h, serial, [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            sort9_row<IDX>(b.in + (y > 0 ? y - 1 : 0) * row, b.in + y * row, b.in + std::min(y + 1, b.h - 1) * row,
                           b.out + y * row, b.w, b.c);
        }
    });
}

// The median of nine as the median of (largest column minimum, median of the
// column medians, smallest column maximum). Two output rows are made per pass:
// their windows share the two middle source rows, whose sorted pair serves both
// rows' column sorts. The three columns of a window are sorted straight from
// unaligned loads at the neighbour offsets, all in registers: writing the
// column sorts to scratch rows and reading them back cost more than sorting a
// column three times. V is a GCC vector of bytes, so the same body is 16 lanes
// on the x86-64 baseline and 32 under AVX2. The helpers are always inlined, so
// passing a 32-byte vector never meets the call ABI.
template <class V>
[[gnu::always_inline]] inline V vmin(V a, V b) { return a < b ? a : b; }
template <class V>
[[gnu::always_inline]] inline V vmax(V a, V b) { return a < b ? b : a; }
template <class V>
[[gnu::always_inline]] inline V vmed3(V a, V b, V c) { return vmax(vmin(a, b), vmin(vmax(a, b), c)); }
template <class V>
[[gnu::always_inline]] inline V vload(const std::uint8_t* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
[[gnu::always_inline]] inline void vstore(std::uint8_t* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

using U8x1 = std::uint8_t;
using U8x16 = std::uint8_t __attribute__((vector_size(16)));
using U8x32 = std::uint8_t __attribute__((vector_size(32)));

// Output bytes i of rows o0 (source rows A, B, C) and o1 (B, C, D; skipped when
// null), the left neighbour `lo` bytes and the right one `hi` bytes away (-c and
// c inside the row, 0 where the window repeats the edge pixel).
template <class V, bool TWO>
[[gnu::always_inline]] inline void median9_at(const std::uint8_t* A, const std::uint8_t* B, const std::uint8_t* C,
                                              const std::uint8_t* D, std::uint8_t* o0, std::uint8_t* o1,
                                              std::size_t i, std::ptrdiff_t lo, std::ptrdiff_t hi) {
    V l0[3], m0[3], h0[3], l1[3], m1[3], h1[3];
    const std::ptrdiff_t off[3] = {lo, 0, hi};
#pragma GCC unroll 3
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t j = i + static_cast<std::size_t>(off[k]);
        const V p = vload<V>(B + j), q = vload<V>(C + j);
        const V pl = vmin(p, q), ph = vmax(p, q);
        const V a = vload<V>(A + j);
        l0[k] = vmin(a, pl);
        m0[k] = vmax(pl, vmin(a, ph));
        h0[k] = vmax(a, ph);
        if constexpr (TWO) {
            const V d = vload<V>(D + j);
            l1[k] = vmin(d, pl);
            m1[k] = vmax(pl, vmin(d, ph));
            h1[k] = vmax(d, ph);
        }
    }
    vstore(o0 + i, vmed3(vmax(vmax(l0[0], l0[1]), l0[2]), vmed3(m0[0], m0[1], m0[2]), vmin(vmin(h0[0], h0[1]), h0[2])));
    if constexpr (TWO) {
        vstore(o1 + i,
               vmed3(vmax(vmax(l1[0], l1[1]), l1[2]), vmed3(m1[0], m1[1], m1[2]), vmin(vmin(h1[0], h1[1]), h1[2])));
    }
}

template <class V, bool TWO>
[[gnu::always_inline]] inline void median9_pass(const std::uint8_t* A, const std::uint8_t* B, const std::uint8_t* C,
                                                const std::uint8_t* D, std::uint8_t* o0, std::uint8_t* o1,
                                                std::size_t row, std::size_t c) {
    constexpr std::size_t N = sizeof(V);
    const auto sc = static_cast<std::ptrdiff_t>(c);
    // The edge pixels, whose windows repeat them, byte by byte.
    const std::ptrdiff_t inner = row > c ? sc : 0;
    for (std::size_t k = 0; k < c; ++k) median9_at<U8x1, TWO>(A, B, C, D, o0, o1, k, 0, inner);
    if (row == c) return;
    for (std::size_t k = row - c; k < row; ++k) median9_at<U8x1, TWO>(A, B, C, D, o0, o1, k, -sc, 0);
    // The bytes between; the last chunk overlaps the one before it, which writes the same bytes again.
    const std::size_t end = row - c;
    if (end - c < N) {
        for (std::size_t i = c; i < end; ++i) median9_at<U8x1, TWO>(A, B, C, D, o0, o1, i, -sc, sc);
        return;
    }
    for (std::size_t j = c; j < end; j += N) {
        const std::size_t i = std::min(j, end - N);
        // The two source rows this pass is first to read, and the output rows, whose
        // lines are fetched for writing; by integer, as the address may lie past a row.
        auto ahead = [&](const std::uint8_t* p) {
            return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + i + 1024);
        };
        __builtin_prefetch(ahead(C));
        __builtin_prefetch(ahead(o0), 1);
        if constexpr (TWO) {
            __builtin_prefetch(ahead(D));
            __builtin_prefetch(ahead(o1), 1);
        }
        median9_at<V, TWO>(A, B, C, D, o0, o1, i, -sc, sc);
    }
}

template <class V>
[[gnu::always_inline]] inline void median9_rows_body(const Bytes& b, std::size_t y0, std::size_t y1) {
    const std::size_t row = b.w * b.c;
    auto src = [&](std::size_t y, std::ptrdiff_t d) {
        const auto yy = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(y) + d, 0,
                                                   static_cast<std::ptrdiff_t>(b.h - 1));
        return b.in + static_cast<std::size_t>(yy) * row;
    };
    std::size_t y = y0;
    for (; y + 1 < y1; y += 2) {
        median9_pass<V, true>(src(y, -1), src(y, 0), src(y, 1), src(y, 2), b.out + y * row, b.out + (y + 1) * row, row,
                              b.c);
    }
    if (y < y1) median9_pass<V, false>(src(y, -1), src(y, 0), src(y, 1), nullptr, b.out + y * row, nullptr, row, b.c);
}

[[gnu::target("avx2")]] void median9_rows_avx2(const Bytes& b, std::size_t y0, std::size_t y1) {
    median9_rows_body<U8x32>(b, y0, y1);
}

void median9_rows_base(const Bytes& b, std::size_t y0, std::size_t y1) {
    median9_rows_body<U8x16>(b, y0, y1);
}

void median9(const Bytes& b, bool serial) {
    const bool avx2 = cpu_features::has_avx2_fma();
    detail::for_rows(b.h, serial, [&](std::size_t y0, std::size_t y1) {
        if (avx2) {
            median9_rows_avx2(b, y0, y1);
        } else {
            median9_rows_base(b, y0, y1);
        }
    });
}

template <std::size_t... I>
void sort9_dispatch(const Bytes& b, std::uint64_t idx, bool serial, std::index_sequence<I...>) {
    if (idx == 4) return median9(b, serial);
    ((idx == I ? sort9<I>(b, serial) : void()), ...);
}

// Sliding histograms along each row.
void histogram(const Bytes& b, std::uint64_t idx, bool serial) {
    const std::size_t row = b.w * b.c;
    detail::for_rows(b.h, serial, [&](std::size_t y0, std::size_t y1) {
        std::array<std::array<std::uint64_t, 256>, 4> hist;
        for (std::size_t y = y0; y < y1; ++y) {
            const Reach ys = reach(y, b.r, b.h);
            for (auto& t : hist) t.fill(0);
            auto add_column = [&](std::size_t xx, std::uint64_t factor, bool remove) {
                for (std::size_t yy = ys.lo; yy <= ys.hi; ++yy) {
                    const std::uint64_t n = weight(yy, y, b.r, b.h) * factor;
                    const std::uint8_t* p = b.in + yy * row + xx * b.c;
                    for (std::size_t k = 0; k < b.c; ++k) {
                        if (remove) {
                            hist[k][p[k]] -= n;
                        } else {
                            hist[k][p[k]] += n;
                        }
                    }
                }
            };
            const Reach first = reach(0, b.r, b.w);
            for (std::size_t xx = first.lo; xx <= first.hi; ++xx) {
                add_column(xx, weight(xx, 0, b.r, b.w), false);
            }
            std::uint8_t* o = b.out + y * row;
            for (std::size_t x = 0; x < b.w; ++x) {
                if (x > 0) {
                    add_column(x - 1 >= b.r ? static_cast<std::size_t>(x - 1 - b.r) : 0, 1, true);
                    add_column(static_cast<std::size_t>(std::min<std::uint64_t>(b.w - 1, x + b.r)), 1, false);
                }
                for (std::size_t k = 0; k < b.c; ++k) {
                    std::uint64_t seen = 0;
                    std::size_t v = 0;
                    for (; v < 255; ++v) {
                        seen += hist[k][v];
                        if (seen > idx) break;
                    }
                    o[x * b.c + k] = static_cast<std::uint8_t>(v);
                }
            }
        }
    });
}

// Windows of at most 49 values gathered with clamping and partially ordered.
void select(const Bytes& b, std::uint64_t idx, bool serial) {
    const std::size_t row = b.w * b.c;
    const auto ri = static_cast<std::ptrdiff_t>(b.r);
    detail::for_rows(b.h, serial, [&](std::size_t y0, std::size_t y1) {
        std::array<std::uint8_t, 49> buf;
        for (std::size_t y = y0; y < y1; ++y) {
            for (std::size_t x = 0; x < b.w; ++x) {
                for (std::size_t k = 0; k < b.c; ++k) {
                    std::size_t m = 0;
                    for (std::ptrdiff_t dy = -ri; dy <= ri; ++dy) {
                        const auto yy = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(
                            static_cast<std::ptrdiff_t>(y) + dy, 0, static_cast<std::ptrdiff_t>(b.h - 1)));
                        for (std::ptrdiff_t dx = -ri; dx <= ri; ++dx) {
                            const auto xx = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(
                                static_cast<std::ptrdiff_t>(x) + dx, 0, static_cast<std::ptrdiff_t>(b.w - 1)));
                            buf[m++] = b.in[yy * row + xx * b.c + k];
                        }
                    }
                    std::nth_element(buf.begin(), buf.begin() + idx, buf.begin() + m);
                    b.out[y * row + x * b.c + k] = buf[idx];
                }
            }
        }
    });
}

}  // namespace

void rank_filter_bytes_extreme(std::span<const std::uint8_t> samples, std::span<std::uint8_t> output,
                               std::uint32_t width, std::uint32_t height, std::size_t channels, std::uint32_t r,
                               bool maximum) {
    const std::size_t need = std::size_t{width} * height * channels;
    if (width == 0 || height == 0 || samples.size() < need || output.size() < need) return;
    const Bytes b{samples.data(), output.data(), width, height, channels, r};
    if (maximum) {
        extreme<true>(b, false);
    } else {
        extreme<false>(b, false);
    }
}

std::vector<std::uint8_t> rank_bytes(std::span<const std::uint8_t> samples, std::uint32_t width,
                                     std::uint32_t height, std::size_t channels, std::uint32_t size,
                                     std::uint32_t idx, ByteStrategy strategy, bool serial) {
    const std::size_t need = std::size_t{width} * height * channels;
    if (width == 0 || height == 0 || samples.size() < need || channels == 0 || channels > 4)
        return huge_zeroed_bytes_prefaulted(need);
    const std::uint64_t r = size / 2;
    const std::uint64_t n = (2 * r + 1) * (2 * r + 1);
    const std::uint64_t k = std::min<std::uint64_t>(idx, n - 1);
    const bool is_min = k == 0;
    const bool is_max = k == n - 1;
    if (strategy == ByteStrategy::Auto) {
        if (std::max(width, height) > 512 && 2 * r + 1 > 4 && (is_min || is_max)) {
            strategy = ByteStrategy::Separable;
        } else if (is_min || is_max) {
            strategy = ByteStrategy::Extreme;
        } else if (r == 1) {
            strategy = ByteStrategy::Sort9;
        } else if (n >= 50) {
            strategy = ByteStrategy::Histogram;
        } else {
            strategy = ByteStrategy::Select;
        }
    }
    // Every strategy that runs writes every byte; one that does not apply leaves zeros.
    const bool writes = strategy == ByteStrategy::Histogram ||
                        ((strategy == ByteStrategy::Separable || strategy == ByteStrategy::Extreme) && (is_min || is_max)) ||
                        (strategy == ByteStrategy::Sort9 && r == 1) || (strategy == ByteStrategy::Select && n <= 49);
    std::vector<std::uint8_t> out = writes ? huge_uninitialized_bytes_prefaulted(need) : huge_zeroed_bytes_prefaulted(need);
    const Bytes b{samples.data(), out.data(), width, height, channels, r};
    switch (strategy) {
        case ByteStrategy::Separable:
            if (is_max) separable<true>(b, serial);
            else if (is_min) separable<false>(b, serial);
            break;
        case ByteStrategy::Extreme:
            if (is_max) extreme<true>(b, serial);
            else if (is_min) extreme<false>(b, serial);
            break;
        case ByteStrategy::Sort9:
            if (r == 1) sort9_dispatch(b, k, serial, std::make_index_sequence<9>{});
            break;
        case ByteStrategy::Histogram: histogram(b, k, serial); break;
        case ByteStrategy::Select:
            if (n <= 49) select(b, k, serial);
            break;
        case ByteStrategy::Auto: break;
    }
    return out;
}

Result<DynamicImage> rank_filter_impl(const DynamicImage& image, std::uint32_t size, std::uint32_t rank,
                                      std::optional<std::string_view> mode) {
    // The rank is clamped to size^2 - 1. An even size (refused by the operations
    // layer) has the window of the next odd one, which radius size / 2 describes;
    // the rank is clamped to that window too.
    const std::uint64_t r = size / 2;
    const std::uint64_t n = (2 * r + 1) * (2 * r + 1);
    const std::uint64_t sz = size;
    const std::uint64_t top = std::min(sz == 0 ? 0 : sz * sz - 1, n - 1);
    const auto idx = static_cast<std::uint32_t>(std::min<std::uint64_t>(rank, top));
    if (mode == "F") return rank_word_image<float>(image, r, n, idx);
    if (mode == "I") return rank_word_image<std::int32_t>(image, r, n, idx);

    const auto view = ZV_TRY(detail::byte_view(image, mode));
    if (view.width == 0 || view.height == 0) return image;
    if (detail::small_uniform(view.bytes, std::size_t{view.width} * view.height, view.channels)) return image;
    const auto dims =
        ZV_TRY(checked_dims::CheckedDims::new_(view.width, view.height, static_cast<std::uint8_t>(view.channels)));
    record_pipeline_allocation(dims.byte_count);
    auto out = rank_bytes(view.bytes, view.width, view.height, view.channels, static_cast<std::uint32_t>(2 * r + 1),
                          idx, ByteStrategy::Auto);
    return raster::image_utils::raw_bytes_to_image_with_empty(
        view.width, view.height, std::move(out), view.channels, false);
}

}  // namespace zarvel::compute::pool_cpu::ops::rank
