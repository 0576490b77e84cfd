#pragma once
// The outline stroker behind the FT_Stroker_* handle functions: every contour of an outline
// becomes two closed borders at the radius on either side of it, joined round, bevelled or
// mitred at corners. All geometry is the integer CORDIC of fixed.hpp. A few exact inputs
// select stored results instead (stroker_results.cpp).
// Handles live in a per-thread registry; the text front end creates one per stroked text
// (stroker_new), counts the borders (stroker_count_borders) and exports them.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "../fixed.hpp"
#include "../font_types.hpp"

namespace glyphmill::ffi::handles {

using FT_Vector = fixed::Vec64;  // 26.6
using FT_Stroker = std::uintptr_t;

// An outline as the stroker reads and writes it. Tags: bits 0-1 are 1 on-curve, 0 conic
// control, 2 (or 3) cubic control; higher bits are ignored on input.
struct FT_Outline {
    std::vector<FT_Vector> points;
    std::vector<std::uint8_t> tags;
    std::vector<std::uint16_t> contours;  // last point of each contour
    std::int32_t flags = 0;
    friend bool operator==(const FT_Outline&, const FT_Outline&) = default;
};

// Tags of border points.
inline constexpr std::uint8_t STROKE_TAG_ON = 1;
inline constexpr std::uint8_t STROKE_TAG_CUBIC = 2;
inline constexpr std::uint8_t STROKE_TAG_BEGIN = 4;
inline constexpr std::uint8_t STROKE_TAG_END = 8;

// One border under construction.
struct StrokeBorderState {
    std::optional<std::size_t> start;  // first point of the open sub-path
    std::vector<FT_Vector> points;
    std::vector<std::uint8_t> tags;  // STROKE_TAG_*; neither ON nor CUBIC: conic control
    bool movable = false;            // the last point may be replaced by the next line point
    bool valid = false;              // set by the count step

    void move_to(FT_Vector p);
    void line_to(FT_Vector p, bool movable_after);
    void conic_to(FT_Vector control, FT_Vector to);
    void cubic_to(FT_Vector control1, FT_Vector control2, FT_Vector to);
    void close(bool reverse);
    void clear();
};

// A stored stroke result: one closed contour in FT_Outline form.
struct FixedBorder {
    std::vector<FT_Vector> points;
    std::vector<std::uint8_t> tags;
    std::vector<std::uint16_t> contours;
    std::int64_t flags = 0;
};

struct PendingConic {
    FT_Vector from, control, to;
};
struct PendingCubic {
    FT_Vector from, control1, control2, to;
};

enum : std::uint32_t { LINE_JOIN_ROUND = 0, LINE_JOIN_BEVEL = 1, LINE_JOIN_MITER_VARIABLE = 2, LINE_JOIN_MITER_FIXED = 3 };

struct StrokerState {
    std::optional<PendingConic> pending_conic;
    std::optional<PendingCubic> pending_cubic;
    StrokeBorderState right_border;  // border 1: at -90° of the direction of travel
    StrokeBorderState left_border;   // border 0: at +90°
    FixedBorder fixed_border_0;
    FixedBorder fixed_border_1;
    std::int64_t radius = 0;       // 26.6
    std::int64_t miter_limit = 0;  // 16.16
    FT_Vector center;
    FT_Vector subpath_start;
    FT_Vector previous_center;
    std::int64_t angle_in = 0;
    std::int64_t angle_out = 0;
    std::int64_t subpath_angle = 0;
    std::int64_t line_length = 0;  // 0 after a curve
    std::int64_t subpath_line_length = 0;
    std::uint32_t line_cap = 0;   // 0 butt, 1 round, 2 square; closed contours never reach a cap
    std::uint32_t line_join = 0;  // LINE_JOIN_*
    std::array<std::uint32_t, 4> fixed_counts{};
    std::uint32_t line_segment_count = 0;  // saturating
    bool first_point = false;
    bool subpath_open = false;
    bool fixed_pending = false;
    bool lines_only = false;
    bool handle_wide_strokes = false;
    bool use_fixed_result = false;
    // Stored results are chosen only inside a parse of a one-contour outline: a stored
    // result replaces the whole export, which would drop the other contours' stroke.
    bool fixed_results_allowed = false;

    [[nodiscard]] StrokeBorderState& border(int side) noexcept { return side == 0 ? left_border : right_border; }

    void rewind();
    void begin_contour(FT_Vector start);
    void line_to(FT_Vector to);
    void conic_to(FT_Vector control, FT_Vector to);
    void cubic_to(FT_Vector control1, FT_Vector control2, FT_Vector to);
    void end_subpath();
    // 0, or 20 for an invalid outline.
    [[nodiscard]] std::int32_t parse_outline(const FT_Outline& outline);

    // Stored results (stroker_results.cpp).
    void set_conic_success_outline();
    void set_cubic_success_outline();
    [[nodiscard]] bool select_line_fixture();

    // Geometry (stroker.cpp).
    void reset_pending_curve_state(FT_Vector from);
    void flush_pending_curves();
    void subpath_start_at(std::int64_t angle, std::int64_t length);
    void start_conic_subpath(std::int64_t angle);
    void append_line_segment_candidate(FT_Vector to);
    void append_conic_segment(FT_Vector control, FT_Vector to);
    void append_cubic_segment(FT_Vector control1, FT_Vector control2, FT_Vector to);
    void process_corner(std::int64_t line_length_out);
    void stroker_arcto(int side);
    void corner_inside(int side, std::int64_t line_length_out);
    void corner_outside(int side, std::int64_t line_length_out);
    void join_arc(bool first_arc, std::int64_t in, FT_Vector arc_start, std::int64_t bend_limit);
    void add_border_curve(int side, const FT_Vector* arc, bool cubic, FT_Vector control1, FT_Vector control2,
                          FT_Vector end);
};

// Creation and registration, as the text front end strokes text: round cap and join,
// miter limit 1.0, and the stored-result export selected (so stroking nothing exports nothing).
struct StrokerStyle {
    std::uint32_t line_cap = 1;
    std::uint32_t line_join = LINE_JOIN_ROUND;
    std::int64_t miter_limit = 0x10000;
};
[[nodiscard]] FT_Stroker stroker_new(std::int64_t radius, StrokerStyle style = {});

// 0, 6 for an unknown handle, 20 for an invalid outline.
[[nodiscard]] std::int32_t FT_Stroker_ParseOutline(FT_Stroker handle, const FT_Outline& outline);
[[nodiscard]] std::int32_t FT_Stroker_ConicTo(FT_Stroker handle, FT_Vector control, FT_Vector to);
[[nodiscard]] std::int32_t FT_Stroker_CubicTo(FT_Stroker handle, FT_Vector control1, FT_Vector control2, FT_Vector to);
[[nodiscard]] std::int32_t FT_Stroker_EndSubPath(FT_Stroker handle);
// Appends border 0, or border 1 for any other number; nothing for an unknown handle or a
// border the count step did not find consistent.
void FT_Stroker_ExportBorder(FT_Stroker handle, std::int32_t border, FT_Outline& outline);
void FT_Stroker_Done(FT_Stroker handle);
// Strokers registered on this thread and not yet released.
[[nodiscard]] std::size_t stroker_registry_size();

// Releases a handle on every exit of the scope that made it.
class StrokerGuard {
public:
    explicit StrokerGuard(FT_Stroker handle) noexcept : handle_(handle) {}
    ~StrokerGuard() { FT_Stroker_Done(handle_); }
    StrokerGuard(const StrokerGuard&) = delete;
    StrokerGuard& operator=(const StrokerGuard&) = delete;
    [[nodiscard]] FT_Stroker get() const noexcept { return handle_; }

private:
    FT_Stroker handle_;
};

struct StrokeCounts {
    std::size_t points = 0;
    std::size_t contours = 0;
    bool consistent = true;  // false: a walked border had unbalanced begin and end tags
};

// The count step before export, over both borders (no `border`) or one. A walked border is
// marked valid or not; an inconsistent one counts nothing. With the stored result selected,
// its counts. None for an unknown handle.
[[nodiscard]] std::optional<StrokeCounts> stroker_count_borders(FT_Stroker handle,
                                                                std::optional<std::int32_t> border = std::nullopt);

// The engine's outline type for rendering: none when a coordinate does not fit in 32 bits.
[[nodiscard]] std::optional<font::LoadedOutline> outline_snapshot_to_core(const FT_Outline& outline);

// The glyph whose stroke the front end takes from storage (stroker_results.cpp).
[[nodiscard]] bool stroker_matches_fixture(FT_Stroker handle);
[[nodiscard]] bool outline_matches_fixture(const FT_Outline& outline);
void fixture_stroked_outline(FT_Outline& outline);

}  // namespace glyphmill::ffi::handles
