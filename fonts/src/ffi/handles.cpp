// Face handles and their registries.

#include "handles.hpp"

#include "convert.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "../autohint/charmap.hpp"
#include "../autohint/styles.hpp"
#include "../fixed.hpp"
#include "../glyphmill_per_thread.hpp"
#include "../tt/mod.hpp"
#include "glyphmill_once_cell.hpp"

namespace glyphmill::ffi::handles {

namespace {

// ----- size handles: per thread ---------------------------------------------------------------

using SizeEntry = std::pair<std::weak_ptr<api::Face>, std::weak_ptr<SizeList>>;

// The weak pointers let a lookup by handle reach a face and its size list without keeping either
// alive. Being per thread, the map needs no lock, and a handle is found only on the thread that
// registered it.
struct SizeRegistry {
    std::map<std::uint64_t, SizeEntry> map;
};

// None where the thread has none (never made, or gone as the thread ends: a size list dropped
// that late has nothing to remove).
constinit per_thread::PerThread<SizeRegistry> g_size_registries;

// ----- charmap metadata: process-wide ---------------------------------------------------------

struct CharmapRegistry {
    // Guards `map`, which threads share; each function below that touches the map holds it for the
    // whole access.
    std::mutex mutex;
    // Keyed by the record's address, which serves as identity and is not followed. An entry must
    // go before its record is freed, or a later record at the same address would inherit its
    // metadata.
    std::map<const FT_CharMapRec*, CharmapMetadata> map;
};

constinit Lazy<CharmapRegistry*> g_charmap_registry;

// Made on first use. Returning the registry does not lock it, so the caller takes `mutex` before
// touching the map.
CharmapRegistry& charmap_registry() {
    return *g_charmap_registry.get([] { return new CharmapRegistry; });  // never destroyed: faces may outlive statics
}

// Packs the first four characters big-endian, so "head" gives 0x68656164. `t` must have at least
// four, which is why short tags are padded with spaces, as in "gb  ". The casts through uint8_t
// stop a negative char from spreading its sign into the higher bytes.
constexpr std::uint32_t tag(std::string_view t) {
    return std::uint32_t{static_cast<std::uint8_t>(t[0])} << 24 | std::uint32_t{static_cast<std::uint8_t>(t[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(t[2])} << 8 | static_cast<std::uint8_t>(t[3]);
}

bool is_bitmap_kind(font::FaceKindTag k) { return k == font::FaceKindTag::Bdf || k == font::FaceKindTag::Pcf; }

}  // namespace

// Erases the handle of each size still in the list, so a later lookup finds no entry instead of
// one whose pointers have expired.
SizeList::~SizeList() {
    SizeRegistry* r = g_size_registries.find();
    if (!r) return;
    for (const SizeRecord& s : sizes) r->map.erase(s.handle());
}

// Registering a handle again replaces its entry. The shared pointers are stored as weak ones, so
// the caller must keep both owners alive for as long as the handle should resolve.
void register_size_handle(std::uint64_t handle, const SharedFace& face, const std::shared_ptr<SizeList>& sizes) {
    g_size_registries.get().map.insert_or_assign(handle, SizeEntry{face, sizes});
}

// Gives a copy of the entry. Its pointers are weak, so the caller has to lock them and allow for
// either having expired.
std::optional<SizeEntry> size_handle_entry(std::uint64_t handle) {
    SizeRegistry* r = g_size_registries.find();
    if (!r) return std::nullopt;
    const auto it = r->map.find(handle);
    if (it == r->map.end()) return std::nullopt;
    return it->second;
}

std::size_t size_handle_count() {
    const SizeRegistry* r = g_size_registries.find();
    return r ? r->map.size() : 0;
}

// The old records leave the registry before they are destroyed. The incoming ones keep their
// registration, because moving their owning pointers does not change the addresses used as keys.
// Without the self-assignment test, unregister() would drop the entries of records that stay in
// use.
CharmapRecords& CharmapRecords::operator=(CharmapRecords&& other) noexcept {
    if (this != &other) {
        unregister();
        records_ = std::move(other.records_);
    }
    return *this;
}

CharmapRecords::~CharmapRecords() { unregister(); }

// Removes the registry entries but leaves `records_` as it is; the callers then replace, clear or
// destroy the records. Returning early for an empty list avoids taking the lock, and avoids
// creating the registry just to find nothing in it.
void CharmapRecords::unregister() noexcept {
    if (records_.empty()) return;
    CharmapRegistry& r = charmap_registry();
    const std::lock_guard lock(r.mutex);
    for (const auto& rec : records_) r.map.erase(rec.get());
}

// Replaces the whole set. Old entries are unregistered while their records still exist, then each
// new record gets its own allocation, so its address stays fixed however the vector grows.
void CharmapRecords::assign(std::vector<FT_CharMapRec> records,
                            const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
    unregister();
    records_.clear();
    for (const auto& rec : records) records_.push_back(std::make_unique<FT_CharMapRec>(rec));
    CharmapRegistry& r = charmap_registry();
    const std::lock_guard lock(r.mutex);
    // Records and pairs match by position, and that position is stored as the third metadata
    // field. A record beyond the end of `pairs` is kept but gets no metadata.
    for (std::size_t j = 0; j < records_.size() && j < pairs.size(); ++j)
        r.map.insert_or_assign(records_[j].get(), CharmapMetadata{pairs[j].first, pairs[j].second, static_cast<std::uint32_t>(j)});
}

// Looks the pointer up by value without reading through it, so a pointer that is not registered
// simply gives nothing. The result is a copy, usable after the lock is released.
std::optional<CharmapMetadata> charmap_metadata(const FT_CharMapRec* record) {
    CharmapRegistry& r = charmap_registry();
    const std::lock_guard lock(r.mutex);
    const auto it = r.map.find(record);
    if (it == r.map.end()) return std::nullopt;
    return it->second;
}

std::size_t charmap_metadata_count() {
    CharmapRegistry& r = charmap_registry();
    const std::lock_guard lock(r.mutex);
    return r.map.size();
}

// Maps a platform and encoding pair to a four-letter tag, or 0 when the pair has none. The face
// kind matters only for platform 0, where BDF and PCF faces get 0 and other kinds get "unic".
std::uint32_t charmap_encoding_tag(font::FaceKindTag kind, std::uint16_t platform, std::uint16_t encoding) {
    switch (platform) {
        case 0: return is_bitmap_kind(kind) ? 0 : tag("unic");
        case 2: return tag("unic");
        case 1: return encoding == 0 ? tag("armn") : 0;
        case 3: {
            // Indexed by encoding id. The zeros at 7 to 9 hold their places so that id 10 lands on
            // "unic", as id 1 does; ids from 11 up fall to the range check and give 0.
            static const std::array<std::uint32_t, 11> TAGS{tag("symb"), tag("unic"), tag("sjis"), tag("gb  "),
                                                            tag("big5"), tag("wans"), tag("joha"), 0,
                                                            0,           0,           tag("unic")};
            return encoding < TAGS.size() ? TAGS[encoding] : 0;
        }
        case 7: {
            static const std::array<std::uint32_t, 4> TAGS{tag("ADOB"), tag("ADBE"), tag("ADBC"), tag("lat1")};
            return encoding < TAGS.size() ? TAGS[encoding] : 0;
        }
        default: return 0;
    }
}

std::vector<std::uint16_t> glyph_style_map(const font::Font& font) { return glyph_style_map(font.font_data.get()); }

// Builds one 16-bit entry per glyph. The low 13 bits hold a style code, 0x2000 is set along with
// it, 0x4000 marks the style's non-base glyphs and 0x8000 the digits. For a style with code 5, a
// digit's glyph ends as 0xA005. A null `font_data` gives an empty map.
std::vector<std::uint16_t> glyph_style_map(const tables::FontData* font_data) {
    const std::size_t n = font_data ? font_data->maxp.num_glyphs : 0;
    std::vector<std::uint16_t> map(n, 0x1FFF);
    if (!font_data) return map;
    const autohint::charmap::CharMap cmap(font_data->cmap);
    // Segment sums wrap at 65536 as glyph indices do; a format-4 idDelta relies on it.
    const auto glyph_of = [&](std::uint32_t cp) -> std::optional<std::size_t> {
        // Glyph 0 counts as no glyph here, and an index at or past the glyph count is refused
        // because it would fall outside `map`.
        const auto g = cmap.glyph_id(cp);
        if (!g || *g == 0 || *g >= n) return std::nullopt;
        return static_cast<std::size_t>(*g);
    };
    // Only the codes the character map covers can name a glyph, so a style's ranges are
    // walked where they meet it, in the same order.
    const auto mapped = cmap.mapped_ranges();
    using autohint::charmap::for_each_mapped;
    // Table order decides ties: a glyph reached by the ranges of two styles keeps the code of the
    // earlier one.
    for (const auto& style : autohint::styles::style_table()) {
        for (const auto& range : style.ranges)
            for_each_mapped(mapped, range.first, range.last, [&](std::uint32_t cp) {
                // Low bits of 0x1FFF mean still unclaimed, so a glyph that already has a style is
                // left alone.
                if (const auto g = glyph_of(cp); g && (map[*g] & 0x1FFF) == 0x1FFF)
                    map[*g] = static_cast<std::uint16_t>(style.code | 0x2000);
            });
        // Must follow this style's own ranges: the flag goes only to glyphs that now carry this
        // style's code, not to ones an earlier style claimed.
        for (const auto& range : style.non_base)
            for_each_mapped(mapped, range.first, range.last, [&](std::uint32_t cp) {
                if (const auto g = glyph_of(cp); g && (map[*g] & 0x1FFF) == style.code) map[*g] |= 0x4000;
            });
    }
    // Digits are flagged whatever their style, including glyphs that no style claimed.
    for (char32_t d = U'0'; d <= U'9'; ++d)
        if (const auto g = cmap.glyph_id(d); g && *g < n) map[*g] |= 0x8000;
    // Has to come last, since 0x1FFF is the unclaimed marker while styles are being assigned. The
    // mask turns the low bits into 0x0056 and keeps the three flags, so 0x1FFF becomes 0x0056 and
    // an unclaimed digit's 0x9FFF becomes 0x8056.
    for (auto& e : map)
        if ((e & 0x1FFF) == 0x1FFF) e &= 0xE056;
    return map;
}

namespace {

// The point size and resolutions of the last "SIZE " line before the glyphs.
std::array<std::int64_t, 3> bdf_size_line(std::span<const std::uint8_t> bytes) {
    // Stays all zero when no SIZE line is found; the caller reads a zero point size or resolution
    // as not given.
    std::array<std::int64_t, 3> out{};
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t at = 0;
    while (at < text.size()) {
        // find() gives npos for a last line without a newline, and the minimum turns that into the
        // end of the text.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Stopping here keeps the scan out of the glyph data, which is the bulk of a large font.
        if (line.starts_with("CHARS") || line.starts_with("STARTCHAR")) break;
        if (!line.starts_with("SIZE ")) continue;
        // A later SIZE line replaces an earlier one entirely, so no number survives from the old
        // line if the new one is shorter.
        out = {};
        std::size_t i = 5;
        // Reads up to three numbers parted by blanks or tabs: "SIZE 16 75 75" gives 16, 75, 75. A
        // number that is missing or not numeric reads as 0.
        for (auto& v : out) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            const bool negative = i < line.size() && line[i] == '-';
            if (negative) ++i;
            // The digit loop stops once the value reaches 2^40, so a long run of digits cannot
            // overflow the 64-bit sum.
            std::int64_t n = 0;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9' && n < (std::int64_t{1} << 40)) n = n * 10 + (line[i++] - '0');
            v = negative ? -n : n;
        }
    }
    return out;
}

// Derives the single strike of a BDF face, preferring properties, then the SIZE line, then values
// worked out from the others. Needs `font_data` to be set, which available_sizes checks first.
// Height and width are whole pixels, the other three fields 26.6.
FT_Bitmap_Size bdf_available_size(const font::Font& font) {
    const tables::FontData& fd = *font.font_data;
    // The first property with the name decides. If it is neither integer nor cardinal, it counts
    // as absent and the caller's fallback applies.
    const auto prop = [&](std::string_view name) -> std::optional<std::int64_t> {
        for (const auto& p : font.bdf_properties) {
            if (p.name != name) continue;
            if (p.type == font::BdfPropertyEntry::Type::Integer) return p.integer;
            if (p.type == font::BdfPropertyEntry::Type::Cardinal) return p.cardinal;
            return std::nullopt;
        }
        return std::nullopt;
    };
    // Limits a value to 0..32767, the non-negative range of a 16-bit signed field.
    const auto clamp15 = [](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, 0x7FFF); };
    const auto [point, x_line, y_line] = bdf_size_line(fd.file->complete().value_or(std::span<const std::uint8_t>{}));
    const std::int64_t top = fd.head.y_max, bottom = fd.head.y_min;
    std::int64_t height = 0;
    // With no properties the height comes from the font's vertical bounds. Otherwise it is ascent
    // plus descent, each falling back to its bound when its property is absent.
    if (font.bdf_properties.empty())
        height = std::max<std::int64_t>(top, 0) + std::min<std::int64_t>(bottom < 1 ? -bottom : 0, 0x7FFF);
    else
        height = clamp15(prop("FONT_ASCENT").value_or(top)) + clamp15(prop("FONT_DESCENT").value_or(-bottom));
    std::int64_t width = 0;
    if (const auto aw = prop("AVERAGE_WIDTH")) {
        // The property is in tenths of a pixel and is rounded: 75 gives (75 + 5) / 10 = 8. The
        // limit follows from the same sum, as (327665 + 5) / 10 is 32767; anything larger is set
        // to 0x7FFF before the 16-bit cast could wrap it.
        width = std::abs(*aw) > 327665 ? 0x7FFF : clamp15(std::abs(std::int64_t{static_cast<std::int16_t>((*aw + 5) / 10)}));
    } else {
        // Without an average width, two thirds of the height is used, rounded to nearest: a height
        // of 16 gives 33 / 3 = 11.
        width = std::max<std::int64_t>((height * 2 + 1) / 3, 0);
    }
    std::int64_t size = 0;
    if (const auto ps = prop("POINT_SIZE")) {
        // Converts tenths of a printer's point to 26.6. The 36135 is half the divisor, so the
        // division rounds to nearest: 120 gives 55332135 / 72270 = 765, a little under 12 points.
        size = std::abs(*ps) > 328898 ? 0x7FFF : (std::abs(*ps) * 460800 + 36135) / 72270;
    } else if (point != 0) {
        // Point sizes of 512 and more reach 0x8000 in 26.6 and are stored as 0x7FFF.
        size = point * 64 >= 0x8000 ? 0x7FFF : point * 64;
    } else {
        size = width * 64;
    }
    const auto resolution = [&](std::string_view name, std::int64_t line) {
        // A negative property is ignored in favour of the SIZE line's value. The result may still
        // be 0, which the divisions below test for.
        const auto r = prop(name);
        return clamp15(r && *r >= 0 ? *r : line);
    };
    const std::int64_t x_res = resolution("RESOLUTION_X", x_line), y_res = resolution("RESOLUTION_Y", y_line);
    std::int64_t y_ppem = 0;
    // PIXEL_SIZE wins and is scaled to 26.6, with 0x7FFF * 64 as its cap. Otherwise the point size
    // is converted at the vertical resolution: size 765 at 75 dpi gives (57375 + 36) / 72 = 797.
    // Without a resolution the size is taken as it is.
    if (const auto px = prop("PIXEL_SIZE")) y_ppem = std::abs(*px) >= 0x8000 ? 0x1FFFC0 : std::abs(*px) * 64;
    else y_ppem = y_res != 0 ? (y_res * std::abs(size) + 36) / 72 : size;
    // Scales the vertical value by the ratio of the resolutions, so 768 at 100 by 75 dpi gives
    // (76800 + 37) / 75 = 1024. If either resolution is 0, both directions are equal, which also
    // avoids dividing by zero.
    const std::int64_t x_ppem = x_res != 0 && y_res != 0 ? (x_res * std::abs(y_ppem) + y_res / 2) / y_res : y_ppem;
    return {static_cast<std::int16_t>(height), static_cast<std::int16_t>(width), size, x_ppem, y_ppem};
}

}  // namespace

// Lists the fixed sizes from the first source the face has: BDF, embedded bitmap strikes, sbix
// strikes, then the Windows FNT header. Sources are not merged, so a face with embedded strikes
// returns from that branch even if each one was skipped. A face without font data gives an empty
// list.
std::vector<FT_Bitmap_Size> available_sizes(const font::Font& font) {
    std::vector<FT_Bitmap_Size> out;
    if (!font.font_data) return out;
    const tables::FontData& fd = *font.font_data;
    if (font.kind.tag == font::FaceKindTag::Bdf) return {bdf_available_size(font)};
    const bool has_os2 = fd.os2.has_value();
    // With no OS/2 table or a zero em, both factors are 1, so the width formulas below reduce to
    // the strike's ppem and do not divide by zero.
    const std::int64_t em = has_os2 && fd.head.units_per_em != 0 ? fd.head.units_per_em : 1;
    const std::int64_t avg = has_os2 && fd.head.units_per_em != 0 ? fd.os2->x_avg_char_width : 1;
    if (fd.sbit) {
        for (const auto& s : fd.sbit->strikes) {
            if (s.ppem_x == 0 || s.ppem_y == 0) continue;
            FT_Bitmap_Size b;
            // Equal ascender and descender would give a height of 0, so the vertical ppem stands
            // in.
            b.height = static_cast<std::int16_t>(s.ascender == s.descender ? s.ppem_y : s.ascender - s.descender);
            // Scales the average advance to the strike and rounds to nearest: avg 1000, em 2048
            // and 16 ppem give (1024 + 16000) / 2048 = 8.
            b.width = static_cast<std::int16_t>((em / 2 + avg * s.ppem_x) / em);
            b.size = b.y_ppem = std::int64_t{s.ppem_y} * 64;
            b.x_ppem = std::int64_t{s.ppem_x} * 64;
            out.push_back(b);
        }
        return out;
    }
    if (fd.sbix && !font.sbix_disabled) {
        for (const auto& s : fd.sbix->strikes) {
            if (s.ppem == 0) continue;
            // The factor takes font units to 26.6 pixels. The height below is the sum of ascender,
            // depth and line gap scaled by it, then shifted right by 6 to whole pixels. A zero em
            // gets the largest factor instead of a division by zero.
            const std::int32_t scale =
                fd.head.units_per_em == 0 ? 0x7FFFFFFF : fixed::div_fix(std::int64_t{s.ppem} * 64, fd.head.units_per_em);
            FT_Bitmap_Size b;
            b.height = static_cast<std::int16_t>(
                fixed::mul_fix(std::int64_t{fd.hhea.ascender} - fd.hhea.descender + fd.hhea.line_gap, scale) >> 6);
            b.width = static_cast<std::int16_t>((std::int64_t{s.ppem} * avg + em / 2) / em);
            b.size = b.x_ppem = b.y_ppem = std::int64_t{s.ppem} * 64;
            out.push_back(b);
        }
        return out;
    }
    if (const font::WinFntHeader* h = font.kind.winfnt_header()) {
        const std::int64_t y_res = h->vert_res == 0 ? 72 : h->vert_res;
        const std::int64_t x_res = h->horiz_res == 0 ? 72 : h->horiz_res;
        // Points to 26.6 pixels at the vertical resolution, then rounded to a whole pixel: 10
        // points at 96 dpi give 61472 / 72 = 853, and (853 + 32) & ~63 = 832, which is 13 pixels.
        const std::int64_t nominal = (((std::int64_t{h->points} * 64 * y_res + 32) / 72) + 32) & ~std::int64_t{63};
        const std::int64_t cap = std::int64_t{h->pix_height} * 64;
        // When the nominal size is taller than the bitmaps, the point size is worked back from the
        // pixel height instead. With 12 pixels at 96 dpi, (12 * 4608 + 48) / 96 = 576, which is 9
        // points in 26.6.
        const std::int64_t size26 = nominal > cap ? (cap / 64 * 4608 + y_res / 2) / y_res : std::int64_t{h->points} * 64;
        FT_Bitmap_Size b;
        b.height = static_cast<std::int16_t>(h->pix_height + h->external_leading);
        b.width = static_cast<std::int16_t>(h->avg_width);
        b.size = size26;
        b.y_ppem = std::min(nominal, cap);
        // Uses the corrected point size with the horizontal resolution, so both directions
        // describe the same size, and rounds to a whole pixel as `nominal` does.
        b.x_ppem = ((size26 * x_res + 36) / 72 + 32) & ~std::int64_t{63};
        out.push_back(b);
    }
    return out;
}

// A name counts if it appears in either list; unset entries in `modules` are skipped.
bool FT_Library::has_module(std::string_view name) const {
    if (std::find(module_names.begin(), module_names.end(), name) != module_names.end()) return true;
    return std::any_of(modules.begin(), modules.end(), [&](const auto& m) { return m && *m == name; });
}

// Gathers the parts of a font that depend on the current size, so that a size record can hold them
// apart from the live font.
SizeSnapshot active_size_state(const font::Font& font) {
    return {font.char_size, font.active_size, font.hinter_globals, font.bytecode_cache};
}

namespace {

// Big-endian fields at fixed offsets; the caller has checked the length.
struct Be {
    std::span<const std::uint8_t> b;
    [[nodiscard]] std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
    [[nodiscard]] std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
    [[nodiscard]] std::uint32_t u32(std::size_t at) const { return std::uint32_t{u16(at)} << 16 | u16(at + 2); }
    [[nodiscard]] std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
};

}  // namespace

// The last field sits at offset 52 and takes two bytes, hence the minimum of 54. The values are
// listed in member order, so the offsets here and the struct's declaration must change together.
std::optional<TT_Header> parse_tt_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 54) return std::nullopt;
    const Be r{bytes};
    return TT_Header{r.i32(0),  r.i32(4),  r.i32(8),  r.i32(12), r.u16(16), r.u16(18), {r.u32(20), r.u32(24)},
                     {r.u32(28), r.u32(32)}, r.i16(36), r.i16(38), r.i16(40), r.i16(42), r.u16(44), r.u16(46),
                     r.i16(48), r.i16(50), r.i16(52)};
}

std::optional<TT_MetricsHeader> parse_tt_metrics_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 36) return std::nullopt;
    const Be r{bytes};
    return TT_MetricsHeader{r.i32(0),  r.i16(4),  r.i16(6),  r.i16(8),  r.u16(10), r.i16(12), r.i16(14), r.i16(16),
                            r.i16(18), r.i16(20), r.i16(22), {r.i16(24), r.i16(26), r.i16(28), r.i16(30)},
                            r.i16(32), r.u16(34)};
}

// The vertical header has the same layout as the horizontal one. Missing table data, passed as an
// empty span, fails the length test and gives nothing.
std::optional<TT_MetricsHeader> parse_tt_vertheader(std::span<const std::uint8_t> bytes) {
    return parse_tt_metrics_header(bytes);
}

// Reads just the fixed 32-byte header, so a caller need not fetch the glyph names that can follow
// it.
std::optional<TT_Postscript> parse_tt_postscript(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 32) return std::nullopt;
    const Be r{bytes};
    return TT_Postscript{r.i32(0), r.i32(4), r.i16(8), r.i16(10), r.u32(12), r.u32(16), r.u32(20), r.u32(24), r.u32(28)};
}

// Numeric fields fill the first 20 bytes, three character arrays of 16, 8 and 6 bytes run to
// offset 50, and four single bytes end the table at 54.
std::optional<TT_PCLT> parse_tt_pclt(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 54) return std::nullopt;
    const Be r{bytes};
    TT_PCLT p{r.i32(0), r.u32(4), r.u16(8), r.u16(10), r.u16(12), r.u16(14), r.u16(16), r.u16(18)};
    std::copy_n(bytes.begin() + 20, 16, p.TypeFace.begin());
    std::copy_n(bytes.begin() + 36, 8, p.CharacterComplement.begin());
    std::copy_n(bytes.begin() + 44, 6, p.FileName.begin());
    p.StrokeWeight = static_cast<std::int8_t>(bytes[50]);
    p.WidthType = static_cast<std::int8_t>(bytes[51]);
    p.SerifStyle = bytes[52];
    p.Reserved = bytes[53];
    return p;
}

// Collects, for each base glyph, its layers as pairs of glyph and palette entry. Accepts version 0
// alone, so a newer table gives nothing here.
std::optional<ColrV0Layers> parse_colr_v0(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 14) return std::nullopt;
    const Be r{bytes};
    if (r.u16(0) != 0) return std::nullopt;
    const std::uint64_t bases = r.u16(2), base_at = r.u32(4), layer_at = r.u32(8), layers = r.u16(12);
    // Base records take 6 bytes and layer records 4. Checking both arrays up front lets the loops
    // read without further tests, and the 64-bit sums keep a large 32-bit offset from wrapping
    // round to a small one.
    if (base_at + bases * 6 > bytes.size() || layer_at + layers * 4 > bytes.size()) return std::nullopt;
    ColrV0Layers out;
    for (std::uint64_t i = 0; i < bases; ++i) {
        const auto at = static_cast<std::size_t>(base_at + i * 6);
        const std::uint64_t first = r.u16(at + 2), count = r.u16(at + 4);
        // A glyph whose layers run past the layer array ends the walk; the glyphs collected before
        // it are kept.
        if (first + count > layers) break;
        std::vector<ColrV0Layer> list;
        for (std::uint64_t j = first; j < first + count; ++j) {
            const auto l = static_cast<std::size_t>(layer_at + j * 4);
            list.push_back({r.u16(l), r.u16(l + 2)});
        }
        out.emplace_back(r.u16(at), std::move(list));
    }
    return out;
}

// Each palette is a window of `entry_count` colours that starts at its own index in one shared
// array, so palettes may overlap. Every palette is copied out whole, its bytes in file order.
std::optional<CpalRecord> parse_cpal(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12) return std::nullopt;
    const Be r{bytes};
    const std::uint16_t version = r.u16(0);
    CpalRecord c;
    c.entry_count = r.u16(2);
    c.palette_count = r.u16(4);
    const std::uint64_t records = r.u16(6), records_at = r.u32(8);
    const std::uint64_t indices_end = 12 + std::uint64_t{c.palette_count} * 2;
    if (indices_end > bytes.size()) return std::nullopt;
    for (std::size_t p = 0; p < c.palette_count; ++p) {
        const std::uint64_t first = r.u16(12 + 2 * p);
        // The window has to fit both the declared record count and the actual data. One palette
        // that does not fit rejects the whole record, unlike parse_colr_v0, which keeps what it
        // has.
        if (first + c.entry_count > records || records_at + (first + c.entry_count) * 4 > bytes.size()) return std::nullopt;
        std::vector<std::array<std::uint8_t, 4>> colours;
        for (std::uint64_t e = first; e < first + c.entry_count; ++e) {
            const auto at = static_cast<std::size_t>(records_at + e * 4);
            colours.push_back({bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]});
        }
        c.palettes.push_back(std::move(colours));
    }
    if (version != 0) {
        // Three array offsets after the indices; an array past the data drops the record.
        const auto offset = [&](std::uint64_t k) { return read_i32_be(bytes, static_cast<std::size_t>(indices_end + 4 * k)); };
        const auto o_types = offset(0), o_labels = offset(1), o_entries = offset(2);
        if (!o_types || !o_labels || !o_entries) return std::nullopt;
        const auto read = [&](std::int32_t at, std::size_t n, std::size_t width, auto& out) {
            // An offset of 0 means the optional array is absent: its vector stays empty and the
            // parse goes on.
            if (at == 0) return true;
            // Going through the unsigned type keeps an offset with its top bit set a large
            // positive number that fails the bounds test. Sign-extended, it could wrap past zero
            // in the sum and pass.
            const auto start = static_cast<std::uint64_t>(static_cast<std::uint32_t>(at));
            if (start + n * width > bytes.size()) return false;
            for (std::size_t i = 0; i < n; ++i) {
                const auto pos = static_cast<std::size_t>(start + i * width);
                out.push_back(static_cast<typename std::decay_t<decltype(out)>::value_type>(width == 4 ? r.u32(pos) : r.u16(pos)));
            }
            return true;
        };
        if (!read(*o_types, c.palette_count, 4, c.palette_types) || !read(*o_labels, c.palette_count, 2, c.palette_labels) ||
            !read(*o_entries, c.entry_count, 2, c.entry_labels))
            return std::nullopt;
    }
    return c;
}

// Has no failure result: a short table fills the counts that fit and the rest keep their initial
// values. Six bytes, for example, give the version and the first count. The caller must therefore
// tell an absent table by its empty span.
TT_MaxProfile parse_tt_maxprofile(std::span<const std::uint8_t> bytes) {
    TT_MaxProfile m;
    const Be r{bytes};
    if (bytes.size() >= 4) m.version = r.i32(0);
    for (std::size_t i = 0; i < m.counts.size() && 4 + 2 * i + 2 <= bytes.size(); ++i) m.counts[i] = r.u16(4 + 2 * i);
    return m;
}

namespace {

// The vertical metrics a variation instance moves: the last MVAR record of each tag counts.
void apply_mvar_to_vertical(TT_MetricsHeader& v, const tables::FontData& fd) {
    // Needs `fd.mvar` to be set. A tag with no record gives 0, so its field stays unchanged.
    // Deltas are added to what the header holds, so this has to run once on a freshly parsed
    // header; a second run would add them twice.
    const auto delta = [&](std::string_view name) -> std::int32_t {
        std::int32_t d = 0;
        for (const auto& r : fd.mvar->records)
            if (r.tag == tag(name))
                d = tt::varstore::ItemVariationStore::item_delta(fd.mvar->store, r.outer, r.inner, fd.normalized_coords);
        return d;
    };
    const auto add = [&](std::int16_t& field, std::string_view name) {
        field = static_cast<std::int16_t>(field + delta(name));
    };
    add(v.Ascender, "vasc");
    add(v.Descender, "vdsc");
    add(v.Line_Gap, "vlgp");
    add(v.caret_Slope_Rise, "vcrs");
    add(v.caret_Slope_Run, "vcrn");
    add(v.caret_Offset, "vcof");
}

// A string with an embedded NUL is dropped whole, because anything reading it as a C string would
// see it cut short.
std::optional<std::string> without_nul(const std::optional<std::string>& s) {
    if (!s || s->find('\0') != std::string::npos) return std::nullopt;
    return s;
}

void fill_postscript_info(FT_FaceRec& rec, const font::Font& f) {
    // The font's own Type 1 information comes first, then that of its CFF table; with neither, the
    // record's fields are left untouched.
    const font::Type1FontInfo* info = f.type1_font_info ? &*f.type1_font_info
                                      : f.font_data && f.font_data->cff ? &f.font_data->cff->font_info
                                                                        : nullptr;
    if (info)
        rec.ps_font_info = {without_nul(info->version), without_nul(info->notice), without_nul(info->full_name),
                            without_nul(info->family_name), without_nul(info->weight)};
    if (f.type1_programs && f.type1_programs->multiple_master)
        for (const auto& axis : f.type1_programs->multiple_master->axes)
            if (axis.name.find('\0') == std::string::npos) rec.mm_axis_names.push_back(axis.name);
    // The face's own CID identification takes precedence over the one in the CFF table.
    if (f.cid_identification) {
        rec.cid_registry = without_nul(f.cid_identification->registry);
        rec.cid_ordering = without_nul(f.cid_identification->ordering);
        rec.cid_supplement = f.cid_identification->supplement;
    } else if (f.font_data && f.font_data->cff && f.font_data->cff->cid_info) {
        const auto& cid = *f.font_data->cff->cid_info;
        rec.cid_registry = without_nul(cid.registry);
        rec.cid_ordering = without_nul(cid.ordering);
        rec.cid_supplement = cid.supplement;
    }
}

// Faces with a CFF table keep the library's CFF setting; 0 leaves the font's own.
void store_cff_setting(const font::Font& f, const FT_Library& library) {
    if (!f.font_data || !f.font_data->cff || library.cff_setting == 0) return;
    // get() hands over a copy of the state, so the change takes effect only through set(), and the
    // other fields are written back as they were.
    tables::SizeState s = f.font_data->working.get();
    s.cff_setting = library.cff_setting;
    f.font_data->working.set(s);
}

}  // namespace

// Brings a record in line with its font after the coordinates were set. An error becomes its
// FreeType code and a result of 0 needs no work. Otherwise the record is either rebuilt and
// replaced, in which case pointers to the old one are no longer valid, or refreshed in place.
std::int32_t finish_variation_coordinate_update(FT_Face& record, const Result<std::uint8_t>& result) {
    if (!result) return convert::error_to_ft(result.error());
    if (*result == 0) return 0;
    FT_FaceRec& rec = *record;
    const font::Font& f = rec.face->font;
    const font::FaceInfo info = f.face_info();
    if (*result == 2 || (info.face_flags & 0x8) == 0 || rec.face_index < 0 ||
        rec.face_index != (info.face_index & 0x7FFFFFFF)) {
        // face_to_ffi takes nothing but `settings` from the library, so a temporary one carrying
        // the record's own settings is enough for the rebuild.
        FT_Library library;
        library.settings = rec.library_settings;
        auto copy = std::make_shared<api::Face>(f);
        FT_Face fresh = face_to_ffi(std::move(copy), rec.loads_refused, library);
        // face_to_ffi does not set these five members, so they are carried over by hand; one left
        // out would fall back to its default after a change of coordinates.
        fresh->transform = rec.transform;
        fresh->delta = rec.delta;
        fresh->shared_bytes = rec.shared_bytes;
        fresh->otvalid_present = rec.otvalid_present;
        fresh->gxvalid_present = rec.gxvalid_present;
        // Destroys the old record. `rec` refers to it and `f` was reached through it, so neither
        // may be used after this.
        record = std::move(fresh);
        return 0;
    }
    // The table record was copied: refresh what depends on the coordinates in place.
    const tables::FontData& fd = *f.font_data;
    if (info.family_name.empty()) rec.family_name.reset(); else rec.family_name = info.family_name;
    if (info.style_name.empty()) rec.style_name.reset(); else rec.style_name = info.style_name;
    const auto table = [&](std::string_view name) { return f.sfnt_table_bytes(tag(name)); };
    if (rec.vertical) {
        // Parsed again from the table rather than adjusted, because the deltas add to the default
        // values and the old header already holds those of the previous coordinates.
        rec.vertical = parse_tt_vertheader(table("vhea"));
        if (rec.vertical && fd.mvar) apply_mvar_to_vertical(*rec.vertical, fd);
    }
    if (rec.colr_v1) {
        rec.colr_v1 = parse_colr_v1_table(table("COLR"), static_cast<std::uint16_t>(std::min<std::size_t>(fd.normalized_coords.size(), 0xFFFF)));
    }
    // Takes this one bit from the fresh information and leaves the rest of the record's flags
    // alone.
    rec.face_flags = (rec.face_flags & ~std::int64_t{0x8000}) | (info.face_flags & 0x8000);
    rec.postscript_name = fd.name.postscript_name;
    sync_active_size_state(rec);
    return 0;
}

// Builds the published record from an engine face: general fields, parsed tables for sfnt faces,
// fixed sizes, charmaps, names and the first size. It takes over the shared pointer. Members tied
// to the source bytes or the library's modules are left for the callers to fill in.
FT_Face face_to_ffi(SharedFace face, bool loads_refused, const FT_Library& library,
                    std::optional<autohint::globals::LazyStyleMap> glyph_styles) {
    auto rec = std::make_unique<FT_FaceRec>();
    const font::Font& f = face->font;
    const font::FaceInfo info = f.face_info();
    rec->num_faces = info.num_faces;
    rec->face_index = info.face_index & 0x7FFFFFFF;
    rec->face_flags = f.face_flags();
    rec->style_flags = info.style_flags;
    rec->num_glyphs = info.num_glyphs;
    rec->bbox = {info.bbox[0], info.bbox[1], info.bbox[2], info.bbox[3]};
    rec->units_per_EM = info.units_per_em;
    rec->postscript_name = info.postscript_name;
    fill_postscript_info(*rec, f);
    if (f.kind.tag == font::FaceKindTag::Sfnt && f.font_data) {
        const auto table = [&](std::string_view name) { return f.sfnt_table_bytes(tag(name)); };
        rec->os2 = f.font_data->os2;
        rec->header = parse_tt_header(table("head"));
        rec->horizontal = parse_tt_metrics_header(table("hhea"));
        rec->vertical = parse_tt_vertheader(table("vhea"));
        if (rec->vertical && f.font_data->mvar) apply_mvar_to_vertical(*rec->vertical, *f.font_data);
        // Asks for 32 bytes only, the length parse_tt_postscript needs.
        rec->postscript = parse_tt_postscript(f.sfnt_table_bytes(tag("post"), 32));  // the header
        rec->pclt = parse_tt_pclt(table("PCLT"));
        // Tested for emptiness here because parse_tt_maxprofile returns a profile even for no
        // data.
        if (const auto maxp = table("maxp"); !maxp.empty()) rec->max_profile = parse_tt_maxprofile(maxp);
        const auto axes = f.font_data->fvar ? f.font_data->fvar->axes.size() : 0;
        rec->cpal = parse_cpal(table("CPAL"));
        rec->colr_v0 = parse_colr_v0(table("COLR"));
        rec->colr_v1 = parse_colr_v1_table(table("COLR"), static_cast<std::uint16_t>(std::min<std::size_t>(axes, 0xFFFF)));
    }
    rec->available_sizes = available_sizes(f);
    rec->num_fixed_sizes = static_cast<std::int32_t>(std::min<std::size_t>(rec->available_sizes.size(), 0x7FFFFFFF));
    std::vector<FT_CharMapRec> records;
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    const bool bitmap = is_bitmap_kind(f.kind.tag);
    // Each record and its pair are pushed together, since assign() matches them by position.
    // Bitmap faces have no cmap subtable format and store -1.
    for (const auto& e : f.charmaps()) {
        records.push_back({nullptr, charmap_encoding_tag(f.kind.tag, e.platform_id, e.encoding_id), e.platform_id, e.encoding_id});
        pairs.emplace_back(bitmap ? -1 : std::int64_t{e.format}, e.language);
    }
    rec->charmaps.assign(std::move(records), pairs);
    // An index outside the records becomes -1, which stands for no selected charmap.
    rec->charmap = f.default_charmap >= 0 && static_cast<std::size_t>(f.default_charmap) < rec->charmaps.records().size()
                       ? f.default_charmap
                       : -1;
    // The map is built when first needed. The closure holds its own pointer to the font data, so
    // it does not depend on the record staying alive.
    rec->glyph_styles = glyph_styles ? std::move(*glyph_styles)
                                     : autohint::globals::LazyStyleMap([data = f.font_data] { return glyph_style_map(data.get()); });
    // An sfnt face with an empty name gets no name at all, while other kinds keep the empty
    // string.
    if (f.kind.tag != font::FaceKindTag::Sfnt || !info.family_name.empty()) rec->family_name = info.family_name;
    if (f.kind.tag != font::FaceKindTag::Sfnt || !info.style_name.empty()) rec->style_name = info.style_name;
    rec->size_metrics = f.active_size;
    rec->loads_refused = loads_refused;
    rec->library_settings = library.settings;
    rec->sizes = std::make_shared<SizeList>();
    // A face that refuses loads starts with an empty size list and no active size, so no handle is
    // registered for it below.
    if (!loads_refused) {
        rec->sizes->sizes.push_back(SizeRecord{.snapshot = active_size_state(f)});
        rec->sizes->active = rec->sizes->sizes.back().handle();
        rec->size = *rec->sizes->active;
    }
    // `f` stays valid, as moving the pointer does not move the face. Registration has to follow
    // this line because it stores a reference to `rec->face`.
    rec->face = std::move(face);
    for (const SizeRecord& s : rec->sizes->sizes) register_size_handle(s.handle(), rec->face, rec->sizes);
    return rec;
}

// Opens a face from memory and publishes it with no size set. Null bytes are treated as empty
// data. On failure the result holds both a FreeType code and the engine's error.
std::expected<FT_Face, OpenFailure> FT_New_Memory_Face_Owned(const FT_Library& library,
                                                             FileBytes::Shared bytes, std::int32_t face_index,
                                                             double size) {
    const bool otvalid = library.has_module("otvalid"), gxvalid = library.has_module("gxvalid");
    if (!bytes) bytes = FileBytes::none();
    const std::uint64_t data_size = bytes->size();
    if (const auto directory = font::Font::sfnt_directory(*bytes, static_cast<std::uint32_t>(face_index) & 0xFFFF)) {
        // Checked before the font is opened, so a file cut off inside one of these tables fails
        // with code 2 whatever the parser would have said. The sum is done in 64 bits, so offset
        // plus length cannot wrap.
        for (const std::string_view name : {"head", "cmap", "hhea", "hmtx", "vhea"}) {
            const tt::TableRecord* r = tt::find_table(directory->records, tag(name));
            if (r && std::uint64_t{r->offset} + r->length > data_size)
                return std::unexpected(OpenFailure{2, FontError::invalid_table("table past the end of the data")});
        }
    }
    auto opened = font::Font::memory_face(bytes, static_cast<std::uint32_t>(face_index) & 0x7FFFFFFF,
                                          static_cast<float>(size));
    if (!opened) {
        const FontError& e = opened.error();
        // This case is recognised by the start of the error text, so rewording that message in the
        // parser would change the code returned here.
        if (e.kind == FontErrorKind::InvalidTrueTypeFont && e.message.starts_with("unknown sfVersion"))
            return std::unexpected(OpenFailure{data_size < 17 ? 85 : 3, e});
        return std::unexpected(OpenFailure{convert::error_to_ft(e), e});
    }
    auto face = std::make_shared<api::Face>(std::move(*opened));
    store_cff_setting(face->font, library);
    // Must precede face_to_ffi, which copies the font's current size state into the first size
    // record.
    face->font.reset_size_to_undefined();
    face->clear_derived_fonts();
    FT_Face rec = face_to_ffi(std::move(face), false, library);
    // Moved only here, because the checks and the open above still needed the bytes.
    rec->shared_bytes = std::move(bytes);
    rec->otvalid_present = otvalid;
    rec->gxvalid_present = gxvalid;
    return rec;
}

// Makes a new face from one already open on the same bytes, sparing a second parse. Nothing is
// returned when the source does not qualify, which is not an error: the caller can still open the
// bytes in the usual way.
std::optional<FT_Face> FT_New_Memory_Face_From_Source(const FT_Library& library, const FT_FaceRec& source,
                                                      FileBytes::Shared bytes, std::int32_t face_index) {
    if (!source.face || !source.face->font.font_data || !bytes) return std::nullopt;
    const font::Font& src = source.face->font;
    const tables::FontData& fd = *src.font_data;
    const bool same_bytes = FileBytes::same_bytes(source.shared_bytes, bytes);
    // Limits sharing to plain sfnt faces with the same index, equal bytes, interpreter version 40
    // on both sides, and neither CFF data nor variations, so the source holds no coordinates or
    // CFF settings that the copy would inherit.
    const bool shareable = library.interpreter_version == 40 && fd.working.get().marker == 40 && (face_index & 0x7FFFFFFF) == source.face_index &&
                           same_bytes && src.kind.tag == font::FaceKindTag::Sfnt && !fd.fvar && !fd.cff && !fd.cff2 &&
                           !fd.non_default_coords && !fd.has_variation_coords();
    if (!shareable) return std::nullopt;
    font::Font copy = src;
    // The copied font still points at the source's data; the clone gives it its own, so changes to
    // one face do not reach the other.
    copy.font_data = fd.clone_for_independent_face();
    // Chosen afresh from the cmap, so a charmap selected on the source does not carry over.
    copy.default_charmap = -1;
    if (const auto i = font::default_unicode_charmap_index(copy.font_data->cmap.encodings)) copy.default_charmap = static_cast<std::int32_t>(*i);
    // Rebuilt on the cloned data, as the copied globals belong to the source's. The bytecode cache
    // is emptied next for the same reason.
    copy.hinter_globals = autohint::globals::FaceGlobals::new_(copy.font_data, src.hinter_globals.italic);
    copy.bytecode_cache = font::BytecodeContextCache{};
    store_cff_setting(copy, library);
    copy.reset_size_to_undefined();
    // The map looks up every code point of every style: the copy reads the same cmap, so it
    // takes the source's.
    FT_Face rec = face_to_ffi(std::make_shared<api::Face>(std::move(copy)), false, library, source.glyph_styles);
    rec->shared_bytes = source.shared_bytes;
    rec->otvalid_present = source.otvalid_present;
    rec->gxvalid_present = source.gxvalid_present;
    return rec;
}

// Saves the font's live size state into the active size record. To be called after the font's size
// or coordinates change, or the record and the handle's published metrics would go stale.
void sync_active_size_state(FT_FaceRec& face) {
    SizeSnapshot snapshot = active_size_state(face.face->font);
    // Stays 0 when there is no active size or its handle is no longer in the list.
    face.size = 0;
    if (face.sizes && face.sizes->active) {
        for (SizeRecord& s : face.sizes->sizes) {
            if (s.handle() != *face.sizes->active) continue;
            // The snapshot is moved, not copied, which works because the loop ends at the first
            // match.
            s.snapshot = std::move(snapshot);
            face.size = s.handle();
            break;
        }
    }
    face.size_metrics = face.face->font.active_size;
}

}  // namespace glyphmill::ffi::handles
