#pragma once
// Face handles: the face record the front end sees, its size handles and the registries
// that answer for size handles and charmap records.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../api/face.hpp"
#include "colr_v1.hpp"

namespace glyphmill::ffi::handles {

struct FT_Bitmap_Size {
    std::int16_t height = 0;
    std::int16_t width = 0;
    std::int64_t size = 0;  // 26.6
    std::int64_t x_ppem = 0;
    std::int64_t y_ppem = 0;
    friend bool operator==(const FT_Bitmap_Size&, const FT_Bitmap_Size&) = default;
};

// The sfnt table records, with the reference's field names and types.
struct TT_Header {
    std::int32_t Table_Version = 0, Font_Revision = 0, CheckSum_Adjust = 0, Magic_Number = 0;
    std::uint16_t Flags = 0, Units_Per_EM = 0;
    std::array<std::uint32_t, 2> Created{}, Modified{};
    std::int16_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    std::uint16_t Mac_Style = 0, Lowest_Rec_PPEM = 0;
    std::int16_t Font_Direction = 0, Index_To_Loc_Format = 0, Glyph_Data_Format = 0;
    friend bool operator==(const TT_Header&, const TT_Header&) = default;
};
// 'hhea' and 'vhea' share a layout; the metric pointers of the reference are not kept.
struct TT_MetricsHeader {
    std::int32_t Version = 0;
    std::int16_t Ascender = 0, Descender = 0, Line_Gap = 0;
    std::uint16_t advance_Max = 0;
    std::int16_t min_Side_Bearing_1 = 0, min_Side_Bearing_2 = 0, Max_Extent = 0;
    std::int16_t caret_Slope_Rise = 0, caret_Slope_Run = 0, caret_Offset = 0;
    std::array<std::int16_t, 4> Reserved{};
    std::int16_t metric_Data_Format = 0;
    std::uint16_t number_Of_Metrics = 0;
    friend bool operator==(const TT_MetricsHeader&, const TT_MetricsHeader&) = default;
};
struct TT_Postscript {
    std::int32_t FormatType = 0, italicAngle = 0;
    std::int16_t underlinePosition = 0, underlineThickness = 0;
    std::uint32_t isFixedPitch = 0, minMemType42 = 0, maxMemType42 = 0, minMemType1 = 0, maxMemType1 = 0;
    friend bool operator==(const TT_Postscript&, const TT_Postscript&) = default;
};
struct TT_PCLT {
    std::int32_t Version = 0;
    std::uint32_t FontNumber = 0;
    std::uint16_t Pitch = 0, xHeight = 0, Style = 0, TypeFamily = 0, CapHeight = 0, SymbolSet = 0;
    std::array<char, 16> TypeFace{};
    std::array<char, 8> CharacterComplement{};
    std::array<char, 6> FileName{};
    std::int8_t StrokeWeight = 0, WidthType = 0;
    std::uint8_t SerifStyle = 0, Reserved = 0;
    friend bool operator==(const TT_PCLT&, const TT_PCLT&) = default;
};
// 'maxp' as far as the table is long: version, then the fourteen 16-bit counts.
struct TT_MaxProfile {
    std::int32_t version = 0;
    std::array<std::uint16_t, 14> counts{};  // numGlyphs .. maxComponentDepth
    friend bool operator==(const TT_MaxProfile&, const TT_MaxProfile&) = default;
};
[[nodiscard]] std::optional<TT_Header> parse_tt_header(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<TT_MetricsHeader> parse_tt_metrics_header(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<TT_MetricsHeader> parse_tt_vertheader(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<TT_Postscript> parse_tt_postscript(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<TT_PCLT> parse_tt_pclt(std::span<const std::uint8_t> bytes);
[[nodiscard]] TT_MaxProfile parse_tt_maxprofile(std::span<const std::uint8_t> bytes);

struct ColrV0Layer {
    std::uint16_t glyph = 0;
    std::uint16_t palette_index = 0;
    friend bool operator==(const ColrV0Layer&, const ColrV0Layer&) = default;
};
// Base glyphs in table order, each with its layers.
using ColrV0Layers = std::vector<std::pair<std::uint16_t, std::vector<ColrV0Layer>>>;
[[nodiscard]] std::optional<ColrV0Layers> parse_colr_v0(std::span<const std::uint8_t> bytes);

struct CpalRecord {
    std::uint16_t palette_count = 0;
    std::uint16_t entry_count = 0;  // per palette
    std::vector<std::vector<std::array<std::uint8_t, 4>>> palettes;  // blue, green, red, alpha
    std::vector<std::uint32_t> palette_types;        // version 1, when present
    std::vector<std::uint16_t> palette_labels;
    std::vector<std::uint16_t> entry_labels;
    std::uint16_t selected = 0;
    friend bool operator==(const CpalRecord&, const CpalRecord&) = default;
};
[[nodiscard]] std::optional<CpalRecord> parse_cpal(std::span<const std::uint8_t> bytes);

struct FT_CharMapRec {
    const void* face = nullptr;  // left null
    std::uint32_t encoding = 0;
    std::uint16_t platform_id = 0;
    std::uint16_t encoding_id = 0;
};

// A size: a snapshot of the engine face's active size state, and its handle.
struct SizeSnapshot {
    float char_size = 0.0F;
    font::SizeMetrics metrics;
    autohint::globals::FaceGlobals hinter_globals;
    font::BytecodeContextCache bytecode_cache;
};
struct SizeRecord {
    std::unique_ptr<std::uint8_t> handle_box = std::make_unique<std::uint8_t>(0);  // its address is the handle
    SizeSnapshot snapshot;
    [[nodiscard]] std::uint64_t handle() const noexcept { return reinterpret_cast<std::uintptr_t>(handle_box.get()); }
};
// Dropping the list removes its handles from this thread's registry.
struct SizeList {
    std::vector<SizeRecord> sizes;
    std::optional<std::uint64_t> active;
    SizeList() = default;
    SizeList(const SizeList&) = delete;
    SizeList& operator=(const SizeList&) = delete;
    ~SizeList();
};

using SharedFace = std::shared_ptr<api::Face>;

// This thread's size handles: the face and size list of each (weak). Empty once the thread's
// registry has been destroyed.
void register_size_handle(std::uint64_t handle, const SharedFace& face, const std::shared_ptr<SizeList>& sizes);
[[nodiscard]] std::optional<std::pair<std::weak_ptr<api::Face>, std::weak_ptr<SizeList>>> size_handle_entry(
    std::uint64_t handle);
[[nodiscard]] std::size_t size_handle_count();

// Process-wide metadata of charmap records: (format or -1, language, charmap index).
struct CharmapMetadata {
    std::int64_t format = -1;
    std::int64_t language = 0;
    std::uint32_t index = 0;
    friend bool operator==(const CharmapMetadata&, const CharmapMetadata&) = default;
};
// The face's charmap records, registered while they live.
class CharmapRecords {
public:
    CharmapRecords() = default;
    CharmapRecords(const CharmapRecords&) = delete;
    CharmapRecords& operator=(const CharmapRecords&) = delete;
    CharmapRecords(CharmapRecords&&) noexcept = default;
    CharmapRecords& operator=(CharmapRecords&&) noexcept;
    ~CharmapRecords();
    // Records beyond the pairs are not registered.
    void assign(std::vector<FT_CharMapRec> records, const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);
    [[nodiscard]] const std::vector<std::unique_ptr<FT_CharMapRec>>& records() const noexcept { return records_; }

private:
    void unregister() noexcept;
    std::vector<std::unique_ptr<FT_CharMapRec>> records_;
};
[[nodiscard]] std::optional<CharmapMetadata> charmap_metadata(const FT_CharMapRec* record);
[[nodiscard]] std::size_t charmap_metadata_count();

// The library record, as far as opening reads it.
struct FT_Library {
    std::vector<std::string> module_names;
    std::array<std::optional<std::string>, 32> modules;  // each slot empty or a module's name
    std::uint32_t interpreter_version = 40;             // only 40 allows shared opening
    std::uint32_t cff_setting = 0;                       // 0: the font's own default
    std::optional<std::array<std::uint8_t, 32>> settings;  // copied into every face record
    // A module name from the list, else from the slots.
    [[nodiscard]] bool has_module(std::string_view name) const;
};

// A pair that replaces the 'kern' table's answer (font units).
struct KerningOverride {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct FT_FaceRec {
    std::int64_t num_faces = 0;
    std::int64_t face_index = 0;
    std::int64_t face_flags = 0;
    std::int64_t style_flags = 0;
    std::int64_t num_glyphs = 0;
    std::optional<std::string> family_name;
    std::optional<std::string> style_name;
    std::int32_t num_fixed_sizes = 0;
    std::vector<FT_Bitmap_Size> available_sizes;
    CharmapRecords charmaps;
    std::int32_t charmap = -1;
    // PostScript font information (Type 1 metadata, else a CFF Top DICT): version, notice,
    // full name, family name, weight; each absent when missing or holding a NUL byte.
    std::array<std::optional<std::string>, 5> ps_font_info;
    std::vector<std::string> mm_axis_names;
    std::optional<std::string> cid_registry;
    std::optional<std::string> cid_ordering;
    std::int32_t cid_supplement = 0;
    std::optional<std::string> postscript_name;
    std::optional<tt::os2::Os2Table> os2;
    std::optional<TT_Header> header;
    std::optional<TT_MaxProfile> max_profile;
    std::optional<TT_MetricsHeader> horizontal;
    std::optional<TT_MetricsHeader> vertical;
    std::optional<TT_Postscript> postscript;
    std::optional<TT_PCLT> pclt;
    std::optional<ColrV0Layers> colr_v0;
    std::optional<CpalRecord> cpal;
    std::optional<ColrV1Data> colr_v1;
    std::array<std::int64_t, 4> bbox{};
    std::uint16_t units_per_EM = 0;
    std::uint64_t size = 0;  // the active size handle
    font::SizeMetrics size_metrics;
    std::array<std::int64_t, 4> transform{0x10000, 0, 0, 0x10000};
    std::array<std::int64_t, 2> delta{};
    // Style code in bits 0-12, flags in 13-15; shared by every face over the same tables and
    // made the first time it is read.
    autohint::globals::LazyStyleMap glyph_styles{[] { return autohint::globals::LazyStyleMap::Map{}; }};
    std::uint32_t increase_x_height = 0;
    std::uint32_t autohint_extra_a = 0xFFFFFFFF;
    std::uint32_t autohint_extra_b = 0xFFFFFFFF;
    FileBytes::Shared shared_bytes;
    SharedFace face;
    std::shared_ptr<SizeList> sizes;
    std::optional<std::array<std::uint8_t, 32>> library_settings;
    // Sorted by (left, right); absent unless a caller sets it, and then searched instead of 'kern'.
    std::shared_ptr<std::vector<KerningOverride>> kerning_override;
    bool loads_refused = false;
    bool otvalid_present = false;
    bool gxvalid_present = false;
};
using FT_Face = std::unique_ptr<FT_FaceRec>;

// An opening failure: its FreeType code (2: a table past the end of the data, 3 and 85: an
// unknown sfnt version, else the engine error's code) and the engine error.
struct OpenFailure {
    std::int32_t code = -1;
    FontError error;
};

[[nodiscard]] std::expected<FT_Face, OpenFailure> FT_New_Memory_Face_Owned(
    const FT_Library& library, FileBytes::Shared bytes, std::int32_t face_index,
    double size);
// A second face over the source's tables; none when they cannot be shared.
[[nodiscard]] std::optional<FT_Face> FT_New_Memory_Face_From_Source(const FT_Library& library, const FT_FaceRec& source,
                                                                    FileBytes::Shared bytes,
                                                                    std::int32_t face_index);
// `glyph_styles` is the map of a face over the same tables, made from this face when none is given.
[[nodiscard]] FT_Face face_to_ffi(SharedFace face, bool loads_refused, const FT_Library& library,
                                  std::optional<autohint::globals::LazyStyleMap> glyph_styles = std::nullopt);
[[nodiscard]] SizeSnapshot active_size_state(const font::Font& font);
void sync_active_size_state(FT_FaceRec& face);
// Republishes the face after a variation update (kind 0, 1 or 2, or the update's error);
// a rebuilt face replaces the record. Returns the FreeType code.
[[nodiscard]] std::int32_t finish_variation_coordinate_update(FT_Face& record, const Result<std::uint8_t>& result);

// Pieces of the record, for the tests.
[[nodiscard]] std::uint32_t charmap_encoding_tag(font::FaceKindTag kind, std::uint16_t platform, std::uint16_t encoding);
[[nodiscard]] std::vector<std::uint16_t> glyph_style_map(const font::Font& font);
[[nodiscard]] std::vector<std::uint16_t> glyph_style_map(const tables::FontData* font_data);
[[nodiscard]] std::vector<FT_Bitmap_Size> available_sizes(const font::Font& font);

}  // namespace glyphmill::ffi::handles
