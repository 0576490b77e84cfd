#pragma once
// The typed pixel buffer every picture of the system is held in: one of ten
// layouts over 8-bit, 16-bit and float samples. Mode names are not part of the
// buffer; the image value maps modes onto layouts.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "raster/buffer.hpp"
#include "result.hpp"

namespace zarvel::raster::dynamic {

enum class DynamicVariant : std::uint8_t {
    ImageLuma8 = 0,
    ImageLumaA8 = 1,
    ImageRgb8 = 2,
    ImageRgba8 = 3,
    ImageLuma16 = 4,
    ImageLumaA16 = 5,
    ImageRgb16 = 6,
    ImageRgba16 = 7,
    ImageRgb32F = 8,
    ImageRgba32F = 9,
};
inline constexpr std::size_t DYNAMIC_VARIANT_COUNT = 10;

struct VariantLayout {
    std::string_view name;      // "ImageRgb16"
    std::uint8_t channels;      // 1 to 4
    std::uint8_t sample_bytes;  // 1, 2 or 4
};
inline constexpr std::array<VariantLayout, DYNAMIC_VARIANT_COUNT> VARIANT_LAYOUTS{{
    {"ImageLuma8", 1, 1},
    {"ImageLumaA8", 2, 1},
    {"ImageRgb8", 3, 1},
    {"ImageRgba8", 4, 1},
    {"ImageLuma16", 1, 2},
    {"ImageLumaA16", 2, 2},
    {"ImageRgb16", 3, 2},
    {"ImageRgba16", 4, 2},
    {"ImageRgb32F", 3, 4},
    {"ImageRgba32F", 4, 4},
}};

[[nodiscard]] constexpr const VariantLayout& layout(DynamicVariant v) noexcept {
    return VARIANT_LAYOUTS[static_cast<std::size_t>(v)];
}

// The four layouts of one byte a sample (Luma8, LumaA8, Rgb8, Rgba8), which the byte kernels read.
[[nodiscard]] constexpr bool is_byte_layout(DynamicVariant v) noexcept {
    return static_cast<std::uint8_t>(v) <= static_cast<std::uint8_t>(DynamicVariant::ImageRgba8);
}

using Rgba8Pixel = color::types::Rgba<std::uint8_t>;

class DynamicImage {
public:
    // Alternatives in tag order: index() is the DynamicVariant.
    using Storage = std::variant<buffer::Luma8Buffer, buffer::LumaA8Buffer, buffer::Rgb8Buffer, buffer::Rgba8Buffer,
                                 buffer::Luma16Buffer, buffer::LumaA16Buffer, buffer::Rgb16Buffer,
                                 buffer::Rgba16Buffer, buffer::Rgb32FBuffer, buffer::Rgba32FBuffer>;

    // An empty 0 x 0 ImageLuma8.
    DynamicImage() = default;
    template <class B>
        requires std::is_constructible_v<Storage, std::in_place_type_t<B>, B>
    DynamicImage(B buffer) : storage_(std::in_place_type<B>, std::move(buffer)) {}  // NOLINT: implicit by design

    [[nodiscard]] DynamicVariant variant() const noexcept { return static_cast<DynamicVariant>(storage_.index()); }
    [[nodiscard]] std::uint32_t width() const noexcept;
    [[nodiscard]] std::uint32_t height() const noexcept;
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> dimensions() const noexcept { return {width(), height()}; }
    [[nodiscard]] std::uint8_t channels() const noexcept { return layout(variant()).channels; }
    [[nodiscard]] std::uint8_t sample_bytes() const noexcept { return layout(variant()).sample_bytes; }

    [[nodiscard]] const Storage& storage() const noexcept { return storage_; }
    [[nodiscard]] Storage& storage_mut() noexcept { return storage_; }
    // The buffer when the variant holds a B, else null.
    template <class B>
    [[nodiscard]] const B* as() const noexcept { return std::get_if<B>(&storage_); }
    template <class B>
    [[nodiscard]] B* as_mut() noexcept { return std::get_if<B>(&storage_); }

    // The samples as bytes; 16-bit and float samples least significant byte first.
    [[nodiscard]] std::span<const std::uint8_t> as_bytes() const noexcept;
    // A mutable byte view, for the four 8-bit variants only.
    [[nodiscard]] std::optional<std::span<std::uint8_t>> as_bytes_mut() noexcept;

    // The pixel at (x, y) as 8-bit RGBA (16-bit samples narrowed by rounding, float
    // samples by the unit rule). Outside the buffer is an InternalError.
    [[nodiscard]] Result<Rgba8Pixel> get_pixel(std::uint32_t x, std::uint32_t y) const;

    // Layout conversions; the input is unchanged.
    [[nodiscard]] buffer::Luma8Buffer to_luma8() const;
    [[nodiscard]] buffer::LumaA8Buffer to_luma_alpha8() const;
    [[nodiscard]] buffer::Rgb8Buffer to_rgb8() const;
    [[nodiscard]] buffer::Rgba8Buffer to_rgba8() const;
    [[nodiscard]] buffer::Luma16Buffer to_luma16() const;

    // Consuming forms: the samples move without a copy when the variant matches.
    [[nodiscard]] buffer::Luma8Buffer into_luma8() &&;
    [[nodiscard]] buffer::Rgb8Buffer into_rgb8() &&;
    [[nodiscard]] buffer::Rgba8Buffer into_rgba8() &&;

    // What an operation over this image gives when both it and its output (width x height)
    // have a zero side: no pixels, in this image's storage. Absent otherwise, so that a
    // non-empty image whose output has a zero side meets the size guard's error.
    [[nodiscard]] std::optional<DynamicImage> empty_result(std::uint32_t width, std::uint32_t height) const;

    // Exact geometric copies of the same variant.
    [[nodiscard]] DynamicImage flipv() const;
    [[nodiscard]] DynamicImage fliph() const;
    [[nodiscard]] DynamicImage rotate90() const;
    [[nodiscard]] DynamicImage rotate180() const;
    [[nodiscard]] DynamicImage rotate270() const;
    // The rectangle at (x0, y0) of width x height; it must lie inside the image
    // (it is not clamped): otherwise an InternalError, and nothing is read.
    [[nodiscard]] Result<DynamicImage> crop_imm(std::uint32_t x0, std::uint32_t y0, std::uint32_t width,
                                                std::uint32_t height) const;

    friend bool operator==(const DynamicImage&, const DynamicImage&) = default;

private:
    Storage storage_;
};

}  // namespace zarvel::raster::dynamic
