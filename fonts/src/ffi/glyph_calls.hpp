#pragma once
// The per-glyph calls of the handle interface: character to glyph, glyph load into a
// published slot record, pair kerning. Failures are FreeType codes.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "../fixed.hpp"
#include "handles.hpp"

namespace glyphmill::ffi::handles {

struct FT_Outline_Published {
    std::vector<std::array<std::int64_t, 2>> points;  // 26.6
    std::vector<std::uint8_t> tags;
    std::vector<std::int16_t> contours;
    std::int32_t flags = 0;
};

struct FT_Bitmap_Published {
    std::uint32_t rows = 0;
    std::uint32_t width = 0;
    std::int32_t pitch = 0;
    std::optional<std::vector<std::uint8_t>> buffer;
    std::uint16_t num_grays = 0;
    std::uint32_t pixel_mode = 0;  // FreeType numbering
};

struct FT_GlyphSlotRec {
    std::uint32_t glyph_index = 0;
    std::uint32_t format = 0;  // FreeType's four-letter tag
    // width, height, horiBearingX, horiBearingY, horiAdvance, vertBearingX, vertBearingY, vertAdvance
    std::array<std::int64_t, 8> metrics{};
    std::array<std::int64_t, 2> advance{};
    FT_Bitmap_Published bitmap;
    std::int32_t bitmap_left = 0;
    std::int32_t bitmap_top = 0;
    std::optional<FT_Outline_Published> outline;
    std::uint32_t num_subglyphs = 0;
    std::array<std::int64_t, 4> cbox{};
    std::array<std::int64_t, 4> bbox{};
    std::optional<api::SvgGlyph> svg;
    api::GlyphSlot engine_slot;
    std::shared_ptr<const font::Font> font;                  // the face's font at load time, unless omitted
    std::shared_ptr<const api::DerivedFonts> derived_fonts;  // the face's, as it changes
    std::uint32_t load_flags = 0;  // engine flags
    std::uint8_t has_bitmap = 0;
    std::uint8_t rendered = 0;
    std::optional<std::array<std::uint8_t, 32>> library_settings;
};
using FT_GlyphSlot = std::unique_ptr<FT_GlyphSlotRec>;

inline constexpr std::uint32_t FT_GLYPH_FORMAT_OUTLINE = 0x6F75746C;    // "outl"
inline constexpr std::uint32_t FT_GLYPH_FORMAT_COMPOSITE = 0x636F6D70;  // "comp"
inline constexpr std::uint32_t FT_GLYPH_FORMAT_BITMAP = 0x62697473;     // "bits"
inline constexpr std::uint32_t FT_GLYPH_FORMAT_SVG = 0x53564720;        // "SVG "

// 0 when the code has no glyph in the selected charmap.
[[nodiscard]] std::uint32_t FT_Get_Char_Index(const font::Font& face, std::uint32_t code);
// The Unicode value of a Type 1 glyph name, by the names the synthesized charmap knows.
[[nodiscard]] std::optional<std::uint32_t> type1_glyph_name_unicode(std::string_view name);

// Whether the face's active size handle names one of its sizes; glyph loads need one.
[[nodiscard]] bool active_size_valid(const FT_FaceRec& face);
// What the published slot carries besides metrics and bitmap: a copy of the face's font as it
// was at load time, and a copy of the outline. Callers that never read them (the text front
// end's layout and bitmap loads) spare the copies on every glyph.
struct SlotParts {
    bool font = true;
    bool outline = true;
};
[[nodiscard]] std::expected<FT_GlyphSlot, std::int32_t> FT_Load_Glyph(FT_FaceRec& face, std::uint32_t glyph_index,
                                                                      std::int32_t freetype_flags,
                                                                      SlotParts parts = {});
// FT_Load_Glyph into a record the caller keeps (all of it replaced on success), so a caller
// that loads many glyphs allocates no record per glyph.
[[nodiscard]] std::expected<void, std::int32_t> load_glyph_into(FT_GlyphSlotRec& out, FT_FaceRec& face,
                                                                std::uint32_t glyph_index,
                                                                std::int32_t freetype_flags, SlotParts parts = {});
// Turns `loaded`, that glyph loaded with `flags` (without FT_LOAD_RENDER) and nothing about the
// face changed since, into the slot FT_Load_Glyph(face, glyph, flags | FT_LOAD_RENDER, parts)
// would give, with the same `parts`. The render step the load kept is run; a load that cannot
// be finished so (it drew CFF random numbers) is made again.
[[nodiscard]] std::expected<void, std::int32_t> render_loaded_glyph(FT_FaceRec& face, FT_GlyphSlotRec& loaded,
                                                                    std::int32_t freetype_flags,
                                                                    SlotParts parts = {});
// The record keeps the engine slot itself, less its bitmap's pixels, which move to the
// published bitmap.
[[nodiscard]] FT_GlyphSlot slot_to_ffi(const FT_FaceRec& face, api::GlyphSlot&& slot, std::uint32_t engine_flags,
                                       SlotParts parts = {});

// 26.6, whole pixels; the stroker's vector type, so both headers can meet in one unit.
using FT_Vector = fixed::Vec64;
[[nodiscard]] FT_Vector FT_Get_Kerning(const FT_FaceRec& face, std::uint32_t left, std::uint32_t right);
// Below 25 ppem a kern shrinks by ppem / 25; then it is rounded to whole pixels.
[[nodiscard]] std::int32_t kern_to_pixels(std::int32_t scaled, std::uint32_t ppem);

}  // namespace glyphmill::ffi::handles
