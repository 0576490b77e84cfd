#pragma once
// Embedded bitmap strikes ('CBLC'/'CBDT', 'EBLC'/'EBDT', 'bloc'/'bdat', one layout) and the
// decoding of one glyph's image at one strike.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "../glyphmill_result.hpp"
#include "mod.hpp"

namespace glyphmill::tt::sbit {

// Nested compound images beyond this depth fail with InvalidComposite: images may refer to each other.
inline constexpr std::uint32_t MAX_COMPOUND_DEPTH = 16;

enum class SbitPixelMode : std::uint8_t { Mono = 0, Gray2 = 1, Gray4 = 2, Gray = 3, Bgra = 4 };

// width, height, horiBearingX, horiBearingY, horiAdvance, vertBearingX, vertBearingY, vertAdvance (26.6).
using SbitMetrics = std::array<std::int32_t, 8>;

struct SbitBitmap {
    std::vector<std::uint8_t> buffer;  // rows x pitch
    std::uint32_t width = 0;
    std::uint32_t rows = 0;
    std::int32_t pitch = 0;
    std::uint16_t num_grays = 0;
    std::uint8_t pixel_mode = 0;
    // Colour pixels to one gray level each; other modes are left alone.
    [[nodiscard]] Status flatten_bgra_to_gray();
    friend bool operator==(const SbitBitmap&, const SbitBitmap&) = default;
};

struct SbitGlyph {
    SbitBitmap bitmap;
    SbitMetrics metrics{};
    bool has_image = true;
};

struct SbitLocation {
    std::uint16_t image_format = 0;
    std::uint32_t image_data_offset = 0;
    std::uint32_t image_start = 0;  // from image_data_offset
    std::uint32_t image_end = 0;
    std::optional<SbitMetrics> index_metrics;
};

struct StrikeMetrics {
    std::int32_t ascender = 0;
    std::int32_t descender = 0;
    std::int32_t max_advance = 0;
    std::uint16_t x_ppem = 0;
    std::uint16_t y_ppem = 0;
    std::uint16_t height = 0;  // whole pixels
    friend bool operator==(const StrikeMetrics&, const StrikeMetrics&) = default;
};

struct SbitStrike {
    std::uint32_t index_subtable_array_offset = 0;
    std::uint32_t index_subtable_count = 0;
    std::uint8_t ppem_x = 0;
    std::uint8_t ppem_y = 0;
    std::uint8_t bit_depth = 0;
    std::int8_t ascender = 0;
    std::int8_t descender = 0;
    std::uint8_t width_max = 0;
    std::int8_t min_origin_sb = 0;
    std::int8_t min_advance_sb = 0;
    std::int8_t max_before_bl = 0;
    std::int8_t min_after_bl = 0;

    // The glyph's image at this strike; `depth` is 0 for a glyph, one more per compound level.
    [[nodiscard]] static Result<SbitGlyph> find_image(const SbitStrike& strike, std::span<const std::uint8_t> location_data,
                                                      std::span<const std::uint8_t> bitmap_data, std::uint16_t glyph_index,
                                                      std::uint32_t depth);
    friend bool operator==(const SbitStrike&, const SbitStrike&) = default;
};

struct SbitTable {
    std::vector<std::uint8_t> location_data;
    std::vector<std::uint8_t> bitmap_data;
    std::vector<SbitStrike> strikes;
    bool is_color = false;

    [[nodiscard]] static std::optional<StrikeMetrics> strike_metrics_for_ppem(std::span<const SbitStrike> strikes,
                                                                              std::uint16_t x_ppem, std::uint16_t y_ppem);
};

// None when the face has no usable strike tables.
[[nodiscard]] std::optional<SbitTable> parse_sbit(std::span<const TableRecord> records,
                                                  std::span<const std::uint8_t> font_data);

[[nodiscard]] Result<SbitGlyph> image_found_or_missing(const SbitStrike& strike,
                                                       std::span<const std::uint8_t> location_data,
                                                       std::span<const std::uint8_t> bitmap_data,
                                                       const SbitLocation& location, std::uint32_t depth);

// (pitch, pixel mode, number of grays) of a row of `width` pixels.
[[nodiscard]] Result<std::tuple<std::int32_t, SbitPixelMode, std::uint16_t>> bitmap_layout_for_bit_depth(
    std::uint8_t bit_depth, std::uint32_t width);

// Small metrics (5 bytes) as eight 26.6 values, the vertical ones 0.
[[nodiscard]] Result<SbitMetrics> read_small_metrics(std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::sbit
