/*
 * Converts plain number vectors into DynamicImage values and back for the tests. make_dyn maps a
 * variant tag to its buffer type, and make_buffer casts the samples and builds the image. The
 * four_byte pair works on raw bytes instead, copying them bit for bit so that integer and float
 * samples survive unchanged. Samples are interleaved in row order, and their count has to match
 * the size and channel count.
 */
#pragma once
// Helpers shared by the raster tests: build a DynamicImage of any variant from
// plain numbers, and read samples back as numbers.

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "ops/vek_resize.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::test {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// The buffer type rejects a sample count that doesn't fit w, h and its channels; that becomes an
// exception here, so a mistyped fixture stops its test at once.
template <class B>
DynamicImage make_buffer(std::uint32_t w, std::uint32_t h, const std::vector<double>& samples) {
    std::vector<typename B::Subpixel> s;
    s.reserve(samples.size());
    // The cast drops fractions for integer sample types, so 7.9 becomes 7. The value must fit the
    // type, since converting an out-of-range double to an integer is undefined.
    for (double v : samples) s.push_back(static_cast<typename B::Subpixel>(v));
    auto b = B::from_raw(w, h, std::move(s));
    if (!b) throw std::runtime_error("test buffer has the wrong length");
    return DynamicImage(std::move(*b));
}

// Samples are cast to the variant's sample type; NaN only for the float variants.
inline DynamicImage make_dyn(DynamicVariant v, std::uint32_t w, std::uint32_t h, const std::vector<double>& s) {
    using namespace raster::buffer;
    switch (v) {
        case DynamicVariant::ImageLuma8: return make_buffer<Luma8Buffer>(w, h, s);
        case DynamicVariant::ImageLumaA8: return make_buffer<LumaA8Buffer>(w, h, s);
        case DynamicVariant::ImageRgb8: return make_buffer<Rgb8Buffer>(w, h, s);
        case DynamicVariant::ImageRgba8: return make_buffer<Rgba8Buffer>(w, h, s);
        case DynamicVariant::ImageLuma16: return make_buffer<Luma16Buffer>(w, h, s);
        case DynamicVariant::ImageLumaA16: return make_buffer<LumaA16Buffer>(w, h, s);
        case DynamicVariant::ImageRgb16: return make_buffer<Rgb16Buffer>(w, h, s);
        case DynamicVariant::ImageRgba16: return make_buffer<Rgba16Buffer>(w, h, s);
        case DynamicVariant::ImageRgb32F: return make_buffer<Rgb32FBuffer>(w, h, s);
        case DynamicVariant::ImageRgba32F: return make_buffer<Rgba32FBuffer>(w, h, s);
    }
    // Reached only for a value outside the listed variants; a new variant needs its own case
    // above.
    throw std::runtime_error("unknown variant");
}

// T is deduced from a span of const samples, so a vector has to be wrapped in one or T named.
// Float samples lose their fraction.
template <class T>
std::vector<int> ints(std::span<const T> s) {
    return std::vector<int>(s.begin(), s.end());
}

inline constexpr DynamicVariant ALL_VARIANTS[] = {
    DynamicVariant::ImageLuma8,   DynamicVariant::ImageLumaA8, DynamicVariant::ImageRgb8,
    DynamicVariant::ImageRgba8,   DynamicVariant::ImageLuma16, DynamicVariant::ImageLumaA16,
    DynamicVariant::ImageRgb16,   DynamicVariant::ImageRgba16, DynamicVariant::ImageRgb32F,
    DynamicVariant::ImageRgba32F,
};

// An image of four-byte samples (F or I data, or RGBA bytes), and its samples back.
template <class T>
raster::dynamic::DynamicImage four_byte(std::uint32_t w, std::uint32_t h, const std::vector<T>& v) {
    std::vector<std::uint8_t> b(v.size() * 4);
    // An empty vector may hand out a null pointer, which memcpy doesn't accept even for zero
    // bytes.
    if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
    return *ops::vek_resize::raw_to_dynamic_owned(std::move(b), w, h, 4);
}
template <class T>
std::vector<T> four_byte_samples(const raster::dynamic::DynamicImage& im) {
    // T must be four bytes wide: the element count is the byte count over four, so 12 bytes give
    // three samples.
    std::vector<T> v(im.as_bytes().size() / 4);
    if (!v.empty()) std::memcpy(v.data(), im.as_bytes().data(), v.size() * 4);
    return v;
}

}  // namespace zarvel::test
