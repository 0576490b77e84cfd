/*
 * Defines pixels as plain values that start with every sample zero. Each type states its sample
 * type and channel count at compile time, and the buffer templates derive sizes and offsets from
 * them without naming a particular pixel type. Alpha, where there is one, is the last sample, and
 * the layout conversions rely on that by reading it at the channel count minus one.
 */
#pragma once
// The four pixel types: a fixed array of samples of one sample type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarvel::raster::color::types {

template <class T>
struct Luma {
    using Subpixel = T;
    static constexpr std::size_t CHANNEL_COUNT = 1;
    static constexpr std::string_view EXPECTS = "Luma expects 1 channel";
    std::array<T, 1> channels{};
    // Compares sample by sample, so a float pixel holding a NaN is not equal even to itself.
    friend bool operator==(const Luma&, const Luma&) = default;
};

template <class T>
struct LumaA {
    using Subpixel = T;
    static constexpr std::size_t CHANNEL_COUNT = 2;
    static constexpr std::string_view EXPECTS = "LumaA expects 2 channels";
    std::array<T, 2> channels{};
    friend bool operator==(const LumaA&, const LumaA&) = default;
};

template <class T>
struct Rgb {
    using Subpixel = T;
    static constexpr std::size_t CHANNEL_COUNT = 3;
    static constexpr std::string_view EXPECTS = "Rgb expects 3 channels";
    std::array<T, 3> channels{};
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

template <class T>
struct Rgba {
    using Subpixel = T;
    static constexpr std::size_t CHANNEL_COUNT = 4;
    static constexpr std::string_view EXPECTS = "Rgba expects 4 channels";
    std::array<T, 4> channels{};
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

}  // namespace zarvel::raster::color::types
