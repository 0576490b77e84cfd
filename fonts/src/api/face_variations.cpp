// Moving a face to other variation coordinates: no change, a copy of the table record, or a
// rebuilt face.

#include "face.hpp"

#include <algorithm>

namespace glyphmill::api {
namespace {

// Every field being zero is how a face without a chosen size is recognised; one nonzero field
// makes the size defined.
bool size_undefined(const font::SizeMetrics& m) {
    return m.x_scale == 0 && m.y_scale == 0 && m.ascender == 0 && m.descender == 0 && m.height == 0 &&
           m.max_advance == 0 && m.x_ppem == 0 && m.y_ppem == 0 && m.char_width == 0 && m.char_height == 0;
}

}  // namespace

// Fonts derived at the old coordinates are dropped only after a successful move that changed
// something; an error or a result of 0 keeps them.
Result<std::uint8_t> Face::set_var_design_coordinates(std::span<const std::int32_t> values) {
    auto kind = move_to_design_coordinates(values);
    if (kind && *kind != 0) clear_derived_fonts();
    return kind;
}

Result<std::uint8_t> Face::move_to_design_coordinates(std::span<const std::int32_t> values) {
    font::Font& f = font;
    if (f.type1_programs && f.type1_programs->multiple_master) {
        std::vector<std::int64_t> design;
        // Drops the 16.16 fraction, so 0x1F48000, which is 500.5, is passed as 500.
        for (const std::int32_t v : values) design.push_back(v >> 16);
        GM_TRY_VOID(f.set_type1_mm_design_coordinates_long(design, !values.empty()));
        return std::uint8_t{2};
    }
    if (!f.font_data) return std::unexpected(FontError::invalid_argument("face has no variation coordinates"));
    const tables::FontData& fd = *f.font_data;
    const tt::fvar::FvarTable* fvar = fd.fvar ? &*fd.fvar : nullptr;
    const tt::avar::AvarTable* avar = fd.avar ? &*fd.avar : nullptr;
    std::vector<std::int32_t> design = font::design_variation_coords_for_design_coords(fvar, values);
    std::vector<std::int16_t> normalized = font::normalized_variation_coords_for_design_coords(fvar, avar, design);
    // Coordinates that normalize to zero on every axis count as inactive, just like an empty list.
    const bool active =
        !values.empty() && std::any_of(normalized.begin(), normalized.end(), [](std::int16_t v) { return v != 0; });
    // The stored coordinate count must match the axes, so a face that has not stored any is moved
    // even when the request equals the defaults.
    if (fvar && !fvar->axes.empty() && fd.normalized_coords.size() == fvar->axes.size() && fd.design_coords == design &&
        fd.non_default_coords == active) {
        return std::uint8_t{0};
    }
    // Recorded before either path recomputes the size metrics, so that a face without a size can
    // be returned to that state afterwards.
    const bool was_undefined = size_undefined(f.active_size);
    // The cheaper copy is only for sfnt faces with glyf outlines and no CFF table, with sbix
    // enabled and no index bits above the low 16. Everything else is rebuilt from the file.
    const bool copy = f.kind.tag == font::FaceKindTag::Sfnt && fd.face_index < 0x10000 && !f.sbix_disabled &&
                      !fd.glyf.empty() && !fd.cff && !fd.cff2;
    if (copy) {
        if (fd.gvar && !fd.gvar->has_value()) return std::unexpected(fd.gvar->error());
        std::vector<std::int32_t> normalized_16 =
            font::normalized_variation_coords_16_16_for_design_coords(fvar, avar, design);
        auto data = fd.clone_with_variation_coordinates(static_cast<std::uint16_t>(fd.face_index), std::move(design),
                                                        std::move(normalized), std::move(normalized_16), active);
        // The changes are made on a copy, and the face takes it only once complete. Hinting
        // globals and the bytecode cache are renewed because they depend on the old coordinates.
        font::Font next = f;
        next.font_data = data;
        next.active_size = font::SizeMetrics::with_face_metrics(f.active_size, *data);
        font::sync_active_size_metrics(*data, next.active_size);
        next.hinter_globals = autohint::globals::FaceGlobals::new_(data, next.italic);
        next.bytecode_cache = font::BytecodeContextCache{};
        if (was_undefined) next.reset_size_to_undefined();
        f = std::move(next);
        return std::uint8_t{1};
    }
    // The high bits of the face index are masked off, and a failure returns with the current face
    // untouched.
    auto rebuilt = font::Font::truetype_face_with_load_mode_and_design_coords(
        fd.file, fd.face_index & 0xFFFF, f.load_mode, values, active, f.char_size);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    if (rebuilt->font_data && rebuilt->font_data->gvar && !rebuilt->font_data->gvar->has_value()) {
        return std::unexpected(rebuilt->font_data->gvar->error());
    }
    if (was_undefined) rebuilt->reset_size_to_undefined();
    replace_font_keeping_charmap(std::move(*rebuilt));
    return std::uint8_t{2};
}

// Three cases for the charmap: with 2 encodings a selected index 3 is clamped to 1, while no
// selection (-1) or no encodings gives -1.
void Face::replace_font_keeping_charmap(font::Font rebuilt) {
    const std::size_t c = rebuilt.font_data ? rebuilt.font_data->cmap.encodings.size() : 0;
    rebuilt.default_charmap =
        c > 0 && font.default_charmap != -1 ? std::min(static_cast<std::int32_t>(c - 1), font.default_charmap) : -1;
    // The setting the library stored at opening outlives the rebuild.
    if (font.font_data && rebuilt.font_data) {
        // The state is read, changed and written back as a whole so its other fields survive, and
        // this must happen before the old font is replaced below.
        tables::SizeState s = rebuilt.font_data->working.get();
        s.cff_setting = font.font_data->working.get().cff_setting;
        rebuilt.font_data->working.set(s);
    }
    font = std::move(rebuilt);
}

}  // namespace glyphmill::api
