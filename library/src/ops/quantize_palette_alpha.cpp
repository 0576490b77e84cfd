// Conversion to "PA": the palette comes from the source mode (grey identity, the
// source's own, an adaptive median cut for RGBA, the web palette for the rest).

#include "color/kernels.hpp"
#include "ops/convert.hpp"
#include "ops/quantize.hpp"

namespace zarvel::ops::convert {

namespace {

using Bytes = std::vector<std::uint8_t>;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

error::VekError conversion_failed() { return error::value_error("palette conversion failed"); }

Bytes luma_plane(const DynamicImage& pixels) { return pixels.to_luma8().into_raw(); }

Result<Bytes> web_indices(const Bytes& rgb, std::uint32_t width, std::uint32_t height, std::optional<bool> dither) {
    // The product is computed in 64 bits, so large dimensions cannot wrap and let a short buffer
    // through.
    if (rgb.size() < 3 * std::uint64_t{width} * height) return std::unexpected(conversion_failed());
    // Dithering is on unless the caller turns it off.
    auto q = ZV_TRY(quantize::web_palette_quantize(rgb, width, height, dither.value_or(true)));
    return std::move(q.indices);
}

}  // namespace

Bytes identity_grayscale_palette() {
    Bytes p(768);
    // Each value fills one RGB triple: bytes 3, 4 and 5 are all 1, so index 1 shows as grey level
    // 1.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i / 3);
    return p;
}

// A pending transparency setting takes precedence over the image's own palette alpha.
std::optional<Bytes> palette_alpha_for_convert(const image::Image& image) {
    const image::PaletteTransparency t = image.pending_palette_transparency();
    if (const auto* index = std::get_if<image::TransparentIndex>(&t)) {
        // A single transparent index becomes a full table: index 5 gives 0 at position 5 and 255
        // elsewhere. An index past the table leaves every entry opaque.
        Bytes table(256, 255);
        if (index->index < table.size()) table[index->index] = 0;
        return table;
    }
    if (const auto* bytes = std::get_if<Bytes>(&t)) return *bytes;
    auto alpha = image.palette_alpha();
    // An empty table counts as having no alpha, whereas a pending byte table is returned as it is.
    if (alpha && alpha->empty()) return std::nullopt;
    return alpha;
}

std::pair<Bytes, Bytes> split_rgba_for_palette(std::span<const std::uint8_t> rgba) {
    // Integer division drops an incomplete last pixel.
    const std::size_t n = rgba.size() / 4;
    Bytes rgb(3 * n), alpha(n);
    for (std::size_t i = 0; i < n; ++i) {
        rgb[3 * i] = rgba[4 * i], rgb[3 * i + 1] = rgba[4 * i + 1], rgb[3 * i + 2] = rgba[4 * i + 2];
        alpha[i] = rgba[4 * i + 3];
    }
    return {std::move(rgb), std::move(alpha)};
}

Result<image::Image> convert_to_palette_alpha(const image::Image& image, std::string_view mode,
                                              std::optional<bool> dither) {
    const image::SharedDynamic pixels = ZV_TRY(image.materialized_shared_for_ops());
    const auto [width, height] = pixels->dimensions();
    const std::uint64_t count = std::uint64_t{width} * height;

    // Each branch fills indices and palette. Where alpha stays empty, the pixels come out opaque.
    Bytes indices, alpha, palette;
    if (mode == "1" || mode == "L" || mode == "LA" || mode == "F" || mode == "I") {
        // The grey level itself serves as the index, which works because the palette maps every
        // index to the same grey.
        indices = mode == "F"   ? luma_plane(color::f_to_rgb(*pixels))
                  : mode == "I" ? luma_plane(color::i_to_rgb(*pixels))
                                : luma_plane(*pixels);
        palette = identity_grayscale_palette();
    } else if (mode == "P") {
        indices = luma_plane(*pixels);
        const Bytes table = palette_alpha_for_convert(image).value_or(Bytes{});
        alpha.resize(indices.size());
        // The table may be shorter than the palette, so indices beyond its end are treated as
        // opaque.
        for (std::size_t i = 0; i < indices.size(); ++i) alpha[i] = indices[i] < table.size() ? table[indices[i]] : 255;
        palette = image.extract_palette().value_or(Bytes{});
    } else if (mode == "RGBA") {
        Bytes converted;
        std::span<const std::uint8_t> rgba = pixels->as_bytes();
        // Pixels already in RGBA are read in place. Otherwise converted owns the bytes that the
        // span refers to, so it has to outlive the span.
        if (pixels->variant() != DynamicVariant::ImageRgba8) {
            converted = pixels->to_rgba8().into_raw();
            rgba = converted;
        }
        if (rgba.size() < 4 * count) return std::unexpected(conversion_failed());
        // Cut to exactly count pixels so that both planes match the image's dimensions.
        auto [rgb, band] = split_rgba_for_palette(rgba.first(4 * count));
        auto buffer = raster::buffer::Rgb8Buffer::from_raw(width, height, std::move(rgb));
        if (!buffer) return std::unexpected(conversion_failed());
        const image::Image source = image::Image::from_dynamic(DynamicImage(std::move(*buffer)), std::string("RGB"));
        // Only the colour bands are quantized, to 256 entries. Alpha is carried over per pixel and
        // has no influence on the palette.
        const image::Image quantized = ZV_TRY(quantize::quantize(source, 256, 0, 0));
        indices = luma_plane(ZV_TRY(quantized.materialize()));
        palette = quantized.palette().value_or(Bytes{});
        alpha = std::move(band);
    } else {
        std::optional<DynamicImage> rgb;
        if (mode == "HSV" || mode == "CMYK" || mode == "YCbCr") {
            // Held in a named variable because the span passed to the conversion points into it.
            const auto own = image.palette();
            rgb = color::convert_from_nonstandard(mode, *pixels,
                                                  own ? std::optional<std::span<const std::uint8_t>>(*own) : std::nullopt);
        }
        // Modes without a special conversion, and those where it returned nothing, use the plain
        // RGB conversion.
        const Bytes bytes = rgb ? rgb->to_rgb8().into_raw() : pixels->to_rgb8().into_raw();
        indices = ZV_TRY(web_indices(bytes, width, height, dither));
        palette.assign(quantize::WEB_PALETTE.begin(), quantize::WEB_PALETTE.end());
    }
    // The loop below reads count indices without further checks, so a short plane must be refused
    // here.
    if (indices.size() < count) return std::unexpected(conversion_failed());

    Bytes pairs(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        // Index and alpha alternate, using the two-channel buffer as storage: index 7 with alpha
        // 128 is stored as the bytes 7, 128.
        pairs[2 * i] = indices[i];
        pairs[2 * i + 1] = i < alpha.size() ? alpha[i] : 255;
    }
    auto buffer = raster::buffer::LumaA8Buffer::from_raw(width, height, std::move(pairs));
    if (!buffer) return std::unexpected(conversion_failed());
    image::Image out = image::Image::from_dynamic(DynamicImage(std::move(*buffer)), std::string("PA"));
    auto& d = std::get<image::LoadedData>(out.data_mut());
    // The new image holds only pixel pairs so far, so the palette and the source's EXIF data have
    // to be attached separately.
    d.palette = std::move(palette);
    d.exif = image.exif_metadata();
    return out;
}

}  // namespace zarvel::ops::convert
