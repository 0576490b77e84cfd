// Histogram clustering: tile histograms merged by entropy bins, random pairs and greedy pairs,
// then every tile mapped to its cheapest group.

#include "codecs/webp/native/encoder/cluster.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace tarnwick::codecs::webp::native::encoder {

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// a + b for a signed a and an unsigned b, saturated at the largest i64.
std::int64_t add_signed_unsigned(std::int64_t a, std::uint64_t b) noexcept {
    // Only a negative a can absorb more than I64_MAX, so I64_MAX is moved from b to a and the sum
    // stays the same. That addition cannot overflow because a is below zero, and after at most two
    // such steps a is non-negative or b fits in a signed value.
    if (b > static_cast<std::uint64_t>(I64_MAX)) return a >= 0 ? I64_MAX : add_signed_unsigned(a + I64_MAX, b - I64_MAX);
    std::int64_t r;
    // b is not negative here, so the addition can overflow only upwards and I64_MAX is the right
    // bound.
    if (__builtin_add_overflow(a, static_cast<std::int64_t>(b), &r)) return I64_MAX;
    return r;
}

// Consults the work token on the first pass and then once per period, and does nothing without a
// token. Loops with cheap bodies use it with a large period, while costlier ones check more often
// or call check_token directly.
EncodeResult<void> every(const error::WorkToken* token, std::size_t i, std::size_t period) {
    if (token && i % period == 0) return check_token(*token);
    return {};
}

}  // namespace

namespace histogram {

namespace {

bool any_used(const Histogram& h) noexcept {
    return std::any_of(h.is_used.begin(), h.is_used.end(), [](bool b) { return b; });
}

// Red, blue and alpha each have a single symbol.
bool trivial(const Histogram& h) noexcept {
    return h.trivial_symbol[1] != NO_SYMBOL && h.trivial_symbol[2] != NO_SYMBOL && h.trivial_symbol[3] != NO_SYMBOL;
}

// Moves the last histogram of the list to `spare`, whose histograms the next call's tiles reuse:
// freed, tens of thousands of them would be allocated and their pages faulted in again.
void drop_last(std::vector<Histogram>& list, std::vector<Histogram>& spare) {
    spare.push_back(std::move(list.back()));
    list.pop_back();
}

// list[i] becomes the merge of list[i] and list[j] with the given costs; list[j] is replaced by
// the last histogram, and the histogram dropped goes to `spare`.
EncodeResult<void> merge_into(std::vector<Histogram>& list, Histogram& combo, std::vector<Histogram>& spare,
                              std::size_t i, std::size_t j, const std::array<std::uint64_t, 5>& costs,
                              std::uint64_t total, const error::WorkToken* token) {
    // The sum is built in combo, so a checkpoint failure in the addition leaves the list as it
    // was. After the swap below, combo holds the old list[i] and serves as scratch for the next
    // merge.
    combo.copy_from(list[j]);
    TW_TRY_VOID(combo.add_assign_with_checkpoint(list[i], token));
    combo.costs = costs;
    combo.bit_cost = total;
    std::swap(combo, list[i]);
    // i < j must hold: then i cannot be the last position, and the merged histogram stays at i
    // while the tail fills the hole. With five entries, i = 1 and j = 3, entry 4 moves to 3.
    // Callers must rename queued pairs in the same way.
    if (j + 1 != list.size()) std::swap(list[j], list.back());
    drop_last(list, spare);
    return {};
}

void drop_queue_storage(std::vector<HistogramPair>& queue) {
    queue.clear();
    if (queue.capacity() > 4096) queue = {};
}

// Restores idx1 < idx2 after an index has been renamed. merge_into depends on it to keep the
// merged histogram away from the tail.
void order(HistogramPair& p) noexcept {
    if (p.idx1 > p.idx2) std::swap(p.idx1, p.idx2);
}

// Fills the hole with the last pair, so the caller must look at position p again before advancing.
// Removing entry 0 puts an arbitrary pair at the head; the queue loops mend that by comparing each
// later pair they keep with entry 0.
void remove_at(std::vector<HistogramPair>& queue, std::size_t p) {
    if (p + 1 != queue.size()) queue[p] = queue.back();
    queue.pop_back();
}

// A cheap first reduction: histograms are sorted into 64 bins by their first three costs, and each
// one is compared only with the first histogram of its own bin. That takes one cost evaluation at
// most per histogram, where comparing pairs would grow with the square of the list.
EncodeResult<void> entropy_bins(std::vector<Histogram>& list, Histogram& combo, std::vector<Histogram>& spare,
                                const error::WorkToken* token) {
    std::array<std::uint64_t, 3> lo, hi;
    lo.fill(std::numeric_limits<std::uint64_t>::max());
    hi.fill(0);
    for (std::size_t i = 0; i < list.size(); ++i) {
        TW_TRY_VOID(every(token, i, 64));
        for (std::size_t k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], list[i].costs[k]);
            hi[k] = std::max(hi[k], list[i].costs[k]);
        }
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        TW_TRY_VOID(every(token, i, 64));
        std::array<std::uint64_t, 3> bin{};
        for (std::size_t k = 0; k < 3; ++k) {
            // When all histograms share a cost there is no range to divide by, so this digit stays
            // 0.
            if (hi[k] == lo[k]) continue;
            // The factor just under 4 keeps the highest cost in step 3. With lo 100 and hi 500, a
            // cost of 300 gives 1.99 and so 1, and a cost of 500 gives 3.99 and so 3.
            bin[k] = static_cast<std::uint64_t>(static_cast<double>(list[i].costs[k] - lo[k]) * 3.999999 /
                                                static_cast<double>(hi[k] - lo[k]));
        }
        // Three base-4 digits: steps 1, 3 and 0 give 16 + 12 + 0 = 28, and the largest id is 63.
        list[i].bin_id = 16 * bin[0] + 4 * bin[1] + bin[2];
    }
    struct Slot {
        std::optional<std::size_t> first;
        std::uint16_t failures = 0;
    };
    // A slot remembers a position, not a histogram. It stays valid because `first` lies before idx
    // and removals below change only positions from idx onwards.
    std::array<Slot, 64> slots{};
    for (std::size_t idx = 0; idx < list.size();) {
        TW_TRY_VOID(check_token(token));
        if (list[idx].bin_id >= 64) return internal_error();
        Slot& slot = slots[list[idx].bin_id];
        if (!slot.first) {
            slot.first = idx++;
            continue;
        }
        const Histogram& f = list[*slot.first];
        const Histogram& h = list[idx];
        const std::uint64_t sum = f.bit_cost + h.bit_cost;
        // The merge has to save about 16% of h's own cost. With f at 1000 and h at 500, cut is 80
        // and the combined total must come in below 1420.
        const std::uint64_t cut = (16 * h.bit_cost + 50) / 100;
        const std::int64_t threshold = add_signed_unsigned(0, sum - std::min(sum, cut));
        const auto combined = TW_TRY(combined_costs(f, h, threshold, token));
        if (!combined) {
            ++idx;
            continue;
        }
        bool same = true;
        for (std::size_t k = 1; k <= 3; ++k)
            same = same && f.trivial_symbol[k] != NO_SYMBOL && f.trivial_symbol[k] == h.trivial_symbol[k];
        // Merging would cost one side its single red, blue and alpha symbols. The first 32 such
        // merges in a bin are declined and the histogram stays in the list; after that the bin
        // accepts them, as the saving has already been shown.
        if (!same && (trivial(f) || trivial(h))) {
            if (slot.failures < 32) {
                ++slot.failures;
                ++idx;
                continue;
            }
        }
        // The merge keeps f's position: the combination of h and f, then the last entry moves
        // into idx, which is examined next.
        combo.copy_from(h);
        TW_TRY_VOID(combo.add_assign_with_checkpoint(f, token));
        combo.costs = combined->costs;
        combo.bit_cost = combined->total;
        std::swap(combo, list[*slot.first]);
        if (idx + 1 != list.size()) std::swap(list[idx], list.back());
        drop_last(list, spare);
    }
    return {};
}

// Both touched removes a pair; one touched re-evaluates it against the merged histogram.
EncodeResult<void> update_queue_after_merge(std::vector<HistogramPair>& queue, const std::vector<Histogram>& list,
                                            std::size_t i, std::size_t j, std::size_t last,
                                            const error::WorkToken* token) {
    // Entry 0 is handled first and each later pair is compared with it once its own cost is
    // current, so the best pair is back at the head when the loop ends.
    for (std::size_t p = 0; p < queue.size();) {
        TW_TRY_VOID(every(token, p, 16));
        HistogramPair& q = queue[p];
        const bool t1 = q.idx1 == i || q.idx1 == j;
        const bool t2 = q.idx2 == i || q.idx2 == j;
        if (t1 && t2) {
            remove_at(queue, p);
            continue;
        }
        if (t1 || t2) {
            // The order matters: j is renamed to i before the old tail is renamed to j, otherwise
            // a pair of the moved tail would be taken for one of the merged histogram. Pairs (i,
            // k) and (j, k) both end as (i, k); such duplicates leave together when that pair is
            // merged, since both ends are then touched.
            if (q.idx1 == j) q.idx1 = i;
            if (q.idx2 == j) q.idx2 = i;
            if (q.idx1 == last) q.idx1 = j;
            if (q.idx2 == last) q.idx2 = j;
            order(q);
            const std::uint64_t sum = list[q.idx1].bit_cost + list[q.idx2].bit_cost;
            // With the plain sum as the limit, a pair survives only while merging it still saves
            // something, so its new cost_diff is negative.
            const std::int64_t threshold = static_cast<std::int64_t>(sum) < 0 ? I64_MAX : static_cast<std::int64_t>(sum);
            const auto c = TW_TRY(combined_costs(list[q.idx1], list[q.idx2], threshold, token));
            if (!c) {
                remove_at(queue, p);
                continue;
            }
            q.cost_combo = c->total;
            q.costs = c->costs;
            q.cost_diff = static_cast<std::int64_t>(c->total) - static_cast<std::int64_t>(sum);
        } else {
            if (q.idx1 == last) q.idx1 = j;
            if (q.idx2 == last) q.idx2 = j;
            order(q);
        }
        if (queue[p].cost_diff < queue[0].cost_diff) std::swap(queue[p], queue[0]);
        ++p;
    }
    return {};
}

// Each round samples up to n / 2 random pairs, merges the best one queued and keeps the others for
// later rounds. It ends when the list falls below min_size, when too many rounds in a row find
// nothing, or after as many rounds as there were histograms at the start.
EncodeResult<void> random_merging(std::vector<Histogram>& list, Histogram& combo, std::vector<Histogram>& spare,
                                  std::vector<HistogramPair>& queue, std::size_t min_size,
                                  const error::WorkToken* token) {
    queue.clear();
    queue.reserve(9);
    // The generator restarts from the same seed on each call, so equal input gives equal groups.
    // The state stays below 2^31, and its product with the multiplier fits easily in 64 bits.
    std::uint64_t seed = 1;
    const std::size_t n0 = list.size();
    std::size_t tries_without_success = 0;
    for (std::size_t iteration = 0; iteration < n0; ++iteration) {
        TW_TRY_VOID(check_token(token));
        const std::size_t n = list.size();
        if (n < min_size) break;
        // This also ends lists of one to three histograms on the first round, since n0 / 2 is then
        // 0 or 1.
        if (++tries_without_success >= n0 / 2) break;
        // Starting from the queue's head means that a new pair is queued only if it beats the best
        // one left over from earlier rounds.
        std::int64_t best = queue.empty() ? 0 : queue[0].cost_diff;
        const std::uint32_t range = static_cast<std::uint32_t>(n - 1) * static_cast<std::uint32_t>(n);
        for (std::size_t t = 0; t < n / 2; ++t) {
            TW_TRY_VOID(check_token(token));
            seed = seed * 48271 % 2147483647;
            // One number below n * (n - 1) picks two different positions: the quotient is a, and
            // the remainder counts the other positions with a skipped. For n = 5, r = 13 gives a =
            // 3, b = 1, and r = 15 gives a = 3, b = 3, which becomes 4.
            const std::uint64_t r = seed % range;
            const std::size_t a = static_cast<std::size_t>(r / (n - 1));
            std::size_t b = static_cast<std::size_t>(r % (n - 1));
            if (b >= a) ++b;
            const std::int64_t c = TW_TRY(push_pair(queue, 9, list, a, b, best, token));
            if (c < 0) {
                best = c;
                if (queue.size() == 9) break;
            }
        }
        if (queue.empty()) continue;
        const HistogramPair head = queue[0];
        // The tail's position before the merge shrinks the list; update_queue_after_merge needs it
        // to recognise pairs of the histogram that moved to idx2.
        const std::size_t last = n - 1;
        TW_TRY_VOID(merge_into(list, combo, spare, head.idx1, head.idx2, head.costs, head.cost_combo, token));
        TW_TRY_VOID(update_queue_after_merge(queue, list, head.idx1, head.idx2, last, token));
        tries_without_success = 0;
    }
    drop_queue_storage(queue);
    return {};
}

// Prices all pairs and merges the best until no merge saves anything. The first pass alone takes n
// * (n - 1) / 2 evaluations, which is why cluster runs it only on a list already at or below its
// target size.
EncodeResult<void> greedy_merging(std::vector<Histogram>& list, Histogram& combo, std::vector<Histogram>& spare,
                                  std::vector<HistogramPair>& queue, const error::WorkToken* token) {
    const std::size_t n = list.size();
    // Above the number of distinct pairs, so push_pair's length limit does not cut in here.
    const std::size_t max_len = n * n;
    queue.clear();
    for (std::size_t i = 0; i < n; ++i) {
        TW_TRY_VOID(every(token, i, 16));
        for (std::size_t j = i + 1; j < n; ++j) {
            TW_TRY_VOID(every(token, j - i - 1, 64));
            TW_TRY_VOID(push_pair(queue, max_len, list, i, j, 0, token));
        }
    }
    while (!queue.empty()) {
        TW_TRY_VOID(check_token(token));
        const HistogramPair head = queue[0];
        const std::size_t i = head.idx1, j = head.idx2, last = list.size() - 1;
        TW_TRY_VOID(merge_into(list, combo, spare, i, j, head.costs, head.cost_combo, token));
        for (std::size_t p = 0; p < queue.size();) {
            TW_TRY_VOID(every(token, p, 16));
            HistogramPair& q = queue[p];
            // Pairs of either merged histogram are dropped instead of re-priced, because the loop
            // below prices the new histogram against the whole list. This also brings in pairs
            // that did not pay before the merge. The pairs kept need only new indices, as their
            // counts are unchanged.
            if (q.idx1 == i || q.idx1 == j || q.idx2 == i || q.idx2 == j) {
                remove_at(queue, p);
                continue;
            }
            if (q.idx1 == last) q.idx1 = j;
            if (q.idx2 == last) q.idx2 = j;
            order(q);
            if (q.cost_diff < queue[0].cost_diff) std::swap(queue[p], queue[0]);
            ++p;
        }
        for (std::size_t k = 0; k < list.size(); ++k) {
            TW_TRY_VOID(every(token, k, 16));
            if (k != i) TW_TRY_VOID(push_pair(queue, max_len, list, i, k, 0, token));
        }
    }
    drop_queue_storage(queue);
    return {};
}

}  // namespace

// Random merging passes its best cost_diff so far as threshold, greedy merging passes 0. For bit
// costs 100 and 80 with threshold -20 the limit is 160: a combined total of 150 is queued and
// returns -30, a total of 165 returns 0.
EncodeResult<std::int64_t> push_pair(std::vector<HistogramPair>& queue, std::size_t max_len,
                                     const std::vector<Histogram>& list, std::size_t a, std::size_t b,
                                     std::int64_t threshold, const error::WorkToken* token) {
    if (queue.size() >= max_len) return 0;
    const std::size_t i1 = std::min(a, b), i2 = std::max(a, b);
    if (i2 >= list.size() || i1 == i2) return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
    const std::uint64_t sum = list[i1].bit_cost + list[i2].bit_cost;
    const std::int64_t t = add_signed_unsigned(threshold, sum);
    const auto c = TW_TRY(combined_costs(list[i1], list[i2], t, token));
    if (!c) return 0;
    // c->total < t <= i64 max, and sum is far below it: the difference is exact.
    const HistogramPair p{i1, i2, static_cast<std::int64_t>(c->total) - static_cast<std::int64_t>(sum), c->total,
                          c->costs};
    queue.push_back(p);
    if (queue.size() > 1 && queue.back().cost_diff < queue[0].cost_diff) std::swap(queue.back(), queue[0]);
    // Taken from the local copy, since the swap may have put another pair at the back.
    return p.cost_diff;
}

// Runs in three stages: tokens are counted into tile histograms, the used ones are merged in
// `working` by up to three methods of rising cost, and each tile is then assigned to one of the
// merged histograms. The histograms in `groups` are summed afresh from that assignment, so they
// can differ from those in `working`, which only serve for pricing.
EncodeResult<void> cluster(std::span<const backward_refs::StreamToken> tokens, std::uint32_t width,
                           std::uint32_t height, unsigned cache_bits, unsigned quality, unsigned histogram_bits,
                           ClusterScratch& s, const error::WorkToken* token) {
    if (width == 0 || quality > 100 || histogram_bits > 31) return internal_error();
    const std::uint64_t tile = std::uint64_t{1} << histogram_bits;
    const std::uint64_t tiles_x = (std::uint64_t{width} + tile - 1) >> histogram_bits;
    const std::uint64_t tiles_y = (std::uint64_t{height} + tile - 1) >> histogram_bits;
    const std::size_t tile_count = static_cast<std::size_t>(std::max<std::uint64_t>(1, tiles_x * tiles_y));

    // Tile histograms, and every token's tile so that a tile's counts can be rebuilt later. The
    // tiles and their merges are narrow where the stream allows; the groups are whole.
    const std::optional<NarrowSymbols> narrow = narrow_symbols(tokens);
    prepare_histograms(s.tiles, tile_count, cache_bits, narrow);
    s.tile_of_token.resize(tokens.size());
    std::uint64_t x = 0, y = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        TW_TRY_VOID(every(token, i, 1024));
        // A copy counts wholly in the tile where it starts, even if it runs on into others.
        const std::uint64_t t = (x >> histogram_bits) + tiles_x * (y >> histogram_bits);
        if (t >= tile_count) return internal_error();
        s.tile_of_token[i] = static_cast<std::uint32_t>(t);
        s.tiles[t].add_token(tokens[i], width);
        x += tokens[i].pixels();
        if (x >= width) {
            // A copy may span several rows: at x = 8 in a width of 10, a length of 25 gives 33, so
            // y grows by 3 and x becomes 3. In very narrow images one token can cross thousands of
            // rows, hence the additional checkpoints by rows.
            const std::uint64_t rows = x / width;
            for (std::uint64_t k = 0; k < rows / 256; ++k) TW_TRY_VOID(check_token(token));
            y += rows;
            x %= width;
        }
    }
    s.tile_costs.resize(tile_count);
    for (std::size_t i = 0; i < tile_count; ++i) {
        TW_TRY_VOID(every(token, i, 16));
        TW_TRY_VOID(s.tiles[i].analyse_costs(token));
        // Saved before the histograms move away; the mapping below needs each tile's own costs and
        // does not analyse the rebuilt counts again.
        s.tile_costs[i] = {s.tiles[i].costs, s.tiles[i].bit_cost, s.tiles[i].trivial_symbol, s.tiles[i].is_used};
    }

    // Working list of the used tiles. The tile histograms move into it: a tile's counts are
    // rebuilt from its tokens when the tiles are mapped, so that the largest structure of the
    // encoder exists once.
    std::size_t n = 0;
    for (std::size_t i = 0; i < tile_count; ++i) {
        TW_TRY_VOID(every(token, i, 64));
        // A tile can be empty when copies that start elsewhere cover it.
        if (!any_used(s.tiles[i])) continue;
        if (n < s.working.size()) std::swap(s.working[n], s.tiles[i]);
        else s.working.push_back(std::move(s.tiles[i]));
        ++n;
    }
    s.working.resize(n);
    // From here on `tiles` is the spare list of the merge steps, so it starts empty.
    s.tiles.clear();
    s.combo.reset(cache_bits, narrow);

    if (quality <= 99 && s.working.size() > 128) TW_TRY_VOID(entropy_bins(s.working, s.combo, s.tiles, token));

    const std::uint64_t q = quality;
    // The target number of groups grows with the cube of quality: 1 at quality 0, 13 at 50 and 100
    // at 100.
    const std::size_t min_size = static_cast<std::size_t>(1 + (q * q * q * 99 + 500'000) / 1'000'000);
    bool greedy = true;
    if (s.working.size() >= min_size) {
        TW_TRY_VOID(random_merging(s.working, s.combo, s.tiles, s.queue, min_size, token));
        // Random merging may give up while the list is still long; the quadratic greedy pass is
        // then skipped.
        greedy = s.working.size() <= min_size;
    }
    if (greedy) TW_TRY_VOID(greedy_merging(s.working, s.combo, s.tiles, s.queue, token));

    // The meta prefix image holds a group index in 16 bits.
    if (s.working.size() > 65536) return internal_error();

    // Every tile to the group whose cost grows least by it, then its counts into that group.
    // Tokens sorted by tile (a counting sort) give each tile's counts back in turn.
    s.tile_start.assign(tile_count + 1, 0);
    // Counts go one place up so that the running sum yields start positions. Tokens in tiles 0, 2,
    // 0 give starts 0, 2, 2, 3 and the order 0, 2, 1.
    for (std::uint32_t t : s.tile_of_token) ++s.tile_start[t + 1];
    for (std::size_t t = 0; t < tile_count; ++t) s.tile_start[t + 1] += s.tile_start[t];
    s.by_tile.resize(tokens.size());
    {
        std::vector<std::uint32_t>& next = s.tile_fill;
        // Separate write cursors, because tile_start must keep the bounds that the mapping loop
        // reads.
        next.assign(s.tile_start.begin(), s.tile_start.end() - 1);
        for (std::size_t i = 0; i < tokens.size(); ++i) s.by_tile[next[s.tile_of_token[i]]++] = static_cast<std::uint32_t>(i);
    }
    s.symbols.assign(tile_count, 0);
    prepare_histograms(s.groups, s.working.size(), cache_bits);
    Histogram& counts = s.combo;
    counts.reset(cache_bits);
    // Without checkpoints to keep, a tile's few counts are priced against each group around the
    // bins they change (combined_costs_sparse).
    const bool sparse = token == nullptr;
    if (sparse) {
        // The runs can be indexed once because `working` stays unchanged during the mapping: tiles
        // are added to `groups` instead. For the same reason a tile's choice does not depend on
        // the tiles mapped before it.
        s.group_runs.resize(s.working.size());
        std::array<std::uint32_t, 256> room;
        for (std::size_t k = 0; k < s.working.size(); ++k)
            for (std::size_t c = 0; c < 5; ++c) index_runs(s.working[k].population(c, room), s.group_runs[k][c]);
    }
    for (std::size_t t = 0; t < tile_count; ++t) {
        TW_TRY_VOID(every(token, t, 16));
        const TileCosts& c = s.tile_costs[t];
        if (!std::any_of(c.is_used.begin(), c.is_used.end(), [](bool b) { return b; })) {
            // No token starts here, so the group has no effect on the counts. Repeating the
            // previous tile's group keeps the map even, which helps optimize_sampling.
            s.symbols[t] = t ? s.symbols[t - 1] : 0;
            continue;
        }
        const auto first = s.by_tile.begin() + s.tile_start[t], last = s.by_tile.begin() + s.tile_start[t + 1];
        for (auto it = first; it != last; ++it) counts.add_token(tokens[*it], width);
        counts.costs = c.costs;
        counts.bit_cost = c.bit_cost;
        counts.trivial_symbol = c.trivial_symbol;
        counts.is_used = c.is_used;
        if (sparse) {
            for (std::size_t c = 0; c < 5; ++c) {
                const std::span<const std::uint32_t> bins = counts.array(c);
                s.tile_bins[c].clear();
                for (std::size_t j = 0; j < bins.size(); ++j)
                    if (bins[j] != 0) s.tile_bins[c].push_back(static_cast<std::uint16_t>(j));
            }
        }
        std::int64_t best = I64_MAX;
        for (std::size_t k = 0; k < s.working.size(); ++k) {
            // Accepts a group only if the tile raises its cost by less than the best rise so far;
            // on a tie the earlier group stays. If the first group goes from 500 to 560, best is
            // 60, and a second group of cost 300 must stay below 360. The first limit saturates at
            // I64_MAX.
            const std::int64_t threshold = add_signed_unsigned(best, s.working[k].bit_cost);
            const auto cost =
                sparse ? combined_costs_sparse(s.working[k], s.group_runs[k], counts, s.tile_bins, threshold)
                       : TW_TRY(combined_costs(s.working[k], counts, threshold, token));
            if (!cost) continue;
            s.symbols[t] = static_cast<std::uint16_t>(k);
            best = static_cast<std::int64_t>(cost->total) - static_cast<std::int64_t>(s.working[k].bit_cost);
        }
        TW_TRY_VOID(s.groups[s.symbols[t]].add_assign_with_checkpoint(counts, token));
        // Takes back exactly the tokens added above, so counts is empty for the next tile without
        // a reset of the whole histogram.
        for (auto it = first; it != last; ++it) counts.clear_token(tokens[*it], width);
    }
    return {};
}

}  // namespace histogram

namespace detail {

// Finds the largest enlargement whose tile rows agree, then reduces it until the columns agree
// too, and only then rewrites the map.
template <class T>
EncodeResult<std::uint8_t> enlarge_tiles(std::vector<T>& map, std::uint32_t width, std::uint32_t height, unsigned bits,
                                         const error::WorkToken* token) {
    if (bits > 8) return static_cast<std::uint8_t>(bits);
    const std::size_t w = ((std::size_t{width} - 1) >> bits) + 1, h = ((std::size_t{height} - 1) >> bits) + 1;
    if (width == 0 || height == 0 || map.size() < w * h) return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
    std::size_t compared = 0;
    const auto count = [&]() -> EncodeResult<void> { return every(token, ++compared, 1024); };
    unsigned best = bits;
    while (best < 9) {
        TW_TRY_VOID(check_token(token));
        // Comparing the first rows of the two halves is enough, as earlier passes have shown the
        // rows within each half to be equal. The first pass compares rows 0 and 1, 2 and 3; the
        // next compares 0 and 2, 4 and 6. A last block without a second half has nothing to
        // compare.
        const std::size_t s = std::size_t{1} << (best - bits);
        bool equal = true;
        for (std::size_t y = 0; equal && y + s < h; y += 2 * s) {
            for (std::size_t x = 0; x < w; ++x) {
                TW_TRY_VOID(count());
                if (map[y * w + x] != map[(y + s) * w + x]) {
                    equal = false;
                    break;
                }
            }
        }
        if (!equal) break;
        ++best;
    }
    if (best == bits) return static_cast<std::uint8_t>(bits);
    // Going down is sound because each smaller size has already passed the row test. Blocks cut
    // off by the right edge are compared over the columns they have.
    while (best > bits) {
        TW_TRY_VOID(check_token(token));
        const std::size_t s = std::size_t{1} << (best - bits);
        bool uniform = true;
        for (std::size_t y = 0; uniform && y < h; ++y) {
            for (std::size_t x0 = 0; uniform && x0 < w; x0 += s) {
                for (std::size_t x = x0 + 1; x < std::min(x0 + s, w); ++x) {
                    TW_TRY_VOID(count());
                    if (map[y * w + x] != map[y * w + x0]) {
                        uniform = false;
                        break;
                    }
                }
            }
        }
        if (uniform) break;
        --best;
    }
    if (best == bits) return static_cast<std::uint8_t>(bits);
    const std::size_t s = std::size_t{1} << (best - bits);
    const std::size_t w2 = ((std::size_t{width} - 1) >> best) + 1, h2 = ((std::size_t{height} - 1) >> best) + 1;
    for (std::size_t y = 0; y < h2; ++y) {
        TW_TRY_VOID(every(token, y, 64));
        for (std::size_t x = 0; x < w2; ++x) {
            TW_TRY_VOID(count());
            // Keeps the top left entry of each block. In a 4 x 4 map with s = 2, new entry 3 comes
            // from old entry 10, row 2 and column 2. The source is never before the target, so
            // ascending order overwrites no entry that is still needed.
            map[y * w2 + x] = map[s * (y * w + x)];
        }
    }
    map.resize(w2 * h2);
    return static_cast<std::uint8_t>(best);
}

// The header only declares the template, so each element type used by other sources needs an
// instantiation here.
template EncodeResult<std::uint8_t> enlarge_tiles(std::vector<std::uint16_t>&, std::uint32_t, std::uint32_t, unsigned,
                                                  const error::WorkToken*);
template EncodeResult<std::uint8_t> enlarge_tiles(std::vector<std::uint32_t>&, std::uint32_t, std::uint32_t, unsigned,
                                                  const error::WorkToken*);

}  // namespace detail

EncodeResult<std::uint8_t> optimize_sampling(std::vector<std::uint16_t>& symbols, std::uint32_t width,
                                             std::uint32_t height, unsigned bits, const error::WorkToken* token) {
    return detail::enlarge_tiles(symbols, width, height, bits, token);
}

}  // namespace tarnwick::codecs::webp::native::encoder
