// Glyphs that come from the embedded bitmap strikes alone, and the empty glyphs that stand
// in where a colour strike has no image.

#include <algorithm>

#include "font.hpp"

namespace glyphmill::font {

namespace {

using tt::sbit::SbitGlyph;

// (advance, bearing) of a glyph in 'hmtx' layout: past the long metrics the last advance
// and the bearing array.
Result<std::pair<std::int64_t, std::int64_t>> long_metric(const tt::hmtx::HmtxTable& t, std::uint16_t glyph) {
    return std::pair<std::int64_t, std::int64_t>{GM_TRY(t.advance(glyph)), GM_TRY(t.bearing(glyph))};
}

// Without 'vmtx': the ascender and the ascender-descender distance, typographic when OS/2 has them.
std::pair<std::int64_t, std::int64_t> vertical_fallback(const tables::FontData& fd) {
    const bool typo = fd.os2 && fd.os2->version != 0xFFFF;
    const std::int64_t a = typo ? fd.os2->s_typo_ascender : fd.hhea.ascender;
    const std::int64_t d = typo ? fd.os2->s_typo_descender : fd.hhea.descender;
    return {a, a - d};
}

Result<SbitGlyph> empty_glyph(const tables::FontData& fd, const SizeMetrics& size, std::uint16_t glyph) {
    SbitGlyph g;
    g.has_image = false;
    g.bitmap.pixel_mode = static_cast<std::uint8_t>(tt::sbit::SbitPixelMode::Mono);
    const auto [advance, bearing] = GM_TRY(long_metric(fd.hmtx, glyph));
    g.metrics[2] = scale_font_units(bearing, size.x_scale);
    g.metrics[4] = scale_font_units(advance, size.x_scale);
    if (fd.vmtx) {
        const auto [v_advance, v_bearing] = GM_TRY(long_metric(*fd.vmtx, glyph));
        g.metrics[6] = scale_font_units(v_bearing, size.y_scale);
        g.metrics[7] = scale_font_units(v_advance, size.y_scale);
    } else {
        const auto [ascender, distance] = vertical_fallback(fd);
        g.metrics[6] = scale_font_units(ascender, size.y_scale);
        g.metrics[7] = scale_font_units(distance < 0 ? -distance : distance, size.y_scale);
    }
    return g;
}

}  // namespace

Result<SbitGlyph> Font::load_sbit_only_glyph(std::uint16_t glyph_index) const {
    const FontError not_selected = FontError::invalid_argument("embedded bitmap strike not selected");
    if (!font_data || !font_data->sbit) return std::unexpected(not_selected);
    const auto& fd = *font_data;
    const auto& table = *fd.sbit;
    const auto strike = std::find_if(table.strikes.begin(), table.strikes.end(), [&](const tt::sbit::SbitStrike& s) {
        return s.ppem_x == active_size.x_ppem && s.ppem_y == active_size.y_ppem;
    });
    Result<SbitGlyph> glyph = std::unexpected(not_selected);
    if (strike != table.strikes.end())
        glyph = tt::sbit::SbitStrike::find_image(*strike, table.location_data, table.bitmap_data, glyph_index, 0);
    if (table.is_color) return glyph ? std::move(glyph) : empty_glyph(fd, active_size, glyph_index);
    // A face without outlines has nothing to fall back on: a glyph whose image is missing or
    // cannot be read is a glyph without an image, so one such glyph never fails a string.
    if (!glyph && strike != table.strikes.end() && fd.is_bitmap_only()) return empty_glyph(fd, active_size, glyph_index);
    if (!glyph) return glyph;
    if (glyph->metrics[4] == 0)
        glyph->metrics[4] = scale_font_units(GM_TRY(long_metric(fd.hmtx, glyph_index)).first, active_size.x_scale);
    if (glyph->metrics[7] == 0) {
        std::int64_t advance = 0;
        if (fd.vmtx)
            advance = GM_TRY(long_metric(*fd.vmtx, glyph_index)).first;
        else if (fd.os2)
            advance = std::int64_t{fd.os2->s_typo_ascender} - fd.os2->s_typo_descender;
        else
            advance = std::int64_t{fd.hhea.ascender} - fd.hhea.descender;
        glyph->metrics[7] = scale_font_units(advance, active_size.y_scale);
    }
    return glyph;
}

std::optional<SbitGlyph> Font::sbix_missing_bitmap_glyph(std::uint16_t glyph_index, std::uint16_t ppem) const {
    if (!font_data || !font_data->sbix || sbix_disabled) return std::nullopt;
    const auto& fd = *font_data;
    const auto& strikes = fd.sbix->strikes;
    if (std::none_of(strikes.begin(), strikes.end(), [&](const tt::sbix::SbixStrike& s) { return s.ppem == ppem; }))
        return std::nullopt;
    // Faces with outlines are scalable and load those instead.
    if (!fd.glyf.empty() || fd.has_cff_outlines()) return std::nullopt;
    if (fd.sbix->load_glyph_error(glyph_index, fd.maxp.num_glyphs, ppem).kind != FontErrorKind::MissingBitmap)
        return std::nullopt;
    // A face with strike tables was read whole at opening, so its metrics read without fail.
    auto empty = empty_glyph(fd, active_size, glyph_index);
    if (!empty) return std::nullopt;
    return std::move(*empty);
}

}  // namespace glyphmill::font
