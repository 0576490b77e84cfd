// Symbol histograms of token streams and their fixed-point cost estimates (units of 2^-23 bit).

#include "codecs/webp/native/encoder/histogram.hpp"

#include <algorithm>

namespace tarnwick::codecs::webp::native::encoder::histogram {

using backward_refs::StreamToken;

namespace {

// Counts tokens into five populations per histogram and estimates in fixed point how large they
// would be once coded. Tokens go through add_token into the bins; analyse_costs then reduces each
// population to run statistics and an entropy, and turns those into a cost. combined_costs prices
// the sum of two histograms without building it, and combined_costs_sparse does so from runs
// indexed beforehand, looking again just around the bins that change. Both reuse the stored costs,
// trivial symbols and use flags, so these must match the counts when two histograms are compared.
std::size_t literal_size_of(unsigned cache_bits) noexcept { return 280 + (cache_bits ? (std::size_t{1} << cache_bits) : 0); }

}  // namespace

Histogram Histogram::new_(unsigned cache_bits, std::optional<NarrowSymbols> narrow) {
    Histogram h;
    h.reset(cache_bits, narrow);
    return h;
}

void Histogram::reset(unsigned cache_bits, std::optional<NarrowSymbols> narrow_) {
    literal_size = literal_size_of(cache_bits);
    narrow = narrow_;
    // start(5) is worked out from literal_size and narrow, so both are set first. Without a cache
    // it gives 280 + 3 * 256 + 40 = 1088 bins, or 280 + 3 + 40 = 323 when narrow.
    bins.assign(start(5), 0);
    costs.fill(0);
    bit_cost = 0;
    bin_id = 0;
    trivial_symbol.fill(NO_SYMBOL);
    is_used.fill(true);
}

void Histogram::copy_from(const Histogram& other) {
    bins.assign(other.bins.begin(), other.bins.end());
    literal_size = other.literal_size;
    narrow = other.narrow;
    costs = other.costs;
    bit_cost = other.bit_cost;
    bin_id = other.bin_id;
    trivial_symbol = other.trivial_symbol;
    is_used = other.is_used;
}

// Leaves costs and bit_cost as they were, so analyse_costs has to run before they are used for the
// sum. If the token stops the loop, the counts are already partly added.
EncodeResult<void> Histogram::add_assign_with_checkpoint(const Histogram& other, const error::WorkToken* token) {
    // A narrow bin stands for the symbol named in narrow; adding bins of different symbols would
    // mix their counts.
    if (narrow != other.narrow) return internal_error();
    for (std::size_t k = 0; k < 5; ++k) {
        const std::span<std::uint32_t> mine = array(k);
        const std::span<const std::uint32_t> theirs = other.array(k);
        const std::size_t n = std::min(mine.size(), theirs.size());
        if (!token) {
            for (std::size_t i = 0; i < n; ++i) mine[i] += theirs[i];
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            mine[i] += theirs[i];
            if ((i & 63) == 63) TW_TRY_VOID(check_token(*token));
        }
    }
    for (std::size_t k = 0; k < 5; ++k) {
        // A single symbol survives only when both sides agree on it: 5 and 5 stay 5, while 5 and
        // 9, or 5 and NO_SYMBOL, become NO_SYMBOL.
        if (trivial_symbol[k] != other.trivial_symbol[k]) trivial_symbol[k] = NO_SYMBOL;
        is_used[k] = is_used[k] || other.is_used[k];
    }
    return {};
}

namespace {

// Applies f to every bin a token is counted in.
template <class F>
void for_bins(Histogram& h, const StreamToken& t, std::uint32_t width, F f) {
    switch (t.kind) {
        case StreamToken::Kind::Literal: {
            const std::uint32_t symbol = h.narrow ? 0 : 0xFF;  // a narrow population's one bin
            f(h.literal()[(t.argb >> 8) & 0xFF]);
            f(h.red()[(t.argb >> 16) & symbol]);
            f(h.blue()[t.argb & symbol]);
            f(h.alpha()[(t.argb >> 24) & symbol]);
            break;
        }
        // Cache slots follow the 256 green values and 24 length prefixes. The slot must lie below
        // 1 << cache_bits, as no bound is tested here.
        case StreamToken::Kind::CacheIndex: f(h.literal()[280 + t.slot]); break;
        case StreamToken::Kind::Copy: {
            // Just the prefix code is counted, for lengths and distances alike, so the extra bits
            // that follow it in the stream are in no cost estimate here.
            f(h.literal()[256 + backward_refs::prefix_encode(static_cast<std::uint32_t>(t.length)).code]);
            // The code depends on the image width, so clear_token must be given the same width as
            // add_token or it zeroes another bin.
            const std::uint64_t code = backward_refs::plane_code(width, t.distance);
            f(h.distance()[backward_refs::prefix_encode(static_cast<std::uint32_t>(code)).code]);
            break;
        }
    }
}

}  // namespace

// The result points either into bins or into room, so it is valid only while both live and stay
// unchanged. Populations 0 and 4 are never narrow; k - 1 maps red, blue and alpha to the entries
// of narrow.
std::span<const std::uint32_t> Histogram::population(std::size_t k, std::array<std::uint32_t, 256>& room) const {
    if (!narrow || k == 0 || k == 4 || bins.empty()) return array(k);
    room.fill(0);
    room[(*narrow)[k - 1]] = array(k)[0];
    return room;
}

void Histogram::add_token(const StreamToken& t, std::uint32_t width) {
    for_bins(*this, t, width, [](std::uint32_t& c) { ++c; });
}

// Called for every token counted, this empties the counts at a price that follows the number of
// tokens instead of the number of bins. The derived costs keep their old values.
void Histogram::clear_token(const StreamToken& t, std::uint32_t width) {
    for_bins(*this, t, width, [](std::uint32_t& c) { c = 0; });
}

EncodeResult<void> Histogram::analyse_costs(const error::WorkToken* token) {
    bit_cost = 0;
    // Left uninitialised because population fills it whenever it is going to return it.
    std::array<std::uint32_t, 256> room;
    for (std::size_t k = 0; k < 5; ++k) {
        const PopulationCost c = TW_TRY(population_cost(population(k, room), token));
        costs[k] = c.cost;
        trivial_symbol[k] = c.trivial_symbol;
        is_used[k] = c.is_used;
        bit_cost += c.cost;
    }
    return {};
}

void prepare_histograms(std::vector<Histogram>& list, std::size_t n, unsigned cache_bits,
                        std::optional<NarrowSymbols> narrow) {
    // Surplus histograms go first, so that no time is spent resetting them; those that remain keep
    // their allocations.
    if (list.size() > n) list.resize(n);
    for (Histogram& h : list) h.reset(cache_bits, narrow);
    // New ones are zeroed as they are made: a graphic has tens of thousands of tile histograms,
    // and a second pass over them is a memory stream of its own.
    list.reserve(n);
    while (list.size() < n) list.push_back(Histogram::new_(cache_bits, narrow));
}

std::optional<NarrowSymbols> narrow_symbols(std::span<const StreamToken> tokens) {
    std::optional<std::uint32_t> shared;  // the literals' argb less green
    for (const StreamToken& t : tokens) {
        if (t.kind != StreamToken::Kind::Literal) continue;
        // Green is masked out since its population keeps all its bins. For 0xFF102030 the rest is
        // 0xFF100030, which gives red 0x10, blue 0x30 and alpha 0xFF.
        const std::uint32_t rest = t.argb & 0xFFFF00FFu;
        if (!shared) shared = rest;
        else if (*shared != rest) return std::nullopt;
    }
    const std::uint32_t v = shared.value_or(0);
    return NarrowSymbols{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 24)};
}

// Walks the runs of equal counts once, gathering sums and streaks, and gets the entropy as
// slog2(sum) less the slog2 of each count, where slog2(v) is v * log2(v). Counts 4 and 4 give 8 *
// 3 - 2 * (4 * 2) = 8 bits.
EncodeResult<EntropyEstimate> entropy_unrefined_with_checkpoint(std::span<const std::uint32_t> x,
                                                                std::optional<std::span<const std::uint32_t>> y,
                                                                const error::WorkToken* token) {
    EntropyEstimate e;
    if (x.empty() || (y && y->size() < x.size())) return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
    const auto value = [&](std::size_t i) { return y ? x[i] + (*y)[i] : x[i]; };
    std::uint64_t acc = 0;
    // Books one finished run. Five zeros add 1 to counts[0] and 5 to streaks[0][1]; three sevens
    // add 3 to streaks[1][0] and nothing to counts. nonzero_code ends up as the start of the last
    // nonzero run, which names a symbol only when nonzeros is 1.
    const auto close = [&](std::uint32_t v, std::size_t start, std::uint32_t len) {
        if (v != 0) {
            e.sum += v * len;
            e.nonzeros += len;
            e.nonzero_code = static_cast<std::uint16_t>(start);
            acc += backward_refs::fixed_slog2(v) * len;
            e.max_value = std::max(e.max_value, v);
        }
        if (len > 3) ++e.counts[v != 0];
        e.streaks[v != 0][len > 3] += len;
    };
    std::uint32_t prev = value(0);
    std::size_t start = 0;
    // The same walk in three forms, so that the common ones carry no per-bin tests.
    const auto walk = [&](auto at, bool checkpoints) -> EncodeResult<void> {
        const auto step = [&](std::size_t i) __attribute__((always_inline)) {
            const std::uint32_t v = at(i);
            // A run is booked when the value changes, so the last one is still open after the walk
            // and has to be closed separately.
            if (v == prev) return;
            close(prev, start, static_cast<std::uint32_t>(i - start));
            prev = v;
            start = i;
        };
        std::size_t i = 1;
        // Most histograms are long runs of zeros: eight bins equal to the run's value are passed
        // over with one test.
        if (!checkpoints) {
            for (; i + 8 <= x.size(); i += 8) {
                std::uint32_t differ = 0;
                // XOR leaves zero only for equal values, so one OR over eight bins tells whether
                // the run goes on. A block with any difference is stepped bin by bin, which also
                // updates prev for the next block.
                for (std::size_t k = 0; k < 8; ++k) differ |= at(i + k) ^ prev;
                if (differ == 0) continue;
                for (std::size_t k = 0; k < 8; ++k) step(i + k);
            }
        }
        for (; i < x.size(); ++i) {
            if (checkpoints && (i & 63) == 63) TW_TRY_VOID(check_token(*token));
            step(i);
        }
        return {};
    };
    if (token) TW_TRY_VOID(walk(value, true));
    else if (y) TW_TRY_VOID(walk([&, yy = y->data()](std::size_t i) { return x[i] + yy[i]; }, false));
    else TW_TRY_VOID(walk([&](std::size_t i) { return x[i]; }, false));
    close(prev, start, static_cast<std::uint32_t>(x.size() - start));
    const std::uint64_t total = backward_refs::fixed_slog2(e.sum);
    // The logarithms are rounded, so acc can come out slightly above total; the unsigned
    // difference would then wrap to a huge value.
    e.entropy = total > acc ? total - acc : 0;
    return e;
}

// Without a token the failures left are an empty x and a y shorter than x; both give a default
// estimate here instead of an error.
EntropyEstimate entropy_unrefined(std::span<const std::uint32_t> x, std::optional<std::span<const std::uint32_t>> y) {
    auto r = entropy_unrefined_with_checkpoint(x, y, nullptr);
    return r ? *r : EntropyEstimate{};
}

std::uint64_t refined_entropy(const EntropyEstimate& e) noexcept {
    if (e.nonzeros <= 1) return 0;
    // Each of two symbols needs a whole bit, however skewed the counts are, so the sum weighs 99 %
    // and the entropy 1 %. Counts 99 and 1 have about 8 bits of entropy but come to about 99 bits.
    if (e.nonzeros == 2) return (e.entropy + std::uint64_t{e.sum} * (99ull << 23) + 50) / 100;
    const std::uint64_t mix = e.nonzeros == 3 ? 950 : e.nonzeros == 4 ? 700 : 627;
    // A lower bound on the coded bits with three or more symbols: one bit for the commonest, two
    // for the others. Counts 6, 1 and 1 give 2 * 8 - 6 = 10, which is 6 * 1 + 2 * 2.
    const std::uint32_t d = 2 * e.sum - e.max_value;
    const std::uint64_t min_limit = (((mix * d) << 23) + (1000 - mix) * e.entropy + 500) / 1000;
    return std::max(min_limit, e.entropy);
}

PopulationCost population_cost_of(const EntropyEstimate& e) noexcept {
    // The weights are in 1/1024 bit, and the shift by 13 below brings them to 2^-23 bit. A run of
    // ten zeros adds 240 * 10 + 1600 = 4000, about 3.9 bits.
    const std::uint32_t extra = 1840 * e.streaks[0][0] + 240 * e.streaks[0][1] + 3360 * e.streaks[1][0] +
                                720 * e.streaks[1][1] + 1600 * e.counts[0] + 2640 * e.counts[1];
    PopulationCost c;
    // The constant adds about 47.9 bits to every population, so an empty one has a cost too.
    c.cost = refined_entropy(e) + 401'814'323 + (std::uint64_t{extra} << 13);
    c.trivial_symbol = e.nonzeros == 1 ? e.nonzero_code : NO_SYMBOL;
    c.is_used = e.streaks[1][0] != 0 || e.streaks[1][1] != 0;
    return c;
}

EncodeResult<PopulationCost> population_cost(std::span<const std::uint32_t> values, const error::WorkToken* token) {
    return population_cost_of(TW_TRY(entropy_unrefined_with_checkpoint(values, std::nullopt, token)));
}

// Every bin gets the bounds of its run: counts 0, 0, 5 give starts 0, 0, 2 and ends 2, 2, 3. The
// bounds are 16 bits wide, so x may have at most 65535 bins. slog_sum is stored apart because it
// can't be recovered from the clamped entropy.
void index_runs(std::span<const std::uint32_t> x, PopulationRuns& out) {
    out.run_start.resize(x.size());
    out.run_end.resize(x.size());
    out.slog_sum = 0;
    for (std::size_t i = 0; i < x.size();) {
        std::size_t j = i + 1;
        while (j < x.size() && x[j] == x[i]) ++j;
        for (std::size_t k = i; k < j; ++k) {
            out.run_start[k] = static_cast<std::uint16_t>(i);
            out.run_end[k] = static_cast<std::uint16_t>(j);
        }
        out.slog_sum += backward_refs::fixed_slog2(x[i]) * (j - i);
        i = j;
    }
    out.estimate = entropy_unrefined(x);
}

namespace {

// A run's share of the run statistics, added (sign 1) or taken away (sign -1, wrapping as the
// counters do).
void count_run(EntropyEstimate& e, std::uint32_t v, std::uint32_t len, std::uint32_t sign) {
    if (len > 3) e.counts[v != 0] += sign;
    e.streaks[v != 0][len > 3] += sign * len;
}

}  // namespace

EntropyEstimate entropy_plus_sparse(std::span<const std::uint32_t> x, const PopulationRuns& runs,
                                    std::span<const std::uint32_t> y, std::span<const std::uint16_t> changed) {
    // Sums, counts, largest value and the slog sum follow the changed bins alone (counts only
    // grow). Runs change only between the run boundaries of x around each changed bin: there
    // the runs of x are taken away and those of x + y counted instead.
    EntropyEstimate e = runs.estimate;
    std::uint64_t acc = runs.slog_sum;
    for (const std::uint16_t j : changed) {
        const std::uint32_t before = x[j], after = before + y[j];
        e.sum += y[j];
        if (before == 0) ++e.nonzeros;
        acc += backward_refs::fixed_slog2(after) - backward_refs::fixed_slog2(before);
        e.max_value = std::max(e.max_value, after);
    }
    const std::size_t last = x.size() - 1;
    for (std::size_t k = 0; k < changed.size();) {
        // The window reaches one bin past the change on each side, since the new value may join a
        // neighbour's run. With x = 0, 0, 0, 0, 5, 5 and 5 added at bin 3, it spans bins 0 to 6:
        // runs of four and two are taken away, and two runs of three counted.
        std::size_t a = runs.run_start[changed[k] > 0 ? changed[k] - 1u : 0u];
        std::size_t b = runs.run_end[std::min<std::size_t>(changed[k] + 1u, last)];
        // Windows that overlap or merely touch are merged, so no run is taken away twice and runs
        // that fuse across the border are counted as one. Ascending order makes changed[k] at
        // least 1 here.
        for (++k; k < changed.size() && runs.run_start[changed[k] - 1u] <= b; ++k)
            b = std::max<std::size_t>(b, runs.run_end[std::min<std::size_t>(changed[k] + 1u, last)]);
        for (std::size_t p = a; p < b; p = runs.run_end[p])
            count_run(e, x[p], static_cast<std::uint32_t>(runs.run_end[p] - p), ~0u);
        // No new run can cross the window's edges: the bins next to each edge are unchanged and
        // belonged to different runs of x.
        while (a < b) {
            const std::uint32_t v = x[a] + y[a];
            std::size_t end = a + 1;
            while (end < b && x[end] + y[end] == v) ++end;
            count_run(e, v, static_cast<std::uint32_t>(end - a), 1);
            a = end;
        }
    }
    const std::uint64_t total = backward_refs::fixed_slog2(e.sum);
    e.entropy = total > acc ? total - acc : 0;
    return e;
}

namespace {

// The combined cost by population; `mixed(k)` estimates population k of a + b when both use it
// with different symbols.
template <class Mixed>
EncodeResult<std::optional<CombinedCost>> combine(const Histogram& a, const Histogram& b, std::int64_t threshold,
                                                  Mixed mixed) {
    // Also makes the cast of the threshold to unsigned below valid.
    if (threshold < 1) return std::optional<CombinedCost>{};
    CombinedCost out;
    for (std::size_t k = 0; k < 5; ++k) {
        std::uint64_t cost;
        // With the same single symbol on both sides, the sum has that symbol too: its entropy is 0
        // and its runs are the same, so either cost holds without a new estimate.
        if (a.trivial_symbol[k] != NO_SYMBOL && a.trivial_symbol[k] == b.trivial_symbol[k]) {
            cost = a.is_used[k] ? a.costs[k] : b.costs[k];
        } else if (!a.is_used[k]) {
            cost = b.costs[k];
        } else if (!b.is_used[k]) {
            cost = a.costs[k];
        } else {
            cost = population_cost_of(TW_TRY(mixed(k))).cost;
        }
        out.costs[k] = cost;
        out.total += cost;
        // Costs only add up, so the pair is given up as soon as the total reaches the threshold,
        // before further populations are estimated.
        if (out.total >= static_cast<std::uint64_t>(threshold)) return std::optional<CombinedCost>{};
    }
    return std::optional<CombinedCost>{out};
}

}  // namespace

EncodeResult<std::optional<CombinedCost>> combined_costs(const Histogram& a, const Histogram& b, std::int64_t threshold,
                                                         const error::WorkToken* token) {
    return combine(a, b, threshold, [&](std::size_t k) {
        std::array<std::uint32_t, 256> room_a, room_b;
        // The literal population of b must be at least as long as that of a, or the estimate fails
        // with an internal error.
        return entropy_unrefined_with_checkpoint(a.population(k, room_a), b.population(k, room_b), token);
    });
}

std::optional<CombinedCost> combined_costs_sparse(const Histogram& a, const std::array<PopulationRuns, 5>& a_runs,
                                                  const Histogram& b,
                                                  const std::array<std::vector<std::uint16_t>, 5>& b_bins,
                                                  std::int64_t threshold) {
    // The dereference relies on the lambda never returning an error. a_runs must have been indexed
    // from the current full populations of a, not from its narrow bins.
    return *combine(a, b, threshold, [&](std::size_t k) -> EncodeResult<EntropyEstimate> {
        std::array<std::uint32_t, 256> room_a, room_b;
        return entropy_plus_sparse(a.population(k, room_a), a_runs[k], b.population(k, room_b), b_bins[k]);
    });
}

}  // namespace tarnwick::codecs::webp::native::encoder::histogram
