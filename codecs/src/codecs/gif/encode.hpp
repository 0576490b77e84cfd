#pragma once
// GIF encoder: a still image or a frame sequence to a complete GIF file in memory.
// The writer (encode.cpp) validates the sequence, coalesces identical frames and turns every
// frame into palette indices (encode_prepare.cpp, encode_coalesce.cpp) before it writes a byte.
// The quantisers reproduce the reference palettes tie for tie: median cut (encode_median_cut.cpp)
// and nearest colour (encode_nearest.cpp) for RGB frames, the octree (encode_octree.cpp) for RGBA
// frames, whose cell sort is shared with the image library (codecs/quantize/octree_qsort).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "capabilities.hpp"
#include "codecs/error.hpp"
#include "codecs/gif/encode_internal.hpp"
#include "codecs/quantize/octree_qsort.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::gif::encode {

using capabilities::GifEncodeOptions;
using quantize::apple_qsort_buckets;
using quantize::apple_qsort_buckets_with_token;
using quantize::median_of_three;
using quantize::OctreeBucket;
using types::Bytes;

// ---- the writer ----

// A still image: wrapped in a one-frame sequence, then encode_sequence_with_token.
[[nodiscard]] Result<Bytes> encode(const types::DecodedImage& image, const GifEncodeOptions& options);
[[nodiscard]] Result<Bytes> encode_with_token(const types::DecodedImage& image, const GifEncodeOptions& options,
                                              const error::WorkToken& token);
// The whole file, or the error; nothing partial is returned.
[[nodiscard]] Result<Bytes> encode_sequence_with_token(const types::DecodedSequence& sequence,
                                                       const GifEncodeOptions& options, const error::WorkToken* token);
// The LZW code stream of one frame's indices (minimum code size 8), before it is cut into sub-blocks.
[[nodiscard]] Result<Bytes> encode_lzw_with_token(std::span<const std::uint8_t> indices, const error::WorkToken* token);

// ---- frame preparation and coalescing ----

// One frame ready to be written: at most 256 RGB entries and one index per pixel.
struct PreparedImage {
    Bytes palette;
    Bytes indices;
    bool has_transparency = false;
    std::uint8_t transparency_index = 0;  // meaningful only with has_transparency
};

[[nodiscard]] Result<PreparedImage> prepare_image_with_token(const types::DecodedImage& image,
                                                             const error::WorkToken* token);

// Plays the first `frame_limit` frames on an RGBA canvas; frames that leave the canvas unchanged
// merge into the previous output frame, later output frames shrink to the changed rectangle.
[[nodiscard]] Result<std::vector<types::DecodedFrame>> coalesce_identical_frames_with_token(
    const types::DecodedSequence& sequence, std::size_t frame_limit, bool disposal_overrides,
    std::uint8_t overriding_disposal, const error::WorkToken* token);

// Turns every current index whose colour repeats the previous frame's at the same offset into
// `transparent`. Both buffers have one length; every index names an entry of its palette.
void mask_equal_indexed_pixels(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> previous_palette,
                               std::span<std::uint8_t> current, std::span<const std::uint8_t> current_palette,
                               std::uint8_t transparent) noexcept;

// Draws a frame's image onto a canvas of R | G << 8 | B << 16 | A << 24 pixels, replacing
// what lies under it; with `skip_transparent`, palette pixels of alpha 0 leave the canvas alone.
[[nodiscard]] Status composite_image(std::span<std::uint32_t> canvas, std::uint32_t canvas_width,
                                     const types::DecodedFrame& frame, std::uint32_t left, std::uint32_t top,
                                     bool skip_transparent);

// a/b + c/d over the common denominator b x (d / gcd); not reduced further.
[[nodiscard]] Result<std::pair<std::uint64_t, std::uint64_t>> add_frame_durations(std::uint64_t a, std::uint64_t b,
                                                                                  std::uint64_t c, std::uint64_t d);

// ---- median cut ----

// (463 R) xor (2,577,664 G) xor (4,259,643,392 B), modulo 2^32: one-to-one over colours.
[[nodiscard]] constexpr std::uint32_t colour_hash(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
    return (463u * r) ^ (2'577'664u * g) ^ static_cast<std::uint32_t>(4'259'643'392ull * b);
}

// The length of the hash table whose visiting order breaks the median cut's ties, for n colours.
[[nodiscard]] std::uint32_t median_cut_table_length(std::size_t n) noexcept;

struct MedianBox {
    bool is_split = false;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::vector<std::uint32_t> by_red;  // each: the box's colours by channel value descending,
    std::vector<std::uint32_t> by_green;  // equal values by ascending hash position
    std::vector<std::uint32_t> by_blue;
    std::uint32_t pixel_count = 0;
};

// A max-heap of box indices by pixel_count; equal counts keep the earlier one above.
struct ZarvelBoxHeap {
    std::vector<std::uint32_t> slots;
    static void add(ZarvelBoxHeap& heap, std::uint32_t box, const std::vector<MedianBox>& boxes);
    [[nodiscard]] static std::uint32_t remove(ZarvelBoxHeap& heap, const std::vector<MedianBox>& boxes);
};

using Leaves = std::vector<std::vector<std::uint32_t>>;

// The leaves of the median-cut tree, left to right, each its colours in by_red order.
// `colours` holds n distinct RGB triples; max_leaves <= n.
[[nodiscard]] Result<Leaves> zarvel_median_cut_leaves(std::span<const std::uint8_t> colours, std::size_t n,
                                                      std::span<const std::uint32_t> counts, std::size_t counts_len,
                                                      std::size_t max_leaves, const error::WorkToken* token);

// ---- RGB palettes ----

using PaletteAndIndices = std::pair<Bytes, Bytes>;

// Distinct colours in first-seen order with their pixel counts (saturating).
struct RgbColourTable {
    Bytes colours;  // 3 bytes each
    std::vector<std::uint32_t> counts;
    detail::ColourMap positions;
    [[nodiscard]] std::size_t size() const noexcept { return counts.size(); }
};
// The exact table's insertion: false, and no change, for a 257th colour.
[[nodiscard]] bool record_rgb_color(RgbColourTable& table, std::uint32_t rgb);
// The nearest path's insertion, without a limit.
void record_rgb_nearest_color(RgbColourTable& table, std::uint32_t rgb);
// Palette = the frame's own colours in median-cut order; `pixels` has at most 256 colours.
[[nodiscard]] Result<PaletteAndIndices> quantize_rgb_exact(const RgbColourTable& table,
                                                           std::span<const std::uint8_t> pixels,
                                                           const error::WorkToken* token);
// At most 256 averaged entries; each colour takes the nearest found from its own box.
[[nodiscard]] Result<PaletteAndIndices> quantize_rgb_nearest(std::span<const std::uint8_t> pixels,
                                                             std::size_t byte_len, const error::WorkToken* token);
// The exact path when the frame has at most 256 colours, the nearest path otherwise.
[[nodiscard]] Result<PaletteAndIndices> quantize_rgb(std::span<const std::uint8_t> pixels,
                                                     const error::WorkToken* token);

// ---- octree ----

struct OctreeCube {
    std::vector<OctreeBucket> buckets;
    std::array<std::uint32_t, 4> bits{};     // R, G, B, A
    std::array<std::uint64_t, 4> widths{};   // 2^bits
    std::array<std::uint32_t, 4> offsets{};  // R highest, A at 0

    [[nodiscard]] static OctreeCube make(std::array<std::uint32_t, 4> bits);
    [[nodiscard]] std::size_t cell(std::uint32_t pixel) const noexcept;
    void add_color(std::uint32_t pixel) noexcept;
};

// 256 RGBA entries (R | G << 8 | B << 16 | A << 24) and one index per pixel.
struct OctreeResult {
    std::vector<std::uint32_t> palette;
    Bytes indices;
};
[[nodiscard]] Result<OctreeResult> quantize_rgba_octree(std::span<const std::uint32_t> pixels,
                                                        const error::WorkToken* token);

}  // namespace tarnwick::codecs::gif::encode
