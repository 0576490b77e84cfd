// The face data's outline accessors and varied advances.

#include <algorithm>

#include "tables.hpp"

namespace glyphmill::tables {

namespace {

// An empty vector gives false, so a face without variation coordinates takes the same path as one
// at its default position.
bool any_nonzero(const std::vector<std::int32_t>& coords) {
    return std::any_of(coords.begin(), coords.end(), [](std::int32_t c) { return c != 0; });
}

// Tries CFF2 first and falls back to glyf; plain CFF has to be handled by the caller, as both
// callers here do.
Result<OutlineCache::Shared> load_uncached(const FontData& fd, std::uint16_t glyph, bool composite_instructions) {
    if (fd.cff2) return std::make_shared<const tt::glyf::GlyphOutline>(GM_TRY(fd.cff2->load_glyph(glyph)));
    tt::glyf::GlyphLoadOptions opt;
    if (fd.gvar && any_nonzero(fd.normalized_coords_16)) {
        // The optional holds a Result, so a failed gvar parse surfaces only here, at non-zero
        // coordinates; at the default position the same face still loads its outlines.
        if (!*fd.gvar) return std::unexpected(fd.gvar->error());
        opt.gvar = &**fd.gvar;
        opt.coords = fd.normalized_coords_16;
    }
    opt.load_composite_instructions = composite_instructions ? 1 : 0;
    return std::make_shared<const tt::glyf::GlyphOutline>(GM_TRY(tt::glyf::load_glyph_inner(
        fd.glyf, fd.loca, static_cast<std::uint16_t>(fd.head.index_to_loc_format), glyph, fd.hmtx, opt)));
}

}  // namespace

Result<OutlineCache::Shared> FontData::load_glyph_outline(std::uint16_t glyph) const {
    if (cff) return std::make_shared<const tt::glyf::GlyphOutline>(GM_TRY(cff->load_glyph(glyph)));
    // The lock is not held between this lookup and the insert, so two threads may both load a
    // glyph; the later insert replaces the entry, and shared ownership keeps the earlier outline
    // alive for its holder.
    if (auto hit = outline_cache.find(glyph)) return hit;
    auto outline = GM_TRY(load_uncached(*this, glyph, true));
    if (!FileBytes::reads_interrupted()) outline_cache.insert(glyph, outline);  // else made from unread bytes
    return outline;
}

Result<OutlineCache::Shared> FontData::load_glyph_outline_no_hinting(std::uint16_t glyph) const {
    if (cff) return std::make_shared<const tt::glyf::GlyphOutline>(GM_TRY(cff->load_glyph(glyph)));
    // Bypasses the cache in both directions, because its entries were loaded with composite
    // instructions and carry no mark to tell the two kinds apart.
    return load_uncached(*this, glyph, false);
}

Result<tt::glyf::GlyphOutline> FontData::load_glyph_scaled_no_hinting(std::uint16_t glyph, std::int32_t x_scale,
                                                                      std::int32_t y_scale) const {
    tt::glyf::GlyphLoadOptions opt;
    opt.scale_points = 1;
    opt.x_scale = x_scale;
    opt.y_scale = y_scale;
    if (has_variation_coords()) {
        // Set even when the face has no gvar, so the loader still learns that the coordinates are
        // not the default ones.
        opt.variations_active = 1;
        if (gvar) {
            if (!*gvar) return std::unexpected(gvar->error());
            opt.gvar = &**gvar;
            opt.coords = normalized_coords_16;
        }
    }
    return tt::glyf::load_glyph_inner(glyf, loca, static_cast<std::uint16_t>(head.index_to_loc_format), glyph, hmtx, opt);
}

bool FontData::has_variation_coords() const noexcept { return any_nonzero(normalized_coords_16); }

std::shared_ptr<const FontData> FontData::clone_for_independent_face() const {
    auto copy = std::make_shared<FontData>(*this);
    SizeState s = copy->working.get();
    const SizeState old = s;
    s = SizeState{};
    // The interpreter version and the CFF setting do not depend on the size, so they survive the
    // reset.
    s.marker = old.marker;
    s.cff_setting = old.cff_setting;
    // 0x10000 is 1.0 in 16.16; a default SizeState leaves both ratios at 0.
    s.x_ratio = s.y_ratio = 0x10000;
    copy->working.set(s);
    copy->outline_cache.clear();
    copy->direct_outline_cache.clear();
    copy->autohint_snapshot = AutohintSnapshot{};
    // The member-wise copy still points at the source record, so it is redirected here; being
    // weak, it creates no ownership cycle.
    copy->self = copy;
    copy->autohint_snapshot.set_self(copy);
    return copy;
}

std::shared_ptr<const FontData> FontData::clone_with_variation_coordinates(std::uint16_t index,
                                                                         std::vector<std::int32_t> design,
                                                                         std::vector<std::int16_t> normalized,
                                                                         std::vector<std::int32_t> normalized_16,
                                                                         bool non_default) const {
    // The size in the working state carries over, unlike in clone_for_independent_face.
    auto copy = std::make_shared<FontData>(*this);
    copy->face_index = index;
    copy->design_coords = std::move(design);
    copy->normalized_coords = std::move(normalized);
    // Copied before the move on the next line, which would otherwise leave nothing to copy.
    copy->normalized_coords_16_copy = normalized_16;
    copy->normalized_coords_16 = std::move(normalized_16);
    copy->non_default_coords = non_default;
    copy->outline_cache.clear();
    copy->direct_outline_cache.clear();
    copy->autohint_snapshot = AutohintSnapshot{};
    copy->self = copy;
    copy->autohint_snapshot.set_self(copy);
    return copy;
}

Result<std::int32_t> FontData::hmtx_hori_advance_with_gvar_delta(std::uint16_t glyph, std::size_t n_points) const {
    const std::int32_t a = GM_TRY(tt::glyf::advance_of(hmtx, glyph));
    if (!any_nonzero(normalized_coords_16)) return a;
    // HVAR takes precedence: when it is present gvar is not consulted, so a failed gvar parse does
    // not matter here.
    if (hvar) {
        const auto [outer, inner] = hvar->advance_index(glyph);
        const std::int32_t d = tt::varstore::ItemVariationStore::item_delta(hvar->store, outer, inner, normalized_coords);
        // Added as unsigned so that an extreme delta wraps instead of overflowing a signed
        // integer.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(d));
    }
    if (!gvar) return a;
    if (!*gvar) return std::unexpected(gvar->error());
    std::vector<std::int32_t> coords;
    coords.reserve(normalized_coords.size());
    // F2Dot14 to 16.16: 1.0 is 0x4000, and times 4 it becomes 0x10000.
    for (const auto c : normalized_coords) coords.push_back(std::int32_t{c} * 4);
    // The four extra points are the phantom points, which follow the glyph's own; the first two
    // mark the left and right ends of the advance.
    const auto deltas = GM_TRY(tt::gvar::GvarTable::glyph_deltas_fixed_inner(**gvar, glyph, n_points + 4, coords, nullptr));
    if (!deltas) return a;
    const auto rounded_x = [&](std::size_t i) {
        // Rounds 16.16 to whole units with halves going up: 0x18000 (1.5) gives 2 and -0x18000
        // gives -1. The sum is 64-bit so that adding the half cannot overflow, and an index past
        // the deltas counts as 0.
        return i < deltas->size() ? static_cast<std::int32_t>((std::int64_t{(*deltas)[i].first} + 0x8000) >> 16) : 0;
    };
    // The advance grows by the right phantom point's shift less the left one's: 500 with shifts of
    // +20 and -5 gives 525.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(rounded_x(n_points + 1)) -
                                     static_cast<std::uint32_t>(rounded_x(n_points)));
}

std::int32_t FontData::hmtx_hori_advance_with_gvar_delta_or_hmtx(std::uint16_t glyph, std::size_t n_points) const {
    const auto r = hmtx_hori_advance_with_gvar_delta(glyph, n_points);
    // Any failure, including a broken gvar, is dropped in favour of the unvaried advance, for
    // callers that cannot report an error.
    return r ? *r : tt::glyf::advance_or_zero(hmtx, glyph);
}

}  // namespace glyphmill::tables
