// Quantisation divisors and the forward DCT of whole planes into coefficient blocks.
// See also: fdct.cpp (the transform), entropy.cpp (the coder that reads the blocks).

#include "codecs/jpeg/encode/mod.hpp"

#include <algorithm>
#include <cstring>

#include "codecs/jpeg/encode/fdct.hpp"

namespace tarnwick::codecs::jpeg::encode {

QuantDivisors make_quant_divisors(std::span<const std::uint16_t, 64> quantisers) {
    QuantDivisors q;
    for (std::size_t k = 0; k < 64; ++k) {
        const std::uint64_t d = std::uint64_t{quantisers[k]} * 8;
        q.divisors[k] = static_cast<std::uint32_t>(d);
        q.reciprocals[k] = static_cast<std::uint32_t>((d + (std::uint64_t{1} << 32) - 1) / d);
    }
    return q;
}

void load_fdct_samples(std::span<std::int32_t, 64> out, std::span<const std::uint8_t> plane, std::size_t width,
                       std::size_t height, std::size_t bx, std::size_t by) {
    const std::size_t x0 = 8 * bx, y0 = 8 * by;
    if (x0 + 8 <= width && y0 + 8 <= height) {
        for (std::size_t j = 0; j < 8; ++j) {
            const auto row = plane.subspan((y0 + j) * width + x0, 8);
            for (std::size_t i = 0; i < 8; ++i) out[8 * j + i] = std::int32_t{row[i]} - 128;
        }
        return;
    }
    for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t y = std::min(y0 + j, height - 1);
        for (std::size_t i = 0; i < 8; ++i) {
            const std::size_t x = std::min(x0 + i, width - 1);
            out[8 * j + i] = std::int32_t{plane[y * width + x]} - 128;
        }
    }
}

namespace {

void quantize_block(Block& out, std::span<const std::int32_t, 64> coefficients, const QuantDivisors& q) {
    for (std::size_t k = 0; k < 64; ++k) {
        out[k] = quantize_coefficient(coefficients[k], q.divisors[k], q.reciprocals[k]);
    }
}

}  // namespace

void fdct_quantize_block_row(std::span<Block> out, std::span<const std::uint8_t> plane, std::size_t width,
                             std::size_t height, std::size_t by, const QuantDivisors& q) {
    alignas(16) std::array<std::int32_t, 256> group;
    std::array<std::int32_t, 64> one;
    const std::size_t count = out.size();
    for (std::size_t g = 0; g < count; g += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            load_fdct_samples(one, plane, width, height, std::min(g + lane, count - 1), by);
            for (std::size_t k = 0; k < 64; ++k) group[4 * k + lane] = one[k];
        }
        fdct::fdct_islow_four_coefficient_major_packed(group);
        const std::size_t lanes = std::min<std::size_t>(4, count - g);
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            Block& b = out[g + lane];
            for (std::size_t k = 0; k < 64; ++k) {
                b[k] = quantize_coefficient(group[4 * k + lane], q.divisors[k], q.reciprocals[k]);
            }
        }
    }
}

Result<FdctBlocks> fdct_quantize(std::span<const std::uint8_t> plane, std::size_t width, std::size_t height,
                                 const QuantDivisors& divisors, const error::WorkToken* token) {
    FdctBlocks r;
    r.blocks_per_row = (width + 7) / 8;
    r.block_rows = (height + 7) / 8;
    r.blocks.resize(r.blocks_per_row * r.block_rows);
    if (token == nullptr) {
        for (std::size_t by = 0; by < r.block_rows; ++by) {
            fdct_quantize_block_row(std::span(r.blocks).subspan(by * r.blocks_per_row, r.blocks_per_row), plane,
                                    width, height, by, divisors);
        }
        return r;
    }
    std::array<std::int32_t, 64> samples;
    for (std::size_t by = 0; by < r.block_rows; ++by) {
        TW_TRY_VOID(error::check_cancelled(token));
        for (std::size_t bx = 0; bx < r.blocks_per_row; ++bx) {
            load_fdct_samples(samples, plane, width, height, bx, by);
            fdct::fdct_islow(samples);
            quantize_block(r.blocks[by * r.blocks_per_row + bx], samples, divisors);
            TW_TRY_VOID(error::check_cancelled(token));
        }
    }
    return r;
}

}  // namespace tarnwick::codecs::jpeg::encode
