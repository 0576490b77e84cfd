// Token streams of the lossless encoder.

#include "codecs/webp/native/encoder/references.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "codecs/huge_pages.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::native::encoder::backward_refs {

namespace {

constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();

// x / 100 for every 64-bit x (x / 4 / 25 by a rounded-up reciprocal). Written out: in the large
// re-parse loop g++ 12 emits a divide instruction, a tenth of the loop's time.
[[nodiscard]] inline std::uint64_t div100(std::uint64_t x) noexcept {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(x >> 2) * 0x28F5C28F5C28F5C3u) >> 66);
}

// A match built as one word: g++ 12 writes a ChainMatch's fields one by one, reading the entry
// first.
[[nodiscard]] inline ChainMatch packed(std::uint64_t distance, std::uint64_t length) noexcept {
    return std::bit_cast<ChainMatch>(static_cast<std::uint32_t>(length << 20 | distance));
}
static_assert(std::bit_cast<std::uint32_t>(ChainMatch{5, 7}) == (7u << 20 | 5));

// Checkpoints every `every` steps of a running count.
struct Cadence {
    const error::WorkToken* token;
    std::uint64_t every;
    std::uint64_t count = 0;
    EncodeResult<void> step() {
        ++count;
        if (token && count % every == 0) return check_token(*token);
        return {};
    }
};

}  // namespace

std::uint64_t chain_window(unsigned quality, std::uint32_t width) noexcept {
    const std::uint64_t w = width;
    const std::uint64_t window = quality > 75 ? MAX_WINDOW : quality > 50 ? w * 256 : quality > 25 ? w * 64 : w * 16;
    return std::min(window, MAX_WINDOW);
}

namespace {

// match_length's body, of internal linkage so that the chain walks and parses inline it.
inline EncodeResult<std::uint64_t> leading_equal(std::span<const std::uint32_t> argb, std::size_t a, std::size_t b,
                                                 std::uint64_t limit, const error::WorkToken* token) {
    if (std::max(a, b) + limit > argb.size()) return internal_error();
    std::uint64_t k = 0;
    if (!token) {
        while (k < limit && argb[a + k] == argb[b + k]) ++k;
        return k;
    }
    while (k < limit && argb[a + k] == argb[b + k]) {
        ++k;
        if (k % 256 == 0) TW_TRY_VOID(check_token(*token));
    }
    return k;
}

}  // namespace

EncodeResult<std::uint64_t> match_length(std::span<const std::uint32_t> argb, std::size_t a, std::size_t b,
                                         std::uint64_t limit, const error::WorkToken* token) {
    return leading_equal(argb, a, b, limit, token);
}

EncodeResult<void> hash_chain(std::span<const std::uint32_t> argb, std::uint32_t width, unsigned quality,
                              std::span<ChainMatch> bm, std::vector<std::int32_t>& heads, const error::WorkToken* token) {
    const std::size_t n = argb.size();
    if (n < 3 || bm.size() != n || width == 0 || n > std::size_t{std::numeric_limits<std::int32_t>::max()})
        return internal_error();
    heads.assign(HASH_HEADS, -1);
    // The links live in the table's own entries, four bytes each (all ones: none): a walk reads
    // links only below the position being searched, and every entry written is at or above it.
    // A separate array would be as large as the table, and fresh memory costs more than its use.
    constexpr std::uint32_t NO_LINK = 0xFFFFFFFFu;
    std::fill(bm.begin(), bm.end(), std::bit_cast<ChainMatch>(NO_LINK));
    const auto link_to = [&](std::size_t q, std::uint32_t key) {
        bm[q] = std::bit_cast<ChainMatch>(static_cast<std::uint32_t>(heads[key]));
    };
    const auto link_of = [&](std::uint64_t q) {
        const auto link = std::bit_cast<std::uint32_t>(bm[q]);
        return link == NO_LINK ? NONE : std::uint64_t{link};
    };

    // Phase 1: chain each pixel to the previous one with the same pair hash; inside a run the
    // pair is the colour and the run positions left.
    bool comp = argb[0] == argb[1];
    std::size_t p = 0;
    while (p < n - 2) {
        if (token && p != 0 && p % 1024 == 0) TW_TRY_VOID(check_token(*token));
        const bool comp_next = argb[p + 1] == argb[p + 2];
        if (comp && comp_next) {
            std::size_t run = 1;
            while (p + run + 2 < n) {
                if (token && run + 2 > 256 && (run + 2) % 256 == 1) TW_TRY_VOID(check_token(*token));
                if (argb[p + run + 2] != argb[p]) break;
                ++run;
            }
            if (run > MAX_COPY_LENGTH) {
                p += run - MAX_COPY_LENGTH;
                run = MAX_COPY_LENGTH;
            }
            for (std::size_t k = 0; k < run; ++k) {
                const std::uint32_t key = pair_hash(argb[p + k], static_cast<std::uint32_t>(run - k));
                link_to(p + k, key);
                heads[key] = static_cast<std::int32_t>(p + k);
                if (token && (k + 1) % 256 == 0) TW_TRY_VOID(check_token(*token));
            }
            p += run;
            comp = false;
        } else {
            const std::uint32_t key = pair_hash(argb[p], argb[p + 1]);
            link_to(p, key);
            heads[key] = static_cast<std::int32_t>(p);
            ++p;
            comp = comp_next;
        }
    }
    link_to(n - 2, pair_hash(argb[n - 2], argb[n - 1]));

    // Phase 2: from the end, the best match within the window, extended to the left.
    const std::uint64_t iterations = chain_iterations(quality);
    const std::uint64_t window = chain_window(quality, width);
    Cadence walk{token, 64};
    std::uint64_t base = n - 2;
    while (base >= 1) {
        if (token && base % 1024 == 0) TW_TRY_VOID(check_token(*token));
        const std::uint64_t max_len = std::min<std::uint64_t>(n - 1 - base, MAX_COPY_LENGTH);
        const std::uint64_t length_max = std::min<std::uint64_t>(n - 1 - base, 256);
        const std::uint64_t min_pos = base >= window ? base - window : 0;
        ChainMatch best{};
        std::uint64_t budget = iterations;
        if (base >= width) {
            const std::uint64_t above = TW_TRY(leading_equal(argb, base - width, base, max_len, token));
            if (above != 0) best = {width, above};
            --budget;
        }
        const std::uint64_t prev = TW_TRY(leading_equal(argb, base - 1, base, max_len, token));
        if (prev > best.length) best = {1, prev};
        --budget;
        const std::uint64_t link = link_of(base);
        if (link != NONE && link >= min_pos && best.length < MAX_COPY_LENGTH) {
            std::uint64_t pos = link;
            for (std::uint64_t examined = 0; examined + 1 < budget; ++examined) {
                if (pos >= base) return internal_error();
                if (token) TW_TRY_VOID(walk.step());  // the count matters only to checkpoints
                if (argb[pos + best.length] == argb[base + best.length]) {
                    const std::uint64_t cur = TW_TRY(leading_equal(argb, pos, base, max_len, token));
                    if (cur > best.length) {
                        best = {base - pos, cur};
                        if (cur >= length_max) break;
                    }
                }
                const std::uint64_t next = link_of(pos);
                if (next == NONE || next < min_pos || best.length >= MAX_COPY_LENGTH) break;
                pos = next;
            }
        }
        if (best.distance == 0) {
            bm[base] = {0, best.length};
            --base;
            continue;
        }
        std::uint64_t max_base = base;
        bm[base] = best;
        const std::uint64_t distance = best.distance;
        std::uint64_t length = best.length;
        std::uint64_t written = 0;
        for (;;) {
            const std::uint64_t b = base - 1;
            if (b < distance || argb[b - distance] != argb[b]) break;
            // A closer match of the same length may exist; search again there.
            if (length == MAX_COPY_LENGTH && distance != 1 && b + MAX_COPY_LENGTH < max_base) break;
            if (length < MAX_COPY_LENGTH) {
                ++length;
                max_base = b;
            }
            base = b;
            bm[b] = packed(distance, length);
            if (token && ++written % 256 == 0) TW_TRY_VOID(check_token(*token));
        }
        base -= 1;
    }
    bm[0] = {(std::uint32_t{1} << 20) - 1, 0};  // position 0 keeps its (empty) link
    bm[n - 1] = {};
    return {};
}

std::vector<std::uint64_t> neighbour_offsets(std::uint32_t width) {
    std::array<std::uint64_t, 32> slot{};
    for (std::int64_t y = 0; y <= 6; ++y) {
        for (std::int64_t x = -6; x <= 6; ++x) {
            const std::int64_t offset = y * std::int64_t{width} + x;
            if (offset <= 0) continue;
            const std::uint64_t code = plane_code(width, static_cast<std::uint64_t>(offset));
            if (code - 1 < 32) slot[code - 1] = static_cast<std::uint64_t>(offset);
        }
    }
    std::vector<std::uint64_t> out;
    for (std::uint64_t o : slot)
        if (o != 0) out.push_back(o);
    return out;
}

namespace {

// The neighbourhood search of box_chain over counted runs; with `Checked` false (no token) it
// carries no checkpoints, which keeps its loop in registers.
template <bool Checked>
EncodeResult<void> box_search(std::span<const std::uint32_t> argb, std::span<ChainMatch> bm,
                              std::span<const std::uint16_t> count, std::span<const std::ptrdiff_t> offsets,
                              std::span<const std::ptrdiff_t> fresh, const error::WorkToken* token) {
    const std::size_t n = argb.size();
    Cadence tried{token, 64};
    const std::uint64_t furthest =
        offsets.empty() ? 0 : static_cast<std::uint64_t>(-*std::min_element(offsets.begin(), offsets.end()));
    std::uint64_t prev_offset = 0, prev_length = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (Checked && i % 1024 == 0) TW_TRY_VOID(check_token(*token));
        const ChainMatch hashed = bm[i];
        if (hashed.length >= MAX_COPY_LENGTH &&
            std::find(offsets.begin(), offsets.end(), -static_cast<std::ptrdiff_t>(hashed.distance)) != offsets.end()) {
            prev_offset = hashed.distance;
            prev_length = hashed.length;
            continue;
        }
        const bool use_prev = prev_length >= 2 && prev_length <= MAX_COPY_LENGTH - 1;
        const std::span<const std::ptrdiff_t> list = use_prev ? fresh : offsets;
        // Only a length above 4 is kept, so the search starts there (a tie keeps the first
        // offset, as before). The walk measures a match exactly up to the cap, above any length
        // searched for, so an offset can win only if its pixel at best_length matches too: the
        // one comparison that rejects most offsets, before the walk.
        std::uint64_t best_length = std::max<std::uint64_t>(use_prev ? prev_length - 1 : 0, 4);
        std::uint64_t best_offset = use_prev ? prev_offset : 0;
        const std::uint32_t pixel = argb[i];
        const std::uint16_t run = count[i];
        const std::uint32_t* const here = argb.data() + i;
        // Offsets come negated, so that a comparison is one indexed read.
        const auto scan = [&](auto behind) -> EncodeResult<void> {
            const std::uint32_t* target = here + best_length;
            std::uint32_t wanted = *target;
            for (const std::ptrdiff_t back : list) {
                if (Checked) TW_TRY_VOID(tried.step());  // the count matters only to checkpoints
                if (!behind && static_cast<std::ptrdiff_t>(i) + back < 0) continue;
                if (target[back] != wanted || here[back] != pixel) continue;
                // Whole runs are compared at once.
                std::size_t a = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + back), b = i;
                std::uint64_t cur = 0;
                for (std::uint16_t cb = run;; cb = count[b]) {
                    const std::uint64_t before = cur;
                    const std::uint16_t ca = count[a];
                    cur += std::min(ca, cb);
                    if (Checked && cur / 256 != before / 256) TW_TRY_VOID(check_token(*token));
                    if (ca != cb) break;
                    a += ca;
                    b += ca;
                    if (cur > MAX_COPY_LENGTH || b >= n || argb[a] != argb[b]) break;
                }
                if (cur > best_length) {
                    best_offset = static_cast<std::uint64_t>(-back);
                    if (cur >= MAX_COPY_LENGTH) {
                        best_length = MAX_COPY_LENGTH;
                        break;
                    }
                    best_length = cur;
                    if (best_length >= n - i) break;  // no longer match fits
                    target = here + best_length;
                    wanted = *target;
                }
            }
            return {};
        };
        // Past the first rows every offset lies inside the image.
        if (best_length >= n - i) {
        } else if (i >= furthest) {
            TW_TRY_VOID(scan(std::true_type{}));
        } else {
            TW_TRY_VOID(scan(std::false_type{}));
        }
        const ChainMatch result = best_length <= 4 ? ChainMatch{} : ChainMatch{best_offset, best_length};
        bm[i] = result;
        prev_offset = result.distance;
        prev_length = result.length;
    }
    return {};
}

}  // namespace

EncodeResult<void> box_chain(std::span<const std::uint32_t> argb, std::uint32_t width, std::span<ChainMatch> bm,
                             std::vector<std::uint16_t>& count, const error::WorkToken* token) {
    const std::size_t n = argb.size();
    if (bm.size() != n || width == 0) return internal_error();
    if (n < 2) return {};
    bm[0] = {0, 0};
    memory::clear_with_room(count, n);
    memory::resize_uninitialized(count, n);  // written below, last entry first
    count[n - 1] = 1;
    for (std::size_t p = n - 1; p-- > 0;) {
        if (token && p % 1024 == 0) TW_TRY_VOID(check_token(*token));
        if (argb[p] == argb[p + 1])
            count[p] = count[p + 1] == MAX_COPY_LENGTH ? count[p + 1] : static_cast<std::uint16_t>(count[p + 1] + 1);
        else
            count[p] = 1;
    }
    const std::vector<std::uint64_t> offsets = neighbour_offsets(width);
    std::vector<std::ptrdiff_t> backs, fresh;
    for (std::uint64_t o : offsets) {
        backs.push_back(-static_cast<std::ptrdiff_t>(o));
        if (std::find(offsets.begin(), offsets.end(), o - 1) == offsets.end()) fresh.push_back(backs.back());
    }

    return token ? box_search<true>(argb, bm, count, backs, fresh, token)
                 : box_search<false>(argb, bm, count, backs, fresh, nullptr);
}

EncodeResult<void> lz77(std::span<const std::uint32_t> argb, std::span<const ChainMatch> bm,
                        std::vector<StreamToken>& tokens, const error::WorkToken* token) {
    const std::size_t n = argb.size();
    if (bm.size() != n) return internal_error();
    memory::clear_with_room(tokens, n);
    std::uint64_t next_check = 1024;
    const auto scanned = [&](std::uint64_t pos) -> EncodeResult<void> {
        if (token && pos >= next_check) {
            next_check = pos + 1024;
            return check_token(*token);
        }
        return {};
    };
    std::size_t i = 0;
    while (i < n) {
        TW_TRY_VOID(scanned(i));
        const ChainMatch m = bm[i];
        if (m.length < 4) {
            tokens.push_back(StreamToken::literal(argb[i]));
            ++i;
            continue;
        }
        if (m.distance == 0 || m.distance > i || m.length > n - i) return internal_error();
        // The copy stops where a later match reaches furthest.
        const std::size_t j_max = std::min<std::size_t>(i + m.length, n - 1);
        std::uint64_t chosen = 1, furthest = 0;
        for (std::size_t j = i + 1; j <= j_max; ++j) {
            TW_TRY_VOID(scanned(j));
            const std::uint64_t length = bm[j].length;
            const std::uint64_t reach = j + (length >= 4 ? length : 1);
            if (reach > furthest) {
                furthest = reach;
                chosen = j - i;
                if (furthest >= n) break;
            }
        }
        if (chosen == 1) {
            tokens.push_back(StreamToken::literal(argb[i]));
        } else {
            tokens.push_back(StreamToken::copy(m.distance, chosen));
        }
        i += chosen;
    }
    return {};
}

EncodeResult<void> run_length(std::span<const std::uint32_t> argb, std::uint32_t width,
                              std::vector<StreamToken>& tokens, const error::WorkToken* token) {
    const std::size_t n = argb.size();
    memory::clear_with_room(tokens, n);
    if (n == 0) return {};
    if (width == 0) return internal_error();
    tokens.push_back(StreamToken::literal(argb[0]));
    std::size_t i = 1;
    while (i < n) {
        if (token && i % 1024 == 0) TW_TRY_VOID(check_token(*token));
        const std::uint64_t limit = std::min<std::uint64_t>(n - i, MAX_COPY_LENGTH);
        const std::uint64_t rle = TW_TRY(leading_equal(argb, i - 1, i, limit, token));
        const std::uint64_t above = i < width ? 0 : TW_TRY(leading_equal(argb, i - width, i, limit, token));
        if (rle >= 4 && rle >= above) {
            tokens.push_back(StreamToken::copy(1, rle));
            i += rle;
        } else if (above >= 4) {
            tokens.push_back(StreamToken::copy(width, above));
            i += above;
        } else {
            tokens.push_back(StreamToken::literal(argb[i]));
            ++i;
        }
    }
    return {};
}

// ---- cost intervals ---------------------------------------------------------------------------

void CostManager::reset(std::size_t pixels, std::span<const std::int64_t> lc) {
    costs_.resize(WINDOW);
    memory::clear_with_room(step_lengths, pixels);
    memory::resize_uninitialized(step_lengths, pixels);
    prepared_ = 0;
    floor_ = 0;
    (void)prepare(1);  // the window is empty
    length_costs.assign(lc.begin(), lc.end());
    runs.clear();
    for (std::size_t k = 0; k < length_costs.size(); ++k) {
        if (runs.empty() || runs.back().cost != length_costs[k])
            runs.push_back({length_costs[k], k, k + 1});
        else
            runs.back().end = k + 1;
    }
    intervals_.clear();
    head_ = 0;
}

bool CostManager::prepare_block(std::uint64_t end) noexcept {
    const std::uint64_t to = std::min<std::uint64_t>(step_lengths.size(), (end / PREPARE_BLOCK + 1) * PREPARE_BLOCK);
    if (to > floor_ + WINDOW) return false;
    for (std::uint64_t j = prepared_; j < to; ++j) costs_[j & (WINDOW - 1)] = std::numeric_limits<std::int64_t>::max();
    std::fill(step_lengths.begin() + static_cast<std::ptrdiff_t>(prepared_),
              step_lengths.begin() + static_cast<std::ptrdiff_t>(to), std::uint16_t{1});
    prepared_ = to;
    return true;
}

EncodeResult<void> CostManager::push_with_checkpoint(std::int64_t d, std::uint64_t p, std::uint64_t length,
                                                     const error::WorkToken* token) {
    TW_TRY_VOID(check_token(token));
    if (length > length_costs.size() || p + length > step_lengths.size() || !prepare(p + length))
        return internal_error();
    if (length < DIRECT_LENGTH) {
        for (std::uint64_t k = 0; k < length; ++k) apply(p + k, d + length_costs[k], p);
        return {};
    }
    if (!token && 2 * (intervals_.size() - head_) + runs.size() + 4 <= MAX_INTERVALS) {
        // No run's merge could meet the interval limit (a merge adds at most one piece per
        // interval or gap it meets, plus two), so the runs merge as one piecewise offer.
        offer_.clear();
        for (const LengthCostRun& r : runs) {
            if (r.start >= length) break;
            offer_.push_back({r.cost + d, p + r.start, p + std::min(r.end, length), p});
        }
        merge_offer();
        return {};
    }
    std::uint64_t examined = 0;
    for (const LengthCostRun& r : runs) {
        if (r.start >= length) break;
        const std::uint64_t a = p + r.start, b = p + std::min(r.end, length);
        const std::int64_t c = r.cost + d;
        if (a >= b) continue;
        if (intervals_.size() - head_ >= MAX_INTERVALS) {
            for (std::uint64_t j = a; j < b; ++j) apply(j, c, p);
            continue;
        }
        TW_TRY_VOID(merge(c, a, b, p, token, examined));
    }
    return {};
}

EncodeResult<void> CostManager::merge(std::int64_t c, std::uint64_t a, std::uint64_t b, std::uint64_t p,
                                      const error::WorkToken* token, std::uint64_t& examined) {
    // Checkpoints as for one visit per interval a plain scan of the list would examine: all of
    // them first, at each gap and once the offer is in, and those up to each interval met.
    const std::size_t n = intervals_.size() - head_;
    const auto examine = [&](std::uint64_t k) -> EncodeResult<void> {
        if (!token) {
            examined += k;
            return {};
        }
        for (; k > 0; --k)
            if (++examined % 1024 == 0) TW_TRY_VOID(check_token(*token));
        return {};
    };
    TW_TRY_VOID(examine(n));
    offer_.assign(1, {c, a, b, p});
    return merge_pieces([&](std::size_t k) { return examine(k == NO_INTERVAL ? n : k - head_ + 1); });
}

void CostManager::merge_offer() {
    (void)merge_pieces([](std::size_t) -> EncodeResult<void> { return {}; });
}

template <class Examine>
EncodeResult<void> CostManager::merge_pieces(Examine examine) {
    // The intervals are disjoint and sorted by start, so by end too: those meeting the offer
    // [a, b) are the run [lo, hi) (indices into intervals_, from head_), and at most one of them
    // holds any point. One walk along the offer's pieces and the met intervals builds the stretch
    // from the interval before lo to the one after hi: each gap takes the offer, each overlap the
    // cheaper (the older on a tie), the parts of the met intervals outside [a, b) stay, and equal
    // neighbours join. The list had no equal neighbours before (each merge leaves it so, and
    // cleaning drops a prefix), so only this stretch can change.
    std::vector<CostInterval>& intervals = intervals_;
    const std::uint64_t a = offer_.front().start, b = offer_.back().end;
    const auto first = intervals.begin();
    const auto lo = static_cast<std::size_t>(
        std::partition_point(first + static_cast<std::ptrdiff_t>(head_), intervals.end(),
                             [a](const CostInterval& iv) { return iv.end <= a; }) -
        first);
    const auto hi = static_cast<std::size_t>(
        std::partition_point(first + static_cast<std::ptrdiff_t>(lo), intervals.end(),
                             [b](const CostInterval& iv) { return iv.start < b; }) -
        first);
    pieces_.clear();
    const auto add = [this](std::int64_t cost, std::uint64_t s, std::uint64_t e, std::uint64_t index) {
        if (!pieces_.empty() && pieces_.back().end == s && pieces_.back().cost == cost && pieces_.back().index == index)
            pieces_.back().end = e;
        else
            pieces_.push_back({cost, s, e, index});
    };
    const std::size_t from = lo > head_ ? lo - 1 : lo, to = hi < intervals.size() ? hi + 1 : hi;
    for (std::size_t k = from; k < lo; ++k) add(intervals[k].cost, intervals[k].start, intervals[k].end, intervals[k].index);
    if (lo < hi && intervals[lo].start < a) add(intervals[lo].cost, intervals[lo].start, a, intervals[lo].index);
    bool offered = false;
    std::size_t j = 0, k = lo, met = NO_INTERVAL;
    for (std::uint64_t pos = a; pos < b;) {
        const CostInterval& o = offer_[j];
        std::uint64_t end = o.end;
        if (k < hi && intervals[k].start <= pos) {  // inside interval k
            const CostInterval& iv = intervals[k];
            if (met != k) TW_TRY_VOID(examine(met = k));
            end = std::min(end, iv.end);
            if (o.cost < iv.cost) {
                add(o.cost, pos, end, o.index);
                offered = true;
            } else {
                add(iv.cost, pos, end, iv.index);
            }
            if (end == iv.end) ++k;
        } else {  // a gap: no interval holds it
            TW_TRY_VOID(examine(NO_INTERVAL));
            if (k < hi) end = std::min(end, intervals[k].start);
            add(o.cost, pos, end, o.index);
            offered = true;
        }
        if (end == o.end) ++j;
        pos = end;
    }
    if (!offered) return {};
    TW_TRY_VOID(examine(NO_INTERVAL));
    if (lo < hi && intervals[hi - 1].end > b)
        add(intervals[hi - 1].cost, b, intervals[hi - 1].end, intervals[hi - 1].index);
    for (std::size_t q = hi; q < to; ++q) add(intervals[q].cost, intervals[q].start, intervals[q].end, intervals[q].index);
    const auto at = [&](std::size_t q) { return intervals.begin() + static_cast<std::ptrdiff_t>(q); };
    const std::size_t common = std::min(to - from, pieces_.size());
    std::copy(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(common), at(from));
    if (pieces_.size() > common)
        intervals.insert(at(from + common), pieces_.begin() + static_cast<std::ptrdiff_t>(common), pieces_.end());
    else
        intervals.erase(at(from + common), at(to));
    return {};
}

EncodeResult<void> CostManager::update_at_with_checkpoint(std::uint64_t i, bool clean, const error::WorkToken* token,
                                                          std::uint64_t& visits) {
    TW_TRY_VOID(check_token(token));
    if (i >= step_lengths.size() || !prepare(i + 1)) return internal_error();
    const auto visit = [&]() -> EncodeResult<void> {
        if (token && ++visits % 256 == 0) return check_token(*token);
        return {};
    };
    for (std::size_t k = head_; k < intervals_.size(); ++k) {
        const CostInterval& iv = intervals_[k];
        if (iv.start > i) break;
        TW_TRY_VOID(visit());
        if (i < iv.end) apply(i, iv.cost, iv.index);
    }
    if (clean) {
        floor_ = std::max(floor_, i);  // the search has moved past the costs before i
        // Checkpoints as for one visit per interval.
        if (token) {
            for (std::size_t k = head_; k < intervals_.size(); ++k) TW_TRY_VOID(visit());
        } else {
            visits += intervals_.size() - head_;
        }
        drop_before(i);
    }
    return {};
}

// ---- trace-backwards --------------------------------------------------------------------------

EncodeResult<std::vector<StreamToken>> trace_backwards_impl_common(std::span<const std::uint32_t> argb,
                                                                   std::uint32_t width,
                                                                   std::span<const ChainMatch> bm,
                                                                   std::span<const StreamToken> first_tokens,
                                                                   unsigned cache_bits, const error::WorkToken* token,
                                                                   TraceScratch& s) {
    const std::size_t n = argb.size();
    if (bm.size() != n || width == 0 || cache_bits > 11) return internal_error();
    std::vector<StreamToken> out;
    if (n == 0) return out;
    memory::clear_with_room(out, n);
    const std::size_t cache_size = cache_bits ? std::size_t{1} << cache_bits : 0;

    // Cost model from the first stream.
    s.literal.assign(280 + cache_size, 0);
    s.red.assign(256, 0);
    s.blue.assign(256, 0);
    s.alpha.assign(256, 0);
    s.distance.assign(40, 0);
    for (const StreamToken& t : first_tokens) {
        switch (t.kind) {
            case StreamToken::Kind::Literal:
                ++s.literal[(t.argb >> 8) & 0xFF];
                ++s.red[(t.argb >> 16) & 0xFF];
                ++s.blue[t.argb & 0xFF];
                ++s.alpha[t.argb >> 24];
                break;
            case StreamToken::Kind::Copy: {
                if (t.length == 0 || t.length > MAX_COPY_LENGTH || t.distance == 0 || t.distance > n) return internal_error();
                ++s.literal[256 + prefix_encode(static_cast<std::uint32_t>(t.length)).code];
                ++s.distance[prefix_encode(static_cast<std::uint32_t>(plane_code(width, t.distance))).code];
                break;
            }
            case StreamToken::Kind::CacheIndex:
                if (t.slot >= cache_size) return internal_error();
                ++s.literal[280 + t.slot];
                break;
        }
    }
    TW_TRY_VOID(population_cost_in_place_with_checkpoint(s.literal, token));
    TW_TRY_VOID(population_cost_in_place_with_checkpoint(s.red, token));
    TW_TRY_VOID(population_cost_in_place_with_checkpoint(s.blue, token));
    TW_TRY_VOID(population_cost_in_place_with_checkpoint(s.alpha, token));
    population_cost_in_place(s.distance);
    TW_TRY_VOID(check_token(token));

    const std::size_t lengths = std::min<std::size_t>(n, MAX_COPY_LENGTH);
    s.length_costs.resize(lengths);
    for (std::size_t k = 0; k < lengths; ++k) {
        const PrefixCode code = prefix_encode(static_cast<std::uint32_t>(std::max<std::size_t>(k, 1)));
        s.length_costs[k] = std::int64_t{s.literal[256 + code.code]} + (std::int64_t{code.extra_bits} << 23);
    }
    CostManager& m = s.manager;
    m.reset(n, s.length_costs);
    s.cache.assign(cache_size, 0);

    // A cache hit costs 68% of its slot's symbol, a literal 82% of its four symbols, rounded.
    // The costs are not negative, so the divisions are unsigned: a multiply, not a divide.
    s.hit_costs.resize(cache_size);
    for (std::size_t k = 0; k < cache_size; ++k)
        s.hit_costs[k] = static_cast<std::int64_t>((std::uint64_t{s.literal[280 + k]} * 68 + 50) / 100);
    // Both prices are formed and one is picked: whether a pixel is in the cache is data the
    // branch predictor does not learn. A hit leaves the slot as it was, so it is written always.
    const std::uint32_t* const green = s.literal.data();
    const std::uint32_t* const red = s.red.data();
    const std::uint32_t* const blue = s.blue.data();
    const std::uint32_t* const alpha = s.alpha.data();
    const auto relax_literal = [&](std::size_t i, std::int64_t prev) __attribute__((always_inline)) {
        const std::uint32_t v = argb[i];
        const std::uint64_t sum = std::uint64_t{green[(v >> 8) & 0xFF]} + red[(v >> 16) & 0xFF] + blue[v & 0xFF] +
                                  alpha[v >> 24];
        std::int64_t c = static_cast<std::int64_t>(div100(sum * 82 + 50));
        if (cache_bits) {
            const std::uint32_t slot = cache_slot(v, cache_bits);
            const std::int64_t hit = s.hit_costs[slot];
            c = s.cache[slot] == v ? hit : c;
            s.cache[slot] = v;
        }
        if (prev + c < m.cost(i)) m.set(i, prev + c, 1);
    };

    if (!m.prepare(1)) return internal_error();
    relax_literal(0, 0);
    // The pixels' search with and without checkpoints: without a token its loop tests for none.
    const auto search = [&](auto checked) -> EncodeResult<void> {
        const error::WorkToken* const tk = decltype(checked)::value ? token : nullptr;
        std::uint64_t visits = 0;
        std::uint64_t offset_prev = NONE, len_prev = 0;
        bool first_constant = false;
        std::int64_t reach = 0, offset_cost = 0;
        for (std::size_t i = 1; i < n; ++i) {
            if (tk && i % 256 == 0) TW_TRY_VOID(check_token(*tk));
            if (!m.prepare(i + 1)) return internal_error();
            const std::int64_t prev = m.cost(i - 1);
            const auto [offset, len] = bm[i];
            relax_literal(i, prev);
            if (len >= 2) {
                if (offset == 0 || offset > i || len > n - i) return internal_error();
                if (offset != offset_prev) {
                    const PrefixCode code = prefix_encode(static_cast<std::uint32_t>(plane_code(width, offset)));
                    offset_cost = std::int64_t{s.distance[code.code]} + (std::int64_t{code.extra_bits} << 23);
                    TW_TRY_VOID(m.push_with_checkpoint(prev + offset_cost, i, len, tk));
                    first_constant = true;
                } else {
                    // Same distance as the previous pixel: push only where the covered reach grows.
                    if (first_constant) reach = static_cast<std::int64_t>(i + len_prev) - 2;
                    if (static_cast<std::int64_t>(i - 1 + len) > reach) {
                        std::size_t j = i;
                        std::uint64_t len_j = 0;
                        if (reach >= static_cast<std::int64_t>(i)) {
                            const auto last = static_cast<std::size_t>(reach);
                            j = last + 1;
                            for (std::size_t k = i; k <= last; ++k) {
                                if (k + 1 >= n || bm[k + 1].distance != offset) {
                                    j = k;
                                    break;
                                }
                            }
                            if (j >= n) return internal_error();
                            len_j = bm[j].length;
                            if (len_j > n - j) return internal_error();
                        }
                        TW_TRY_VOID(m.update_at_with_checkpoint(j - 1, false, tk, visits));
                        TW_TRY_VOID(m.update_at_with_checkpoint(j, false, tk, visits));
                        if (m.cost(j - 1) == std::numeric_limits<std::int64_t>::max()) return internal_error();
                        TW_TRY_VOID(m.push_with_checkpoint(m.cost(j - 1) + offset_cost, j, len_j, tk));
                        reach = static_cast<std::int64_t>(j - 1 + len_j);
                    }
                }
                first_constant = offset != offset_prev;
            }
            if (tk) TW_TRY_VOID(m.update_at_with_checkpoint(i, true, tk, visits));
            else m.settle(i);
            offset_prev = offset;
            len_prev = len;
        }
        return {};
    };
    TW_TRY_VOID(token ? search(std::true_type{}) : search(std::false_type{}));

    // Walk back from the last pixel.
    s.path.clear();
    std::uint64_t p = n, sum = 0;
    while (p > 0) {
        const std::uint64_t step = m.step_lengths[p - 1];
        if (step == 0 || step > p) return internal_error();
        s.path.push_back(m.step_lengths[p - 1]);
        if (token && (sum + step) / 256 != sum / 256) TW_TRY_VOID(check_token(*token));
        sum += step;
        p -= step;
    }
    std::reverse(s.path.begin(), s.path.end());

    std::fill(s.cache.begin(), s.cache.end(), 0);
    std::size_t q = 0;
    for (std::uint64_t step : s.path) {
        if (step == 1) {
            const std::uint32_t v = argb[q];
            const std::uint32_t slot = cache_bits ? cache_slot(v, cache_bits) : 0;
            if (cache_bits && s.cache[slot] == v) {
                out.push_back(StreamToken::cache_index(slot));
            } else {
                out.push_back(StreamToken::literal(v));
                if (cache_bits) s.cache[slot] = v;
            }
        } else {
            // A step the search could not have priced as a valid copy is a fault, not output.
            const std::uint64_t d = bm[q].distance;
            if (d == 0 || d > q || step > MAX_COPY_LENGTH ||
                !std::equal(argb.begin() + static_cast<std::ptrdiff_t>(q - d),
                            argb.begin() + static_cast<std::ptrdiff_t>(q - d + step),
                            argb.begin() + static_cast<std::ptrdiff_t>(q)))
                return internal_error();
            out.push_back(StreamToken::copy(d, step));
            TW_TRY_VOID(populate_cache(argb, q, step, cache_bits, s.cache, token));
        }
        if (token && (q + step) / 256 != q / 256) TW_TRY_VOID(check_token(*token));
        q += step;
    }
    return out;
}

// ---- candidates -------------------------------------------------------------------------------

namespace {

// Replaces c's tokens by the re-parse when that is estimated strictly smaller.
EncodeResult<void> improve(std::span<const std::uint32_t> argb, std::uint32_t width, unsigned quality,
                           std::span<const ChainMatch> bm, CacheChoice& c, TraceScratch& scratch,
                           const error::WorkToken* token) {
    if (quality < 25) return {};
    TW_TRY_VOID(check_token(token));
    std::vector<StreamToken> t =
        TW_TRY(trace_backwards_impl_common(argb, width, bm, c.tokens, c.cache_bits, token, scratch));
    const std::uint64_t bits = TW_TRY(estimated_bits_with_checkpoint(t, c.cache_bits, token));
    if (bits < c.estimate) {
        c.tokens.swap(t);
        c.estimate = bits;
    }
    return {};
}

}  // namespace

EncodeResult<std::vector<RefCandidate>> candidates(std::span<const std::uint32_t> argb, std::uint32_t width,
                                                   bool main_image, unsigned quality, unsigned cache_bits_max,
                                                   ReferenceScratch& s, const error::WorkToken* token) {
    const std::size_t n = argb.size();
    std::vector<RefCandidate> list;
    if (n == 0) {
        list.push_back({});
        return list;
    }
    if (width == 0 || quality > 100 || cache_bits_max > 11) return internal_error();
    memory::clear_with_room(s.best_matches, n);
    if (n >= 3) {
        memory::resize_uninitialized(s.best_matches, n);  // the chain writes every entry
        TW_TRY_VOID(hash_chain(argb, width, quality, s.best_matches, s.heads, token));
    } else {
        s.best_matches.assign(n, ChainMatch{});
    }

    TW_TRY_VOID(lz77(argb, s.best_matches, s.work, token));
    CacheChoice standard = TW_TRY(choose_color_cache(s.work, main_image, cache_bits_max, argb, token));
    TW_TRY_VOID(run_length(argb, width, s.work, token));
    // The run-length stream is kept only when it wins: usually it is the longer one, and fresh.
    CacheChoice runs = TW_TRY(choose_color_cache(s.work, main_image, cache_bits_max, argb, token, false));
    if (standard.estimate > runs.estimate) {
        if (!token) with_cache(s.work, runs.cache_bits, argb, runs.tokens);
        list.push_back({std::move(runs.tokens), static_cast<std::uint8_t>(runs.cache_bits)});
    } else {
        TW_TRY_VOID(improve(argb, width, quality, s.best_matches, standard, s.trace, token));
        list.push_back({std::move(standard.tokens), static_cast<std::uint8_t>(standard.cache_bits)});
    }
    if (main_image && cache_bits_max <= 4) {
        // The run counts borrow the re-parse's step lengths: both two bytes a pixel, never in
        // use at once, and one fresh array fewer.
        TW_TRY_VOID(box_chain(argb, width, s.best_matches, s.trace.manager.step_lengths, token));
        TW_TRY_VOID(lz77(argb, s.best_matches, s.work, token));
        CacheChoice box = TW_TRY(choose_color_cache(s.work, main_image, cache_bits_max, argb, token));
        TW_TRY_VOID(improve(argb, width, quality, s.best_matches, box, s.trace, token));
        list.push_back({std::move(box.tokens), static_cast<std::uint8_t>(box.cache_bits)});
    }
    return list;
}

}  // namespace tarnwick::codecs::webp::native::encoder::backward_refs
