#pragma once
// Token streams of the lossless encoder: the match finders (a hash chain of best matches and a
// neighbourhood chain of short distances), the greedy and run-length parses, the cost-based
// re-parse with its interval bookkeeping, and the driver that yields the candidate streams.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/webp/native/encoder/backward_refs.hpp"
#include "codecs/webp/native/encoder/mod.hpp"

namespace tarnwick::codecs::webp::native::encoder::backward_refs {

// A match: pixels back in scan order (0 = none) and length (at most 4095). Four bytes: the
// table has an entry per pixel and its walks are mostly memory traffic. A distance is within
// the chain's window (below 2^20), a row (at most 16384) or the neighbourhood; the hash chain
// marks position 0 with all ones.
struct ChainMatch {
    std::uint32_t distance : 20;  // trivial, so a table may be sized without a fill; ChainMatch{} is (0, 0)
    std::uint32_t length : 12;
    constexpr ChainMatch() noexcept = default;
    constexpr ChainMatch(std::uint64_t d, std::uint64_t l) noexcept
        : distance(static_cast<std::uint32_t>(d)), length(static_cast<std::uint32_t>(l)) {}
    bool operator==(const ChainMatch&) const = default;
};

inline constexpr std::uint64_t MAX_COPY_LENGTH = 4095;
inline constexpr std::size_t HASH_HEADS = std::size_t{1} << 18;
inline constexpr std::uint64_t MAX_WINDOW = (std::uint64_t{1} << 20) - 120;
static_assert(MAX_WINDOW < (std::uint64_t{1} << 20) - 1 && MAX_COPY_LENGTH < (1u << 12));

[[nodiscard]] inline std::uint32_t pair_hash(std::uint32_t w0, std::uint32_t w1) noexcept {
    return (w1 * 0xC6A4A793u + w0 * 0x5BD1E996u) >> 14;
}
[[nodiscard]] inline std::uint64_t chain_iterations(unsigned quality) noexcept { return 8 + quality * quality / 128; }
[[nodiscard]] std::uint64_t chain_window(unsigned quality, std::uint32_t width) noexcept;

// Leading equal positions of argb[a..] and argb[b..], at most limit; both ranges must fit.
[[nodiscard]] EncodeResult<std::uint64_t> match_length(std::span<const std::uint32_t> argb, std::size_t a, std::size_t b,
                                                       std::uint64_t limit, const error::WorkToken* token);

// Writes every entry of best_matches (argb.size() entries, at least 3 pixels).
[[nodiscard]] EncodeResult<void> hash_chain(std::span<const std::uint32_t> argb, std::uint32_t width, unsigned quality,
                                            std::span<ChainMatch> best_matches, std::vector<std::int32_t>& heads,
                                            const error::WorkToken* token);

// The positive offsets of the 7 x 13 neighbourhood whose distance codes are 1..32, by code.
[[nodiscard]] std::vector<std::uint64_t> neighbour_offsets(std::uint32_t width);

// Rewrites best_matches with matches restricted to the neighbour offsets.
[[nodiscard]] EncodeResult<void> box_chain(std::span<const std::uint32_t> argb, std::uint32_t width,
                                           std::span<ChainMatch> best_matches, std::vector<std::uint16_t>& repeat_counts,
                                           const error::WorkToken* token);

// Greedy parse with one-step look-ahead over best_matches.
[[nodiscard]] EncodeResult<void> lz77(std::span<const std::uint32_t> argb, std::span<const ChainMatch> best_matches,
                                      std::vector<StreamToken>& tokens, const error::WorkToken* token);
// Copies from the previous pixel or the row above, else literals.
[[nodiscard]] EncodeResult<void> run_length(std::span<const std::uint32_t> argb, std::uint32_t width,
                                            std::vector<StreamToken>& tokens, const error::WorkToken* token);

// ---- cost intervals ---------------------------------------------------------------------------

struct CostInterval {
    std::int64_t cost = 0;
    std::uint64_t start = 0, end = 0;  // end exclusive
    std::uint64_t index = 0;           // pixel at which the offer was made
    bool operator==(const CostInterval&) const = default;
};

struct LengthCostRun {
    std::int64_t cost = 0;
    std::uint64_t start = 0, end = 0;
};

// Per-pixel best costs of the re-parse; long copy offers are kept as intervals of equal cost
// and applied when their pixels are reached.
//
// The search reads a pixel's cost only from the pixel before the one it is at (the last cleaning
// update) onwards, and offers reach at most two copy lengths ahead, so the costs live in a ring
// of WINDOW entries (position j in slot j mod WINDOW; images of at most WINDOW pixels keep every
// position) instead of a whole-image array. The step lengths, which the walk back reads, cover
// the image. Both are written with their start values a block ahead of the offers (`prepare`).
class CostManager {
public:
    static constexpr std::size_t DIRECT_LENGTH = 10;
    static constexpr std::size_t MAX_INTERVALS = 500;
    static constexpr std::uint64_t WINDOW = std::uint64_t{1} << 14;
    static constexpr std::uint64_t PREPARE_BLOCK = std::uint64_t{1} << 12;

    // Costs all unreached and step lengths all 1 for the pixels.
    void reset(std::size_t pixels, std::span<const std::int64_t> length_costs);
    // Writes the start values up to `end` (at least) if not yet done; false (nothing written)
    // when that would overwrite a cost still readable.
    [[nodiscard]] bool prepare(std::uint64_t end) noexcept {
        return end <= prepared_ || prepare_block(end);
    }
    [[nodiscard]] std::int64_t cost(std::uint64_t j) const noexcept { return costs_[j & (WINDOW - 1)]; }
    void set(std::uint64_t j, std::int64_t c, std::uint64_t step) noexcept {
        costs_[j & (WINDOW - 1)] = c;
        step_lengths[j] = static_cast<std::uint16_t>(step);
    }
    [[nodiscard]] EncodeResult<void> push_with_checkpoint(std::int64_t distance_cost, std::uint64_t position,
                                                          std::uint64_t length, const error::WorkToken* token);
    [[nodiscard]] EncodeResult<void> update_at_with_checkpoint(std::uint64_t i, bool clean, const error::WorkToken* token,
                                                               std::uint64_t& visits);

    std::vector<std::uint16_t> step_lengths;  // at most MAX_COPY_LENGTH; two bytes a pixel
    std::vector<std::int64_t> length_costs;
    std::vector<LengthCostRun> runs;
    // The pending offers, disjoint and sorted by start.
    [[nodiscard]] std::span<const CostInterval> intervals() const noexcept {
        return std::span<const CostInterval>(intervals_).subspan(head_);
    }

    void apply(std::uint64_t j, std::int64_t c, std::uint64_t p) noexcept {
        if (cost(j) > c) set(j, c, j - p + 1);
    }

    // update_at_with_checkpoint(i, true, nullptr, ...) for a prepared i below the pixel count, the
    // search's step at every pixel. The intervals are disjoint and sorted, so at most one holds i:
    // the first one left once the spent ones (ends at or before i, a prefix) are dropped.
    // Inlined in the search's loop: usually the first interval left is still live, and the
    // call cost more than the step.
    [[gnu::always_inline]] void settle(std::uint64_t i) noexcept {
        floor_ = std::max(floor_, i);
        if (head_ == intervals_.size() || intervals_[head_].end <= i) drop_before(i);
        if (head_ < intervals_.size() && intervals_[head_].start <= i)
            apply(i, intervals_[head_].cost, intervals_[head_].index);
    }

private:
    [[nodiscard]] bool prepare_block(std::uint64_t end) noexcept;
    // The intervals are disjoint and sorted by start, so their ends ascend too and the spent ones
    // (ending at or before i) are a prefix: passed over, and erased once they are half the list.
    void drop_before(std::uint64_t i) noexcept {
        while (head_ < intervals_.size() && intervals_[head_].end <= i) ++head_;
        if (head_ == intervals_.size()) {
            intervals_.clear();
            head_ = 0;
        } else if (head_ >= 64 && 2 * head_ >= intervals_.size()) {
            intervals_.erase(intervals_.begin(), intervals_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    std::vector<std::int64_t> costs_;
    std::uint64_t prepared_ = 0;
    std::uint64_t floor_ = 0;  // the lowest position whose cost may still be read
    // Spent intervals leave by advancing head_; the vector drops them only once they are many,
    // not by moving the live ones down at every pixel where one ends.
    std::vector<CostInterval> intervals_;
    std::size_t head_ = 0;
    [[nodiscard]] EncodeResult<void> merge(std::int64_t c, std::uint64_t a, std::uint64_t b, std::uint64_t p,
                                           const error::WorkToken* token, std::uint64_t& examined);
    // merge() and merge_offer() walk the pieces of offer_ (contiguous, in order) along the
    // intervals they meet; `examine` takes the index of each interval met and NO_INTERVAL at
    // each gap and at the end.
    static constexpr std::size_t NO_INTERVAL = ~std::size_t{0};
    template <class Examine>
    [[nodiscard]] EncodeResult<void> merge_pieces(Examine examine);
    void merge_offer();
    std::vector<CostInterval> offer_;
    std::vector<CostInterval> pieces_;  // the rebuilt stretch
};

struct TraceScratch {
    std::vector<std::uint32_t> literal, red, blue, alpha, distance;
    std::vector<std::int64_t> length_costs;
    std::vector<std::int64_t> hit_costs;  // by cache slot
    std::vector<std::uint32_t> cache;
    std::vector<std::uint16_t> path;  // step lengths, as the manager keeps them
    CostManager manager;
};

// The cheapest parse under a cost model learnt from first_tokens; copies take their distances
// from best_matches, the table first_tokens was parsed from.
[[nodiscard]] EncodeResult<std::vector<StreamToken>> trace_backwards_impl_common(
    std::span<const std::uint32_t> argb, std::uint32_t width, std::span<const ChainMatch> best_matches,
    std::span<const StreamToken> first_tokens, unsigned cache_bits, const error::WorkToken* token,
    TraceScratch& scratch);

// ---- candidates -------------------------------------------------------------------------------

struct RefCandidate {
    std::vector<StreamToken> tokens;
    std::uint8_t cache_bits = 0;
};

struct ReferenceScratch {
    std::vector<ChainMatch> best_matches;
    std::vector<std::int32_t> heads;
    std::vector<StreamToken> work;
    TraceScratch trace;
};

[[nodiscard]] EncodeResult<std::vector<RefCandidate>> candidates(std::span<const std::uint32_t> argb, std::uint32_t width,
                                                                 bool main_image, unsigned quality,
                                                                 unsigned cache_bits_max, ReferenceScratch& scratch,
                                                                 const error::WorkToken* token);

}  // namespace tarnwick::codecs::webp::native::encoder::backward_refs
