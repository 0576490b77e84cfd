#pragma once
// A single-layout pixel buffer: width, height and one vector of samples, row by
// row from the top, channels interleaved, no padding. Every buffer holds exactly
// width x height x channels samples and at most MAX_PIXELS pixels; each
// constructor checks both, so derived sizes (a rotation, a conversion) can be
// allocated without checking again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "raster/color/types.hpp"
#include "raster/traits/pixel.hpp"
#include "result.hpp"

namespace zarvel::raster::buffer {

namespace detail {
// The sample count of a w x h buffer, or an error when it exceeds MAX_PIXELS.
[[nodiscard]] Result<std::size_t> checked_sample_count(std::uint32_t width, std::uint32_t height,
                                                       std::size_t channels);
void record_allocation(std::size_t bytes) noexcept;
// Allocation without the size check, for code of the raster module whose output
// size comes from an existing buffer (raster/unchecked_alloc.hpp).
struct UncheckedAlloc;
}  // namespace detail

template <traits::pixel::Pixel P>
class ImageBuffer {
public:
    using Pixel = P;
    using Subpixel = typename P::Subpixel;
    static constexpr std::size_t CHANNELS = P::CHANNEL_COUNT;

    // An empty 0 x 0 buffer.
    ImageBuffer() = default;

    // All samples zero. Zero sides are allowed; more than MAX_PIXELS is a DimensionError.
    [[nodiscard]] static Result<ImageBuffer> new_(std::uint32_t width, std::uint32_t height);

    // Every pixel equal to `pixel`.
    [[nodiscard]] static Result<ImageBuffer> from_pixel(std::uint32_t width, std::uint32_t height, const P& pixel);

    // Pixel (x, y) = f(x, y), visited row by row.
    template <class F>
    [[nodiscard]] static Result<ImageBuffer> from_fn(std::uint32_t width, std::uint32_t height, F&& f) {
        ImageBuffer out = ZV_TRY(new_(width, height));
        Subpixel* dst = out.samples_.data();
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                const P p = f(x, y);
                for (std::size_t c = 0; c < CHANNELS; ++c) *dst++ = p.channels[c];
            }
        }
        return out;
    }

    // The buffer over `samples`, which must hold exactly width x height x channels
    // samples (absent otherwise, or when the size exceeds MAX_PIXELS). Never copies.
    [[nodiscard]] static std::optional<ImageBuffer> from_raw(std::uint32_t width, std::uint32_t height,
                                                             std::vector<Subpixel> samples);

    [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
    [[nodiscard]] std::uint32_t height() const noexcept { return height_; }
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> dimensions() const noexcept { return {width_, height_}; }
    [[nodiscard]] std::size_t pixel_count() const noexcept { return samples_.size() / CHANNELS; }

    [[nodiscard]] std::span<const Subpixel> samples() const noexcept { return samples_; }
    // Mutable view of all width x height x channels samples.
    [[nodiscard]] std::span<Subpixel> inner_pixels_mut() noexcept { return samples_; }
    [[nodiscard]] std::vector<Subpixel> into_raw() && noexcept { return std::move(samples_); }
    // The vector of the samples, for a holder that shares it where it lies (an aliasing pointer).
    [[nodiscard]] const std::vector<Subpixel>& raw() const noexcept { return samples_; }

    // Row y: width x channels samples; empty for a row outside the buffer.
    [[nodiscard]] std::span<const Subpixel> row(std::uint32_t y) const noexcept {
        if (y >= height_) return {};
        const std::size_t len = std::size_t{width_} * CHANNELS;
        return std::span<const Subpixel>(samples_).subspan(std::size_t{y} * len, len);
    }

    // The pixel at (x, y); coordinates outside the buffer are an InternalError.
    [[nodiscard]] Result<P> get_pixel(std::uint32_t x, std::uint32_t y) const;
    [[nodiscard]] Result<std::span<Subpixel, CHANNELS>> get_pixel_mut(std::uint32_t x, std::uint32_t y);

    friend bool operator==(const ImageBuffer&, const ImageBuffer&) = default;

private:
    friend struct detail::UncheckedAlloc;

    ImageBuffer(std::uint32_t width, std::uint32_t height, std::vector<Subpixel> samples)
        : width_(width), height_(height), samples_(std::move(samples)) {}

    // A zeroed buffer whose size is known to pass the guard (it comes from an
    // existing buffer of the same or a larger pixel count).
    [[nodiscard]] static ImageBuffer zeroed_unchecked(std::uint32_t width, std::uint32_t height);

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::vector<Subpixel> samples_;
};

using Luma8Buffer = ImageBuffer<color::types::Luma<std::uint8_t>>;
using LumaA8Buffer = ImageBuffer<color::types::LumaA<std::uint8_t>>;
using Rgb8Buffer = ImageBuffer<color::types::Rgb<std::uint8_t>>;
using Rgba8Buffer = ImageBuffer<color::types::Rgba<std::uint8_t>>;
using Luma16Buffer = ImageBuffer<color::types::Luma<std::uint16_t>>;
using LumaA16Buffer = ImageBuffer<color::types::LumaA<std::uint16_t>>;
using Rgb16Buffer = ImageBuffer<color::types::Rgb<std::uint16_t>>;
using Rgba16Buffer = ImageBuffer<color::types::Rgba<std::uint16_t>>;
using Rgb32FBuffer = ImageBuffer<color::types::Rgb<float>>;
using Rgba32FBuffer = ImageBuffer<color::types::Rgba<float>>;

extern template class ImageBuffer<color::types::Luma<std::uint8_t>>;
extern template class ImageBuffer<color::types::LumaA<std::uint8_t>>;
extern template class ImageBuffer<color::types::Rgb<std::uint8_t>>;
extern template class ImageBuffer<color::types::Rgba<std::uint8_t>>;
extern template class ImageBuffer<color::types::Luma<std::uint16_t>>;
extern template class ImageBuffer<color::types::LumaA<std::uint16_t>>;
extern template class ImageBuffer<color::types::Rgb<std::uint16_t>>;
extern template class ImageBuffer<color::types::Rgba<std::uint16_t>>;
extern template class ImageBuffer<color::types::Rgb<float>>;
extern template class ImageBuffer<color::types::Rgba<float>>;

}  // namespace zarvel::raster::buffer
