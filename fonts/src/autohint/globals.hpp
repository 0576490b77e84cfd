#pragma once
// The auto-hinter's per-face state: which style each glyph belongs to (the coverage, from
// the character map or from a caller's glyph-style map) and each style's metrics, measured
// and scaled once per state. Copies of a FaceGlobals share one state; a size or variation
// change builds a new one. Computations run outside the state's lock and store their result
// after, so nothing re-enters it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../glyphmill_once_cell.hpp"
#include "styles.hpp"
#include "types.hpp"

namespace glyphmill::tables {
struct FontData;
}

namespace glyphmill::autohint::globals {

inline constexpr std::size_t STYLE_SLOTS = styles::STYLE_COUNT;

// Per-glyph style indices and flags, one entry per glyph of the face.
struct Coverage {
    std::vector<std::uint8_t> styles;
    types::GlyphFlags non_base;
    types::GlyphFlags digits;
};

// A glyph-style map (the format set_property_state takes) made by its function the first
// time it is read, since most faces never reach the auto-hinter. Copies share the map and
// compare equal. No default constructor, so `{}` still names the empty shared map.
class LazyStyleMap {
public:
    using Map = std::vector<std::uint16_t>;
    explicit LazyStyleMap(std::function<Map()> compute);
    [[nodiscard]] std::shared_ptr<const Map> get() const;
    const Map& operator*() const { return *get(); }
    const Map* operator->() const { return get().get(); }
    friend bool operator==(const LazyStyleMap& a, const LazyStyleMap& b) noexcept { return a.cell_ == b.cell_; }

private:
    struct Cell {
        std::function<Map()> compute;
        OnceCell<std::shared_ptr<const Map>> map;
    };
    std::shared_ptr<Cell> cell_;
};

// The face's current scales (16.16): the one place the auto-hinter reads the active size.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> face_scales(const tables::FontData& font_data);

class FaceGlobals {
public:
    std::shared_ptr<const tables::FontData> font_data;
    std::uint16_t glyph_count = 0;  // maxp.num_glyphs
    bool italic = false;            // the creator's option byte; stored, never consulted

    [[nodiscard]] static FaceGlobals new_(std::shared_ptr<const tables::FontData> font_data, bool italic);
    // The same, starting from the coverage `compute_coverage` gave for these tables.
    [[nodiscard]] static FaceGlobals new_with_coverage(std::shared_ptr<const tables::FontData> font_data, bool italic,
                                                       std::shared_ptr<const Coverage> coverage);
    // As `*this = new_(font_data, italic)`, keeping the state when no copy shares it and nothing
    // was stored in it (what a new state would be): opening installs a size several times.
    void renew(std::shared_ptr<const tables::FontData> font_data, bool italic);

    // Computes the coverage from the character map unless one is present.
    void ensure_coverage() const;
    // Replaces the coverage with a glyph-style map (style code in bits 0-12, non-base in bit
    // 14, digit in bit 15; none reads as empty) when it differs from the last one handed in;
    // always stores the increase-x-height value. The same map again costs a pointer compare.
    void set_property_state(std::shared_ptr<const std::vector<std::uint16_t>> map,
                            std::uint32_t increase_x_height) const;
    // The same with a map made only when the coverage is next read; the same map again costs
    // a pointer compare.
    void set_property_state(const LazyStyleMap& map, std::uint32_t increase_x_height) const;
    // The style's metrics, computed, scaled and cached on first use; none for a style
    // outside 0..58.
    [[nodiscard]] std::shared_ptr<const types::AfLatinMetrics> get_metrics_for_style(std::size_t style) const;

    [[nodiscard]] std::shared_ptr<const Coverage> coverage() const;
    [[nodiscard]] std::uint32_t increase_x_height() const;
    // The glyph's style: from the coverage for 0 < glyph < its length, else the fallback.
    [[nodiscard]] std::size_t style_of_glyph(std::uint32_t glyph) const;

private:
    struct State;
    std::shared_ptr<State> state_ = make_state();
    // Applies a lazy map handed to set_property_state since the coverage was last read.
    void apply_pending_map() const;
    static std::shared_ptr<State> make_state();
};

// The coverage of a character map, as ensure_coverage computes it.
[[nodiscard]] Coverage compute_coverage(const tables::FontData* font_data, std::uint16_t glyph_count);

// One style's metrics, unscaled (widths and zones in font units).
[[nodiscard]] types::AfLatinMetrics compute_style_metrics(const tables::FontData& font_data, std::size_t style,
                                                          const Coverage* coverage);

// Scales CJK and Indic metrics for the size.
void scale_cjk_metrics(types::AfLatinMetrics& metrics, std::int32_t x_scale, std::int32_t y_scale);

}  // namespace glyphmill::autohint::globals
