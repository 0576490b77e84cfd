// Progressive scans: events per block, per-scan optimised tables, then the bytes.
// See also: progressive.hpp, huffman.cpp (optimal_table), marker.cpp.

#include "codecs/jpeg/encode/progressive.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/encode/marker.hpp"

namespace tarnwick::codecs::jpeg::encode {

namespace {

// Writes a fixed script of progressive scans by walking the coefficient blocks once per scan. The
// walk turns them into a list of symbols and raw bits, which is then read twice: first to count
// symbols and build Huffman tables, then to emit codes. The list has to be complete before any
// output, because a scan's tables precede its data in the stream. DC prediction and the
// end-of-band run live only within one scan, while the checkpoint countdowns are carried from scan
// to scan. Refinement scans send just one more bit of known coefficients, so they depend on the
// script's order.
constexpr std::uint32_t MAX_EOB_RUN = 0x7FFF;
// Checked after a block has been added. A block brings at most 63 correction bits, so the buffer
// stays within 937 + 63 = 1000.
constexpr std::size_t MAX_BUFFERED_BITS = 937;

unsigned significant_bits(std::uint32_t v) noexcept { return static_cast<unsigned>(std::bit_width(v)); }

void symbol(ProgressiveEvents& events, std::uint8_t table, std::uint32_t s) {
    events.push_back({true, table, 0, s});
}
// The value is stored whole. Negative amplitudes arrive in ones' complement form with high bits
// set, so only the low `count` bits carry meaning.
void bits(ProgressiveEvents& events, std::uint32_t value, unsigned count) {
    events.push_back({false, 0, static_cast<std::uint8_t>(count), value});
}

// Checkpoints of one encode: countdowns of 1024 blocks, coefficient positions, events and output
// bytes, carried across scans, besides the checkpoints at each scan's ends and block rows.
struct Checkpoints {
    const error::WorkToken* token = nullptr;
    std::uint64_t blocks = 1024;
    std::uint64_t positions = 1024;
    std::uint64_t events = 1024;
    std::uint64_t bytes = 1024;

    Status point() const { return error::check_cancelled(token); }
    // `count` units against a countdown: one checkpoint each time it reaches 0.
    Status count_down(std::uint64_t& left, std::uint64_t count) const {
        if (token == nullptr) return {};
        // `left` stays in 1..1024 between calls, so the loop terminates. With left = 100 and count
        // = 1200 it passes two checkpoints (after 100 and after 1124 units) and leaves 1024 - 76 =
        // 948.
        for (; count >= left; left = 1024) {
            count -= left;
            TW_TRY_VOID(point());
        }
        left -= count;
        return {};
    }
    Status row_start() const { return token ? point() : Status{}; }
    Status block() { return count_down(blocks, 1); }
    Status examined(std::uint64_t n) { return count_down(positions, n); }
    Status event() { return count_down(events, 1); }
    Status written(std::uint64_t n) { return count_down(bytes, n); }
};

Status scan_events(ProgressiveEvents& events, std::span<const CompData> comps, const ProgressiveScan& scan,
                   Checkpoints& cp) {
    // An AC scan covers one component, so only the first entry of scan.components is read.
    if (scan.ss > 0) {
        const CompData& c = comps[scan.components[0]];
        // At least 1, so that the row test below never divides by zero.
        const std::size_t row = std::max<std::size_t>(c.blocks_per_row, 1);
        const std::uint64_t positions = scan.se >= scan.ss ? std::uint64_t{scan.se} - scan.ss + 1 : 0;
        AcScanState state;
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            if (i % row == 0) TW_TRY_VOID(cp.row_start());
            if (scan.ah == 0) ac_first_events(events, scan, c.ac_table, c.blocks[i], state);
            else ac_refine_events(events, scan, c.ac_table, c.blocks[i], state);
            TW_TRY_VOID(cp.examined(positions));
            TW_TRY_VOID(cp.block());
        }
        // The run may span blocks and block rows, so whatever is still pending must be written
        // before the scan ends.
        flush_progressive_eob(events, c.ac_table, state);
        return {};
    }
    // One predictor per scan slot, starting from 0 in each scan.
    std::array<std::int32_t, 4> predictors{};
    // A single-component DC scan is not interleaved: blocks go in plain row order, whatever the
    // sampling factors, and no padding blocks are added.
    if (scan.components.size() == 1) {
        const CompData& c = comps[scan.components[0]];
        const std::size_t row = std::max<std::size_t>(c.blocks_per_row, 1);
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            if (i % row == 0) TW_TRY_VOID(cp.row_start());
            dc_progressive_events(events, scan, predictors[0], c.dc_table, c.blocks[i][0]);
            TW_TRY_VOID(cp.block());
        }
        return {};
    }
    std::uint8_t h_max = 1, v_max = 1;
    for (const CompData& c : comps) {
        h_max = std::max(h_max, c.h_factor);
        v_max = std::max(v_max, c.v_factor);
    }
    // Rounded up, so a partly filled MCU is still coded: 5 blocks per row with h_max = 2 give 3
    // MCUs. The count comes from component 0, which must therefore have the largest factors.
    const std::size_t mcu_cols = (comps[0].blocks_per_row + h_max - 1) / h_max;
    const std::size_t mcu_rows = (comps[0].block_rows + v_max - 1) / v_max;
    for (std::size_t my = 0; my < mcu_rows; ++my) {
        TW_TRY_VOID(cp.row_start());
        for (std::size_t mx = 0; mx < mcu_cols; ++mx)
            for (std::size_t slot = 0; slot < scan.components.size() && slot < 4; ++slot) {
                const CompData& c = comps[scan.components[slot]];
                for (std::size_t y = 0; y < c.v_factor; ++y)
                    for (std::size_t x = 0; x < c.h_factor; ++x) {
                        const std::size_t row = my * c.v_factor + y, col = mx * c.h_factor + x;
                        if (row < c.block_rows && col < c.blocks_per_row) {
                            dc_progressive_events(events, scan, predictors[slot], c.dc_table,
                                                  c.blocks[row * c.blocks_per_row + col][0]);
                        } else if (scan.ah == 0) {
                            symbol(events, c.dc_table, 0);  // difference 0, predictor kept
                        } else {
                            // Decoders discard this bit; write the one the reference encoder
                            // writes: its padding blocks repeat the DC of the last real block
                            // of their row, and padding rows that of the MCU's last column.
                            const std::size_t src_col = row < c.block_rows ? col : mx * c.h_factor + c.h_factor - 1;
                            const std::int32_t dc =
                                c.blocks[std::min(row, c.block_rows - 1) * c.blocks_per_row +
                                         std::min(src_col, c.blocks_per_row - 1)][0];
                            bits(events, static_cast<std::uint32_t>(dc >> (scan.al & 31)) & 1u, 1);
                        }
                        TW_TRY_VOID(cp.block());
                    }
            }
    }
    return {};
}

// Two passes over one event list. The second pass may dereference tables[] unchecked because any
// table named by a symbol event was counted in the first, with the same masks.
Status write_scan(Bytes& out, std::span<const CompData> comps, const ProgressiveScan& scan, Checkpoints& cp) {
    TW_TRY_VOID(error::check_cancelled(cp.token));
    ProgressiveEvents events;
    TW_TRY_VOID(scan_events(events, comps, scan, cp));
    std::array<std::array<std::uint64_t, 256>, 4> counts{};
    for (const ProgressiveEvent& e : events) {
        if (e.symbol) ++counts[e.table & 3][e.value & 0xFF];
        TW_TRY_VOID(cp.event());
    }
    std::array<std::optional<huffman::OptimalTable>, 4> tables;
    const bool dc = scan.ss == 0;
    for (std::uint8_t id = 0; id < 4; ++id) {
        // An unused table id gets no DHT segment. A DC refinement scan consists of raw bits alone
        // and so writes none.
        if (std::all_of(counts[id].begin(), counts[id].end(), [](std::uint64_t n) { return n == 0; })) continue;
        tables[id] = huffman::optimal_table(counts[id]);
        marker::write_dht(out, dc ? 0 : 1, id, tables[id]->bits, tables[id]->values);
    }
    std::vector<marker::ScanComponent> selectors;
    for (std::uint8_t index : scan.components) {
        const CompData& c = comps[index];
        // A selector names a table only where the scan uses one: DC refinement and AC scans leave
        // the DC selector at 0, and DC scans leave the AC selector at 0.
        selectors.push_back({c.component_id, static_cast<std::uint8_t>(dc && scan.ah == 0 ? c.dc_table : 0),
                             static_cast<std::uint8_t>(dc ? 0 : c.ac_table)});
    }
    marker::write_sos(out, selectors, scan.ss, scan.se, scan.ah, scan.al);
    RawScanWriter writer(out);
    // Taken after the headers, so only entropy-coded bytes run down the byte countdown.
    std::size_t seen = out.size();
    for (const ProgressiveEvent& e : events) {
        if (e.symbol) {
            const huffman::DerivedHuffmanTable& t = tables[e.table & 3]->table;
            writer.put_bits(t.code[e.value & 0xFF], t.length[e.value & 0xFF]);
        } else {
            writer.put_bits(e.value, e.count);
        }
        // Bits gather in the writer, so many events add no byte; the size is compared to count
        // only real growth.
        if (cp.token != nullptr && out.size() != seen) {
            TW_TRY_VOID(cp.written(out.size() - seen));
            seen = out.size();
        }
    }
    writer.finish();
    TW_TRY_VOID(cp.written(out.size() - seen));
    return error::check_cancelled(cp.token);
}

}  // namespace

// Each entry is components, first and last zigzag position, previous bit position (0 for a first
// pass) and current bit position. A refinement's previous position equals the current one of the
// pass before it over the same coefficients, so entries cannot be reordered freely. Three
// components give ten scans; any other count gives six, over component 0 alone.
std::vector<ProgressiveScan> default_progression_script(std::uint8_t component_count) {
    if (component_count == 3)
        return {{{0, 1, 2}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2},  {{2}, 1, 63, 0, 1}, {{1}, 1, 63, 0, 1},
                {{0}, 6, 63, 0, 2},      {{0}, 1, 63, 2, 1}, {{0, 1, 2}, 0, 0, 1, 0}, {{2}, 1, 63, 1, 0},
                {{1}, 1, 63, 1, 0},      {{0}, 1, 63, 1, 0}};
    return {{{0}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2}, {{0}, 6, 63, 0, 2},
            {{0}, 1, 63, 2, 1}, {{0}, 0, 0, 1, 0}, {{0}, 1, 63, 1, 0}};
}

// The DC is shifted arithmetically, rounding down, so later refinement bits complete it in two's
// complement. For dc = -5, al = 1, predictor 0: value and difference are -3, the size is 2 and the
// bits are the low two of -4, 00. The refinement at al = 0 then sends 1, and -3 * 2 + 1 = -5.
void dc_progressive_events(ProgressiveEvents& events, const ProgressiveScan& scan, std::int32_t& predictor,
                           std::uint8_t dc_table, std::int32_t dc) {
    const unsigned al = scan.al & 31u;
    if (scan.ah != 0) {
        bits(events, static_cast<std::uint32_t>(dc >> al) & 1u, 1);
        return;
    }
    const std::int32_t value = dc >> al;
    const std::int64_t wide = std::int64_t{value} - predictor;
    const auto diff = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        wide, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    predictor = value;
    if (diff == 0) {
        symbol(events, dc_table, 0);
        return;
    }
    const std::uint32_t magnitude = diff < 0 ? 0u - static_cast<std::uint32_t>(diff) : static_cast<std::uint32_t>(diff);
    const unsigned s = significant_bits(magnitude);
    symbol(events, dc_table, s);
    bits(events, static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), s);
}

// A run of 5 has n = 2: symbol 0x20, then 5 - 4 = 1 in two bits. A run of 1 is symbol 0 with no
// extra bits. The run's correction bits must follow its length. `be` is filled only together with
// a run increment, so a zero run means there are none to write.
void flush_progressive_eob(ProgressiveEvents& events, std::uint8_t ac_table, AcScanState& state) {
    if (state.eob_run == 0) return;
    const unsigned n = significant_bits(state.eob_run) - 1;
    symbol(events, ac_table, n << 4);
    if (n > 0) bits(events, state.eob_run & ((1u << n) - 1), n);
    state.eob_run = 0;
    for (std::uint8_t b : state.be) bits(events, b, 1);
    state.be.clear();
}

void ac_first_events(ProgressiveEvents& events, const ProgressiveScan& scan, std::uint8_t ac_table,
                     const Block& block, AcScanState& state) {
    const unsigned al = scan.al & 31u;
    std::uint32_t run = 0;
    for (unsigned k = scan.ss; k <= scan.se && k < 64; ++k) {
        const std::int32_t c = block[ZIGZAG[k]];
        // The magnitude is shifted, so AC values round towards zero, unlike DC: -5 at al = 1
        // becomes magnitude 2.
        const std::uint32_t m = static_cast<std::uint32_t>(c < 0 ? -c : c) >> al;
        if (m == 0) {
            ++run;
            continue;
        }
        // The pending run covers earlier blocks, so it has to precede this block's first symbol.
        if (state.eob_run != 0) flush_progressive_eob(events, ac_table, state);
        for (; run >= 16; run -= 16) symbol(events, ac_table, 0xF0);
        const unsigned s = significant_bits(m);
        // After 18 zeros and a magnitude of 2, one 0xF0 takes 16 zeros and the symbol is 2 * 16 +
        // 2 = 0x22. A negative value sends ~2, low two bits 01.
        symbol(events, ac_table, run * 16 + s);
        bits(events, c > 0 ? m : ~m, s);
        run = 0;
    }
    // A block whose last position in the band is non-zero needs no end-of-band and does not join
    // the run. Flushing at 32767 keeps n at 14 or less.
    if (run > 0 && ++state.eob_run == MAX_EOB_RUN) flush_progressive_eob(events, ac_table, state);
}

// A shifted magnitude of 1 is newly non-zero and gets a symbol; above 1 it was sent before and
// gets only a correction bit. Correction bits wait in `br` until the symbol whose zero run passes
// over them. Magnitudes 0, 0, 3, then 1 from a negative coefficient give symbol 0x21, sign bit 0,
// correction bit 1.
void ac_refine_events(ProgressiveEvents& events, const ProgressiveScan& scan, std::uint8_t ac_table,
                      const Block& block, AcScanState& state) {
    const unsigned al = scan.al & 31u;
    const unsigned ss = scan.ss, se = std::min<unsigned>(scan.se, 63);
    std::array<std::uint32_t, 64> m{};
    int eob = -1;
    for (unsigned k = ss; k <= se; ++k) {
        const std::int32_t c = block[ZIGZAG[k]];
        m[k] = static_cast<std::uint32_t>(c < 0 ? -c : c) >> al;
        // Ends at the last newly non-zero position. Beyond it no 0xF0 is needed, as the
        // end-of-band covers the remaining zeros.
        if (m[k] == 1) eob = static_cast<int>(k);
    }
    std::uint32_t run = 0;
    std::array<std::uint8_t, 64> br{};
    std::size_t br_count = 0;
    for (unsigned k = ss; k <= se; ++k) {
        if (m[k] == 0) {
            ++run;
            continue;
        }
        // Tested before this coefficient's own correction bit is buffered, so the bits in `br` all
        // belong to positions ahead of the sixteenth zero and go out with the first 0xF0.
        while (run > 15 && static_cast<int>(k) <= eob) {
            flush_progressive_eob(events, ac_table, state);
            symbol(events, ac_table, 0xF0);
            run -= 16;
            for (std::size_t i = 0; i < br_count; ++i) bits(events, br[i], 1);
            br_count = 0;
        }
        if (m[k] > 1) {
            br[br_count++] = static_cast<std::uint8_t>(m[k] & 1);
            continue;
        }
        flush_progressive_eob(events, ac_table, state);
        symbol(events, ac_table, run * 16 + 1);
        bits(events, block[ZIGZAG[k]] > 0 ? 1u : 0u, 1);
        for (std::size_t i = 0; i < br_count; ++i) bits(events, br[i], 1);
        br_count = 0;
        run = 0;
    }
    // Leftover correction bits need an end-of-band even without trailing zeros, since no later
    // symbol of this block would carry them. They queue behind those of earlier blocks in the run.
    if (run > 0 || br_count > 0) {
        ++state.eob_run;
        state.be.insert(state.be.end(), br.begin(), br.begin() + static_cast<std::ptrdiff_t>(br_count));
        if (state.eob_run == MAX_EOB_RUN || state.be.size() > MAX_BUFFERED_BITS)
            flush_progressive_eob(events, ac_table, state);
    }
}

// `components` must hold the indices the script names, three when component_count is 3. On a
// failed checkpoint the bytes already appended stay in `out`.
Status encode_progressive_scans_exact(Bytes& out, std::span<const CompData> components, std::uint8_t component_count,
                                      const error::WorkToken* token) {
    Checkpoints cp{token};
    for (const ProgressiveScan& scan : default_progression_script(component_count))
        TW_TRY_VOID(write_scan(out, components, scan, cp));
    return {};
}

void encode_progressive_without_token(Bytes& out, std::span<const CompData> components, std::uint8_t component_count) {
    (void)encode_progressive_scans_exact(out, components, component_count, nullptr);
}

}  // namespace tarnwick::codecs::jpeg::encode
