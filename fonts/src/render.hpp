#pragma once
// Rendering one scaled outline into the bitmap a glyph slot publishes: sizing and placing
// it, and choosing the rasteriser (the gray one of grays.hpp, or the monochrome one here).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "font_types.hpp"
#include "glyphmill_result.hpp"
#include "grays.hpp"

namespace glyphmill::render {

enum class RenderMode : std::uint8_t { Gray = 0, Mono = 1, Lcd = 2, LcdV = 3 };

inline constexpr std::uint8_t PIXEL_MODE_GRAY = 0;
inline constexpr std::uint8_t PIXEL_MODE_MONO = 1;
inline constexpr std::uint8_t PIXEL_MODE_LCD = 4;
inline constexpr std::uint8_t PIXEL_MODE_LCD_V = 5;

struct Bitmap {
    std::vector<std::uint8_t> buffer;  // pitch × rows, top row first
    std::uint32_t width = 0;
    std::uint32_t rows = 0;
    std::int32_t pitch = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint16_t num_grays = 256;
    std::uint8_t pixel_mode = PIXEL_MODE_GRAY;
    friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

// Whole-pixel placement of the render copy: left, bottom, top.
struct BitmapOrigin {
    std::int32_t left = 0;
    std::int32_t bottom = 0;
    std::int32_t top = 0;
};

// (x ppem, y ppem) of the active size: bitmaps wider or taller than ten times it are refused.
using SizeLimit = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

[[nodiscard]] Result<Bitmap> render_loaded_outline(font::LoadedOutline outline, BitmapOrigin origin, RenderMode mode,
                                                   SizeLimit size_limit, grays::RasterScratch& scratch);
// Whether render_gray_into draws the outline: gray bitmaps of one pass (no overlap flag) with
// pixels to draw.
[[nodiscard]] bool renders_gray_in_place(const font::LoadedOutline& outline) noexcept;
// The gray bitmap render_loaded_outline would make of such an outline, drawn instead into
// `target` (zero wherever it lands), its top-left pixel at byte `at`, rows `pitch` bytes apart.
[[nodiscard]] Status render_gray_into(font::LoadedOutline outline, BitmapOrigin origin, SizeLimit size_limit,
                                      grays::RasterScratch& scratch, std::span<std::uint8_t> target, std::int64_t at,
                                      std::int64_t pitch);

// One y-monotonic run of edges of the monochrome rasteriser.
struct MonoProfile {
    std::optional<std::size_t> next;  // the next profile of the same contour (a ring)
    std::size_t xs_at = 0;  // its intersections, one per scanline (precision units): pool[xs_at, xs_at + xs_len)
    std::size_t xs_len = 0;
    std::size_t offset = 0;
    std::int64_t height = 0;
    std::size_t contour = 0;
    std::int64_t start = 0;
    std::int64_t x = 0;
    std::uint8_t flags = 0;  // 0-2 drop-out mode, 0x08 ascending, 0x10/0x20 top/bottom overshoot, 0x40 pending
};

struct MonoPrecision {
    int bits = 6;
    std::int64_t precision = 64;
    std::int64_t half = 32;
    std::int64_t scale = 1;
    std::int64_t step = 32;
};

// The precision a monochrome render of this size and outline flags uses.
[[nodiscard]] MonoPrecision mono_precision(std::uint32_t flags, std::uint32_t width, std::uint32_t rows) noexcept;

// Fills a zeroed 1-bit buffer (rows top first, most significant bit leftmost) with the
// outline, whose points are 26.6 relative to the bitmap's lower-left corner.
[[nodiscard]] Status render_mono(const font::LoadedOutline& outline, std::uint32_t width, std::uint32_t rows,
                                 std::uint32_t pitch, std::span<std::uint8_t> buffer);

}  // namespace glyphmill::render
