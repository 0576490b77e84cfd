// Fast octree: every occupied coarse cell plus the most populated fine cells become
// palette colours; pixels map through a lookup grid. Cells are ordered by the shared
// qsort, whose handling of equal counts decides the palette.

#include <algorithm>
#include <limits>

#include "checked_dims.hpp"
#include "ops/quantize.hpp"

namespace zarvel::ops::quantize {

namespace {

// Bits kept per channel. The fine grids have 2^12 = 4,096 and 2^13 = 8,192 cells, the coarse ones
// 2^6 = 64 and 2^8 = 256.
constexpr std::array<std::uint8_t, 4> FINE_RGB{4, 4, 4, 0};
constexpr std::array<std::uint8_t, 4> FINE_RGBA{3, 4, 3, 3};
constexpr std::array<std::uint8_t, 4> COARSE_RGB{2, 2, 2, 0};
constexpr std::array<std::uint8_t, 4> COARSE_RGBA{2, 2, 2, 2};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    // The limit is tested by subtraction, because the sum itself could wrap.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void add_bucket(OctreeBucket& to, const OctreeBucket& from) noexcept {
    to.red_sum = sat_add(to.red_sum, from.red_sum);
    to.green_sum = sat_add(to.green_sum, from.green_sum);
    to.blue_sum = sat_add(to.blue_sum, from.blue_sum);
    to.alpha_sum = sat_add(to.alpha_sum, from.alpha_sum);
    to.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{to.count} + from.count, 0xFFFF'FFFFu));
}

void subtract_bucket(OctreeBucket& to, const OctreeBucket& from) noexcept {
    // Stops at zero instead of wrapping, so a cell whose pixels have all been taken reads as
    // empty.
    const auto sub = [](auto a, auto b) { return a > b ? a - b : decltype(a){0}; };
    to.red_sum = sub(to.red_sum, from.red_sum);
    to.green_sum = sub(to.green_sum, from.green_sum);
    to.blue_sum = sub(to.blue_sum, from.blue_sum);
    to.alpha_sum = sub(to.alpha_sum, from.alpha_sum);
    to.count = sub(to.count, from.count);
}

std::size_t occupied(const OctreeGrid& g) noexcept {
    return static_cast<std::size_t>(
        std::count_if(g.buckets.begin(), g.buckets.end(), [](const OctreeBucket& b) { return b.count != 0; }));
}

Result<RgbaQuantized> quantize_octree(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t colors, unsigned stride, bool with_alpha) {
    RgbaQuantized out;
    if (width == 0 || height == 0) return out;
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // The limit is checked before the size comparison, which multiplies the pixel count by the
    // stride.
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    if (bytes.size() != pixels * stride) {
        return std::unexpected(error::internal_error(stride == 3 ? "FASTOCTREE RGB input buffer shape mismatch"
                                                                 : "FASTOCTREE RGBA input buffer shape mismatch"));
    }
    const std::size_t c_total = std::clamp<std::uint32_t>(colors, 1, 256);
    const auto fine_bits = with_alpha ? FINE_RGBA : FINE_RGB;
    const auto coarse_bits = with_alpha ? COARSE_RGBA : COARSE_RGB;

    // Fully transparent pixels all take the colour of the first of them.
    std::optional<Rgba> transparent;
    if (with_alpha) {
        for (std::size_t i = 0; i < pixels; ++i) {
            if (bytes[4 * i + 3] == 0) {
                transparent = Rgba{bytes[4 * i], bytes[4 * i + 1], bytes[4 * i + 2], 0};
                break;
            }
        }
    }
    const auto pixel_at = [&](std::size_t i) {
        const std::uint8_t* p = bytes.data() + i * stride;
        // Without alpha, the fourth channel is a constant 0, even when the input has four bytes
        // per pixel, so the palette's alpha is 0 too.
        if (!with_alpha) return Rgba{p[0], p[1], p[2], 0};
        if (p[3] == 0 && transparent) return *transparent;
        return Rgba{p[0], p[1], p[2], p[3]};
    };

    OctreeGrid fine = OctreeGrid::zeroed(fine_bits);
    for (std::size_t i = 0; i < pixels; ++i) {
        const Rgba p = pixel_at(i);
        OctreeBucket& b = fine.buckets[fine.cell(p)];
        add_bucket(b, OctreeBucket{p[0], p[1], p[2], with_alpha ? p[3] : 0u, 1});
    }
    // Derived from the fine grid by summing cells, which avoids a second pass over the pixels.
    OctreeGrid coarse = copy_octree_cube(fine, coarse_bits);

    // Occupied coarse cells claim palette slots first, and fine cells share what is left. When the
    // coarse cells alone fill the palette, no fine cell is used.
    std::size_t n_coarse = std::min(c_total, occupied(coarse));
    std::size_t n_fine = c_total - n_coarse;
    std::vector<OctreeBucket> sorted_fine = fine.buckets;
    apple_qsort_octree_buckets(sorted_fine);
    // Pixels that get their own fine entry are taken out of their coarse cell, so the coarse
    // average describes only the remaining pixels.
    subtract_octree_buckets(coarse, sorted_fine, 0, n_fine);
    // Cells emptied by the subtraction free slots for further fine cells.
    for (std::size_t u = occupied(coarse); u < n_coarse; u = occupied(coarse)) {
        const std::size_t done = n_fine;
        n_coarse = u;
        n_fine = c_total - n_coarse;
        subtract_octree_buckets(coarse, sorted_fine, done, n_fine);
    }
    // Sorted only now, because the subtraction has changed the counts.
    std::vector<OctreeBucket> sorted_coarse = coarse.buckets;
    apple_qsort_octree_buckets(sorted_coarse);
    std::vector<OctreeBucket> palette(sorted_coarse.begin(), sorted_coarse.begin() + static_cast<std::ptrdiff_t>(n_coarse));
    // Coarse entries come first and fine ones follow from index n_coarse, the layout that the two
    // lookup calls below rely on.
    palette.insert(palette.end(), sorted_fine.begin(), sorted_fine.begin() + static_cast<std::ptrdiff_t>(n_fine));

    // In the lookup grids the count field holds a palette index, not a number of pixels.
    OctreeGrid coarse_lookup = OctreeGrid::zeroed(coarse_bits);
    add_octree_lookup(coarse_lookup, palette, n_coarse, 0);
    // Expanding the coarse grid gives each fine cell its coarse cell's index as a default. The
    // fine entries must be written afterwards, so that they override it for their own cells.
    OctreeGrid fine_lookup = copy_octree_cube(coarse_lookup, fine_bits);
    add_octree_lookup(fine_lookup, palette, n_coarse + n_fine, n_coarse);

    out.indices.resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        out.indices[i] = static_cast<std::uint8_t>(fine_lookup.buckets[fine_lookup.cell(pixel_at(i))].count);
    }
    out.palette.reserve(palette.size());
    for (const auto& b : palette) out.palette.push_back(octree_bucket_average(b));
    return out;
}

}  // namespace

OctreeGrid OctreeGrid::zeroed(std::array<std::uint8_t, 4> bits) {
    OctreeGrid g;
    g.bits = bits;
    // One cell for each combination of the kept bits, all starting with zero sums and counts.
    g.buckets.resize(std::size_t{1} << (bits[0] + bits[1] + bits[2] + bits[3]));
    return g;
}

std::size_t OctreeGrid::cell(const Rgba& c) const noexcept {
    std::size_t at = 0;
    for (int ch = 0; ch < 4; ++ch) {
        // A channel of 0 bits contributes nothing: its value >> 8 is always 0.
        at = (at << bits[ch]) | (std::size_t{c[ch]} >> (8 - bits[ch]));
    }
    return at;
}

Rgba octree_bucket_average(const OctreeBucket& b) noexcept {
    // An empty bucket has no average; it becomes zero in all four channels, which avoids dividing
    // by zero.
    if (b.count == 0) return {0, 0, 0, 0};
    const float n = static_cast<float>(b.count);
    const auto avg = [&](std::uint64_t sum) {
        // The fraction is cut off, not rounded: 7 over 2 gives 3. Capping at 256 first keeps the
        // float within the range of int before the final clamp to 255.
        const float v = static_cast<float>(sum) / n;
        return static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::min(v, 256.0f)), 0, 255));
    };
    return {avg(b.red_sum), avg(b.green_sum), avg(b.blue_sum), avg(b.alpha_sum)};
}

OctreeGrid copy_octree_cube(const OctreeGrid& source, std::array<std::uint8_t, 4> bits) {
    OctreeGrid target = OctreeGrid::zeroed(bits);
    std::array<unsigned, 4> width{}, src_shift{}, dst_shift{};
    for (int c = 0; c < 4; ++c) {
        // Each channel is walked at the finer of its two resolutions, and the coarser side is
        // reached by shifting. Going from 4 bits to 2, values 12 to 15 all add into cell 3; going
        // from 2 to 4, cells 12 to 15 each read cell 3.
        width[c] = 1u << std::max(source.bits[c], bits[c]);
        src_shift[c] = bits[c] > source.bits[c] ? bits[c] - source.bits[c] : 0;
        dst_shift[c] = source.bits[c] > bits[c] ? source.bits[c] - bits[c] : 0;
    }
    const auto index = [](const std::array<std::uint8_t, 4>& b, std::array<unsigned, 4> v) {
        std::size_t at = 0;
        for (int c = 0; c < 4; ++c) at = (at << b[c]) | v[c];
        return at;
    };
    for (unsigned r = 0; r < width[0]; ++r) {
        for (unsigned g = 0; g < width[1]; ++g) {
            for (unsigned b = 0; b < width[2]; ++b) {
                for (unsigned a = 0; a < width[3]; ++a) {
                    const std::array<unsigned, 4> v{r, g, b, a};
                    std::array<unsigned, 4> s{}, d{};
                    for (int c = 0; c < 4; ++c) s[c] = v[c] >> src_shift[c], d[c] = v[c] >> dst_shift[c];
                    // The target starts at zero, so when it is the finer grid each cell receives
                    // one addition, which amounts to a copy.
                    add_bucket(target.buckets[index(bits, d)], source.buckets[index(source.bits, s)]);
                }
            }
        }
    }
    return target;
}

void subtract_octree_buckets(OctreeGrid& grid, std::span<const OctreeBucket> buckets, std::size_t from,
                             std::size_t to) {
    // The range is half-open, so a caller can continue from where the last call ended without
    // subtracting a bucket twice.
    for (std::size_t i = from; i < to && i < buckets.size(); ++i) {
        if (buckets[i].count == 0) continue;
        // A bucket does not record its cell, so the cell is found from its average colour.
        subtract_bucket(grid.buckets[grid.cell(octree_bucket_average(buckets[i]))], buckets[i]);
    }
}

void add_octree_lookup(OctreeGrid& grid, std::span<const OctreeBucket> palette, std::size_t end, std::size_t start) {
    // Runs backwards so that the lowest index wins when several entries share a cell. Empty
    // buckets average to zero and all land in cell 0, where an earlier, populated entry must
    // prevail.
    for (std::size_t i = end; i-- > start;) {
        grid.buckets[grid.cell(octree_bucket_average(palette[i]))].count = static_cast<std::uint32_t>(i);
    }
}

Result<RgbaQuantized> quantize_octree_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t colors) {
    return quantize_octree(rgb, width, height, colors, 3, false);
}

Result<RgbaQuantized> quantize_octree_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t colors, bool with_alpha) {
    // The stride stays 4 even without alpha, so the fourth byte is stepped over but not used.
    return quantize_octree(rgba, width, height, colors, 4, with_alpha);
}

}  // namespace zarvel::ops::quantize
