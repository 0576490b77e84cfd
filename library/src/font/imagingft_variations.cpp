// Variable fonts: the axes and named instances of a font file (cached per thread), Type 1
// Multiple Master axes, and moving a font to new axis coordinates.

#include <algorithm>
#include <cmath>

#include "ffi/convert.hpp"
#include "ffi/variations.hpp"
#include "font.hpp"
#include "font/imagingft.hpp"
#include "font/mod.hpp"
#include "per_thread.hpp"
#include "tt/mod.hpp"
#include "utf8.hpp"

namespace zarvel::font::imagingft {

namespace handles = glyphmill::ffi::handles;
using error::VekError;
using glyphmill::tt::name::NameRecord;

namespace {

// This thread's one cached description of a font file.
struct MetadataCache {
    // An empty metadata value is a legitimate entry, since it is what ensure_variation_metadata
    // stores for Type 1 axes, so emptiness does not mean a cache miss.
    VariationMetadata metadata;
    // Together with source_index this is the key of the entry; a lookup compares both before it
    // hands out the metadata.
    SharedBytes font_bytes;
    std::int64_t source_index = 0;
};
constinit per_thread::PerThread<std::optional<MetadataCache>> g_cached_metadata;

// The first record of a name id by the front end's preference: Windows Unicode English,
// Windows Unicode, then Macintosh.
const NameRecord* preferred_name_record(std::span<const NameRecord> records, std::uint16_t name_id) {
    // On platform 3, encoding 1 is Unicode BMP and 10 is full Unicode, and both store their
    // strings as UTF-16BE.
    const auto windows_unicode = [&](const NameRecord& r) {
        return r.name_id == name_id && r.platform_id == 3 && (r.encoding_id == 1 || r.encoding_id == 10);
    };
    // Each preference gets its own pass over the records, so a US English record (0x0409) wins
    // even when another language comes earlier in the table.
    for (const NameRecord& r : records)
        if (windows_unicode(r) && r.language_id == 0x0409) return &r;
    for (const NameRecord& r : records)
        if (windows_unicode(r)) return &r;
    // Macintosh records are taken whatever their encoding or language, so the bytes are not
    // necessarily ASCII.
    for (const NameRecord& r : records)
        if (r.name_id == name_id && r.platform_id == 1) return &r;
    return nullptr;
}

// The English display name of an instance's subfamily.
std::string display_name(std::span<const NameRecord> records, std::uint16_t name_id) {
    // Unlike preferred_name_record, this also admits encoding 0, the Windows symbol encoding, and
    // has no Macintosh fallback.
    const auto windows = [&](const NameRecord& r) {
        return r.name_id == name_id && r.platform_id == 3 &&
               (r.encoding_id == 0 || r.encoding_id == 1 || r.encoding_id == 10);
    };
    // The low ten bits of a Windows language id are the primary language and 9 is English, so
    // 0x0409 (US) and 0x0809 (UK) both match.
    for (const NameRecord& r : records)
        if (windows(r) && (r.language_id & 0x3FF) == 9) return decode_utf16be_to_utf8(r.bytes);
    for (const NameRecord& r : records)
        if (windows(r)) return decode_utf16be_to_utf8(r.bytes);
    return {};
}

// A missing name becomes an empty string, so an axis or instance without a usable record still
// yields an entry instead of an error.
std::string without_nul(std::optional<std::string> s) {
    if (!s) return {};
    std::erase(*s, '\0');
    return std::move(*s);
}

// Drops the fraction of a 16.16 value by division, which rounds toward zero: -98304 (-1.5) gives
// -1, where an arithmetic shift would give -2.
std::int32_t whole_units(std::int64_t fixed) { return static_cast<std::int32_t>(fixed / 65536); }

}  // namespace

std::string decode_utf16be_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    // An odd trailing byte is ignored, which keeps unit() within the span for i below n.
    const std::size_t n = bytes.size() / 2;
    const auto unit = [&](std::size_t i) { return static_cast<char32_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]); };
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t u = unit(i);
        // A high surrogate joins the next unit only if that one exists and is a low surrogate.
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            glyphmill::utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            // The low half has been consumed; without this step it would be decoded again as a
            // lone surrogate.
            ++i;
        } else {
            glyphmill::utf8::append(out, u);  // a lone surrogate becomes U+FFFD
        }
    }
    return out;
}

// Only Windows names are decoded. A Macintosh name is returned byte for byte, so outside ASCII the
// result need not be valid UTF-8.
std::optional<std::string> name_bytes(std::span<const NameRecord> records, std::uint16_t name_id) {
    const NameRecord* r = preferred_name_record(records, name_id);
    if (r == nullptr) return std::nullopt;
    if (r->platform_id == 3) return decode_utf16be_to_utf8(r->bytes);
    return std::string(r->bytes.begin(), r->bytes.end());
}

// Picks the same record as name_bytes but leaves its bytes as stored, so a Windows name comes back
// as UTF-16BE.
std::optional<std::vector<std::uint8_t>> raw_name_bytes(std::span<const NameRecord> records, std::uint16_t name_id) {
    const NameRecord* r = preferred_name_record(records, name_id);
    if (r == nullptr) return std::nullopt;
    return std::vector<std::uint8_t>(r->bytes.begin(), r->bytes.end());
}

std::optional<VariationMetadata> cached_source_variation_metadata(const SharedBytes& font_bytes,
                                                                  std::int64_t index) {
    const std::optional<MetadataCache>* found = g_cached_metadata.find();
    // The slot pointer and the optional inside it are tested before either is dereferenced. The
    // size limit matches the one applied when an entry is stored.
    if (found == nullptr || !*found || !font_bytes || font_bytes->size() > CACHE_BYTE_LIMIT) return std::nullopt;
    const std::optional<MetadataCache>& cached_metadata = *found;
    if (cached_metadata->source_index != index || !glyphmill::FileBytes::same_bytes(cached_metadata->font_bytes, font_bytes))
        return std::nullopt;
    // Returns a copy, so the caller can move from it without disturbing the cached entry.
    return cached_metadata->metadata;
}

// An empty optional means the font is not handled as a Type 1 Multiple Master;
// ensure_variation_metadata then turns to the sfnt tables.
Result<std::optional<std::uint32_t>> type1_mm_axis_count(const FreeTypeFont& font) {
    const glyphmill::font::Font& f = font.face->face->font;
    if (glyphmill::font::Font::font_format(f) != "Type 1" || !f.type1_programs || !f.type1_programs->multiple_master)
        return std::nullopt;
    const auto& mm = *f.type1_programs->multiple_master;
    // The limits agree with each other: four axes with two extremes each make 2^4 = 16 masters.
    // The axis count must also fit the face's axis name array.
    if (mm.axes.size() > 4 || mm.axes.size() > font.face->mm_axis_names.size() || mm.master_count > 16)
        return std::nullopt;
    return static_cast<std::uint32_t>(mm.axes.size());
}

Result<std::optional<std::vector<VariationAxis>>> type1_mm_axes(const FreeTypeFont& font) {
    const auto count = ZV_TRY(type1_mm_axis_count(font));
    if (!count) return std::nullopt;
    // The record array is sized from the count and its length is passed along with it, so the two
    // cannot disagree.
    std::vector<handles::FT_Var_Axis> records(*count);
    handles::FT_MM_Var header;
    if (const std::int32_t code = handles::FT_Get_MM_Var(*font.face, header, records.data(), records.size()))
        return std::unexpected(ft_error_to_vek(code));
    std::vector<VariationAxis> axes;
    axes.reserve(records.size());
    for (const handles::FT_Var_Axis& r : records) {
        // Checked before whole_units narrows the values; one axis value outside 32 bits fails the
        // whole call.
        for (const std::int64_t v : {r.minimum, r.def, r.maximum})
            if (v < INT32_MIN || v > INT32_MAX) return std::unexpected(ft_error_to_vek(INVALID_ARGUMENT));
        // The axis name is left empty here; only the three limits are filled in, as whole units.
        axes.push_back({{}, whole_units(r.minimum), whole_units(r.def), whole_units(r.maximum)});
    }
    return axes;
}

Result<VariationTables> variation_tables(const FreeTypeFont& font) {
    namespace tt = glyphmill::tt;
    const glyphmill::FileBytes& file = *font.font_bytes;
    // FreeType keeps the named instance in the upper 16 bits of a face index. The cast leaves the
    // face number, so 0x20001 reads the directory of face 1.
    const auto directory = glyphmill::font::Font::sfnt_directory(file, static_cast<std::uint16_t>(font.index));
    if (!directory) return std::unexpected(ft_error_to_vek(INVALID_ARGUMENT));
    // A table that cannot be read is reported as the read failure.
    const auto table = [&](std::uint32_t tag) -> Result<std::optional<std::span<const std::uint8_t>>> {
        const tt::TableRecord* r = tt::find_table(directory->records, tag);
        // The sum is formed in 64 bits so that a large offset plus length cannot wrap past the
        // check. A table reaching beyond the file counts as absent.
        if (r == nullptr || std::uint64_t{r->offset} + r->length > file.size()) return std::nullopt;
        const auto bytes = file.fetch(r->offset, r->length);
        if (!bytes) return std::unexpected(ft_error_to_vek(glyphmill::ffi::convert::error_to_ft(bytes.error())));
        return *bytes;
    };
    const auto fvar_bytes = ZV_TRY(table(0x66766172));  // 'fvar'
    if (!fvar_bytes) return std::unexpected(ft_error_to_vek(INVALID_ARGUMENT));
    const auto name_bytes_ = ZV_TRY(table(0x6E616D65));  // 'name'
    if (!name_bytes_) return std::unexpected(ft_error_to_vek(INVALID_ARGUMENT));
    auto fvar = tt::fvar::parse_fvar(*fvar_bytes);
    if (!fvar) return std::unexpected(ft_error_to_vek(INVALID_ARGUMENT));
    auto name = tt::name::parse_name(*name_bytes_);
    if (!name) return std::unexpected(ft_error_to_vek(INVALID_ARGUMENT));
    return VariationTables{std::move(*fvar), std::move(*name)};
}

Status ensure_variation_metadata(FreeTypeFont& font) {
    if (font.variation_metadata) return {};
    // The lookup uses source_index, not index, because refresh_engine_metadata can change index
    // after a variation is set.
    if (auto cached = cached_source_variation_metadata(font.font_bytes, font.source_index)) {
        font.variation_metadata = std::move(*cached);
        return {};
    }
    VariationMetadata meta;
    // Type 1 axes are read through type1_mm_axes directly; the metadata stays empty.
    const auto type1_axes = ZV_TRY(type1_mm_axes(font));
    if (!type1_axes) {
        // A failure here returns before anything is stored, so the metadata stays unset and a
        // later call tries again.
        const VariationTables tables = ZV_TRY(variation_tables(font));
        const auto& records = tables.name.records;
        for (const auto& axis : tables.fvar.axes) {
            meta.axes.push_back({without_nul(name_bytes(records, axis.name_id)), whole_units(axis.minimum),
                                 whole_units(axis.default_), whole_units(axis.maximum)});
        }
        for (const auto& instance : tables.fvar.instances) {
            const std::string name = without_nul(name_bytes(records, instance.subfamily_name_id));
            std::vector<std::uint8_t> bytes(name.begin(), name.end());
            // Names are compared after decoding and NUL removal, and a repeated one is kept only
            // at its first position.
            if (std::find(meta.instance_names.begin(), meta.instance_names.end(), bytes) == meta.instance_names.end())
                meta.instance_names.push_back(std::move(bytes));
        }
        const std::size_t n = std::min(meta.instance_names.size(), tables.fvar.instances.size());
        for (std::size_t i = 0; i < n; ++i) {
            const auto& instance = tables.fvar.instances[i];
            meta.instance_coordinates.emplace_back(instance.coordinates.begin(), instance.coordinates.end());
            meta.instance_display_names.push_back(display_name(records, instance.subfamily_name_id));
        }
    }
    if (font.font_bytes->size() <= CACHE_BYTE_LIMIT) {
        // Replaces whatever font this thread had cached. If no slot is available the result is
        // simply not cached. The metadata is copied because it is moved into the font below.
        if (auto* cached = g_cached_metadata.get_or_null()) *cached = MetadataCache{meta, font.font_bytes, font.source_index};
    }
    font.variation_metadata = std::move(meta);
    return {};
}

// Converts an axis value to 16.16, truncating toward zero: 1.5 becomes 98304. NaN becomes 0.
std::int64_t axis_value_to_coordinate(float value) noexcept {
    const double c = static_cast<double>(value) * 65536.0;
    if (std::isnan(c)) return 0;
    // Magnitudes above 2^63, infinities included, give INT32_MIN whatever their sign, so this test
    // must come before the clamp to INT32_MAX.
    if (std::fabs(c) > 9223372036854775808.0) return INT32_MIN;
    // Smaller overflows clamp by sign: 40000 scales to 2621440000 and becomes INT32_MAX.
    if (c > 2147483647.0) return INT32_MAX;
    if (c < -2147483648.0) return INT32_MIN;
    return static_cast<std::int64_t>(c);
}

Status set_variation_by_axes(FreeTypeFont& font, std::span<const float> values) {
    if ((font.face->face_flags & FT_FACE_FLAG_MULTIPLE_MASTERS) == 0) return std::unexpected(ft_error_to_vek(INVALID_ARGUMENT));
    std::vector<std::int64_t> coordinates;
    coordinates.reserve(values.size());
    for (const float v : values) coordinates.push_back(axis_value_to_coordinate(v));
    // Cached metrics belong to the old coordinates. Clearing them before the call means none
    // survive, whether or not the change succeeds.
    font.layout_cache.clear_variable_metrics();
    const std::int32_t code = handles::FT_Set_Var_Design_Coordinates(
        font.face, static_cast<std::uint32_t>(coordinates.size()), std::span<const std::int64_t>(coordinates));
    if (code != 0) return std::unexpected(ft_error_to_vek(code));
    // Runs only after success, so a failed change leaves the font's index, names and size metrics
    // as they were.
    refresh_engine_metadata(font);
    return {};
}

void refresh_engine_metadata(FreeTypeFont& font) {
    // A negative face index leaves the current one in place. source_index is not touched, as it
    // remains the metadata cache key.
    if (font.face->face_index >= 0) font.index = font.face->face_index;
    font.family_name = font.face->family_name;
    font.style_name = font.face->style_name;
    font.size_metrics = font.face->size_metrics;
}

// The same error that set_variation_by_axes gives for a face without the Multiple Masters flag.
VekError set_variation_by_name_error() { return ft_error_to_vek(INVALID_ARGUMENT); }

}  // namespace zarvel::font::imagingft
