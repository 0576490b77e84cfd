#pragma once
// The glyph scaler: one glyph of an sfnt face, unscaled outline to 26.6 pixels, with its
// phantom points, advances, boxes and vertical metrics, hinted by the bytecode hinter, the
// auto-hinter or neither, and moved so the floor of its control box is the bitmap origin.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "font_types.hpp"
#include "glyphmill_result.hpp"

namespace glyphmill::tables {
struct FontData;
}
namespace glyphmill::tt::glyf {
struct GlyphOutline;
struct GlyphPoint;
struct CompositeComponent;
}  // namespace glyphmill::tt::glyf
namespace glyphmill::tt::hinter::exec {
class ExecContext;
}
namespace glyphmill::autohint::types {
struct AfLatinMetrics;
}

namespace glyphmill::scaler {

// The scales and ppems of one size as the hinter sees them: 16.16 scales of whole ppems
// where the face asks for them, the larger ppem and each ppem's ratio to it.
struct GlyphScale {
    std::int32_t x_scale = 0x10000;
    std::int32_t y_scale = 0x10000;
    std::int32_t hint_scale = 0x10000;
    std::int32_t hint_ppem = 0;
    std::int32_t x_ratio = 0x10000;
    std::int32_t y_ratio = 0x10000;
    std::int32_t point_size = 0;  // 26.6
    friend bool operator==(const GlyphScale&, const GlyphScale&) = default;
};

using Box = std::array<std::int32_t, 4>;  // x_min, y_min, x_max, y_max
using SharedMetrics = std::shared_ptr<const autohint::types::AfLatinMetrics>;

struct ScaledGlyph {
    font::LoadedOutline outline;  // moved to the bitmap origin; bounds 0, 0, width, rows
    std::uint32_t has_autohint_vmetrics = 0;
    std::int32_t ah_vert_bearing_x = 0, ah_vert_bearing_y = 0, ah_vert_advance = 0;
    std::uint32_t has_native_vmetrics = 0;
    std::int32_t native_vert_bearing_y = 0, native_vert_advance = 0;
    std::int32_t scaled_advance = 0;  // before any hinting
    std::int32_t advance = 0;
    std::int32_t pp1_x = 0, pp2_x = 0, pp3_y = 0, pp4_y = 0;
    std::int32_t mono_advance = 0;
    std::int32_t lsb = 0;
    Box cbox{};            // before the move
    Box outline_bounds{};  // the same, as the outline's absolute bounds
    Box bbox{};            // exact, before the move
    Box pixel_box{};
    bool bytecode_ran = false;
};

// Metrics of a composite's last USE_MY_METRICS component.
struct ComponentMetrics {
    std::int32_t advance = 0, mono_advance = 0;
    std::int32_t pp1_x = 0, pp2_x = 0, pp3_y = 0, pp4_y = 0;
};

// Option word bytes (little-endian): 0 the face's auto-hinter setting (bit 0), 1 no
// horizontal hinting, 2 stem adjust, 3 horizontal snap, 4 vertical snap, 5 vertical layout.
// Mode word bytes: 0 target mode, 1 direct scaled load, 2 take the auto-hinter's advance,
// 3 no hdmx.
[[nodiscard]] Result<ScaledGlyph> scale_glyph_impl(const tables::FontData& fd, std::uint16_t glyph,
                                                   SharedMetrics style_metrics, std::uint64_t options,
                                                   std::uint32_t mono, std::uint8_t target_mode,
                                                   std::uint8_t direct_flag, std::uint16_t mode_high,
                                                   const tt::hinter::exec::ExecContext* context, std::uint8_t use_hdmx);

[[nodiscard]] Result<ScaledGlyph> scale_glyph_impl_with_scale(const tables::FontData& fd, std::uint16_t glyph,
                                                              GlyphScale scale, SharedMetrics style_metrics,
                                                              std::uint64_t options, bool hinting, std::uint32_t mono,
                                                              std::uint32_t mode,
                                                              const tt::hinter::exec::ExecContext* context,
                                                              std::uint8_t use_hdmx);

// The size's scales for a glyph load: the hinter's whole-ppem scales when no style metrics
// are passed and the face has bytecode or no glyf outlines, else the requested ones.
[[nodiscard]] GlyphScale glyph_scale_for(const tables::FontData& fd, bool has_style_metrics);

// An fpgm of at least one byte or a prep of at least 8 bytes.
[[nodiscard]] bool face_has_bytecode(const tables::FontData& fd) noexcept;

// pp1.x in font units: header xMin less the bearing; a composite takes its last
// USE_MY_METRICS component's own.
[[nodiscard]] Result<std::int32_t> effective_composite_pp1x_fu(const tables::FontData& fd, std::uint16_t glyph,
                                                               const tt::glyf::GlyphOutline& outline);

struct VerticalPhantoms {
    std::int32_t pp3 = 0, pp4 = 0;      // font units
    std::int32_t pp3_26 = 0, pp4_26 = 0;  // font units in 26.6
};
[[nodiscard]] Result<VerticalPhantoms> vertical_phantom_font_units(
    const tables::FontData& fd, std::uint16_t glyph, std::int32_t y_max, std::size_t point_count,
    std::span<const tt::glyf::CompositeComponent> components);

[[nodiscard]] Result<tt::hinter::exec::ExecContext> prepare_native_bytecode_context(const tables::FontData& fd,
                                                                                    const GlyphScale& scale,
                                                                                    std::uint8_t target_mode);

// The face data the auto-hinter's globals of this face read: one copy kept in the face
// data's snapshot slot, following its size.
[[nodiscard]] std::shared_ptr<const tables::FontData> shared_face_data_for_autohint(const tables::FontData& fd);

// One tag per point: the curve tag of cubic outlines, the on-curve bit of the others.
void tags_from_outline_points(const tt::glyf::GlyphOutline& outline, std::vector<std::uint8_t>& tags);

// The hdmx width of the glyph at `ppem` (below 256), in pixels; none without a record.
[[nodiscard]] std::optional<std::uint8_t> hdmx_advance_for_ppem(const tables::FontData& fd, std::uint16_t glyph,
                                                                std::uint32_t ppem);

// Minimum and maximum x and y of the points; zeros without points.
[[nodiscard]] Box control_box(std::span<const font::LoadedPoint> points) noexcept;

// The exact bounding box of an outline; the control box when a contour is malformed.
[[nodiscard]] Box exact_bbox(std::span<const font::LoadedPoint> points, std::span<const std::uint8_t> tags,
                             std::span<const std::uint16_t> contours, const Box& cbox);

struct Point26 {
    std::int32_t x = 0, y = 0;
};
void bbox_conic_to(Point26 last, Point26 control, Point26 to, Box& box);
void bbox_cubic_check(std::int64_t p1, std::int64_t p2, std::int64_t p3, std::int64_t p4, std::int32_t& min,
                      std::int32_t& max);

}  // namespace glyphmill::scaler
