// Layout conversions of DynamicImage. Every source layout is read through the
// per-sample-type rules below; the tables of which rule applies where live in
// the Rules specialisations and in convert().

#include <algorithm>
#include <cstring>

#include "raster/dynamic.hpp"
#include "raster/traits/primitive.hpp"
#include "raster/unchecked_alloc.hpp"

namespace zarvel::raster::dynamic {

namespace {

namespace pr = traits::primitive;
using namespace buffer;
using buffer::detail::UncheckedAlloc;

// Left undefined on purpose of the language: a sample type without a specialisation below does not
// compile in convert().
template <class T>
struct Rules;

template <>
struct Rules<std::uint8_t> {
    static std::uint8_t to8(std::uint8_t s) { return s; }
    static std::uint16_t to16(std::uint8_t s) { return pr::widen8(s); }
    static std::uint8_t luma8(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return pr::luma8(r, g, b); }
    // The grey is weighed in 8 bits and widened afterwards, so the 16-bit grey of an 8-bit colour
    // source is exactly its widened 8-bit grey.
    static std::uint16_t luma16(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return pr::widen8(pr::luma8(r, g, b)); }
};

template <>
struct Rules<std::uint16_t> {
    static std::uint8_t to8(std::uint16_t s) { return pr::narrow16(s); }
    static std::uint16_t to16(std::uint16_t s) { return s; }
    static std::uint8_t luma8(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
        // Here the order is reversed: weighing sees the full 16-bit samples, and only the one grey
        // value is narrowed.
        return pr::narrow16(pr::luma16(r, g, b));
    }
    static std::uint16_t luma16(std::uint16_t r, std::uint16_t g, std::uint16_t b) { return pr::luma16(r, g, b); }
};

template <>
struct Rules<float> {
    static std::uint8_t to8(float s) { return pr::unit_f32_to_u8(s); }
    static std::uint16_t to16(float s) { return pr::unit_f32_to_u16(s); }
    // The weighing stays in float, and the conversion to an integer comes last, once per pixel.
    static std::uint8_t luma8(float r, float g, float b) { return pr::unit_f32_to_u8(pr::luma_f32(r, g, b)); }
    static std::uint16_t luma16(float r, float g, float b) { return pr::unit_f32_to_u16(pr::luma_f32(r, g, b)); }
};

// Target layouts: 8-bit L, LA, RGB, RGBA and 16-bit L.
enum class Target { L8, LA8, RGB8, RGBA8, L16 };

template <Target Tg>
struct TargetBuffer;
template <> struct TargetBuffer<Target::L8> { using type = Luma8Buffer; };
template <> struct TargetBuffer<Target::LA8> { using type = LumaA8Buffer; };
template <> struct TargetBuffer<Target::RGB8> { using type = Rgb8Buffer; };
template <> struct TargetBuffer<Target::RGBA8> { using type = Rgba8Buffer; };
template <> struct TargetBuffer<Target::L16> { using type = Luma16Buffer; };

// Every choice of rule is settled at compile time from the source and target layouts, so the loop
// tests no layout per pixel. The source is only read.
template <Target Tg, class SrcB>
typename TargetBuffer<Tg>::type convert(const SrcB& src) {
    using OutB = typename TargetBuffer<Tg>::type;
    using T = typename SrcB::Subpixel;
    using R = Rules<T>;
    constexpr std::size_t C = SrcB::CHANNELS;
    constexpr std::size_t OC = OutB::CHANNELS;

    if constexpr (std::is_same_v<OutB, SrcB>) {
        // Copying a buffer records nothing by itself, so this path reports the new allocation by
        // hand.
        buffer::detail::record_allocation(src.samples().size_bytes());
        return src;  // the same layout: a plain copy
    } else {
        // No size check is needed: the output has the sides of an existing buffer, and the limit
        // counts pixels, so going from one channel to four cannot exceed it.
        OutB out = UncheckedAlloc::zeroed<OutB>(src.width(), src.height());
        const T* in = src.samples().data();
        auto* o = out.inner_pixels_mut().data();
        const std::size_t n = src.pixel_count();

        // The grey value of a one- or two-channel source in 8 bits: the samples of a
        // one-channel 16-bit buffer (the "I;16" storage) saturate, all others narrow.
        const auto grey8 = [](T s) -> std::uint8_t {
            // DynamicImage::get_pixel narrows these samples instead, so for an ImageLuma16 it can
            // give another grey than the conversions here.
            if constexpr (std::is_same_v<T, std::uint16_t> && C == 1) return pr::saturate16(s);
            else return R::to8(s);
        };

        // Each pointer advances by its own channel count: from Rgb to LA8, the input moves by 3
        // and the output by 2. An empty buffer has n = 0 and nothing is read.
        for (std::size_t i = 0; i < n; ++i, in += C, o += OC) {
            if constexpr (Tg == Target::L16) {
                // Alpha is ignored for this target: the grey of a two-channel source is taken as
                // it stands, not blended with its alpha.
                if constexpr (C <= 2) o[0] = R::to16(in[0]);
                else o[0] = R::luma16(in[0], in[1], in[2]);
            } else {
                if constexpr (C <= 2) {
                    const std::uint8_t l = grey8(in[0]);
                    if constexpr (Tg == Target::L8 || Tg == Target::LA8) {
                        o[0] = l;
                    } else {
                        o[0] = l;
                        o[1] = l;
                        o[2] = l;
                    }
                } else {
                    if constexpr (Tg == Target::L8 || Tg == Target::LA8) {
                        // Colour sources are weighed into one grey value, again without regard to
                        // alpha.
                        o[0] = R::luma8(in[0], in[1], in[2]);
                    } else {
                        o[0] = R::to8(in[0]);
                        o[1] = R::to8(in[1]);
                        o[2] = R::to8(in[2]);
                    }
                }
                if constexpr (OC == 2 || OC == 4) {
                    // Alpha is the last sample on both sides: from LA8 to RGBA8, in[1] goes to
                    // o[3]. A source without alpha becomes opaque, and a target without one skips
                    // this step and drops it.
                    if constexpr (C == 2 || C == 4) o[OC - 1] = R::to8(in[C - 1]);
                    else o[OC - 1] = 255;
                }
            }
        }
        return out;
    }
}

template <Target Tg>
typename TargetBuffer<Tg>::type convert_any(const DynamicImage::Storage& s) {
    // The visit instantiates convert() for all ten layouts, so a layout added to Storage must work
    // with each target.
    return std::visit([](const auto& b) { return convert<Tg>(b); }, s);
}

}  // namespace

// The consuming into_luma8, into_rgb8 and into_rgba8 fall back on the matching conversions here
// when the layout differs.
Luma8Buffer DynamicImage::to_luma8() const { return convert_any<Target::L8>(storage_); }
LumaA8Buffer DynamicImage::to_luma_alpha8() const { return convert_any<Target::LA8>(storage_); }
Rgb8Buffer DynamicImage::to_rgb8() const { return convert_any<Target::RGB8>(storage_); }
Rgba8Buffer DynamicImage::to_rgba8() const { return convert_any<Target::RGBA8>(storage_); }
Luma16Buffer DynamicImage::to_luma16() const { return convert_any<Target::L16>(storage_); }

}  // namespace zarvel::raster::dynamic
