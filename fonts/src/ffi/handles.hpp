#pragma once
// Face handles: the face record the front end sees, its size handles and the registries
// that answer for size handles and charmap records.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../api/face.hpp"

namespace glyphmill::ffi::handles {

struct FT_Bitmap_Size {
    std::int16_t height = 0;
    std::int16_t width = 0;
    std::int64_t size = 0;  // 26.6
    std::int64_t x_ppem = 0;
    std::int64_t y_ppem = 0;
    friend bool operator==(const FT_Bitmap_Size&, const FT_Bitmap_Size&) = default;
};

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
    std::array<std::int64_t, 4> bbox{};
    std::uint16_t units_per_EM = 0;
    std::uint64_t size = 0;  // the active size handle
    font::SizeMetrics size_metrics;
    std::array<std::int64_t, 4> transform{0x10000, 0, 0, 0x10000};
    std::array<std::int64_t, 2> delta{};
    std::vector<std::uint16_t> glyph_styles;  // style code in bits 0-12, flags in 13-15
    std::uint32_t increase_x_height = 0;
    std::uint32_t autohint_extra_a = 0xFFFFFFFF;
    std::uint32_t autohint_extra_b = 0xFFFFFFFF;
    std::shared_ptr<const std::vector<std::uint8_t>> shared_bytes;
    SharedFace face;
    std::shared_ptr<SizeList> sizes;
    bool loads_refused = false;
};
using FT_Face = std::unique_ptr<FT_FaceRec>;

// An opening failure: a FreeType code where opening decides it (2: a table past the end of
// the data, 3 and 85: an unknown sfnt version), else -1 and the engine error to convert.
struct OpenFailure {
    std::int32_t code = -1;
    FontError error;
};

[[nodiscard]] std::expected<FT_Face, OpenFailure> FT_New_Memory_Face_Owned(
    std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::int32_t face_index, double size);
// A second face over the source's tables; none when they cannot be shared.
[[nodiscard]] std::optional<FT_Face> FT_New_Memory_Face_From_Source(const FT_FaceRec& source,
                                                                    std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                                    std::int32_t face_index);
[[nodiscard]] FT_Face face_to_ffi(SharedFace face, bool loads_refused);
[[nodiscard]] SizeSnapshot active_size_state(const font::Font& font);
void sync_active_size_state(FT_FaceRec& face);

// Pieces of the record, for the tests.
[[nodiscard]] std::uint32_t charmap_encoding_tag(font::FaceKindTag kind, std::uint16_t platform, std::uint16_t encoding);
[[nodiscard]] std::vector<std::uint16_t> glyph_style_map(const font::Font& font);
[[nodiscard]] std::vector<FT_Bitmap_Size> available_sizes(const font::Font& font);

}  // namespace glyphmill::ffi::handles
