// The token partition writer. See also: residual.hpp.

#include "codecs/webp/encode/vp8/residual.hpp"

#include <cstdlib>

#include "codecs/webp/encode/vp8/token_walk.hpp"

namespace tarnwick::codecs::webp::encode::vp8::residual {

namespace {

namespace tables = native::vp8;

// Writes a frame's quantised levels as the token partition. `encode_coefficients` runs the shared
// walk over the macroblocks, and `write_block` turns each block into tree decisions, extra bits
// and signs in a single writer. The contexts come from the flags `write_block` returns, and its
// running position count paces the cancellation checks between macroblocks. `put_extra_bits` sends
// a level's offset within its range, highest bit first, with one probability per bit.
template <std::size_t N>
void put_extra_bits(bool_enc::PartitionWriter& w, int value, const std::array<std::uint8_t, N>& probs) {
    for (std::size_t i = 0; i < N; ++i) w.put(((value >> (N - 1 - i)) & 1) != 0, probs[i]);
}

}  // namespace

int write_block(bool_enc::PartitionWriter& w, const std::array<std::int16_t, 16>& levels, int first, int type,
                int ctx, const cost::CoeffProbs& probs, std::uint64_t& positions) {
    const auto& by_band = probs[static_cast<std::size_t>(type)];
    // Finds the last non-zero level. If there is none from `first` on, the block is a single
    // end-of-block flag.
    int last = 15;
    while (last >= first && levels[static_cast<std::size_t>(last)] == 0) --last;
    const std::uint8_t* p = by_band[tables::coeff_bands[static_cast<std::size_t>(first)]][static_cast<std::size_t>(ctx)].data();
    if (last < first) {
        w.put(false, p[0]);
        ++positions;
        return 0;
    }
    w.put(true, p[0]);
    for (int n = first;; ++n) {
        ++positions;
        const int level = levels[static_cast<std::size_t>(n)];
        // After a zero the next token carries no end-of-block flag, so only the context changes.
        // `n + 1` stays within the block because a non-zero level still lies ahead.
        if (level == 0) {
            w.put(false, p[1]);
            p = by_band[tables::coeff_bands[static_cast<std::size_t>(n + 1)]][0].data();
            continue;
        }
        w.put(true, p[1]);
        const int v = std::abs(level);
        if (v == 1) {
            w.put(false, p[2]);
        } else {
            w.put(true, p[2]);
            if (v <= 4) {
                w.put(false, p[3]);
                w.put(v != 2, p[4]);
                if (v != 2) w.put(v == 4, p[5]);
            } else if (v <= 10) {
                w.put(true, p[3]);
                w.put(false, p[6]);
                // 5 and 6 share one extra bit. 7 to 10 take two: 7 is 00, 8 is 01, 9 is 10 and 10
                // is 11.
                w.put(v > 6, p[7]);
                if (v <= 6) {
                    w.put(v == 6, tables::Pcat1[0]);
                } else {
                    w.put(v >= 9, tables::Pcat2[0]);
                    w.put(v % 2 == 0, tables::Pcat2[1]);
                }
            } else {
                w.put(true, p[3]);
                w.put(true, p[6]);
                if (v <= 18) {
                    w.put(false, p[8]);
                    w.put(false, p[9]);
                    // The range 11 to 18 has eight values; 15 has offset 4 and goes out as 100.
                    put_extra_bits(w, v - 11, tables::Pcat3);
                } else if (v <= 34) {
                    w.put(false, p[8]);
                    w.put(true, p[9]);
                    put_extra_bits(w, v - 19, tables::Pcat4);
                } else if (v <= 66) {
                    w.put(true, p[8]);
                    w.put(false, p[10]);
                    put_extra_bits(w, v - 35, tables::Pcat5);
                } else {
                    w.put(true, p[8]);
                    w.put(true, p[10]);
                    // The largest permitted magnitude, 2047, leaves an offset of 1980, which fits
                    // eleven bits.
                    put_extra_bits(w, v - 67, tables::Pcat6);
                }
            }
        }
        // Probability 128 prices both signs equally.
        w.put(level < 0, 128);
        // The last position needs no flag to say that the block ends.
        if (n == 15) return 1;
        p = by_band[tables::coeff_bands[static_cast<std::size_t>(n + 1)]][v == 1 ? 1 : 2].data();
        // Tells whether more tokens follow, with the context of the level just written: 1 for
        // magnitude 1, otherwise 2.
        w.put(n < last, p[0]);
        if (n == last) return 1;
    }
}

Result<bool_enc::Bytes> encode_coefficients(std::span<const frame::MacroblockResult> macroblocks, std::size_t mb_w,
                                            const cost::CoeffProbs& probs, const error::WorkToken* token) {
    if (mb_w == 0 && !macroblocks.empty())
        return std::unexpected(error::CodecError::internal("VP8 token partition needs a macroblock row width"));
    bool_enc::PartitionWriter w(token);
    std::uint64_t positions = 0, checked = 0;
    // Drops an incomplete last row: 10 macroblocks at width 4 leave 8.
    const std::size_t whole = mb_w == 0 ? 0 : macroblocks.size() / mb_w * mb_w;
    TW_TRY_VOID(token_walk::walk(
        macroblocks.first(whole), mb_w,
        [&](const std::array<std::int16_t, 16>& levels, int first, int type, int ctx) {
            return write_block(w, levels, first, type, ctx, probs, positions);
        },
        [&](std::size_t i) -> Status {
            if (!token) return {};
            TW_TRY_VOID(w.status());
            // Ties the checks to the work done, since a macroblock can code anything from a few
            // positions to 384. `checked` advances in fixed steps, so the remainder carries over
            // to the next macroblock.
            for (; checked + 4000 <= positions; checked += 4000) TW_TRY_VOID(error::check_cancelled(token));
            if ((i + 1) % 256 == 0) TW_TRY_VOID(error::check_cancelled(token));
            return {};
        }));
    return std::move(w).finish();
}

}  // namespace tarnwick::codecs::webp::encode::vp8::residual
