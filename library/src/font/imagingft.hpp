#pragma once
// The outline-font front end: opening a font at a size through the engine's handle
// interface, the per-thread source-face and variation-metadata caches, basic layout (one
// glyph per character, pair kerning), measuring, anchors, text masks and stroked masks.
// `font::FreeTypeFont` (mod.hpp) is the font object these functions work on.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ffi/glyph_calls.hpp"
#include "ffi/handles.hpp"
#include "result.hpp"
#include "tt/fvar.hpp"
#include "tt/name.hpp"

namespace zarvel::font {

class FreeTypeFont;
struct ImageFontTextOptions;

}  // namespace zarvel::font

namespace zarvel::font::imagingft {

// A font file's bytes: complete, or read on demand (FileBytes), so every reader fetches them.
using SharedBytes = glyphmill::FileBytes::Shared;
// The whole file, read first where it was not; a failed read is reported as the engine's
// FreeType error.
[[nodiscard]] Result<std::span<const std::uint8_t>> complete_bytes(const SharedBytes& bytes);

// FreeType load flags the front end passes.
inline constexpr std::uint32_t FT_LOAD_DEFAULT = 0;
inline constexpr std::uint32_t FT_LOAD_NO_SCALE = 0x1;
inline constexpr std::uint32_t FT_LOAD_NO_HINTING = 0x2;
inline constexpr std::uint32_t FT_LOAD_RENDER = 0x4;
inline constexpr std::uint32_t FT_LOAD_NO_BITMAP = 0x8;
inline constexpr std::uint32_t FT_LOAD_VERTICAL_LAYOUT = 0x10;
inline constexpr std::uint32_t FT_LOAD_TARGET_LIGHT = 0x10000;
inline constexpr std::uint32_t FT_LOAD_TARGET_MONO = 0x20000;
inline constexpr std::uint32_t FT_LOAD_COLOR = 0x100000;

// Face flag bit 8: the face has variation axes (or Type 1 Multiple Master designs).
inline constexpr std::int64_t FT_FACE_FLAG_MULTIPLE_MASTERS = 0x100;

// Fonts of at most this many bytes take part in the per-thread caches.
inline constexpr std::size_t CACHE_BYTE_LIMIT = 0x40000;
// Texts of more characters are refused (texts under 32 bytes are not counted).
inline constexpr std::size_t MAX_TEXT_CHARS = 1'000'000;
// Each layout-cache map stops taking new keys at this many entries.
inline constexpr std::size_t LAYOUT_CACHE_ENTRIES = 512;
// The largest advance a glyph may have (26.6): just under 32,768 pixels.
inline constexpr std::int32_t MAX_ADVANCE_26_6 = 0x1FFFFF;

// ---- Roundings shared by layout and masks ----

// A 26.6 value to whole pixels, halves up.
[[nodiscard]] constexpr std::int32_t px(std::int32_t v) noexcept {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(v) + 32) >> 6);
}
// The nearest i32, halves away from zero, saturating; NaN gives 0.
[[nodiscard]] std::int32_t round_away(double d) noexcept;
// Rounded up to an i32, saturating; NaN gives 0.
[[nodiscard]] std::int32_t ceil_i32(double d) noexcept;
// i32 addition saturating at the limits.
[[nodiscard]] constexpr std::int32_t sat_add(std::int32_t a, std::int32_t b) noexcept {
    const std::int64_t s = static_cast<std::int64_t>(a) + b;
    return s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(s);
}

// ---- Errors ----

// FreeType codes the front end raises itself.
inline constexpr std::int32_t CANNOT_OPEN_RESOURCE = 1;
inline constexpr std::int32_t INVALID_ARGUMENT = 6;

// OsError worded with FreeType's message of the code; "unknown freetype error" for a code
// outside the table (0 included).
[[nodiscard]] error::VekError ft_error_to_vek(std::int32_t code);
// The character limit: a text of at least 32 bytes with more than MAX_TEXT_CHARS code
// points fails with ValueError "too many characters in string".
[[nodiscard]] Status check_text_length(std::string_view text);

// ---- Caches and metadata of a font ----

// A hasher with its own seed, so each map of each font hashes differently.
struct SeededHash {
    std::uint64_t seed = 0;
    [[nodiscard]] std::size_t operator()(std::uint64_t key) const noexcept;
};

// Character map, advance map and kerning map of the length path; keys are packed into 64
// bits. The second and third depend on the variation coordinates.
class BasicLayoutCache {
public:
    using Map = std::unordered_map<std::uint64_t, std::int32_t, SeededHash>;

    // Three fresh seeds: consecutive values of this thread's hasher-key counter.
    BasicLayoutCache();

    [[nodiscard]] std::optional<std::uint32_t> char_index(std::uint32_t code) const;
    [[nodiscard]] std::optional<std::int32_t> advance(std::uint32_t glyph, std::uint32_t flags) const;
    [[nodiscard]] std::optional<std::int32_t> kerning(std::uint32_t left, std::uint32_t right) const;
    // Inserts ignore new keys once their map holds LAYOUT_CACHE_ENTRIES.
    void store_char_index(std::uint32_t code, std::uint32_t glyph);
    void store_advance(std::uint32_t glyph, std::uint32_t flags, std::int32_t advance);
    void store_kerning(std::uint32_t left, std::uint32_t right, std::int32_t kerning);

    // Empties the advance and kerning maps, keeping their storage.
    void clear_variable_metrics();

    [[nodiscard]] const Map& char_map() const noexcept { return chars_; }
    [[nodiscard]] const Map& advance_map() const noexcept { return advances_; }
    [[nodiscard]] const Map& kerning_map() const noexcept { return kerning_; }

private:
    Map chars_;
    Map advances_;
    Map kerning_;
};

struct VariationAxis {
    std::string name;
    std::int32_t minimum = 0;  // whole design units
    std::int32_t default_ = 0;
    std::int32_t maximum = 0;
    friend bool operator==(const VariationAxis&, const VariationAxis&) = default;
};

struct VariationMetadata {
    std::vector<std::vector<std::uint8_t>> instance_names;  // distinct, in order of first appearance
    std::vector<VariationAxis> axes;                         // fvar order
    std::vector<std::vector<std::int64_t>> instance_coordinates;  // 16.16, first N instances
    std::vector<std::string> instance_display_names;              // UTF-8, first N instances
    friend bool operator==(const VariationMetadata&, const VariationMetadata&) = default;
};

struct VariationTables {
    glyphmill::tt::fvar::FvarTable fvar;
    glyphmill::tt::name::NameTable name;
};

// ---- Loading and deriving ----

// What `font_variant_with_options` replaces; absent fields keep the font's own.
struct FontVariantOptions {
    std::optional<std::int64_t> index;
    std::optional<std::vector<std::uint8_t>> font_bytes;
    std::optional<std::string> encoding;
    std::optional<std::string> layout_engine;
    std::optional<float> size;
};

// Opens a font at a size. Without `source`, fonts of at most CACHE_BYTE_LIMIT bytes share
// the parsed tables of this thread's cached source face; with one, its tables are shared
// when they can be.
[[nodiscard]] Result<FreeTypeFont> load_truetype_with_index(SharedBytes font_bytes, std::int64_t index,
                                                            std::optional<std::string> encoding,
                                                            std::optional<std::string> layout_engine,
                                                            const FreeTypeFont* source, float size);
[[nodiscard]] Result<FreeTypeFont> font_variant_with_options(const FreeTypeFont& font, FontVariantOptions options);

// ---- Variations ----

[[nodiscard]] Status ensure_variation_metadata(FreeTypeFont& font);
[[nodiscard]] std::optional<VariationMetadata> cached_source_variation_metadata(const SharedBytes& font_bytes,
                                                                                std::int64_t index);
[[nodiscard]] Result<std::optional<std::uint32_t>> type1_mm_axis_count(const FreeTypeFont& font);
[[nodiscard]] Result<std::optional<std::vector<VariationAxis>>> type1_mm_axes(const FreeTypeFont& font);
[[nodiscard]] Result<VariationTables> variation_tables(const FreeTypeFont& font);
[[nodiscard]] std::optional<std::string> name_bytes(std::span<const glyphmill::tt::name::NameRecord> records,
                                                    std::uint16_t name_id);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> raw_name_bytes(
    std::span<const glyphmill::tt::name::NameRecord> records, std::uint16_t name_id);
[[nodiscard]] std::string decode_utf16be_to_utf8(std::span<const std::uint8_t> bytes);
// A 16.16 design coordinate of an axis value, by the front end's own clamping rule.
[[nodiscard]] std::int64_t axis_value_to_coordinate(float value) noexcept;
[[nodiscard]] Status set_variation_by_axes(FreeTypeFont& font, std::span<const float> values);
void refresh_engine_metadata(FreeTypeFont& font);
// OsError "invalid argument", for a named instance that cannot be selected.
[[nodiscard]] error::VekError set_variation_by_name_error();

// ---- Layout and measuring ----

using BoxI = std::array<std::int32_t, 4>;  // x0, y0, x1, y1
using BoxF = std::array<float, 4>;

struct RunGlyph {
    std::array<std::int64_t, 4> box{};  // 26.6, y up, relative to the pen
    std::uint32_t glyph_index = 0;
    std::int32_t pen_x = 0;    // 26.6
    std::int32_t advance = 0;  // 26.6
};

struct GlyphRun {
    std::vector<RunGlyph> glyphs;
    std::int32_t pen_end = 0;  // 26.6
    std::int32_t max_pen = 0;  // 26.6, never below 0
};

// The whole-pixel extent of a run, y up, each side reaching at least 0.
struct RunExtent {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// The layout's load of a distinct glyph of a run: rendering it (handles::render_loaded_glyph)
// is the mask's load with FT_LOAD_RENDER without loading again. Once rendered, the load is
// spent and the record says where the bitmap went, so later places of the glyph copy it.
struct LoadedGlyph {
    std::uint32_t glyph_index = 0;
    glyphmill::ffi::handles::FT_GlyphSlotRec slot;
    bool rendered = false;
    std::int32_t left = 0, top = 0;  // the bitmap's
    std::size_t first = SIZE_MAX;    // index of its first place among the rendered bitmaps; none without one
};

// Each distinct glyph's load, in order of first appearance. A run of a few distinct glyphs
// is searched by a scan; past that an index by glyph takes over.
class LoadedGlyphs {
public:
    [[nodiscard]] LoadedGlyph* find(std::uint32_t glyph);
    // A new empty record for a glyph `find` does not know.
    LoadedGlyph& add(std::uint32_t glyph);
    void pop_back();
    // Releases the records (and their glyphs' storage); at most `keep` records' room stays.
    void clear(std::size_t keep) noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return glyphs_.size(); }

private:
    static constexpr std::size_t SCAN = 16;
    std::vector<LoadedGlyph> glyphs_;
    std::unordered_map<std::uint32_t, std::size_t> index_;  // filled once past SCAN records
};

// Lays the text out into `run` (its storage reused); with `keep`, each distinct glyph's load
// is kept there.
[[nodiscard]] Status glyph_run_into(FreeTypeFont& font, std::string_view text, std::uint32_t load_flags,
                                    GlyphRun& run, LoadedGlyphs* keep = nullptr);
[[nodiscard]] Result<GlyphRun> glyph_run(FreeTypeFont& font, std::string_view text, std::uint32_t load_flags);
// The extent rules of the box, over any list of glyphs and a max pen.
[[nodiscard]] RunExtent run_extent(std::span<const RunGlyph> glyphs, std::int32_t max_pen) noexcept;
// The box of a run in pixels, y down, from the baseline at `ascender` (26.6) below the top;
// (0, 0, 0, 0) for an empty run.
[[nodiscard]] BoxI run_box(const GlyphRun& run, std::int32_t ascender) noexcept;
// The same box from the run's extent.
[[nodiscard]] BoxI extent_box(const RunExtent& e, std::int32_t ascender) noexcept;
[[nodiscard]] Result<BoxI> bbox_from_run_with_flags(FreeTypeFont& font, std::string_view text,
                                                    std::uint32_t load_flags);
[[nodiscard]] Result<BoxI> getbbox(FreeTypeFont& font, std::string_view text);
[[nodiscard]] Result<std::int32_t> length_from_basic_layout_with_flags(FreeTypeFont& font, std::string_view text,
                                                                       std::uint32_t load_flags);
[[nodiscard]] Result<float> getlength(FreeTypeFont& font, std::string_view text);
[[nodiscard]] Result<BoxF> anchored_bbox(const FreeTypeFont& font, const BoxI& box,
                                         const std::optional<std::string>& anchor, bool anchor_length_message);

struct MultilineLine {
    float width = 0.0F;
    BoxI box{};
};

// ---- Masks ----

// Coverage bytes (or RGBA) of W x H pixels, rows top first, and the offset of the top-left
// corner from the drawing position (getmask2 forms only).
struct TextMask {
    std::vector<std::uint8_t> bytes;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// A glyph bitmap taken over from its slot, waiting to be composed.
struct RenderedBitmap {
    glyphmill::ffi::handles::FT_Bitmap_Published bitmap;
    std::int32_t pen_x = 0;  // 26.6
    std::int32_t left = 0;
    std::int32_t top = 0;
};

struct MaskWithBox {
    TextMask mask;
    BoxI box{};  // pixels, y down
};

[[nodiscard]] Result<TextMask> getmask(FreeTypeFont& font, std::string_view text);
[[nodiscard]] Result<TextMask> getmask2(FreeTypeFont& font, std::string_view text);
[[nodiscard]] Result<TextMask> getmask2_with_start(FreeTypeFont& font, std::string_view text, double x, double y);
[[nodiscard]] Result<TextMask> getmask2_with_options(FreeTypeFont& font, std::string_view text,
                                                     const ImageFontTextOptions& options);
[[nodiscard]] Result<MaskWithBox> mask_from_run_with_start_and_bbox(FreeTypeFont& font, std::string_view text,
                                                                    std::uint32_t load_flags, double x, double y);
[[nodiscard]] Result<TextMask> mask_from_run_with_start(FreeTypeFont& font, std::string_view text,
                                                        std::uint32_t load_flags, double x, double y);
[[nodiscard]] Result<TextMask> color_mask_from_run_with_start(FreeTypeFont& font, std::string_view text,
                                                              std::uint32_t load_flags, std::int64_t ink, double x,
                                                              double y);
// Composes the bitmaps onto a mask that comes zeroed.
void paste_rendered_bitmaps(std::span<const RenderedBitmap> bitmaps, std::span<std::uint8_t> mask, std::int32_t width,
                            std::int32_t height, std::int32_t x_offset, std::int32_t y_offset);
[[nodiscard]] std::vector<std::uint8_t> grayscale_mask_to_rgba(std::span<const std::uint8_t> mask, std::int64_t ink);

// The stroked "L" mask of a non-empty text: every glyph outline stroked by `stroke_width`
// pixels, both borders or (stroke_filled) the outside one.
[[nodiscard]] Result<TextMask> stroked_mask_from_run(FreeTypeFont& font, std::string_view text,
                                                     std::uint32_t load_flags, float stroke_width, double x, double y,
                                                     bool stroke_filled);

namespace detail {
// How many faces this thread has parsed from font bytes (not shared from a source face).
[[nodiscard]] std::uint64_t parsed_face_count() noexcept;
// The index of this thread's cached source face, if one is stored.
[[nodiscard]] std::optional<std::int64_t> cached_source_face_index();
// The face record of this thread's cached source face, or null.
[[nodiscard]] const glyphmill::ffi::handles::FT_FaceRec* cached_source_face();
}  // namespace detail

}  // namespace zarvel::font::imagingft
