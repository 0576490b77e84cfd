// The lossless encoder's transforms and their searches. Costs are integers in units of 2^-23 bit.

#include "codecs/webp/native/encoder/transforms.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "codecs/webp/native/encoder/backward_refs.hpp"
#include "codecs/webp/native/encoder/cluster.hpp"
#include "codecs/webp/native/lossless_predict.hpp"

namespace tarnwick::codecs::webp::native::encoder {

namespace {

using backward_refs::fixed_slog2;
using lossless::avg;
using lossless::sub;

// Rewrites an ARGB image in place into residuals or palette indices meant to code in fewer bits.
// The predictor and cross-colour searches go tile by tile: each trial fills a Candidate with its
// residuals, Accumulated::combined prices it against the tiles already settled, and the winner's
// statistics join the accumulated ones before the next tile, so the order of the tiles affects the
// outcome. Both searches end by passing their per-tile words to optimize_sampling. Subtract-green
// has no tiles or side data, while the palette path writes its table and the packed indices to the
// bit writer itself.
constexpr std::int64_t ONE_BIT = std::int64_t{1} << 23;

// Rounds to nearest with halves away from zero, for a positive d. Negative values are mirrored
// because integer division truncates towards zero: -7 over 2 gives -4, just as 7 over 2 gives 4.
std::int64_t div_near(std::int64_t a, std::int64_t d) noexcept {
    return a >= 0 ? (a + d / 2) / d : -((-a + d / 2) / d);
}

// The histogram of one candidate: counts and the bins in use.
struct Candidate {
    std::array<std::uint32_t, 256> counts{};
    // With all 256 bins in use, n_used stays at 256 and add still writes used[256], hence the
    // extra entry.
    std::array<std::uint8_t, 257> used{};  // the bins in use, then a slot for the next one
    std::size_t n_used = 0;
    std::uint32_t total = 0;

    // Without a branch: whether a bin is new is data the predictor does not learn. The slot past
    // the used ones takes v either way and keeps it only when the bin was empty.
    void add(std::uint32_t v) noexcept {
        used[n_used] = static_cast<std::uint8_t>(v);
        n_used += counts[v]++ == 0;
        ++total;
    }
    void clear() noexcept {
        // Resets just the bins that were touched, which is enough because a non-zero count always
        // has its bin listed in used. Code that changes counts directly would break this.
        for (std::size_t i = 0; i < n_used; ++i) counts[used[i]] = 0;
        n_used = 0;
        total = 0;
    }
    // The spatial bias: the counts of small residuals earn bits back.
    [[nodiscard]] std::int64_t bias(std::int64_t weight, std::int64_t e0) const noexcept {
        // Units here are tenths of a bit until the last division. With weight 1 and e0 94, a zero
        // residual earns 0.1 bit, a residual of 1 or 255 earns 0.094 and one of 2 or 254 earns
        // 0.0564, since e shrinks by 0.6 at each step.
        std::int64_t bits = weight * std::int64_t{counts[0]} * ONE_BIT;
        std::int64_t e = e0 * ONE_BIT;
        for (std::size_t i = 1; i < 16; ++i) {
            bits += div_near(e * (std::int64_t{counts[i]} + counts[256 - i]), 100);
            e = div_near(6 * e, 10);
        }
        // Negative, because callers add the bias to a cost and a lower cost wins.
        return -div_near(bits, 10);
    }
};

// fixed_slog2, remembering its last answers by value: the candidates of one tile ask for much
// the same sums of accumulated and tile counts, and above 65535 each costs a logarithm.
class SlogMemo {
public:
    [[nodiscard]] std::uint64_t operator()(std::uint32_t v) noexcept {
        // The multiplication wraps at 32 bits and its top ten bits choose the slot. Values sharing
        // a slot simply replace one another, so a collision costs a recomputation and never gives
        // a wrong answer.
        const std::size_t slot = (v * 0x9E3779B1u) >> (32 - BITS);
        if (keys_[slot] != v) {  // the zeroed slots hold fixed_slog2(0) = 0
            keys_[slot] = v;
            values_[slot] = fixed_slog2(v);
        }
        return values_[slot];
    }

private:
    static constexpr unsigned BITS = 10;
    std::vector<std::uint32_t> keys_ = std::vector<std::uint32_t>(std::size_t{1} << BITS, 0);
    std::vector<std::uint64_t> values_ = std::vector<std::uint64_t>(std::size_t{1} << BITS, 0);
};

// An accumulated histogram with the running sums combined_shannon_entropy needs of it.
struct Accumulated {
    std::array<std::uint32_t, 256> counts{};
    std::array<std::uint64_t, 256> slog{};  // fixed_slog2 of every count
    std::uint64_t slog_sum = 0;             // and their sum
    std::uint32_t total = 0;
    // Mutable because combined() is const yet fills the memo; two threads may therefore not price
    // against the same object at once.
    mutable SlogMemo memo;

    void add(std::uint32_t v, std::uint32_t n = 1) noexcept {
        // The old term leaves the sum before the count changes and the new one enters afterwards,
        // which keeps slog_sum equal to the sum of slog. The subtraction may not be reordered past
        // the update of slog[v].
        slog_sum -= slog[v];
        counts[v] += n;
        slog[v] = memo(counts[v]);
        slog_sum += slog[v];
        total += n;
    }
    void add(const Candidate& c) noexcept {
        for (std::size_t i = 0; i < c.n_used; ++i) add(c.used[i], c.counts[c.used[i]]);
    }
    // combined_shannon_entropy(c, this), visiting only the candidate's bins: the bins where the
    // candidate is empty contribute their own fixed_slog2, already summed. Sums wrap as u64, and
    // the true result is non-negative, so the order of the terms does not change it.
    [[nodiscard]] std::int64_t combined(const Candidate& c) const noexcept {
        std::uint64_t sum = slog_sum;
        for (std::size_t i = 0; i < c.n_used; ++i) {
            const std::uint8_t bin = c.used[i];
            const std::uint32_t x = c.counts[bin];
            // Swaps the bin's own term for the pair that combined_shannon_entropy would add. With
            // 2 in the candidate and 3 accumulated, slog(3) already lies in slog_sum, so slog(2) +
            // slog(5) - slog(3) is added.
            sum += memo(x) + memo(x + counts[bin]) - slog[bin];
        }
        return static_cast<std::int64_t>(memo(c.total) + memo(c.total + total) - sum);
    }
};

// Checks the token when i is a multiple of period, including i = 0, so even a one-row loop gets
// one check. A null token always succeeds.
EncodeResult<void> every(const error::WorkToken* token, std::size_t i, std::size_t period) {
    if (token && i % period == 0) return check_token(*token);
    return {};
}

}  // namespace

// ---- predictor --------------------------------------------------------------------------------

namespace predictor {

namespace {

// Inlined into the residual loops, which call it for every pixel and mode.
[[gnu::always_inline]] inline std::uint32_t predict_inline(std::uint8_t mode, std::uint32_t l, std::uint32_t tl,
                                                           std::uint32_t t, std::uint32_t tr) noexcept {
    switch (mode) {
        case 1: return l;
        case 2: return t;
        case 3: return tr;
        case 4: return tl;
        case 5: return avg(avg(l, tr), t);
        case 6: return avg(l, tl);
        case 7: return avg(l, t);
        case 8: return avg(tl, t);
        case 9: return avg(t, tr);
        case 10: return avg(avg(l, tl), avg(t, tr));
        case 11: return lossless::select(l, t, tl);
        case 12: return lossless::clamp_add_subtract_full(l, t, tl);
        case 13: return lossless::clamp_add_subtract_half(l, t, tl);
        // Covers mode 0, the constant opaque black, and also any value above 13.
        default: return 0xFF000000u;
    }
}

}  // namespace

std::uint32_t predict(std::uint8_t mode, std::uint32_t l, std::uint32_t tl, std::uint32_t t,
                      std::uint32_t tr) noexcept {
    return predict_inline(mode, l, tl, t, tr);
}

namespace {

// The residual of pixel x of row y, cur and upper holding rows y and y - 1 (each with the next
// row's first pixel at [width]). A transparent pixel keeps only its alpha residual and takes the
// prediction's colour, which is what the decoder rebuilds and the later predictions see.
[[gnu::always_inline]] inline std::uint32_t residual(std::uint32_t x, std::uint32_t y, std::uint8_t mode, std::uint32_t* cur,
                              std::uint32_t* upper, std::uint32_t width) noexcept {
    std::uint32_t pred;
    // The border ignores the mode: the first pixel is predicted as opaque black, the rest of the
    // first row from the left, and the first column from above. Row 0 thus never reads upper,
    // which may hold stale data then.
    if (y == 0) pred = x == 0 ? 0xFF000000u : cur[x - 1];
    else if (x == 0) pred = upper[0];
    else pred = predict_inline(mode, cur[x - 1], upper[x - 1], upper[x], upper[x + 1]);
    const std::uint32_t pix = cur[x];
    std::uint32_t r = sub(pix, pred);
    if ((pix >> 24) == 0) {
        r &= 0xFF000000u;
        // Later pixels of this row, and the next row through the swapped buffers, predict from
        // this value. Keeping the original colour would make the encoder's predictions differ from
        // the decoder's.
        cur[x] = pred & 0x00FFFFFFu;
        // The extra slot of upper is a copy of this row's first pixel, taken before the change
        // above, so it has to be refreshed for the last column's top-right read.
        if (x == 0 && y > 0) upper[width] = cur[0];
    }
    return r;
}

// The mode sits in the green byte of a tile word: 0xFF000C00 gives 12.
std::uint8_t mode_of(std::uint32_t word) noexcept { return static_cast<std::uint8_t>(word >> 8); }

EncodeResult<std::uint8_t> finish(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                                  unsigned bits, PredictorScratch& s, const error::WorkToken* token) {
    // apply_modes needs one mode per tile at the given bits, so it has to run before
    // optimize_sampling, which receives s.modes by mutable reference and may reshape it.
    TW_TRY_VOID(apply_modes(pixels, width, height, bits, s, token));
    return cross_color::optimize_sampling(s.modes, width, height, bits, token);
}

// The other helpers rely on this check: a zero width or height would wrap in the "- 1" of the tile
// counts. Tiles run from 4 to 512 pixels a side.
bool valid(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, unsigned bits) noexcept {
    return width > 0 && height > 0 && bits >= 2 && bits <= 9 && pixels.size() == std::size_t{width} * height;
}

std::size_t tile_count(std::uint32_t width, std::uint32_t height, unsigned bits) noexcept {
    // Rounds up in each direction: with bits = 4, a width of 16 gives (15 >> 4) + 1 = 1 tile and a
    // width of 17 gives 2. The size_t casts keep the product from wrapping at 32 bits.
    return (((std::size_t{width} - 1) >> bits) + 1) * (((std::size_t{height} - 1) >> bits) + 1);
}

}  // namespace

EncodeResult<void> apply_modes(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                               unsigned bits, PredictorScratch& s, const error::WorkToken* token) {
    if (!valid(pixels, width, height, bits) || s.modes.size() != tile_count(width, height, bits)) return internal_error();
    s.source.resize(pixels.size());
    // Copied in blocks so that cancellation is noticed during a large copy. The check follows full
    // blocks only: 2500 pixels give two checks, then a block of 452 without one.
    for (std::size_t i = 0; i < pixels.size(); i += 1024) {
        const std::size_t n = std::min<std::size_t>(1024, pixels.size() - i);
        std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(i), n, s.source.begin() + static_cast<std::ptrdiff_t>(i));
        if (token && n == 1024) TW_TRY_VOID(check_token(*token));
    }
    for (auto& r : s.rows) r.resize(std::size_t{width} + 1);
    std::uint32_t* cur = s.rows[0].data();
    std::uint32_t* upper = s.rows[1].data();
    const std::size_t tiles_x = ((std::size_t{width} - 1) >> bits) + 1;
    for (std::uint32_t y = 0; y < height; ++y) {
        TW_TRY_VOID(every(token, y, 16));
        const std::uint32_t* src = s.source.data() + std::size_t{y} * width;
        std::copy_n(src, width, cur);
        // After the swap this becomes upper[width], read by the last column of the next row. The 0
        // for the final row is never read, as that row never serves as upper.
        cur[width] = y + 1 < height ? src[width] : 0;
        const std::uint32_t* modes = s.modes.data() + (y >> bits) * tiles_x;
        std::uint32_t* out = pixels.data() + std::size_t{y} * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            if (token && x % 1024 == 1023) TW_TRY_VOID(check_token(*token));
            out[x] = residual(x, y, mode_of(modes[x >> bits]), cur, upper, width);
        }
        // Swapping pointers hands the next row this one as changed by residual(), with the
        // replaced colours of transparent pixels, where a fresh copy of the source would not have
        // them.
        std::swap(cur, upper);
    }
    return {};
}

EncodeResult<std::uint8_t> select_and_apply(std::span<std::uint32_t> pixels, std::uint32_t width,
                                            std::uint32_t height, unsigned bits, PredictorScratch& s,
                                            const error::WorkToken* token) {
    if (!valid(pixels, width, height, bits)) return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
    const std::uint32_t tiles_x = ((width - 1) >> bits) + 1, tiles_y = ((height - 1) >> bits) + 1;
    s.modes.assign(std::size_t{tiles_x} * tiles_y, 0xFF000000u);
    for (auto& r : s.rows) r.resize(std::size_t{width} + 1);
    // Channels are kept apart in the order alpha, red, green, blue. The accumulated counts live
    // for the whole image, so a mode whose residuals resemble those of earlier tiles prices lower.
    std::array<Accumulated, 4> acc{};
    std::array<Candidate, 4> cand{}, best{};
    const std::uint32_t* img = pixels.data();  // never changed while the modes are chosen
    for (std::uint32_t ty = 0; ty < tiles_y; ++ty) {
        const std::uint32_t y0 = ty << bits, y1 = std::min(y0 + (1u << bits), height);
        for (std::uint32_t tx = 0; tx < tiles_x; ++tx) {
            if (tx % 4 == 0) TW_TRY_VOID(check_token(token));
            const std::uint32_t x0 = tx << bits, x1 = std::min(x0 + (1u << bits), width);
            // The columns a pass reads: the tile, its left neighbour and the top-right one.
            const std::uint32_t lo = x0 ? x0 - 1 : 0, hi = std::min(x1 + 1, width);
            // -1 stands for no neighbour and matches none of the 14 modes, so tiles on the edge
            // get no discount from that side.
            const int left_mode = tx > 0 ? mode_of(s.modes[std::size_t{ty} * tiles_x + tx - 1]) : -1;
            const int above_mode = ty > 0 ? mode_of(s.modes[std::size_t{ty - 1} * tiles_x + tx]) : -1;
            std::int64_t best_cost = std::numeric_limits<std::int64_t>::max();
            std::uint8_t best_mode = 0;
            for (std::uint8_t m = 0; m < 14; ++m) {
                for (auto& c : cand) c.clear();
                // Each mode starts again from the image because residual() writes into both
                // buffers at transparent pixels; leftovers from the previous mode would distort
                // this one's counts.
                std::uint32_t* cur = s.rows[0].data();
                std::uint32_t* upper = s.rows[1].data();
                if (ty > 0) {
                    // The first row of a tile predicts from the last row of the tile above. Tiles
                    // in the top row skip this, since residual() does not read upper in row 0.
                    const std::uint32_t* src = img + std::size_t{y0 - 1} * width;
                    std::copy(src + lo, src + hi, upper + lo);
                    upper[width] = img[std::size_t{y0} * width];
                }
                for (std::uint32_t y = y0; y < y1; ++y) {
                    if ((y - y0) % 16 == 0) TW_TRY_VOID(check_token(token));
                    const std::uint32_t* src = img + std::size_t{y} * width;
                    std::copy(src + lo, src + hi, cur + lo);
                    cur[width] = y + 1 < height ? src[width] : 0;
                    for (std::uint32_t x = x0; x < x1; ++x) {
                        const std::uint32_t r = residual(x, y, m, cur, upper, width);
                        cand[0].add(r >> 24);
                        cand[1].add((r >> 16) & 0xFF);
                        cand[2].add((r >> 8) & 0xFF);
                        cand[3].add(r & 0xFF);
                    }
                    std::swap(cur, upper);
                }
                std::int64_t cost = 0;
                for (std::size_t c = 0; c < 4; ++c) cost += acc[c].combined(cand[c]) + cand[c].bias(1, 94);
                // Agreeing with a neighbour is worth 15 bits, and with both 30, which favours runs
                // of equal modes in the mode image.
                if (m == left_mode) cost -= 15 * ONE_BIT;
                if (m == above_mode) cost -= 15 * ONE_BIT;
                // The strict comparison leaves a tie with the lower mode. Mode 0 always passes
                // against the initial maximum, so best is filled for every tile.
                if (cost < best_cost) {
                    best_cost = cost;
                    best_mode = m;
                    // Keeps the winner's histograms without copying them. cand now holds the
                    // previous best, which is harmless because the next mode clears it first.
                    std::swap(best, cand);
                }
            }
            // Only the chosen mode's residuals are accumulated, and only once all modes have been
            // priced, so every mode of a tile faces the same statistics.
            for (std::size_t c = 0; c < 4; ++c) acc[c].add(best[c]);
            s.modes[std::size_t{ty} * tiles_x + tx] = 0xFF000000u | std::uint32_t{best_mode} << 8;
        }
    }
    // The search has changed only its row copies, so the residuals are computed here in a single
    // pass over the untouched pixels.
    return finish(pixels, width, height, bits, s, token);
}

EncodeResult<std::uint8_t> apply_fixed(std::span<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height,
                                       unsigned bits, PredictorScratch& s, const error::WorkToken* token) {
    if (!valid(pixels, width, height, bits)) return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
    // Every tile gets mode 12 (0x0C in the green byte), so no search is needed.
    s.modes.assign(tile_count(width, height, bits), 0xFF000C00u);
    return finish(pixels, width, height, bits, s, token);
}

}  // namespace predictor

// ---- cross-colour -----------------------------------------------------------------------------

namespace cross_color {

// Adds the cost of x coded alone to that of x and y pooled, with slog(total) minus the sum of
// slog(count) for each. Empty bins add nothing and are skipped. Accumulated::combined must stay
// equal to this.
std::uint64_t combined_shannon_entropy(std::span<const std::uint32_t, 256> x,
                                       std::span<const std::uint32_t, 256> y) noexcept {
    std::uint64_t sum = 0;
    std::uint32_t sum_x = 0, sum_xy = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        if (x[i] != 0) {
            const std::uint32_t xy = x[i] + y[i];
            sum += fixed_slog2(x[i]) + fixed_slog2(xy);
            sum_x += x[i];
            sum_xy += xy;
        } else if (y[i] != 0) {
            sum += fixed_slog2(y[i]);
            sum_xy += y[i];
        }
    }
    return fixed_slog2(sum_x) + fixed_slog2(sum_xy) - sum;
}

EncodeResult<std::uint8_t> optimize_sampling(std::vector<std::uint32_t>& image, std::uint32_t width,
                                             std::uint32_t height, unsigned bits, const error::WorkToken* token) {
    return detail::enlarge_tiles(image, width, height, bits, token);
}

namespace {

// Both bytes are taken as signed and the multiplier counts in 32nds, so 32 passes the channel
// through unchanged. With m = 0xF0 (-16) and c = 10 the product -160 shifts to -5. The result is a
// wrapped 32-bit value, which callers must mask to eight bits.
inline std::uint32_t delta(std::uint8_t m, std::uint8_t c) noexcept {
    return static_cast<std::uint32_t>((static_cast<std::int8_t>(m) * static_cast<std::int8_t>(c)) >> 5);
}

// A non-owning view into the image; stride is the image width in pixels, while width and height
// are already clipped at the right and bottom edges.
struct Tile {
    std::uint32_t* first;
    std::uint32_t stride, width, height;
};

// The histogram of f(pixel) over a tile, one checkpoint per 16 rows.
template <class F>
EncodeResult<void> tile_histogram(const Tile& t, Candidate& h, const error::WorkToken* token, F f) {
    h.clear();
    for (std::uint32_t y = 0; y < t.height; ++y) {
        TW_TRY_VOID(every(token, y, 16));
        const std::uint32_t* row = t.first + std::size_t{y} * t.stride;
        for (std::uint32_t x = 0; x < t.width; ++x) h.add(f(row[x]) & 0xFF);
    }
    return {};
}

EncodeResult<std::int64_t> red_cost(const Tile& t, Multipliers px, Multipliers py, std::uint8_t m,
                                    const Accumulated& acc, Candidate& h, const error::WorkToken* token) {
    TW_TRY_VOID(tile_histogram(t, h, token, [m](std::uint32_t p) {
        return (p >> 16) - delta(m, static_cast<std::uint8_t>(p >> 8));
    }));
    std::int64_t cost = acc.combined(h) + h.bias(3, 240);
    // Three bits off for each match, so a zero multiplier whose two neighbours are also zero saves
    // nine. This keeps the multipliers from changing for tiny gains.
    for (bool hit : {m == px.green_to_red, m == py.green_to_red, m == 0})
        if (hit) cost -= 3 * ONE_BIT;
    return cost;
}

EncodeResult<std::int64_t> blue_cost(const Tile& t, Multipliers px, Multipliers py, std::uint8_t mg, std::uint8_t mr,
                                     const Accumulated& acc, Candidate& h, const error::WorkToken* token) {
    // Both terms use the pixel's red as it was before the transform, so the search must run before
    // the tile is rewritten.
    TW_TRY_VOID(tile_histogram(t, h, token, [mg, mr](std::uint32_t p) {
        return p - delta(mg, static_cast<std::uint8_t>(p >> 8)) - delta(mr, static_cast<std::uint8_t>(p >> 16));
    }));
    std::int64_t cost = acc.combined(h) + h.bias(3, 240);
    for (bool hit : {mg == px.green_to_blue, mg == py.green_to_blue, mr == px.red_to_blue, mr == py.red_to_blue,
                     mg == 0, mr == 0})
        if (hit) cost -= 3 * ONE_BIT;
    return cost;
}

// The inverse of the packing in select_and_apply: green_to_red in the low byte, green_to_blue
// next, red_to_blue third. The two layouts have to change together.
Multipliers unpack(std::uint32_t word) noexcept {
    return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word >> 16)};
}

}  // namespace

EncodeResult<std::uint8_t> select_and_apply(std::span<std::uint32_t> pixels, std::uint32_t width,
                                            std::uint32_t height, unsigned bits, std::vector<std::uint32_t>& codes,
                                            const error::WorkToken* token) {
    if (width == 0 || height == 0 || bits < 2 || bits > 9 || pixels.size() != std::size_t{width} * height)
        return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
    const std::uint32_t tiles_x = ((width - 1) >> bits) + 1, tiles_y = ((height - 1) >> bits) + 1;
    codes.assign(std::size_t{tiles_x} * tiles_y, 0);
    Accumulated red, blue;
    Candidate h;
    // Declared outside both loops and not reset per row, so the first tile of a row is compared
    // with the last tile of the row above.
    Multipliers prev_x{};
    std::uint32_t* a = pixels.data();
    for (std::uint32_t ty = 0; ty < tiles_y; ++ty) {
        TW_TRY_VOID(check_token(token));
        const std::uint32_t y0 = ty << bits, th = std::min(1u << bits, height - y0);
        for (std::uint32_t tx = 0; tx < tiles_x; ++tx) {
            const std::uint32_t x0 = tx << bits, tw = std::min(1u << bits, width - x0);
            const Multipliers prev_y = ty > 0 ? unpack(codes[std::size_t{ty - 1} * tiles_x + tx]) : Multipliers{};
            const Tile tile{a + std::size_t{y0} * width + x0, width, tw, th};
            // Only every sixteenth tile row passes the token down to the pixel loops; elsewhere
            // the checks per tile row and per search step have to do.
            const error::WorkToken* tile_token = ty % 16 == 0 ? token : nullptr;

            int best_r = 0;
            std::int64_t best_cost = TW_TRY(red_cost(tile, prev_x, prev_y, 0, red, h, tile_token));
            for (int d : {32, 16, 8, 4, 2, 1}) {
                TW_TRY_VOID(check_token(token));
                // Both probes are fixed before either is priced, so they lie on either side of the
                // centre the step began with. The steps add up to 63, which keeps best_r within
                // -63 to 63 and inside a signed byte.
                for (int cand : {best_r - d, best_r + d}) {
                    const std::int64_t c =
                        TW_TRY(red_cost(tile, prev_x, prev_y, static_cast<std::uint8_t>(cand), red, h, tile_token));
                    if (c < best_cost) {
                        best_cost = c;
                        best_r = cand;
                    }
                }
            }

            int bg = 0, br = 0;
            best_cost = TW_TRY(blue_cost(tile, prev_x, prev_y, 0, 0, blue, h, tile_token));
            static constexpr int STEPS[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
            for (int d : {16, 16, 8, 4, 2, 2, 2}) {
                TW_TRY_VOID(check_token(token));
                for (const auto& st : STEPS) {
                    // Unlike the red search, an accepted move shifts the centre at once, and the
                    // remaining directions of the round start from there. The casts to bytes below
                    // match those that build the stored multipliers, so the price is that of the
                    // value stored.
                    const int g = bg + st[0] * d, r = br + st[1] * d;
                    const std::int64_t c = TW_TRY(blue_cost(tile, prev_x, prev_y, static_cast<std::uint8_t>(g),
                                                            static_cast<std::uint8_t>(r), blue, h, tile_token));
                    if (c < best_cost) {
                        best_cost = c;
                        bg = g;
                        br = r;
                    }
                }
                // Moves need a strictly lower cost, so a centre still at (0, 0) has never moved,
                // and another round with step 2 would only price the same eight candidates again.
                if (d == 2 && bg == 0 && br == 0) break;
            }
            const Multipliers m{static_cast<std::uint8_t>(best_r), static_cast<std::uint8_t>(bg),
                                static_cast<std::uint8_t>(br)};
            codes[std::size_t{ty} * tiles_x + tx] = 0xFF000000u | std::uint32_t{m.red_to_blue} << 16 |
                                                    std::uint32_t{m.green_to_blue} << 8 | m.green_to_red;

            for (std::uint32_t y = 0; y < th; ++y) {
                std::uint32_t* row = tile.first + std::size_t{y} * width;
                for (std::uint32_t x = 0; x < tw; ++x) {
                    const std::uint32_t p = row[x];
                    const auto g = static_cast<std::uint8_t>(p >> 8), r = static_cast<std::uint8_t>(p >> 16);
                    const std::uint32_t new_r = ((p >> 16) - delta(m.green_to_red, g)) & 0xFF;
                    // Uses the original red r, not new_r: a WebP decoder restores red first and
                    // then undoes the blue term with the restored value.
                    const std::uint32_t new_b = (p - delta(m.green_to_blue, g) - delta(m.red_to_blue, r)) & 0xFF;
                    row[x] = (p & 0xFF00FF00u) | new_r << 16 | new_b;
                }
            }
            for (std::uint32_t y = 0; y < th; ++y) {
                if (tile_token && y == 0) TW_TRY_VOID(check_token(*tile_token));
                const std::size_t base = std::size_t{y0 + y} * width;
                for (std::uint32_t x = x0; x < x0 + tw; ++x) {
                    const std::size_t ix = base + x;
                    // Pixels that repeat the two before them, or that match the row above together
                    // with those two, are left out of the statistics, since such stretches tend to
                    // become copies instead of literals. The bounds on ix keep the look-back
                    // inside the image. This loop must follow the rewrite, as it counts
                    // transformed values.
                    if (ix >= 2 && a[ix] == a[ix - 2] && a[ix] == a[ix - 1]) continue;
                    if (ix >= std::size_t{width} + 2 && a[ix - 2] == a[ix - width - 2] &&
                        a[ix - 1] == a[ix - width - 1] && a[ix] == a[ix - width])
                        continue;
                    red.add((a[ix] >> 16) & 0xFF);
                    blue.add(a[ix] & 0xFF);
                }
            }
            prev_x = m;
        }
    }
    return optimize_sampling(codes, width, height, bits, token);
}

}  // namespace cross_color

// ---- subtract-green and colour indexing -------------------------------------------------------

EncodeResult<void> subtract_green_with_checkpoint(std::span<std::uint32_t> pixels, const error::WorkToken* token) {
    // Alpha and green stay, which lets a decoder add green back. Each difference wraps in its own
    // byte: red 10 with green 20 becomes 246, and the mask discards any borrow.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::uint32_t p = pixels[i];
        const std::uint32_t g = (p >> 8) & 0xFF;
        pixels[i] = (p & 0xFF00FF00u) | ((((p >> 16) - g) & 0xFF) << 16) | ((p - g) & 0xFF);
        if (token && i % 1024 == 1023) TW_TRY_VOID(check_token(*token));
    }
    return {};
}

namespace {

// Distance around the byte circle, at most 128: a difference of 255 counts as 1 because it is a
// step of -1.
unsigned near_distance(std::uint32_t v) noexcept { return std::min(v, 256 - v); }

// Whether some channel of red, green, blue both rises and falls along the palette.
EncodeResult<bool> non_monotonous(std::span<const std::uint32_t> palette, const error::WorkToken* token) {
    // The first colour is compared with 0, so it counts as a move itself. A blue of 200 followed
    // by 210 is a fall (200 is at least 0x80) and then a rise, which is enough to report true.
    std::uint32_t prev = 0;
    unsigned up = 0, down = 0;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        TW_TRY_VOID(every(token, i, 64));
        const std::uint32_t d = sub(palette[i], prev);
        for (unsigned c = 0; c < 3; ++c) {
            const std::uint32_t v = (d >> (8 * c)) & 0xFF;
            if (v == 0) continue;
            if (v < 0x80) up |= 1u << c;
            else down |= 1u << c;
        }
        prev = palette[i];
    }
    return (up & down) != 0;
}

EncodeResult<void> reorder(std::vector<std::uint32_t>& p, const error::WorkToken* token) {
    std::size_t end = p.size();
    // Parks transparent black at the end, outside the ordering below, so that apply_palette can
    // leave it out of the written table.
    if (p.size() >= 18 && p[0] == 0) {
        p[0] = p.back();
        p.back() = 0;
        --end;
    }
    std::uint32_t pred = 0;
    std::size_t scored = 0;
    // Greedy chain in place: each position takes the remaining colour nearest to the one just
    // placed, starting from 0. Colour differences weigh nine times as much as alpha, so steps of
    // 1, 1 and 2 in the three channels score 36. The first of equal scores wins.
    for (std::size_t i = 0; i < end; ++i) {
        TW_TRY_VOID(every(token, i, 64));
        std::size_t best = i;
        std::uint32_t best_score = std::numeric_limits<std::uint32_t>::max();
        for (std::size_t k = i; k < end; ++k) {
            const std::uint32_t d = sub(p[k], pred);
            const std::uint32_t score =
                9 * (near_distance(d & 0xFF) + near_distance((d >> 8) & 0xFF) + near_distance((d >> 16) & 0xFF)) +
                near_distance(d >> 24);
            if (score < best_score) {
                best_score = score;
                best = k;
            }
            if (token && ++scored % 64 == 0) TW_TRY_VOID(check_token(*token));
        }
        std::swap(p[i], p[best]);
        pred = p[i];
    }
    return {};
}

}  // namespace

EncodeResult<void> apply_palette(LosslessBitWriter& w, std::span<std::uint32_t> pixels, std::uint32_t width,
                                 std::uint32_t height, std::vector<std::uint32_t> palette,
                                 std::vector<std::uint8_t>& trial, TokenStreamScratch& scratch,
                                 const error::WorkToken* token) {
    const std::size_t n = palette.size();
    if (n == 0 || n > 256 || width == 0 || pixels.size() != std::size_t{width} * height) return internal_error();
    if (TW_TRY(non_monotonous(palette, token))) TW_TRY_VOID(reorder(palette, token));
    // A trailing zero colour need not be stored, since WebP decoders read an index past the table
    // as transparent black. From 18 colours on, at least 17 remain, and more than 16 means no
    // index bundling with or without the dropped entry, so the decoder derives the same packing
    // from h as is computed from n below.
    const std::size_t h = n >= 18 && palette.back() == 0 ? n - 1 : n;

    // The WebP header of a transform: a presence bit, type 3 for colour indexing, then the table
    // size less one, so that 256 entries fit in eight bits.
    TW_TRY_VOID(w.put(1, 1));
    TW_TRY_VOID(w.put(3, 2));
    TW_TRY_VOID(w.put(h - 1, 8));
    std::array<std::uint32_t, 256> delta{};
    delta[0] = palette[0];
    // Entries are stored as differences from their predecessor, which is why reorder puts similar
    // colours next to each other.
    for (std::size_t i = 1; i < h; ++i) delta[i] = sub(palette[i], palette[i - 1]);
    TW_TRY_VOID(write_image_stream_configured_with_scratch(w, std::span(delta).first(h), static_cast<std::uint32_t>(h),
                                                           {false, 3, 20, 0}, trial, scratch, token));

    // Colour to position through a sorted copy; palette colours are distinct.
    std::array<std::pair<std::uint32_t, std::uint32_t>, 256> sorted;
    for (std::size_t i = 0; i < n; ++i) sorted[i] = {palette[i], static_cast<std::uint32_t>(i)};
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
    // Starts as a true pair, position 0 of the palette, and then remembers the last lookup, so
    // runs of one colour skip the search.
    std::uint32_t last_colour = palette[0], last_index = 0;
    std::size_t searched = 0;
    const auto index_at = [&](std::size_t i) -> EncodeResult<std::uint32_t> {
        const std::uint32_t c = pixels[i];
        if (c == last_colour) return last_index;
        // Pairs compare by colour and then by position, so {c, 0} sorts no later than c's own
        // entry and the search lands on it if it exists. A colour missing from the palette ends
        // the encode with an error.
        const auto it = std::lower_bound(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n),
                                         std::pair{c, 0u});
        if (it == sorted.begin() + static_cast<std::ptrdiff_t>(n) || it->first != c)
            return std::unexpected(LosslessEncodeError{LosslessEncodeError::Kind::InternalError});
        if (token && ++searched % 64 == 0) TW_TRY_VOID(check_token(*token));
        last_colour = c;
        last_index = it->second;
        return last_index;
    };
    const unsigned xbits = lossless::bundling_bits(static_cast<unsigned>(n));
    // The indices are packed into the same pixel buffer index_at reads, so a pixel has to be
    // looked up before its place is overwritten.
    TW_TRY_VOID(pack_indices(pixels, width, height, xbits, index_at, token));
    // Rounds up so that a partly filled last group keeps its word: width 10 with xbits 2 gives 13
    // >> 2 = 3. Only this many words per row are written afterwards.
    const std::size_t packed_width = (std::size_t{width} + (std::size_t{1} << xbits) - 1) >> xbits;

    // A zero presence bit ends the list of transforms, so nothing can be applied after the
    // palette.
    TW_TRY_VOID(w.put(0, 1));
    // Grows with the palette: 16 colours give 5 and 256 give 9.
    const auto cache_bits = static_cast<unsigned>(std::bit_width(n));
    return write_image_stream_configured_with_scratch(w, pixels.first(packed_width * height),
                                                      static_cast<std::uint32_t>(packed_width), {true, 5, 80, cache_bits},
                                                      trial, scratch, token);
}

}  // namespace tarnwick::codecs::webp::native::encoder
