/*
 * Reads the whole font file into memory, parses its head, maxp, hhea and hmtx tables and copies
 * glyf and loca, so outlines can be loaded by glyph index without going back to the disk. open()
 * fills the object in one pass; scaled() then derives load options from the head table, and load()
 * joins those options with the stored tables.
 */
#pragma once
// DejaVu Sans read through the engine's table parsers, for the glyph benchmarks: its glyph
// count and its outlines scaled unhinted to a pixel size.

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "be_reader.hpp"
#include "fixed.hpp"
#include "tables.hpp"
#include "tt/glyf.hpp"
#include "tt/hhea.hpp"
#include "tt/hmtx.hpp"
#include "tt/maxp.hpp"
#include "tt/mod.hpp"

class DejaVuGlyphs {
public:
    // None when the font is not installed.
    static std::optional<DejaVuGlyphs> open() {
        using namespace glyphmill;
        DejaVuGlyphs d;
        std::ifstream f("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
        d.font_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        // A missing or unreadable file yields no bytes and ends here. The steps after this take
        // .value() directly, so they expect a well-formed font.
        if (d.font_.empty()) return std::nullopt;
        d.records_ = tt::parse_table_directory_at(d.font_, 0).value();
        d.head_ = tables::read_head(d.font_, d.records_).value();
        d.num_glyphs_ = tt::maxp::parse_maxp(d.table("maxp")).value().num_glyphs;
        const auto hhea = tt::hhea::parse_hhea(d.table("hhea")).value();
        // hmtx doesn't state its own layout: it needs the metric count from hhea and the glyph
        // count from maxp, so both are parsed first.
        d.hmtx_ = tt::hmtx::parse_hmtx(d.table("hmtx"), hhea.number_of_h_metrics, d.num_glyphs_).value();
        d.glyf_ = glyphmill::FileRange::copy_of(d.table("glyf"));
        d.loca_ = glyphmill::FileRange::copy_of(d.table("loca"));
        return d;
    }

    [[nodiscard]] std::uint16_t num_glyphs() const { return num_glyphs_; }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return font_; }

    // Options that scale points to `ppem` pixels.
    [[nodiscard]] glyphmill::tt::glyf::GlyphLoadOptions scaled(int ppem) const {
        glyphmill::tt::glyf::GlyphLoadOptions opt;
        opt.scale_points = 1;
        // Pixels become 26.6 units, then a 16.16 ratio: 16 px is 1024, and with 2048 units per em
        // the scale is 0.5 (32768).
        opt.x_scale = opt.y_scale = glyphmill::fixed::div_fix(ppem * 64, head_.units_per_em);
        return opt;
    }

    [[nodiscard]] glyphmill::Result<glyphmill::tt::glyf::GlyphOutline> load(std::uint16_t glyph,
                                                                             const glyphmill::tt::glyf::GlyphLoadOptions& opt) const {
        return glyphmill::tt::glyf::load_glyph_inner(glyf_, loca_,
                                                     static_cast<std::uint16_t>(head_.index_to_loc_format), glyph, hmtx_, opt);
    }

private:
    // The array type admits just four-letter tag literals, and the tag must exist in the font
    // because the result is dereferenced unchecked.
    [[nodiscard]] std::span<const std::uint8_t> table(const char (&t)[5]) const {
        return *glyphmill::tt::find_table_bytes(font_, records_, glyphmill::tag(t));
    }

    std::vector<std::uint8_t> font_;
    std::vector<glyphmill::tt::TableRecord> records_;
    glyphmill::tables::HeadTable head_;
    glyphmill::tt::hmtx::HmtxTable hmtx_;
    glyphmill::FileRange glyf_;
    glyphmill::FileRange loca_;
    std::uint16_t num_glyphs_ = 0;
};
