// RGB frames to palettes: the frame's own colours in median-cut order when it has at most 256,
// else at most 256 median-cut averages with a bounded nearest-colour search. No dithering.
// Median cut: encode_median_cut.cpp; caller: encode_prepare.cpp.

#include <algorithm>
#include <numeric>

#include "codecs/gif/encode.hpp"
#include "codecs/gif/encode_internal.hpp"

namespace tarnwick::codecs::gif::encode {

using detail::add_sat;
using detail::pack_rgb;
using detail::Steps;

namespace {

// Adds a colour with count 1. The position has to be taken before counts grows, since it is the
// index shared by colours, counts and the map. The colour must not be in the table yet.
void append_colour(RgbColourTable& table, std::uint32_t rgb) {
    table.positions.insert(rgb, static_cast<std::uint32_t>(table.counts.size()));
    table.colours.push_back(static_cast<std::uint8_t>(rgb));
    table.colours.push_back(static_cast<std::uint8_t>(rgb >> 8));
    table.colours.push_back(static_cast<std::uint8_t>(rgb >> 16));
    table.counts.push_back(1);
}

// Squared distance in RGB, at most 3 * 255 * 255 = 195075, so the int arithmetic cannot overflow.
std::uint32_t distance(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    const int dr = int{a[0]} - b[0], dg = int{a[1]} - b[1], db = int{a[2]} - b[2];
    return static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
}

}  // namespace

// Counts one pixel. False means a 257th distinct colour turned up; the table is then left
// unchanged and the caller gives up on an exact palette.
bool record_rgb_color(RgbColourTable& table, std::uint32_t rgb) {
    const std::uint32_t at = table.positions.find(rgb);
    if (at != UINT32_MAX) {
        table.counts[at] = add_sat(table.counts[at], 1u);
        return true;
    }
    if (table.size() >= 256) return false;
    append_colour(table, rgb);
    return true;
}

// Same counting without the limit of 256, for images that will be averaged.
void record_rgb_nearest_color(RgbColourTable& table, std::uint32_t rgb) {
    const std::uint32_t at = table.positions.find(rgb);
    if (at != UINT32_MAX) {
        table.counts[at] = add_sat(table.counts[at], 1u);
        return;
    }
    append_colour(table, rgb);
}

// Asks for as many leaves as there are colours, so each leaf holds a single colour and its
// position becomes the palette index. The table must have been filled from these same pixels.
Result<PaletteAndIndices> quantize_rgb_exact(const RgbColourTable& table, std::span<const std::uint8_t> pixels,
                                             const error::WorkToken* token) {
    const std::size_t n = table.size();
    if (n == 0) return PaletteAndIndices{};
    const Leaves leaves = TW_TRY(zarvel_median_cut_leaves(table.colours, n, table.counts, n, n, token));
    Bytes palette;
    palette.reserve(3 * leaves.size());
    std::vector<std::uint8_t> leaf_of(n, 0);
    for (std::size_t l = 0; l < leaves.size(); ++l) {
        const std::uint32_t c = leaves[l].front();
        palette.insert(palette.end(), &table.colours[3 * std::size_t{c}], &table.colours[3 * std::size_t{c} + 3]);
        leaf_of[c] = static_cast<std::uint8_t>(l);  // n <= 256 leaves
    }
    Bytes indices(pixels.size() / 3);
    for (std::size_t p = 0; p < indices.size(); ++p) {
        // The lookup relies on the colour being present; a missing one would return UINT32_MAX and
        // index far outside leaf_of.
        indices[p] = leaf_of[table.positions.find(pack_rgb(&pixels[3 * p]))];
    }
    return PaletteAndIndices{std::move(palette), std::move(indices)};
}

// Reduces any number of colours to at most 256. The work per colour is done once on the table, and
// the pixels are then mapped through it. Incomplete trailing bytes are ignored.
Result<PaletteAndIndices> quantize_rgb_nearest(std::span<const std::uint8_t> pixels, std::size_t byte_len,
                                               const error::WorkToken* token) {
    Steps steps(token);
    const std::size_t count = std::min(byte_len, pixels.size()) / 3;

    // 1. Distinct colours.
    RgbColourTable table;
    for (std::size_t p = 0; p < count; ++p) {
        TW_TRY_VOID(steps.tick());
        record_rgb_nearest_color(table, pack_rgb(&pixels[3 * p]));
    }
    const std::size_t n = table.size();

    // 2-3. Boxes, averaged with halves rounded up.
    const Leaves leaves =
        TW_TRY(zarvel_median_cut_leaves(table.colours, n, table.counts, n, std::min<std::size_t>(n, 256), token));
    const std::size_t entries = leaves.size();
    Bytes averages(3 * entries);
    std::vector<std::uint32_t> leaf_of(n, 0);
    for (std::size_t l = 0; l < entries; ++l) {
        std::uint64_t w = 0;
        std::array<std::uint64_t, 3> s{};
        for (std::uint32_t c : leaves[l]) {
            const std::uint64_t k = table.counts[c];
            w = add_sat(w, k);
            for (int ch = 0; ch < 3; ++ch) s[ch] = add_sat(s[ch], k * table.colours[3 * std::size_t{c} + ch]);
            leaf_of[c] = static_cast<std::uint32_t>(l);
        }
        for (int ch = 0; ch < 3; ++ch) {
            // Adding half the weight before dividing rounds to the nearest value: 10 and 11, one
            // pixel each, give (21 + 1) / 2 = 11. A zero weight arises for the empty leaf of an
            // image without pixels.
            averages[3 * l + ch] = w == 0 ? 0 : static_cast<std::uint8_t>((add_sat(s[ch], w / 2)) / w);
        }
    }

    // 4. Candidate order per entry: (distance from the entry, index), computed once per entry.
    std::vector<std::uint32_t> dist(entries * entries);
    for (std::size_t y = 0; y < entries; ++y) {
        for (std::size_t k = 0; k < entries; ++k) dist[y * entries + k] = distance(&averages[3 * y], &averages[3 * k]);
    }
    std::vector<std::uint16_t> candidates(entries * entries);
    for (std::size_t y = 0; y < entries; ++y) {
        auto first = candidates.begin() + static_cast<std::ptrdiff_t>(y * entries);
        std::iota(first, first + static_cast<std::ptrdiff_t>(entries), std::uint16_t{0});
        const std::uint32_t* row = &dist[y * entries];
        std::sort(first, first + static_cast<std::ptrdiff_t>(entries), [row](std::uint16_t a, std::uint16_t b) {
            // The index breaks ties, so the order is the same on every run even though std::sort
            // is not stable.
            return row[a] != row[b] ? row[a] < row[b] : a < b;
        });
    }
    std::vector<std::uint32_t> best_of(n);
    for (std::size_t c = 0; c < n; ++c) {
        TW_TRY_VOID(steps.tick());
        const std::uint8_t* colour = &table.colours[3 * c];
        const std::uint32_t y = leaf_of[c];
        std::uint32_t best = y;
        std::uint32_t best_distance = distance(colour, &averages[3 * std::size_t{y}]);
        // Distances are squared, so a factor of 4 means twice the length. By the triangle
        // inequality an entry further than that from y cannot be nearer to the colour than y is.
        // With a distance of 9 the bound is 36; an entry at 49 is 7 from y, hence at least 4 from
        // the colour, against 3 for y.
        const std::uint32_t bound = 4 * best_distance;
        const std::uint16_t* order = &candidates[std::size_t{y} * entries];
        const std::uint32_t* row = &dist[std::size_t{y} * entries];
        for (std::size_t j = 0; j < entries; ++j) {
            const std::uint16_t k = order[j];
            // Candidates are sorted by distance from y, so the remaining ones lie beyond the bound
            // too.
            if (row[k] > bound) break;
            const std::uint32_t d = distance(colour, &averages[3 * std::size_t{k}]);
            // Strictly less, so on a tie the colour's own box, or else the earlier candidate, is
            // kept.
            if (d < best_distance) {
                best = k;
                best_distance = d;
            }
        }
        best_of[c] = best;
    }

    // 5. Unused entries drop out; the rest keep their order.
    std::vector<std::uint8_t> used(entries, 0);
    for (std::uint32_t b : best_of) used[b] = 1;
    std::vector<std::uint8_t> renumber(entries, 0);
    Bytes palette;
    // Closes the gaps: if entries 0 and 2 of three are used, they become 0 and 1. Dropped entries
    // keep a zero in renumber that is never read, as best_of names used entries only.
    for (std::size_t e = 0, next = 0; e < entries; ++e) {
        if (!used[e]) continue;
        renumber[e] = static_cast<std::uint8_t>(next++);
        palette.insert(palette.end(), &averages[3 * e], &averages[3 * e + 3]);
    }

    // 6. Indices.
    Bytes indices(count);
    for (std::size_t p = 0; p < count; ++p) {
        TW_TRY_VOID(steps.tick());
        indices[p] = renumber[best_of[table.positions.find(pack_rgb(&pixels[3 * p]))]];
    }
    return PaletteAndIndices{std::move(palette), std::move(indices)};
}

// Tries the exact palette first. On the 257th distinct colour the partial table is abandoned and
// the nearest search starts over from the first pixel, because it needs the counts of the whole
// image.
Result<PaletteAndIndices> quantize_rgb(std::span<const std::uint8_t> pixels, const error::WorkToken* token) {
    Steps steps(token);
    RgbColourTable table;
    const std::size_t count = pixels.size() / 3;
    for (std::size_t p = 0; p < count; ++p) {
        TW_TRY_VOID(steps.tick());
        if (!record_rgb_color(table, pack_rgb(&pixels[3 * p]))) return quantize_rgb_nearest(pixels, pixels.size(), token);
    }
    return quantize_rgb_exact(table, pixels, token);
}

}  // namespace tarnwick::codecs::gif::encode
