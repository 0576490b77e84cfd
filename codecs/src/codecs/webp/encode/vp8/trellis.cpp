// Trellis and plain quantisation of a 4x4 block. See also: trellis.hpp.

#include "codecs/webp/encode/vp8/trellis.hpp"

#include <algorithm>
#include <cstdlib>

namespace tarnwick::codecs::webp::encode::vp8::quant {

namespace {

namespace tables = native::vp8;

// Level times step can pass the i16 range by a rounding step; the stored value saturates
// rather than wrapping to the opposite sign.
std::int16_t dequantise(std::int32_t level, std::uint16_t q) noexcept {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(level * q, INT16_MIN, INT16_MAX));
}

struct Node {
    std::int64_t score = 0;
    std::int32_t level = 0;
    std::uint8_t ctx = 0;
    std::uint8_t prev = 0;
    bool sign = false;
};

}  // namespace

bool quantize_block(std::array<std::int16_t, 16>& coefficients, std::array<std::int16_t, 16>& levels,
                    const encoder::QuantMatrix& m, int first) noexcept {
    bool nz = false;
    for (std::size_t n = static_cast<std::size_t>(std::clamp(first, 0, 16)); n < 16; ++n) {
        const std::size_t j = tables::zigzag[n];
        const bool sign = coefficients[j] < 0;
        const std::uint32_t c = static_cast<std::uint32_t>(std::abs(static_cast<int>(coefficients[j]))) + m.sharpen[j];
        if (c > m.zthresh[j]) {
            std::int32_t level = static_cast<std::int32_t>(
                std::min<std::uint64_t>((std::uint64_t{c} * m.iq[j] + m.bias[j]) >> 17, cost::MAX_LEVEL));
            if (sign) level = -level;
            coefficients[j] = dequantise(level, m.q[j]);
            levels[n] = static_cast<std::int16_t>(level);
            nz = nz || level != 0;
        } else {
            coefficients[j] = 0;
            levels[n] = 0;
        }
    }
    return nz;
}

Result<bool> trellis_quantize_block_with_control(const TrellisArgs& a) {
    if (a.ctx0 < 0 || a.ctx0 > 2 || a.type < 0 || a.type > 3 || a.lambda < 1 || !a.coefficients || !a.levels ||
        !a.matrix || !a.probs)
        return std::unexpected(error::CodecError::internal("VP8 trellis called out of range"));
    auto& coef = *a.coefficients;
    auto& levels = *a.levels;
    const auto& m = *a.matrix;
    const auto& pt = (*a.probs)[static_cast<std::size_t>(a.type)];
    const auto& bands = tables::coeff_bands;
    const auto rate = [&](std::uint32_t bits) { return static_cast<std::int64_t>(bits) * a.lambda; };
    const int first = a.type == 0 ? 1 : 0;

    const std::int64_t thresh = std::int64_t{m.q[1]} * m.q[1] / 4;
    int last = first - 1;
    for (int n = 15; n >= first; --n) {
        const std::int64_t c = coef[tables::zigzag[static_cast<std::size_t>(n)]];
        if (c * c > thresh) {
            last = n;
            break;
        }
    }
    if (last < 15) ++last;

    const auto p0 = pt[bands[static_cast<std::size_t>(first)]][static_cast<std::size_t>(a.ctx0)][0];
    std::int64_t best = rate(cost::bit0(p0));
    int best_n = -1, best_m = 0, best_prev = 0;

    std::array<std::array<Node, 2>, 16> nodes{};
    std::array<Node, 2> state{};
    for (auto& s : state) {
        s.score = rate(a.ctx0 == 0 ? cost::bit1(p0) : 0);
        s.ctx = static_cast<std::uint8_t>(a.ctx0);
    }

    for (int n = first; n <= last; ++n) {
        const auto un = static_cast<std::size_t>(n);
        const std::size_t j = tables::zigzag[un];
        const std::int64_t q = m.q[j];
        const bool sign = coef[j] < 0;
        const std::int64_t c0 = std::abs(static_cast<int>(coef[j])) + std::int64_t{m.sharpen[j]};
        const std::int32_t level0 = static_cast<std::int32_t>(std::min<std::int64_t>((c0 * m.iq[j]) >> 17, cost::MAX_LEVEL));
        const std::int32_t maxlevel =
            static_cast<std::int32_t>(std::min<std::int64_t>((c0 * m.iq[j] + 0x10000) >> 17, cost::MAX_LEVEL));
        std::array<Node, 2> next{};
        for (int k = 0; k < 2; ++k) {
            Node& node = next[static_cast<std::size_t>(k)];
            const std::int32_t level = level0 + k;
            if (level > maxlevel) {
                node.score = TRELLIS_SENTINEL;
                node.ctx = 0;
                continue;
            }
            std::array<std::int64_t, 2> cand{};
            for (std::size_t s = 0; s < 2; ++s) {
                const auto& p = pt[bands[un]][state[s].ctx];
                std::uint32_t bits = cost::LEVEL_FIXED_COSTS[static_cast<std::size_t>(level)] +
                                     (state[s].ctx > 0 ? cost::bit1(p[0]) : 0);
                bits += level == 0 ? cost::bit0(p[1]) : cost::bit1(p[1]) + cost::level_tree_cost(p, level);
                cand[s] = state[s].score + rate(bits);
            }
            cand[0] = std::min(cand[0], TRELLIS_SENTINEL);
            const std::uint8_t prev = cand[1] < cand[0] ? 1 : 0;
            const std::int64_t err = c0 - level * q;
            const std::int64_t delta = std::int64_t{cost::TRELLIS_WEIGHTS[j]} * (err * err - c0 * c0) * 256;
            node.score = cand[prev] + delta;
            node.ctx = static_cast<std::uint8_t>(std::min(level, 2));
            node.level = level;
            node.sign = sign;
            node.prev = prev;
            if (level != 0 && node.score < best) {
                const std::int64_t t =
                    node.score + (n < 15 ? rate(cost::bit0(pt[bands[un + 1]][node.ctx][0])) : 0);
                if (t < best) {
                    best = t;
                    best_n = n;
                    best_m = k;
                    best_prev = prev;
                }
            }
        }
        nodes[un] = next;
        state = next;
    }

    for (int n = first; n < 16; ++n) {
        levels[static_cast<std::size_t>(n)] = 0;
        coef[tables::zigzag[static_cast<std::size_t>(n)]] = 0;
    }
    if (best_n < 0) return false;
    int k = best_m;
    int prev = best_prev;
    for (int n = best_n; n >= first; --n) {
        const Node& node = nodes[static_cast<std::size_t>(n)][static_cast<std::size_t>(k)];
        const std::int32_t level = node.sign ? -node.level : node.level;
        const std::size_t j = tables::zigzag[static_cast<std::size_t>(n)];
        levels[static_cast<std::size_t>(n)] = static_cast<std::int16_t>(level);
        coef[j] = dequantise(level, m.q[j]);
        k = prev;
        if (n > first) prev = nodes[static_cast<std::size_t>(n - 1)][static_cast<std::size_t>(k)].prev;
    }
    return true;
}

}  // namespace tarnwick::codecs::webp::encode::vp8::quant
