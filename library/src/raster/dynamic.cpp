// The typed pixel buffer every picture of the system is held in: one of ten layouts over 8-bit,
// 16-bit and float samples.

#include "raster/dynamic.hpp"

#include <bit>
#include <string>

#include "raster/color/from_color.hpp"
#include "raster/traits/primitive.hpp"

namespace zarvel::raster::dynamic {

static_assert(std::endian::native == std::endian::little,
              "byte views of 16-bit and float samples assume a little-endian host");

namespace pr = traits::primitive;
using namespace buffer;

std::uint32_t DynamicImage::width() const noexcept {
    return std::visit([](const auto& b) { return b.width(); }, storage_);
}

std::uint32_t DynamicImage::height() const noexcept {
    return std::visit([](const auto& b) { return b.height(); }, storage_);
}

std::span<const std::uint8_t> DynamicImage::as_bytes() const noexcept {
    return std::visit(
        [](const auto& b) {
            const auto s = b.samples();
            // The length is in bytes, not samples: a 2 x 1 Rgb16 buffer has 6 samples and gives 12
            // bytes. The view points into the image's storage, so it must not be used after that
            // storage is replaced or destroyed.
            return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size_bytes());
        },
        storage_);
}

std::optional<std::span<std::uint8_t>> DynamicImage::as_bytes_mut() noexcept {
    return std::visit(
        [](auto& b) -> std::optional<std::span<std::uint8_t>> {
            using T = typename std::remove_reference_t<decltype(b)>::Subpixel;
            // The choice must be made at compile time: a span of 16-bit or float samples does not
            // convert to a span of bytes, so the first branch would not compile for those layouts.
            if constexpr (std::is_same_v<T, std::uint8_t>) return b.inner_pixels_mut();
            else return std::nullopt;
        },
        storage_);
}

std::optional<DynamicImage> DynamicImage::empty_result(std::uint32_t width, std::uint32_t height) const {
    // Both the image and the output need a zero side. A 0 x 5 image with a 0 x 10 output goes on;
    // a 3 x 5 image with a 0 x 5 output, or a 0 x 5 image with a 4 x 4 output, gives nothing.
    if ((this->width() != 0 && this->height() != 0) || (width != 0 && height != 0)) return std::nullopt;
    return std::visit(
        [&](const auto& b) -> std::optional<DynamicImage> {
            // One side is zero, so the expected sample count is 0 and the empty vector matches it.
            // The result keeps the layout of the source and takes the requested sides, so an Rgb16
            // image stays Rgb16.
            auto empty = std::decay_t<decltype(b)>::from_raw(width, height, {});
            return empty ? std::optional<DynamicImage>(std::move(*empty)) : std::nullopt;
        },
        storage_);
}

Result<Rgba8Pixel> DynamicImage::get_pixel(std::uint32_t x, std::uint32_t y) const {
    return std::visit(
        [&](const auto& b) -> Result<Rgba8Pixel> {
            using B = std::remove_cvref_t<decltype(b)>;
            using T = typename B::Subpixel;
            constexpr std::size_t C = B::CHANNELS;
            // Coordinates outside the buffer leave here with the buffer's own error, before any
            // conversion.
            const auto p = ZV_TRY(b.get_pixel(x, y));
            Rgba8Pixel out;
            if constexpr (std::is_same_v<T, float>) {
                // Storage has just two float layouts, so a float buffer without four channels is
                // Rgb.
                if constexpr (C == 4) color::from_color::copy_from_color(out, color::types::Rgba<float>{p.channels});
                else color::from_color::copy_from_color(out, color::types::Rgb<float>{p.channels});
            } else {
                // Here 16-bit samples narrow by rounding, even those of ImageLuma16.
                const auto n = [](T s) -> std::uint8_t {
                    if constexpr (std::is_same_v<T, std::uint8_t>) return s;
                    else return pr::narrow16(s);
                };
                if constexpr (C <= 2) {
                    // Grey fills all three colour channels; the 255 stands unless the source has
                    // an alpha.
                    out.channels = {n(p.channels[0]), n(p.channels[0]), n(p.channels[0]), 255};
                } else {
                    out.channels = {n(p.channels[0]), n(p.channels[1]), n(p.channels[2]), 255};
                }
                // The last source sample replaces the 255: a LumaA8 pixel {40, 128} becomes {40,
                // 40, 40, 128}.
                if constexpr (C == 2 || C == 4) out.channels[3] = n(p.channels[C - 1]);
            }
            return out;
        },
        storage_);
}

Luma8Buffer DynamicImage::into_luma8() && {
    // A matching layout hands over its vector, where to_luma8 would copy all the samples.
    if (auto* b = std::get_if<Luma8Buffer>(&storage_)) {
        Luma8Buffer out = std::move(*b);
        storage_ = Storage{};  // no moved-from buffer with stale sides stays behind
        return out;
    }
    // The conversion reads storage_, so the reset must come after it. The reset then frees the
    // source samples at once and leaves an empty 0 x 0 ImageLuma8, as the matching path does.
    Luma8Buffer out = to_luma8();
    storage_ = Storage{};
    return out;
}

Rgb8Buffer DynamicImage::into_rgb8() && {
    if (auto* b = std::get_if<Rgb8Buffer>(&storage_)) {
        Rgb8Buffer out = std::move(*b);
        storage_ = Storage{};  // no moved-from buffer with stale sides stays behind
        return out;
    }
    Rgb8Buffer out = to_rgb8();
    storage_ = Storage{};
    return out;
}

Rgba8Buffer DynamicImage::into_rgba8() && {
    if (auto* b = std::get_if<Rgba8Buffer>(&storage_)) {
        Rgba8Buffer out = std::move(*b);
        storage_ = Storage{};  // no moved-from buffer with stale sides stays behind
        return out;
    }
    // Reached for every layout but Rgba8; source and result are both in memory until the reset
    // below.
    Rgba8Buffer out = to_rgba8();
    storage_ = Storage{};
    return out;
}

}  // namespace zarvel::raster::dynamic
