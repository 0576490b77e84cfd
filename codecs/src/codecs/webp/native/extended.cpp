// The extended format's pieces beside the bitstreams: the ALPH alpha plane and the compositing of
// animation frames onto the canvas.

#include "codecs/webp/native/extended.hpp"

#include <algorithm>
#include <cstring>

#include "codecs/webp/native/lossless.hpp"

namespace tarnwick::codecs::webp::native::extended {

using decoder::DecodingError;

// Parses an alpha payload into a plane of filtered bytes, undoes the filter into byte 3 of an RGBA
// buffer, and draws decoded frames onto an RGBA canvas. read_alpha_chunk produces the AlphaChunk
// that unfilter_alpha consumes, with get_alpha_predictor supplying each prediction from alpha
// already written to the same buffer. composite_frame works separately and calls blend for frames
// with alpha when blending is on. Nothing is kept between calls, so the caller passes in the
// previous frame's rectangle.
DecodeResult<AlphaChunk> read_alpha_chunk(std::span<const std::uint8_t> payload, std::uint32_t width,
                                          std::uint32_t height) {
    if (payload.empty()) return std::unexpected(DecodingError::IoError);
    const std::uint8_t header = payload[0];
    // Three two-bit fields from the low end up: 0x15 gives compression 1, filtering 1 and
    // preprocessing 1.
    const unsigned compression = header & 3, filtering = (header >> 2) & 3, preprocessing = (header >> 4) & 3;
    if (preprocessing > 1) return std::unexpected(DecodingError::InvalidAlphaPreprocessing);
    if (compression > 1) return std::unexpected(DecodingError::InvalidCompressionMethod);
    AlphaChunk a;
    a.preprocessing = preprocessing == 1;
    a.filtering_method = static_cast<std::uint8_t>(filtering);
    const std::size_t n = std::size_t{width} * height;
    const auto rest = payload.subspan(1);
    if (compression == 0) {
        // Too few raw bytes is an error; bytes beyond width x height are ignored.
        if (rest.size() < n) return std::unexpected(DecodingError::IoError);
        a.data.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
        return a;
    }
    lossless::LosslessDecoder dec(rest);
    // The size comes from the arguments and must be set before the transforms are read. The coded
    // width can differ from width, since index packing puts several pixels in one.
    dec.set_size(width, height);
    const std::uint32_t coded_width = TW_TRY(dec.read_transforms());
    std::vector<std::uint8_t> rgba;
    TW_TRY_VOID(dec.decode_image_stream(coded_width, height, true, [&] {
        rgba.resize(n * 4);
        return std::span(rgba);
    }));
    dec.apply_transforms(rgba, coded_width);
    a.data.resize(n);
    // The lossless image carries alpha in its green channel, byte 1 of each RGBA pixel.
    for (std::size_t i = 0; i < n; ++i) a.data[i] = rgba[4 * i + 1];
    return a;
}

std::uint8_t get_alpha_predictor(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint8_t method,
                                 std::span<const std::uint8_t> rgba) noexcept {
    const auto alpha = [&](std::uint32_t px, std::uint32_t py) { return rgba[4 * (std::size_t{py} * width + px) + 3]; };
    if (method == 0 || (x == 0 && y == 0)) return 0;
    // Edge pixels use the same rule for every method but 0, so no neighbour outside the image is
    // read.
    if (x == 0) return alpha(0, y - 1);
    if (y == 0) return alpha(x - 1, 0);
    switch (method) {
        case 1: return alpha(x - 1, y);
        case 2: return alpha(x, y - 1);
        default: {
            // Computed in int because the gradient can leave the byte range: 200 + 180 - 100 = 280
            // clamps to 255.
            const int g = int{alpha(x - 1, y)} + int{alpha(x, y - 1)} - int{alpha(x - 1, y - 1)};
            return static_cast<std::uint8_t>(std::clamp(g, 0, 255));
        }
    }
}

void unfilter_alpha(const AlphaChunk& alpha, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> rgba) {
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t i = std::size_t{y} * width + x;
            // The sum wraps modulo 256, so prediction 250 plus residual 10 gives 4. Row order
            // matters: the predictor reads left and upper alpha that earlier iterations stored
            // here.
            rgba[4 * i + 3] =
                static_cast<std::uint8_t>(get_alpha_predictor(x, y, width, alpha.filtering_method, rgba) + alpha.data[i]);
        }
}

std::array<std::uint8_t, 4> blend(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst) noexcept {
    const std::uint32_t sa = src[3], da = dst[3];
    if (sa == 255) return src;
    if (sa == 0) return dst;
    // Returning the source avoids rounding loss: with sa 3 and a colour of 200, the formula below
    // would give 199.
    if (da == 0) return src;
    // The destination's remaining weight. With sa 128 and da 255, f is 127 and a is 255, so
    // colours 200 and 100 mix to 150. The sum a stays within 1..255.
    const std::uint32_t f = ((256 - sa) * da) >> 8;
    const std::uint32_t a = sa + f;
    const std::uint32_t scale = (1u << 24) / a;
    std::array<std::uint8_t, 4> out{};
    // The weighted sum is at most 255 * a, so its product with scale stays below 2^32.
    for (unsigned c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((scale * (sa * src[c] + f * dst[c])) >> 24);
    out[3] = static_cast<std::uint8_t>(a);
    return out;
}

void composite_frame(std::span<std::uint8_t> canvas, std::uint32_t canvas_width, std::uint32_t canvas_height,
                     std::optional<std::array<std::uint8_t, 4>> clear_colour, std::span<const std::uint8_t> frame,
                     Rect r, bool frame_has_alpha, bool use_blending, Rect previous) {
    const std::size_t bpp = frame_has_alpha ? 4 : 3;
    const bool full = r.x == 0 && r.y == 0 && r.width == canvas_width && r.height == canvas_height;
    // Every canvas pixel is overwritten here, so clear_colour can be skipped.
    if (full && !use_blending) {
        const std::size_t n = std::size_t{canvas_width} * canvas_height;
        if (frame_has_alpha) {
            std::memcpy(canvas.data(), frame.data(), n * 4);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                std::memcpy(canvas.data() + 4 * i, frame.data() + 3 * i, 3);
                canvas[4 * i + 3] = 255;
            }
        }
        return;
    }
    if (clear_colour) {
        // A blended full-canvas frame clears the whole canvas; otherwise only the previous
        // rectangle is cleared. This runs before drawing because the two rectangles may overlap.
        const Rect c = full ? Rect{0, 0, canvas_width, canvas_height} : previous;
        // The previous rectangle lay on the canvas when it was drawn; clip all the same.
        const std::uint32_t x1 = std::min<std::uint64_t>(std::uint64_t{c.x} + c.width, canvas_width);
        // The 64-bit sum keeps a large offset plus size from wrapping before the clip.
        const std::uint32_t y1 = std::min<std::uint64_t>(std::uint64_t{c.y} + c.height, canvas_height);
        for (std::uint32_t y = c.y; y < y1; ++y)
            for (std::uint32_t x = c.x; x < x1; ++x)
                std::memcpy(canvas.data() + 4 * (std::size_t{y} * canvas_width + x), clear_colour->data(), 4);
    }
    // The inner min stops the subtraction wrapping. On a canvas 100 wide, x 90 with width 20 gives
    // 10 columns, and x 120 gives none.
    const std::uint32_t cols = std::min(r.width, canvas_width - std::min(r.x, canvas_width));
    const std::uint32_t rows = std::min(r.height, canvas_height - std::min(r.y, canvas_height));
    for (std::uint32_t y = 0; y < rows; ++y) {
        for (std::uint32_t x = 0; x < cols; ++x) {
            // The source stride is the full r.width, not cols, so rows stay aligned when the frame
            // is clipped.
            const std::uint8_t* s = frame.data() + bpp * (std::size_t{y} * r.width + x);
            std::uint8_t* d = canvas.data() + 4 * ((std::size_t{r.y} + y) * canvas_width + r.x + x);
            if (!frame_has_alpha) {
                std::memcpy(d, s, 3);
                d[3] = 255;
            } else if (!use_blending) {
                std::memcpy(d, s, 4);
            } else {
                const auto o = blend({s[0], s[1], s[2], s[3]}, {d[0], d[1], d[2], d[3]});
                std::memcpy(d, o.data(), 4);
            }
        }
    }
}

}  // namespace tarnwick::codecs::webp::native::extended
