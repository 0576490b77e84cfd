// The scaled glyph-loading paths: what each asks of the glyph scaler (or of a Type 1
// program), and the glyph slot made of the result.

#include <algorithm>
#include <limits>
#include <utility>

#include "autohint/globals.hpp"
#include "autohint/latin.hpp"
#include "fixed.hpp"
#include "font.hpp"
#include "glyphmill_per_thread.hpp"
#include "tt/hinter/exec.hpp"
#include "tt/hinter/mod.hpp"

namespace glyphmill::font {

using fixed::div_fix;
using fixed::mul_fix;
using fixed::pix_ceil;
using fixed::pix_floor;
using fixed::pix_round;
using scaler::ScaledGlyph;
using scaler::SharedMetrics;

namespace {

// This is bit 16, the same bit autohint_options sets for modes 0, 1 and 3. The paths that pass it
// alone ask for that option without the rest of a mode's set.
constexpr std::uint64_t STEM_ADJUST = 0x10000;

using detail::half;

// The forced auto-hint option bytes of a target mode (vertical layout aside).
std::uint64_t autohint_options(std::uint8_t m) {
    // Mode 1 gives 0x101010000, mode 2 gives 0x1000100, mode 0 only 0x10000, and a mode above 3
    // gives 0. Bit 0 stays clear for setting_of and bit 40 for the vertical flag, so callers can
    // OR the three together.
    const bool b1 = m == 2, b2 = m == 0 || m == 1 || m == 3, b3 = m == 1 || m == 2, b4 = m == 1 || m == 3;
    return std::uint64_t{b1} << 8 | std::uint64_t{b2} << 16 | std::uint64_t{b3} << 24 | std::uint64_t{b4} << 32;
}

// Callers pass 32-bit values widened to 64 bits, so the subtraction cannot overflow even for
// opposite extremes.
std::int64_t sat_abs_diff(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

// 256 pixels at any size: a bytecode result beyond it is not trusted.
bool sane(const ScaledGlyph& g) {
    // Coordinates are 26.6 fixed point, 64 units to the pixel, so 0x4000 = 16384 = 256 * 64.
    constexpr std::int64_t LIMIT = 0x4000;
    for (const auto v : g.cbox)
        if (std::abs(std::int64_t{v}) > LIMIT) return false;
    // Edges that pass one by one can still span too much: x_min = -10000 and x_max = 10000 are
    // both in range, but the width of 20000 is over the limit.
    if (sat_abs_diff(g.cbox[2], g.cbox[0]) > LIMIT || sat_abs_diff(g.cbox[3], g.cbox[1]) > LIMIT) return false;
    if (std::abs(std::int64_t{g.advance}) > LIMIT) return false;
    // An advance that is in range by itself must also lie within 256 pixels of the scaled advance.
    // This catches a program that moved the advance far away from where scaling put it.
    return sat_abs_diff(g.advance, g.scaled_advance) <= LIMIT;
}

LoadedOutline empty_outline() { return LoadedOutline{}; }

// Storage a thread's glyph loads hand back for the next one; a thread without room for the record
// keeps nothing.
struct Spares {
    // Its vectors are either empty or cleared buffers with spare capacity. Only the four vectors
    // are ever stored here; counts and bounds are not carried from glyph to glyph.
    LoadedOutline outline;
    std::vector<std::uint8_t> bitmap;
};
constinit per_thread::PerThread<Spares> g_spares;

}  // namespace

// The vectors are moved out and empty ones left behind, so two outlines alive on one thread never
// share storage; the second simply starts without a spare. What comes back has capacity but no
// elements, because recycle_outline clears a buffer before storing it.
LoadedOutline reused_outline() noexcept {
    LoadedOutline o;
    Spares* spares = g_spares.find();
    if (spares == nullptr) return o;
    LoadedOutline& spare_outline = spares->outline;
    o.contours = std::exchange(spare_outline.contours, {});
    o.points = std::exchange(spare_outline.points, {});
    o.tags = std::exchange(spare_outline.tags, {});
    o.contour_dropouts = std::exchange(spare_outline.contour_dropouts, {});
    return o;
}

// Each vector is judged separately, so one call may keep the points and leave the tags. A buffer
// that is turned down stays in the caller's outline and is freed with it.
void recycle_outline(LoadedOutline&& outline) noexcept {
    // A hostile glyph's storage is not kept: a thread holds at most a few hundred kilobytes.
    constexpr std::size_t KEEP = 1 << 15;
    const auto keep = [](auto& spare, auto& given) {
        // Capacity counts elements, not bytes, so the limit is 32768 points or 32768 tags. A
        // buffer no larger than the current spare is ignored, so the spare only grows until
        // reused_outline takes it.
        if (given.capacity() > KEEP || given.capacity() <= spare.capacity()) return;
        // Clearing must come before the move: reused_outline hands the vector out as it is, and
        // loaders append to it with push_back.
        given.clear();
        spare = std::move(given);
    };
    Spares* spares = g_spares.get_or_null();
    if (spares == nullptr) return;
    LoadedOutline& spare_outline = spares->outline;
    keep(spare_outline.contours, outline.contours);
    keep(spare_outline.points, outline.points);
    keep(spare_outline.tags, outline.tags);
    keep(spare_outline.contour_dropouts, outline.contour_dropouts);
}

// Unlike the outline vectors, this buffer is not cleared on its way in, so it can arrive with the
// size and bytes of an earlier glyph. The caller must set both before relying on them.
std::vector<std::uint8_t> reused_bitmap_buffer() noexcept {
    Spares* spares = g_spares.find();
    return spares != nullptr ? std::exchange(spares->bitmap, {}) : std::vector<std::uint8_t>{};
}

void recycle_bitmap_buffer(std::vector<std::uint8_t>&& buffer) noexcept {
    constexpr std::size_t KEEP = 1 << 16;  // a glyph of 256 by 256 pixels
    if (buffer.capacity() > KEEP) return;
    Spares* spares = g_spares.get_or_null();
    // The larger of the two buffers survives. The null test has to come first, since the
    // comparison reads through the pointer.
    if (spares == nullptr || buffer.capacity() <= spares->bitmap.capacity()) return;
    spares->bitmap = std::move(buffer);
}

// render_outline is set to an outline without points rather than left unset, so code that tests
// for its presence finds one that draws nothing.
GlyphSlotLoad GlyphSlotLoad::empty() {
    GlyphSlotLoad s;
    s.outline = empty_outline();
    s.render_outline = empty_outline();
    return s;
}

// Builds the absolute outline on demand from what slot_load_from_scaled stored: the render
// outline, moved to a pixel origin, and the shift that was taken off. With a shift of (-64, 128),
// the point (10, 5) becomes (-54, 133). Without a shift or a render outline nothing changes.
void GlyphSlotLoad::make_outline() {
    if (!outline_shift || !render_outline) return;
    // A copy, because render_outline must keep its own coordinates for bitmap_origin to stay
    // right.
    LoadedOutline absolute = *render_outline;
    const auto [fx, fy] = *outline_shift;
    for (auto& p : absolute.points) {
        p.x = fixed::wrap_add(p.x, fx);
        p.y = fixed::wrap_add(p.y, fy);
    }
    // The copied bounds belong to the shifted outline; cbox is the box before the shift.
    absolute.bounds = cbox;
    outline = std::move(absolute);
    // Dropping the shift makes a second call return at the first test instead of building the
    // outline again.
    outline_shift.reset();
}

// Finds the autohinter metrics by style: the fallback style for glyph 0, the coverage table's
// style for the others. A glyph beyond the face is an error, but success may still carry null
// metrics when there is no coverage or the table is too short, so callers must accept null.
Result<SharedMetrics> Font::autohint_metrics_for_glyph_checked(std::uint16_t glyph) const {
    SharedMetrics metrics;
    if (glyph == 0) {
        metrics = hinter_globals.get_metrics_for_style(autohint::styles::FALLBACK_STYLE);
    } else {
        // Coverage has to be built before it is read on the next line.
        hinter_globals.ensure_coverage();
        const auto cov = hinter_globals.coverage();
        if (cov && glyph < cov->styles.size()) metrics = hinter_globals.get_metrics_for_style(cov->styles[glyph]);
    }
    // This test applies to glyph 0 as well. The lookup above does not depend on it, having its own
    // bound on the styles table.
    if (!font_data || glyph >= font_data->maxp.num_glyphs)
        return std::unexpected(FontError::invalid_argument("autohinter glyph index out of range"));
    return metrics;
}

namespace {

// The default path's metrics: glyph 0 takes none.
SharedMetrics default_path_metrics(const Font& face, std::uint16_t glyph) {
    // Here a missing style gives null instead of an error, unlike
    // autohint_metrics_for_glyph_checked, so the default path can go on to the scaler without
    // metrics.
    if (glyph == 0) return nullptr;
    face.hinter_globals.ensure_coverage();
    const auto cov = face.hinter_globals.coverage();
    if (!cov || glyph >= cov->styles.size()) return nullptr;
    return face.hinter_globals.get_metrics_for_style(cov->styles[glyph]);
}

// Fills bit 0 of the scaler's option word, which autohint_options leaves free.
std::uint64_t setting_of(const Font& face) { return face.hinter_globals.italic ? 1 : 0; }

// A CID face without programs has no glyphs to scale. The loaders ask this before they dereference
// font_data and answer with an empty slot.
bool is_empty_cid(const Font& face) { return face.kind.tag == FaceKindTag::CidType1 && !face.type1_programs; }

SlotType by_layout(bool vertical) { return vertical ? SlotType::Vertical : SlotType::Horizontal; }

}  // namespace

// The only loader that makes a Raw slot, so its metrics keep their fractions of a pixel instead of
// being rounded to the grid.
Result<GlyphSlotLoad> Font::glyph_slot_load_no_hinting(std::uint16_t glyph) const {
    if (kind.tag == FaceKindTag::Type1) return glyph_slot_load_type1_scaled(glyph, false);
    if (is_empty_cid(*this)) return GlyphSlotLoad::empty();
    const tables::FontData& fd = *font_data;
    // The size is copied once, so all the numbers in the scale below come from the same state.
    const tables::SizeState s = fd.working.get();
    const scaler::GlyphScale scale{s.x_scale, s.y_scale, s.hint_scale, s.hint_ppem, s.x_ratio, s.y_ratio, s.point_size};
    auto g = GM_TRY(scaler::scale_glyph_impl_with_scale(fd, glyph, scale, nullptr, setting_of(*this) | STEM_ADJUST,
                                                         false, 0, 0, nullptr, 1));
    return slot_load_from_scaled(glyph, std::move(g), SlotType::Raw);
}

Result<GlyphSlotLoad> Font::glyph_slot_load_force_autohint_with_layout_and_mode(std::uint16_t glyph, bool vertical,
                                                                                std::uint8_t mode) const {
    if (kind.tag == FaceKindTag::Type1) return glyph_slot_load_type1_autohinted(glyph, vertical, mode);
    if (is_empty_cid(*this)) return GlyphSlotLoad::empty();
    auto metrics = GM_TRY(autohint_metrics_for_glyph_checked(glyph));
    // The vertical flag sits at bit 40, above the highest mode bit at 32, so it cannot collide
    // with any mode.
    const std::uint64_t options = setting_of(*this) | autohint_options(mode) | std::uint64_t{vertical} << 40;
    auto g = GM_TRY(scaler::scale_glyph_impl(*font_data, glyph, std::move(metrics), options, mode == 1 ? 1 : 0, mode,
                                              0, 0x101, nullptr, 1));
    return slot_load_from_scaled(glyph, std::move(g), by_layout(vertical));
}

Result<GlyphSlotLoad> Font::glyph_slot_load_force_autohint_light_with_layout(std::uint16_t glyph, bool vertical) const {
    if (kind.tag == FaceKindTag::Type1) return glyph_slot_load_type1_autohinted(glyph, vertical, 0);
    if (is_empty_cid(*this)) return GlyphSlotLoad::empty();
    auto metrics = GM_TRY(autohint_metrics_for_glyph_checked(glyph));
    // Bit 8 is set directly rather than through autohint_options, where it belongs to mode 2;
    // neither bit 16 nor any other mode bit goes with it.
    const std::uint64_t options = setting_of(*this) | 0x100 | std::uint64_t{vertical} << 40;
    auto g = GM_TRY(scaler::scale_glyph_impl(*font_data, glyph, std::move(metrics), options, 0, 0, 0, 0x100, nullptr, 1));
    return slot_load_from_scaled(glyph, std::move(g), by_layout(vertical));
}

Result<GlyphSlotLoad> Font::glyph_slot_load_target_light(std::uint16_t glyph, bool vertical) const {
    if (kind.tag == FaceKindTag::Type1) return glyph_slot_load_type1_scaled(glyph, true);
    if (is_empty_cid(*this)) return GlyphSlotLoad::empty();
    const tables::FontData& fd = *font_data;
    // CFF outlines are scaled without autohinter metrics and with the stem option. Other outlines
    // take the autohinter route below, where a glyph index out of range fails before any scaling.
    if (fd.has_cff_outlines()) {
        auto g = GM_TRY(scaler::scale_glyph_impl(fd, glyph, nullptr, setting_of(*this) | STEM_ADJUST, 0, 0, 1, 0x100,
                                                  nullptr, 1));
        return slot_load_from_scaled(glyph, std::move(g), by_layout(vertical));
    }
    auto metrics = GM_TRY(autohint_metrics_for_glyph_checked(glyph));
    auto g = GM_TRY(scaler::scale_glyph_impl(fd, glyph, std::move(metrics), setting_of(*this) | 0x100, 0, 0, 0, 0x100,
                                              nullptr, 1));
    return slot_load_from_scaled(glyph, std::move(g), SlotType::Horizontal);
}

// Chooses between three routes. A face with both fpgm and cvt runs its bytecode; a face with other
// bytecode, or with no loca, is scaled without metrics or context; the rest go to the autohinter
// in the given mode.
Result<GlyphSlotLoad> Font::glyph_slot_load_default_with_layout_and_mode_and_hdmx_and_pedantic(
    std::uint16_t glyph, bool vertical, std::uint8_t mode, bool use_hdmx, bool pedantic) const {
    if (kind.tag == FaceKindTag::Type1) return glyph_slot_load_type1_scaled(glyph, true);
    if (is_empty_cid(*this)) return GlyphSlotLoad::empty();
    const tables::FontData& fd = *font_data;
    const std::uint64_t setting = setting_of(*this);
    const SlotType slot = by_layout(vertical);
    const auto unhinted = [&]() -> Result<GlyphSlotLoad> {
        auto g = GM_TRY(scaler::scale_glyph_impl(fd, glyph, nullptr, setting | STEM_ADJUST, 0, 0, 1, 0x100, nullptr, 1));
        return slot_load_from_scaled(glyph, std::move(g), slot);
    };
    if (fd.fpgm && fd.cvt) {
        // The returned context pointer may refer to this object, so it must outlive the scaling
        // call.
        std::optional<tt::hinter::exec::ExecContext> scratch;
        const std::span<const std::uint8_t> prep = fd.prep ? std::span<const std::uint8_t>(*fd.prep) : std::span<const std::uint8_t>{};
        const auto* context = GM_TRY(bytecode_context_for_mode_with_pedantic(mode, pedantic, *fd.fpgm, prep, scratch));
        // The context makes this the bytecode run. The 0x100 flag is passed for every mode except
        // 1.
        auto g = GM_TRY(scaler::scale_glyph_impl(fd, glyph, nullptr, setting | STEM_ADJUST, 0, mode, 1,
                                                  static_cast<std::uint16_t>(mode != 1 ? 0x100 : 0), context,
                                                  use_hdmx ? 1 : 0));
        // A glyph of a size that switched hinting off was not hinted: nothing to distrust.
        if (sane(g) || (context && tt::hinter::glyph_hinting_off(*context)))
            return slot_load_from_scaled(glyph, std::move(g), slot);
        // The second attempt drops the context and uses mode 0, so the bytecode that gave the
        // out-of-range result has no part in it. Its result is taken without another sanity test.
        auto retry = GM_TRY(scaler::scale_glyph_impl(fd, glyph, default_path_metrics(*this, glyph), setting | STEM_ADJUST,
                                                      0, 0, 1, 0x100, nullptr, 1));
        return slot_load_from_scaled(glyph, std::move(retry), slot);
    }
    // Reached when fpgm or cvt is missing, so a face with only part of its bytecode still avoids
    // the autohinter.
    if (scaler::face_has_bytecode(fd) || fd.loca.empty()) return unhinted();
    const std::uint64_t options = setting | autohint_options(mode);
    auto g = GM_TRY(scaler::scale_glyph_impl(fd, glyph, default_path_metrics(*this, glyph), options, mode == 1 ? 1 : 0,
                                              mode, 0, 0x101, nullptr, use_hdmx ? 1 : 0));
    return slot_load_from_scaled(glyph, std::move(g), slot);
}

Result<GlyphSlotLoad> Font::glyph_slot_load_no_autohint_with_layout_and_mode_and_pedantic(std::uint16_t glyph,
                                                                                          bool vertical,
                                                                                          std::uint8_t mode,
                                                                                          bool pedantic) const {
    if (kind.tag == FaceKindTag::Type1) return glyph_slot_load_type1_scaled(glyph, true);
    if (is_empty_cid(*this)) return GlyphSlotLoad::empty();
    const tables::FontData& fd = *font_data;
    const std::uint64_t setting = setting_of(*this);
    const SlotType slot = by_layout(vertical);
    if (fd.has_cff_outlines()) {
        auto g = GM_TRY(scaler::scale_glyph_impl(fd, glyph, nullptr, setting | STEM_ADJUST, 0, 0, 1, 0x100, nullptr, 1));
        return slot_load_from_scaled(glyph, std::move(g), slot);
    }
    // Without both tables the glyph is only scaled, as in glyph_slot_load_no_hinting, but the slot
    // follows the layout, so its metrics are still rounded to whole pixels.
    if (!fd.fpgm || !fd.cvt) {
        const tables::SizeState s = fd.working.get();
        const scaler::GlyphScale scale{s.x_scale, s.y_scale, s.hint_scale, s.hint_ppem, s.x_ratio, s.y_ratio, s.point_size};
        auto g = GM_TRY(scaler::scale_glyph_impl_with_scale(fd, glyph, scale, nullptr, setting | STEM_ADJUST, false, 0, 0,
                                                             nullptr, 1));
        return slot_load_from_scaled(glyph, std::move(g), slot);
    }
    std::optional<tt::hinter::exec::ExecContext> scratch;
    const std::span<const std::uint8_t> prep = fd.prep ? std::span<const std::uint8_t>(*fd.prep) : std::span<const std::uint8_t>{};
    const auto* context = GM_TRY(bytecode_context_for_mode_with_pedantic(mode, pedantic, *fd.fpgm, prep, scratch));
    auto g = GM_TRY(scaler::scale_glyph_impl(fd, glyph, nullptr, setting | STEM_ADJUST, 0, mode, 1,
                                              static_cast<std::uint16_t>(mode != 1 ? 0x100 : 0), context, 1));
    return slot_load_from_scaled(glyph, std::move(g), slot);
}

namespace {

// In gvar a composite has one point per component, followed by the phantom points that carry the
// advance. A composite of three components therefore counts 3, however many points its parts have;
// a wrong count would read the advance delta from the wrong point.
std::size_t gvar_point_count(const tt::glyf::GlyphOutline& o) {
    return o.is_composite ? o.components.size() : o.points.size();
}

}  // namespace

std::int32_t Font::glyph_index_hori_advance_font_units(std::uint16_t glyph) const {
    const tables::FontData& fd = *font_data;
    const auto outline = fd.load_glyph_outline(glyph);
    // Without an outline the point count is unknown, so no variation delta can be found and the
    // plain hmtx advance is used.
    if (!outline) return tt::glyf::advance_or_zero(fd.hmtx, glyph);
    return fd.hmtx_hori_advance_with_gvar_delta_or_hmtx(glyph, gvar_point_count(**outline));
}

std::int32_t Font::glyph_index_hori_advance_26dot6(std::uint16_t glyph) const {
    // The scale is 16.16, so 1000 font units at 0x8000 (one half) give 500, or 7.8125 pixels.
    return mul_fix(active_size.x_scale, glyph_index_hori_advance_font_units(glyph));
}

// With variation coordinates set, a failed outline load is returned as an error, because an
// advance without its delta would be wrong for the instance. Without them the lenient lookup above
// is enough.
Result<std::int32_t> Font::glyph_index_hori_advance_font_units_for_advance(std::uint16_t glyph) const {
    const tables::FontData& fd = *font_data;
    if (!fd.has_variation_coords()) return glyph_index_hori_advance_font_units(glyph);
    const auto outline = GM_TRY(fd.load_glyph_outline(glyph));
    return fd.hmtx_hori_advance_with_gvar_delta(glyph, gvar_point_count(*outline));
}

// The common end of the scaler paths. It moves the outline into the slot with the shift needed to
// restore its position, then works out the eight metrics: width, height, horizontal bearings x and
// y, horizontal advance, vertical bearings x and y, vertical advance.
Result<GlyphSlotLoad> Font::slot_load_from_scaled(std::uint16_t glyph, ScaledGlyph&& scaled, SlotType slot_type) const {
    const tables::FontData& fd = *font_data;
    Result<GlyphSlotLoad> out{std::in_place};
    GlyphSlotLoad& s = *out;
    const auto& ob = scaled.outline_bounds;
    // Whole-pixel floors, matching the shift already taken off the outline; make_outline adds them
    // back.
    s.outline_shift = {pix_floor(ob[0]), pix_floor(ob[1])};
    s.render_outline = std::move(scaled.outline);
    // Left, bottom and top in whole pixels; the right edge at index 2 is not needed for an origin.
    s.bitmap_origin = {scaled.pixel_box[0], scaled.pixel_box[1], scaled.pixel_box[3]};
    s.cbox = ob;
    s.bbox = scaled.bbox;

    const auto [x_min, y_min, x_max, y_max] = scaled.cbox;
    const std::int32_t ys = active_size.y_scale;
    const bool glyf = !fd.has_cff_outlines();
    std::int64_t w = 0, h = 0, bx = 0, by = 0, vbx = 0, vby = 0, vadv = 0;
    if (scaled.has_autohint_vmetrics) {
        by = pix_ceil(y_max);
        bx = pix_floor(x_min);
        // Autohinted boxes are widened to whole pixels at once: x from 70 to 130 becomes 64 to
        // 192, so w is 128 rather than 60.
        w = std::int64_t{pix_ceil(x_max)} - pix_floor(x_min);
        h = std::int64_t{pix_ceil(y_max)} - pix_floor(y_min);
        vbx = scaled.ah_vert_bearing_x;
        vby = scaled.ah_vert_bearing_y;
        vadv = scaled.ah_vert_advance;
    } else {
        w = std::int64_t{x_max} - x_min;
        h = std::int64_t{y_max} - y_min;
        bx = x_min;
        by = y_max;
        const auto [asc, desc] = fd.typo_ascender_descender();
        // Vertical metrics come from the first source available: the scaler's own, then vmtx, then
        // an estimate from the ascender and descender.
        if (scaled.has_native_vmetrics) {
            vby = scaled.native_vert_bearing_y;
            vadv = scaled.native_vert_advance;
        } else if (fd.vmtx) {
            vby = mul_fix(ys, GM_TRY(tt::glyf::lsb_of(*fd.vmtx, glyph)));
            vadv = mul_fix(GM_TRY(tt::glyf::advance_of(*fd.vmtx, glyph)), ys);
        } else if (glyf) {
            // The negated glyph height in font units, used to centre the glyph in the
            // ascender-to-descender span. With 800, -200 and a height of 600, the bearing is half
            // of 1000 - 600, or 200 units. A zero scale would mean dividing by zero, so it counts
            // as no height.
            const std::int64_t j = ys == 0 ? 0 : -std::int64_t{div_fix(h, ys)};
            vby = mul_fix(ys, half(std::int64_t{asc} - desc + j));
            vadv = mul_fix(std::int64_t{asc} - desc, ys);
        } else {
            vadv = mul_fix(std::int64_t{asc} - desc, ys);
            if (slot_type == SlotType::Vertical) {
                // For a top at or above the baseline, height minus top comes down to -y_min: y
                // from -200 to 700 gives 200. A glyph wholly below the baseline uses its full
                // height.
                const std::int64_t h2 = y_max >= 0 ? -std::int64_t{y_min} : std::max<std::int64_t>(h, y_max);
                // With no span to go by, the advance is 1.2 times h2: 200 gives 240, and the
                // bearing below becomes half of 40, or 20.
                if (vadv == 0) vadv = h2 * 12 / 10;
                vby = half(vadv - h2);
            }
        }
        // Puts the vertical origin in the middle of the advance: x_min 50 with an advance of 600
        // gives -250. A CFF glyph in a horizontal slot without vmtx keeps 0.
        if (glyf || slot_type == SlotType::Vertical || fd.vmtx) vbx = x_min - half(scaled.mono_advance);
    }
    const std::int64_t a = scaled.advance;
    const auto i32 = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
    auto& m = s.metrics;
    if (slot_type == SlotType::Raw) {
        m = {i32(w), i32(h), i32(bx), i32(by), i32(a), i32(vbx), i32(vby), i32(vadv)};
    } else {
        const auto ceil = [&](std::int64_t v) { return std::int64_t{pix_ceil(i32(v))}; };
        const auto floor = [&](std::int64_t v) { return std::int64_t{pix_floor(i32(v))}; };
        // Rounds the two edges outward, not the width itself, so partly covered pixels count. From
        // 70, a width of 60 ends at 130 and gives 192 - 64 = 128, where rounding 60 alone would
        // give 64.
        std::int64_t width = ceil(bx + w) - floor(bx), height = ceil(y_max) - floor(y_min);
        // A vertical slot measures from the vertical bearings, whose fractions differ: a width of
        // 64 starting at -10 touches two pixels and gives 128, though from 0 it gives 64.
        if (slot_type == SlotType::Vertical) {
            width = ceil(vbx + w) - floor(vbx);
            height = ceil(vby + h) - floor(vby);
        }
        m = {i32(width), i32(height), i32(floor(bx)), i32(ceil(by)), pix_round(i32(a)), i32(floor(vbx)), i32(floor(vby)),
             pix_round(i32(vadv))};
    }
    return out;
}

// Scales a Type 1 program without the glyph scaler and fills both outlines itself, so no shift is
// left for make_outline to apply. grid_fit selects coarser arithmetic and whole-pixel metrics; no
// hints are run in either case.
Result<GlyphSlotLoad> Font::glyph_slot_load_type1_scaled(std::uint16_t glyph, bool grid_fit) const {
    const Type1GlyphOutline program = GM_TRY(type1_glyph_program(glyph));
    const tables::SizeState st = font_data->working.get();
    const std::int32_t xs = st.hint_x_scale, ys = st.hint_y_scale;
    // Reduces the 16.16 scale to 10 fraction bits, rounding to nearest, to match the shift by 10
    // in grid.
    const std::int32_t fx = (xs + 32) / 64, fy = (ys + 32) / 64;
    const auto grid = [](std::int32_t v, std::int32_t f) {
        // The value is cut to 16 bits and multiplied unsigned, so a large product wraps instead of
        // being signed overflow. The signed shift then rounds down: with a factor of 512 (one
        // half), 501 gives 250 and -501 gives -251.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int16_t>(v)) *
                                         static_cast<std::uint32_t>(f)) >> 10;
    };
    const std::int32_t advance = grid_fit ? grid(program.advance_width, fx) : mul_fix(xs, program.advance_width);
    if (program.points.empty() || program.contour_ends.empty()) {
        GlyphSlotLoad s = GlyphSlotLoad::empty();
        // A glyph without contours, such as a space, still has to move the pen; index 4 is the
        // horizontal advance.
        s.metrics[4] = grid_fit ? pix_round(advance) : advance;
        return s;
    }
    LoadedOutline o;
    o.contours = program.contour_ends;
    o.tags = program.tags;
    o.n_contours = static_cast<std::uint32_t>(program.contour_ends.size());
    o.points.reserve(program.points.size());
    for (const auto& p : program.points)
        o.points.push_back(grid_fit ? LoadedPoint{grid(p.x, fx), grid(p.y, fy), p.on_curve}
                                    : LoadedPoint{mul_fix(p.x, xs), mul_fix(p.y, ys), p.on_curve});
    const std::array<std::int32_t, 4> box = scaler::control_box(o.points);
    GlyphSlotLoad s;
    o.bounds = box;
    LoadedOutline moved = o;
    // Shifting by whole pixels keeps each point's place within its pixel: a left edge at 70 moves
    // to 6, not to 0.
    const std::int32_t dx = pix_floor(box[0]), dy = pix_floor(box[1]);
    for (auto& p : moved.points) {
        p.x = fixed::wrap_sub(p.x, dx);
        p.y = fixed::wrap_sub(p.y, dy);
    }
    // The size in whole pixels, left edge rounded down and right edge up: 70 to 130 gives 3 - 1 =
    // 2.
    moved.bounds = {0, 0, ((box[2] + 63) >> 6) - (box[0] >> 6), ((box[3] + 63) >> 6) - (box[1] >> 6)};
    s.outline = std::move(o);
    s.render_outline = std::move(moved);
    s.bitmap_origin = {box[0] >> 6, box[1] >> 6, (box[3] + 63) >> 6};
    if (grid_fit)
        s.metrics = {pix_ceil(box[2]) - pix_floor(box[0]), pix_ceil(box[3]) - pix_floor(box[1]), pix_floor(box[0]),
                     pix_ceil(box[3]), pix_round(advance), 0, 0, 0};
    else
        s.metrics = {box[2] - box[0], box[3] - box[1], box[0], box[3], advance, 0, 0, 0};
    s.cbox = s.bbox = box;
    return s;
}

// Feeds a Type 1 program to the latin autohinter. It keeps the outline in font units for analysis
// beside a scaled copy for the hinter to move, then packs the result as a ScaledGlyph so that
// slot_load_from_scaled can finish it.
Result<GlyphSlotLoad> Font::glyph_slot_load_type1_autohinted(std::uint16_t glyph, bool vertical, std::uint8_t mode) const {
    const Type1GlyphOutline program = GM_TRY(type1_glyph_program(glyph));
    if (program.points.empty() || program.contour_ends.empty()) return glyph_slot_load_type1_scaled(glyph, true);
    // n_contours is 16 bits wide below, and a larger count would be silently cut.
    if (program.contour_ends.size() > 0xFFFF)
        return std::unexpected(FontError::invalid_outline("Type 1 contour count is too large"));
    const SharedMetrics metrics = GM_TRY(autohint_metrics_for_glyph_checked(glyph));
    const tables::SizeState st = font_data->working.get();
    const std::int32_t xs = st.x_scale;
    // The autohinter's metrics carry their own vertical scale, and the points must start from it
    // to agree with them; the size's scale serves only when there are no metrics.
    const std::int32_t ys = metrics ? metrics->axis[1].scale_copy : st.y_scale;

    tt::glyf::GlyphOutline unscaled;
    unscaled.contour_ends = program.contour_ends;
    unscaled.n_contours = static_cast<std::uint16_t>(program.contour_ends.size());
    unscaled.is_cubic = 1;
    // Start values that any point replaces. The early return above guarantees there is at least
    // one.
    unscaled.x_min = unscaled.y_min = INT32_MAX;
    unscaled.x_max = unscaled.y_max = INT32_MIN;
    std::vector<tt::glyf::GlyphPoint> points;
    points.reserve(program.points.size());
    for (std::size_t i = 0; i < program.points.size(); ++i) {
        const auto& p = program.points[i];
        // The tag list may be shorter than the point list; points beyond its end use their
        // on-curve flag as the tag.
        const std::uint8_t tag = i < program.tags.size() ? program.tags[i] : p.on_curve;
        unscaled.points.push_back({p.x, p.y, tag, p.on_curve});
        unscaled.x_min = std::min(unscaled.x_min, p.x);
        unscaled.y_min = std::min(unscaled.y_min, p.y);
        unscaled.x_max = std::max(unscaled.x_max, p.x);
        unscaled.y_max = std::max(unscaled.y_max, p.y);
        points.push_back({mul_fix(p.x, xs), mul_fix(p.y, ys), tag, p.on_curve});
    }
    unscaled.header_x_min = unscaled.x_min;
    unscaled.header_y_max = unscaled.y_max;

    std::int32_t advance = pix_round(mul_fix(program.advance_width, xs));
    // If neither axis has measured widths, hinting is skipped and the points stay as scaled, with
    // the rounded advance.
    if (metrics && (metrics->axis[0].width_count != 0 || metrics->axis[1].width_count != 0)) {
        // The same four choices as autohint_options, packed 8 bits lower: mode 1 gives 0x01010100,
        // which unpacks to 0, 1, 1, 1, and mode 2 unpacks to 1, 0, 1, 0.
        const std::uint64_t bits = (std::uint64_t{mode == 0 || mode == 1 || mode == 3} << 8) | std::uint64_t{mode == 2} |
                                   (std::uint64_t{mode == 1 || mode == 2} << 16) |
                                   (std::uint64_t{mode == 1 || mode == 3} << 24);
        const autohint::latin::HintModes modes{static_cast<std::uint8_t>(bits & 1),
                                               static_cast<std::uint8_t>((bits >> 8) & 0xFF),
                                               static_cast<std::uint8_t>((bits >> 16) & 0xFF),
                                               static_cast<std::uint8_t>((bits >> 24) & 0xFF)};
        const auto r = autohint::latin::apply_hints_with_advance(points, unscaled, xs, ys, glyph, metrics.get(),
                                                                 setting_of(*this) != 0, modes, font_data.get(),
                                                                 mode == 1, 0, std::nullopt);
        if (r.has_advance) advance = r.advance;
    }

    ScaledGlyph g;
    // Measured only now, since hinting may have moved the points; the box of the unhinted outline
    // would place the bitmap wrongly.
    std::array<std::int32_t, 4> box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (const auto& p : points) {
        box[0] = std::min(box[0], p.x);
        box[1] = std::min(box[1], p.y);
        box[2] = std::max(box[2], p.x);
        box[3] = std::max(box[3], p.y);
    }
    LoadedOutline& o = g.outline;
    o.contours = program.contour_ends;
    o.n_contours = unscaled.n_contours;
    const std::int32_t dx = pix_floor(box[0]), dy = pix_floor(box[1]);
    for (std::size_t i = 0; i < points.size(); ++i) {
        o.points.push_back({fixed::wrap_sub(points[i].x, dx), fixed::wrap_sub(points[i].y, dy), points[i].on_curve});
        o.tags.push_back(points[i].flag);
    }
    o.bounds = {0, 0, ((box[2] + 63) >> 6) - (box[0] >> 6), ((box[3] + 63) >> 6) - (box[1] >> 6)};
    g.cbox = g.outline_bounds = g.bbox = box;
    g.pixel_box = {box[0] >> 6, box[1] >> 6, (box[2] + 63) >> 6, (box[3] + 63) >> 6};
    // Sends slot_load_from_scaled down its whole-pixel branch, which takes the bearings set below
    // instead of looking for vertical tables.
    g.has_autohint_vmetrics = 1;
    // The distance from the scaled left edge to the hinted one, rounded down to a pixel: a hinted
    // edge at 70 floors to 64, and with a scaled edge of 75 the difference of -11 becomes -64.
    g.ah_vert_bearing_x = pix_floor(pix_floor(box[0]) - mul_fix(xs, unscaled.x_min));
    g.ah_vert_bearing_y = pix_floor(pix_ceil(box[3]) - mul_fix(ys, unscaled.y_max));
    g.scaled_advance = g.advance = g.pp2_x = g.mono_advance = advance;
    g.lsb = mul_fix(xs, unscaled.x_min);
    return slot_load_from_scaled(glyph, std::move(g), by_layout(vertical));
}

}  // namespace glyphmill::font
