#pragma once
// Image.paste and alpha compositing on the library side: the box, source and
// mask are checked, colours become solid images of the destination's mode, and
// one Paste or AlphaComposite record is appended to the destination.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::ops::paste {

// What is pasted, in the order the Python layer tries the forms.
struct PasteSource {
    std::variant<image::Image, std::uint8_t, std::array<std::uint8_t, 2>, std::array<std::uint8_t, 3>,
                 std::array<std::uint8_t, 4>, std::int64_t, double, std::array<std::int64_t, 2>,
                 std::array<std::int64_t, 3>, std::array<std::int64_t, 4>>
        value;

    // Packed little-endian channel bytes, a 32-bit integer ("I"), a float ("F")
    // or a 16-bit value (the "I;16" family).
    struct Packed {
        std::uint32_t bytes;
    };
    using SolidColor = std::variant<Packed, std::int32_t, float, std::uint16_t>;
    [[nodiscard]] Result<SolidColor> solid_color(std::string_view mode) const;
};

// (x, y) or (left, upper, right, lower) with right and lower exclusive.
using Box = std::variant<std::array<std::int32_t, 2>, std::array<std::int32_t, 4>>;

[[nodiscard]] Result<std::int32_t> coordinate(std::int64_t v);
[[nodiscard]] error::VekError coordinate_overflow();
[[nodiscard]] Result<std::uint8_t> byte_color(std::uint64_t v);
[[nodiscard]] PasteSource paste_scalar_source(std::int64_t v, std::string_view mode);
[[nodiscard]] error::VekError invalid_component_error(std::string_view mode);

// Replaces `destination` by itself with the paste appended; unchanged on failure.
[[nodiscard]] Status paste_impl(image::Image& destination, const PasteSource& source, const Box& box,
                                const std::optional<image::Image>& mask);
// "over" of a same-mode, same-size "LA" or "RGBA" source.
[[nodiscard]] Status alpha_composite(image::Image& destination, const image::Image& source);
// The method form: a source box of 2 or 4 values placed at dest.
[[nodiscard]] Status alpha_composite_public(image::Image& destination, const image::Image& source,
                                            std::array<std::int64_t, 2> dest, std::span<const std::int64_t> source_box);
// The image alpha_composite_public leaves in place of `destination`, which it only reads (and
// evaluates where it must): a caller can put the result in place in one step of its own.
[[nodiscard]] Result<image::Image> alpha_composited(const image::Image& destination, const image::Image& source,
                                                    std::array<std::int64_t, 2> dest,
                                                    std::span<const std::int64_t> source_box);
// image_alpha_composite: the composite of a copy of image1.
[[nodiscard]] Result<image::Image> image_alpha_composite(const image::Image& image1, const image::Image& image2);

}  // namespace zarvel::ops::paste
