// Opening an outline font: errors, roundings, the layout cache, the per-thread source-face
// cache and the loading steps.

#include "font/imagingft.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ffi/convert.hpp"
#include "font/mod.hpp"
#include "per_thread.hpp"
#include "random_seed.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::font::imagingft {

namespace handles = glyphmill::ffi::handles;
using error::VekError;
using error::VekErrorKind;
using raster::traits::primitive::saturate_cast;

namespace {

// This thread's one cached source face, and the index it was opened with.
struct SourceFaceCache {
    // Empty until a face is stored, so readers test it before using the entry.
    handles::FT_Face face;
    // Kept in 64 bits as the caller asked for it, so it can be compared directly with a later
    // request.
    std::int64_t index = 0;
};
constinit per_thread::PerThread<SourceFaceCache> g_source_faces;
// Counts full parses that succeeded on this thread; faces made from a source face do not add to
// it.
thread_local std::uint64_t parsed_faces = 0;

// The hasher keys of this thread: a random start, then consecutive values.
std::uint64_t next_hasher_key() {
    // Seeded on the thread's first call; later calls just count up, so the maps of one cache get
    // different keys.
    thread_local std::uint64_t counter = random_seed();
    return counter++;
}

// The size as the size message prints it: whole numbers without a fraction, others in the
// shortest form that reads back to the same value.
std::string size_text(float size) {
    // NaN and the infinities are spelled here, so to_chars below gets finite values.
    if (std::isnan(size)) return "NaN";
    if (std::isinf(size)) return size < 0 ? "-inf" : "inf";
    char buf[64];
    // The result code is not tested because a finite float in shortest fixed form fits: the
    // largest has 39 digits, and the smallest need fewer than 64 characters.
    const auto r = std::to_chars(buf, buf + sizeof buf, size, std::chars_format::fixed);
    return {buf, r.ptr};
}

// Builds a new value for each load, since load_truetype_with_index moves it into the font it
// returns.
handles::FT_Library default_library() {
    handles::FT_Library lib;
    lib.module_names = {"autofitter", "truetype", "type1",  "cff",      "t1cid", "pfr",  "type42",
                        "winfonts",   "pcf",      "bdf",    "psaux",    "psnames", "pshinter", "sfnt",
                        "smooth",     "raster1",  "sdf",    "bsdf",     "ot-svg"};
    lib.interpreter_version = 40;
    lib.cff_setting = 123456789;
    return lib;
}

// Packs four bytes with the first one highest, so "symb" becomes 0x73796D62. The text must have at
// least four bytes, which the loading step checks. Going through uint8_t keeps a byte above 0x7F
// from spreading its sign into the others.
std::uint32_t tag4(std::string_view s) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[3]));
}

// The charmap an encoding tag selects: its index, none to leave the face's charmap, or a
// FreeType code.
std::expected<std::optional<std::int32_t>, std::int32_t> charmap_for_encoding(const handles::FT_FaceRec& rec,
                                                                             std::string_view encoding) {
    static constexpr std::string_view NAMED[] = {"symb", "ADOB", "ADBE", "ADBC", "armn", "sjis",
                                                 "gb  ", "big5", "wans", "joha", "lat1", "lat2"};
    const glyphmill::font::Font& font = rec.face->font;
    if (encoding == "unic") {
        if (font.kind.tag == glyphmill::font::FaceKindTag::Type1) return 0;
        if (!font.font_data) return std::unexpected(38);
        const auto& enc = font.font_data->cmap.encodings;
        // Searches from the end, so the last matching table wins. The condition tests i before
        // lowering it, so the unsigned index stops at 0 without wrapping. This first pass looks
        // for tables that reach beyond 16-bit code points.
        for (std::size_t i = enc.size(); i-- > 0;) {
            const auto& e = enc[i];
            if ((e.platform_id == 3 && e.encoding_id == 10) || (e.platform_id == 0 && e.encoding_id == 4) ||
                (e.platform_id == 0 && e.encoding_id == 6 && e.format == 13))
                return static_cast<std::int32_t>(i);
        }
        // With no such table, the second pass takes the last one of a wider group, which includes
        // platform 3 with encoding 1.
        for (std::size_t i = enc.size(); i-- > 0;) {
            const auto& e = enc[i];
            if ((e.platform_id == 3 && (e.encoding_id == 1 || e.encoding_id == 10)) || e.platform_id == 0 ||
                e.platform_id == 2)
                return static_cast<std::int32_t>(i);
        }
        return std::unexpected(38);
    }
    // An unknown tag is not an error and leaves the charmap as it is; a known tag that the face
    // lacks fails at the end.
    if (std::find(std::begin(NAMED), std::end(NAMED), encoding) == std::end(NAMED)) return std::nullopt;
    const std::uint32_t wanted = tag4(encoding);
    const auto& records = rec.charmaps.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i]->encoding == wanted) return static_cast<std::int32_t>(i);
    }
    return std::unexpected(6);
}

Result<handles::FT_Face> open_owned(const handles::FT_Library& lib, const SharedBytes& bytes, std::int64_t index,
                                    float size) {
    // The handle interface takes a 32-bit index; a larger one names no face.
    if (index > INT32_MAX) return std::unexpected(ft_error_to_vek(INVALID_ARGUMENT));
    // The full parse, which loading falls back on when no face can be made from an existing one.
    auto opened = handles::FT_New_Memory_Face_Owned(lib, bytes, static_cast<std::int32_t>(index), size);
    if (!opened) return std::unexpected(ft_error_to_vek(opened.error().code));
    ++parsed_faces;
    return std::move(*opened);
}

}  // namespace

// ---- Roundings ----

std::int32_t round_away(double d) noexcept { return saturate_cast<std::int32_t>(std::round(d)); }

// Rounds toward positive infinity: 2.1 gives 3 and -2.9 gives -2.
std::int32_t ceil_i32(double d) noexcept { return saturate_cast<std::int32_t>(std::ceil(d)); }

// ---- Errors ----

VekError ft_error_to_vek(std::int32_t code) {
    const auto message = glyphmill::ffi::convert::ft_error_message(code);
    // The kind is OsError for all codes; a code without a text gets the fixed one.
    return {VekErrorKind::OsError, message ? std::string(*message) : std::string("unknown freetype error")};
}

// The span does not own its data, so the caller must keep the bytes alive while using it.
Result<std::span<const std::uint8_t>> complete_bytes(const SharedBytes& bytes) {
    auto whole = bytes->complete();
    if (!whole) return std::unexpected(ft_error_to_vek(glyphmill::ffi::convert::error_to_ft(std::move(whole.error()))));
    return *whole;
}

Status check_text_length(std::string_view text) {
    // Characters are no more numerous than bytes, so such a text has at most 31 of them and
    // counting is skipped. This relies on MAX_TEXT_CHARS being at least 31.
    if (text.size() < 32) return {};
    std::size_t chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9
    // count as one character.
    for (const char c : text) chars += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
    if (chars > MAX_TEXT_CHARS) return std::unexpected(error::value_error("too many characters in string"));
    return {};
}

// ---- Layout cache ----

std::size_t SeededHash::operator()(std::uint64_t key) const noexcept {
    // Mixes the seed in, then applies the splitmix64 finishing steps. Each step can be undone, so
    // different keys keep different 64-bit results under one seed.
    std::uint64_t z = key ^ seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

BasicLayoutCache::BasicLayoutCache()
    : chars_(0, SeededHash{next_hasher_key()}),
      advances_(0, SeededHash{next_hasher_key()}),
      kerning_(0, SeededHash{next_hasher_key()}) {}

namespace {
// The first value takes the high half: (3, 5) becomes 0x0000000300000005. Order matters, so the
// kerning of a pair and of its reverse are separate entries.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }
std::optional<std::int32_t> find(const BasicLayoutCache::Map& map, std::uint64_t key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}
void store(BasicLayoutCache::Map& map, std::uint64_t key, std::int32_t value) {
    if (glyphmill::FileBytes::reads_interrupted()) return;  // a value made from bytes a signal kept from being read
    // A full map refuses new keys but still updates the ones it has; nothing is evicted, so values
    // seen later are simply not kept.
    if (map.size() >= LAYOUT_CACHE_ENTRIES && !map.contains(key)) return;
    map.insert_or_assign(key, value);
}
}  // namespace

std::optional<std::uint32_t> BasicLayoutCache::char_index(std::uint32_t code) const {
    const auto v = find(chars_, code);
    if (!v) return std::nullopt;
    // Undoes the cast to signed in store_char_index, so an index above the signed range comes back
    // unchanged.
    return static_cast<std::uint32_t>(*v);
}
std::optional<std::int32_t> BasicLayoutCache::advance(std::uint32_t glyph, std::uint32_t flags) const {
    // The load flags are part of the key, so one glyph can have a different advance under
    // different flags.
    return find(advances_, pair_key(glyph, flags));
}
std::optional<std::int32_t> BasicLayoutCache::kerning(std::uint32_t left, std::uint32_t right) const {
    return find(kerning_, pair_key(left, right));
}
void BasicLayoutCache::store_char_index(std::uint32_t code, std::uint32_t glyph) {
    store(chars_, code, static_cast<std::int32_t>(glyph));
}
void BasicLayoutCache::store_advance(std::uint32_t glyph, std::uint32_t flags, std::int32_t advance) {
    store(advances_, pair_key(glyph, flags), advance);
}
void BasicLayoutCache::store_kerning(std::uint32_t left, std::uint32_t right, std::int32_t kerning) {
    store(kerning_, pair_key(left, right), kerning);
}
void BasicLayoutCache::clear_variable_metrics() {
    // The character map is kept; just the advances and kerning are dropped.
    advances_.clear();
    kerning_.clear();
}

// ---- Loading ----

Result<FreeTypeFont> load_truetype_with_index(SharedBytes font_bytes, std::int64_t index,
                                              std::optional<std::string> encoding,
                                              std::optional<std::string> layout_engine, const FreeTypeFont* source,
                                              float size) {
    // Written as a negated comparison so that NaN is refused too. Infinity passes and is limited
    // when the size is converted.
    if (!(size > 0.0F)) {
        return std::unexpected(error::value_error("font size must be greater than 0, not " + size_text(size)));
    }
    handles::FT_Library library = default_library();
    // The checks run in the order size, index, bytes, which decides the error reported when
    // several are wrong.
    if (index < 0) return std::unexpected(ft_error_to_vek(INVALID_ARGUMENT));
    if (!font_bytes || font_bytes->size() == 0) return std::unexpected(ft_error_to_vek(CANNOT_OPEN_RESOURCE));

    const bool cacheable = font_bytes->size() <= CACHE_BYTE_LIMIT;
    // The index is cut to 32 bits for the attempts from a source face, while open_owned gets the
    // full value and refuses one that is too large.
    const auto index32 = static_cast<std::int32_t>(std::min<std::int64_t>(index, INT32_MAX));
    handles::FT_Face face;
    // With a source font, the thread's cache is neither read nor replaced.
    if (source != nullptr) {
        if (source->face) {
            // A failure here is not reported; face stays empty and the full open below takes over.
            if (auto shared = handles::FT_New_Memory_Face_From_Source(library, *source->face, font_bytes, index32))
                face = std::move(*shared);
        }
        if (!face) face = ZV_TRY(open_owned(library, font_bytes, index, size));
    } else {
        const SourceFaceCache* cached = g_source_faces.find();
        // The entry must have been opened with the same index. The new bytes are passed along with
        // it, and if no face results the file is parsed afresh.
        if (cacheable && cached != nullptr && cached->face && cached->index == index) {
            if (auto shared = handles::FT_New_Memory_Face_From_Source(library, *cached->face, font_bytes, index32))
                face = std::move(*shared);
        }
        if (!face) {
            handles::FT_Face owned = ZV_TRY(open_owned(library, font_bytes, index, size));
            std::optional<handles::FT_Face> clone;
            // A file the open left partly unread never equals later bytes (an unread byte could be
            // anything), so a face cached from it would only cost its clone.
            if (cacheable && font_bytes->is_complete())
                clone = handles::FT_New_Memory_Face_From_Source(library, *owned, font_bytes, index32);
            SourceFaceCache* slot = clone ? g_source_faces.get_or_null() : nullptr;  // kept where there is room
            if (clone && slot != nullptr) {
                // The caller gets the clone and the cache keeps the parsed face, so the charmap
                // and size set below are applied to the clone. The new entry replaces the thread's
                // previous one.
                face = std::move(*clone);
                *slot = SourceFaceCache{std::move(owned), index};
            } else {
                // Without a clone or a slot, the caller gets the parsed face itself and the cache
                // stays as it was.
                face = std::move(owned);
            }
        }
    }

    glyphmill::api::Face& engine = *face->face;
    // A tag of another length is ignored here without an error, though it is still stored in the
    // font.
    if (encoding && encoding->size() == 4) {
        const auto chosen = charmap_for_encoding(*face, *encoding);
        if (!chosen) return std::unexpected(ft_error_to_vek(chosen.error()));
        if (*chosen) {
            const std::int32_t i = **chosen;
            engine.font.default_charmap = i;
            // Derived fonts made under the previous charmap are dropped, since the default has
            // just changed.
            engine.clear_derived_fonts();
            const auto count = face->charmaps.records().size();
            // The index may come from the font's own encoding list, which can be longer than the
            // handle's records; -1 then marks that no record is selected.
            face->charmap = static_cast<std::size_t>(i) < count ? i : -1;
        }
    }

    if (!handles::active_size_valid(*face)) return std::unexpected(ft_error_to_vek(36));
    // 26.6 points; an infinite size saturates instead of overflowing.
    const auto char_size = saturate_cast<std::int64_t>(static_cast<double>(size) * 64.0);
    // Both dimensions get the same value: a size of 12.5 gives 12.5 * 64 = 800.
    const glyphmill::font::SizeRequest request{char_size, char_size, 0, 0, glyphmill::font::SizeRequestType::Nominal};
    const auto status = engine.font.request_size(request);
    if (status != glyphmill::font::SizeRequestStatus::Applied) {
        return std::unexpected(ft_error_to_vek(glyphmill::font::size_request_status_code(status)));
    }
    engine.clear_derived_fonts();
    // Must run before the size metrics are copied into the font below, so that they describe the
    // size just applied.
    handles::sync_active_size_state(*face);

    FreeTypeFont font;
    font.library = std::move(library);
    // The names and metrics are copied while face still holds the handle; it is moved into the
    // font right after.
    font.family_name = face->family_name;
    font.style_name = face->style_name;
    font.size_metrics = face->size_metrics;
    font.face = std::move(face);
    font.encoding = std::move(encoding);
    font.layout_engine = std::move(layout_engine);
    font.font_bytes = font_bytes;
    font.index = index;
    font.source_index = index;
    font.size = size;
    font.variation_metadata = cached_source_variation_metadata(font_bytes, index);

    if ((font.face->face_flags & FT_FACE_FLAG_MULTIPLE_MASTERS) != 0 &&
        glyphmill::font::Font::font_format(font.face->face->font) != "Type 1") {
        (void)ensure_variation_metadata(font);
    }
    return font;
}

Result<FreeTypeFont> font_variant_with_options(const FreeTypeFont& font, FontVariantOptions options) {
    // Starts from the source font's bytes and replaces them just when the options bring new ones.
    SharedBytes bytes = font.font_bytes;
    if (options.font_bytes) bytes = glyphmill::FileBytes::of(std::move(*options.font_bytes));
    // Options left unset are taken from the source font, so asking for a new size alone keeps its
    // index, encoding and layout engine. Passing &font lets its face serve as the source and
    // leaves the thread's cache alone.
    return load_truetype_with_index(std::move(bytes), options.index.value_or(font.index),
                                    options.encoding ? std::move(options.encoding) : font.encoding,
                                    options.layout_engine ? std::move(options.layout_engine) : font.layout_engine,
                                    &font, options.size.value_or(font.size));
}

namespace detail {
std::uint64_t parsed_face_count() noexcept { return parsed_faces; }
std::optional<std::int64_t> cached_source_face_index() {
    const SourceFaceCache* cached = g_source_faces.find();
    // An entry that holds no face counts as nothing cached, so its default index 0 is not
    // reported.
    if (cached == nullptr || !cached->face) return std::nullopt;
    return cached->index;
}
const handles::FT_FaceRec* cached_source_face() {
    const SourceFaceCache* cached = g_source_faces.find();
    // The pointer is borrowed from this thread's entry, so do not keep it across a later load,
    // which may replace that face.
    return cached != nullptr ? cached->face.get() : nullptr;
}
}  // namespace detail

}  // namespace zarvel::font::imagingft
