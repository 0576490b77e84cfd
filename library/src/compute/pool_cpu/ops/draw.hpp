#pragma once
// Drawing on the CPU back end: the native canvas (a private copy of the pixels
// in their own layout), the ellipse walker with its angular clip trees, the shape
// drawers, the ten drawing executors and the drawing batch. Everything runs on
// the calling thread; the SIMD back end reuses the walker and the clip builders.

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compute/mod.hpp"
#include "compute/pool_cpu/mod.hpp"
#include "compute/pool_simd/ops/draw_spans.hpp"
#include "draw/mod.hpp"

namespace zarvel::compute::pool_cpu::ops::draw {

using zarvel::draw::Ink;
using zarvel::draw::OptionalInk;
using zarvel::draw::Point;

enum class CanvasKind : std::uint8_t { L = 0, LA = 1, RGB = 2, RGBA = 3, I16 = 4 };

class NativeDrawCanvas final : public zarvel::draw::DrawCanvas {
public:
    // A copy of the pixels. RGB blends when `blend`; 16-bit grey stores the ink's
    // value whatever the mode's byte order; 16-bit colour and float layouts are
    // drawn on as RGBA bytes.
    [[nodiscard]] static NativeDrawCanvas from_image(const raster::dynamic::DynamicImage& image, bool blend);
    // Draws straight on the pixels of an 8-bit grey, grey-alpha, RGB or RGBA image or a 16-bit
    // grey one, which must outlive the canvas (into_image is not for such a canvas); nullopt
    // otherwise.
    [[nodiscard]] static std::optional<NativeDrawCanvas> over(raster::dynamic::DynamicImage& image, bool blend);
    // Whether `over` draws on such an image.
    [[nodiscard]] static bool draws_over(const raster::dynamic::DynamicImage& image) noexcept;

    // Writes one pixel; a pixel outside the canvas is dropped.
    void put_rgba(std::uint32_t x, std::uint32_t y, Ink ink) override;
    // Writes columns x0..x1 of row y, clipped to the canvas (or gathers them, see gather).
    void put_run(std::int64_t y, std::int64_t x0, std::int64_t x1, Ink ink);
    // From here on the runs asked for are gathered, not written, until write_gathered writes
    // them in order: whatever drew them (a record's clip trees, masks, edge lists, the list
    // itself) has made every allocation by then, so writing cannot fail part way. The bytes are
    // those of writing each run as it was asked for.
    void gather();
    void write_gathered() noexcept;
    // Asks for the memory of pixel (x, y), written soon; nothing outside the canvas.
    void prefetch(std::int64_t y, std::int64_t x) const noexcept;

    [[nodiscard]] CanvasKind kind() const noexcept { return kind_; }
    // Bytes per pixel of the 8-bit kinds.
    [[nodiscard]] unsigned channels() const noexcept {
        return kind_ == CanvasKind::LA ? 2 : kind_ == CanvasKind::RGB ? 3 : kind_ == CanvasKind::RGBA ? 4 : 1;
    }
    [[nodiscard]] bool blends() const noexcept { return blend_; }
    void set_blend(bool b) noexcept { blend_ = kind_ == CanvasKind::RGB && b; }
    // Runs asked for so far, written or clipped away: the work a drawing cost.
    [[nodiscard]] std::uint64_t runs() const noexcept { return runs_; }
    // The 16-byte vector blocks and byte-at-a-time tail of the 8-bit spans written so
    // far, each span counted by `pool_simd::ops::draw_span_counts`.
    [[nodiscard]] std::uint64_t vector_blocks() const noexcept { return blocks_; }
    [[nodiscard]] std::uint64_t scalar_tail() const noexcept { return tail_; }
    // The ink every pixel holds once spans of it, not blended, have covered every row
    // whole and no other ink has been written since; drawing it again changes nothing.
    [[nodiscard]] std::optional<Ink> solid() const noexcept {
        if (height_ == 0 || whole_rows_ != height_) return std::nullopt;
        return cover_ink_;
    }
    [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
    [[nodiscard]] std::uint32_t height() const noexcept { return height_; }

    // The canvas as an image of the layout its kind names; the samples are moved.
    [[nodiscard]] raster::dynamic::DynamicImage into_image() &&;

private:
    CanvasKind kind_ = CanvasKind::L;
    bool blend_ = false;  // RGB only
    std::vector<std::uint8_t> bytes_;
    std::uint8_t* borrowed_ = nullptr;  // the pixels drawn on when they are not bytes_
    std::vector<std::uint16_t> samples16_;
    std::uint16_t* borrowed16_ = nullptr;  // the same for samples16_
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint64_t runs_ = 0;
    std::uint64_t blocks_ = 0, tail_ = 0;
    // The writer of the last ink drawn, kept while records draw in that ink.
    pool_simd::ops::SpanInk span_ink_;
    std::optional<std::pair<Ink, bool>> span_key_;
    // Rows that hold cover_ink_ whole, and their count; made with the canvas, so that drawing
    // allocates nothing once it writes.
    std::vector<std::uint8_t> whole_;
    std::uint32_t whole_rows_ = 0;
    Ink cover_ink_ = 0;
    // A run clipped to the canvas.
    struct Run {
        std::uint32_t y, x0, x1;
        Ink ink;
    };
    std::vector<Run> gathered_;
    bool gathering_ = false;
    void write_run(std::uint32_t y, std::uint32_t x0, std::uint32_t x1, Ink ink) noexcept;
    void note_cover(std::uint32_t y, bool whole_row, Ink ink) noexcept;
};

// One span of the walker in doubled coordinates: columns X0..X1 of row Y.
struct Span {
    std::int32_t x0, y, x1;
    friend bool operator==(const Span&, const Span&) = default;
};

// The boundary walk of one quarter of an ellipse with extents (a, b), doubled.
struct QuarterWalker {
    unsigned __int128 a2 = 0, b2 = 0, a2b2 = 0;
    std::int32_t a = 0, cx = 0, cy = 0, ex = 0, ey = 0;
    bool finished = true;
    // Extents below 2^14, whose walk is computed in 64-bit integers (the same steps).
    bool small = false;
    static QuarterWalker start(std::int32_t a, std::int32_t b) noexcept;
    std::optional<std::pair<std::int32_t, std::int32_t>> step() noexcept;
    // Moves along the current row to the last point the walk takes on it, at once.
    void run_to_row_end() noexcept;
    // The first point the walk from start(a, b) takes on row y (of b's parity, at most
    // b - 2), found without walking the rows before it one by one.
    [[nodiscard]] static std::int32_t entry_at_row(std::int32_t a, std::int32_t b, std::int32_t y) noexcept;
};

// The spans of an elliptic ring of thickness w inscribed in extents (a, b).
class EllipseState {
public:
    [[nodiscard]] static EllipseState new_(std::int32_t a, std::int32_t b, std::int32_t w) noexcept;
    // The next span into `out`; false once the walk is done. Inline for the three spans of
    // four a row gives from its buffer (an optional span built through memory stalled the
    // walk on every one).
    [[nodiscard]] bool next(Span& out) noexcept {
        if (buffered_ > 0) {
            out = buffer_[--buffered_];
            return true;
        }
        return next_row(out);
    }
    [[nodiscard]] std::optional<Span> next() noexcept {
        Span s{};
        if (next(s)) return s;
        return std::nullopt;
    }
    // On a new state: skips the rows below y (doubled, of b's parity) where that saves a
    // long walk, leaving the state next() would leave once it had given them.
    void skip_rows_below(std::int32_t y) noexcept;

private:
    bool next_row(Span& out) noexcept;
    QuarterWalker outer_, inner_;
    std::array<Span, 4> buffer_{};
    std::uint8_t buffered_ = 0;
    std::int32_t py_ = 0, pl_ = 0, pr_ = 0, leftmost_ = 0;
    std::int32_t a_ = 0, b_ = 0, d_ = 0;  // extents, and the inner quarter's inset
    bool finished_ = true;
};

// Draws the ring of thickness w inscribed in the box (x0, y0, x1, y1).
void for_each_ellipse_span(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, std::int32_t w,
                           NativeDrawCanvas& canvas, Ink ink);

// A tree of half-planes a*X + b*Y + c >= 0 combined by AND and OR.
struct ClipNode {
    enum class Kind : std::uint8_t { HalfPlane, And, Or };
    Kind kind = Kind::HalfPlane;
    double a = 0, b = 0, c = 0;
    std::unique_ptr<ClipNode> left, right;

    [[nodiscard]] static std::unique_ptr<ClipNode> half_plane(double a, double b, double c);
    [[nodiscard]] static std::unique_ptr<ClipNode> both(Kind kind, std::unique_ptr<ClipNode> l,
                                                        std::unique_ptr<ClipNode> r);
    // Exchanges a and b in every half-plane.
    void transpose() noexcept;
};

struct Interval {
    std::int32_t lo, hi;
    friend bool operator==(const Interval&, const Interval&) = default;
};
// At most a few intervals per span; kept inline so clipping allocates nothing.
struct Intervals {
    std::array<Interval, 16> items{};
    std::size_t count = 0;
    void push(Interval i) noexcept {
        if (count < items.size()) items[count++] = i;
    }
    [[nodiscard]] std::span<const Interval> view() const noexcept { return {items.data(), count}; }
};

[[nodiscard]] Intervals clip_intervals(const ClipNode* node, std::int32_t x0, std::int32_t y, std::int32_t x1);
[[nodiscard]] Intervals union_intervals(Intervals list);

class ClipEllipseState {
public:
    ClipEllipseState(std::unique_ptr<ClipNode> root, EllipseState walker)
        : root_(std::move(root)), walker_(walker) {}
    [[nodiscard]] std::optional<Span> next();
    void skip_rows_below(std::int32_t y) noexcept { walker_.skip_rows_below(y); }
    // Ends the spans at the first row whose |Y| (doubled) is y or more.
    void stop_at_row(std::int64_t y) noexcept { stop_ = y; }
    [[nodiscard]] const ClipNode* root() const noexcept { return root_.get(); }
    void set_walker(EllipseState w) noexcept { walker_ = w; }
    void transpose() noexcept {
        if (root_) root_->transpose();
    }

private:
    std::unique_ptr<ClipNode> root_;
    std::deque<Span> queue_;
    EllipseState walker_;
    std::int64_t stop_ = std::numeric_limits<std::int64_t>::max();
};

void for_each_clipped_ellipse_span(std::int32_t x0, std::int32_t y0, std::int32_t a, std::int32_t b,
                                   ClipEllipseState state, NativeDrawCanvas& canvas, Ink ink);

[[nodiscard]] ClipEllipseState arc_clip_state(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end);
[[nodiscard]] ClipEllipseState pie_clip_state(std::int32_t a, std::int32_t b, std::int32_t w, float start, float end);
[[nodiscard]] ClipEllipseState pie_side_clip_state(std::int32_t a, std::int32_t b, std::int32_t w, float angle);
[[nodiscard]] ClipEllipseState chord_line_clip_state(std::int32_t a, std::int32_t b, std::int32_t w, float start,
                                                     float end);
[[nodiscard]] ClipEllipseState chord_clip_state(std::int32_t a, std::int32_t b, std::int32_t w, float start,
                                                float end);

// Shape drawers. Coordinates are taken wide so that derived boxes never wrap.
void draw_line_on_canvas(NativeDrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                         std::int32_t y1, Ink ink, std::uint32_t width);
void draw_rect_on_canvas(NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                         std::int64_t y1, OptionalInk fill, OptionalInk outline, std::uint32_t width);
void draw_rounded_rect_on_canvas(NativeDrawCanvas& canvas, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                 std::int32_t y1, OptionalInk fill, OptionalInk outline, std::uint32_t width,
                                 double radius);
void draw_ellipse_on_canvas(NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                            std::int64_t y1, OptionalInk fill, OptionalInk outline, std::uint32_t width);
void draw_polygon_on_canvas(NativeDrawCanvas& canvas, std::span<const Point> points, OptionalInk fill,
                            OptionalInk outline, std::uint32_t width);
void draw_arc_on_canvas(NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                        Ink ink, std::uint32_t width, double start, double end);
void draw_chord_on_canvas(NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                          std::int64_t y1, OptionalInk fill, OptionalInk outline, std::uint32_t width, double start,
                          double end);
void draw_pieslice_on_canvas(NativeDrawCanvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                             std::int64_t y1, OptionalInk fill, OptionalInk outline, std::uint32_t width,
                             double start, double end);

using ModeArg = std::optional<std::string_view>;
using DrawResult = Result<raster::dynamic::DynamicImage>;
[[nodiscard]] DrawResult cpu_execute_draw_line(const raster::dynamic::DynamicImage& image,
                                               const pipeline::PipelineOp& op, ModeArg mode);
[[nodiscard]] DrawResult cpu_execute_draw_rectangle(const raster::dynamic::DynamicImage& image,
                                                    const pipeline::PipelineOp& op, ModeArg mode);
[[nodiscard]] DrawResult cpu_execute_draw_rounded_rect(const raster::dynamic::DynamicImage& image,
                                                       const pipeline::PipelineOp& op, ModeArg mode);
[[nodiscard]] DrawResult cpu_execute_draw_ellipse(const raster::dynamic::DynamicImage& image,
                                                  const pipeline::PipelineOp& op, ModeArg mode);
[[nodiscard]] DrawResult cpu_execute_draw_circle(const raster::dynamic::DynamicImage& image,
                                                 const pipeline::PipelineOp& op, ModeArg mode);
[[nodiscard]] DrawResult cpu_execute_draw_polygon(const raster::dynamic::DynamicImage& image,
                                                  const pipeline::PipelineOp& op, ModeArg mode);
[[nodiscard]] DrawResult cpu_execute_draw_arc(const raster::dynamic::DynamicImage& image,
                                              const pipeline::PipelineOp& op, ModeArg mode);
[[nodiscard]] DrawResult cpu_execute_draw_chord(const raster::dynamic::DynamicImage& image,
                                                const pipeline::PipelineOp& op, ModeArg mode);
[[nodiscard]] DrawResult cpu_execute_draw_pieslice(const raster::dynamic::DynamicImage& image,
                                                   const pipeline::PipelineOp& op, ModeArg mode);
[[nodiscard]] DrawResult cpu_execute_draw_point(const raster::dynamic::DynamicImage& image,
                                                const pipeline::PipelineOp& op, ModeArg mode);

// Drawing records (one, or a run) drawn straight on the image's pixels (see
// CpuBatchHooks::in_place): the executors' bytes and telemetry, for the layouts
// NativeDrawCanvas::over draws on; none for the others; a record's own error.
[[nodiscard]] Result<std::optional<InPlaceWrite>> draw_in_place(const raster::dynamic::DynamicImage& image, OpSpan ops,
                                                                ModeName mode);

// The record's blend flag (false for records without one).
[[nodiscard]] bool record_blend(const pipeline::PipelineOp& op);
// Draws one checked drawing record on the canvas (see execute_draw_batch).
void draw_record(NativeDrawCanvas& canvas, const pipeline::PipelineOp& op, ModeArg mode);
// The same, whole or not at all: its runs gathered first, then written (a canvas over pixels an
// evaluation writes where they lie, which a failure part way through a record would leave half
// drawn).
void draw_record_whole(NativeDrawCanvas& canvas, const pipeline::PipelineOp& op, ModeArg mode);

// Draws every record, in order, on one canvas. Every record is checked first: a
// non-drawing record is "non-draw operation in draw batch" (ValueError).
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_draw_batch(const raster::dynamic::DynamicImage& image,
                                                                       OpSpan ops, ModeName mode);

[[nodiscard]] bool is_draw_op(pipeline::PipelineOpKind kind) noexcept;

}  // namespace zarvel::compute::pool_cpu::ops::draw
