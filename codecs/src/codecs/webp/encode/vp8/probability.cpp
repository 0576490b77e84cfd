// Token statistics and coefficient probability adaptation. See also: probability.hpp.

#include "codecs/webp/encode/vp8/probability.hpp"

#include <algorithm>

#include "codecs/webp/encode/vp8/token_walk.hpp"

namespace tarnwick::codecs::webp::encode::vp8::probability {

namespace {

namespace tables = native::vp8;

}  // namespace

// Counts how often each branch of the token tree is taken over a frame's blocks, then settles per
// probability whether announcing a new value costs less than keeping the default.
// `adapt_coefficients` starts from zeroed counters, lets the shared block walk hand each block to
// `record_block`, and passes the filled counters to `decide`. The flag `record_block` returns goes
// back into the walk as context for later blocks, so it has to match what the token writer returns
// for the same block.
int record_block(Stats& stats, const std::array<std::int16_t, 16>& levels, int first, int type, int ctx,
                 bool method_at_least_3) noexcept {
    auto& by_band = stats[static_cast<std::size_t>(type)];
    int last = 15;
    while (last >= first && levels[static_cast<std::size_t>(last)] == 0) --last;
    auto* s = by_band[tables::coeff_bands[static_cast<std::size_t>(first)]][static_cast<std::size_t>(ctx)].data();
    if (last < first) {
        record(s[0], false);
        return 0;
    }
    for (int n = first;; ++n) {
        record(s[0], true);
        // No end-of-block event is recorded after a zero, because a block cannot end on one. The
        // loop stops by itself: `n` is still at or before `last`, whose level is non-zero.
        while (levels[static_cast<std::size_t>(n)] == 0) {
            record(s[1], false);
            ++n;
            s = by_band[tables::coeff_bands[static_cast<std::size_t>(n)]][0].data();
        }
        const int v = std::abs(levels[static_cast<std::size_t>(n)]);
        record(s[1], true);
        record(s[2], v >= 2);
        if (v >= 2) {
            record(s[3], v > 4);
            if (v <= 4) {
                record(s[4], v != 2);
                if (v != 2) record(s[5], v == 4);
            } else {
                record(s[6], v > 10);
                if (v <= 10) {
                    record(s[7], v >= 7);
                } else {
                    record(s[8], v >= 35);
                    if (v <= 34) record(s[9], v >= 19);
                    else record(s[method_at_least_3 ? 9 : 10], v >= 67);
                }
            }
        }
        // Position 15 ends the block without an end-of-block event, as nothing can follow it.
        if (n == 15) return 1;
        s = by_band[tables::coeff_bands[static_cast<std::size_t>(n + 1)]][v == 1 ? 1 : 2].data();
        if (n == last) {
            record(s[0], false);
            return 1;
        }
    }
}

Result<CoefficientProbabilities> decide(const Stats& stats, const error::WorkToken* token) {
    CoefficientProbabilities out;
    std::size_t decided = 0;
    for (std::size_t t = 0; t < 4; ++t)
        for (std::size_t b = 0; b < 8; ++b)
            for (std::size_t c = 0; c < 3; ++c)
                for (std::size_t k = 0; k < 11; ++k) {
                    const std::uint32_t s = stats[t][b][c][k];
                    const std::uint64_t ones = s & 0xFFFF, total = s >> 16;
                    // The counters hold totals and ones, so zeros are the difference.
                    const std::uint64_t zeros = total > ones ? total - ones : 0;
                    const std::uint8_t old = tables::default_coeff_probs[t][b][c][k];
                    const std::uint8_t up = tables::coeff_update_probs[t][b][c][k];
                    // Estimates the chance of a 0 bit: 1 one in 4 events gives 255 - 63 = 192.
                    // Testing `ones == 0` first also keeps a node with no events from dividing by
                    // zero.
                    const std::uint8_t fresh =
                        ones == 0 ? 255 : static_cast<std::uint8_t>(255 - std::min<std::uint64_t>(255, ones * 255 / total));
                    const std::uint64_t old_cost = ones * cost::bit1(old) + zeros * cost::bit0(old) + cost::bit0(up);
                    // A new value pays for its set flag plus eight literal bits at 256 cost units
                    // each. The comparison is strict, so a tie keeps the default.
                    const std::uint64_t new_cost =
                        ones * cost::bit1(fresh) + zeros * cost::bit0(fresh) + cost::bit1(up) + 8 * 256;
                    const bool update = old_cost > new_cost;
                    out.updated[t][b][c][k] = update ? 1 : 0;
                    out.probabilities[t][b][c][k] = update ? fresh : old;
                    // There are 4 * 8 * 3 * 11 = 1056 probabilities, so this fires once per call.
                    if (token && ++decided % 1024 == 0) TW_TRY_VOID(error::check_cancelled(token));
                }
    return out;
}

Result<CoefficientProbabilities> adapt_coefficients(std::span<const frame::MacroblockResult> macroblocks,
                                                    std::size_t count, std::size_t mb_w, bool method_at_least_3,
                                                    const error::WorkToken* token) {
    // An empty selection may have a zero width, because the walk then never reaches its modulo by
    // `mb_w`.
    if (mb_w == 0 && count > 0)
        return std::unexpected(error::CodecError::internal("VP8 token statistics need a macroblock row width"));
    Stats stats{};
    TW_TRY_VOID(token_walk::walk(
        macroblocks.first(std::min(count, macroblocks.size())), mb_w,
        [&](const std::array<std::int16_t, 16>& levels, int first, int type, int ctx) {
            return record_block(stats, levels, first, type, ctx, method_at_least_3);
        },
        [&](std::size_t i) -> Status {
            if (token && (i + 1) % 1024 == 0) return error::check_cancelled(token);
            return {};
        }));
    return decide(stats, token);
}

}  // namespace tarnwick::codecs::webp::encode::vp8::probability
