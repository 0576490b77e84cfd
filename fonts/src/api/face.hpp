#pragma once
// The engine's glyph-loading entry: one glyph of a face, by load flags, into a glyph slot
// (an outline, a composite record, an embedded or rendered bitmap, or an SVG document).

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "../font.hpp"
#include "../grays.hpp"
#include "../render.hpp"

namespace glyphmill::api {

// Engine load flags.
inline constexpr std::uint32_t LOAD_RENDER = 0x1;
inline constexpr std::uint32_t LOAD_FORCE_AUTOHINT = 0x2;
inline constexpr std::uint32_t LOAD_NO_HINTING = 0x4;
inline constexpr std::uint32_t LOAD_TARGET_MONO = 0x8;
inline constexpr std::uint32_t LOAD_TARGET_LCD = 0x10;
inline constexpr std::uint32_t LOAD_TARGET_LCD_V = 0x20;
inline constexpr std::uint32_t LOAD_NO_AUTOHINT = 0x40;
inline constexpr std::uint32_t LOAD_NO_SCALE = 0x80;
inline constexpr std::uint32_t LOAD_VERTICAL_LAYOUT = 0x100;
inline constexpr std::uint32_t LOAD_TARGET_LIGHT = 0x200;
inline constexpr std::uint32_t LOAD_MONOCHROME = 0x400;
inline constexpr std::uint32_t LOAD_NO_RECURSE = 0x800;
inline constexpr std::uint32_t LOAD_IGNORE_HDMX = 0x1000;
inline constexpr std::uint32_t LOAD_SBITS_ONLY = 0x2000;
inline constexpr std::uint32_t LOAD_NO_BITMAP = 0x4000;
inline constexpr std::uint32_t LOAD_PEDANTIC = 0x8000;
inline constexpr std::uint32_t LOAD_METRICS_ONLY = 0x10000;
inline constexpr std::uint32_t LOAD_COLOR = 0x20000;
inline constexpr std::uint32_t LOAD_NO_SVG = 0x40000;
inline constexpr std::uint32_t LOAD_REQUIRE_SVG = 0x80000;

struct SvgGlyph {
    std::vector<std::uint8_t> document;
    std::array<std::int32_t, 4> matrix{0x10000, 0, 0, 0x10000};  // xx, xy, yx, yy
    std::array<std::int32_t, 2> delta{};                          // 26.6
    font::SizeMetrics size_metrics;
    std::uint16_t units_per_em = 0;
    std::uint16_t start_glyph = 0;
    std::uint16_t end_glyph = 0;
    friend bool operator==(const SvgGlyph&, const SvgGlyph&) = default;
};

// A 16.16 matrix and a 26.6 offset, applied when bit 0 of `apply` is set.
struct Transform {
    std::uint32_t apply = 0;
    std::int32_t xx = 0x10000, xy = 0, yx = 0, yy = 0x10000;
    std::int32_t dx = 0, dy = 0;
};

// What the render step of an outline load needs: the render outline at its bitmap origin
// and the mode the load's flags choose.
struct PendingRender {
    font::LoadedOutline outline;
    render::BitmapOrigin origin;
    render::RenderMode mode = render::RenderMode::Gray;
};

struct GlyphSlot {
    std::vector<font::SubGlyph> subglyphs;
    std::optional<render::Bitmap> bitmap;
    std::optional<SvgGlyph> svg;
    std::optional<font::LoadedOutline> outline;
    std::optional<font::LoadedOutline> render_outline;
    std::array<std::int32_t, 8> metrics{};
    std::array<std::int32_t, 2> advance{};
    std::array<std::int32_t, 4> cbox{};
    std::array<std::int32_t, 4> bbox{};
    std::int32_t bitmap_left = 0;
    std::int32_t bitmap_top = 0;
    std::uint16_t glyph_index = 0;
    std::uint8_t has_bitmap = 0;
    std::uint8_t format = 0;  // 1 outline, 2 composite record, 3 bitmap, 4 SVG
    // An outline load without RENDER that RENDER would have rendered keeps its render step
    // here, so Face::render_pending can finish the slot as that load would have; none when
    // the load drew CFF random numbers (a second load draws others: `load_again`).
    std::optional<PendingRender> pending_render;
    bool load_again = false;

    void apply_transform(std::int32_t xx, std::int32_t xy, std::int32_t yx, std::int32_t yy, std::int32_t dx,
                         std::int32_t dy);
    void set_rendered_bitmap(render::Bitmap bitmap);
};

// Transforms a render outline in its absolute place and moves it back to the origin of its
// new box, updating `origin`.
void transform_loaded_outline_for_render(font::LoadedOutline& outline, render::BitmapOrigin& origin, std::int32_t xx,
                                         std::int32_t xy, std::int32_t yx, std::int32_t yy, std::int32_t dx,
                                         std::int32_t dy);

// What a font derived from a face for rendering is made for: the engine load flags and the
// 26.6 character size.
struct RenderFontKey {
    std::uint32_t load_flags = 0;
    std::int64_t char_width = 0;
    std::int64_t char_height = 0;
    friend auto operator<=>(const RenderFontKey&, const RenderFontKey&) = default;
};
using DerivedFonts = std::map<RenderFontKey, font::Font>;

// A face as the glyph calls use it: the font, the raster storage its renders reuse, and the
// fonts derived from it. A derived font is only valid for the charmap, size and coordinates
// it was made at, so every change of those empties the map.
struct Face {
    font::Font font;
    grays::RasterScratch scratch;
    bool scratch_borrowed = false;
    // Shared with the glyph slots published from this face; emptied in place.
    std::shared_ptr<DerivedFonts> derived_fonts = std::make_shared<DerivedFonts>();

    explicit Face(font::Font f) : font(std::move(f)) {}
    // A copy would share the map.
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    void clear_derived_fonts() noexcept { derived_fonts->clear(); }

    // Without `keep_outline` an untransformed outline load leaves the slot's absolute
    // `outline` out (cbox and bbox stay), sparing a copy for callers that only render.
    [[nodiscard]] Result<GlyphSlot> load_glyph_from_font(std::uint16_t glyph, std::uint32_t flags, Transform& transform,
                                                         bool keep_outline = true);
    // Runs the render step a load without RENDER left in the slot (nothing when it left
    // none): with the face unchanged since, the slot equals that load with RENDER.
    [[nodiscard]] Status render_pending(GlyphSlot& slot);
    // Whether render_pending_into can finish the slot: a one-pass gray render is pending.
    [[nodiscard]] static bool renders_pending_in_place(const GlyphSlot& slot) noexcept;
    // That render drawn into `target` instead of the slot's bitmap (render::render_gray_into);
    // the slot keeps no render step and no bitmap.
    [[nodiscard]] Status render_pending_into(GlyphSlot& slot, std::span<std::uint8_t> target, std::int64_t at,
                                             std::int64_t pitch);
    // 16.16 pixels.
    [[nodiscard]] std::int32_t glyph_hori_advance_16dot16(std::uint16_t glyph) const;
    // Moves the face to 16.16 design coordinates: 0 nothing changed, 1 the table record was
    // copied at the new coordinates, 2 the face was rebuilt.
    [[nodiscard]] Result<std::uint8_t> set_var_design_coordinates(std::span<const std::int32_t> values);
    // Takes a face rebuilt from the same file, carrying the selected charmap over (clamped to
    // the new face's charmaps).
    void replace_font_keeping_charmap(font::Font rebuilt);

private:
    [[nodiscard]] Status render_into(GlyphSlot& slot, font::LoadedOutline&& outline, render::BitmapOrigin origin,
                                     render::RenderMode mode);
    [[nodiscard]] Result<std::uint8_t> move_to_design_coordinates(std::span<const std::int32_t> values);
};

}  // namespace glyphmill::api
