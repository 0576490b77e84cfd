// A single-layout pixel buffer: width, height and one vector of samples, row by row from the top,
// channels interleaved, no padding.

#include "raster/buffer.hpp"

#include <algorithm>
#include <string>

#include "checked_dims.hpp"
#include "compute/telemetry.hpp"

namespace zarvel::raster::buffer {

namespace detail {

Result<std::size_t> checked_sample_count(std::uint32_t width, std::uint32_t height, std::size_t channels) {
    // Both sides are below 2^32, so the product fits in 64 bits; channels <= 4 after the limit.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // The limit counts pixels, not samples, so a 100 x 100 buffer counts as 10000 with one channel
    // or with four. A zero side gives 0 pixels and passes.
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    return static_cast<std::size_t>(pixels * channels);
}

void record_allocation(std::size_t bytes) noexcept { compute::record_pipeline_allocation(bytes); }

}  // namespace detail

template <traits::pixel::Pixel P>
ImageBuffer<P> ImageBuffer<P>::zeroed_unchecked(std::uint32_t width, std::uint32_t height) {
    // The caller vouches for the size. The first factor is widened before multiplying, because in
    // 32-bit arithmetic 65536 x 65536 would wrap to 0.
    const std::size_t n = std::size_t{width} * height * CHANNELS;
    ImageBuffer out(width, height, std::vector<Subpixel>(n));
    detail::record_allocation(n * sizeof(Subpixel));
    return out;
}

template <traits::pixel::Pixel P>
Result<ImageBuffer<P>> ImageBuffer<P>::new_(std::uint32_t width, std::uint32_t height) {
    // Only the error matters here: the count is dropped, since zeroed_unchecked computes it again
    // from the same sides.
    ZV_TRY(detail::checked_sample_count(width, height, CHANNELS));
    return zeroed_unchecked(width, height);
}

template <traits::pixel::Pixel P>
Result<ImageBuffer<P>> ImageBuffer<P>::from_pixel(std::uint32_t width, std::uint32_t height, const P& pixel) {
    const std::size_t n = ZV_TRY(detail::checked_sample_count(width, height, CHANNELS));
    std::vector<Subpixel> samples(n);
    detail::record_allocation(n * sizeof(Subpixel));
    // Copying the first pixel into an empty vector would write past its end. Since n is a multiple
    // of CHANNELS, any n above 0 has room for one whole pixel.
    if (n > 0) {
        // Write one pixel, then double the filled prefix until the vector is full.
        std::copy(pixel.channels.begin(), pixel.channels.end(), samples.begin());
        std::size_t filled = CHANNELS;
        // For five Rgb pixels n is 15 and the prefix grows 3, 6, 12, then by min(12, 3) = 3 to 15.
        // A step never exceeds the prefix, so source and destination do not overlap, and the
        // prefix stays a whole number of pixels.
        while (filled < n) {
            const std::size_t step = std::min(filled, n - filled);
            std::copy_n(samples.begin(), step, samples.begin() + static_cast<std::ptrdiff_t>(filled));
            filled += step;
        }
    }
    return ImageBuffer(width, height, std::move(samples));
}

template <traits::pixel::Pixel P>
std::optional<ImageBuffer<P>> ImageBuffer<P>::from_raw(std::uint32_t width, std::uint32_t height,
                                                       std::vector<Subpixel> samples) {
    const auto n = detail::checked_sample_count(width, height, CHANNELS);
    // Too many pixels and a wrong length give the same absent result. A 2 x 3 Rgb buffer needs 18
    // samples: 17 or 19 are refused, not padded or cut.
    if (!n || *n != samples.size()) return std::nullopt;
    return ImageBuffer(width, height, std::move(samples));
}

namespace {
error::VekError outside(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    return error::internal_error("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the " +
                                 std::to_string(w) + "\u00d7" + std::to_string(h) + " buffer");
}
}  // namespace

template <traits::pixel::Pixel P>
Result<P> ImageBuffer<P>::get_pixel(std::uint32_t x, std::uint32_t y) const {
    // Each coordinate is tested by itself: x equal to the width would otherwise address the first
    // pixel of the next row.
    if (x >= width_ || y >= height_) return std::unexpected(outside(x, y, width_, height_));
    P p;
    // With width 4 and three channels, pixel (1, 2) starts at (2 * 4 + 1) * 3 = 27.
    const std::size_t i = (std::size_t{y} * width_ + x) * CHANNELS;
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(i), CHANNELS, p.channels.begin());
    return p;
}

template <traits::pixel::Pixel P>
auto ImageBuffer<P>::get_pixel_mut(std::uint32_t x, std::uint32_t y) -> Result<std::span<Subpixel, CHANNELS>> {
    if (x >= width_ || y >= height_) return std::unexpected(outside(x, y, width_, height_));
    const std::size_t i = (std::size_t{y} * width_ + x) * CHANNELS;
    // The span points into this buffer's samples, so writes change the buffer, and the span must
    // not outlive them.
    return std::span<Subpixel, CHANNELS>(samples_.data() + i, CHANNELS);
}

// The member templates defined above are visible only here, and the header declares these same ten
// instantiations extern. A layout added to one list has to be added to the other, or its users
// fail to link.
template class ImageBuffer<color::types::Luma<std::uint8_t>>;
template class ImageBuffer<color::types::LumaA<std::uint8_t>>;
template class ImageBuffer<color::types::Rgb<std::uint8_t>>;
template class ImageBuffer<color::types::Rgba<std::uint8_t>>;
template class ImageBuffer<color::types::Luma<std::uint16_t>>;
template class ImageBuffer<color::types::LumaA<std::uint16_t>>;
template class ImageBuffer<color::types::Rgb<std::uint16_t>>;
template class ImageBuffer<color::types::Rgba<std::uint16_t>>;
template class ImageBuffer<color::types::Rgb<float>>;
template class ImageBuffer<color::types::Rgba<float>>;

}  // namespace zarvel::raster::buffer
