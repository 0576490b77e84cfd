#pragma once
// Clustering of a token stream's tile histograms into prefix-code groups, and the enlargement of
// the tiles of the resulting map while it stays exact.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codecs/webp/native/encoder/histogram.hpp"

namespace tarnwick::codecs::webp::native::encoder {

namespace histogram {

struct HistogramPair {
    std::size_t idx1 = 0, idx2 = 0;  // idx1 < idx2, positions in the working list
    std::int64_t cost_diff = 0;      // combined cost minus the two bit costs
    std::uint64_t cost_combo = 0;
    std::array<std::uint64_t, 5> costs{};
};

// The cost fields of a tile histogram, kept while its counts are merged away.
struct TileCosts {
    std::array<std::uint64_t, 5> costs{};
    std::uint64_t bit_cost = 0;
    std::array<std::uint16_t, 5> trivial_symbol{};
    std::array<bool, 5> is_used{};
};

// Reused from call to call; symbols and groups hold the result until the next cluster call.
struct ClusterScratch {
    // While counting; then moved into the working list, and from there the merged-away ones come
    // back for the next call.
    std::vector<Histogram> tiles;
    std::vector<TileCosts> tile_costs;
    std::vector<std::uint32_t> tile_of_token, tile_start, tile_fill, by_tile;
    std::vector<Histogram> working;
    std::vector<std::uint16_t> symbols;  // group of every tile
    std::vector<Histogram> groups;       // counts only
    Histogram combo = Histogram::new_(0);
    std::vector<HistogramPair> queue;  // entry 0 is always the best
    std::vector<std::array<PopulationRuns, 5>> group_runs;
    std::array<std::vector<std::uint16_t>, 5> tile_bins;  // the nonzero bins of the tile being mapped
};

// Groups the tiles (2^histogram_bits pixels square; 31 gives one tile) of a token stream.
[[nodiscard]] EncodeResult<void> cluster(std::span<const backward_refs::StreamToken> tokens, std::uint32_t width,
                                         std::uint32_t height, unsigned cache_bits, unsigned quality,
                                         unsigned histogram_bits, ClusterScratch& scratch,
                                         const error::WorkToken* token);

// Queues the merge of list[a] and list[b] when it saves more than -threshold; returns its
// cost_diff, or 0 when nothing was queued.
[[nodiscard]] EncodeResult<std::int64_t> push_pair(std::vector<HistogramPair>& queue, std::size_t max_len,
                                                   const std::vector<Histogram>& list, std::size_t a, std::size_t b,
                                                   std::int64_t threshold, const error::WorkToken* token);

}  // namespace histogram

// Enlarges the tiles of a map (tiles of 2^bits pixels over width x height) while the map stays
// exact, rewriting it in place; returns the new bits (at most 9; bits above 8 are kept).
[[nodiscard]] EncodeResult<std::uint8_t> optimize_sampling(std::vector<std::uint16_t>& symbols, std::uint32_t width,
                                                           std::uint32_t height, unsigned bits,
                                                           const error::WorkToken* token);

namespace detail {
// The shared body of the two tile-map enlargements (group maps and transform images).
template <class T>
[[nodiscard]] EncodeResult<std::uint8_t> enlarge_tiles(std::vector<T>& map, std::uint32_t width, std::uint32_t height,
                                                       unsigned bits, const error::WorkToken* token);
}  // namespace detail

}  // namespace tarnwick::codecs::webp::native::encoder
