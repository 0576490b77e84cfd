#pragma once
// Drawing: the draw object that turns shape calls into pending drawing records,
// and the scan-conversion helpers every back end shares to decide which pixels a
// polygon or a line covers (draw object in draw.cpp, mask stamping in bitmap.cpp,
// helpers in scan.cpp).

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "image/image.hpp"
#include "pending_op.hpp"
#include "raster/buffer.hpp"
#include "result.hpp"

namespace zarvel::font {
class FreeTypeFont;
struct ImageFontTextOptions;
}  // namespace zarvel::font

namespace zarvel::draw {

using pipeline::Point;
// Four bytes in storage order, byte 0 in the low bits.
using Ink = std::uint32_t;
using OptionalInk = std::optional<Ink>;

// A writable pixel surface. Callers pass pixels inside it; writes outside are dropped.
class DrawCanvas {
public:
    virtual ~DrawCanvas() = default;
    virtual void put_rgba(std::uint32_t x, std::uint32_t y, Ink ink) = 0;
};

// A non-owning reference to a run consumer: (y, first x, last x), both inclusive.
class SpanRef {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, SpanRef>)
    SpanRef(F& f) noexcept  // NOLINT: implicit by design
        : obj_(static_cast<void*>(std::addressof(f))),
          call_([](void* o, std::int32_t y, std::int32_t a, std::int32_t b) { (*static_cast<F*>(o))(y, a, b); }) {}
    void operator()(std::int32_t y, std::int32_t x0, std::int32_t x1) const { call_(obj_, y, x0, x1); }

private:
    void* obj_;
    void (*call_)(void*, std::int32_t, std::int32_t, std::int32_t);
};

// Fills a polygon's interior by scanlines: every emitted run lies inside
// 0..width-1 and 0..height-1. Horizontal edges are emitted as runs of their own,
// so a run may be emitted twice. Fewer than two points emit nothing.
void for_each_polygon_fill_span(std::span<const Point> points, std::int32_t width, std::int32_t height,
                                SpanRef consumer);

// The same fill written through a canvas with one ink.
void fill_polygon(std::span<const Point> points, std::int32_t width, std::int32_t height, DrawCanvas& canvas,
                  Ink ink);

// Visits the points of the segment, start first and end last: max(|dx|, |dy|) + 1
// of them. Given a view, the steps whose major coordinate (x of an x-major walk,
// y of a y-major one) lies outside [0, limit) are skipped: the minor coordinate
// is computed in closed form, so every visited point inside the view is the same.
template <class Visit>
void for_each_bresenham_point(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, Visit&& visit,
                              std::int64_t x_limit = INT64_MAX, std::int64_t y_limit = INT64_MAX) {
    const std::int64_t dx = x1 >= x0 ? std::int64_t{x1} - x0 : std::int64_t{x0} - x1;
    const std::int64_t dy = y1 >= y0 ? std::int64_t{y1} - y0 : std::int64_t{y0} - y1;
    const std::int64_t sx = x1 < x0 ? -1 : 1;
    const std::int64_t sy = y1 < y0 ? -1 : 1;
    // Beyond any 32-bit coordinate; keeps limit - start from overflowing.
    x_limit = std::min<std::int64_t>(x_limit, std::int64_t{1} << 40);
    y_limit = std::min<std::int64_t>(y_limit, std::int64_t{1} << 40);
    // The steps i in [0, n) whose major coordinate start + s*i lies in [0, limit).
    const auto window = [](std::int64_t start, std::int64_t s, std::int64_t n, std::int64_t limit) {
        std::int64_t lo = 0, hi = n;
        if (limit == std::int64_t{1} << 40) return std::pair{lo, hi};  // no view given
        if (s > 0) {
            lo = std::max<std::int64_t>(lo, -start);
            hi = std::min<std::int64_t>(hi, limit - start);
        } else {
            lo = std::max<std::int64_t>(lo, start - limit + 1);
            hi = std::min<std::int64_t>(hi, start + 1);
        }
        return std::pair{lo, std::max(lo, hi)};
    };
    if (dx == 0 && dy == 0) {
        // only the end point
    } else if (dx == 0 || dy == 0 || dy < dx) {
        const bool x_major = dy < dx || dy == 0;
        const std::int64_t n = x_major ? dx : dy;
        const std::int64_t minor = x_major ? dy : dx;
        const auto [lo, hi] = x_major ? window(x0, sx, n, x_limit) : window(y0, sy, n, y_limit);
        for (std::int64_t i = lo; i < hi; ++i) {
            // Minor steps made before step i: floor((2 minor i + n) / (2 n)) on the
            // Bresenham rule e = 2 minor - n, stepping when e >= 0.
            const std::int64_t m = minor == 0 ? 0 : static_cast<std::int64_t>((static_cast<__int128>(2 * minor) * i + n) /
                                                                              (2 * static_cast<__int128>(n)));
            if (x_major) {
                visit(static_cast<std::int64_t>(x0) + sx * i, static_cast<std::int64_t>(y0) + sy * m);
            } else {
                visit(static_cast<std::int64_t>(x0) + sx * m, static_cast<std::int64_t>(y0) + sy * i);
            }
        }
    } else {
        // y-major, diagonals included
        const auto [lo, hi] = window(y0, sy, dy, y_limit);
        for (std::int64_t i = lo; i < hi; ++i) {
            const std::int64_t m = static_cast<std::int64_t>((static_cast<__int128>(2 * dx) * i + dy) /
                                                             (2 * static_cast<__int128>(dy)));
            visit(static_cast<std::int64_t>(x0) + sx * m, static_cast<std::int64_t>(y0) + sy * i);
        }
    }
    visit(std::int64_t{x1}, std::int64_t{y1});
}

// The four corners of the quadrilateral that draws the segment with `width`;
// none when the end points coincide.
[[nodiscard]] std::optional<std::array<Point, 4>> wide_line_polygon_points(std::int32_t x0, std::int32_t y0,
                                                                          std::int32_t x1, std::int32_t y1,
                                                                          std::uint32_t width);

// ---- the draw object (draw.cpp) ----

// A colour argument as the Python layer converted it.
struct UnsupportedColor {};
using DrawColorInput = std::variant<std::monostate, std::string, std::int64_t, double, std::vector<std::int64_t>,
                                    UnsupportedColor>;

// A coordinate argument as the Python layer converted it.
struct OtherSequence {};
struct NotSequence {};
using DrawPointsInput =
    std::variant<std::vector<std::int32_t>, std::vector<std::vector<std::int32_t>>, OtherSequence, NotSequence>;

[[nodiscard]] Result<std::array<std::int32_t, 4>> normalize_draw_box(const DrawPointsInput& input);
[[nodiscard]] Result<std::vector<Point>> normalize_draw_point_input(const DrawPointsInput& input);
[[nodiscard]] Result<std::vector<Point>> normalize_draw_points(const DrawPointsInput& input, bool allow_short);

// A line of text rendered and placed: its mask's top-left corner on the image, its size, and
// its bytes (one coverage byte a pixel, or red, green, blue and coverage where `colour`).
struct TextStamp {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> mask;
    bool colour = false;
};

// The lines of a text rendered, in order, and the error that stopped the rendering at a line
// (the lines before it rendered); `stopped` holds a value where every line rendered.
struct TextLines {
    std::vector<TextStamp> lines;
    Status stopped;
};

// A text mask as a composition takes it: a TextStamp's fields, its bytes viewed.
struct TextMaskView {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    std::span<const std::uint8_t> mask;
    bool colour = false;
};

class Draw {
public:
    // "mode mismatch" (ValueError) unless `mode` is absent, the image's mode, or
    // "RGBA" over an "RGB" image.
    [[nodiscard]] static Result<Draw> new_(const image::Image& image, std::optional<std::string> mode);

    [[nodiscard]] const std::optional<std::string>& image_mode() const noexcept { return image_mode_; }
    [[nodiscard]] const std::optional<std::string>& mode() const noexcept { return mode_; }
    [[nodiscard]] const image::Image& image() const noexcept { return image_.get(); }
    // Its pending writes written where its pixels lie (`Image::load_in_place`), which leaves its
    // mode, size and pixels as they read; false where that does not apply.
    [[nodiscard]] bool may_load_in_place() const noexcept { return image_.get().may_load_in_place(); }
    [[nodiscard]] Result<bool> load_in_place() { return image_.load_in_place(); }
    // This object's image where it is a copy of `handed`'s pending list (the image it handed out,
    // the same result cell), for a pass in place over `handed` to leave as it leaves `handed`
    // (`Image::load_in_place`'s twin); null otherwise.
    [[nodiscard]] image::Image* list_twin_of(const image::Image& handed) noexcept { return image_.twin_of(handed); }
    // Whether the image was handed out before (the Python layer's `image`), and that it is now.
    [[nodiscard]] bool handed_out() const noexcept { return handed_out_; }
    void note_handed_out() noexcept { handed_out_ = true; }

    [[nodiscard]] std::string effective_mode() const;
    [[nodiscard]] bool alpha_blend_rgb() const noexcept;
    [[nodiscard]] OptionalInk default_shape_ink() const;
    [[nodiscard]] Result<Ink> color_with_input(const DrawColorInput& colour) const;
    [[nodiscard]] Result<Ink> text_color_with_input(const DrawColorInput& colour) const;

    void polygon(std::span<const Point> points, OptionalInk fill, OptionalInk outline, std::int32_t width);
    void polyline(std::span<const Point> points, Ink ink, std::int32_t width);
    [[nodiscard]] Status ellipse(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, OptionalInk fill,
                                 OptionalInk outline, std::int32_t width);
    void pieslice(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, OptionalInk fill,
                  OptionalInk outline, double start, double end, std::int32_t width);
    // Stamps `mask` ("1", "L", "RGBA" or "RGBa") with its top-left corner at (x, y) in one
    // ink (white when absent): pending records run first, then the mask is composed into the
    // pixels where they lie (copied once first where another image shares them); the image
    // keeps its mode and size (bitmap.cpp).
    [[nodiscard]] Status bitmap(std::int32_t x, std::int32_t y, const image::Image& mask, OptionalInk ink);
    // The first check `bitmap` makes, reading nothing but the mask's mode: "bad transparency mask".
    [[nodiscard]] Status check_bitmap_mask(const image::Image& mask) const;
    // This object over its image made concrete, for labels composed into it: a pending image is
    // evaluated aside, its pixels leaving its own result where only it holds them, so the new
    // object holds them alone; this one stays as it was.
    [[nodiscard]] Result<Draw> evaluated_aside();
    // ValueError "Embedded color supported only in RGB and RGBA modes" when `embedded_color`
    // is set on any other drawing mode.
    [[nodiscard]] Status validate_text_options(bool embedded_color) const;
    // Composes a rendered text mask with its top-left corner at (x, y): one coverage byte a
    // pixel, or red, green, blue and coverage when `colour` (whose colour then replaces the
    // ink's), into the pixels where they lie as `bitmap` does. The image keeps its mode;
    // "image has wrong mode" where its storage cannot be composed (bitmap.cpp).
    [[nodiscard]] Status compose_text(std::int32_t x, std::int32_t y, std::span<const std::uint8_t> mask,
                                      std::uint32_t width, std::uint32_t height, bool colour, Ink ink);
    // Renders one line with `font` and composes it at (x, y) in `ink` (text.cpp): "1", "F",
    // "I" and "P" targets get a bilevel mask. Returns the mask's size; an empty mask leaves
    // the image as it is.
    [[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>> text_with_options_inner(
        std::int32_t x, std::int32_t y, std::string_view text, font::FreeTypeFont& font, Ink ink,
        const font::ImageFontTextOptions& options);
    // text_with_options_inner in its two halves: the font's, which reads no pixels, and the
    // composition, which evaluates the image (the Python layer gives the interpreter lock up
    // for that one alone, where the image is pending). An empty stamp leaves the image as it is.
    [[nodiscard]] Result<TextStamp> render_text(std::int32_t x, std::int32_t y, std::string_view text,
                                                font::FreeTypeFont& font, Ink ink,
                                                const font::ImageFontTextOptions& options) const;
    [[nodiscard]] Status stamp_text(const TextStamp& stamp, Ink ink);
    // Composes the stamps in order in one composition, which allocates all it needs before it
    // writes: a failure leaves the image as it was. Empty stamps are passed over.
    [[nodiscard]] Status stamp_texts(std::span<const TextStamp> stamps, Ink ink);
    // Draws the lines of `text` (split at line feeds) from (x, y) down, `spacing` pixels
    // apart; an empty line advances by spacing + 10. Every line is rendered before any is
    // composed: the lines before one that fails to render are drawn, and the error returned.
    [[nodiscard]] Status multiline_text_with_options(std::string_view text, font::FreeTypeFont& font, Ink ink,
                                                     const font::ImageFontTextOptions& options, double x, double y,
                                                     double spacing);
    // The font's half of it: the lines rendered (for this object's mode) and placed, up to the
    // first that fails, reading no pixels.
    [[nodiscard]] TextLines render_multiline_text(std::string_view text, font::FreeTypeFont& font, Ink ink,
                                                  const font::ImageFontTextOptions& options, double x, double y,
                                                  double spacing) const;
    // The image becomes a loaded RGBA image over `buffer`; "CMYK", "F" and "I" keep their name.
    void set_image(raster::buffer::Rgba8Buffer buffer);
    // The name such an image keeps (absent for "RGBA").
    [[nodiscard]] std::optional<std::string> rgba_label() const;
    // Appends a drawing record: every shape comes here, those built above and those the caller
    // builds (rectangles, arcs, circles, points).
    void push(pipeline::PipelineOp op) { image_.append(std::move(op)); }
private:
    class Surface;

public:
    // A call of several records (a polyline, joints): while it lives they are appended to an
    // image aside, which becomes this object's image only when the call is `done`. A call that
    // fails part way (short of memory, or on an argument) leaves the image as it was, and
    // nothing is taken back.
    class Call {
    public:
        explicit Call(Draw& d) noexcept : surface_(d.image_) { surface_.open_call(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        ~Call() { surface_.close_call(false); }
        void done() noexcept { surface_.close_call(true); }

    private:
        Surface& surface_;
    };
    // Fill and outline as queued: both as given when either is, else the default outline.
    [[nodiscard]] std::pair<OptionalInk, OptionalInk> shape_inks(OptionalInk fill, OptionalInk outline) const;

private:
    // The pending image made concrete for a composition into it (see evaluated_aside).
    [[nodiscard]] Result<image::Image> image_for_writing();
    // Runs `compose(concrete)` on the image made concrete (itself when it is); `compose` checks
    // everything before it writes and leaves the composed image in `concrete`, which then
    // becomes the image. On failure the image is as it was (bitmap.cpp).
    template <class F>
    [[nodiscard]] Status compose_concrete(F&& compose);
    // Composes the text masks in order, as compose_text does one.
    [[nodiscard]] Status compose_texts(std::span<const TextMaskView> texts, Ink ink);

    Draw(std::optional<std::string> image_mode, std::optional<std::string> mode, image::Image image)
        : image_mode_(std::move(image_mode)), mode_(std::move(mode)), image_(std::move(image)) {}

    // The image drawn on. A record reaches it only through `append`; a composition writes into
    // it only where it is concrete, or puts a concrete image in its place.
    class Surface {
    public:
        explicit Surface(image::Image image) : image_(std::move(image)) {}
        [[nodiscard]] const image::Image& get() const noexcept { return image_; }
        // Read since the last drawing (its image handed out and evaluated), the drawings go on
        // over the pixels it evaluated to, which become its own, and not over a list another
        // image holds the start of (taken out of its result where only it holds them): so they
        // are written where those pixels lie.
        void append(pipeline::PipelineOp op) {
            if (!calling_) {
                if (image_.evaluated_at_hand()) image_ = image_.load_aside_for_writing().value_or(image_);
                image_ = image_.push_op(std::move(op));
                return;
            }
            if (staged_) {
                staged_ = staged_->push_op(std::move(op));
                return;
            }
            // The image is not changed: a pending one left without its result stays whole.
            const image::Image from =
                image_.evaluated_at_hand() ? image_.load_aside_for_writing().value_or(image_) : image_;
            staged_.emplace(from.push_op(std::move(op)));
        }
        void open_call() noexcept { calling_ = true; }
        // The records of the call put in place where `keep`, else dropped.
        void close_call(bool keep) noexcept {
            if (keep && staged_) image_ = std::move(*staged_);
            staged_.reset();
            calling_ = false;
        }
        // The image for a composition into its pixels; null while it is pending.
        [[nodiscard]] image::Image* concrete() noexcept {
            return image_.loaded() || image_.paletted() ? &image_ : nullptr;
        }
        // A concrete image (a composition's result, new pixels) in its place.
        void replace(image::Image concrete) { image_ = std::move(concrete); }
        // The pending image made concrete aside, keeping what described it where `described`
        // ("P" and "PA", as a concrete copy has it), else leaving its own result its pixels.
        [[nodiscard]] Result<image::Image> evaluated_aside(bool described) {
            return described ? image_.materialized_branch() : image_.load_aside_for_writing();
        }
        [[nodiscard]] Result<bool> load_in_place() { return image_.load_in_place(); }
        [[nodiscard]] image::Image* twin_of(const image::Image& handed) noexcept {
            const image::PipelineData* mine = image_.pipeline();
            const image::PipelineData* theirs = handed.pipeline();
            return !calling_ && mine != nullptr && theirs != nullptr && mine->result_cache == theirs->result_cache
                       ? &image_
                       : nullptr;
        }

    private:
        image::Image image_;
        // The image a call's records are appended to so far, while one is open.
        std::optional<image::Image> staged_;
        bool calling_ = false;
    };

    std::optional<std::string> image_mode_;
    std::optional<std::string> mode_;
    Surface image_;
    bool handed_out_ = false;
};

}  // namespace zarvel::draw
