// Plays a sequence on an RGBA canvas before writing: frames that change nothing merge into the
// previous output frame, later frames become the changed rectangle of the re-quantised canvas.
// Also the masking of repeated pixels and exact duration sums. Caller: encode.cpp.

#include <algorithm>
#include <numeric>

#include "codecs/gif/encode.hpp"
#include "codecs/gif/encode_internal.hpp"
#include "decode_policy.hpp"

namespace tarnwick::codecs::gif::encode {

using error::CodecError;
using types::DecodedFrame;
using types::DecodedImage;
using types::ImageMode;

namespace {

using detail::DISPOSAL_FIELD;

// A rendered frame as an ordinary one covering the canvas.
DecodedFrame ordinary_copy(const DecodedFrame& frame, std::uint32_t canvas_width, std::uint32_t canvas_height) {
    // A rendered frame holds a picture of the full canvas, so its own offset, disposal, blend and
    // interlacing stop applying and are reset. Frames without the flag are copied untouched.
    DecodedFrame copy = frame;
    if (frame.rendered) {
        copy.x = copy.y = 0;
        copy.width = canvas_width;
        copy.height = canvas_height;
        copy.disposal = 0;
        copy.blend = 0;
        copy.interlaced = false;
        copy.rendered = false;
    }
    return copy;
}

// Half-open rectangle in canvas pixels: right and bottom lie one past the last changed column and
// row, so right - left is the width.
struct Box {
    std::uint32_t left, top, right, bottom;
};

// Finds the smallest rectangle holding every pixel that differs. The two canvases must have the
// same size and differ somewhere; the caller compares them first. In a row of width 10 that
// differs at columns 3 and 7, left becomes 3 and right 8, a width of 5.
Box changed_box(std::span<const std::uint32_t> canvas, std::span<const std::uint32_t> kept, std::uint32_t width,
                std::uint32_t height) {
    // Starts inside out, so the first differing row sets all four edges through min and max. Equal
    // canvases would leave it inverted, and the width computed from it would wrap.
    Box box{width, height, 0, 0};
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t* a = &canvas[std::size_t{y} * width];
        const std::uint32_t* b = &kept[std::size_t{y} * width];
        std::uint32_t x = 0;
        while (x < width && a[x] == b[x]) ++x;
        if (x == width) continue;
        // Column x is known to differ here, so the scan from the right stops there at the latest
        // and needs no lower bound.
        std::uint32_t last = width - 1;
        while (a[last] == b[last]) --last;
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, last + 1);
        box.top = std::min(box.top, y);
        // Rows are visited top to bottom, so the latest differing row is the lowest one and no max
        // is needed.
        box.bottom = y + 1;
    }
    return box;
}

// Unpacks canvas words into interleaved bytes for the quantiser. Without alpha the top byte of
// each word is dropped and three bytes per pixel remain.
DecodedImage canvas_image(std::span<const std::uint32_t> canvas, std::uint32_t width, std::uint32_t height,
                          bool with_alpha) {
    DecodedImage im;
    im.width = width;
    im.height = height;
    im.mode = with_alpha ? ImageMode::Rgba8 : ImageMode::Rgb8;
    im.color_type = with_alpha ? types::ColorType::Rgba8 : types::ColorType::Rgb8;
    const std::size_t channels = with_alpha ? 4 : 3;
    im.pixels.resize(canvas.size() * channels);
    std::uint8_t* out = im.pixels.data();
    for (std::uint32_t px : canvas) {
        // Red sits in the low byte, so shifts of 0, 8, 16 and 24 give R, G, B, A whatever the byte
        // order of the machine.
        for (std::size_t c = 0; c < channels; ++c) *out++ = static_cast<std::uint8_t>(px >> (8 * c));
    }
    return im;
}

// The rectangle of the prepared canvas indices, with a palette whose alpha marks the transparent entry.
DecodedFrame changed_frame(const DecodedFrame& copy, PreparedImage prepared, const Box& box,
                           std::uint32_t canvas_width, bool follows_cleared) {
    // Reserves a transparent entry where the palette has none and still has room. At most 767
    // bytes means at most 255 entries, so the new index fits a byte: 12 bytes hold 4 entries, the
    // new one gets index 4 and the palette grows to 15 bytes. After a clear none is added, since
    // the previous picture no longer stands under the whole frame.
    if (!follows_cleared && !prepared.has_transparency && prepared.palette.size() <= 767) {
        prepared.transparency_index = static_cast<std::uint8_t>(prepared.palette.size() / 3);
        prepared.palette.insert(prepared.palette.end(), 3, 0);
        prepared.has_transparency = true;
    }
    DecodedFrame out = copy;
    const std::uint32_t w = box.right - box.left, h = box.bottom - box.top;
    DecodedImage& im = out.image;
    // Drops the source image and its palette, while duration, disposal and the other frame fields
    // carried by the copy stay.
    im = DecodedImage{};
    im.width = w;
    im.height = h;
    im.mode = ImageMode::P8;
    im.color_type = types::ColorType::L8;
    im.pixels.resize(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        // The indices cover the whole canvas, so reading steps by canvas_width while writing steps
        // by w. With a canvas 10 wide and a box at left 3, top 2, the first row starts at index
        // 23.
        const auto from = prepared.indices.begin() +
                          static_cast<std::ptrdiff_t>(std::size_t{box.top + y} * canvas_width + box.left);
        std::copy(from, from + w, im.pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * w));
    }
    // Sized from the palette before the palette is moved into the image below; afterwards its size
    // could no longer be relied on.
    types::Bytes alpha(prepared.palette.size() / 3, 255);
    if (prepared.has_transparency) alpha[prepared.transparency_index] = 0;
    im.palette = types::ImagePalette{std::move(prepared.palette), std::move(alpha)};
    out.x = box.left;
    out.y = box.top;
    out.width = w;
    out.height = h;
    out.rendered = false;
    return out;
}

}  // namespace

// Adds a/b and c/d over their least common denominator, so 1/10 + 1/4 gives 7/20. The result is
// not reduced: 1/4 + 1/4 gives 2/4. Equal denominators therefore stay as they are however many
// frames merge. A zero denominator or a 64-bit overflow is an error, not a rounded value.
Result<std::pair<std::uint64_t, std::uint64_t>> add_frame_durations(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                                                    std::uint64_t d) {
    if (b == 0 || d == 0)
        return std::unexpected(CodecError::parameter("GIF frame duration denominator must be non-zero"));
    // Euclid's algorithm; x ends as the greatest common divisor, which is at least 1 because both
    // denominators are non-zero.
    std::uint64_t x = b, y = d;
    while (y != 0) x = std::exchange(y, x % y);
    const std::uint64_t g = x;
    std::uint64_t left, right, sum, den;
    // Dividing by g before multiplying keeps the products small, so overflow is reported only when
    // the terms over that common denominator really do not fit.
    if (__builtin_mul_overflow(a, d / g, &left) || __builtin_mul_overflow(c, b / g, &right) ||
        __builtin_add_overflow(left, right, &sum) || __builtin_mul_overflow(b, d / g, &den)) {
        return std::unexpected(CodecError::parameter("GIF frame duration overflows"));
    }
    return std::pair{sum, den};
}

// Writes the frame's image onto the canvas with its top left corner at left, top. The image must
// fit inside the canvas there, because rows are addressed without clipping. Modes outside the four
// handled ones return an error before a pixel is written.
Status composite_image(std::span<std::uint32_t> canvas, std::uint32_t canvas_width, const DecodedFrame& frame,
                       std::uint32_t left, std::uint32_t top, bool skip_transparent) {
    const DecodedImage& im = frame.image;
    const std::span<const std::uint8_t> px = im.pixel_bytes();
    const std::size_t w = im.width, h = im.height;
    const auto row_of = [&](std::size_t r) { return &canvas[(top + r) * std::size_t{canvas_width} + left]; };
    switch (im.mode) {
        case ImageMode::P8: {
            if (!im.palette) return std::unexpected(CodecError::parameter("indexed GIF input requires a palette"));
            const types::ImagePalette& pal = *im.palette;
            // Palette entries are packed once into canvas words. Slots past the palette's end stay
            // zero, so an index without an entry acts as fully transparent black. Entries beyond
            // the alpha table count as opaque.
            std::array<std::uint32_t, 256> colour{};
            for (std::size_t e = 0; e < pal.entries(); ++e) {
                const std::uint32_t a = e < pal.alpha.size() ? pal.alpha[e] : 255;
                colour[e] = pal.rgb[3 * e] | std::uint32_t{pal.rgb[3 * e + 1]} << 8 |
                            std::uint32_t{pal.rgb[3 * e + 2]} << 16 | a << 24;
            }
            for (std::size_t r = 0; r < h; ++r) {
                std::uint32_t* out = row_of(r);
                const std::uint8_t* in = &px[r * w];
                for (std::size_t c = 0; c < w; ++c) {
                    const std::uint32_t v = colour[in[c]];
                    // Leaves the older canvas pixel visible under a fully transparent one; partly
                    // transparent colours replace it without mixing.
                    if (skip_transparent && v >> 24 == 0) continue;
                    out[c] = v;
                }
            }
            return {};
        }
        case ImageMode::L8:
            for (std::size_t r = 0; r < h; ++r) {
                std::uint32_t* out = row_of(r);
                const std::uint8_t* in = &px[r * w];
                // The multiplication repeats the grey value in three bytes, so 0x80 becomes
                // 0x808080, and the OR makes it opaque.
                for (std::size_t c = 0; c < w; ++c) out[c] = in[c] * 0x010101u | 0xFF000000u;
            }
            return {};
        case ImageMode::Rgb8:
            for (std::size_t r = 0; r < h; ++r) {
                std::uint32_t* out = row_of(r);
                const std::uint8_t* in = &px[3 * r * w];
                for (std::size_t c = 0; c < w; ++c) out[c] = detail::pack_rgb(&in[3 * c]) | 0xFF000000u;
            }
            return {};
        case ImageMode::Rgba8:
            for (std::size_t r = 0; r < h; ++r) {
                std::uint32_t* out = row_of(r);
                const std::uint8_t* in = &px[4 * r * w];
                for (std::size_t c = 0; c < w; ++c) {
                    out[c] = detail::pack_rgb(&in[4 * c]) | std::uint32_t{in[4 * c + 3]} << 24;
                }
            }
            return {};
        case ImageMode::L1:
        case ImageMode::La8:
        case ImageMode::Cmyk8:
        case ImageMode::L16:
        case ImageMode::La16:
        case ImageMode::Rgb16:
        case ImageMode::Rgba16:
        case ImageMode::Rgb32F:
        case ImageMode::Rgba32F:
        case ImageMode::F32:
        case ImageMode::I32:
            break;
    }
    return std::unexpected(CodecError::unsupported("GIF cannot composite this image mode"));
}

// Replaces pixels that repeat the previous frame with the transparent index, in place. Both index
// lists must describe the same area, previous being at least as long as current, and each index
// needs an entry in its palette.
void mask_equal_indexed_pixels(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> previous_palette,
                               std::span<std::uint8_t> current, std::span<const std::uint8_t> current_palette,
                               std::uint8_t transparent) noexcept {
    for (std::size_t i = 0; i < current.size(); ++i) {
        const std::uint8_t* a = &previous_palette[3 * std::size_t{previous[i]}];
        const std::uint8_t* b = &current_palette[3 * std::size_t{current[i]}];
        // Colours are compared, not indices, because the two palettes may number the same colour
        // differently.
        if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) current[i] = transparent;
    }
}

// Replays up to frame_limit frames and returns the reduced list. Zero frames give an empty list
// and a single frame is returned without building a canvas. Any failure, cancellation included,
// discards the whole result.
Result<std::vector<DecodedFrame>> coalesce_identical_frames_with_token(const types::DecodedSequence& sequence,
                                                                       std::size_t frame_limit,
                                                                       bool disposal_overrides,
                                                                       std::uint8_t overriding_disposal,
                                                                       const error::WorkToken* token) {
    TW_TRY_VOID(error::check_cancelled(token));
    const std::uint32_t cw = sequence.canvas_width, ch = sequence.canvas_height;
    const std::size_t n = std::min(frame_limit, sequence.frames.size());
    if (n == 0) return std::vector<DecodedFrame>{};
    if (n == 1) return std::vector<DecodedFrame>{ordinary_copy(sequence.frames[0], cw, ch)};

    const std::uint64_t pixels = std::uint64_t{cw} * ch;
    // The product of two 32-bit sizes fits 64 bits, but at 2^62 pixels the four bytes per pixel
    // would reach 2^64.
    if (pixels >= (std::uint64_t{1} << 62)) return std::unexpected(CodecError::dimensions("GIF canvas byte size overflows"));
    // The canvas is sized by the sequence, not by its frames: bound it like a decoded canvas.
    TW_TRY_VOID(decode_policy::check_image_pixels(cw, ch, "GIF canvas"));
    // Zero is transparent black, the state of the canvas before the first frame and the value a
    // clear restores.
    std::vector<std::uint32_t> canvas(pixels, 0);
    // The canvas as it stood after the last frame put into out; comparisons run against this, not
    // against the previous source frame.
    std::vector<std::uint32_t> kept;

    std::vector<DecodedFrame> out;
    // Points at the last source frame, not at the last output frame, because disposal also has to
    // be played for frames that were merged away.
    const DecodedFrame* previous = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        TW_TRY_VOID(error::check_cancelled(token));
        const DecodedFrame& frame = sequence.frames[i];
        bool follows_cleared = false;
        if (previous && !previous->rendered) {
            // Disposal takes effect just before the next frame is drawn, so the previous frame's
            // value is read here, and the last frame's value is never looked at.
            const std::uint8_t method = disposal_overrides ? overriding_disposal : previous->disposal;
            if (method >= 8) return std::unexpected(CodecError::parameter(std::string(DISPOSAL_FIELD)));
            if (method == 2) {
                const DecodedImage& pim = previous->image;
                for (std::size_t r = 0; r < pim.height; ++r) {
                    auto row = canvas.begin() + static_cast<std::ptrdiff_t>((previous->y + r) * cw + previous->x);
                    std::fill(row, row + pim.width, 0u);
                }
                follows_cleared = true;
            }
        }
        if (frame.rendered) {
            // A rendered frame is drawn from the origin and replaces pixels even where it is
            // transparent.
            TW_TRY_VOID(composite_image(canvas, cw, frame, 0, 0, false));
        } else {
            TW_TRY_VOID(composite_image(canvas, cw, frame, frame.x, frame.y, true));
        }

        // The first frame is kept as it came, without re-quantising; kept is still empty at that
        // point.
        if (out.empty() || canvas != kept) {
            DecodedFrame copy = ordinary_copy(frame, cw, ch);
            if (out.empty()) {
                out.push_back(std::move(copy));
            } else {
                const Box box = changed_box(canvas, kept, cw, ch);
                const bool with_alpha = frame.image.mode == ImageMode::Rgba8;
                PreparedImage prepared = TW_TRY(prepare_image_with_token(canvas_image(canvas, cw, ch, with_alpha), token));
                out.push_back(changed_frame(copy, std::move(prepared), box, cw, follows_cleared));
            }
            kept = canvas;
        } else {
            // Nothing visible changed, so only the time is added to the last output frame. kept
            // needs no update, as it equals the canvas.
            DecodedFrame& last = out.back();
            const auto [num, den] =
                TW_TRY(add_frame_durations(last.duration_num, last.duration_den, frame.duration_num, frame.duration_den));
            last.duration_num = num;
            last.duration_den = den;
        }
        TW_TRY_VOID(error::check_cancelled(token));
        previous = &frame;
    }
    return out;
}

}  // namespace tarnwick::codecs::gif::encode
