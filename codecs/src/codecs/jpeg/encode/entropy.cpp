// The general baseline entropy coder: one interleaved scan over the coefficient blocks of every
// component, with restart markers and, in the token form, byte and MCU checkpoints.
// See also: huffman.hpp (tables, BitWriter), mod.cpp (the blocks it reads).

#include <bit>
#include <cstdlib>
#include <limits>

#include "codecs/jpeg/encode/entropy.hpp"
#include "codecs/jpeg/encode/mod.hpp"

namespace tarnwick::codecs::jpeg::encode {

namespace {

using huffman::BitWriter;
using huffman::DerivedHuffmanTable;

// Magnitude category and value bits (T.81 F.1.2.1: negative values as value - 1).
inline void put_coded(BitWriter& w, const DerivedHuffmanTable& t, unsigned symbol_run, std::int32_t v) {
    // Negation cannot overflow here: the callers pass AC values read from 16-bit storage or the
    // difference of two DC values.
    const auto mag = static_cast<std::uint32_t>(v < 0 ? -v : v);
    const auto s = static_cast<unsigned>(std::bit_width(mag));
    const unsigned symbol = symbol_run | s;
    // The mask keeps the low s bits. For v = 5, s is 3 and the bits are 101; for v = -5, v - 1 =
    // -6 ends in 010. For v = 0, s is 0, the mask is empty and the Huffman code goes out alone.
    const std::uint64_t bits = static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((std::uint32_t{1} << s) - 1);
    w.put_bits((std::uint64_t{t.code[symbol]} << s) | bits, t.length[symbol] + s);
}

// Leaves this block's DC in `pred`, so blocks must arrive in scan order with one predictor per
// component.
inline void code_block(BitWriter& w, const Block& b, std::int32_t& pred, const DerivedHuffmanTable& dc,
                       const DerivedHuffmanTable& ac) {
    const std::int32_t diff = std::int32_t{b[0]} - pred;
    pred = b[0];
    put_coded(w, dc, 0, diff);
    std::array<std::int16_t, 64> zz;
    // Position 0 is the DC coefficient, so a nonzero value at position 1 gives a run of 0.
    unsigned last = 0;
    // Bit k of the mask marks a nonzero coefficient at zigzag position k, and each pass clears the
    // lowest set bit, so zeros cost no iterations. With nonzeros at 3 and 20, the runs are 2 and
    // then 16; the latter becomes one 0xF0 code followed by a run of 0.
    for (std::uint64_t nonzero = detail::zigzag_nonzero(b.data(), 1, zz); nonzero != 0; nonzero &= nonzero - 1) {
        const auto k = static_cast<unsigned>(std::countr_zero(nonzero));
        unsigned run = k - last - 1;
        last = k;
        // The run has only four bits in the symbol, so every sixteen zeros ahead of a coefficient
        // take a 0xF0 code of their own.
        for (; run >= 16; run -= 16) w.put_bits(ac.code[0xF0], ac.length[0xF0]);
        put_coded(w, ac, run << 4, zz[k]);
    }
    // End of block is implied when position 63 was coded. A block with no AC values still has
    // `last` at 0 and gets the code.
    if (last != 63) w.put_bits(ac.code[0x00], ac.length[0x00]);
}

// A block position outside its component's grid: difference 0 and EOB, predictor kept.
inline void code_dummy_block(BitWriter& w, const DerivedHuffmanTable& dc, const DerivedHuffmanTable& ac) {
    // Category 0 carries no value bits, so the two codes can be joined into a single put.
    w.put_bits((std::uint64_t{dc.code[0]} << ac.length[0]) | ac.code[0], dc.length[0] + ac.length[0]);
}

// The token form's countdowns; the tokenless form compiles them away.
template <bool WithToken>
struct Checks {
    // Must point to a checkpoint in the token form, which dereferences it without a test.
    ScanCheckpoint* cp = nullptr;
    std::size_t base = 0;  // output length at the start or after the last restart marker

    [[nodiscard]] Status point() {
        if constexpr (WithToken) return error::check_cancelled(cp->token);
        return {};
    }
    // Charges the output grown since the previous call against a 1024-byte countdown kept in the
    // checkpoint. With 100 bytes left and 1200 fresh, one check runs for the first 100, another
    // for the next 1024, and the remaining 76 leave the countdown at 948.
    [[nodiscard]] Status bytes(const Bytes& out) {
        if constexpr (WithToken) {
            const std::uint64_t produced = out.size() > base ? out.size() - base : 0;
            std::uint64_t fresh = produced > cp->bytes_seen ? produced - cp->bytes_seen : 0;
            cp->bytes_seen = produced;
            if (fresh < cp->bytes_until_check) {
                cp->bytes_until_check -= fresh;
                return {};
            }
            TW_TRY_VOID(point());
            fresh -= cp->bytes_until_check;
            for (; fresh >= 1024; fresh -= 1024) TW_TRY_VOID(point());
            cp->bytes_until_check = 1024 - fresh;
        }
        return {};
    }
    // From 1024, the first 1023 calls only count down and the next one checks the token and
    // refills the counter.
    [[nodiscard]] Status mcu() {
        if constexpr (WithToken) {
            if (cp->mcus_until_check >= 2) {
                --cp->mcus_until_check;
                return {};
            }
            cp->mcus_until_check = 1024;
            return point();
        }
        return {};
    }
    // `bytes_seen` is relative to `base`, so both move together, which leaves the marker's two
    // bytes uncharged. The countdown to the next check carries on across the restart.
    void restarted(const Bytes& out) {
        if constexpr (WithToken) {
            base = out.size();
            cp->bytes_seen = 0;
        }
    }
};

// `checks` is a copy, but its countdowns live in the caller's checkpoint and so outlast the scan.
template <bool WithToken>
Status code_scan(BitWriter& w, std::span<const CompData> comps, std::uint8_t h_max, std::uint8_t v_max,
                 const ScanTables& tables, std::uint16_t restart_interval, Checks<WithToken> checks) {
    if (comps.empty()) return {};
    // The grid is taken from component 0 alone, which must therefore be the one with the largest
    // sampling factors; both maxima must be nonzero. Five blocks across with h_max 2 give 3 MCUs,
    // the last padded with dummy blocks.
    const std::size_t mcu_cols = (comps[0].blocks_per_row + h_max - 1) / h_max;
    const std::size_t mcu_rows = (comps[0].block_rows + v_max - 1) / v_max;
    std::array<std::int32_t, 4> pred{};
    unsigned countdown = restart_interval;
    unsigned restart_number = 0;
    for (std::size_t my = 0; my < mcu_rows; ++my) {
        TW_TRY_VOID(checks.point());
        for (std::size_t mx = 0; mx < mcu_cols; ++mx) {
            // Tested before an MCU rather than after one, so no restart marker follows the final
            // MCU even when the interval divides the count exactly.
            if (restart_interval != 0 && countdown == 0) {
                // The marker must start on a byte boundary and is inserted directly into the
                // output, so pending bits have to go out first.
                w.flush();
                // Has to precede `restarted`, which zeroes the count and would drop these bytes
                // from the countdown.
                TW_TRY_VOID(checks.bytes(w.output()));
                w.output().insert(w.output().end(), {0xFF, static_cast<std::uint8_t>(0xD0 + restart_number)});
                checks.restarted(w.output());
                restart_number = (restart_number + 1) % 8;
                // A decoder resets its DC predictions at each restart marker, so the next
                // differences must be taken from zero.
                pred = {};
                countdown = restart_interval;
            }
            for (std::size_t c = 0; c < comps.size() && c < 4; ++c) {
                const CompData& comp = comps[c];
                const DerivedHuffmanTable& dc = *tables.dc[comp.dc_table & 1];
                const DerivedHuffmanTable& ac = *tables.ac[comp.ac_table & 1];
                for (std::size_t by = 0; by < comp.v_factor; ++by) {
                    const std::size_t row = my * comp.v_factor + by;
                    for (std::size_t bx = 0; bx < comp.h_factor; ++bx) {
                        const std::size_t col = mx * comp.h_factor + bx;
                        if (col < comp.blocks_per_row && row < comp.block_rows) {
                            code_block(w, comp.blocks[row * comp.blocks_per_row + col], pred[c], dc, ac);
                        } else {
                            code_dummy_block(w, dc, ac);
                        }
                    }
                }
            }
            if (countdown != 0) --countdown;
            TW_TRY_VOID(checks.bytes(w.output()));
            TW_TRY_VOID(checks.mcu());
        }
    }
    w.flush();
    TW_TRY_VOID(checks.bytes(w.output()));
    return {};
}

}  // namespace

// Counts the symbols `code_scan` would write for the same blocks and interval, so the MCU walk,
// restart resets and dummy blocks must stay in step with it. Counts 0 and 1 are the DC tables, 2
// and 3 the AC tables.
Result<BaselineFrequencies> baseline_frequencies(std::span<const CompData> components, std::uint8_t h_max,
                                                 std::uint8_t v_max, std::uint16_t restart_interval,
                                                 const error::WorkToken* token) {
    BaselineFrequencies f;
    if (components.empty() || h_max == 0 || v_max == 0) return f;
    // Saturates rather than wrapping to zero.
    const auto bump = [](std::uint64_t& c) {
        if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
    };
    const std::size_t mcu_cols = (components[0].blocks_per_row + h_max - 1) / h_max;
    const std::size_t mcu_rows = (components[0].block_rows + v_max - 1) / v_max;
    std::array<std::int32_t, 4> pred{};
    unsigned countdown = restart_interval;
    std::uint32_t positions_left = 1024;
    for (std::size_t my = 0; my < mcu_rows; ++my) {
        TW_TRY_VOID(error::check_cancelled(token));
        for (std::size_t mx = 0; mx < mcu_cols; ++mx) {
            // No marker is counted, but the predictor reset changes the next DC differences and
            // hence their categories.
            if (restart_interval != 0 && countdown == 0) {
                pred = {};
                countdown = restart_interval;
            }
            for (std::size_t c = 0; c < components.size() && c < 4; ++c) {
                const CompData& comp = components[c];
                auto& dc = f.counts[comp.dc_table & 1];
                auto& ac = f.counts[2 + (comp.ac_table & 1)];
                for (std::size_t by = 0; by < comp.v_factor; ++by) {
                    const std::size_t row = my * comp.v_factor + by;
                    for (std::size_t bx = 0; bx < comp.h_factor; ++bx) {
                        const std::size_t col = mx * comp.h_factor + bx;
                        if (col >= comp.blocks_per_row || row >= comp.block_rows) {
                            bump(dc[0]);
                            bump(ac[0x00]);
                            continue;
                        }
                        const Block& b = comp.blocks[row * comp.blocks_per_row + col];
                        const std::int32_t diff = std::int32_t{b[0]} - pred[c];
                        pred[c] = b[0];
                        bump(dc[std::bit_width(static_cast<std::uint32_t>(diff < 0 ? -diff : diff))]);
                        unsigned run = 0;
                        for (std::size_t k = 1; k < 64; ++k) {
                            const std::int32_t v = b[ZIGZAG[k]];
                            if (v == 0) {
                                ++run;
                            } else {
                                for (; run >= 16; run -= 16) bump(ac[0xF0]);
                                const auto s = static_cast<unsigned>(std::bit_width(static_cast<std::uint32_t>(v < 0 ? -v : v)));
                                // Baseline AC values have at most 10 magnitude bits: 1023 passes,
                                // 1024 fails. The limit also keeps the size out of the run's half
                                // of the symbol.
                                if (s > 10) {
                                    return std::unexpected(error::CodecError::malformed("invalid JPEG AC run-length symbol"));
                                }
                                bump(ac[run * 16 + s]);
                                run = 0;
                            }
                            // Counts AC positions, 63 per real block, so the token is polled about
                            // every 16 blocks; dummy blocks skip this.
                            if (token != nullptr && --positions_left == 0) {
                                positions_left = 1024;
                                TW_TRY_VOID(error::check_cancelled(token));
                            }
                        }
                        // A run left over means trailing zeros, the same case as `last != 63` in
                        // `code_block`. Long trailing runs add no 0xF0, since those are counted
                        // only ahead of a nonzero value.
                        if (run > 0) bump(ac[0x00]);
                    }
                }
            }
            if (countdown != 0) --countdown;
        }
    }
    return f;
}

// Appends the scan to the bytes already in `out`. On failure `out` is left empty, so the caller
// loses the earlier bytes too.
Status encode_baseline_entropy(Bytes& out, std::span<const CompData> components, std::uint8_t h_max,
                               std::uint8_t v_max, const ScanTables& tables, std::uint16_t restart_interval,
                               ScanCheckpoint& checkpoint) {
    // Read before the move, so that bytes already present are not charged to the checkpoint.
    const std::size_t base = out.size();
    BitWriter w(std::move(out));
    out = Bytes();
    Checks<true> checks{&checkpoint, base};
    if (auto s = code_scan<true>(w, components, h_max, v_max, tables, restart_interval, checks); !s) {
        return s;  // the writer and every byte it held are released here
    }
    out = std::move(w).into_output();
    return {};
}

// Nothing can fail in this form, because every check compiles to success; that is why the status
// is discarded.
void encode_baseline_without_token(Bytes& out, std::span<const CompData> components, std::uint8_t h_max,
                                   std::uint8_t v_max, const ScanTables& tables, std::uint16_t restart_interval) {
    BitWriter w(std::move(out));
    out = Bytes();
    (void)code_scan<false>(w, components, h_max, v_max, tables, restart_interval, Checks<false>{});
    out = std::move(w).into_output();
}

}  // namespace tarnwick::codecs::jpeg::encode
