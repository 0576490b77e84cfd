// The auto-hinter's per-face globals as faces hold them: the shared tables, the glyph count, the
// italic flag and an empty cache of per-style metrics, filled on first use by the auto-hinter.

#include "globals.hpp"

#include "../tables.hpp"

namespace glyphmill::autohint::globals {

FaceGlobals FaceGlobals::new_(std::shared_ptr<const tables::FontData> font_data, bool italic) {
    FaceGlobals g;
    g.glyph_count = font_data ? font_data->maxp.num_glyphs : 0;
    g.font_data = std::move(font_data);
    g.italic = italic;
    return g;
}

}  // namespace glyphmill::autohint::globals
