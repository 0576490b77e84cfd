// The draw object: colours to inks, coordinates to points, shapes to records.

#include <algorithm>
#include <bit>
#include <cstring>

#include "color.hpp"
#include "draw/mod.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::draw {

namespace {

using pipeline::PipelineOp;

// Byte 0 sits in the low bits, so the 0xFF in BLACK is byte 3, the same value as pack(0, 0, 0,
// 255).
constexpr Ink WHITE = 0xFFFFFFFFu;
constexpr Ink BLACK = 0xFF000000u;

constexpr const char* ONE_THREE_FOUR = "color must be int, or tuple of one, three or four elements";
constexpr const char* ONE_OR_TWO = "color must be int, or tuple of one or two elements";
constexpr const char* SINGLE = "color must be int or single-element tuple";

// Each argument is masked to its low byte, so callers may pass a shifted word as it is. For
// example, pack(1, 2, 3, 255) gives 0xFF030201.
Ink pack(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2, std::uint32_t b3) noexcept {
    return (b0 & 0xFF) | (b1 & 0xFF) << 8 | (b2 & 0xFF) << 16 | (b3 & 0xFF) << 24;
}

// The float's bit pattern is kept, not its numeric value: 1.0f becomes 0x3F800000.
Ink float_ink(float f) noexcept { return std::bit_cast<std::uint32_t>(f); }

bool is_i16_family(std::string_view m) noexcept {
    return m == "I;16" || m == "I;16L" || m == "I;16B" || m == "I;16N";
}

// Clamping happens in 64 bits before the narrowing, so a huge value ends at 255 instead of
// wrapping: 300 gives 255, -5 gives 0.
std::uint32_t clamp_byte(std::int64_t v) noexcept { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 255)); }

// Reads two elements without a check, so the caller must have established the size first, as
// points_of does with all_pairs.
Point pair_point(const std::vector<std::int32_t>& p) { return Point{p[0], p[1]}; }

// True for an empty list, so a minimum count has to be tested separately.
bool all_pairs(const std::vector<std::vector<std::int32_t>>& items) {
    return std::all_of(items.begin(), items.end(), [](const auto& p) { return p.size() == 2; });
}

}  // namespace

// Accepts four flat numbers or two pairs and returns them in the order given. The corners are not
// sorted or compared here; ellipse makes its own check.
Result<std::array<std::int32_t, 4>> normalize_draw_box(const DrawPointsInput& input) {
    const auto exactly_two = [] { return std::unexpected(error::type_error("coordinate list must contain exactly 2 coordinates")); };
    if (const auto* flat = std::get_if<std::vector<std::int32_t>>(&input)) {
        if (flat->size() == 4) return std::array{(*flat)[0], (*flat)[1], (*flat)[2], (*flat)[3]};
        // Only a length of three is a ValueError; other wrong lengths, such as 2 or 5, get the
        // TypeError.
        if (flat->size() == 3) return std::unexpected(error::value_error("wrong number of coordinates"));
        return exactly_two();
    }
    if (const auto* pairs = std::get_if<std::vector<std::vector<std::int32_t>>>(&input)) {
        // The count is tested before the shape of the items, so three malformed items report the
        // count. Past both checks the indexing below is in range.
        if (pairs->size() != 2) return exactly_two();
        if (!all_pairs(*pairs)) return std::unexpected(error::value_error("incorrect coordinate type"));
        return std::array{(*pairs)[0][0], (*pairs)[0][1], (*pairs)[1][0], (*pairs)[1][1]};
    }
    // Both OtherSequence and NotSequence end here, with the same error as a wrong count.
    return exactly_two();
}

namespace {

// The shared part of the two point-list normalisers: flat or pair lists to points.
Result<std::vector<Point>> points_of(const DrawPointsInput& input, std::size_t min_points, bool allow_short) {
    std::vector<Point> out;
    if (const auto* flat = std::get_if<std::vector<std::int32_t>>(&input)) {
        // Oddness is tested before the minimum, so a single number is an error even with
        // allow_short.
        if (flat->size() % 2 != 0) return std::unexpected(error::value_error("wrong number of coordinates"));
        if (flat->size() / 2 < min_points) {
            // A short list yields no points at all: with a minimum of 2, the input {5, 7} returns
            // an empty vector, not the one point.
            if (allow_short) return out;
            return std::unexpected(error::type_error("coordinate list must contain at least 2 coordinates"));
        }
        out.reserve(flat->size() / 2);
        for (std::size_t i = 0; i < flat->size(); i += 2) out.push_back(Point{(*flat)[i], (*flat)[i + 1]});
        return out;
    }
    if (const auto* pairs = std::get_if<std::vector<std::vector<std::int32_t>>>(&input)) {
        // Here the shape is tested before the count, so allow_short does not excuse a malformed
        // item.
        if (!all_pairs(*pairs)) return std::unexpected(error::value_error("incorrect coordinate type"));
        if (pairs->size() < min_points) {
            if (allow_short) return out;
            return std::unexpected(error::type_error("coordinate list must contain at least 2 coordinates"));
        }
        out.reserve(pairs->size());
        for (const auto& p : *pairs) out.push_back(pair_point(p));
        return out;
    }
    if (std::holds_alternative<OtherSequence>(input)) {
        return std::unexpected(error::value_error("incorrect coordinate type"));
    }
    return std::unexpected(error::type_error("argument must be sequence"));
}

}  // namespace

Result<std::vector<Point>> normalize_draw_point_input(const DrawPointsInput& input) {
    // With a minimum of 0 the too-short branch cannot be reached, so the flag has no effect and an
    // empty list gives an empty vector.
    return points_of(input, 0, false);
}

Result<std::vector<Point>> normalize_draw_points(const DrawPointsInput& input, bool allow_short) {
    return points_of(input, 2, allow_short);
}

Result<Draw> Draw::new_(const image::Image& image, std::optional<std::string> mode) {
    std::optional<std::string> image_mode;
    if (auto m = image.mode()) image_mode = std::move(*m);
    // A requested mode also fails when the image reports no mode, since there is nothing to match
    // it against.
    if (mode && !(image_mode && (*mode == *image_mode || (*mode == "RGBA" && *image_mode == "RGB")))) {
        return std::unexpected(error::value_error("mode mismatch"));
    }
    // From here the mode is absent only if the image had none, the case effective_mode covers with
    // its fallbacks.
    if (!mode) mode = image_mode;
    return Draw(std::move(image_mode), std::move(mode), image);
}

std::string Draw::effective_mode() const {
    if (mode_) return *mode_;
    if (auto m = image_.get().mode()) return std::move(*m);
    return "RGBA";
}

// An absent optional compares unequal to a string, so this holds only for the one differing pair
// of modes that new_ lets through.
bool Draw::alpha_blend_rgb() const noexcept { return mode_ == "RGBA" && image_mode_ == "RGB"; }

// Modes not named here, such as "1", "L" and "P", get no ink. color_with_input then substitutes
// BLACK, while shape_inks passes the absence on into the record.
OptionalInk Draw::default_shape_ink() const {
    const std::string m = effective_mode();
    if (m == "F") return float_ink(1.0f);
    if (m == "I") return 1u;
    if (m == "LA" || m == "PA" || m == "RGB" || m == "HSV" || m == "RGBA" || m == "RGBX" || m == "CMYK" ||
        m == "YCbCr" || is_i16_family(m)) {
        return WHITE;
    }
    return std::nullopt;
}

Result<Ink> Draw::color_with_input(const DrawColorInput& colour) const {
    const std::string m = effective_mode();
    if (std::holds_alternative<std::monostate>(colour)) return default_shape_ink().value_or(BLACK);
    if (const auto* text = std::get_if<std::string>(&colour)) {
        const color::Rgba8 c = ZV_TRY(color::parse_color_str(*text));
        return pack(c[0], c[1], c[2], c[3]);
    }
    if (const auto* pv = std::get_if<std::int64_t>(&colour)) {
        const std::int64_t v = *pv;
        // The unsigned copy holds the two's complement bits, so a negative colour splits into
        // bytes predictably: -1 gives 255 for each byte.
        const auto u = static_cast<std::uint64_t>(v);
        if (m == "F") return float_ink(static_cast<float>(v));
        // This case and "F" come before the 32-bit range check, so wider integers are accepted.
        // Only the low 16 bits are kept, low byte first: 0x1234 packs as 0x34, 0x12, 0, 255.
        if (is_i16_family(m)) return pack(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 8), 0, 255);
        if (v < INT32_MIN || v > INT32_MAX) return std::unexpected(error::type_error(ONE_THREE_FOUR));
        const auto b = [&](int k) { return static_cast<std::uint32_t>(u >> (8 * k)); };
        if (m == "I") return static_cast<Ink>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
        if (m == "RGBA" || m == "CMYK") return pack(b(0), b(1), b(2), b(3));
        if (m == "RGB" || m == "HSV" || m == "YCbCr") return pack(b(0), b(1), b(2), 255);
        if (m == "LA") return pack(b(0), b(0), b(0), v < 0 ? 255 : 0);
        // The remaining modes clamp where the ones above split into bytes: 300 becomes grey 255 in
        // "L", but in "RGB" it is 0x12C, so red 44 and green 1.
        const std::uint32_t c = clamp_byte(v);
        return pack(c, c, c, 255);
    }
    if (const auto* f = std::get_if<double>(&colour)) {
        // A float is a colour only in "F"; the other branches differ just in the message they
        // return.
        if (m == "F") return float_ink(static_cast<float>(*f));
        if (m == "1" || m == "I" || m == "L" || m == "P" || is_i16_family(m)) {
            return std::unexpected(error::type_error(SINGLE));
        }
        return std::unexpected(error::type_error("color must be int or tuple"));
    }
    if (const auto* t = std::get_if<std::vector<std::int64_t>>(&colour)) {
        const std::size_t n = t->size();
        if (is_i16_family(m)) {
            if (n != 1) return std::unexpected(error::type_error(SINGLE));
            // The element is cut to 16 bits, not clamped: 70000 is 0x11170, so the bytes stored
            // are 0x70 and 0x11.
            const auto u = static_cast<std::uint64_t>((*t)[0]);
            return pack(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 8), 0, 255);
        }
        // The index is not checked, so each use below has to follow a test of n.
        const auto c = [&](std::size_t i) { return clamp_byte((*t)[i]); };
        if (m == "PA") {
            if (n == 1) return pack(c(0), c(0), c(0), 0);
            if (n == 2) return pack(c(0), c(0), c(0), c(1));
            return std::unexpected(error::type_error(ONE_OR_TWO));
        }
        if (m == "LA") {
            if (n == 2) return pack(c(0), c(0), c(0), c(1));
            return std::unexpected(error::type_error(ONE_OR_TWO));
        }
        // From here the length decides, and the mode matters only for one element: a one-element
        // tuple in "RGB" falls through to the error, while three or four elements are taken in "L"
        // as well.
        if (n == 1 && (m == "1" || m == "L" || m == "P")) return pack(c(0), c(0), c(0), 255);
        if (n == 3) return pack(c(0), c(1), c(2), 255);
        if (n == 4) return pack(c(0), c(1), c(2), c(3));
        return std::unexpected(error::type_error(ONE_THREE_FOUR));
    }
    // Reached by UnsupportedColor, the one alternative not handled above.
    return std::unexpected(error::type_error(ONE_THREE_FOUR));
}

// An explicit colour follows the shape rules. The default differs from default_shape_ink: it is
// never absent, "RGBa" gets white, and "RGBX" and the 16-bit modes get black.
Result<Ink> Draw::text_color_with_input(const DrawColorInput& colour) const {
    if (!std::holds_alternative<std::monostate>(colour)) return color_with_input(colour);
    const std::string m = effective_mode();
    if (m == "F") return float_ink(1.0f);
    if (m == "I") return 1u;
    if (m == "LA" || m == "PA" || m == "RGB" || m == "HSV" || m == "RGBA" || m == "RGBa" || m == "CMYK" ||
        m == "YCbCr") {
        return WHITE;
    }
    return BLACK;
}

// The default outline appears only when both inks are absent. With just a fill, the outline stays
// absent.
std::pair<OptionalInk, OptionalInk> Draw::shape_inks(OptionalInk fill, OptionalInk outline) const {
    if (fill || outline) return {fill, outline};
    return {std::nullopt, default_shape_ink()};
}

void Draw::polygon(std::span<const Point> points, OptionalInk fill, OptionalInk outline, std::int32_t width) {
    // Fewer than two points queue nothing, so the image does not change.
    if (points.size() < 2) return;
    const auto [f, o] = shape_inks(fill, outline);
    push(PipelineOp::DrawPolygon{
        .fill = f,
        .outline = o,
        .blend = alpha_blend_rgb(),
        .width = static_cast<std::uint32_t>(width),
        .points = std::make_shared<const std::vector<Point>>(points.begin(), points.end()),
    });
}

void Draw::polyline(std::span<const Point> points, Ink ink, std::int32_t width) {
    // Queues one record for each neighbouring pair, so four points make three lines and one point
    // makes none. Writing i + 1 < size also avoids unsigned underflow on an empty span. The
    // records are appended separately; holding a Draw::Call around this makes them take effect
    // together.
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        push(PipelineOp::DrawLine{
            .blend = alpha_blend_rgb(),
            .x0 = points[i].x,
            .y0 = points[i].y,
            .x1 = points[i + 1].x,
            .y1 = points[i + 1].y,
            .ink = ink,
            .width = static_cast<std::uint32_t>(width),
        });
    }
}

Status Draw::ellipse(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, OptionalInk fill,
                     OptionalInk outline, std::int32_t width) {
    // Equal coordinates pass. Both checks come before the push, so a refused box leaves the image
    // untouched.
    if (x1 < x0) return std::unexpected(error::value_error("x1 must be greater than or equal to x0"));
    if (y1 < y0) return std::unexpected(error::value_error("y1 must be greater than or equal to y0"));
    const auto [f, o] = shape_inks(fill, outline);
    push(PipelineOp::DrawEllipse{.fill = f,
                                 .outline = o,
                                 .blend = alpha_blend_rgb(),
                                 .x0 = x0,
                                 .y0 = y0,
                                 .x1 = x1,
                                 .y1 = y1,
                                 .width = static_cast<std::uint32_t>(width)});
    return {};
}

// The box and both angles go into the record as given, with no ordering or normalising here, and
// there is no Status to report a bad one.
void Draw::pieslice(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, OptionalInk fill,
                    OptionalInk outline, double start, double end, std::int32_t width) {
    const auto [f, o] = shape_inks(fill, outline);
    push(PipelineOp::DrawPieslice{.fill = f,
                                  .outline = o,
                                  .blend = alpha_blend_rgb(),
                                  .x0 = x0,
                                  .y0 = y0,
                                  .x1 = x1,
                                  .y1 = y1,
                                  .width = static_cast<std::uint32_t>(width),
                                  .start = start,
                                  .end = end});
}

std::optional<std::string> Draw::rgba_label() const {
    // Reads the mode recorded at construction, so the answer stays the same after set_image has
    // replaced the image.
    if (image_mode_ == "CMYK" || image_mode_ == "F" || image_mode_ == "I") return image_mode_;
    return std::nullopt;
}

// Records still pending on the old image are not carried over to the new one. image_mode_ and
// mode_ do not change either, so alpha_blend_rgb answers as before even though the storage is now
// RGBA.
void Draw::set_image(raster::buffer::Rgba8Buffer buffer) {
    image_.replace(image::Image::from_dynamic(raster::dynamic::DynamicImage(std::move(buffer)), rgba_label()));
}

}  // namespace zarvel::draw
