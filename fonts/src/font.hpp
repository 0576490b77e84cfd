#pragma once
// The face record every opened font becomes, whatever its format, with the size metrics
// it carries and the services faces are finished with.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "autohint/globals.hpp"
#include "font_formats.hpp"
#include "font_types.hpp"
#include "glyphmill_once_cell.hpp"
#include "glyphmill_result.hpp"
#include "pfr.hpp"
#include "scaler.hpp"
#include "tables.hpp"
#include "tt/face_tables.hpp"
#include "tt/hinter/params.hpp"
#include "tt/avar.hpp"
#include "tt/fvar.hpp"
#include "tt/name.hpp"

namespace glyphmill::tt::hinter::exec {
class ExecContext;
}

namespace glyphmill::font {

// The header of a Windows FNT resource; the version-3 fields are 0 in a version-2 font.
struct WinFntHeader {
    std::uint16_t version = 0;
    std::uint32_t size = 0;
    std::array<std::uint8_t, 60> copyright{};
    std::uint16_t type = 0;
    std::uint16_t points = 0;
    std::uint16_t vert_res = 0;
    std::uint16_t horiz_res = 0;
    std::uint16_t ascent = 0;
    std::uint16_t internal_leading = 0;
    std::uint16_t external_leading = 0;
    std::uint8_t italic = 0;
    std::uint8_t underline = 0;
    std::uint8_t strike_out = 0;
    std::uint16_t weight = 0;
    std::uint8_t char_set = 0;
    std::uint16_t pix_width = 0;
    std::uint16_t pix_height = 0;
    std::uint8_t pitch_and_family = 0;
    std::uint16_t avg_width = 0;
    std::uint16_t max_width = 0;
    std::uint8_t first_char = 0;
    std::uint8_t last_char = 0;
    std::uint8_t default_char = 0;
    std::uint8_t break_char = 0;
    std::uint16_t width_bytes = 0;
    std::uint32_t device = 0;
    std::uint32_t face = 0;
    std::uint32_t bits_pointer = 0;
    std::uint32_t bits_offset = 0;
    std::uint8_t reserved = 0;
    std::uint32_t flags = 0;
    std::uint16_t a_space = 0;
    std::uint16_t b_space = 0;
    std::uint16_t c_space = 0;
    std::uint32_t color_pointer = 0;
    std::array<std::uint8_t, 16> reserved1{};
    friend bool operator==(const WinFntHeader&, const WinFntHeader&) = default;
};

enum class FaceKindTag : std::uint8_t {
    Sfnt = 0,
    Bdf = 1,
    Pcf = 2,
    Pfr = 3,
    CidType1 = 4,
    Type1 = 5,
    Type42 = 6,
    WindowsFnt = 7,
};

// The face's format: a discriminant, with a fixed-pitch byte for the PostScript kinds and
// the FNT header for Windows FNT. Equal when the discriminants are, and for kinds 4 to 7
// the payloads too.
struct FaceKind {
    FaceKindTag tag = FaceKindTag::Sfnt;
    std::variant<std::monostate, std::uint8_t, WinFntHeader> payload;

    [[nodiscard]] static FaceKind sfnt() { return {FaceKindTag::Sfnt, std::monostate{}}; }
    [[nodiscard]] static FaceKind bdf() { return {FaceKindTag::Bdf, std::monostate{}}; }
    [[nodiscard]] static FaceKind pcf() { return {FaceKindTag::Pcf, std::monostate{}}; }
    [[nodiscard]] static FaceKind pfr() { return {FaceKindTag::Pfr, std::monostate{}}; }
    [[nodiscard]] static FaceKind cid_type1(std::uint8_t fixed_pitch) { return {FaceKindTag::CidType1, fixed_pitch}; }
    [[nodiscard]] static FaceKind type1(std::uint8_t fixed_pitch) { return {FaceKindTag::Type1, fixed_pitch}; }
    [[nodiscard]] static FaceKind type42(std::uint8_t fixed_pitch) { return {FaceKindTag::Type42, fixed_pitch}; }
    [[nodiscard]] static FaceKind windows_fnt(const WinFntHeader& h) { return {FaceKindTag::WindowsFnt, h}; }

    // The fixed-pitch byte of the PostScript kinds, 0 for the others.
    [[nodiscard]] std::uint8_t fixed_pitch() const noexcept;
    [[nodiscard]] const WinFntHeader* winfnt_header() const noexcept { return std::get_if<WinFntHeader>(&payload); }

    friend bool operator==(const FaceKind& a, const FaceKind& b) noexcept;
};

// Registry, Ordering, Supplement and CIDCount of a CID-keyed Type 1 program.
struct CidIdentification {
    std::string registry;
    std::string ordering;
    std::int32_t supplement = 0;
    std::uint16_t cid_count = 0;
    friend bool operator==(const CidIdentification&, const CidIdentification&) = default;
};

// The metrics of one size. Scales are 16.16 (font units to 26.6); the four face metrics
// are 26.6, ascender rounded up, descender down, height and advance to the nearest pixel.
struct SizeMetrics {
    std::int32_t x_scale = 0;
    std::int32_t y_scale = 0;
    std::int32_t ascender = 0;
    std::int32_t descender = 0;
    std::int32_t height = 0;
    std::int32_t max_advance = 0;
    std::uint32_t x_res = 72;  // dpi
    std::uint32_t y_res = 72;
    std::int32_t char_width = 0;  // 26.6 points as requested; pixel sizes store ppem x 64
    std::int32_t char_height = 0;
    std::uint16_t x_ppem = 0;
    std::uint16_t y_ppem = 0;

    // A character size in 26.6 points at 72 dpi; a 0 side takes the other. None when a
    // ppem reaches 0x10000, or when a bitmap-only face has no strike of those ppems.
    [[nodiscard]] static std::optional<SizeMetrics> try_from_char_size(std::int64_t width, std::int64_t height,
                                                                       const tables::FontData& font_data);
    // try_from_char_size, or the 1 x 1 pixel size when it fails.
    [[nodiscard]] static SizeMetrics from_char_size(std::int64_t width, std::int64_t height,
                                                    const tables::FontData& font_data);
    [[nodiscard]] static SizeMetrics from_pixel_size(std::uint16_t x_ppem, std::uint16_t y_ppem,
                                                     const tables::FontData& font_data);
    // The same record with the four line metrics recomputed from `font_data`.
    [[nodiscard]] static SizeMetrics with_face_metrics(const SizeMetrics& size, const tables::FontData& font_data);

    friend bool operator==(const SizeMetrics&, const SizeMetrics&) = default;
};

// The face's line metrics in font units (OS/2 with USE_TYPO_METRICS, else hhea, else the
// OS/2 typographic or Windows values), the basis of the scaled ones.
struct FaceUnits {
    std::int32_t ascender = 0;
    std::int32_t descender = 0;
    std::int32_t height = 0;
};
[[nodiscard]] FaceUnits face_units(const tables::FontData& fd) noexcept;

// Scales a font-unit value by a 16.16 scale into 26.6, rounding to nearest (halves away from zero).
[[nodiscard]] std::int32_t scale_font_units(std::int64_t value, std::int32_t scale) noexcept;

// Publishes a size into the FontData, where the hinters read it.
void sync_active_size_metrics(const tables::FontData& font_data, const SizeMetrics& metrics);

// A size request in the handle interface's terms: 26.6 width and height, resolutions in dpi
// (0: the 26.6 values are pixels) and what the size measures.
enum class SizeRequestType : std::uint8_t { Nominal = 0, RealDim = 1, Bbox = 2, Cell = 3, Scales = 4 };
struct SizeRequest {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint32_t hori_resolution = 0;
    std::uint32_t vert_resolution = 0;
    SizeRequestType type = SizeRequestType::Nominal;
};
enum class SizeRequestStatus : std::uint8_t {
    DivideByZero = 0,
    InvalidPixelSize = 1,
    InvalidPpem = 2,
    UnimplementedFeature = 3,
    Applied = 4,
};
// The handle interface's error number of an outcome (0 for Applied).
[[nodiscard]] std::int32_t size_request_status_code(SizeRequestStatus status) noexcept;

// What the handle interface publishes about a face.
struct FaceInfo {
    std::string family_name;
    std::string style_name;
    std::optional<std::string> postscript_name;
    std::string_view format;
    std::int64_t num_faces = 0;
    std::int64_t face_index = 0;
    std::array<std::int32_t, 4> bbox{};  // x_min, y_min, x_max, y_max
    std::uint32_t max_advance_width = 0;
    std::int32_t max_advance_height = 0;
    std::uint32_t face_flags = 0;
    std::uint32_t style_flags = 0;
    std::uint16_t units_per_em = 0;
    std::uint16_t num_glyphs = 0;
    std::int16_t ascender = 0;
    std::int16_t descender = 0;
    std::int16_t height = 0;
    std::int16_t underline_position = 0;
    std::int16_t underline_thickness = 0;
    std::uint16_t fs_type = 0;
    friend bool operator==(const FaceInfo&, const FaceInfo&) = default;
};

struct CharmapEntry {
    std::uint64_t index = 0;
    std::uint32_t language = 0;
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
    std::uint16_t format = 0;
    friend bool operator==(const CharmapEntry&, const CharmapEntry&) = default;
};

// Per-face cache of prepared bytecode contexts, one cell per hinting mode. Copies of a face
// share the cells; a size change installs a new cache. The four cells are one allocation.
using BytecodeContextCell = OnceCell<tt::hinter::exec::ExecContext>;
struct BytecodeContextCache {
    std::array<std::shared_ptr<BytecodeContextCell>, 4> cells;
    BytecodeContextCache();
    // As assigning a new cache, keeping these cells when nothing else holds them and none is set
    // (what a new cache would be): opening installs a size several times before any glyph.
    void renew();
};

// The interpreter's limits and the active size's hinter fields of a face, for a hinting mode.
[[nodiscard]] tt::hinter::HinterParams hinter_params_for_active_size(const tables::FontData& fd, std::uint8_t mode,
                                                                     bool pedantic);

// The first word of BDF text (lines split at LF, a CR before it dropped, Unicode white
// space trimmed), and whether it is one of the words that make a buffer BDF.
[[nodiscard]] std::optional<std::string> first_bdf_keyword(std::string_view text);
[[nodiscard]] bool is_bdf_probe_keyword(std::string_view word) noexcept;

// The default charmap among the encoding records: an index, or none.
[[nodiscard]] std::optional<std::size_t> default_unicode_charmap_index(
    std::span<const tt::cmap::CmapEncoding> encodings) noexcept;

// One component record of an unscaled composite load.
struct SubGlyph {
    std::int32_t xx = 0x10000, xy = 0, yx = 0, yy = 0x10000;  // 16.16
    std::int32_t argument1 = 0, argument2 = 0;
    std::uint16_t glyph_index = 0;
    std::uint16_t flags = 0;
    friend bool operator==(const SubGlyph&, const SubGlyph&) = default;
};

// What one loading path gives the glyph slot.
struct GlyphSlotLoad {
    std::vector<SubGlyph> subglyphs;  // unscaled composite-record loads only
    std::optional<LoadedOutline> outline;         // absolute; bounds = its control box
    std::optional<LoadedOutline> render_outline;  // at the bitmap origin; bounds 0, 0, width, rows
    // Set by the scaled loads instead of `outline`, which is `render_outline` moved by this
    // (26.6) with bounds `cbox`: most loads are only rendered, so the copy is made on demand.
    std::optional<std::array<std::int32_t, 2>> outline_shift;
    std::array<std::int32_t, 3> bitmap_origin{};  // left, bottom, top in pixels
    // width, height, horiBearingX, horiBearingY, horiAdvance, vertBearingX, vertBearingY, vertAdvance
    std::array<std::int32_t, 8> metrics{};
    std::array<std::int32_t, 4> cbox{};
    std::array<std::int32_t, 4> bbox{};
    std::uint8_t kind = 0;  // 0 outline, 1 composite record
    friend bool operator==(const GlyphSlotLoad&, const GlyphSlotLoad&) = default;

    // No outline points, zero metrics and boxes.
    [[nodiscard]] static GlyphSlotLoad empty();
    // Makes `outline` from `render_outline` where a scaled load left it out.
    void make_outline();
};

// An unscaled outline as a slot outline, its points moved left by `x_shift`; bounds = `box`.
[[nodiscard]] LoadedOutline no_scale_slot_outline(const tt::glyf::GlyphOutline& outline, std::int32_t x_shift,
                                                  const std::array<std::int32_t, 4>& box);
// The same moved to the bitmap origin, bounds 0, 0, width, rows.
[[nodiscard]] LoadedOutline no_scale_render_outline(const tt::glyf::GlyphOutline& outline, std::int32_t x_shift,
                                                    const std::array<std::int32_t, 4>& box);

enum class SlotType : std::uint8_t { Raw = 0, Horizontal = 1, Vertical = 2 };

// One opened face. Fields of other kinds than the face's own are empty or absent.
struct Font {
    FaceKind kind;
    std::shared_ptr<const tables::FontData> font_data;
    std::string family_name;
    std::string style_name;
    std::vector<BdfPropertyEntry> bdf_properties;       // PCF, BDF
    std::optional<SfntBdfTable> sfnt_bdf;                // an sfnt's 'BDF ' table
    std::optional<Type1FontInfo> type1_font_info;        // CID-keyed Type 1, Type 1, Type 42
    std::optional<CidIdentification> cid_identification;  // CID-keyed Type 1
    std::optional<Type1Programs> type1_programs;          // Type 1
    std::optional<pfr::PfrFont> pfr_font;                 // PFR
    autohint::globals::FaceGlobals hinter_globals;
    BytecodeContextCache bytecode_cache;
    float char_size = 0.0F;  // the active y ppem (0 while undefined)
    SizeMetrics active_size;
    bool italic = false;
    std::int32_t default_charmap = -1;  // sfnt: index into the cmap's encodings, -1 for none
    std::uint8_t load_mode = 0;         // sfnt
    bool sbix_disabled = false;         // set by glyph loading to leave 'sbix' alone
    bool type1_design_coords_set = false;  // Type 1 Multiple Master: the caller chose coordinates

    // The glyph from the strike of the active size. Colour strikes answer an empty glyph
    // with the metric tables' advances where they have no image.
    [[nodiscard]] Result<tt::sbit::SbitGlyph> load_sbit_only_glyph(std::uint16_t glyph_index) const;
    // An empty glyph with the metric tables' advances when the 'sbix' strike of `ppem` has
    // no image for the glyph in a face without outlines; none otherwise.
    [[nodiscard]] std::optional<tt::sbit::SbitGlyph> sbix_missing_bitmap_glyph(std::uint16_t glyph_index,
                                                                              std::uint16_t ppem) const;

    // Finishes a face around its tables the way every format does: hinter globals, an empty
    // bytecode cache, the names of the tables, and the initial size round(char_size x 64)
    // made active. Sfnt faces also get their default charmap.
    [[nodiscard]] static Font from_font_data(FaceKind kind, std::shared_ptr<const tables::FontData> font_data,
                                             float char_size, bool italic, std::uint8_t load_mode = 0);

    // The unscaled outline of a Type 1 glyph, run with its subroutines, flex and accents.
    [[nodiscard]] Result<Type1GlyphOutline> type1_glyph_program(std::uint16_t glyph_index) const;
    // Type 1 Multiple Master: the weights for integer design values (a missing value takes
    // half the span of its axis' design map); `mark` records that the caller chose them.
    [[nodiscard]] Status set_type1_mm_design_coordinates_long(std::span<const std::int64_t> values, bool mark);

    // A PCF or BDF face from the file's metadata; it starts at its cell size and views the file.
    [[nodiscard]] static Result<Font> bitmap_face(const BufferView& file, std::uint64_t face_index,
                                                  BitmapMetadata record, FaceKind kind, float char_size);
    // A Windows FNT resource (version 2 or 3).
    [[nodiscard]] static Result<Font> winfnt_face(const BufferView& file, std::uint64_t face_index,
                                                  float char_size);

    // Opens a font file of any supported format; `bytes` are copied.
    [[nodiscard]] static Result<Font> memory_face(std::span<const std::uint8_t> bytes, std::uint64_t face_index,
                                                  float char_size);
    // The same over a file's bytes: an sfnt face keeps views into them instead of a copy, and
    // fetches only what it reads from a file read on demand.
    [[nodiscard]] static Result<Font> memory_face(const FileBytes::Shared& file, std::uint64_t face_index, float char_size);
    // False when no file starting with `prefix` can open as a face other than as the control-
    // byte stream memory_face refuses anyway: readers of unbounded files stop there.
    [[nodiscard]] static bool may_open_as_face(std::span<const std::uint8_t> prefix);
    // A file starting with these four bytes (an sfnt signature) opens from the ranges it reads,
    // so it may be read on demand; may_open_as_face accepts such a start.
    [[nodiscard]] static bool may_read_on_demand(std::span<const std::uint8_t> start);

    // One face of an sfnt file: bits 0-15 of the index choose the face of a collection,
    // bits 16-30 a named instance (from 1). `design_coords` are 16.16, one per fvar axis.
    // `bytes` are copied; the face keeps views into a file's bytes. A file read on demand is
    // read whole first where the open fails on the ranges it fetched, so failures are the
    // same as a complete file's.
    [[nodiscard]] static Result<Font> truetype_face_with_load_mode_and_design_coords(
        std::span<const std::uint8_t> bytes, std::uint64_t face_index, std::uint8_t load_mode,
        std::optional<std::span<const std::int32_t>> design_coords, bool non_default_coords, float char_size);
    [[nodiscard]] static Result<Font> truetype_face_with_load_mode_and_design_coords(
        const FileBytes::Shared& file, std::uint64_t face_index, std::uint8_t load_mode,
        std::optional<std::span<const std::int32_t>> design_coords, bool non_default_coords, float char_size);
    struct SfntDirectory {
        std::uint64_t face_count = 0;
        std::uint64_t offset = 0;
        std::vector<tt::TableRecord> records;
    };
    // The table directory of one face of a collection (bits 0-15 of the index), reading no more
    // of the file than it parses.
    [[nodiscard]] static Result<SfntDirectory> sfnt_directory(const FileBytes& file, std::uint64_t face_index);
    // The same on the bytes fetched so far, without the retry on the whole file.
    [[nodiscard]] static Result<Font> sfnt_face(const FileBytes::Shared& file, std::uint64_t face_index,
                                                std::uint8_t load_mode,
                                                std::optional<std::span<const std::int32_t>> design_coords,
                                                bool non_default_coords, float char_size);

    // Applies a size request; a failed request changes nothing.
    SizeRequestStatus request_size(const SizeRequest& request);
    // All-zero metrics, as a face starts.
    void reset_size_to_undefined();
    // Makes a size active: in the face, in its FontData, a new auto-hinter and bytecode cache.
    void install_size(const SizeMetrics& metrics);

    [[nodiscard]] std::uint32_t face_flags() const;
    [[nodiscard]] FaceInfo face_info() const;
    [[nodiscard]] std::vector<CharmapEntry> charmaps() const;
    // A copy of an sfnt table's bytes.
    [[nodiscard]] Result<std::vector<std::uint8_t>> load_sfnt_table(std::uint32_t tag) const;
    // The same bytes in place, at most the first `most` (the rest of a file read on demand stays
    // unread); empty where load_sfnt_table fails.
    [[nodiscard]] std::span<const std::uint8_t> sfnt_table_bytes(std::uint32_t tag,
                                                                 std::uint32_t most = UINT32_MAX) const;

    // The prepared context of a hinting mode (0 to 3): a pedantic one is prepared afresh into
    // `scratch`, others come from the cache. Null when the face lacks 'fpgm' or 'prep'.
    [[nodiscard]] Result<const tt::hinter::exec::ExecContext*> bytecode_context_for_mode_with_pedantic(
        std::uint32_t mode, bool pedantic, std::span<const std::uint8_t> font_program,
        std::span<const std::uint8_t> cvt_program, std::optional<tt::hinter::exec::ExecContext>& scratch) const;

    // The scaled loading paths (font_slot.cpp). `mode` is the target: 0 normal, 1 monochrome,
    // 2 horizontal LCD, 3 vertical LCD.
    [[nodiscard]] Result<GlyphSlotLoad> glyph_slot_load_no_hinting(std::uint16_t glyph) const;
    [[nodiscard]] Result<GlyphSlotLoad> glyph_slot_load_force_autohint_with_layout_and_mode(std::uint16_t glyph,
                                                                                          bool vertical,
                                                                                          std::uint8_t mode) const;
    [[nodiscard]] Result<GlyphSlotLoad> glyph_slot_load_force_autohint_light_with_layout(std::uint16_t glyph,
                                                                                       bool vertical) const;
    [[nodiscard]] Result<GlyphSlotLoad> glyph_slot_load_target_light(std::uint16_t glyph, bool vertical) const;
    [[nodiscard]] Result<GlyphSlotLoad> glyph_slot_load_default_with_layout_and_mode_and_hdmx_and_pedantic(
        std::uint16_t glyph, bool vertical, std::uint8_t mode, bool use_hdmx, bool pedantic) const;
    [[nodiscard]] Result<GlyphSlotLoad> glyph_slot_load_no_autohint_with_layout_and_mode_and_pedantic(
        std::uint16_t glyph, bool vertical, std::uint8_t mode, bool pedantic) const;
    [[nodiscard]] Result<GlyphSlotLoad> glyph_slot_load_type1_scaled(std::uint16_t glyph, bool grid_fit) const;
    [[nodiscard]] Result<GlyphSlotLoad> glyph_slot_load_type1_autohinted(std::uint16_t glyph, bool vertical,
                                                                         std::uint8_t mode) const;
    // The glyph in font units, unhinted (font_slot_unscaled.cpp). Glyf glyphs come from the
    // design outline, moved so that pp1 lies at x = 0.
    [[nodiscard]] Result<GlyphSlotLoad> glyph_slot_load_no_scale_with_layout(std::uint16_t glyph, bool vertical) const;
    // A NO_RECURSE load of a glyf composite becomes its component records and header box;
    // other glyphs keep `unscaled`.
    [[nodiscard]] Result<GlyphSlotLoad> composite_record_load(std::uint16_t glyph, GlyphSlotLoad unscaled) const;
    // Horizontal advances of a glyph (with gvar or HVAR deltas where its outline loads).
    [[nodiscard]] std::int32_t glyph_index_hori_advance_26dot6(std::uint16_t glyph) const;
    [[nodiscard]] std::int32_t glyph_index_hori_advance_font_units(std::uint16_t glyph) const;
    // At a variation instance, the outline's and the deltas' errors are returned.
    [[nodiscard]] Result<std::int32_t> glyph_index_hori_advance_font_units_for_advance(std::uint16_t glyph) const;
    // The slot of a scaled glyph, its metrics published by `slot_type`; made in the result the
    // loads return, so no step moves it.
    [[nodiscard]] Result<GlyphSlotLoad> slot_load_from_scaled(std::uint16_t glyph, scaler::ScaledGlyph&& scaled,
                                                              SlotType slot_type) const;
    // The auto-hinter's style metrics of a glyph (glyph 0: the fallback style's); none when the
    // coverage does not reach it; "autohinter glyph index out of range" past the face's glyphs.
    [[nodiscard]] Result<scaler::SharedMetrics> autohint_metrics_for_glyph_checked(std::uint16_t glyph) const;

    // "TrueType" (or "CFF" for an 'OTTO' directory), "BDF", "PCF", "PFR", "CID Type 1",
    // "Type 1", "Type 42", "Windows FNT".
    [[nodiscard]] static std::string_view font_format(const Font& font);
};

// Variation coordinates. "fvar or none" is a pointer that may be null; with no fvar table
// every list is empty. Design values are 16.16, normalized values F2Dot14 or 16.16.

// Per fvar axis: the caller's value where the list has one, else the axis default; not clamped.
[[nodiscard]] std::vector<std::int32_t> design_variation_coords_for_design_coords(
    const tt::fvar::FvarTable* fvar, std::span<const std::int32_t> design);
// Per fvar axis, normalized to F2Dot14 and bent by avar.
[[nodiscard]] std::vector<std::int16_t> normalized_variation_coords_for_design_coords(
    const tt::fvar::FvarTable* fvar, const tt::avar::AvarTable* avar, std::span<const std::int32_t> design);
// The same in 16.16; axes that avar maps are clamped to +-1.0.
[[nodiscard]] std::vector<std::int32_t> normalized_variation_coords_16_16_for_design_coords(
    const tt::fvar::FvarTable* fvar, const tt::avar::AvarTable* avar, std::span<const std::int32_t> design);
// Named instance n (from 1): its coordinates clamped to the axes; the defaults for 0 or past the last.
[[nodiscard]] std::vector<std::int32_t> design_variation_coords_for_named_instance(const tt::fvar::FvarTable* fvar,
                                                                                  std::size_t n);
// Named instance n normalized (F2Dot14, through avar); empty for 0 or past the last.
[[nodiscard]] std::vector<std::int16_t> normalized_variation_coords_for_named_instance(
    const tt::fvar::FvarTable* fvar, const tt::avar::AvarTable* avar, std::size_t n);

// The PostScript name of named instance n, built from the family prefix and the instance's
// names or coordinates.
[[nodiscard]] std::optional<std::string> named_instance_postscript_name(std::span<const tt::name::NameRecord> records,
                                                                       const tt::fvar::FvarTable* fvar, std::size_t n);
// Names of 127 bytes or more become prefix-HASH... (32 hexadecimal digits of a hash of the name).
[[nodiscard]] std::string limit_variation_postscript_name(std::string_view name, std::string_view prefix);

namespace detail {
// v / 2 truncated, as the glyph slots halve advances and extents.
[[nodiscard]] inline std::int32_t half(std::int64_t v) { return static_cast<std::int32_t>(v / 2); }
// A 16.16 value in the shortest decimal form of instance names ("700", ".5", "-1.25").
[[nodiscard]] std::string variation_decimal(std::int32_t value);
// MurmurHash3, x86 128-bit variant: the words h1 to h4.
[[nodiscard]] std::array<std::uint32_t, 4> murmur3_x86_128(std::span<const std::uint8_t> key, std::uint32_t seed) noexcept;
}  // namespace detail

}  // namespace glyphmill::font
