// Byte-relocation kernels of the seven transpose methods.

#include <algorithm>
#include <cstring>

#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/geometry.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/prefetch.hpp"

namespace zarvel::compute::pool_cpu::ops::geometry {

namespace {

// Square tiles of 128: each source row gives 128 pixels a visit and each output row
// segment spans whole cache lines (a third to two fifths faster than 32 on one thread).
constexpr std::uint32_t TRANSPOSE_TILE = 128;

// A fixed-size copy compiles to plain moves; P = 0 copies n bytes.
template <std::size_t P>
inline void copy_px(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
    if constexpr (P == 0) std::memcpy(d, s, n);
    else std::memcpy(d, s, P);
}

// How much of the next source row a flip asks for before it copies the current one: all of
// it, unless the row is long enough to crowd the second-level cache.
constexpr std::size_t FLIP_PREFETCH_BYTES = std::size_t{64} << 10;

// Output rows [y0, y1) into dst, which holds row y0 first.
template <std::size_t P>
void rows_kernel(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h, std::size_t p,
                 bool mirror, bool flip, std::size_t y0, std::size_t y1) {
    const std::size_t row = std::size_t{w} * p;
    for (std::size_t y = y0; y < y1; ++y) {
        const std::uint8_t* s = src + (flip ? h - 1 - y : y) * row;
        std::uint8_t* d = dst + (y - y0) * row;
        if (!mirror) {
            // Flipped rows are read upwards, a jump back at every row that the hardware's
            // prefetch only picks up after some misses: ask for the next row first.
            if (flip && y + 1 < h) prefetch_bytes(s - row, std::min(row, FLIP_PREFETCH_BYTES));
            std::memcpy(d, s, row);
            continue;
        }
        for (std::size_t x = 0; x < w; ++x) copy_px<P>(d + x * p, s + (w - 1 - x) * p, p);
    }
}

// Output row r of a swapping method reads source column col(r), down or up.
struct SwapMap {
    bool rev_col;
    bool rev_row;
};
std::optional<SwapMap> swap_map(std::uint8_t method) {
    switch (method) {
        case 2: return SwapMap{true, false};
        case 4: return SwapMap{false, true};
        case 5: return SwapMap{false, false};
        case 6: return SwapMap{true, true};
        default: return std::nullopt;
    }
}

// Output rows [r0, r1) and columns [i0, i1) of a swapping method.
template <std::size_t P>
void swap_block(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h, std::size_t p, SwapMap m,
                std::size_t r0, std::size_t r1, std::size_t i0, std::size_t i1) {
    const std::size_t src_row = std::size_t{w} * p;
    for (std::size_t r = r0; r < r1; ++r) {
        const std::size_t col = m.rev_col ? w - 1 - r : r;
        const std::uint8_t* s = src + col * p;
        std::uint8_t* d = dst + r * std::size_t{h} * p;
        if constexpr (P == 3) {
            // Three-byte pixels move as four bytes: the read takes the next
            // pixel's first byte (there is one unless this is the last column),
            // the write spills into the next output pixel, which is written after
            // it (blocks go up in i), so only an output row's last pixel is cut.
            if (col + 1 < w) {
                const std::size_t last = std::min(i1, std::size_t{h} - 1);
                std::size_t i = i0;
                for (; i < last; ++i) {
                    const std::size_t sr = m.rev_row ? h - 1 - i : i;
                    std::uint32_t v;
                    std::memcpy(&v, s + sr * src_row, 4);
                    std::memcpy(d + i * 3, &v, 4);
                }
                for (; i < i1; ++i) {
                    const std::size_t sr = m.rev_row ? h - 1 - i : i;
                    std::memcpy(d + i * 3, s + sr * src_row, 3);
                }
                continue;
            }
        }
        for (std::size_t i = i0; i < i1; ++i) {
            const std::size_t sr = m.rev_row ? h - 1 - i : i;
            copy_px<P>(d + i * p, s + sr * src_row, p);
        }
    }
}

template <class F>
void by_pixel_size(std::size_t p, F&& f) {
    switch (p) {
        case 1: f(std::integral_constant<std::size_t, 1>{}); break;
        case 2: f(std::integral_constant<std::size_t, 2>{}); break;
        case 3: f(std::integral_constant<std::size_t, 3>{}); break;
        case 4: f(std::integral_constant<std::size_t, 4>{}); break;
        default: f(std::integral_constant<std::size_t, 0>{}); break;
    }
}

}  // namespace

std::vector<std::uint8_t> transpose_bytes_rows(std::span<const std::uint8_t> src, TransposeDims dims, bool mirror,
                                               bool flip) {
    const auto [w, h, p] = dims;
    const std::size_t row = std::size_t{w} * p;
    if (row == 0 || src.size() < row * h) return {};
    std::vector<std::uint8_t> out;
    by_pixel_size(p, [&](auto P) {
        out = huge_written_bytes(row * h, row, [&](std::uint8_t* piece, std::size_t off, std::size_t len) {
            // Pieces hold whole rows, the last one included.
            rows_kernel<P>(src.data(), piece, w, h, p, mirror, flip, off / row, (off + len) / row);
        });
    });
    return out;
}

bool transpose_bytes_serial(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, TransposeDims dims,
                            std::uint8_t method) {
    const auto m = swap_map(method);
    if (!m) return false;
    const auto [w, h, p] = dims;
    const std::size_t need = std::size_t{w} * h * p;
    if (src.size() < need || dst.size() < need || need == 0) return true;
    by_pixel_size(p, [&](auto P) { swap_block<P>(src.data(), dst.data(), w, h, p, *m, 0, w, 0, h); });
    return true;
}

bool transpose_bytes_tiled(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, TransposeDims dims,
                           std::uint8_t method) {
    const auto m = swap_map(method);
    if (!m) return false;
    const auto [w, h, p] = dims;
    const std::size_t need = std::size_t{w} * h * p;
    if (src.size() < need || dst.size() < need || need == 0) return true;
    const std::size_t bands = (std::size_t{w} + TRANSPOSE_TILE - 1) / TRANSPOSE_TILE;  // the output has w rows
    by_pixel_size(p, [&](auto P) {
        parallel_for(bands, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t band = b; band < e; ++band) {
                const std::size_t r0 = band * TRANSPOSE_TILE, r1 = std::min<std::size_t>(w, r0 + TRANSPOSE_TILE);
                for (std::size_t i0 = 0; i0 < h; i0 += TRANSPOSE_TILE)
                    swap_block<P>(src.data(), dst.data(), w, h, p, *m, r0, r1, i0,
                                  std::min<std::size_t>(h, i0 + TRANSPOSE_TILE));
            }
        });
    });
    return true;
}

}  // namespace zarvel::compute::pool_cpu::ops::geometry
