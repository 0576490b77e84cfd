#pragma once
// Palette quantisers and the quantisation entry. Every quantiser reproduces the
// reference palettes tie for tie: heap order, hash walk order, the qsort's element
// moves and the float rounding of averages all show in the result. All of them run
// on the calling thread and keep no state between calls, except the per-thread
// nearest-colour cache of the web palette.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/quantize/octree_qsort.hpp"
#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::ops::quantize {

using Rgb = std::array<std::uint8_t, 3>;
using Rgba = std::array<std::uint8_t, 4>;

// An index plane (one byte per pixel) and its palette.
struct RgbQuantized {
    std::vector<std::uint8_t> indices;
    std::vector<Rgb> palette;
};
struct RgbaQuantized {
    std::vector<std::uint8_t> indices;
    std::vector<Rgba> palette;
};

// ---- median cut ----

struct MedianCutEntry {
    std::uint64_t count = 0;
    std::uint64_t red_sum = 0, green_sum = 0, blue_sum = 0;
    std::array<std::uint8_t, 3> key{};  // channel values >> the reduction shift
};

// An inclusive box in key units.
struct MedianCutBox {
    std::uint32_t count = 0;
    std::uint32_t volume = 0;
    std::array<std::uint8_t, 3> min{}, max{};
    [[nodiscard]] bool contains(const std::array<std::uint8_t, 3>& key) const noexcept;
};

struct MedianCutSplit {
    MedianCutBox first;   // keys >= value on the axis
    MedianCutBox second;  // keys < value
    std::uint8_t axis = 0;
    std::uint8_t value = 0;
};

// The split of a box, or none when it cannot be split.
[[nodiscard]] std::optional<MedianCutSplit> try_split(const MedianCutBox& box, std::span<const MedianCutEntry> entries);

// Max-heap of node indices keyed by pixel count; position 0 is a placeholder.
// Ties: an equal parent stays above, an equal child moves up.
class BoxHeap {
public:
    explicit BoxHeap(const std::vector<std::uint32_t>& keys) : keys_(keys) {}
    void add(std::uint32_t node);
    [[nodiscard]] std::optional<std::uint32_t> pop();
    [[nodiscard]] bool empty() const noexcept { return heap_.size() <= 1; }

private:
    const std::vector<std::uint32_t>& keys_;
    std::vector<std::uint32_t> heap_{0};
};

struct MedianCutNode {
    MedianCutBox box;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> children;
    std::uint8_t axis = 0;
    std::uint8_t value = 0;
};

// Leaves under `start`, depth first, first child before second.
void collect_tree_leaves(const std::vector<MedianCutNode>& nodes, std::uint32_t start, std::vector<std::uint32_t>& out);

// Packed RGB to at most 256 colours; the palette always has the clamped count of entries.
[[nodiscard]] RgbQuantized median_cut_quantize_rgb(std::span<const std::uint8_t> rgb, std::uint32_t colors);

// ---- maximum coverage and k-means ----

// A colour set keyed through pixel indices; the bucket walk order decides ties.
class MaxCoverageHash {
public:
    explicit MaxCoverageHash(std::span<const Rgb> pixels) : pixels_(pixels), buckets_(11) {}
    [[nodiscard]] std::optional<std::uint32_t> lookup(std::uint32_t pixel) const;
    void insert(std::uint32_t pixel, std::uint32_t value);
    [[nodiscard]] std::uint32_t bucket_count() const noexcept { return static_cast<std::uint32_t>(buckets_.size()); }
    [[nodiscard]] std::uint32_t entries() const noexcept { return entries_; }
    // (pixel index, value) pairs in bucket order.
    [[nodiscard]] std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& buckets() noexcept {
        return buckets_;
    }

private:
    [[nodiscard]] std::uint32_t bucket_of(const Rgb& c) const noexcept;
    // Inserts or updates; true when a pair was added.
    bool place(std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& table, std::uint32_t pixel,
               std::uint32_t value) const;
    void resize_if_needed();

    std::span<const Rgb> pixels_;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> buckets_;
    std::uint32_t entries_ = 0;
};

[[nodiscard]] RgbQuantized maxcoverage_quantize_rgb(std::span<const std::uint8_t> rgb, std::uint32_t colors,
                                                    std::uint32_t kmeans);

// Re-averages the palette and reassigns pixels until a pass changes at most
// `threshold` of them. An index outside the palette leaves everything unchanged.
void kmeans_refine(std::span<const Rgb> pixels, std::vector<Rgb>& palette, std::span<std::uint32_t> indices,
                   std::uint32_t threshold);

// ---- fast octree ----

using tarnwick::codecs::quantize::OctreeBucket;

struct OctreeGrid {
    std::array<std::uint8_t, 4> bits{};  // r, g, b, a
    std::vector<OctreeBucket> buckets;

    [[nodiscard]] static OctreeGrid zeroed(std::array<std::uint8_t, 4> bits);
    [[nodiscard]] std::size_t cell(const Rgba& c) const noexcept;
};

// The average colour of a cell, in single precision as the reference computes it.
[[nodiscard]] Rgba octree_bucket_average(const OctreeBucket& b) noexcept;
[[nodiscard]] OctreeGrid copy_octree_cube(const OctreeGrid& source, std::array<std::uint8_t, 4> bits);
void subtract_octree_buckets(OctreeGrid& grid, std::span<const OctreeBucket> buckets, std::size_t from,
                             std::size_t to);
void add_octree_lookup(OctreeGrid& grid, std::span<const OctreeBucket> palette, std::size_t end, std::size_t start);
// The shared count-descending qsort (the codec library's GIF octree uses the same one).
inline void apple_qsort_octree_buckets(std::span<OctreeBucket> buckets) noexcept {
    tarnwick::codecs::quantize::apple_qsort_buckets(buckets);
}
inline std::size_t median_octree_bucket(std::span<const OctreeBucket> b, std::size_t x, std::size_t y,
                                        std::size_t z) noexcept {
    return tarnwick::codecs::quantize::median_of_three(b, x, y, z);
}

[[nodiscard]] Result<RgbaQuantized> quantize_octree_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t colors);
[[nodiscard]] Result<RgbaQuantized> quantize_octree_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t colors, bool with_alpha);

// ---- web palette and dithering ----

extern const std::array<std::uint8_t, 678> WEB_PALETTE;

// Nearest web colour of (r & 0xFC, g & 0xFC, b & 0xFC): index | R << 8 | G << 16 | B << 24.
[[nodiscard]] std::uint32_t find_nearest_web(std::uint8_t r, std::uint8_t g, std::uint8_t b);

struct WebQuantized {
    std::vector<std::uint8_t> indices;
    std::vector<std::uint8_t> palette;  // the 678 palette bytes
};
[[nodiscard]] Result<WebQuantized> web_palette_quantize(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                        std::uint32_t height, bool dither);

// ---- entries ----

// Image.quantize without a palette: method 0 (and unknown values) median cut,
// 1 maximum coverage, 2 fast octree, 3 unavailable.
[[nodiscard]] Result<image::Image> quantize(const image::Image& image, std::uint32_t colors, std::uint32_t kmeans,
                                            std::int32_t method);

// Maps an L or RGB image onto the first 256 colours of a P image's palette.
[[nodiscard]] Result<image::Image> quantize_to_palette(const image::Image& image, const image::Image& palette_image,
                                                       bool dither);

}  // namespace zarvel::ops::quantize
