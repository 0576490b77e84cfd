// RGBA frames to 256-entry palettes: a fine and a coarse colour cube, every occupied coarse cell
// plus the most populated fine cells, and a lookup cube for the indices. The cells are ordered by
// the shared qsort (codecs/quantize/octree_qsort), whose tie order decides the palette.
// Caller: encode_prepare.cpp.

#include <algorithm>

#include "codecs/gif/encode.hpp"
#include "codecs/gif/encode_internal.hpp"

namespace tarnwick::codecs::gif::encode {

using detail::add_sat;
using detail::Steps;
using detail::sub_sat;

namespace {

// Bits are listed as red, green, blue, alpha. The fine cube has 2^13 = 8192 cells, green having
// one bit more, and the coarse one 2^8 = 256. Each fine cell lies inside exactly one coarse cell,
// which is what lets fine buckets be summed into coarse ones and taken out again.
constexpr std::array<std::uint32_t, 4> FINE_BITS{3, 4, 3, 3};
constexpr std::array<std::uint32_t, 4> COARSE_BITS{2, 2, 2, 2};
constexpr std::size_t PALETTE_SIZE = 256;

void add_bucket(OctreeBucket& to, const OctreeBucket& from) noexcept {
    to.red_sum = add_sat(to.red_sum, from.red_sum);
    to.green_sum = add_sat(to.green_sum, from.green_sum);
    to.blue_sum = add_sat(to.blue_sum, from.blue_sum);
    to.alpha_sum = add_sat(to.alpha_sum, from.alpha_sum);
    to.count = add_sat(to.count, from.count);
}

// Division truncates, so a sum of 500 over 3 pixels gives 166. The average stays between the
// smallest and largest value summed, so it maps back to the cell its pixels came from; subtraction
// and lookup both find their cells this way. An empty bucket gives 0, which also reads as alpha 0.
std::uint32_t average_colour(const OctreeBucket& b) noexcept {
    if (b.count == 0) return 0;
    const auto avg = [&](std::uint64_t sum) { return static_cast<std::uint32_t>((sum / b.count) & 0xFF); };
    return avg(b.red_sum) | avg(b.green_sum) << 8 | avg(b.blue_sum) << 16 | avg(b.alpha_sum) << 24;
}

std::size_t used_buckets(const OctreeCube& cube) noexcept {
    return static_cast<std::size_t>(
        std::count_if(cube.buckets.begin(), cube.buckets.end(), [](const OctreeBucket& b) { return b.count != 0; }));
}

// Converts in either direction by walking each channel at the finer of the two resolutions. Going
// down, several source cells add into one: green 13 of 16 lands in 13 >> 2 = 3. Going up, green 13
// reads coarse cell 3, and since each target gets a single source on top of zeros, its count
// arrives unchanged. The lookup relies on that to carry palette indices.
Result<OctreeCube> copy_octree_cube(const OctreeCube& source, std::array<std::uint32_t, 4> bits, Steps& steps) {
    OctreeCube out = OctreeCube::make(bits);
    std::array<std::uint64_t, 4> loop{};
    std::array<std::uint32_t, 4> src_shift{}, dst_shift{};
    for (int c = 0; c < 4; ++c) {
        loop[c] = bits[c] < source.bits[c] ? source.widths[c] : out.widths[c];
        src_shift[c] = bits[c] > source.bits[c] ? bits[c] - source.bits[c] : 0;
        dst_shift[c] = source.bits[c] > bits[c] ? source.bits[c] - bits[c] : 0;
    }
    const auto index = [](const OctreeCube& cube, std::uint64_t r, std::uint64_t g, std::uint64_t b,
                          std::uint64_t a) {
        return static_cast<std::size_t>(r << cube.offsets[0] | g << cube.offsets[1] | b << cube.offsets[2] |
                                        a << cube.offsets[3]);
    };
    for (std::uint64_t r = 0; r < loop[0]; ++r) {
        for (std::uint64_t g = 0; g < loop[1]; ++g) {
            for (std::uint64_t b = 0; b < loop[2]; ++b) {
                for (std::uint64_t a = 0; a < loop[3]; ++a) {
                    TW_TRY_VOID(steps.tick());
                    const OctreeBucket& from = source.buckets[index(source, r >> src_shift[0], g >> src_shift[1],
                                                                    b >> src_shift[2], a >> src_shift[3])];
                    add_bucket(out.buckets[index(out, r >> dst_shift[0], g >> dst_shift[1], b >> dst_shift[2],
                                                 a >> dst_shift[3])],
                               from);
                }
            }
        }
    }
    return out;
}

Result<std::vector<OctreeBucket>> sorted_octree_buckets(std::span<const OctreeBucket> buckets,
                                                        const error::WorkToken* token) {
    // Sorting a copy keeps the cube in cell order, so it can still be addressed by colour.
    std::vector<OctreeBucket> sorted(buckets.begin(), buckets.end());
    TW_TRY_VOID(apple_qsort_buckets_with_token(sorted, token));
    return sorted;
}

// Removes from `cube` what each non-empty bucket of buckets[from, to) holds, at its average's cell.
Status subtract_octree_buckets(OctreeCube& cube, std::span<const OctreeBucket> buckets, std::size_t from,
                               std::size_t to, Steps& steps) {
    for (std::size_t i = from; i < to; ++i) {
        TW_TRY_VOID(steps.tick());
        const OctreeBucket& b = buckets[i];
        // Reached when there are more free slots than occupied fine cells: an image of one colour
        // asks for 255 fine entries and only the first holds pixels.
        if (b.count == 0) continue;
        OctreeBucket& cell = cube.buckets[cube.cell(average_colour(b))];
        cell.count = sub_sat(cell.count, b.count);
        cell.red_sum = sub_sat(cell.red_sum, b.red_sum);
        cell.green_sum = sub_sat(cell.green_sum, b.green_sum);
        cell.blue_sum = sub_sat(cell.blue_sum, b.blue_sum);
        cell.alpha_sum = sub_sat(cell.alpha_sum, b.alpha_sum);
    }
    return {};
}

// Walks down so the lowest index wins a cell that several entries share.
Status add_octree_lookup(OctreeCube& cube, std::span<const OctreeBucket> palette, std::size_t end, std::size_t start,
                         Steps& steps) {
    // The count field is reused here to hold a palette index. Counting from end down to start + 1
    // and using i - 1 keeps the unsigned counter from wrapping when start is 0.
    for (std::size_t i = end; i > start; --i) {
        TW_TRY_VOID(steps.tick());
        cube.buckets[cube.cell(average_colour(palette[i - 1]))].count = static_cast<std::uint32_t>(i - 1);
    }
    return {};
}

}  // namespace

OctreeCube OctreeCube::make(std::array<std::uint32_t, 4> bits) {
    OctreeCube c;
    c.bits = bits;
    std::uint64_t total = 1;
    for (int i = 0; i < 4; ++i) {
        c.widths[i] = std::uint64_t{1} << bits[i];
        total *= c.widths[i];
    }
    // Red takes the highest bits and alpha the lowest. Bits 3, 4, 3, 3 give offsets 10, 6, 3, 0,
    // so cells are numbered from 0 to 8191 without gaps.
    c.offsets = {bits[1] + bits[2] + bits[3], bits[2] + bits[3], bits[3], 0};
    c.buckets.assign(static_cast<std::size_t>(total), OctreeBucket{});
    return c;
}

// Keeps the top bits of each channel, red being the lowest byte of the pixel. In the fine cube red
// 200, green 128, blue 0, alpha 255 become 6, 8, 0, 7, and the cell is 6 * 1024 + 8 * 64 + 0 + 7 =
// 6663.
std::size_t OctreeCube::cell(std::uint32_t pixel) const noexcept {
    std::size_t at = 0;
    for (int c = 0; c < 4; ++c) {
        const std::uint32_t value = (pixel >> (8 * c)) & 0xFF;
        const std::uint32_t shift = bits[c] < 8 ? 8 - bits[c] : 0;
        const std::uint64_t mask = widths[c] > 0 ? widths[c] - 1 : 0;
        at |= static_cast<std::size_t>(((value >> shift) & mask) << offsets[c]);
    }
    return at;
}

void OctreeCube::add_color(std::uint32_t pixel) noexcept {
    OctreeBucket& b = buckets[cell(pixel)];
    b.count = add_sat(b.count, 1u);
    b.red_sum = add_sat(b.red_sum, std::uint64_t{pixel & 0xFF});
    b.green_sum = add_sat(b.green_sum, std::uint64_t{(pixel >> 8) & 0xFF});
    b.blue_sum = add_sat(b.blue_sum, std::uint64_t{(pixel >> 16) & 0xFF});
    b.alpha_sum = add_sat(b.alpha_sum, std::uint64_t{pixel >> 24});
}

Result<OctreeResult> quantize_rgba_octree(std::span<const std::uint32_t> pixels, const error::WorkToken* token) {
    Steps steps(token);
    // 1-2. Fine counts, summed into the coarse cube.
    OctreeCube fine = OctreeCube::make(FINE_BITS);
    for (std::uint32_t p : pixels) {
        TW_TRY_VOID(steps.tick());
        fine.add_color(p);
    }
    OctreeCube coarse = TW_TRY(copy_octree_cube(fine, COARSE_BITS, steps));
    std::size_t coarse_count = std::min(used_buckets(coarse), PALETTE_SIZE);

    // 3-5. The fine palette takes what the coarse cells need not hold; a coarse cell emptied by
    // the subtraction frees a slot for one more fine entry.
    const std::vector<OctreeBucket> fine_palette = TW_TRY(sorted_octree_buckets(fine.buckets, token));
    std::size_t fine_count = PALETTE_SIZE - coarse_count;
    TW_TRY_VOID(subtract_octree_buckets(coarse, fine_palette, 0, fine_count, steps));
    // Each round subtracts just the newly admitted entries. With 40 coarse cells, 216 fine entries
    // go first; if 30 cells then stay occupied, entries 216 to 225 follow. The two counts keep
    // adding up to 256, and the loop ends because coarse_count shrinks on every pass.
    for (std::size_t used = used_buckets(coarse); used < coarse_count; used = used_buckets(coarse)) {
        const std::size_t new_fine = PALETTE_SIZE - used;
        TW_TRY_VOID(subtract_octree_buckets(coarse, fine_palette, fine_count, new_fine, steps));
        coarse_count = used;
        fine_count = new_fine;
    }

    // 6-7. The palette buckets.
    const std::vector<OctreeBucket> coarse_palette = TW_TRY(sorted_octree_buckets(coarse.buckets, token));
    // These averages cover only the pixels that no chosen fine cell took, because the coarse cube
    // is sorted after the subtraction. Taking the first coarse_count buckets needs the occupied
    // ones to sort ahead of the empty ones.
    std::vector<OctreeBucket> palette(coarse_palette.begin(),
                                      coarse_palette.begin() + static_cast<std::ptrdiff_t>(coarse_count));
    palette.insert(palette.end(), fine_palette.begin(), fine_palette.begin() + static_cast<std::ptrdiff_t>(fine_count));

    // 8-10. Lookup: coarse entries first, inherited by every fine cell, then the fine entries.
    OctreeCube coarse_lookup = OctreeCube::make(COARSE_BITS);
    // A coarse cell without an entry keeps index 0, but no pixel ends up reading it: the cell was
    // emptied because all its occupied fine cells have entries of their own, and those overwrite
    // the inherited value below.
    TW_TRY_VOID(add_octree_lookup(coarse_lookup, palette, coarse_count, 0, steps));
    OctreeCube lookup = TW_TRY(copy_octree_cube(coarse_lookup, FINE_BITS, steps));
    TW_TRY_VOID(add_octree_lookup(lookup, palette, coarse_count + fine_count, coarse_count, steps));

    // 11. Indices and colours.
    OctreeResult out;
    out.indices.resize(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        TW_TRY_VOID(steps.tick());
        // The palette has 256 entries whatever the input, so the index fits a byte. An empty image
        // gives no indices and 256 zero colours.
        out.indices[i] = static_cast<std::uint8_t>(lookup.buckets[lookup.cell(pixels[i])].count);
    }
    out.palette.resize(palette.size());
    std::transform(palette.begin(), palette.end(), out.palette.begin(), average_colour);
    return out;
}

}  // namespace tarnwick::codecs::gif::encode
