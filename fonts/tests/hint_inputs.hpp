#pragma once
// What the glyph loader hands the bytecode hinter for a simple glyph of an sfnt face: the
// points scaled by the hinter's scales, the unscaled outline, the tags, the phantom points
// (pp1 at the header's x minimum less the side bearing, pp3 and pp4 at the typographic
// ascender and descender) and the glyph's instructions. Shared by the tests and
// bench/glyph_hint.cpp.

#include <optional>
#include <vector>

#include "fixed.hpp"
#include "tables.hpp"
#include "tt/hinter/mod.hpp"

namespace glyphmill::test {

struct SimpleGlyphInputs {
    std::vector<font::LoadedPoint> points;
    std::vector<tt::glyf::GlyphPoint> unscaled;
    std::vector<std::uint8_t> tags;
    std::vector<std::uint16_t> contours;
    std::vector<std::uint8_t> instructions;
    std::int32_t advance_fu = 0;
    std::int32_t pp1_x = 0, pp1_x_fu = 0;
    std::int32_t pp3_y_fu = 0, pp4_y_fu = 0;

    // Hints the points and the tags in place.
    [[nodiscard]] Result<tt::hinter::HintedGlyph> hint(const tt::hinter::HinterParams& params,
                                                       const tt::hinter::exec::ExecContext& context) {
        return tt::hinter::hint_glyph(points, unscaled, tags, contours, advance_fu, {pp1_x, pp1_x_fu},
                                      {pp3_y_fu, pp4_y_fu}, params, instructions, context);
    }
};

// None for composite and empty glyphs.
inline std::optional<SimpleGlyphInputs> simple_glyph_inputs(const tables::FontData& fd, std::uint16_t glyph,
                                                            std::int32_t x_scale, std::int32_t y_scale) {
    const auto outline = fd.load_glyph_outline(glyph);
    if (!outline || !*outline) return std::nullopt;
    const tt::glyf::GlyphOutline& o = **outline;
    if (o.is_composite != 0 || o.n_contours == 0 || o.points.empty()) return std::nullopt;
    SimpleGlyphInputs in;
    for (const tt::glyf::GlyphPoint& p : o.points) {
        in.points.push_back({fixed::mul_fix(p.x, x_scale), fixed::mul_fix(p.y, y_scale), p.on_curve});
        in.unscaled.push_back(p);
        in.tags.push_back(p.on_curve);
    }
    in.contours = o.contour_ends;
    in.instructions = o.instructions;
    in.advance_fu = tt::glyf::advance_of(fd.hmtx, glyph).value();
    in.pp1_x_fu = o.header_x_min - o.lsb;
    in.pp1_x = fixed::mul_fix(in.pp1_x_fu, x_scale);
    in.pp3_y_fu = fd.os2 ? fd.os2->s_typo_ascender : fd.hhea.ascender;
    in.pp4_y_fu = fd.os2 ? fd.os2->s_typo_descender : fd.hhea.descender;
    return in;
}

}  // namespace glyphmill::test
