#pragma once
// The octree quantisers' colour-cell record and the sort that orders cells by pixel count.
// The sort is the platform C library's qsort (Bentley-McIlroy, as in the BSD libc) spelled out
// element move by element move: which of several equally populated cells lands first decides
// palettes, so no other sort will do. Shared by the GIF encoder's octree (codecs/gif/encode_octree)
// and the image library's fast-octree quantiser.

#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs/error.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::quantize {

// One colour cell: channel sums and the pixel count. In a lookup cube `count` holds a palette
// index instead. Sums and count change only through the saturating helpers.
struct OctreeBucket {
    std::uint64_t red_sum = 0;
    std::uint64_t green_sum = 0;
    std::uint64_t blue_sum = 0;
    std::uint64_t alpha_sum = 0;
    std::uint32_t count = 0;
    bool operator==(const OctreeBucket&) const = default;
};

// Sorts by `count` descending with the reference's exact element movements.
void apple_qsort_buckets(std::span<OctreeBucket> buckets) noexcept;

// The same order; the token is consulted every 1024 elementary steps (comparisons and exchanges).
[[nodiscard]] Status apple_qsort_buckets_with_token(std::span<OctreeBucket> buckets, const error::WorkToken* token);

// The pivot helper: one of the three positions, by the reference's comparison table.
[[nodiscard]] std::size_t median_of_three(std::span<const OctreeBucket> buckets, std::size_t x, std::size_t y,
                                          std::size_t z) noexcept;

}  // namespace tarnwick::codecs::quantize
