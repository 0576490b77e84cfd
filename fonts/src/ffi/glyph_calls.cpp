/*
 * Maps characters to glyphs, reads kerning, and loads and renders glyphs into the records that
 * callers hold. A load checks the face, its active size and the glyph index, converts the flags,
 * runs the engine and only then writes the record, so a failed load leaves a reused record as it
 * was. The engine's slot moves into the record, because a later render continues from its pending
 * state and then refreshes just the bitmap fields. Loads and renders fail with FreeType error
 * numbers, while the character and kerning lookups answer 0 or a zero vector when they find
 * nothing.
 */
#include "glyph_calls.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <limits>
#include <string_view>
#include <utility>

#include "../fixed.hpp"
#include "convert.hpp"

namespace glyphmill::ffi::handles {
namespace {

using tt::cmap::SubtableKind;

// Looks a code up in one encoding's subtable and gives 0, the missing glyph, when it is not
// mapped. The encoding's index selects within the list of its own format, so it is checked against
// that list before use.
std::uint32_t cmap_lookup(const tt::cmap::CmapTable& cmap, const tt::cmap::CmapEncoding& e, std::uint32_t code) {
    switch (e.kind) {
        case SubtableKind::Format4: {
            // Format 4 covers 16-bit codes. A larger one is refused, not truncated, or 0x10041
            // would find the glyph of 0x41.
            if (code >= 0x10000 || e.index >= cmap.format4.size()) return 0;
            const auto& t = cmap.format4[e.index];
            // Without segments there is nothing to search, so the lookup ends before asking for
            // one.
            if (t.end_codes.empty()) return 0;
            return t.char_index_in_segment(t.segment_for(code), code).value_or(0);
        }
        case SubtableKind::Format6: {
            if (code >= 0x10000 || e.index >= cmap.format6.size()) return 0;
            const auto& t = cmap.format6[e.index];
            // The first test keeps the unsigned subtraction from wrapping. With first_code 32 and
            // three glyph ids, codes 32 to 34 are mapped.
            if (code < t.first_code || code - t.first_code >= t.glyph_ids.size()) return 0;
            return t.glyph_ids[code - t.first_code];
        }
        case SubtableKind::Format12:
        case SubtableKind::Format13: {
            const bool constant = e.kind == SubtableKind::Format13;
            if (constant ? e.index >= cmap.format13.size() : e.index >= cmap.format12.size()) return 0;
            // The cast gives both branches the same base type, so one reference serves either
            // format and nothing is copied.
            const tt::cmap::GroupSubtable& t = constant ? static_cast<const tt::cmap::GroupSubtable&>(cmap.format13[e.index])
                                                        : cmap.format12[e.index];
            const auto g = t.group_for(code);
            if (!g) return 0;
            // Format 12 counts up through a group and format 13 gives the whole group one glyph.
            // In a group that starts at code 65 with glyph 10, code 67 gives 12 or 10.
            return constant ? t.start_glyphs[*g] : t.start_glyphs[*g] + (code - t.start_codes[*g]);
        }
        // Format 14 describes variation sequences, so it has no glyph for a code alone.
        case SubtableKind::Format14: return 0;
    }
    return 0;
}

// The value of upper-case hex digits (at most 7), none when another character is among them.
constexpr std::optional<std::uint32_t> upper_hex(std::string_view s) {
    // Seven digits are 28 bits, so the value cannot overflow. An empty string would give 0, but
    // the callers pass four to six digits.
    std::uint32_t v = 0;
    for (const char c : s) {
        if (c >= '0' && c <= '9') {
            v = v * 16 + static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            v = v * 16 + static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return v;
}

struct NamedCode {
    std::string_view name;
    std::uint32_t code;
};

// Single letters are missing because type1_glyph_name_unicode handles them before it asks here.
// The table must stay below 128 rows: the row number is kept in a signed byte, and probing needs
// an empty slot to stop at.
constexpr NamedCode NAMES[] = {
    {"Delta", 916}, {"Omega", 937}, {"Tcommaaccent", 538}, {"ampersand", 38}, {"asciicircum", 94},
    {"asciitilde", 126}, {"asterisk", 42}, {"at", 64}, {"backslash", 92}, {"bar", 124}, {"braceleft", 123},
    {"braceright", 125}, {"bracketleft", 91}, {"bracketright", 93}, {"colon", 58}, {"comma", 44}, {"dollar", 36},
    {"eight", 56}, {"equal", 61}, {"exclam", 33}, {"five", 53}, {"four", 52}, {"fraction", 8725}, {"grave", 96},
    {"greater", 62}, {"hyphen", 45}, {"less", 60}, {"macron", 175}, {"mu", 956}, {"nine", 57},
    {"nonbreakingspace", 160}, {"numbersign", 35}, {"one", 49}, {"parenleft", 40}, {"parenright", 41},
    {"percent", 37}, {"period", 46}, {"periodcentered", 183}, {"plus", 43}, {"question", 63}, {"quotedbl", 34},
    {"quotesingle", 39}, {"semicolon", 59}, {"seven", 55}, {"six", 54}, {"slash", 47}, {"space", 32},
    {"tcommaaccent", 539}, {"three", 51}, {"two", 50}, {"underscore", 95}, {"zero", 48},
};

// The names above in a hash table (open addressing, 128 slots): a face asks once for each of
// its glyphs, and most of its names are not there, which one hash and a probe or two tell.
constexpr std::size_t NAME_SLOTS = 128;

// FNV-1a, usable at compile time, so the table is built and searched with the same function. The
// cast to unsigned char makes bytes from 0x80 up hash alike whether or not char is signed.
constexpr std::size_t name_hash(std::string_view s) {
    std::uint32_t h = 2166136261U;
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619U;
    return h % NAME_SLOTS;
}

// Built at compile time. A slot holds a row number of NAMES, and -1 marks it as empty.
constexpr auto NAME_TABLE = [] {
    std::array<std::int8_t, NAME_SLOTS> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < std::size(NAMES); ++i) {
        // On a collision the row goes to the next free slot, wrapping from 127 to 0. named_code
        // must step in the same way to find it again.
        std::size_t k = name_hash(NAMES[i].name);
        while (t[k] >= 0) k = (k + 1) % NAME_SLOTS;
        t[k] = static_cast<std::int8_t>(i);
    }
    return t;
}();

constexpr std::optional<std::uint32_t> named_code(std::string_view name) {
    // An empty slot ends the search, since an insertion would have used it. Other names can share
    // the run of slots, hence the full comparison.
    for (std::size_t k = name_hash(name); NAME_TABLE[k] >= 0; k = (k + 1) % NAME_SLOTS) {
        const NamedCode& e = NAMES[static_cast<std::size_t>(NAME_TABLE[k])];
        if (e.name == name) return e.code;
    }
    return std::nullopt;
}
// Stops the build if a name does not lead back to its own code, as when a name is entered twice
// with different codes.
static_assert(std::ranges::all_of(NAMES, [](const NamedCode& e) { return named_code(e.name) == e.code; }));

}  // namespace

// Applies the naming rules from the most specific to the table. The part from the first dot on is
// dropped, so "A.alt" counts as "A", and ".notdef" becomes empty and has no code.
std::optional<std::uint32_t> type1_glyph_name_unicode(std::string_view name) {
    name = name.substr(0, name.find('.'));
    // "uni" and four digits: "uni0041" gives 65. A name that fails the hex test goes on to the
    // rules below.
    if (name.size() == 7 && name.starts_with("uni")) {
        if (const auto v = upper_hex(name.substr(3))) return v;
    }
    // "u" and four to six digits: "u1F600" gives 0x1F600.
    if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') {
        if (const auto v = upper_hex(name.substr(1))) return v;
    }
    // A single letter is its own code. Digits are not accepted this way; they come by names such
    // as "one".
    if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return static_cast<std::uint32_t>(name[0]);
    }
    return named_code(name);
}

namespace {

// A glyph's name gives its code; the first glyph of a code is the one a character maps to.
const font::Type1Programs::CharCodes& type1_char_codes(const font::Type1Programs& programs) {
    // The list is built on the first lookup and kept with the programs, so later lookups only have
    // to search it.
    if (const auto* done = programs.char_codes->get()) return *done;
    const auto& glyphs = *programs.glyphs;
    // Glyphs past the first 65536 are left out, so the indices found here fit in 16 bits.
    const std::size_t n = std::min<std::size_t>(glyphs.size(), 0x10000);
    // Code and glyph as one key, so the sort compares integers and a code's first glyph leads.
    std::vector<std::uint64_t> keys;
    keys.reserve(n);
    for (std::size_t g = 0; g < n; ++g)
        if (const auto c = type1_glyph_name_unicode(glyphs[g].name)) keys.push_back(std::uint64_t{*c} << 32 | g);
    // Equal codes end up side by side with the lowest glyph in front. If glyphs 5 and 9 are named
    // "A" and "A.alt", both have code 65 and glyph 5 comes first.
    std::sort(keys.begin(), keys.end());
    font::Type1Programs::CharCodes codes;
    codes.reserve(keys.size());
    for (const std::uint64_t k : keys) {
        const auto code = static_cast<std::uint32_t>(k >> 32);
        // Keeps the first key of each code; the cast drops the code half and leaves the glyph. The
        // list stays ascending by code, which the binary search in FT_Get_Char_Index relies on.
        if (codes.empty() || codes.back().first != code) codes.emplace_back(code, static_cast<std::uint32_t>(k));
    }
    return programs.char_codes->set(std::move(codes));
}

}  // namespace

std::uint32_t FT_Get_Char_Index(const font::Font& face, std::uint32_t code) {
    // A Type 1 face has no cmap: its one synthesized charmap (index 0, or none chosen yet)
    // maps by glyph name.
    if (face.kind.tag == font::FaceKindTag::Type1 && face.default_charmap <= 0) {
        if (!face.type1_programs) return 0;
        const auto& codes = type1_char_codes(*face.type1_programs);
        const auto it = std::lower_bound(codes.begin(), codes.end(), code,
                                         [](const std::pair<std::uint32_t, std::uint32_t>& e, std::uint32_t c) { return e.first < c; });
        // The search may stop at the next higher code, so the code itself is compared before its
        // glyph is used.
        return it != codes.end() && it->first == code ? it->second : 0;
    }
    // For a face that maps through a cmap, a negative index means no charmap is selected, and no
    // character is found.
    if (!face.font_data || face.default_charmap < 0) return 0;
    const auto& cmap = face.font_data->cmap;
    if (static_cast<std::size_t>(face.default_charmap) >= cmap.encodings.size()) return 0;
    // Glyph numbers are 16 bits wide, but a format 12 sum can exceed that. The remainder keeps the
    // low 16 bits: 0x10005 becomes 5.
    const std::uint32_t glyph = cmap_lookup(cmap, cmap.encodings[static_cast<std::size_t>(face.default_charmap)], code) % 0x10000;
    // A cmap may name glyphs the font does not have; these count as missing.
    return glyph < face.font_data->maxp.num_glyphs ? glyph : 0;
}

// Rounds a 26.6 distance to whole pixels, after shrinking it by ppem/25 at sizes below 25. For 100
// at 10 ppem, (1000 + 12) / 25 is 40, which rounds to 64, one pixel; at 25 ppem or more 100 would
// round to 128.
std::int32_t kern_to_pixels(std::int32_t scaled, std::uint32_t ppem) {
    std::int64_t v = scaled;
    if (ppem < 25) {
        // Working on the magnitude rounds both signs alike, so -100 becomes -40. In 64 bits even
        // the lowest 32-bit value can be negated.
        const std::int64_t a = v < 0 ? -v : v;
        v = (v < 0 ? -1 : 1) * ((a * ppem + 12) / 25);
    }
    // Adding 32 and clearing the low six bits gives the nearest multiple of 64, with ties going
    // up: 32 gives 64 and -32 gives 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v + 32) & ~std::uint32_t{63});
}

// An override list replaces the font's own kerning entirely: a pair it lacks gives zero, without a
// look at the kern table. Both lists must be sorted by left and then right glyph for the binary
// searches.
FT_Vector FT_Get_Kerning(const FT_FaceRec& face, std::uint32_t left, std::uint32_t right) {
    if (face.kerning_override) {
        const auto& pairs = *face.kerning_override;
        const auto key = std::pair{left, right};
        const auto it = std::lower_bound(pairs.begin(), pairs.end(), key, [](const KerningOverride& p, const auto& k) {
            return std::pair{p.left, p.right} < k;
        });
        if (it == pairs.end() || it->left != left || it->right != right) return {};
        // Overrides scale with the metrics of the face record, whereas the kern table below uses
        // the active size of the engine's font.
        const font::SizeMetrics& m = face.size_metrics;
        return {kern_to_pixels(fixed::mul_fix(it->x, m.x_scale), m.x_ppem),
                kern_to_pixels(fixed::mul_fix(it->y, m.y_scale), m.y_ppem)};
    }
    // Kern pairs hold 16-bit glyphs. Without this test the casts below would turn glyph 0x10003
    // into 3 and return another pair's value.
    if (left > 0xFFFF || right > 0xFFFF || !face.face) return {};
    const font::Font& f = face.face->font;
    if (!f.font_data || !f.font_data->kern) return {};
    const auto& pairs = *f.font_data->kern;
    const auto key = std::pair{static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(right)};
    const auto it = std::lower_bound(pairs.begin(), pairs.end(), key, [](const tt::kern::KernPair& p, const auto& k) {
        return std::pair{p.left, p.right} < k;
    });
    if (it == pairs.end() || it->left != key.first || it->right != key.second) return {};
    // The pair value is applied horizontally only, so y stays 0.
    return {kern_to_pixels(fixed::mul_fix(it->value, f.active_size.x_scale), f.active_size.x_ppem), 0};
}

}  // namespace glyphmill::ffi::handles

namespace glyphmill::ffi::handles {
namespace {

// The index is the engine's mode and the value FreeType's. The first two are swapped: engine 0 is
// gray (2) and engine 1 is mono (1). Modes past the table become 7, BGRA.
std::uint32_t ft_pixel_mode(std::uint8_t engine) {
    static constexpr std::uint32_t MODES[] = {2, 1, 3, 4, 5, 6};
    return engine < std::size(MODES) ? MODES[engine] : 7;
}

// Engine formats past the table are published as SVG. The tests for 2 and 3 further down mean
// composite and bitmap in this engine numbering.
std::uint32_t ft_format(std::uint8_t engine) {
    static constexpr std::uint32_t FORMATS[] = {0, FT_GLYPH_FORMAT_OUTLINE, FT_GLYPH_FORMAT_COMPOSITE, FT_GLYPH_FORMAT_BITMAP};
    return engine < std::size(FORMATS) ? FORMATS[engine] : FT_GLYPH_FORMAT_SVG;
}

// What rendering changes of a published record. The record owns the pixels; the engine slot
// keeps the rest.
void publish_bitmap(FT_GlyphSlotRec& out, api::GlyphSlot& slot, std::uint32_t engine_flags) {
    out.format = ft_format(slot.format);
    if (slot.bitmap) {
        render::Bitmap& b = *slot.bitmap;
        // The pixels are moved, not copied. Afterwards the slot's bitmap still has its dimensions
        // but no pixels, so they must be read from the record.
        out.bitmap = {b.rows, b.width, b.pitch, std::move(b.buffer), b.num_grays, ft_pixel_mode(b.pixel_mode)};
        b.buffer.clear();
    } else {
        out.bitmap = {};
    }
    out.bitmap_left = slot.bitmap_left;
    out.bitmap_top = slot.bitmap_top;
    out.load_flags = engine_flags;
    // The two flags differ: has_bitmap asks for the bitmap format and a bitmap that is present,
    // while rendered passes on the engine's own flag.
    out.has_bitmap = slot.format == 3 && slot.bitmap.has_value() ? 1 : 0;
    out.rendered = slot.has_bitmap;
}

}  // namespace

// The active size is kept as a handle number, so it is valid only while a listed size still has
// that handle. A handle of 0 means none is active.
bool active_size_valid(const FT_FaceRec& face) {
    if (!face.sizes || !face.sizes->active || *face.sizes->active == 0) return false;
    const std::uint64_t active = *face.sizes->active;
    return std::any_of(face.sizes->sizes.begin(), face.sizes->sizes.end(),
                       [&](const SizeRecord& r) { return r.handle() == active; });
}

namespace {

// Every field of `out` from the engine slot.
void publish_slot(FT_GlyphSlotRec& out, const FT_FaceRec& face, api::GlyphSlot&& engine, std::uint32_t engine_flags,
                  SlotParts parts) {
    // The move comes first and the fields are read through the record's own slot, because the
    // argument is emptied by it.
    out.engine_slot = std::move(engine);
    api::GlyphSlot& slot = out.engine_slot;
    out.glyph_index = slot.glyph_index;
    std::copy(slot.metrics.begin(), slot.metrics.end(), out.metrics.begin());
    std::copy(slot.advance.begin(), slot.advance.end(), out.advance.begin());
    out.cbox = {};
    out.bbox = {};
    // Composite glyphs keep the zero boxes set above.
    if (slot.format != 2) {
        std::copy(slot.cbox.begin(), slot.cbox.end(), out.cbox.begin());
        std::copy(slot.bbox.begin(), slot.bbox.end(), out.bbox.begin());
    }
    publish_bitmap(out, slot, engine_flags);
    // A reused record may hold the outline of its last glyph, so it is cleared even when no new
    // one follows.
    out.outline.reset();
    if (slot.outline && parts.outline) {
        const font::LoadedOutline& o = *slot.outline;
        FT_Outline_Published p;
        p.points.reserve(o.points.size());
        for (const auto& pt : o.points) p.points.push_back({pt.x, pt.y});
        // Without engine tags, each point's on_curve value serves as its tag, which gives one tag
        // per point.
        if (!o.tags.empty()) {
            p.tags = o.tags;
        } else {
            p.tags.reserve(o.points.size());
            for (const auto& pt : o.points) p.tags.push_back(pt.on_curve);
        }
        p.contours.assign(o.contours.begin(), o.contours.end());
        p.flags = static_cast<std::int32_t>(o.flags);
        out.outline = std::move(p);
    }
    // Clamped before narrowing, so a huge count cannot wrap to a small one.
    out.num_subglyphs = static_cast<std::uint32_t>(
        std::min<std::size_t>(slot.subglyphs.size(), std::numeric_limits<std::uint32_t>::max()));
    out.svg = std::move(slot.svg);
    out.library_settings = face.library_settings;
    out.font.reset();
    if (!face.face) {
        out.derived_fonts.reset();
        return;
    }
    // The record gets its own copy of the font object as it is at this load, made only when the
    // caller asks for that part.
    if (parts.font) out.font = std::make_shared<const font::Font>(face.face->font);
    // A record loaded again from the same face keeps its reference.
    if (out.derived_fonts != face.face->derived_fonts) out.derived_fonts = face.face->derived_fonts;
}

}  // namespace

// Publishes a slot the caller already has, without the checks of a load. The flags are in the
// engine's numbering, not FreeType's.
FT_GlyphSlot slot_to_ffi(const FT_FaceRec& face, api::GlyphSlot&& engine, std::uint32_t engine_flags, SlotParts parts) {
    auto out = std::make_unique<FT_GlyphSlotRec>();
    publish_slot(*out, face, std::move(engine), engine_flags, parts);
    return out;
}

// Allocates a record for each call; load_glyph_into does the work and can fill an existing record
// instead.
std::expected<FT_GlyphSlot, std::int32_t> FT_Load_Glyph(FT_FaceRec& face, std::uint32_t glyph_index,
                                                        std::int32_t freetype_flags, SlotParts parts) {
    auto out = std::make_unique<FT_GlyphSlotRec>();
    if (auto done = load_glyph_into(*out, face, glyph_index, freetype_flags, parts); !done)
        return std::unexpected(done.error());
    return out;
}

std::expected<void, std::int32_t> load_glyph_into(FT_GlyphSlotRec& out, FT_FaceRec& face, std::uint32_t glyph_index,
                                                  std::int32_t freetype_flags, SlotParts parts) {
    // A face that refuses loads or has no engine face reports 36, the same code as a missing
    // active size.
    if (face.loads_refused || !face.face) return std::unexpected(36);
    if (!active_size_valid(face)) return std::unexpected(36);
    api::Face& engine = *face.face;
    font::Font& f = engine.font;
    // face_info's count, without building the rest of the record (names included) per glyph.
    const std::uint32_t num_glyphs = f.font_data ? f.font_data->maxp.num_glyphs : 0;
    // The first limit makes the cast to 16 bits below lossless. Without font data the count is 0,
    // so any index is refused.
    if (glyph_index >= 0x10000 || glyph_index >= num_glyphs) return std::unexpected(6);
    const auto glyph = static_cast<std::uint16_t>(glyph_index);

    if (f.font_data && f.font_data->sbix && !f.sbix_disabled) {
        const auto& sbix = *f.font_data->sbix;
        const std::uint16_t ppem = f.active_size.y_ppem;
        // Only a strike of exactly the active ppem is consulted; at other sizes the load goes
        // straight on to the engine.
        if (std::any_of(sbix.strikes.begin(), sbix.strikes.end(), [&](const auto& s) { return s.ppem == ppem; })) {
            // A missing image goes on to the outline; a refused one fails a face without outlines.
            error::FontError e = sbix.load_glyph_error(glyph, static_cast<std::uint16_t>(num_glyphs), ppem);
            if (e.kind != error::FontErrorKind::MissingBitmap && (f.face_flags() & 0x1) == 0) {
                return std::unexpected(convert::error_to_ft(std::move(e)));
            }
        }
    }

    const auto ft_flags = static_cast<std::uint32_t>(freetype_flags);
    const auto core = convert::load_flags_to_core(ft_flags);
    if (!core) return std::unexpected(19);

    api::Transform transform;
    // The matrix is 16.16, so 0x10000 is 1.0.
    const bool identity = face.transform == std::array<std::int64_t, 4>{0x10000, 0, 0, 0x10000} && face.delta[0] == 0 &&
                          face.delta[1] == 0;
    // 0x800 is FreeType's flag for ignoring the transform. When it is set, or the transform
    // changes nothing, the engine gets the default transform without apply set.
    if ((ft_flags & 0x800) == 0 && !identity) {
        transform.apply = 1;
        transform.xx = static_cast<std::int32_t>(face.transform[0]);
        transform.xy = static_cast<std::int32_t>(face.transform[1]);
        transform.yx = static_cast<std::int32_t>(face.transform[2]);
        transform.yy = static_cast<std::int32_t>(face.transform[3]);
        transform.dx = static_cast<std::int32_t>(face.delta[0]);
        transform.dy = static_cast<std::int32_t>(face.delta[1]);
    }
    // Hands the face's current hinting properties to the font before the load, so that changes
    // made since the last glyph take effect.
    f.hinter_globals.set_property_state(face.glyph_styles, face.increase_x_height);
    auto slot = engine.load_glyph_from_font(glyph, *core, transform, parts.outline);
    if (!slot) return std::unexpected(convert::error_to_ft(std::move(slot.error())));
    // The flags published are the converted engine ones, as render_loaded_glyph also stores them.
    publish_slot(out, face, std::move(*slot), *core, parts);
    return {};
}

std::expected<void, std::int32_t> render_loaded_glyph(FT_FaceRec& face, FT_GlyphSlotRec& loaded,
                                                      std::int32_t freetype_flags, SlotParts parts) {
    const auto flags = static_cast<std::uint32_t>(freetype_flags) | 0x4;  // FT_LOAD_RENDER
    // A slot marked for loading again goes through the full load with the render bit added, which
    // rewrites the whole record. Without an engine face the same call returns error 36.
    if (loaded.engine_slot.load_again || !face.face) {
        return load_glyph_into(loaded, face, loaded.glyph_index, static_cast<std::int32_t>(flags), parts);
    }
    const auto core = convert::load_flags_to_core(flags);
    if (!core) return std::unexpected(19);
    // The render changes only the bitmap of the record, which is kept; a load it has nothing
    // to render for differs only in its flags.
    if (loaded.engine_slot.pending_render) {
        if (auto done = face.face->render_pending(loaded.engine_slot); !done)
            return std::unexpected(convert::error_to_ft(std::move(done.error())));
        // Only the bitmap fields are refreshed. A full publish would read the SVG data from the
        // slot again, though it was moved out at the first one.
        publish_bitmap(loaded, loaded.engine_slot, *core);
    } else {
        loaded.load_flags = *core;
    }
    // Parts can only be dropped on this path: one that was not requested at the load is not added
    // by the render.
    if (!parts.outline) loaded.outline.reset();
    if (!parts.font) loaded.font.reset();
    return {};
}

}  // namespace glyphmill::ffi::handles
