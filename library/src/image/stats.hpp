#pragma once
// Numeric cores of image analysis: band statistics from a histogram, the extrema
// of 32-bit images, the colour-count table of getcolors (whose slot order is the
// output order) and the row scans of the bounding-box search.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "result.hpp"

namespace zarvel::image {

// The ten figures of one band, all doubles while computed: count, sum, sum2, mean,
// median, rms, var, stddev, minimum, maximum.
using BandStats = std::array<double, 10>;

// Statistics of all bands, one entry per band in band order.
struct StatResult {
    std::vector<std::int64_t> count;
    std::vector<double> sum;
    std::vector<double> sum2;
    std::vector<double> mean;
    std::vector<std::int64_t> median;
    std::vector<double> rms;
    std::vector<double> var;
    std::vector<double> stddev;
    std::vector<std::pair<std::int64_t, std::int64_t>> extrema;

    // Count, median and extrema are truncated toward zero (saturating).
    [[nodiscard]] static StatResult from_bands(std::span<const BandStats> bands);
};

// The figures of one band of up to 256 bins. An empty band has median 255 and
// extrema (255, 0).
[[nodiscard]] BandStats band_stats(std::span<const double> bins);

// Bands of 256 bins concatenated; a shorter final run is a band of its own.
[[nodiscard]] StatResult stat_from_histogram(std::span<const double> histogram);

// Extrema of little-endian 32-bit samples ("F": floats, NaN skipped unless every
// sample is NaN; "I": signed integers). Absent without a complete sample.
[[nodiscard]] std::optional<std::pair<double, double>> extrema_f32_le(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<std::pair<std::int32_t, std::int32_t>> extrema_i32_le(std::span<const std::uint8_t> bytes);

struct ColorTableParameters {
    std::uint32_t mask = 0;
    std::uint32_t poly = 0;
    friend bool operator==(const ColorTableParameters&, const ColorTableParameters&) = default;
};

// The table for at most `maxcolors` colours: the first size above maxcolors; none
// from 2^30 on.
[[nodiscard]] std::optional<ColorTableParameters> zarvel_color_table_parameters(std::uint32_t maxcolors) noexcept;

struct ColorSlot {
    std::uint32_t slot = 0;
    std::uint32_t key = 0;
    std::uint32_t count = 0;
    friend bool operator==(const ColorSlot&, const ColorSlot&) = default;
};

// An open-addressing table of colour keys. Its probe sequence is fixed exactly,
// because the slot order is the output order. Dense for small or well-filled
// tables, else sparse.
class ZarvelColorCounts {
public:
    [[nodiscard]] static ZarvelColorCounts new_(std::uint32_t mask, std::size_t sparse_capacity,
                                                std::size_t pixel_count);

    // Counts one pixel; false (and nothing changed) when the key would be colour
    // number maxcolors + 1.
    [[nodiscard]] bool count(std::uint32_t& colours_so_far, std::uint32_t key, std::uint32_t maxcolors,
                             std::uint32_t mask, std::uint32_t poly);

    // Puts a key that is not in the table yet with a given count.
    void place(std::uint32_t key, std::uint32_t count, std::uint32_t mask, std::uint32_t poly);

    // The occupied slots in ascending slot index.
    [[nodiscard]] std::vector<ColorSlot> into_slot_order() &&;

    [[nodiscard]] bool is_dense() const noexcept { return dense_; }

private:
    struct Entry {
        std::uint32_t key = 0;
        std::uint32_t count = 0;  // 0: empty
    };
    [[nodiscard]] Entry* at(std::uint32_t slot);
    // The slot holding `key`, or the empty slot where it would go.
    [[nodiscard]] std::uint32_t find_slot(std::uint32_t key, std::uint32_t mask, std::uint32_t poly);

    bool dense_ = true;
    std::vector<Entry> slots_;
    std::unordered_map<std::uint32_t, Entry> sparse_;
};

struct ColorCount {
    std::uint32_t count = 0;
    std::array<std::uint8_t, 4> colour{};
    std::uint8_t bands = 0;
    friend bool operator==(const ColorCount&, const ColorCount&) = default;
};

// Entries as (count, colour): two bands (key & 255, key >> 24), three the low
// bytes, four all bytes, least significant first.
[[nodiscard]] Result<std::vector<ColorCount>> collect_color_counts(std::span<const ColorSlot> entries,
                                                                   unsigned bands);

struct GreyColorCounts {
    enum class Kind : std::uint8_t { NotGrey, TooMany, Counts };
    Kind kind = Kind::NotGrey;
    std::vector<ColorCount> counts;  // for Counts, in slot order
};

// The getcolors fast path for RGB content in which every pixel has r = g = b.
[[nodiscard]] GreyColorCounts getcolors_rgb8_grayscale(std::span<const std::uint8_t> rgb_samples,
                                                       std::uint32_t maxcolors, std::uint32_t mask,
                                                       std::uint32_t poly);

struct BboxRow {
    std::uint32_t row = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    friend bool operator==(const BboxRow&, const BboxRow&) = default;
};

// Over rows of three-byte pixels (set when any byte is non-zero): the first row
// with a set pixel and its first and last set pixels; the last such row.
[[nodiscard]] std::optional<BboxRow> bbox_row_scan(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                   std::uint32_t height);
[[nodiscard]] std::optional<std::uint32_t> bbox_last_row_scan(std::span<const std::uint8_t> rgb,
                                                              std::uint32_t width, std::uint32_t height);

}  // namespace zarvel::image
