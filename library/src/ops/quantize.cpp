// The quantisation entries: which quantiser runs on which pixels, and how its
// result becomes a palette image.

#include "ops/quantize.hpp"

#include "checked_dims.hpp"
#include "compute/telemetry.hpp"
#include "ops/quantize_common.hpp"

namespace zarvel::ops::quantize {

namespace {

using raster::dynamic::DynamicVariant;

// Turns an image into palette indices in two ways: quantize derives a palette from the pixels,
// while quantize_to_palette maps them onto an existing one. quantize materialises the pixels, then
// chooses by storage, stated mode and method; RGBA input leaves early with an alpha value per
// entry, the rest is treated as RGB. Its results all pass through palette_image, which wraps the
// index plane as a "P" image with the palette pending. quantize_to_palette fills a PalettedData
// itself and searches the palette through a small colour memo.
constexpr const char* NO_DEPENDENCY = "dependency required by this method was not enabled at compile time";
constexpr const char* RGBA_METHODS =
    "Fast Octree (method == 2) and libimagequant (method == 3) are the only valid methods for quantizing RGBA images";

// The explicit mode of a Loaded or Pipeline image.
std::optional<std::string_view> stated_mode(const image::Image& image) {
    // Images in other states report no mode, and quantize then judges them by their storage alone.
    if (image.state() != image::ImageState::Loaded && image.state() != image::ImageState::Pipeline) return std::nullopt;
    return image.explicit_mode();
}

// `palette` is flat r, g, b bytes and `alpha`, when given, has one byte per entry. The indices are
// copied into a plane of their own, so the span need only last for the call.
Result<image::Image> palette_image(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> indices,
                                   std::vector<std::uint8_t> palette, std::optional<std::vector<std::uint8_t>> alpha) {
    auto plane = ZV_TRY(raster::buffer::Luma8Buffer::new_(width, height));
    auto samples = std::move(plane).into_raw();
    // Bounded by the shorter side, so a length mismatch neither reads nor writes past an end.
    std::copy_n(indices.begin(), std::min(indices.size(), samples.size()), samples.begin());
    auto buffer = raster::buffer::Luma8Buffer::from_raw(width, height, std::move(samples));
    if (!buffer) return std::unexpected(error::internal_error("quantize index plane shape mismatch"));
    image::PipelineData d;
    d.base = std::make_shared<const image::Image>(
        image::Image::from_dynamic(raster::dynamic::DynamicImage(std::move(*buffer)), std::string("P")));
    d.pending_mode.emplace("P");
    d.pending_palette = std::move(palette);
    d.pending_palette_alpha = std::move(alpha);
    return image::Image(std::move(d));
}

}  // namespace

Result<image::Image> quantize(const image::Image& image, std::uint32_t colors, std::uint32_t kmeans,
                              std::int32_t method) {
    // 256 is the ceiling because an index is stored in one byte.
    if (colors < 1 || colors > 256) return std::unexpected(error::value_error("bad number of colors"));
    const image::SharedDynamic pixels = ZV_TRY(image.materialized_shared_for_ops());
    const auto [width, height] = pixels->dimensions();
    const auto mode = stated_mode(image);
    // Three-byte storage may carry another stated mode; such pixels are not used as they are but
    // go through to_rgb8 or to_rgba8 below.
    const bool plain_rgb = pixels->variant() == DynamicVariant::ImageRgb8 && (!mode || *mode == "RGB");

    if (pixels->variant() == DynamicVariant::ImageRgba8 || mode == "RGBA") {
        // Tested before the general check, so method 3 reports the absent dependency and not the
        // message that lists it as valid.
        if (method == 3) return std::unexpected(error::value_error(NO_DEPENDENCY));
        if (method != 2) return std::unexpected(error::value_error(RGBA_METHODS));
        // Owns the converted bytes that `rgba` then points to, so it has to outlive the quantiser
        // call.
        std::vector<std::uint8_t> converted;
        std::span<const std::uint8_t> rgba = pixels->as_bytes();
        if (pixels->variant() != DynamicVariant::ImageRgba8) {
            converted = pixels->to_rgba8().into_raw();
            rgba = converted;
        }
        auto q = ZV_TRY(quantize_octree_rgba(rgba, width, height, colors, true));
        std::vector<std::uint8_t> palette, alpha;
        // An entry {10, 20, 30, 128} adds 10, 20, 30 to the palette and 128 to the alpha list,
        // keeping both in index order.
        for (const Rgba& e : q.palette) palette.insert(palette.end(), {e[0], e[1], e[2]}), alpha.push_back(e[3]);
        return palette_image(width, height, q.indices, std::move(palette), std::move(alpha));
    }

    std::vector<std::uint8_t> palette;
    if (method == 3) return std::unexpected(error::value_error(NO_DEPENDENCY));
    if (method == 2) {
        // The temporary from to_rgba8 lives until the end of this full expression, long enough for
        // the call, and the result owns its own vectors.
        Result<RgbaQuantized> q = plain_rgb ? quantize_octree_rgb(pixels->as_bytes(), width, height, colors)
                                            : quantize_octree_rgba(pixels->to_rgba8().into_raw(), width, height,
                                                                   colors, false);
        if (!q) return std::unexpected(std::move(q).error());
        for (const Rgba& e : q->palette) palette.insert(palette.end(), {e[0], e[1], e[2]});
        return palette_image(width, height, q->indices, std::move(palette), std::nullopt);
    }

    std::vector<std::uint8_t> converted;
    std::span<const std::uint8_t> rgb = pixels->as_bytes();
    if (!plain_rgb) {
        converted = pixels->to_rgb8().into_raw();
        rgb = converted;
    }
    RgbQuantized q;
    if (method == 1) {
        q = maxcoverage_quantize_rgb(rgb, colors, kmeans);
    } else {
        q = median_cut_quantize_rgb(rgb, colors);
        // Zero means no refinement, and the test also keeps kmeans - 1 from wrapping. A value of 1
        // gives threshold 0: passes repeat until one changes no pixel.
        if (kmeans != 0) {
            // kmeans_refine works on 32-bit indices, hence the widening here and the narrowing
            // after it, which loses nothing with at most 256 entries.
            std::vector<std::uint32_t> wide(q.indices.begin(), q.indices.end());
            const std::span<const Rgb> px(reinterpret_cast<const Rgb*>(rgb.data()), rgb.size() / 3);
            kmeans_refine(px, q.palette, wide, kmeans - 1);
            for (std::size_t i = 0; i < wide.size(); ++i) q.indices[i] = static_cast<std::uint8_t>(wide[i]);
        }
    }
    for (const Rgb& e : q.palette) palette.insert(palette.end(), e.begin(), e.end());
    return palette_image(width, height, q.indices, std::move(palette), std::nullopt);
}

Result<image::Image> quantize_to_palette(const image::Image& image, const image::Image& palette_image, bool dither) {
    const image::SharedDynamic pixels = ZV_TRY(image.materialized_shared_for_ops());
    const std::vector<std::uint8_t> rgb = pixels->to_rgb8().into_raw();
    // The entries the palette image's indices index (an opened file's, not its padded table).
    const std::vector<std::uint8_t> palette = palette_image.extract_palette().value_or(std::vector<std::uint8_t>{});
    // Whole triples only, and no more than a byte can index: 10 bytes give 3 entries, 900 bytes
    // give 256.
    std::vector<Rgb> entries(std::min<std::size_t>(palette.size() / 3, 256));
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};

    const auto [width, height] = pixels->dimensions();
    const std::uint64_t count = std::uint64_t{width} * height;
    // The count is formed in 64 bits and checked before the plane is allocated.
    if (count > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(count));
    // The zeros are the final answer when the palette has no entries, since the search below is
    // then skipped.
    std::vector<std::uint8_t> indices(count, 0);
    if (compute::pipeline_telemetry_enabled()) compute::record_pipeline_allocation(count);

    if (!entries.empty()) {
        // The answer depends on the colour alone, so a direct-mapped memo of recent
        // colours saves most full scans of the palette.
        struct Memo {
            // Real keys use 24 bits, so this value cannot match a colour and marks an empty slot.
            std::uint32_t key = 0xFFFF'FFFFu;
            std::uint8_t index = 0;
        };
        std::vector<Memo> memo(1u << 14);
        const auto nearest = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
            const std::uint32_t key = std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b;
            // The product wraps at 32 bits and the shift keeps its top 14, which matches the 16384
            // slots: key 1 lands in slot 10125. Colours that share a slot replace each other, and
            // comparing the full key prevents a wrong hit.
            Memo& m = memo[(key * 2'654'435'761u) >> 18];
            if (m.key != key) {
                const Rgb p{r, g, b};
                std::size_t best = 0;
                std::uint32_t best_d = detail::distance(entries[0], p);
                for (std::size_t i = 1; i < entries.size(); ++i) {
                    const std::uint32_t d = detail::distance(entries[i], p);
                    // Strictly less, so among equally distant entries the lowest index wins.
                    if (d < best_d) best = i, best_d = d;
                }
                m = Memo{key, static_cast<std::uint8_t>(best)};
            }
            // The entry colour goes along because diffuse_errors needs it to work out the error;
            // the undithered loop uses the index alone.
            return std::pair{m.index, entries[m.index]};
        };
        if (dither) {
            detail::diffuse_errors(rgb, width, height, indices, nearest);
        } else {
            for (std::size_t i = 0; i < count; ++i) indices[i] = nearest(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]).first;
        }
    }

    image::PalettedData d;
    d.indices = image::shared_indices(std::move(indices));
    d.width = width;
    d.height = height;
    // The extracted palette is stored whole, even past the 256 entries searched, and the indices
    // stay valid because `entries` is its leading part.
    d.palette = palette;
    d.palette_alpha = palette_image.palette_alpha().value_or(std::vector<std::uint8_t>{});
    d.index_image = std::make_shared<image::DynamicCell>();
    return image::Image(std::move(d));
}

}  // namespace zarvel::ops::quantize
