#pragma once
// The progressive scan writer: the fixed progression script, every scan turned into symbol and
// bit events (DC first and refinement, AC first with end-of-band runs, AC refinement with
// buffered correction bits), then the scan's own optimised tables, its DHT, SOS and data.
// See also: mod.hpp (CompData), huffman.hpp (optimal_table), marker.hpp, encode_entry.cpp.

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/jpeg/encode/mod.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::jpeg::encode {

struct ProgressiveScan {
    std::vector<std::uint8_t> components;  // positions in the component records
    std::uint8_t ss = 0, se = 0, ah = 0, al = 0;
};

// Three components: the ten-scan YCbCr script; otherwise the six-scan single-component script.
[[nodiscard]] std::vector<ProgressiveScan> default_progression_script(std::uint8_t component_count);

struct ProgressiveEvent {
    bool symbol = false;
    std::uint8_t table = 0;   // symbol events: table id 0..3
    std::uint8_t count = 0;   // bit events: 1..16
    std::uint32_t value = 0;  // the symbol, or the bits (low `count` bits)
};
using ProgressiveEvents = std::vector<ProgressiveEvent>;

// The AC scan state of one scan: the pending end-of-band run and the buffered correction bits.
struct AcScanState {
    std::uint32_t eob_run = 0;
    std::vector<std::uint8_t> be;
};

// One block's events in the four scan kinds; `predictor` is the scan slot's DC predictor.
void dc_progressive_events(ProgressiveEvents& events, const ProgressiveScan& scan, std::int32_t& predictor,
                           std::uint8_t dc_table, std::int32_t dc);
void ac_first_events(ProgressiveEvents& events, const ProgressiveScan& scan, std::uint8_t ac_table,
                     const Block& block, AcScanState& state);
void ac_refine_events(ProgressiveEvents& events, const ProgressiveScan& scan, std::uint8_t ac_table,
                      const Block& block, AcScanState& state);
// Writes the pending run and the buffered bits, and clears both.
void flush_progressive_eob(ProgressiveEvents& events, std::uint8_t ac_table, AcScanState& state);

// Appends every scan of the script (after SOF2); a failed checkpoint returns its error.
[[nodiscard]] Status encode_progressive_scans_exact(Bytes& out, std::span<const CompData> components,
                                                    std::uint8_t component_count, const error::WorkToken* token);
void encode_progressive_without_token(Bytes& out, std::span<const CompData> components,
                                      std::uint8_t component_count);

}  // namespace tarnwick::codecs::jpeg::encode
