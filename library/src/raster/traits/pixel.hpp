#pragma once
// What every pixel type offers: its sample type, its channel count, and a
// checked view of one pixel over a slice of samples.

#include <concepts>
#include <cstddef>
#include <span>
#include <string>

#include "result.hpp"

namespace zarvel::raster::traits::pixel {

template <class P>
concept Pixel = requires {
    typename P::Subpixel;
    { P::CHANNEL_COUNT } -> std::convertible_to<std::size_t>;
    { P::EXPECTS } -> std::convertible_to<std::string_view>;
};

// A view of exactly one pixel. A slice of another length breaks an invariant
// that chunked iteration keeps, so it is reported as an internal error.
template <Pixel P>
[[nodiscard]] Result<std::span<const typename P::Subpixel, P::CHANNEL_COUNT>> view(
    std::span<const typename P::Subpixel> samples) {
    if (samples.size() != P::CHANNEL_COUNT) return std::unexpected(error::internal_error(std::string(P::EXPECTS)));
    return std::span<const typename P::Subpixel, P::CHANNEL_COUNT>(samples.data(), P::CHANNEL_COUNT);
}

template <Pixel P>
[[nodiscard]] Result<std::span<typename P::Subpixel, P::CHANNEL_COUNT>> view_mut(
    std::span<typename P::Subpixel> samples) {
    if (samples.size() != P::CHANNEL_COUNT) return std::unexpected(error::internal_error(std::string(P::EXPECTS)));
    return std::span<typename P::Subpixel, P::CHANNEL_COUNT>(samples.data(), P::CHANNEL_COUNT);
}

}  // namespace zarvel::raster::traits::pixel
