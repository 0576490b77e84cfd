// Mode conversion: per pair of modes, either a deferred record (Convert, ConvertLab, Grayscale) or
// pixels computed at once, possibly through intermediate conversions.
// The operation spans: the Convert, ConvertLab and RemapPalette records (pending_op.hpp), their
// registry rows (compute/registry.cpp), the executors (compute/pool_cpu/ops/color.cpp), the colour
// kernels (color/kernels.cpp, lab.cpp) and the Python methods (python/src/image_convert.cpp).

#include "ops/convert.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "color/kernels.hpp"
#include "lab.hpp"
#include "ops/quantize.hpp"
#include "ops/vek_resize.hpp"
#include "pending_op.hpp"

namespace zarvel::ops::convert {

namespace {

using image::Image;
using pipeline::PipelineOp;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace rb = raster::buffer;
using Bytes = std::vector<std::uint8_t>;

// Picks a route for each pair of modes: convert settles the special sources and targets in a fixed
// order, hands 16-bit targets to to_luma16 and leaves the rest to convert_routed, which uses
// to_palette, to_bilevel or a pushed record. Many branches build a simpler image, such as plain L
// or RGB, and call convert again on it. The order of the tests matters, as later ones rely on
// earlier ones having returned. "I" and "F" results are kept as four raw bytes a pixel in an RGBA
// buffer, so their mode label must travel with them.
constexpr std::array<std::string_view, 9> EXTRA_TARGETS{"LAB", "PA", "La", "RGBX", "RGBa",
                                                        "I;16", "I;16L", "I;16B", "I;16N"};

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), s) != names.end();
}

// Buffers of an existing image's pixel count pass the size guard.
template <class B>
B zeroed(std::uint32_t w, std::uint32_t h) {
    return *B::new_(w, h);
}

// Callers leave the mode out for plain results such as L, LA, RGB and RGBA. Where the buffer type
// alone would mislead, as with "CMYK" in an RGBA buffer, they must pass it.
Image loaded(DynamicImage px, std::optional<std::string> mode = std::nullopt) {
    return Image::from_dynamic(std::move(px), std::move(mode));
}

// The source's palette, palette alpha, format, information and EXIF on a new index plane.
Image with_source_metadata(const Image& source, DynamicImage px, image::PaletteState palette) {
    Image out = loaded(std::move(px), std::string("P"));
    // Relies on from_dynamic giving a loaded image; std::get would throw for a pipeline one.
    auto& d = std::get<image::LoadedData>(out.data_mut());
    image::set_palette_state(d, std::move(palette));
    d.source_format = source.source_format();
    if (auto info = source.image_info()) d.info = std::make_shared<const image::SourceInfo>(std::move(*info));
    d.exif = source.exif_metadata();
    return out;
}

std::uint8_t matrix_channel(const std::vector<double>& m, std::size_t k, double r, double g, double b) {
    // Row k of a matrix with four columns, the fourth being a plain offset. With the row 0.5,
    // 0.25, 0.25, 10 and the pixel 100, 40, 20 the result is 50 + 10 + 5 + 10 = 75.
    const double v = m[4 * k + 3] + ((m[4 * k] * r + m[4 * k + 1] * g) + m[4 * k + 2] * b);
    // clamp lets NaN through and casting NaN to an integer is undefined, so it is turned into 0
    // first. Infinities are handled by the clamp.
    if (std::isnan(v)) return 0;
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

Result<Image> apply_matrix(const Image& image, std::string_view target, const std::vector<double>& m) {
    const bool four = m.size() == 4;
    // The accepted pairs are 4 values towards "L" or "RGB" and 12 towards "RGB". A matrix of 12
    // towards "L" is refused with the same message, although its length is one that the message
    // names.
    if (!((four && (target == "L" || target == "RGB")) || (m.size() == 12 && target == "RGB")))
        return std::unexpected(error::value_error("Matrix must be 4 or 12 elements, got " + std::to_string(m.size())));
    const auto px = ZV_TRY(image.materialized_shared());
    const rb::Rgb8Buffer rgb = px->to_rgb8();
    const auto s = rgb.samples();
    const std::size_t n = rgb.pixel_count();
    if (target == "L") {
        auto out = zeroed<rb::Luma8Buffer>(rgb.width(), rgb.height());
        auto d = out.inner_pixels_mut();
        for (std::size_t i = 0; i < n; ++i) d[i] = matrix_channel(m, 0, s[3 * i], s[3 * i + 1], s[3 * i + 2]);
        return loaded(DynamicImage(std::move(out)));
    }
    auto out = zeroed<rb::Rgb8Buffer>(rgb.width(), rgb.height());
    auto d = out.inner_pixels_mut();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < (four ? 1u : 3u); ++k)
            d[3 * i + k] = matrix_channel(m, k, s[3 * i], s[3 * i + 1], s[3 * i + 2]);
    }
    return loaded(DynamicImage(std::move(out)));
}

// For nonstandard modes: the pixels as plain RGB (RGBA for "PA").
Result<DynamicImage> standardised(const Image& image, std::string_view mode) {
    const auto px = ZV_TRY(image.materialized_shared());
    const auto palette = image.extract_palette();
    if (mode == "PA") return image::expand_palette_alpha(px->to_luma_alpha8(), palette.value_or(Bytes{}));
    // pal is only a view into palette, which therefore has to stay alive until the conversion
    // below is done.
    std::optional<std::span<const std::uint8_t>> pal;
    if (palette) pal = std::span<const std::uint8_t>(*palette);
    if (auto s = color::convert_from_nonstandard(mode, *px, pal)) return std::move(*s);
    // Reached when the colour kernel has no conversion for the mode; the stored pixels are then
    // read as RGB.
    return DynamicImage(px->to_rgb8());
}

// i counts pixels, not bytes. memcpy writes the value in the host's byte order and avoids an
// unaligned or wrongly typed store into the byte buffer.
void write_i32(std::span<std::uint8_t> dst, std::size_t i, std::int32_t v) { std::memcpy(&dst[4 * i], &v, 4); }
void write_f32(std::span<std::uint8_t> dst, std::size_t i, float v) { std::memcpy(&dst[4 * i], &v, 4); }

Result<Image> to_palette(const Image& image, std::string_view src, Dither dither) {
    // "RGBA" goes to the quantizer as a whole, and the dither choice has no effect on it.
    if (src == "RGBA") return quantize::quantize(image, 256, 0, 2);
    const auto px = ZV_TRY(image.materialized_shared());
    const std::uint32_t w = px->width(), h = px->height();
    Bytes indices;
    Bytes palette;
    // For grey sources the index is the grey level itself, so the identity palette shows it
    // exactly and no dithering is needed. The alpha of "LA" is dropped.
    if (one_of(src, {"1", "L", "LA"})) {
        indices = px->to_luma8().into_raw();
        palette = identity_grayscale_palette();
    } else {
        const rb::Rgb8Buffer rgb = px->to_rgb8();
        auto q = ZV_TRY(quantize::web_palette_quantize(rgb.samples(), w, h, dither != Dither::None));
        indices = std::move(q.indices);
        palette = std::move(q.palette);
    }
    auto plane = zeroed<rb::Luma8Buffer>(w, h);
    auto d = plane.inner_pixels_mut();
    // Bounded by the shorter of the two, so an index list of unexpected length cannot overrun the
    // plane; pixels left over keep index 0.
    std::copy_n(indices.begin(), std::min(indices.size(), d.size()), d.begin());
    // The palette is copied into the base here and moved into the pipeline below; the two steps
    // cannot change places.
    Image base = with_source_metadata(image, DynamicImage(std::move(plane)), {palette, std::nullopt, {}});
    // The result is a pipeline without a record of its own: the index plane is its base, and the
    // label and palette are set on top.
    image::PipelineData p;
    p.pending_mode = "P";
    p.pending_palette = std::move(palette);
    p.base = std::make_shared<const Image>(std::move(base));
    return Image(std::move(p));
}

Result<Image> to_bilevel(const Image& image, std::string_view m, Dither dither) {
    const auto px = ZV_TRY(image.materialized_shared());
    // "CMYK" has its own kernels, and it must be tested before is_nonstandard_mode, which is also
    // true for it.
    if (m == "CMYK" && dither == Dither::None) {
        return loaded(ZV_TRY(color::cmyk_to_binary_truncate(*px)), std::string("1"));
    }
    rb::Luma8Buffer grey;
    if (m == "CMYK") {
        grey = ZV_TRY(color::cmyk_to_grayscale_truncate(*px)).to_luma8();
    } else if (is_nonstandard_mode(m)) {
        grey = ZV_TRY(color::vek_grayscale_inner(ZV_TRY(standardised(image, m)), false));
    } else {
        grey = ZV_TRY(color::vek_grayscale_inner(*px, false));
    }
    auto out = zeroed<rb::Luma8Buffer>(grey.width(), grey.height());
    auto o = out.inner_pixels_mut();
    const auto g = grey.samples();
    // "P" and "PA" sources are thresholded even when dithering is asked for. 127 gives 0 and 128
    // gives 255.
    if (dither == Dither::None || m == "P" || m == "PA") {
        for (std::size_t i = 0; i < g.size(); ++i) o[i] = g[i] >= 128 ? 255 : 0;
    } else if (const auto* rgb = px->as<rb::Rgb8Buffer>(); rgb != nullptr && !is_nonstandard_mode(m)) {
        // Dithered RGB does not use grey but a grey cut down to whole numbers: (10, 20, 30) gives
        // 18150 / 1000 = 18. The nonstandard modes are kept out because an RGB buffer may hold HSV
        // or YCbCr channels, for which these weights make no sense.
        const auto s = rgb->samples();
        Bytes l(g.size());
        for (std::size_t i = 0; i < l.size(); ++i)
            l[i] = static_cast<std::uint8_t>((299u * s[3 * i] + 587u * s[3 * i + 1] + 114u * s[3 * i + 2]) / 1000u);
        floyd_steinberg_bilevel(l, grey.width(), grey.height(), o);
    } else {
        floyd_steinberg_bilevel(g, grey.width(), grey.height(), o);
    }
    return loaded(DynamicImage(std::move(out)), std::string("1"));
}

Result<Image> to_luma16(const Image& image, std::string_view src, std::string_view target) {
    if (src == "P") return std::unexpected(error::value_error("conversion not supported"));
    std::optional<rb::Luma16Buffer> out;
    // "I" towards "I;16N" is left out on purpose of this direct path: it goes through "L" in the
    // last branch and so ends within 0..255.
    if (src == "I" && target != "I;16N") {
        const auto px = ZV_TRY(image.materialized_shared());
        const auto bytes = px->as_bytes();
        const std::size_t n = std::size_t{px->width()} * px->height();
        // Dividing the byte count avoids an overflow in 4 * n, and the test keeps the reads below
        // inside the buffer.
        if (bytes.size() / 4 < n) return std::unexpected(error::internal_error("I;16 conversion buffer shape mismatch"));
        out = zeroed<rb::Luma16Buffer>(px->width(), px->height());
        auto d = out->inner_pixels_mut();
        for (std::size_t i = 0; i < n; ++i) {
            std::int32_t v;
            std::memcpy(&v, &bytes[4 * i], 4);
            // Values outside the 16-bit range stick to its ends: -5 becomes 0 and 70000 becomes
            // 65535.
            d[i] = static_cast<std::uint16_t>(std::clamp(v, 0, 65535));
        }
    } else if (is_luma16_mode(src)) {
        // Between the 16-bit modes the samples are values; only raw bytes have an order.
        const auto px = ZV_TRY(image.materialized_shared());
        out = px->to_luma16();
    } else {
        // Converted straight to "L", "YCbCr" would give its stored first channel. Going through
        // "RGB" makes the grey come from the colour weights instead.
        const Image rgb = src == "YCbCr" ? ZV_TRY(convert(image, "RGB")) : image;
        const Image l = ZV_TRY(convert(rgb, "L"));
        const auto px = ZV_TRY(l.materialized_shared());
        const rb::Luma8Buffer l8 = px->to_luma8();
        out = zeroed<rb::Luma16Buffer>(l8.width(), l8.height());
        // The grey levels are widened, not scaled: 255 stays 255 and does not become 65535.
        std::copy(l8.samples().begin(), l8.samples().end(), out->inner_pixels_mut().begin());
    }
    return loaded(DynamicImage(std::move(*out)), std::string(target));
}

// Steps past the premultiplied and 16-bit targets: routing by the image's mode string.
Result<Image> convert_routed(const Image& image, const std::string& src, std::string_view target,
                             std::optional<std::string_view> dither_name) {
    // The explicit label wins over src, since the buffer type may say "RGBA" where the label says
    // "I" or "CMYK".
    const std::string m = image.explicit_mode() ? std::string(*image.explicit_mode()) : src;
    if (m == "I" && target == "L") {
        const auto px = ZV_TRY(image.materialized_shared());
        return loaded(color::i_to_l(*px));
    }
    // "PA" is left to the palette branch further down. The targets not named here are reached
    // through "L", so F to "P" becomes F to L to P, and the second call no longer sees "I" or "F".
    if ((m == "F" || m == "I") && target != "PA") {
        const auto px = ZV_TRY(image.materialized_shared());
        const bool f = m == "F";
        if (target == "RGB") return loaded(f ? color::f_to_rgb(*px) : color::i_to_rgb(*px), explicit_mode_for(target));
        if (f && target == "I") return loaded(color::f_to_i(*px), explicit_mode_for(target));
        if (!f && target == "F") return loaded(color::i_to_f(*px), explicit_mode_for(target));
        return convert(loaded(f ? color::f_to_l(*px) : color::i_to_l(*px)), target, std::nullopt, dither_name);
    }
    const bool nonstd = is_nonstandard_mode(m);
    // These targets are computed from plain RGB or RGBA pixels, so the source is expanded first
    // and convert runs again on an image without a special label. "CMYK" towards "I" or "F" is
    // kept out because it has its own weighting below.
    if (nonstd && one_of(target, {"F", "I", "P", "HSV", "YCbCr"}) && target != m &&
        !(m == "CMYK" && (target == "F" || target == "I"))) {
        return convert(loaded(ZV_TRY(standardised(image, m))), target, std::nullopt, dither_name);
    }
    if (target == "PA" && !is_luma16_mode(m)) {
        const Dither d = ZV_TRY(parse_dither(dither_name));
        return convert_to_palette_alpha(image, m, d == Dither::FloydSteinberg);
    }
    // The ink goes wholly into the fourth channel: a grey of 200 becomes 0, 0, 0, 55. The first
    // three stay 0 from the zeroed buffer.
    if (target == "CMYK" && is_luma16_mode(m)) {
        const auto px = ZV_TRY(image.materialized_shared());
        const rb::Luma8Buffer l = px->to_luma8();
        auto out = zeroed<rb::Rgba8Buffer>(l.width(), l.height());
        auto d = out.inner_pixels_mut();
        const auto s = l.samples();
        for (std::size_t i = 0; i < s.size(); ++i) d[4 * i + 3] = static_cast<std::uint8_t>(255 - s[i]);
        return loaded(DynamicImage(std::move(out)), std::string("CMYK"));
    }
    // "PA" towards "RGB" is the one pair of this group that is not computed at once; it falls
    // through to the deferred Convert record at the end.
    if (nonstd && one_of(target, {"L", "LA", "RGB", "RGBA", "CMYK"}) && !(m == "PA" && target == "RGB")) {
        const auto px = ZV_TRY(image.materialized_shared());
        if (m == "PA" && target == "RGBA" && px->variant() == DynamicVariant::ImageLumaA8) {
            return loaded(ZV_TRY(image::expand_palette_alpha(px->to_luma_alpha8(), image.extract_palette().value_or(Bytes{}))));
        }
        const DynamicImage std_px = ZV_TRY(standardised(image, m));
        if (target == "CMYK")
            return loaded(DynamicImage(color::rgb_to_cmyk_inverse(std_px.to_rgb8())), std::string("CMYK"));
        if (target == "L") {
            // The stored first channel already is the luminance, so it is taken as it is and not
            // worked out again from RGB.
            if (m == "YCbCr") return loaded(DynamicImage(ycbcr_luma8(*px)));
            return loaded(DynamicImage(ZV_TRY(color::vek_grayscale_inner(std_px, true))));
        }
        if (target == "LA") {
            // Here grey and alpha come from different places: "PA" keeps the alpha of its expanded
            // pixels, and "YCbCr", which has none, becomes opaque.
            if (m == "YCbCr" || m == "PA") {
                const rb::Luma8Buffer g =
                    m == "YCbCr" ? ycbcr_luma8(*px) : ZV_TRY(color::vek_grayscale_inner(DynamicImage(std_px.to_rgb8()), true));
                const rb::Rgba8Buffer rgba = std_px.to_rgba8();
                auto out = zeroed<rb::LumaA8Buffer>(g.width(), g.height());
                auto d = out.inner_pixels_mut();
                for (std::size_t i = 0; i < g.samples().size(); ++i) {
                    d[2 * i] = g.samples()[i];
                    d[2 * i + 1] = m == "PA" ? rgba.samples()[4 * i + 3] : 255;
                }
                return loaded(DynamicImage(std::move(out)));
            }
            rb::LumaA8Buffer la = ZV_TRY(color::vek_grayscale_alpha(std_px));
            if (m == "P") {
                // Alpha belongs to palette entries, so it is looked up by index, and indices
                // beyond the table are opaque. With the table 0, 128 index 1 gives 128 and index 2
                // gives 255. This overwrites the alpha computed above.
                if (const auto table = palette_alpha_for_convert(image)) {
                    const rb::Luma8Buffer idx = px->to_luma8();
                    auto d = la.inner_pixels_mut();
                    for (std::size_t i = 0; i < idx.samples().size(); ++i) {
                        const std::uint8_t k = idx.samples()[i];
                        d[2 * i + 1] = k < table->size() ? (*table)[k] : 255;
                    }
                }
            }
            return loaded(DynamicImage(std::move(la)));
        }
        if (target == "RGB") return loaded(DynamicImage(std_px.to_rgb8()));
        if (m == "P") {
            // Palette alpha has to be applied while the indices are still at hand; std_px holds
            // only colours. Without it the expanded pixels are used.
            const auto alpha = image.palette_alpha();
            if (alpha && !alpha->empty())
                return loaded(ZV_TRY(image::expand_palette(px->to_luma8(), image.extract_palette().value_or(Bytes{}), *alpha)));
        }
        return loaded(DynamicImage(std_px.to_rgba8()));
    }

    // An unknown dither name is an error from here on even if the target ignores dithering. The
    // direct branches above return without looking at it.
    const Dither dither = ZV_TRY(parse_dither(dither_name));
    if (target == "P") return to_palette(image, src, dither);
    if (target == "1") return to_bilevel(image, m, dither);
    if (m == "CMYK" && (target == "I" || target == "F")) {
        const auto px = ZV_TRY(image.materialized_shared());
        // The result for "I" or "F" is one 4-byte number a pixel, so an RGBA buffer of the same
        // size serves as storage and the label tells what it holds.
        const rb::Rgb8Buffer rgb = color::cmyk_to_rgb(*px).to_rgb8();
        auto out = zeroed<rb::Rgba8Buffer>(rgb.width(), rgb.height());
        auto d = out.inner_pixels_mut();
        const auto s = rgb.samples();
        for (std::size_t i = 0; i < rgb.pixel_count(); ++i) {
            const std::uint32_t r = s[3 * i], g = s[3 * i + 1], b = s[3 * i + 2];
            if (target == "I") write_i32(d, i, static_cast<std::int32_t>(color::grey_of(r, g, b, 32768)));
            else write_f32(d, i, static_cast<float>(299u * r + 587u * g + 114u * b) / 1000.0f);
        }
        return loaded(DynamicImage(std::move(out)), std::string(target));
    }
    const ConvertMode code = ZV_TRY(parse_mode(target));
    // Nothing is computed here; the record runs when the image is loaded. RGB to L has a record of
    // its own, other pairs carry the code of the target.
    Image out = src == "RGB" && target == "L"
                    ? image.push_op(PipelineOp::Grayscale{})
                    : image.push_op(PipelineOp::Convert{static_cast<std::uint8_t>(code), DITHER_NOT_GIVEN, {}});
    // A mode that its pixel storage cannot name must be labelled at once, or the pending image
    // would report the mode of its buffer.
    if (auto name = explicit_mode_for(target)) {
        if (auto* p = std::get_if<image::PipelineData>(&out.data_mut())) p->pending_mode = std::move(*name);
    }
    return out;
}

}  // namespace

// The code is the position in CONVERT_TARGET_NAMES, so ConvertMode must keep the order of that
// table. The same number is stored in the Convert record.
Result<ConvertMode> parse_mode(std::string_view name) {
    for (std::size_t i = 0; i < pipeline::CONVERT_TARGET_NAMES.size(); ++i)
        if (pipeline::CONVERT_TARGET_NAMES[i] == name) return static_cast<ConvertMode>(i);
    return std::unexpected(error::value_error("Unknown mode: " + std::string(name)));
}

// No name means Floyd-Steinberg, not no dithering. Names match in all capitals or all small
// letters only; "None" is refused.
Result<Dither> parse_dither(std::optional<std::string_view> name) {
    if (!name || *name == "FLOYDSTEINBERG" || *name == "floydsteinberg") return Dither::FloydSteinberg;
    if (*name == "NONE" || *name == "none") return Dither::None;
    return std::unexpected(error::type_error("'str' object cannot be interpreted as an integer"));
}

// Empty for "L", "LA", "RGB" and "RGBA", which need no label, but also for "PA", "La" and the
// other extra targets, whose branches pass the name themselves.
std::optional<std::string> explicit_mode_for(std::string_view target) {
    if (one_of(target, {"1", "F", "I", "P", "HSV", "LAB", "CMYK", "YCbCr"})) return std::string(target);
    return std::nullopt;
}

// "1" can be missing here because convert turns it into plain grey before any routing.
bool is_nonstandard_mode(std::string_view mode) noexcept {
    return one_of(mode, {"F", "I", "P", "PA", "HSV", "CMYK", "YCbCr"});
}

bool is_luma16_mode(std::string_view mode) noexcept { return one_of(mode, {"I;16", "I;16L", "I;16B", "I;16N"}); }

// Takes every third byte from the first on, so the pixels must be the stored YCbCr samples and not
// ones already converted to RGB.
rb::Luma8Buffer ycbcr_luma8(const DynamicImage& pixels) {
    const rb::Rgb8Buffer rgb = pixels.to_rgb8();
    auto out = zeroed<rb::Luma8Buffer>(rgb.width(), rgb.height());
    auto d = out.inner_pixels_mut();
    const auto s = rgb.samples();
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = s[3 * i];
    return out;
}

// Spreads each pixel's error 7/16 right, 3/16 below left, 5/16 below and 1/16 below right, kept in
// sixteenths and divided only on use. In a row of 100, 100 the first gives 0 with error 100; the
// second becomes 100 + 700 / 16 = 143 and gives 255 with error -112. The error for the pixel below
// the first is then 5 * 100 - 3 * 112 = 164.
void floyd_steinberg_bilevel(std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height,
                             std::span<std::uint8_t> out) {
    // Slot x + 1 holds what the row above left for pixel x. Writing slot x while reading x + 1
    // lets one line serve both rows, and slot 0 takes the share that falls off the left edge.
    std::vector<std::int32_t> err(std::size_t{width} + 1, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::int32_t l = 0, l0 = 0, l1 = 0;
        const std::size_t row = std::size_t{y} * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::int32_t v = grey[row + x] + (l + err[x + 1]) / 16;
            const std::int32_t c = std::clamp(v, 0, 255);
            // Exactly 128 gives 0 here, unlike the plain threshold in to_bilevel, where it gives
            // 255.
            const std::uint8_t o = v > 128 ? 255 : 0;
            out[row + x] = o;
            const std::int32_t e = c - o;
            err[x] = 3 * e + l0;
            l0 = 5 * e + l1;
            l1 = e;
            l = 7 * e;
        }
        // The last pixel has no right neighbour to complete its slot, so what was gathered for it
        // is stored after the loop.
        err[width] = l0;
    }
}

Result<Image> convert(const Image& image, std::string_view target, const std::optional<std::vector<double>>& matrix,
                      std::optional<std::string_view> dither) {
    const std::string src = ZV_TRY(image.mode());
    // "La" can only become "LA" or stay as it is. With a matrix the check is skipped and
    // apply_matrix decides.
    if (src == "La" && !matrix && target != "La" && target != "LA")
        return std::unexpected(error::value_error("conversion from La to L not supported"));
    const bool extra = std::find(EXTRA_TARGETS.begin(), EXTRA_TARGETS.end(), target) != EXTRA_TARGETS.end();
    // A bad target is refused before any pixels are loaded, and before the shortcuts below could
    // hide it.
    if (!extra && !parse_mode(target)) return std::unexpected(error::value_error("image has wrong mode"));

    // Nonzero samples become 255 and the image goes on as plain grey. The new image no longer has
    // mode "1", so the second call does not come back here.
    if (src == "1" && target != "1") {
        const auto px = ZV_TRY(image.materialized_shared());
        rb::Luma8Buffer l = px->to_luma8();
        for (auto& v : l.inner_pixels_mut()) v = v != 0 ? 255 : 0;
        return convert(loaded(DynamicImage(std::move(l))), target, matrix, dither);
    }
    // Comes before the same-mode shortcut, so a matrix from "RGB" to "RGB" is applied and not
    // answered with a copy.
    if (matrix) return apply_matrix(image, target, *matrix);
    if (src == "CMYK" && target == "RGB")
        return image.push_op(PipelineOp::Convert{static_cast<std::uint8_t>(ConvertMode::RGB), DITHER_NOT_GIVEN, {}});
    if (target == src) return image.copy();
    if (target == "LAB") {
        // The ConvertLab record works on RGB, so the source is brought there first, 16-bit samples
        // by way of "L".
        const Image rgb = is_luma16_mode(src) ? ZV_TRY(convert(ZV_TRY(convert(image, "L")), "RGB"))
                                              : ZV_TRY(convert(image, "RGB"));
        Image out = rgb.push_op(PipelineOp::ConvertLab{std::make_shared<const Bytes>(lab::zarvel_lab_icc_profile())});
        if (auto* p = std::get_if<image::PipelineData>(&out.data_mut())) p->pending_mode = "LAB";
        return out;
    }
    // "LA" is the only target left here: "La" was answered by the copy, and the others were
    // refused at the top.
    if (src == "La") {
        const auto px = ZV_TRY(image.materialized_shared());
        return loaded(vek_resize::unpremultiply_alpha(*px));
    }
    // Colours have to be divided by alpha before they can be used on their own. Only "RGBA" keeps
    // the alpha; the other targets start from the plain RGB.
    if (src == "RGBa" && target != "P" && target != "PA") {
        const auto px = ZV_TRY(image.materialized_shared());
        DynamicImage un = vek_resize::unpremultiply_alpha(*px);
        if (target == "RGBA") return loaded(std::move(un));
        return convert(loaded(DynamicImage(un.to_rgb8())), target, std::nullopt, dither);
    }
    if (target == "La" || target == "RGBa") {
        if (one_of(src, {"1", "F", "I", "L"}) || (src == "LA" && target == "RGBa") || is_luma16_mode(src))
            return std::unexpected(error::value_error("conversion from L to " + std::string(target) + " not supported"));
        if (src == "P") return std::unexpected(error::value_error("conversion not supported"));
        // Only a source with the same bands and straight alpha is multiplied. The pairs further
        // down go through "RGB" and lose their alpha, and for opaque pixels both forms are equal.
        if ((src == "LA" && target == "La") || (src == "RGBA" && target == "RGBa")) {
            const auto px = ZV_TRY(image.materialized_shared());
            return loaded(vek_resize::premultiply_alpha(*px), std::string(target));
        }
        const Image rgb = ZV_TRY(convert(image, "RGB", std::nullopt, dither));
        const auto px = ZV_TRY(rgb.materialized_shared());
        if (target == "RGBa") return loaded(DynamicImage(px->to_rgba8()), std::string(target));
        return loaded(DynamicImage(ZV_TRY(color::vek_grayscale_alpha(*px))), std::string(target));
    }
    if (target == "RGBX") {
        // The fourth byte of "RGBX" keeps the alpha of "LA" and "PA", so these go through "RGBA".
        // Other sources, "RGBA" included, go through "RGB" and drop it.
        const Image mid = ZV_TRY(convert(image, src == "LA" || src == "PA" ? "RGBA" : "RGB", std::nullopt, dither));
        const auto px = ZV_TRY(mid.materialized_shared());
        rb::Rgba8Buffer rgba = px->to_rgba8();
        // "RGB" has lost the palette's transparency, so it is put back by index from the original
        // image, with 255 for indices beyond the table.
        if (src == "P") {
            if (const auto table = image.palette_alpha()) {
                const auto idx = ZV_TRY(image.materialized_shared())->to_luma8();
                auto d = rgba.inner_pixels_mut();
                for (std::size_t i = 0; i < idx.samples().size(); ++i) {
                    const std::uint8_t k = idx.samples()[i];
                    d[4 * i + 3] = k < table->size() ? (*table)[k] : 255;
                }
            }
        }
        return loaded(DynamicImage(std::move(rgba)), std::string("RGBX"));
    }
    if (src == "PA" && target == "P") {
        // The indices keep what described them; without a palette they stand for black, as a
        // palette image without one does (so what is made of it loads as it does).
        const auto px = ZV_TRY(image.materialized_shared());
        image::PaletteState state = image.palette_state();
        if (!state.palette) state.palette.emplace();
        return with_source_metadata(image, DynamicImage(px->to_luma8()), std::move(state));
    }
    if (is_luma16_mode(src) && one_of(target, {"F", "I", "P", "PA", "HSV", "YCbCr"})) {
        // "I" and "F" can hold the full range, so 65535 stays 65535. The other targets, and
        // "I;16N" as a source, are reduced to 8-bit grey first.
        if (src != "I;16N" && (target == "I" || target == "F")) {
            const auto px = ZV_TRY(image.materialized_shared());
            const auto* l16 = px->as<rb::Luma16Buffer>();
            // The label promises 16-bit samples, but the buffer type is independent of it, so the
            // cast has to be checked.
            if (l16 == nullptr) return std::unexpected(error::internal_error("invalid unsigned-16 storage"));
            auto out = zeroed<rb::Rgba8Buffer>(l16->width(), l16->height());
            auto d = out.inner_pixels_mut();
            const auto s = l16->samples();
            for (std::size_t i = 0; i < s.size(); ++i) {
                if (target == "I") write_i32(d, i, s[i]);
                else write_f32(d, i, static_cast<float>(s[i]));
            }
            return loaded(DynamicImage(std::move(out)), std::string(target));
        }
        return convert(ZV_TRY(convert(image, "L")), target, std::nullopt, dither);
    }
    if (is_luma16_mode(target)) return to_luma16(image, src, target);
    return convert_routed(image, src, target, dither);
}

}  // namespace zarvel::ops::convert
