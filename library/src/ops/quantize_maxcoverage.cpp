// Maximum coverage (farthest-point selection over the distinct colours) and the
// k-means refinement. The colour hash's bucket walk decides selection ties, so its
// hash, bucket order and resizing follow the reference exactly.

#include <algorithm>
#include <cmath>

#include "ops/quantize.hpp"
#include "ops/quantize_common.hpp"

namespace zarvel::ops::quantize {

namespace {

using Bucket = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// R, G, B in one integer: integer order is the colour order (R first, then G, then B).
std::uint32_t pack(const Rgb& c) noexcept { return std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2]; }

// Accepts odd sizes except those that leave 5 or 15 modulo 16: 23 leaves 7 and passes, 21 leaves 5
// and fails.
bool good_size(std::uint32_t t) noexcept {
    switch (t % 16) {
        case 1: case 3: case 7: case 9: case 11: case 13: return true;
        default: return false;
    }
}

}  // namespace

std::uint32_t MaxCoverageHash::bucket_of(const Rgb& c) const noexcept {
    // The products wrap modulo 2^32, which unsigned arithmetic defines. place() repeats this
    // formula because it may be filling a table other than buckets_, so the two must stay
    // identical or lookups will search the wrong bucket.
    const std::uint32_t h = (std::uint32_t{c[0]} * 463u) ^ (std::uint32_t{c[1]} * 2'577'664u) ^
                            (std::uint32_t{c[2]} * 4'259'643'392u);
    return h % static_cast<std::uint32_t>(buckets_.size());
}

std::optional<std::uint32_t> MaxCoverageHash::lookup(std::uint32_t pixel) const {
    const Rgb& c = pixels_[pixel];
    const std::uint32_t key = pack(c);
    // Each bucket is kept in ascending packed colour, so the search can give up at the first
    // larger colour. Entries hold pixel indices, and the colour is read back through pixels_.
    for (const auto& [i, v] : buckets_[bucket_of(c)]) {
        const std::uint32_t other = pack(pixels_[i]);
        if (other == key) return v;
        if (other > key) break;
    }
    return std::nullopt;
}

// Takes the table as a parameter so that both insert() and a resize in progress can use it.
// Returns true only for a new colour; a colour already present keeps its pixel index and just gets
// the new value.
bool MaxCoverageHash::place(std::vector<Bucket>& table, std::uint32_t pixel, std::uint32_t value) const {
    const Rgb& c = pixels_[pixel];
    const std::uint32_t h = (std::uint32_t{c[0]} * 463u) ^ (std::uint32_t{c[1]} * 2'577'664u) ^
                            (std::uint32_t{c[2]} * 4'259'643'392u);
    Bucket& bucket = table[h % static_cast<std::uint32_t>(table.size())];
    const std::uint32_t key = pack(c);
    auto it = bucket.begin();
    for (; it != bucket.end(); ++it) {
        const std::uint32_t other = pack(pixels_[it->first]);
        if (other == key) {
            it->second = value;
            return false;
        }
        if (other > key) break;
    }
    // Inserting before the first larger colour, or at the end, keeps the ascending order that
    // lookup() depends on.
    bucket.insert(it, {pixel, value});
    return true;
}

void MaxCoverageHash::insert(std::uint32_t pixel, std::uint32_t value) {
    // Overwriting a value leaves the entry count alone, so no resize can be due.
    if (!place(buckets_, pixel, value)) return;
    ++entries_;
    resize_if_needed();
}

// Shrinks when there are more than three buckets per entry and grows when there are more than
// three entries per bucket. With 11 buckets, the 34th entry gives 2 * 11 + 1 = 23, an accepted
// size. With 11 buckets and one entry, the shrink search starts at 4 and settles on 3, which the
// minimum of 11 then rejects.
void MaxCoverageHash::resize_if_needed() {
    const std::uint64_t c = buckets_.size();
    std::uint64_t target = 0;
    if (3ull * entries_ < c) {
        for (std::uint64_t t = c / 2 - 1; t > 1; --t) {
            if (good_size(static_cast<std::uint32_t>(t))) {
                target = t;
                break;
            }
        }
    } else if (3ull * c < entries_) {
        target = 2 * c + 1;
        while (!good_size(static_cast<std::uint32_t>(target))) ++target;
    }
    if (target < 11 || target == c) return;
    std::vector<Bucket> next(target);
    // Restarted from zero because place() reports each moved entry as new in the fresh table. The
    // move also changes the walk order, since every colour is hashed against the new size.
    entries_ = 0;
    for (const Bucket& b : buckets_) {
        for (const auto& [i, v] : b) entries_ += place(next, i, v) ? 1 : 0;
    }
    buckets_ = std::move(next);
}

RgbQuantized maxcoverage_quantize_rgb(std::span<const std::uint8_t> rgb, std::uint32_t colors, std::uint32_t kmeans) {
    const std::size_t n = rgb.size() / 3;
    const std::uint32_t k = std::clamp<std::uint32_t>(colors, 1, 256);
    RgbQuantized out;
    if (n == 0) {
        out.palette.push_back({0, 0, 0});
        return out;
    }
    const std::span<const Rgb> px(reinterpret_cast<const Rgb*>(rgb.data()), n);
    // With one colour there is nothing to select, so the palette is k copies of it and every index
    // is 0.
    if (std::all_of(px.begin(), px.end(), [&](const Rgb& p) { return p == px[0]; })) {
        out.indices.assign(n, 0);
        out.palette.assign(k, px[0]);
        return out;
    }

    std::uint64_t sum[3] = {0, 0, 0};
    for (const Rgb& p : px) sum[0] += p[0], sum[1] += p[1], sum[2] += p[2];
    Rgb current;
    for (int c = 0; c < 3; ++c) {
        // Adding 0.5 before the truncating cast rounds to nearest: a sum of 5 over 2 pixels gives
        // 2.5 + 0.5 = 3.
        const double mean = static_cast<double>(sum[c]) / static_cast<double>(n) + 0.5;
        current[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(static_cast<std::uint32_t>(mean), 255));
    }

    MaxCoverageHash distinct(px);
    for (std::uint32_t i = 0; i < n; ++i) {
        // Only the presence of a colour matters here, so the stored value is a filler that is not
        // read back.
        if (!distinct.lookup(i)) distinct.insert(i, 0xFFFF'FFFFu);
    }
    // The selection passes walk the table in bucket order; a flat copy of that order
    // keeps the K passes in cache instead of chasing pixel indices.
    std::vector<Rgb> walk;
    walk.reserve(distinct.entries());
    for (const auto& bucket : distinct.buckets()) {
        for (const auto& pair : bucket) walk.push_back(px[pair.first]);
    }
    // The colours now live in walk, so the table's entries can be dropped before the selection
    // passes.
    distinct = MaxCoverageHash(px);
    std::vector<std::uint32_t> coverage(walk.size(), 0xFFFF'FFFFu);
    for (std::uint32_t l = 0; l < k; ++l) {
        std::uint32_t best = 0;
        // If no colour is left with a distance above zero, the pass falls back to the first
        // pixel's colour. An image with fewer than k distinct colours therefore still yields k
        // palette entries, the surplus ones being repeats.
        Rgb candidate = px[0];
        for (std::size_t u = 0; u < walk.size(); ++u) {
            const std::uint32_t d = detail::distance(current, walk[u]);
            std::uint32_t& v = coverage[u];
            // Pass 0 measures from the image mean, which is not a palette entry, so pass 1
            // overwrites those distances with the ones to the first chosen colour. Later passes
            // keep the minimum, leaving each colour's distance to its closest chosen entry.
            if (l == 1 || d < v) v = d;
            // The strict comparison gives a tie to the colour met first in the walk, so changing
            // the table's order can change the palette.
            if (v > best) best = v, candidate = walk[u];
        }
        out.palette.push_back(candidate);
        current = candidate;
    }

    const detail::NeighbourTable near(out.palette, true);
    std::vector<std::uint32_t> indices(n);
    MaxCoverageHash cache(px);
    // The nearest entry is searched once per distinct colour, and repeats take the cached answer.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (auto hit = cache.lookup(i)) {
            indices[i] = *hit;
            continue;
        }
        indices[i] = near.nearest_from(0, px[i]);
        cache.insert(i, indices[i]);
    }
    // A kmeans of 0 skips refinement. Otherwise the tolerance is one less, so 1 repeats until no
    // pixel changes entry and 5 stops once at most 4 do.
    if (kmeans >= 1) kmeans_refine(px, out.palette, indices, kmeans - 1);
    out.indices.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.indices[i] = static_cast<std::uint8_t>(indices[i]);
    return out;
}

void kmeans_refine(std::span<const Rgb> pixels, std::vector<Rgb>& palette, std::span<std::uint32_t> indices,
                   std::uint32_t threshold) {
    const std::size_t k = palette.size();
    const std::size_t n = std::min(pixels.size(), indices.size());
    if (k == 0) return;
    // All indices are checked before they address count and sums. One out-of-range index leaves
    // both the palette and the indices untouched.
    for (std::size_t i = 0; i < n; ++i) {
        if (indices[i] >= k) return;
    }
    std::vector<std::uint32_t> count(k, 0);
    std::vector<std::array<std::uint64_t, 3>> sums(k, {0, 0, 0});
    for (std::size_t i = 0; i < n; ++i) {
        ++count[indices[i]];
        for (int c = 0; c < 3; ++c) sums[indices[i]][c] += pixels[i][c];
    }
    const auto recompute = [&] {
        for (std::size_t e = 0; e < k; ++e) {
            // An entry with no pixels has zero sums, so dividing by 1 instead of 0 turns it black.
            const double div = std::max<std::uint32_t>(count[e], 1);
            for (int c = 0; c < 3; ++c) {
                const double v = std::trunc(static_cast<double>(sums[e][c]) / div + 0.5);
                palette[e][c] = static_cast<std::uint8_t>(std::min(255.0, v));
            }
        }
    };
    recompute();
    detail::NeighbourTable near(palette, true);
    for (;;) {
        // Answers hold for one palette only, so each round starts with an empty cache.
        MaxCoverageHash cache(pixels);
        std::uint64_t changes = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t b;
            if (auto hit = cache.lookup(i)) {
                b = *hit;
            } else {
                // The search starts at the pixel's current entry. Later pixels of the same colour
                // reuse this result even if they were assigned elsewhere.
                b = near.nearest_from(indices[i], pixels[i]);
                cache.insert(i, b);
            }
            const std::uint32_t s = indices[i];
            if (b == s) continue;
            ++count[b];
            --count[s];
            // Moving the pixel's share between entries avoids summing the whole image again. The
            // subtraction cannot underflow, because this pixel was already counted in s.
            for (int c = 0; c < 3; ++c) sums[b][c] += pixels[i][c], sums[s][c] -= pixels[i][c];
            indices[i] = b;
            ++changes;
        }
        // Returning before recompute() keeps the palette that the indices were just matched
        // against. The count is of pixels, not of distinct colours.
        if (changes <= threshold) return;
        recompute();
        // The neighbour table must follow the palette that recompute() just changed before the
        // next round searches it.
        near.refresh();
    }
}

}  // namespace zarvel::ops::quantize
