#pragma once
// Values the pixel writes and palette resolution of an image exchange with their
// callers (the Python layer converts into these).

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace zarvel::image {

// The value of one single-pixel write.
struct PutPixelValue {
    enum class Kind : std::uint8_t { Int = 0, Float = 1, IntTuple = 2, FloatTuple = 3 };
    std::variant<std::int64_t, double, std::vector<std::int64_t>, std::vector<double>> value;

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    friend bool operator==(const PutPixelValue&, const PutPixelValue&) = default;
};

// Tuple elements arrive as Python ints of any size; only their clamp to 0..255 matters.
using Int128 = __int128;

// One value of a putdata run.
struct PutDataValue {
    enum class Kind : std::uint8_t { Number = 0, PackedInt = 1, Tuple = 2 };
    // Number: integers for single-band modes arrive converted to double.
    // PackedInt: a whole colour, first band in the least significant byte.
    std::variant<double, std::int64_t, std::vector<Int128>> value;

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
};

// The values one putdata call brings.
using PutDataInput = std::variant<std::vector<std::int64_t>, std::vector<double>>;

// A palette index for a colour, and the grown palette when the colour needed a new entry.
struct PaletteResolution {
    std::uint8_t index = 0;
    std::optional<std::vector<std::uint8_t>> new_palette;
};

}  // namespace zarvel::image
