#pragma once
// The auto-hinter's per-face globals as faces hold them: the shared tables, the glyph
// count, the italic flag and an empty cache of per-style metrics, filled on first use by
// the auto-hinter.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace glyphmill::tables {
struct FontData;
}

namespace glyphmill::autohint::globals {

struct StyleMetrics;  // the auto-hinter's own record

inline constexpr std::size_t STYLE_SLOTS = 59;

struct FaceGlobals {
    std::shared_ptr<const tables::FontData> font_data;
    std::uint16_t glyph_count = 0;  // maxp.num_glyphs
    bool italic = false;
    std::array<std::shared_ptr<StyleMetrics>, STYLE_SLOTS> metrics{};  // all empty at first
    std::vector<std::uint8_t> glyph_styles;  // computed on first use

    [[nodiscard]] static FaceGlobals new_(std::shared_ptr<const tables::FontData> font_data, bool italic);
};

}  // namespace glyphmill::autohint::globals
