// Value types the codecs and the image model exchange.

#include "types.hpp"

#include <algorithm>
#include <limits>

namespace tarnwick::types {

using error::ImageError;
using error::ImageErrorKind;

namespace {

// Fills in only the kind and the message. These checks see values, not a codec call, so format and
// operation are not set here.
ImageError plain(ImageErrorKind kind, const char* msg) {
    ImageError e;
    e.kind = kind;
    e.message = msg;
    return e;
}

std::expected<void, ImageError> fail(ImageErrorKind kind, const char* msg) {
    return std::unexpected(plain(kind, msg));
}

}  // namespace

// The switch has no default, which lets the compiler warn when a new mode lacks a case; "?" is
// reached only for a value outside the enumerators.
std::string_view debug_name(ImageMode m) noexcept {
    switch (m) {
        case ImageMode::L1: return "L1";
        case ImageMode::P8: return "P8";
        case ImageMode::L8: return "L8";
        case ImageMode::La8: return "La8";
        case ImageMode::Rgb8: return "Rgb8";
        case ImageMode::Rgba8: return "Rgba8";
        case ImageMode::Cmyk8: return "Cmyk8";
        case ImageMode::L16: return "L16";
        case ImageMode::La16: return "La16";
        case ImageMode::Rgb16: return "Rgb16";
        case ImageMode::Rgba16: return "Rgba16";
        case ImageMode::Rgb32F: return "Rgb32F";
        case ImageMode::Rgba32F: return "Rgba32F";
        case ImageMode::F32: return "F32";
        case ImageMode::I32: return "I32";
    }
    return "?";
}

// Each value is channels times bytes per channel, as in Rgb16 with 3 x 2 = 6. A new mode needs the
// right value here, because required_len() derives the expected buffer size from it.
std::uint8_t bytes_per_pixel(ImageMode m) noexcept {
    switch (m) {
        case ImageMode::L1: return 0;
        case ImageMode::P8:
        case ImageMode::L8: return 1;
        case ImageMode::La8: return 2;
        case ImageMode::Rgb8: return 3;
        case ImageMode::Rgba8:
        case ImageMode::Cmyk8: return 4;
        case ImageMode::L16: return 2;
        case ImageMode::La16: return 4;
        case ImageMode::Rgb16: return 6;
        case ImageMode::Rgba16: return 8;
        case ImageMode::Rgb32F: return 12;
        case ImageMode::Rgba32F: return 16;
        case ImageMode::F32:
        case ImageMode::I32: return 4;
    }
    return 0;
}

// The single-channel 32-bit tags are named L32F and L32I here, while the matching modes print as
// F32 and I32.
std::string_view color_type::debug_name(ColorType c) noexcept {
    switch (c) {
        case ColorType::L8: return "L8";
        case ColorType::La8: return "La8";
        case ColorType::Rgb8: return "Rgb8";
        case ColorType::Rgba8: return "Rgba8";
        case ColorType::Cmyk8: return "Cmyk8";
        case ColorType::L16: return "L16";
        case ColorType::La16: return "La16";
        case ColorType::Rgb16: return "Rgb16";
        case ColorType::Rgba16: return "Rgba16";
        case ColorType::Rgb32F: return "Rgb32F";
        case ColorType::Rgba32F: return "Rgba32F";
        case ColorType::L32F: return "L32F";
        case ColorType::L32I: return "L32I";
    }
    return "?";
}

// Several modes can share a tag: L1, P8 and L8 all map to L8, so the colour type alone cannot tell
// how the pixel bytes are laid out.
ColorType required_color_type(ImageMode m) noexcept {
    switch (m) {
        case ImageMode::L1:
        case ImageMode::P8:
        case ImageMode::L8: return ColorType::L8;
        case ImageMode::La8: return ColorType::La8;
        case ImageMode::Rgb8: return ColorType::Rgb8;
        case ImageMode::Rgba8: return ColorType::Rgba8;
        case ImageMode::Cmyk8: return ColorType::Cmyk8;
        case ImageMode::L16: return ColorType::L16;
        case ImageMode::La16: return ColorType::La16;
        case ImageMode::Rgb16: return ColorType::Rgb16;
        case ImageMode::Rgba16: return ColorType::Rgba16;
        case ImageMode::Rgb32F: return ColorType::Rgb32F;
        case ImageMode::Rgba32F: return ColorType::Rgba32F;
        case ImageMode::F32: return ColorType::L32F;
        case ImageMode::I32: return ColorType::L32I;
    }
    return ColorType::L8;
}

// Works on lengths in bytes. Alpha may be empty or shorter than the palette but not longer: 6
// colour bytes make 2 entries, so 2 alpha bytes pass and 3 are refused.
std::expected<void, ImageError> ImagePalette::validate(std::size_t rgb_len, std::size_t alpha_len) {
    if (rgb_len < 3 || rgb_len > 768 || rgb_len % 3 != 0 || alpha_len > rgb_len / 3)
        return fail(ImageErrorKind::Parameter, "invalid indexed palette");
    return {};
}

// The sizes are checked before the vectors are moved from. The fields are public, so a palette can
// also be built without this call, and DecodedImage::validate() therefore checks the lengths
// again.
std::expected<ImagePalette, ImageError> ImagePalette::new_(Bytes rgb, Bytes alpha) {
    auto ok = validate(rgb.size(), alpha.size());
    if (!ok) return std::unexpected(std::move(ok).error());
    return ImagePalette{std::move(rgb), std::move(alpha)};
}

// L1 rows are padded to whole bytes, so an image 10 wide and 3 high needs 2 x 3 = 6 bytes. It must
// be handled apart, since bytes_per_pixel() gives 0 for it.
std::optional<std::uint64_t> DecodedImage::required_len() const noexcept {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (mode == ImageMode::L1) {
        // ceil(w / 8) < 2^29 and h < 2^32: the product fits in 64 bits.
        return std::uint64_t{height} * ((std::uint64_t{width} + 7) / 8);
    }
    const std::uint64_t wh = std::uint64_t{width} * height;  // < 2^64: both factors < 2^32
    const std::uint64_t bpp = bytes_per_pixel(mode);
    // Dividing the maximum detects the overflow without causing it, and the zero test guards the
    // division. At 4294967295 x 4294967295, one byte per pixel still fits, but two do not.
    if (bpp != 0 && wh > max / bpp) return std::nullopt;
    return wh * bpp;
}

// Reads through pixel_bytes(), so borrowed pixels are checked just as owned ones are. The first
// failing rule decides the error.
std::expected<void, ImageError> DecodedImage::validate() const {
    const auto need = required_len();
    if (!need) return fail(ImageErrorKind::Dimensions, "decoded pixel byte length overflows");
    const std::span<const std::uint8_t> px = pixel_bytes();
    // Zero sides need their own test, because an empty buffer would match a required length of 0.
    // The length must agree exactly: Rgb8 at 4 x 2 takes 24 bytes, and extra row padding is
    // refused.
    if (width == 0 || height == 0 || px.size() != *need)
        return fail(ImageErrorKind::Dimensions, "decoded dimensions and pixel byte length do not agree");
    if (color_type != required_color_type(mode))
        return fail(ImageErrorKind::Parameter, "decoded color type does not match its byte mode");
    if (palette) {
        // The reverse is allowed: a P8 image without a palette passes, and its indices are then
        // not checked.
        if (mode != ImageMode::P8) return fail(ImageErrorKind::Parameter, "only indexed images may carry a palette");
        auto ok = ImagePalette::validate(palette->rgb.size(), palette->alpha.size());
        if (!ok) return ok;
        // The mode is P8 from here on, so each pixel byte is one index. With 12 colour bytes there
        // are 4 entries: index 3 passes and 4 is refused.
        const std::size_t entries = palette->entries();
        // Any byte indexes a palette of 256 entries: only a shorter one needs the pixels read.
        const bool in_range =
            entries >= 256 || std::all_of(px.begin(), px.end(), [&](std::uint8_t p) { return p < entries; });
        if (!in_range) return fail(ImageErrorKind::Parameter, "palette index is outside the retained palette");
    }
    return {};
}

// The borrowed view must be cleared after the copy, or pixel_bytes() would go on reading the
// lender's memory and miss writes made to the vector. Whatever the vector held before is replaced;
// a second call copies nothing.
Bytes& DecodedImage::owned_pixels() {
    if (borrowed) {
        pixels.assign(borrowed->begin(), borrowed->end());
        borrowed.reset();
    }
    return pixels;
}

// Callable only on an rvalue, so the pixels are moved along, not copied. Nothing is checked here:
// a palette on a mode other than P8 comes to light only in validate().
DecodedImage DecodedImage::with_palette(std::optional<ImagePalette> p) && {
    palette = std::move(p);
    return std::move(*this);
}
// Replaces the whole list; it does not append.
DecodedImage DecodedImage::with_opaque_blocks(std::vector<OpaqueBlock> b) && {
    opaque_blocks = std::move(b);
    return std::move(*this);
}
DecodedImage DecodedImage::with_metadata(std::vector<MetadataBlock> m) && {
    metadata = std::move(m);
    return std::move(*this);
}
DecodedImage DecodedImage::with_source_color(std::optional<SourceColor> c) && {
    source_color = std::move(c);
    return std::move(*this);
}

// Copies the image into a single frame at 0,0 that fills the canvas. A borrowed view is copied as
// a view, so the lender's pixels must then outlive the sequence too. Metadata and opaque blocks
// stay on the frame's image; only the source colour is repeated on the sequence.
DecodedSequence DecodedSequence::from_image(const DecodedImage& image) {
    DecodedSequence s;
    DecodedFrame f;
    f.image = image;
    f.width = image.width;
    f.height = image.height;
    f.duration_num = 0;
    // The denominator has to be non-zero even for a zero duration, or validate() refuses the
    // frame.
    f.duration_den = 1;
    f.rendered = true;
    s.frames.push_back(std::move(f));
    s.source_color = image.source_color;
    s.canvas_width = image.width;
    s.canvas_height = image.height;
    return s;
}

// Stops at the first failing frame, and checks each frame's image before its timing and geometry.
std::expected<void, ImageError> DecodedSequence::validate() const {
    if (canvas_width == 0 || canvas_height == 0 || frames.empty())
        return fail(ImageErrorKind::Dimensions, "sequence canvas must be non-zero and contain a frame");
    for (const DecodedFrame& f : frames) {
        auto ok = f.image.validate();
        if (!ok) return ok;
        if (f.duration_den == 0) return fail(ImageErrorKind::Parameter, "frame duration denominator must be non-zero");
        if (f.width == 0 || f.height == 0)
            return fail(ImageErrorKind::Dimensions, "source frame rectangle must be non-zero");
        // A rendered frame carries pixels for the whole canvas, while width and height still
        // describe its source rectangle. For a 20 x 10 rectangle on a 100 x 80 canvas, the image
        // must be 100 x 80 if rendered and 20 x 10 otherwise.
        if (f.rendered) {
            if (f.image.width != canvas_width || f.image.height != canvas_height)
                return fail(ImageErrorKind::Dimensions, "rendered-frame pixels do not match the sequence canvas");
        } else if (f.image.width != f.width || f.image.height != f.height) {
            return fail(ImageErrorKind::Dimensions, "source-rectangle pixels do not match the source rectangle");
        }
        // Widened before adding, since a 32-bit sum could wrap and look valid: x = 4294967290 with
        // width 10 would become 4.
        const std::uint64_t right = std::uint64_t{f.x} + f.width;
        const std::uint64_t bottom = std::uint64_t{f.y} + f.height;
        // An edge this large would fail the canvas test below as well; testing it first gives
        // overflow its own message.
        if (right > std::numeric_limits<std::uint32_t>::max())
            return fail(ImageErrorKind::Dimensions, "frame right edge overflows");
        if (bottom > std::numeric_limits<std::uint32_t>::max())
            return fail(ImageErrorKind::Dimensions, "frame bottom edge overflows");
        // Applies to rendered frames too. Touching the edge is allowed: on a canvas 100 wide, x =
        // 80 with width 20 passes and x = 81 does not.
        if (right > canvas_width || bottom > canvas_height)
            return fail(ImageErrorKind::Dimensions, "frame rectangle extends outside the sequence canvas");
    }
    return {};
}

}  // namespace tarnwick::types
