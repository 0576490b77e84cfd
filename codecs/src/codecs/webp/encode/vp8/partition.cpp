// The first partition writer. See also: partition.hpp.

#include "codecs/webp/encode/vp8/partition.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include "codecs/webp/encode/vp8/quant.hpp"

namespace tarnwick::codecs::webp::encode::vp8::partition {

namespace {

namespace tables = native::vp8;

Status checkpoint_every(const error::WorkToken* token, std::size_t done, std::size_t period) {
    if (token && done % period == 0) return error::check_cancelled(token);
    return {};
}

// Gives the share of a, scaled to 255 and rounded to nearest. For a = 3 and b = 1 this is (765 +
// 2) / 4 = 191. With b = 0, or with nothing counted, it is 255, which the header writer treats as
// not worth sending.
std::uint8_t get_proba(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t total = a + b;  // at most twice the macroblock count
    if (total == 0) return 255;
    return static_cast<std::uint8_t>((255 * a + total / 2) / total);
}

// This system's 4x4 mode numbering to the RFC's, which orders LD, RD, VR as 4, 5, 6.
constexpr std::array<std::size_t, 10> TO_RFC = {0, 1, 2, 3, 5, 6, 4, 7, 8, 9};

// Walks the key-frame tree for 4x4 modes, one coded bit per branch, each with its own probability
// from q. HD, number 8, takes six ones and then a zero, using q[0] to q[3] and q[6] to q[8].
void put_sub_mode(bool_enc::PartitionWriter& w, std::uint8_t u, const std::array<std::uint8_t, 9>& q) {
    enum : std::uint8_t { DC, TM, VE, HE, RD, VR, LD, VL, HD, HU };
    w.put(u != DC, q[0]);
    if (u == DC) return;
    w.put(u != TM, q[1]);
    if (u == TM) return;
    w.put(u != VE, q[2]);
    if (u == VE) return;
    // Parts HE, RD and VR (3..5) from LD, VL, HD and HU (6..9). The comparison relies on this
    // numbering, so renumbering the modes would break the tree.
    w.put(u > VR, q[3]);
    if (u <= VR) {
        w.put(u != HE, q[4]);
        if (u != HE) w.put(u != RD, q[5]);
        return;
    }
    w.put(u != LD, q[6]);
    if (u == LD) return;
    w.put(u != VL, q[7]);
    if (u != VL) w.put(u != HD, q[8]);
}

}  // namespace

// Finds per segment the largest second-order AC level among macroblocks that are otherwise empty
// and not closely reproduced, and turns it into a minimum filter strength. With y1.q[0] = 12 a
// macroblock counts only if its distortion exceeds 240.
Result<std::array<std::uint8_t, 4>> adjusted_filter_strengths(std::span<const frame::MacroblockResult> macroblocks,
                                                              const encoder::SegmentParams& params,
                                                              const error::WorkToken* token) {
    std::array<encoder::SegmentMatrices, 4> matrices;
    for (std::size_t s = 0; s < 4; ++s)
        matrices[s] = quant::libwebp_segment_matrices(params.segments[s].quant, params.dq_uv_dc, params.dq_uv_ac);
    std::array<std::uint16_t, 4> max_edge{};
    for (std::size_t i = 0; i < macroblocks.size(); ++i) {
        const frame::MacroblockResult& mb = macroblocks[i];
        const std::size_t s = mb.segment & 3;
        // Only the second-order block has coefficients: the flat areas whose block edges show.
        if (mb.luma_mode < 4 && (mb.nz & (1u << 24)) != 0 && (mb.nz & 0xFFFFu) == 0 &&
            mb.distortion > 20u * matrices[s].y1.q[0]) {
            // Index 0 is left out because the second-order DC moves the whole macroblock evenly
            // and makes no step between its blocks. Widening to int first lets even -32768 have an
            // absolute value.
            const int v = std::max({std::abs(int{mb.y2_levels[1]}), std::abs(int{mb.y2_levels[2]}),
                                    std::abs(int{mb.y2_levels[4]})});
            max_edge[s] = std::max(max_edge[s], static_cast<std::uint16_t>(v));
        }
        TW_TRY_VOID(checkpoint_every(token, i + 1, 1024));
    }
    std::array<std::uint8_t, 4> strengths{};
    for (std::size_t s = 0; s < 4; ++s) {
        // An edge level of 5 with a step of 40 gives 200 >> 3 = 25, which replaces a segment
        // strength of 18 but not one of 30. The cap of 63 is the largest value the 6-bit header
        // field holds. A segment without qualifying macroblocks has level 0 and keeps its own
        // strength.
        const std::uint32_t level = std::min<std::uint32_t>((std::uint32_t{max_edge[s]} * matrices[s].y2.q[1]) >> 3, 63);
        strengths[s] = static_cast<std::uint8_t>(std::max<std::uint32_t>(params.segments[s].filter_strength, level));
    }
    return strengths;
}

// Segment numbers are coded as two bits, so three probabilities are needed: 0 or 1 against 2 or 3,
// then the choice within each pair. Counts of 60, 20, 15 and 5 give 204, 191 and 191.
Result<std::array<std::uint8_t, 3>> segment_probabilities(std::span<const frame::MacroblockResult> macroblocks,
                                                          const error::WorkToken* token) {
    std::array<std::uint64_t, 4> p{};
    for (std::size_t i = 0; i < macroblocks.size(); ++i) {
        ++p[macroblocks[i].segment & 3];
        TW_TRY_VOID(checkpoint_every(token, i + 1, 1024));
    }
    return std::array<std::uint8_t, 3>{get_proba(p[0] + p[1], p[2] + p[3]), get_proba(p[0], p[1]),
                                       get_proba(p[2], p[3])};
}

// Visits 4 * 8 * 3 * 11 = 1056 slots in the order the decoder reads them. Each has an update flag
// coded with its fixed probability, followed by the new 8-bit value only when the flag is set.
Status write_coefficient_probabilities(bool_enc::PartitionWriter& w, const probability::CoefficientProbabilities& p) {
    std::size_t done = 0;
    for (std::size_t t = 0; t < 4; ++t)
        for (std::size_t b = 0; b < 8; ++b)
            for (std::size_t c = 0; c < 3; ++c)
                for (std::size_t k = 0; k < 11; ++k) {
                    const bool update = p.updated[t][b][c][k] != 0;
                    w.put(update, tables::coeff_update_probs[t][b][c][k]);
                    if (update) w.put_literal(p.probabilities[t][b][c][k], 8);
                    if (w.token() && ++done % 1024 == 0) {
                        // The writer's own failure is reported ahead of a cancellation.
                        TW_TRY_VOID(w.status());
                        TW_TRY_VOID(error::check_cancelled(w.token()));
                    }
                }
    return w.status();
}

// Codes the modes with neighbour contexts kept in above and left. The macroblocks must come in
// raster order with x below mb_w, since x addresses above directly and x = 0 marks the start of a
// row.
Status write_modes(bool_enc::PartitionWriter& w, std::span<const frame::MacroblockResult> macroblocks,
                   std::size_t mb_w, const std::array<std::uint8_t, 3>& segment_probs, bool segmentation_enabled) {
    if (mb_w == 0 && !macroblocks.empty())
        return std::unexpected(error::CodecError::internal("VP8 mode writer needs a macroblock row width"));
    // The 4x4 modes of the previous macroblock row's bottom blocks and of the left macroblock's
    // right column; a 16x16 mode 0..3 stands for the 4x4 mode of the same number.
    std::vector<std::uint8_t> above(4 * mb_w, 0);
    std::array<std::uint8_t, 4> left{};
    for (std::size_t i = 0; i < macroblocks.size(); ++i) {
        const frame::MacroblockResult& mb = macroblocks[i];
        if (mb.x == 0) left.fill(0);
        if (segmentation_enabled) {
            w.put(mb.segment >= 2, segment_probs[0]);
            // The second bit's probability depends on the first: segment 2 is coded as 1 with
            // segment_probs[0], then 0 with segment_probs[2].
            w.put((mb.segment & 1) != 0, mb.segment < 2 ? segment_probs[1] : segment_probs[2]);
        }
        std::uint8_t* top = above.data() + 4 * mb.x;
        w.put(mb.luma_mode != 4, tables::kf_ymode_prob[0]);
        if (mb.luma_mode != 4) {
            const std::uint8_t m = mb.luma_mode;
            // Odd modes are TM and H, even ones DC and V, which matches the two branches of the
            // tree. V, number 2, is coded as 1, 0, 1.
            w.put((m & 1) != 0, tables::kf_ymode_prob[1]);
            if (m & 1) w.put(m == 1, tables::kf_ymode_prob[3]);
            else w.put(m == 2, tables::kf_ymode_prob[2]);
            std::fill_n(top, 4, m);
            left.fill(m);
        } else {
            for (std::size_t r = 0; r < 4; ++r)
                for (std::size_t c = 0; c < 4; ++c) {
                    const std::uint8_t u = mb.sub_modes[4 * r + c];
                    // The probability table follows the RFC's order, so the contexts are
                    // translated, above first and left second. The mode itself is not, because
                    // put_sub_mode works in this system's numbering.
                    put_sub_mode(w, u, tables::kf_bmode_probs[TO_RFC[top[c]]][TO_RFC[left[r]]]);
                    // Updated at once so that the next block sees this one as its neighbour. After
                    // sixteen blocks top holds the bottom row and left the right column, ready for
                    // the next macroblocks.
                    top[c] = left[r] = u;
                }
        }
        const std::uint8_t v = mb.chroma_mode;
        // The chroma tree tests DC, then V, then H against TM, so TM, number 1, is coded as 1, 1,
        // 1.
        w.put(v != 0, tables::kf_uv_mode_prob[0]);
        if (v != 0) {
            w.put(v != 2, tables::kf_uv_mode_prob[1]);
            if (v != 2) w.put(v != 3, tables::kf_uv_mode_prob[2]);
        }
        if (w.token() && (i + 1) % 256 == 0) {
            TW_TRY_VOID(w.status());
            TW_TRY_VOID(error::check_cancelled(w.token()));
        }
    }
    return w.status();
}

Result<bool_enc::Bytes> encode_first_partition(std::span<const frame::MacroblockResult> macroblocks,
                                               std::size_t mb_w, const encoder::SegmentParams& params,
                                               const probability::CoefficientProbabilities& probs, bool adjust_filter,
                                               const error::WorkToken* token) {
    std::array<std::uint8_t, 4> strengths{};
    if (adjust_filter) {
        strengths = TW_TRY(adjusted_filter_strengths(macroblocks, params, token));
    } else {
        for (std::size_t s = 0; s < 4; ++s) strengths[s] = params.segments[s].filter_strength;
    }
    const auto segment_probs = TW_TRY(segment_probabilities(macroblocks, token));
    const bool segmentation = params.count > 1;

    bool_enc::PartitionWriter w(token);
    w.put_literal(0, 1);  // color_space
    w.put_literal(0, 1);  // clamping_type
    w.put_literal(segmentation ? 1 : 0, 1);
    if (segmentation) {
        w.put_literal(1, 1);  // update_mb_segmentation_map
        w.put_literal(1, 1);  // update_segment_feature_data
        w.put_literal(1, 1);  // absolute values
        for (const auto& s : params.segments) w.put_signed(s.quant, 7);
        for (const std::uint8_t f : strengths) w.put_signed(f, 6);
        for (const std::uint8_t p : segment_probs) {
            // A probability of 255 is what a decoder assumes when the flag is 0, so leaving it out
            // still agrees with the value write_modes codes with.
            w.put_literal(p != 255 ? 1 : 0, 1);
            if (p != 255) w.put_literal(p, 8);
        }
    }
    w.put_literal(0, 1);  // normal loop filter
    // With segmentation on, the absolute strengths above take the place of this level. The largest
    // is used so that it is zero only if no segment filters, since a zero level turns the loop
    // filter off.
    w.put_literal(*std::max_element(strengths.begin(), strengths.end()), 6);
    w.put_literal(0, 3);  // sharpness
    w.put_literal(0, 1);  // no loop-filter deltas
    w.put_literal(0, 2);  // one token partition
    // The base index applies to the whole frame when segmentation is off; otherwise the absolute
    // segment values override it.
    w.put_literal(params.segments[0].quant, 7);
    w.put_literal(0, 3);  // no y_dc, y2_dc, y2_ac deltas
    w.put_signed(params.dq_uv_dc, 4);
    w.put_signed(params.dq_uv_ac, 4);
    w.put_literal(0, 1);  // refresh_entropy_probs
    TW_TRY_VOID(write_coefficient_probabilities(w, probs));
    // With this flag at 0 the format has no skip bit per macroblock, and write_modes accordingly
    // writes none.
    w.put_literal(0, 1);  // mb_no_skip_coeff: every macroblock codes its blocks
    TW_TRY_VOID(write_modes(w, macroblocks, mb_w, segment_probs, segmentation));
    return std::move(w).finish();
}

}  // namespace tarnwick::codecs::webp::encode::vp8::partition
