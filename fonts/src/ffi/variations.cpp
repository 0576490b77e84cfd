/*
 * Applies variation settings to a face and reports the axes of a Type 1 Multiple Master font. The
 * two setters refuse a busy face, change the font held by the face record, and end in
 * finish_variation_coordinate_update, whose code they return. FT_Get_MM_Var changes nothing in the
 * face: it works the default position of each axis back from the master weights and fills storage
 * supplied by the caller. Code 6 is FreeType's invalid argument error.
 */
#include "variations.hpp"

#include <limits>

#include "../fixed.hpp"
#include "convert.hpp"

namespace glyphmill::ffi::handles {
namespace {

constexpr std::int64_t FACE_FLAG_MULTIPLE_MASTERS = 0x100;

// The pointer is borrowed from the font's type1_programs; null means the font has no Multiple
// Master data.
const font::Type1MultipleMaster* multiple_master(const font::Font& f) {
    return f.type1_programs && f.type1_programs->multiple_master ? f.type1_programs->multiple_master.get() : nullptr;
}

// A glyph load holds the face's raster storage; an update then would pull the face from
// under it.
bool face_busy(const FT_FaceRec& face) { return !face.face || face.face->scratch_borrowed; }

// Names must match exactly, case included. A tag is four ASCII bytes, first letter highest: Weight
// gives 'wght', 0x77676874.
std::uint64_t axis_tag(std::string_view name) {
    static constexpr std::pair<std::string_view, std::uint64_t> TAGS[] = {
        {"Weight", 0x77676874}, {"Width", 0x77647468}, {"OpticalSize", 0x6F70737A}, {"Slant", 0x736C6E74}, {"Italic", 0x6974616C},
    };
    for (const auto& [n, t] : TAGS) {
        if (n == name) return t;
    }
    return std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

std::int32_t FT_Set_Var_Design_Coordinates(FT_Face& face, std::uint32_t count,
                                           std::optional<std::span<const std::int64_t>> coordinates) {
    const bool mm = (face->face_flags & FACE_FLAG_MULTIPLE_MASTERS) != 0;
    // Having no coordinates to set on a face without the flag counts as success, even while the
    // face is busy.
    if (count == 0 && !mm) return 0;
    if (count > 0 && (!coordinates || !mm || coordinates->size() < count)) return 6;
    std::vector<std::int32_t> values;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t v = (*coordinates)[i];
        // Refused instead of truncated; nothing in the face has changed yet, so a bad value late
        // in the list leaves no partial update.
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return 6;
        values.push_back(static_cast<std::int32_t>(v));
    }
    if (face_busy(*face)) return 6;
    const auto result = face->face->set_var_design_coordinates(values);
    return finish_variation_coordinate_update(face, result);
}

std::int32_t FT_Set_Named_Instance(FT_Face& face, std::uint32_t instance) {
    if (face_busy(*face)) return 6;
    font::Font& f = face->face->font;
    if (f.type1_programs && f.type1_programs->multiple_master) {
        // Type 1 fonts go back to their default weights whatever instance number was given.
        f.type1_programs->blend = f.type1_programs->multiple_master->weights;
        f.type1_design_coords_set = false;
    } else {
        if (!f.font_data) return 6;
        const tables::FontData& fd = *f.font_data;
        // The index packs the instance above the face number: instance 2 of face 0 is 0x20000. The
        // mask drops an instance selected earlier, and widening first keeps the shift from losing
        // high bits.
        auto rebuilt = font::Font::truetype_face_with_load_mode_and_design_coords(
            fd.file, (std::uint64_t{instance} << 16) | (fd.face_index & 0xFFFF), f.load_mode, std::nullopt, false,
            f.char_size);
        // A failed rebuild returns before the swap, so the face keeps its current font.
        if (!rebuilt) return convert::error_to_ft(std::move(rebuilt.error()));
        face->face->replace_font_keeping_charmap(std::move(*rebuilt));
    }
    face->face->clear_derived_fonts();
    return finish_variation_coordinate_update(face, std::uint8_t{2});
}

std::int32_t FT_Get_MM_Var(const FT_FaceRec& face, FT_MM_Var& header, FT_Var_Axis* axes, std::size_t capacity) {
    const font::Type1MultipleMaster* mm = face.face ? multiple_master(face.face->font) : nullptr;
    // All checks come before the first write, so a failure leaves header and axes as they were.
    if (axes == nullptr || mm == nullptr || face.mm_axis_names.size() < mm->axes.size() || capacity < mm->axes.size()) {
        return 6;
    }
    const auto& w = mm->weights;
    for (std::size_t k = 0; k < mm->axes.size(); ++k) {
        const font::Type1MmAxis& axis = mm->axes[k];
        std::int32_t p = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            // Bit k of a master's index tells which end of axis k it sits at, so the sum is the
            // position along that axis. With weights 0.1, 0.2, 0.3 and 0.4, axis 0 gets 0.2 + 0.4
            // = 0.6. Unsigned addition makes overflow wrap.
            if ((i >> k & 1) != 0) p = static_cast<std::int32_t>(static_cast<std::uint32_t>(p) + static_cast<std::uint32_t>(w[i]));
        }
        const auto& map = axis.design_map;
        std::int64_t design = 0;
        if (!map.empty()) {
            // Positions past the last map entry keep this value.
            design = map.back().first;
            if (p <= map.front().second) {
                design = map.front().first;
            } else {
                for (std::size_t j = 1; j < map.size(); ++j) {
                    if (p <= map[j].second) {
                        // Here p lies above the previous entry and not above this one, so the
                        // divisor is positive. Between (200, 0) and (800, 65536), p = 32768 gives
                        // 200 + 300 = 500.
                        design = map[j - 1].first + fixed::ft_mul_div_long(std::int64_t{p} - map[j - 1].second,
                                                                          std::int64_t{map[j].first} - map[j - 1].first,
                                                                          std::int64_t{map[j].second} - map[j - 1].second);
                        break;
                    }
                }
            }
        }
        // Saturates where the design value does not fit the integer half of 16.16.
        const std::int64_t def = design > std::numeric_limits<std::int16_t>::max()   ? 0x7FFFFFFF
                                 : design < std::numeric_limits<std::int16_t>::min() ? -0x80000000LL
                                                                                     : design * 65536;
        // The name points into the face record, so the axis entry must not outlive it.
        axes[k] = {&face.mm_axis_names[k], std::int64_t{axis.minimum} * 65536, def, std::int64_t{axis.maximum} * 65536,
                   axis_tag(axis.name), 0xFFFFFFFF};
    }
    header.num_axis = static_cast<std::uint32_t>(mm->axes.size());
    header.num_designs = mm->master_count;
    header.num_namedstyles = 0;
    header.axis = axes;
    header.namedstyle = nullptr;
    return 0;
}

}  // namespace glyphmill::ffi::handles
