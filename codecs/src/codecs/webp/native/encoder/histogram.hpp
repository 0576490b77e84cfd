#pragma once
// Symbol histograms of token streams and their fixed-point cost estimates (units of 2^-23 bit).

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/webp/native/encoder/backward_refs.hpp"
#include "codecs/webp/native/encoder/mod.hpp"

namespace tarnwick::codecs::webp::native::encoder::histogram {

inline constexpr std::uint16_t NO_SYMBOL = 0xFFFF;

// The red, blue and alpha symbols of every literal of a stream whose literals all share them.
using NarrowSymbols = std::array<std::uint8_t, 3>;

struct Histogram {
    // The five populations in one allocation, in the order of array(k): a graphic has tens of
    // thousands of tile histograms, and five allocations each cost more than counting them.
    std::vector<std::uint32_t> bins;
    std::size_t literal_size = 0;  // 256 green, 24 length prefixes, then cache slots
    // When set, red, blue and alpha are one bin each, the count at that symbol (every other bin
    // is zero): an alpha plane's tile histograms were 70 % bins that are always zero, and fresh
    // memory costs more than its use. array(k) is then that one bin; population(k) is the whole.
    std::optional<NarrowSymbols> narrow;
    std::array<std::uint64_t, 5> costs{};
    std::uint64_t bit_cost = 0;
    std::uint64_t bin_id = 0;
    std::array<std::uint16_t, 5> trivial_symbol{NO_SYMBOL, NO_SYMBOL, NO_SYMBOL, NO_SYMBOL, NO_SYMBOL};
    std::array<bool, 5> is_used{true, true, true, true, true};

    [[nodiscard]] static Histogram new_(unsigned cache_bits, std::optional<NarrowSymbols> narrow = std::nullopt);
    void reset(unsigned cache_bits, std::optional<NarrowSymbols> narrow = std::nullopt);
    void copy_from(const Histogram& other);
    // Both narrow at the same symbols, or neither.
    [[nodiscard]] EncodeResult<void> add_assign_with_checkpoint(const Histogram& other, const error::WorkToken* token);

    // Literal (green, lengths, cache), red, blue, alpha, distance; empty before reset and once
    // moved from.
    [[nodiscard]] std::span<std::uint32_t> array(std::size_t k) noexcept {
        if (bins.empty()) return {};
        return {bins.data() + start(k), start(k + 1) - start(k)};
    }
    [[nodiscard]] std::span<const std::uint32_t> array(std::size_t k) const noexcept {
        if (bins.empty()) return {};
        return {bins.data() + start(k), start(k + 1) - start(k)};
    }
    // Population k with all its bins: a narrow one is spread into `room`.
    [[nodiscard]] std::span<const std::uint32_t> population(std::size_t k, std::array<std::uint32_t, 256>& room) const;
    [[nodiscard]] std::span<std::uint32_t> literal() noexcept { return array(0); }
    [[nodiscard]] std::span<std::uint32_t> red() noexcept { return array(1); }
    [[nodiscard]] std::span<std::uint32_t> blue() noexcept { return array(2); }
    [[nodiscard]] std::span<std::uint32_t> alpha() noexcept { return array(3); }
    [[nodiscard]] std::span<std::uint32_t> distance() noexcept { return array(4); }

    // Counts one token of an image of the given width.
    void add_token(const backward_refs::StreamToken& t, std::uint32_t width);
    // Zeroes the bins add_token counted the token in.
    void clear_token(const backward_refs::StreamToken& t, std::uint32_t width);
    // Sets costs, trivial symbols, use flags and bit_cost from the counts.
    [[nodiscard]] EncodeResult<void> analyse_costs(const error::WorkToken* token);

private:
    // Where population k begins in bins (k = 5: the end).
    [[nodiscard]] std::size_t start(std::size_t k) const noexcept {
        const std::size_t width = narrow ? 1 : 256;
        return k == 0 ? 0 : literal_size + width * std::min<std::size_t>(k - 1, 3) + (k == 5 ? 40 : 0);
    }
};

void prepare_histograms(std::vector<Histogram>& list, std::size_t n, unsigned cache_bits,
                        std::optional<NarrowSymbols> narrow = std::nullopt);

// The shared red, blue and alpha symbols of the stream's literals (zeros without literals), or
// nothing when they differ.
[[nodiscard]] std::optional<NarrowSymbols> narrow_symbols(std::span<const backward_refs::StreamToken> tokens);

struct EntropyEstimate {
    std::uint64_t entropy = 0;
    std::uint32_t sum = 0;
    std::uint32_t nonzeros = 0;
    std::uint32_t max_value = 0;
    std::uint16_t nonzero_code = NO_SYMBOL;
    std::array<std::array<std::uint32_t, 2>, 2> streaks{};  // [nonzero][longer than 3]
    std::array<std::uint32_t, 2> counts{};                  // runs longer than 3, [nonzero]
};

// Run statistics over x[i], or x[i] + y[i] when y is given (y at least as long as x).
[[nodiscard]] EntropyEstimate entropy_unrefined(std::span<const std::uint32_t> x,
                                                std::optional<std::span<const std::uint32_t>> y = std::nullopt);
[[nodiscard]] EncodeResult<EntropyEstimate> entropy_unrefined_with_checkpoint(
    std::span<const std::uint32_t> x, std::optional<std::span<const std::uint32_t>> y, const error::WorkToken* token);

[[nodiscard]] std::uint64_t refined_entropy(const EntropyEstimate& e) noexcept;

struct PopulationCost {
    std::uint64_t cost = 0;
    std::uint16_t trivial_symbol = NO_SYMBOL;
    bool is_used = false;
};
[[nodiscard]] PopulationCost population_cost_of(const EntropyEstimate& e) noexcept;
[[nodiscard]] EncodeResult<PopulationCost> population_cost(std::span<const std::uint32_t> values,
                                                           const error::WorkToken* token);

// A population's runs of equal counts and its estimate, for estimates of it plus a few other
// counts (entropy_plus_sparse): the cost of adding a tile's counts to a group is then worked out
// around the bins they change instead of over every bin.
struct PopulationRuns {
    std::vector<std::uint16_t> run_start, run_end;  // of the run holding each bin; end exclusive
    EntropyEstimate estimate;
    std::uint64_t slog_sum = 0;  // fixed_slog2 summed over the bins
};
void index_runs(std::span<const std::uint32_t> x, PopulationRuns& out);

// entropy_unrefined(x, y), x indexed by `runs`, where `changed` lists in ascending order every bin
// at which y is not zero. Its nonzero_code is x's.
[[nodiscard]] EntropyEstimate entropy_plus_sparse(std::span<const std::uint32_t> x, const PopulationRuns& runs,
                                                  std::span<const std::uint32_t> y,
                                                  std::span<const std::uint16_t> changed);

struct CombinedCost {
    std::uint64_t total = 0;
    std::array<std::uint64_t, 5> costs{};
};
// The estimated size of a + b, or nothing once it reaches the threshold.
[[nodiscard]] EncodeResult<std::optional<CombinedCost>> combined_costs(const Histogram& a, const Histogram& b,
                                                                       std::int64_t threshold,
                                                                       const error::WorkToken* token);
// combined_costs(a, b, threshold, nullptr) from a's runs and b's nonzero bins, by population.
[[nodiscard]] std::optional<CombinedCost> combined_costs_sparse(const Histogram& a,
                                                                const std::array<PopulationRuns, 5>& a_runs,
                                                                const Histogram& b,
                                                                const std::array<std::vector<std::uint16_t>, 5>& b_bins,
                                                                std::int64_t threshold);

}  // namespace tarnwick::codecs::webp::native::encoder::histogram
