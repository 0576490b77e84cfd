// The read-only face queries: face flags, the face summary, charmaps, raw sfnt tables, and
// the prepared bytecode contexts of the active size.

#include <algorithm>
#include <cstdio>

#include "font.hpp"
#include "tt/hinter/mod.hpp"

namespace glyphmill::font {

namespace {

// Answers read-only questions about an opened face: its capability bits, a summary record, its
// character maps, the raw bytes of its sfnt tables and a bytecode context for a hinting mode. The
// face kind tag steers most answers, with formats other than sfnt getting constant or synthesised
// values and sfnt faces being read from the shared parsed table data. The summary calls the flag
// query, which hands sfnt faces to a helper that builds the bits in a fixed order. Context
// preparation also depends on the working size state and can fill a per-mode cache, although the
// method is const.
constexpr std::uint32_t tag_of(const char (&t)[5]) {
    // The first letter lands in the highest byte, so "glyf" gives 0x676C7966; the casts to
    // unsigned keep a negative char from spreading sign bits.
    return (std::uint32_t{static_cast<std::uint8_t>(t[0])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(t[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(t[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(t[3])};
}

bool has_table(const tables::FontData& fd, std::uint32_t tag) {
    return tt::find_table(fd.tables, tag) != nullptr;
}

// Starts from 0x19 and edits the bits in sequence. The masks below also clear bits, so moving a
// step can change the result.
std::uint32_t sfnt_face_flags(const Font& f, const tables::FontData& fd) {
    std::uint32_t flags = 0x19;
    if (fd.sbit) {
        if (!fd.sbit->strikes.empty()) flags |= 0x2;
        // The mask drops bit 0x1 but keeps the strike bit just set: 0x1B becomes 0x1A, then
        // 0x401A.
        if (fd.is_bitmap_only()) flags = (flags & 0x1A) | 0x4000;
    }
    if (fd.sbix && !f.sbix_disabled) {
        // Clears 0x1 and everything from 0x4000 up before setting 0x4000 again. It has to precede
        // the steps that set 0x8000 and 0x10000, which it would otherwise erase.
        flags = (flags & 0x3FFE) | 0x4000;
        if (!fd.glyf.empty() || fd.has_cff_outlines()) flags |= 0x20000;
        if ((fd.sbix->flags & 0x2) != 0) flags |= 0x40000;
        if (!fd.sbix->strikes.empty()) flags |= 0x2;
    }
    if (fd.post && fd.post->is_fixed_pitch != 0) flags |= 0x4;
    const bool cid_keyed = (fd.cff && fd.cff->cid_info.has_value()) || f.cid_identification.has_value();
    // A CFF face that is not CID-keyed gets 0x200 whatever its post version; all others, CID-keyed
    // CFF included, need post version 1.0, 2.0 or 2.5.
    if (fd.cff && !cid_keyed) {
        flags |= 0x200;
    } else if (fd.post && (fd.post->version == 0x10000 || fd.post->version == 0x20000 || fd.post->version == 0x25000)) {
        flags |= 0x200;
    }
    if (fd.has_vertical && fd.vmtx) flags |= 0x20;
    if (fd.kern.has_pairs()) flags |= 0x40;
    if (fd.fvar && fd.fvar->axis_count != 0) flags |= 0x100;
    if (fd.non_default_coords) flags |= 0x8000;
    if (fd.svg) flags |= 0x10000;
    // The file's first page was read at opening.
    const auto start = fd.file->fetch(0, std::min<std::size_t>(4, fd.file->size()));
    const auto& b = start.value_or(std::span<const std::uint8_t>{});
    // A failed or short read leaves fewer than four bytes, and then only the presence of a glyf
    // record decides.
    if ((b.size() > 3 && b[0] == 0 && b[1] == 1 && b[2] == 0 && b[3] == 0) || has_table(fd, tag_of("glyf")))
        flags |= 0x800;
    return flags;
}

}  // namespace

// Each kind other than sfnt returns from its own case; sfnt leaves the switch for the table-based
// helper, or gets plain 0x19 when no table data is held.
std::uint32_t Font::face_flags() const {
    const std::uint32_t fixed = kind.fixed_pitch() != 0 ? 0x4 : 0;
    switch (kind.tag) {
        case FaceKindTag::Bdf:
        case FaceKindTag::Pcf: return 0x12;
        case FaceKindTag::Pfr: {
            if (!pfr_font) return 0;
            std::uint32_t flags = pfr_font->vertical ? 0x21 : 0x11;
            if (!pfr_font->proportional) flags |= 0x4;
            if (!pfr_font->kerning.empty()) flags |= 0x40;
            return flags;
        }
        case FaceKindTag::CidType1: return 0x1811 | fixed;
        case FaceKindTag::Type1: {
            // A face with axes and design coordinates set goes from 0xA11 to 0xB11 and then
            // 0x8B11, before the fixed-pitch bit.
            std::uint32_t flags = 0xA11 | fixed;
            const bool multiple_master = type1_programs && type1_programs->multiple_master &&
                                         !type1_programs->multiple_master->axes.empty();
            if (multiple_master) flags |= 0x100;
            if (type1_design_coords_set) flags |= 0x8000;
            return flags;
        }
        case FaceKindTag::Type42: return 0xA11 | fixed;
        case FaceKindTag::WindowsFnt: {
            // Relies on a face of this kind carrying its header, as the pointer is dereferenced
            // without a test.
            const WinFntHeader& h = *kind.winfnt_header();
            return h.avg_width == h.max_width || h.pix_width != 0 ? 0x16 : 0x12;
        }
        case FaceKindTag::Sfnt: break;
    }
    return font_data ? sfnt_face_flags(*this, *font_data) : 0x19;
}

// Without table data, the metric fields keep the defaults of FaceInfo and only the names, format
// and flags are filled.
FaceInfo Font::face_info() const {
    FaceInfo info;
    info.family_name = family_name;
    info.style_name = style_name;
    info.format = font_format(*this);
    info.face_flags = face_flags();
    if (font_data) {
        const tables::FontData& fd = *font_data;
        info.postscript_name = fd.name.postscript_name;
        info.num_faces = static_cast<std::int64_t>(fd.face_count);
        info.face_index = static_cast<std::int64_t>(fd.face_index);
        info.bbox = {fd.head.x_min, fd.head.y_min, fd.head.x_max, fd.head.y_max};
        info.max_advance_width = fd.hhea.advance_width_max;
        info.units_per_em = fd.head.units_per_em;
        info.num_glyphs = fd.maxp.num_glyphs;
        const FaceUnits u = face_units(fd);
        info.ascender = static_cast<std::int16_t>(u.ascender);
        info.descender = static_cast<std::int16_t>(u.descender);
        info.height = static_cast<std::int16_t>(u.height);
        // Reads info.height, so the height must be assigned first.
        info.max_advance_height = fd.has_vertical ? fd.vhea.advance_height_max : info.height;
        if (fd.post) {
            info.underline_thickness = fd.post->underline_thickness;
            // Moves the position down by half the thickness, from the line's top edge to its
            // middle: -100 with thickness 50 gives -125.
            info.underline_position = static_cast<std::int16_t>(fd.post->underline_position - fd.post->underline_thickness / 2);
        }
        info.fs_type = fd.os2 ? fd.os2->fs_type : 0;
        // The two style bits trade places: mac_style 0x2 becomes 1 and 0x1 becomes 2.
        if ((fd.head.mac_style & 0x2) != 0) info.style_flags |= 1;
        if ((fd.head.mac_style & 0x1) != 0) info.style_flags |= 2;
        if (fd.fvar) {
            const auto& fv = *fd.fvar;
            // An instance sits at the default only if it has a coordinate for every axis and each
            // equals that axis's default.
            const bool default_named = std::any_of(fv.instances.begin(), fv.instances.end(), [&](const tt::fvar::FvarInstance& in) {
                for (std::size_t a = 0; a < fv.axes.size(); ++a)
                    if (a >= in.coordinates.size() || in.coordinates[a] != fv.axes[a].default_) return false;
                return true;
            });
            // The default position counts as one more instance unless a named one already covers
            // it. Nine instances, none at the default, give 10, stored as 0xA0000 above the style
            // bits; the cap keeps the count within 16 bits.
            const std::uint64_t count = fv.instances.size() + (default_named ? 0 : 1);
            info.style_flags |= static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFF)) << 16;
        }
    }
    const bool type1_kind = kind.tag == FaceKindTag::CidType1 || kind.tag == FaceKindTag::Type1 ||
                            kind.tag == FaceKindTag::Type42;
    // Runs after the table block so that the program's own underline values replace those from
    // post, without the half-thickness shift.
    if (type1_kind && type1_font_info) {
        info.underline_position = type1_font_info->underline_position;
        info.underline_thickness = static_cast<std::int16_t>(type1_font_info->underline_thickness);
    }
    return info;
}

std::vector<CharmapEntry> Font::charmaps() const {
    std::vector<CharmapEntry> out;
    if (kind.tag == FaceKindTag::Type1) {
        out.push_back({0, 0, 3, 1, 0});
        const std::uint8_t encoding =
            type1_programs && type1_programs->encoding ? type1_programs->encoding->kind : 0;
        if (encoding >= 1 && encoding <= 4) {
            // Indexed by the encoding kind: custom 1 gives id 2, Standard 2 gives 0, ISOLatin1 3
            // gives 3 and Expert 4 gives 1. Entry 0 is filler, since kind 0 adds no second map.
            static constexpr std::array<std::uint16_t, 5> IDS{0, 2, 0, 3, 1};
            out.push_back({1, 0, 7, IDS[encoding], 0});
        }
        return out;
    }
    if (!font_data) return out;
    const auto& encodings = font_data->cmap.encodings;
    for (std::size_t i = 0; i < encodings.size(); ++i) {
        const auto& e = encodings[i];
        out.push_back({i, e.language, e.platform_id, e.encoding_id, e.format});
    }
    return out;
}

// Returns an owned copy of the whole table; a record of zero length is reported as not found.
Result<std::vector<std::uint8_t>> Font::load_sfnt_table(std::uint32_t tag) const {
    if (kind.tag != FaceKindTag::Sfnt || !font_data) return std::unexpected(FontError::invalid_truetype_font("face is not SFNT"));
    const tables::FontData& fd = *font_data;
    const tt::TableRecord* record = tt::find_table(fd.tables, tag);
    if (record == nullptr || record->length == 0) {
        char text[64];
        std::snprintf(text, sizeof text, "SFNT table 0x%08X not found", static_cast<unsigned>(tag));
        return std::unexpected(FontError::invalid_truetype_font(text));
    }
    // Testing the offset first keeps the subtraction from wrapping. With 1000 bytes, offset 900
    // and length 200, 200 exceeds the remaining 100 and the read is refused.
    if (record->offset > fd.file->size() || record->length > fd.file->size() - record->offset)
        return std::unexpected(FontError::invalid_truetype_font("SFNT table read exceeds data"));
    const auto bytes = GM_TRY(fd.file->fetch(record->offset, record->length));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Hands back the fetched span uncopied, at most `most` bytes, though the full record must fit in
// the file. Every failure becomes an empty span, so callers cannot tell a missing table from an
// unreadable one.
std::span<const std::uint8_t> Font::sfnt_table_bytes(std::uint32_t tag, std::uint32_t most) const {
    if (kind.tag != FaceKindTag::Sfnt || !font_data) return {};
    const tables::FontData& fd = *font_data;
    const tt::TableRecord* record = tt::find_table(fd.tables, tag);
    if (record == nullptr || record->offset > fd.file->size() || record->length > fd.file->size() - record->offset)
        return {};
    return fd.file->fetch(record->offset, std::min(record->length, most)).value_or(std::span<const std::uint8_t>{});
}

// Combines the font's maxp limits with one snapshot of the working size, so the scales and ratios
// belong to the same size.
tt::hinter::HinterParams hinter_params_for_active_size(const tables::FontData& fd, std::uint8_t mode, bool pedantic) {
    const tables::SizeState s = fd.working.get();
    tt::hinter::HinterParams p;
    p.max_storage = fd.maxp.max_storage;
    p.max_function_defs = fd.maxp.max_function_defs;
    p.max_instruction_defs = fd.maxp.max_instruction_defs;
    p.max_stack_elements = fd.maxp.max_stack_elements;
    p.num_glyphs = fd.maxp.num_glyphs;
    p.max_twilight_points = fd.maxp.max_twilight_points;
    p.scale = {s.hint_x_scale, s.hint_y_scale, s.hint_scale, s.hint_ppem, s.x_ratio, s.y_ratio, s.point_size};
    p.version = static_cast<std::uint32_t>(s.marker);
    p.mode = mode;
    p.pedantic = pedantic ? 1 : 0;
    return p;
}

// A null pointer in a successful result means there is no context to use, which is distinct from
// an error. The passed programs serve only the pedantic path; the other uses the font's own fpgm
// and prep.
Result<const tt::hinter::exec::ExecContext*> Font::bytecode_context_for_mode_with_pedantic(
    std::uint32_t mode, bool pedantic, std::span<const std::uint8_t> font_program,
    std::span<const std::uint8_t> cvt_program, std::optional<tt::hinter::exec::ExecContext>& scratch) const {
    // Also bounds the cache index and the narrowing to eight bits further down.
    if (mode > 3) return std::unexpected(FontError::invalid_argument("hinting mode out of range"));
    if (!font_data) return nullptr;
    const tables::FontData& fd = *font_data;
    const std::span<const std::int32_t> cvt = fd.cvt ? std::span<const std::int32_t>(*fd.cvt) : std::span<const std::int32_t>{};
    if (pedantic) {
        const auto params = hinter_params_for_active_size(fd, static_cast<std::uint8_t>(mode), pedantic);
        // Pedantic contexts are prepared afresh on each call and never cached. The returned
        // pointer refers into the caller's `scratch`, so it lasts only until that is changed or
        // destroyed.
        scratch = GM_TRY(tt::hinter::prepare_context(cvt, font_program, cvt_program, params));
        return &*scratch;
    }
    if (!fd.fpgm || !fd.prep) return nullptr;
    // Cells are chosen by mode alone although the parameters include size scales, so a filled cell
    // is right only for the size it was prepared at.
    BytecodeContextCell& cell = *bytecode_cache.cells[mode];
    if (const auto* ready = cell.get()) return ready;  // the parameters are read only to prepare one
    const auto params = hinter_params_for_active_size(fd, static_cast<std::uint8_t>(mode), pedantic);
    // A failure returns before the cell is set, leaving it empty for a later call to try again.
    auto prepared = GM_TRY(tt::hinter::prepare_context_sharing(cvt, fd.fpgm, fd.prep, params));
    return &cell.set(std::move(prepared));
}

}  // namespace glyphmill::font
