// Basic layout: one glyph per character, pen advanced by the glyph's advance and by pair
// kerning (added to the 26.6 pen as a pixel count); boxes, lengths and anchors.

#include <algorithm>

#include "ffi/convert.hpp"
#include "font/imagingft.hpp"
#include "font/mod.hpp"

namespace zarvel::font::imagingft {

namespace handles = glyphmill::ffi::handles;

namespace {

// The next code point of UTF-8 text; a byte that starts no valid sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // Reads go through uint8_t because a plain char may be signed, which would turn bytes from
    // 0x80 up into negative values.
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t c = b(i);
    // The lead byte alone gives the length; a continuation byte (0x80 to 0xBF) or a byte from 0xF8
    // up gives 0. The bounds test below must come before the loop, which reads up to len - 1 bytes
    // ahead.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte, and each further byte adds six. For C3 A9,
    // len is 2 and the mask 0x1F, so 0x03 becomes (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the bytes after it are decoded again on their
            // own. E2 82 41 yields U+FFFD, U+FFFD and then 'A'; skipping the whole length would
            // swallow the 'A'.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    i += len;
    return cp;
}

// The kerning of a pair in whole pixels: the 26.6 delta rounded.
std::int32_t pair_kerning(const handles::FT_FaceRec& face, std::uint32_t left, std::uint32_t right) {
    const handles::FT_Vector delta = handles::FT_Get_Kerning(face, left, right);
    // The shift rounds towards minus infinity, so adding 32 first rounds halves up: -100 gives -68
    // >> 6 = -2, and -32 gives 0. The callers add this number to a 26.6 pen unscaled, so -2 moves
    // the pen by 2/64 of a pixel.
    return static_cast<std::int32_t>((delta.x + 32) >> 6);
}

// The glyph of a character, through the font's cache.
std::uint32_t glyph_of_char(FreeTypeFont& font, char32_t cp) {
    if (const auto cached = font.layout_cache.char_index(cp)) return *cached;
    const std::uint32_t glyph = handles::FT_Get_Char_Index(font.face->face->font, cp);
    // A full map ignores the insert, so the result is returned from the local value and not read
    // back from the cache.
    font.layout_cache.store_char_index(cp, glyph);
    return glyph;
}

std::int64_t floor_div64(std::int64_t v) { return v >> 6; }
// Negating before and after turns the flooring shift into a ceiling: 65 gives 2 and -65 gives -1.
std::int64_t ceil_div64(std::int64_t v) { return -((-v) >> 6); }

std::int32_t clamp_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// The advance of the length path (26.6, or font units under FT_LOAD_NO_SCALE), without
// building a glyph-slot record.
Result<std::int32_t> layout_advance(handles::FT_FaceRec& face, std::uint32_t glyph, std::uint32_t flags,
                                    const std::expected<std::uint32_t, std::int32_t>& core) {
    using glyphmill::ffi::convert::error_to_ft;
    if (!handles::active_size_valid(face)) return std::unexpected(ft_error_to_vek(36));
    glyphmill::api::Face& engine = *face.face;
    glyphmill::font::Font& f = engine.font;
    // This check must precede the cast to 16 bits below, which would otherwise wrap a large index
    // onto another glyph.
    if (glyph > 0xFFFF || glyph >= f.face_info().num_glyphs) return std::unexpected(ft_error_to_vek(16));
    // The flags were converted once by the caller; a failed conversion surfaces only here, after
    // the size and glyph checks, so those errors win.
    if (!core) return std::unexpected(ft_error_to_vek(core.error()));
    const auto g = static_cast<std::uint16_t>(glyph);
    const bool no_scale = (flags & FT_LOAD_NO_SCALE) != 0;
    const bool vertical = (flags & FT_LOAD_VERTICAL_LAYOUT) != 0;
    // Bits 16 to 19 hold the render target as a number, not as separate flags, so they are
    // compared as a whole: FT_LOAD_TARGET_LIGHT gives 1 and FT_LOAD_TARGET_MONO gives 2.
    const bool light = ((flags >> 16) & 15) == 1;
    std::int64_t value = 0;
    // Two cases avoid loading the glyph: horizontal font units of an Sfnt face, and horizontal
    // scaled advances that are unhinted or light. The rest, such as vertical or normally hinted
    // advances, need a full load.
    if (no_scale && !vertical && f.kind.tag == glyphmill::font::FaceKindTag::Sfnt) {
        const auto units = f.glyph_index_hori_advance_font_units_for_advance(g);
        if (!units) return std::unexpected(ft_error_to_vek(error_to_ft(units.error())));
        value = *units;
    } else if (!no_scale && !vertical && ((flags & FT_LOAD_NO_HINTING) != 0 || light)) {
        // Dropping ten fraction bits takes 16.16 to 26.6: 10.5 pixels is 688128, and 688128 >> 10
        // = 672 = 10.5 * 64.
        value = engine.glyph_hori_advance_16dot16(g) >> 10;
    } else {
        // The hinter state lives on the font and is not an argument of the load, so this face's
        // settings must be put in place first.
        f.hinter_globals.set_property_state(face.glyph_styles, face.increase_x_height);
        glyphmill::api::Transform transform;
        const auto slot = engine.load_glyph_from_font(g, *core, transform);
        if (!slot) return std::unexpected(ft_error_to_vek(error_to_ft(slot.error())));
        const std::int64_t adv = vertical ? slot->advance[1] : slot->advance[0];
        value = no_scale ? adv : (adv * 1024) >> 10;
    }
    // Tested while still 64 bits wide, so the narrowing below cannot lose anything. Under
    // FT_LOAD_NO_SCALE the same limit applies to font units.
    if (value < -MAX_ADVANCE_26_6 || value > MAX_ADVANCE_26_6) return std::unexpected(ft_error_to_vek(INVALID_ARGUMENT));
    return static_cast<std::int32_t>(value);
}

}  // namespace

LoadedGlyph* LoadedGlyphs::find(std::uint32_t glyph) {
    // Up to SCAN records the index is empty and must not be consulted. The returned pointer lasts
    // only until the next add, which may move the records.
    if (glyphs_.size() <= SCAN) {
        for (LoadedGlyph& l : glyphs_)
            if (l.glyph_index == glyph) return &l;
        return nullptr;
    }
    const auto it = index_.find(glyph);
    return it == index_.end() ? nullptr : &glyphs_[it->second];
}

LoadedGlyph& LoadedGlyphs::add(std::uint32_t glyph) {
    // The 17th record switches to the index: the first 16 are entered here, then the new one at
    // position 16, its place in the vector once appended.
    if (glyphs_.size() == SCAN)
        for (std::size_t i = 0; i < SCAN; ++i) index_.emplace(glyphs_[i].glyph_index, i);
    if (glyphs_.size() >= SCAN) index_.emplace(glyph, glyphs_.size());
    LoadedGlyph& l = glyphs_.emplace_back();
    l.glyph_index = glyph;
    return l;
}

void LoadedGlyphs::pop_back() {
    if (glyphs_.size() > SCAN) index_.erase(glyphs_.back().glyph_index);
    glyphs_.pop_back();
    // Back at SCAN records the index has to be empty again. Entries left behind could go stale,
    // because the emplace in add does not overwrite a key that is already there.
    if (glyphs_.size() == SCAN) index_.clear();
}

void LoadedGlyphs::clear(std::size_t keep) noexcept {
    glyphs_.clear();
    index_.clear();
    // Given back by swaps with empty ones, which allocate nothing.
    if (glyphs_.capacity() > keep) std::vector<LoadedGlyph>().swap(glyphs_);
    // Clearing a map can leave its bucket array allocated, so the bucket count is what is compared
    // with `keep`.
    if (index_.bucket_count() > keep) std::unordered_map<std::uint32_t, std::size_t>().swap(index_);
}

// Each character is mapped to a glyph, loaded, given a box and placed at the pen. On an error
// `run` holds the glyphs placed so far, so callers must not use it as a complete layout.
Status glyph_run_into(FreeTypeFont& font, std::string_view text, std::uint32_t load_flags, GlyphRun& run,
                      LoadedGlyphs* keep) {
    run.glyphs.clear();
    run.pen_end = run.max_pen = 0;
    handles::FT_FaceRec& face = *font.face;
    // Loads not kept (every one without `keep`, repeats with it) share one record.
    std::unique_ptr<handles::FT_GlyphSlotRec> scratch;
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::uint32_t glyph = glyph_of_char(font, next_code_point(text, i));
        // Only the first appearance of a glyph gets a record in `keep`; a repeat is loaded again
        // into the scratch record, which is allocated when first needed.
        const bool kept = keep && !keep->find(glyph);
        if (!kept && !scratch) scratch = std::make_unique<handles::FT_GlyphSlotRec>();
        handles::FT_GlyphSlotRec& s = kept ? keep->add(glyph).slot : *scratch;
        if (auto loaded = handles::load_glyph_into(s, face, glyph, static_cast<std::int32_t>(load_flags),
                                                   handles::SlotParts{.font = false, .outline = false});
            !loaded) {
            // The record was added before the load, so a failed load takes it out again; otherwise
            // a later find would return a glyph that was never loaded.
            if (kept) keep->pop_back();
            return std::unexpected(ft_error_to_vek(loaded.error()));
        }
        if (s.advance[0] < -MAX_ADVANCE_26_6 || s.advance[0] > MAX_ADVANCE_26_6) {
            return std::unexpected(ft_error_to_vek(INVALID_ARGUMENT));
        }
        RunGlyph g;
        g.glyph_index = glyph;
        // A bitmap's box comes from its whole-pixel placement, with rows running down from the
        // top. Left 2, width 10, top 8 and 9 rows give x 128 to 768 and y -64 to 512 in 26.6.
        if (s.bitmap.buffer) {
            // 32-bit products, as the box of a bitmap glyph is kept.
            const auto x0 = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.bitmap_left) * 64U);
            const auto x1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(x0) + s.bitmap.width * 64U);
            const auto y1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.bitmap_top) * 64U);
            const auto y0 = static_cast<std::int32_t>(static_cast<std::uint32_t>(y1) - s.bitmap.rows * 64U);
            g.box = {x0, y0, x1, y1};
        } else {
            g.box = s.cbox;
        }
        g.advance = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.metrics[4]));
        if (run.glyphs.empty()) {
            g.pen_x = 0;
        } else {
            // Glyph 0 on either side of a pair means no kerning. The adjustment goes into this
            // glyph's own pen position, so it moves the glyph as well as all that follows.
            const std::int32_t k = previous != 0 && glyph != 0 ? pair_kerning(face, previous, glyph) : 0;
            g.pen_x = sat_add(run.pen_end, k);
        }
        run.pen_end = sat_add(g.pen_x, g.advance);
        // The furthest pen is kept apart from the final one because a negative advance or kerning
        // can pull the pen back.
        run.max_pen = std::max(run.max_pen, run.pen_end);
        previous = glyph;
        run.glyphs.push_back(g);
    }
    return {};
}

Result<GlyphRun> glyph_run(FreeTypeFont& font, std::string_view text, std::uint32_t load_flags) {
    GlyphRun run;
    ZV_TRY_VOID(glyph_run_into(font, text, load_flags, run));
    return run;
}

RunExtent run_extent(std::span<const RunGlyph> glyphs, std::int32_t max_pen) noexcept {
    // Starting every side from 0 makes the extent include the origin, even when all the ink lies
    // to one side of it.
    std::int64_t left = 0, right = px(max_pen), top = 0, bottom = 0;
    right = std::max<std::int64_t>(right, 0);
    for (const RunGlyph& g : glyphs) {
        // The pen is rounded to a pixel before the box edges are added, and the edges round
        // outwards. Pen 100 becomes 2; box x from -10 to 500 then reaches from 2 - 1 = 1 to 2 + 8
        // = 10.
        const std::int64_t pen = px(g.pen_x);
        left = std::min(left, pen + floor_div64(g.box[0]));
        // The right side also covers the pen before and after the advance, so glyphs without ink,
        // such as spaces, still widen the box.
        right = std::max({right, pen, std::int64_t{px(sat_add(g.pen_x, g.advance))}, pen + ceil_div64(g.box[2])});
        top = std::max(top, ceil_div64(g.box[3]));
        bottom = std::min(bottom, floor_div64(g.box[1]));
    }
    return {clamp_i32(left), clamp_i32(top), clamp_i32(right), clamp_i32(bottom)};
}

BoxI run_box(const GlyphRun& run, std::int32_t ascender) noexcept {
    // Without this return an empty run would give a box of no height at the ascender line instead
    // of all zeros.
    if (run.glyphs.empty()) return BoxI{0, 0, 0, 0};
    return extent_box(run_extent(run.glyphs, run.max_pen), ascender);
}

BoxI extent_box(const RunExtent& e, std::int32_t ascender) noexcept {
    // Subtracting from the rounded ascender flips y to point down. Ascender 928 rounds to 15, so
    // top 11 and bottom -3 become y 4 and 18.
    const std::int64_t a = px(ascender);
    return BoxI{e.left, clamp_i32(a - e.top), e.right, clamp_i32(a - e.bottom)};
}

Result<BoxI> bbox_from_run_with_flags(FreeTypeFont& font, std::string_view text, std::uint32_t load_flags) {
    const GlyphRun run = ZV_TRY(glyph_run(font, text, load_flags));
    return run_box(run, font.size_metrics.ascender);
}

Result<BoxI> getbbox(FreeTypeFont& font, std::string_view text) {
    ZV_TRY_VOID(check_text_length(text));
    return bbox_from_run_with_flags(font, text, 0);
}

// Follows the same pen arithmetic as glyph_run_into but needs no boxes, so cached advances and
// kerning can replace glyph loads. The result is the final pen, not the furthest one.
Result<std::int32_t> length_from_basic_layout_with_flags(FreeTypeFont& font, std::string_view text,
                                                         std::uint32_t load_flags) {
    if (text.empty()) return 0;
    handles::FT_FaceRec& face = *font.face;
    BasicLayoutCache& cache = font.layout_cache;
    const auto core = glyphmill::ffi::convert::load_flags_to_core(load_flags);
    std::int32_t length = 0;
    std::uint32_t previous = 0;
    bool first = true;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        const std::uint32_t glyph = glyph_of_char(font, cp);
        std::int32_t advance = 0;
        if (const auto cached = cache.advance(glyph, load_flags)) {
            advance = *cached;
        } else {
            // An error returns before the store, so only valid advances are cached. The flags are
            // part of the key because they change the value and even its unit.
            advance = ZV_TRY(layout_advance(face, glyph, load_flags, core));
            cache.store_advance(glyph, load_flags, advance);
        }
        std::int32_t k = 0;
        if (!first && previous != 0 && glyph != 0) {
            if (const auto cached = cache.kerning(previous, glyph)) {
                k = *cached;
            } else {
                k = pair_kerning(face, previous, glyph);
                // A kerning of 0 is stored too, which spares pairs without kerning a repeated
                // lookup in the face.
                cache.store_kerning(previous, glyph, k);
            }
        }
        // Kerning is added before the advance, as in glyph_run_into; with saturating sums the
        // order can change the result.
        length = sat_add(sat_add(length, k), advance);
        previous = glyph;
        first = false;
    }
    return length;
}

Result<float> getlength(FreeTypeFont& font, std::string_view text) {
    ZV_TRY_VOID(check_text_length(text));
    const std::int32_t length = ZV_TRY(length_from_basic_layout_with_flags(font, text, 0));
    // 672 gives 10.5. A float holds 24 significant bits, so lengths beyond 262,144 pixels may lose
    // their last fraction bits.
    return static_cast<float>(length) / 64.0F;
}

Result<BoxF> anchored_bbox(const FreeTypeFont& font, const BoxI& box, const std::optional<std::string>& anchor,
                           bool anchor_length_message) {
    const auto as_float = [](const BoxI& b) {
        return BoxF{static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2]),
                    static_cast<float>(b[3])};
    };
    if (!anchor) return as_float(box);
    const std::string& a = *anchor;
    // The size counts bytes, so one two-byte UTF-8 character passes here and is then refused by
    // the switch. The message flag changes only the wording of this length error.
    if (a.size() != 2) {
        return std::unexpected(error::value_error(anchor_length_message ? std::string("anchor must be a 2 character string")
                                                                        : "bad anchor specified: " + a));
    }
    const auto bad = [&] { return std::unexpected(error::value_error("bad anchor specified: " + a)); };
    const auto [x0, y0, x1, y1] = box;
    std::int64_t dx = 0, dy = 0;
    // Shifts depend on the width alone, so x0 remains as an offset. For x 2 to 13, 'm' moves by
    // -(12 / 2) = -6 to give -4 to 7, and 'r' moves by -11 to give -9 to 2.
    switch (a[0]) {
        case 'l': dx = 0; break;
        case 'm': dx = -((std::int64_t{x1} - x0 + 1) / 2); break;
        case 'r': dx = -(std::int64_t{x1} - x0); break;
        default: return bad();
    }
    const std::int64_t asc = (std::int64_t{font.size_metrics.ascender} + 32) >> 6;
    const std::int64_t desc = (std::int64_t{font.size_metrics.descender} + 32) >> 6;
    // The incoming box has y = 0 at the ascender, so 'a' needs no shift, and 't', 's' and 'b'
    // bring the box top, the baseline and the box bottom to 0. With ascender 15 and descender -4,
    // 'm' moves by -(19 / 2) = -9 and 'd' by -19.
    switch (a[1]) {
        case 'a': dy = 0; break;
        case 't': dy = -std::int64_t{y0}; break;
        case 'm': dy = -((asc - desc) / 2); break;
        case 's': dy = -asc; break;
        case 'b': dy = -std::int64_t{y1}; break;
        case 'd': dy = desc - asc; break;
        default: return bad();
    }
    // 32-bit sums, wrapping as the box arithmetic does.
    const auto add = [](std::int32_t v, std::int64_t d) {
        return static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(d)));
    };
    return BoxF{add(x0, dx), add(y0, dy), add(x1, dx), add(y1, dy)};
}

}  // namespace zarvel::font::imagingft
