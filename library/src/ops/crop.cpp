// Crop.

#include "ops/crop.hpp"

#include "ops/paste.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "checked_dims.hpp"
#include "ops/paste.hpp"
#include "pending_op.hpp"

namespace zarvel::ops::crop {

namespace {

using image::Image;
using raster::dynamic::DynamicImage;

error::VekError overflow(std::string m) { return {error::VekErrorKind::OverflowError, std::move(m)}; }

Result<std::int32_t> to_i32(std::int64_t v) {
    if (v > std::numeric_limits<std::int32_t>::max()) return std::unexpected(overflow("signed integer is greater than maximum"));
    if (v < std::numeric_limits<std::int32_t>::min()) return std::unexpected(overflow("signed integer is less than minimum"));
    return static_cast<std::int32_t>(v);
}

// A palette image of the box of `p`'s indices, with its palette state, holding them as its index
// plane too: a Crop record over a palette image runs on that plane, which the image makes (a copy
// of its indices) when first asked, so the record goes over the box instead and reads no more.
Result<Image> index_box(const image::PalettedData& p, std::uint32_t left, std::uint32_t upper, std::uint32_t right,
                        std::uint32_t lower) {
    const std::uint32_t w = right - left;
    const std::uint32_t h = lower - upper;
    if (right > p.width || lower > p.height || p.indices->size() != std::size_t{p.width} * p.height) {
        return std::unexpected(error::internal_error("crop box lies outside the palette image"));
    }
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(w, h, 1));
    std::vector<std::uint8_t> box = dims.alloc_buffer();
    for (std::uint32_t y = 0; y < h; ++y) {
        std::copy_n(p.indices->begin() + static_cast<std::ptrdiff_t>(std::size_t{upper + y} * p.width + left), w,
                    box.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * w));
    }
    auto plane = raster::buffer::Luma8Buffer::from_raw(w, h, std::move(box));
    if (!plane) return std::unexpected(error::internal_error("palette crop does not match its size"));
    const auto pixels = std::make_shared<DynamicImage>(std::move(*plane));
    image::PalettedData d = p;
    d.index_image = std::make_shared<image::DynamicCell>();
    image::hold_index_plane(d, pixels);
    return Image(std::move(d));
}

}  // namespace

Result<std::int64_t> zarvel_round(double x) {
    if (std::isnan(x)) return std::unexpected(error::value_error("cannot convert float NaN to integer"));
    if (std::isinf(x)) return std::unexpected(overflow("cannot convert float infinity to integer"));
    constexpr double TWO_63 = 9223372036854775808.0;
    if (x < -TWO_63 || x >= TWO_63) return std::unexpected(overflow("Python int too large to convert to C long"));
    const double a = std::floor(x);
    const double r = x - a;
    // a lies in [-2^63, 2^63 - 1024] here, so a + 1 is exact and in range.
    const auto lo = static_cast<std::int64_t>(a);
    if (r < 0.5) return lo;
    if (r > 0.5) return lo + 1;
    return (lo % 2 == 0) ? lo : lo + 1;
}

Status check_crop_extent(std::int64_t width, std::int64_t height) {
    const std::uint64_t w = static_cast<std::uint64_t>(std::max<std::int64_t>(width, 1));
    const std::uint64_t h = static_cast<std::uint64_t>(std::max<std::int64_t>(height, 1));
    std::uint64_t pixels = 0;
    const bool wrapped = __builtin_mul_overflow(w, h, &pixels);
    if (wrapped || pixels > MAX_IMAGE_PIXELS) {
        // The message shows the exact product, also when it passes 64 bits.
        std::string count;
        if (wrapped) {
            unsigned __int128 big = static_cast<unsigned __int128>(w) * h;
            while (big > 0) {
                count.insert(count.begin(), static_cast<char>('0' + static_cast<int>(big % 10)));
                big /= 10;
            }
        } else {
            count = std::to_string(pixels);
        }
        return std::unexpected(error::VekError(
            error::VekErrorKind::DecompressionBombError,
            "Image size (" + count + " pixels) exceeds limit of " + std::to_string(MAX_IMAGE_PIXELS) +
                " pixels, could be decompression bomb DOS attack."));
    }
    return {};
}

Result<Image> crop(const Image& image, std::optional<std::array<std::int32_t, 4>> box) {
    if (!box) return image.copy();
    const auto [left, upper, right, lower] = *box;
    if (right < left) return std::unexpected(error::value_error("Coordinate 'right' is less than 'left'"));
    if (lower < upper) return std::unexpected(error::value_error("Coordinate 'lower' is less than 'upper'"));
    return crop_signed(image, {left, upper, right, lower});
}

Result<Image> crop_signed(const Image& image, std::array<std::int64_t, 4> box) {
    const auto [left, upper, right, lower] = box;
    std::int64_t width = 0;
    std::int64_t height = 0;
    if (__builtin_sub_overflow(right, left, &width)) return std::unexpected(overflow("crop width overflow"));
    if (__builtin_sub_overflow(lower, upper, &height)) return std::unexpected(overflow("crop height overflow"));
    ZV_TRY_VOID(check_crop_extent(width, height));
    for (const std::int64_t v : box) ZV_TRY_VOID(to_i32(v));
    // Every coordinate fits 32 bits, so a side is below 2^32; the extent check
    // bounds a non-negative side by MAX_IMAGE_PIXELS.
    if (width < 0 || height < 0) {
        // Reversed boxes reach here only from crop_signed's own callers; the
        // canvas of a negative side does not exist.
        return std::unexpected(error::value_error(width < 0 ? "Coordinate 'right' is less than 'left'"
                                                            : "Coordinate 'lower' is less than 'upper'"));
    }
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    if (w == 0 || h == 0) return crop_canvas(image, w, h);

    const auto [iw, ih] = ZV_TRY(image.size());
    const std::int64_t x0 = std::max<std::int64_t>(left, 0);
    const std::int64_t y0 = std::max<std::int64_t>(upper, 0);
    const std::int64_t x1 = std::min<std::int64_t>(right, iw);
    const std::int64_t y1 = std::min<std::int64_t>(lower, ih);
    if (x0 >= x1 || y0 >= y1) return crop_canvas(image, w, h);

    Image visible = ZV_TRY(crop_box(image, static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                                    static_cast<std::uint32_t>(x1), static_cast<std::uint32_t>(y1)));
    if (left >= 0 && upper >= 0 && right <= iw && lower <= ih) return visible;

    // The visible part goes onto a blank canvas. 0 <= x0 - left < w and likewise
    // for y, so both offsets fit 32 bits.
    Image canvas = ZV_TRY(crop_canvas(image, w, h));
    const auto dx = static_cast<std::int32_t>(x0 - left);
    const auto dy = static_cast<std::int32_t>(y0 - upper);
    if (const auto* p = canvas.paletted()) {
        // Indices are placed at once: the canvas keeps the image's palette.
        const image::SharedDynamic part = ZV_TRY(visible.materialized_shared());
        const auto* plane = part->as<raster::buffer::Luma8Buffer>();
        if (!plane) return std::unexpected(error::internal_error("palette crop without an index plane"));
        std::vector<std::uint8_t> indices(*p->indices);
        for (std::uint32_t y = 0; y < plane->height(); ++y) {
            const auto row = plane->row(y);
            std::copy(row.begin(), row.end(),
                      indices.begin() + static_cast<std::ptrdiff_t>((std::size_t(dy) + y) * w + std::size_t(dx)));
        }
        image::PalettedData d = *p;
        d.indices = image::shared_indices(std::move(indices));
        d.index_image = std::make_shared<image::DynamicCell>();
        return Image(std::move(d));
    }
    ZV_TRY_VOID(ops::paste::paste_impl(canvas, ops::paste::PasteSource{std::move(visible)},
                                       ops::paste::Box{std::array<std::int32_t, 2>{dx, dy}}, std::nullopt));
    return canvas;
}

Result<Image> crop_canvas(const Image& image, std::uint32_t width, std::uint32_t height) {
    const std::string mode = ZV_TRY(image.mode());
    // A blank palette image would have no palette; the crop keeps the image's palette state.
    if (mode == "P") {
        Image blank = ZV_TRY(Image::new_palette_index(width, height, 0));
        image::PalettedData d = *blank.paletted();
        image::set_palette_state(d, image.palette_state());
        return Image(std::move(d));
    }
    Image blank = ZV_TRY(Image::new_(width, height, mode, 0));
    if (mode == "PA") image::set_palette_state(std::get<image::LoadedData>(blank.data_mut()), image.palette_state());
    return blank;
}

Result<Image> crop_box(const Image& image, std::uint32_t left, std::uint32_t upper, std::uint32_t right,
                       std::uint32_t lower) {
    if (image.state() == image::ImageState::Source) {
        // Decoded now, as a load would, but the crop stays over the opened file: once the
        // file's own image is gone, evaluation can let the frame go after cropping it.
        const Result<std::string> mode = image.mode();
        if (mode && (*mode == "L" || *mode == "LA" || *mode == "RGB" || *mode == "RGBA")) {
            ZV_TRY_VOID(image.materialized_shared());
            return image.push_op(pipeline::PipelineOp::Crop{left, upper, right, lower});
        }
    }
    const Image branch = ZV_TRY(image.materialized_branch());
    if (const image::PalettedData* p = branch.paletted()) {
        const Image box = ZV_TRY(index_box(*p, left, upper, right, lower));
        return box.push_op(pipeline::PipelineOp::Crop{0, 0, right - left, lower - upper});
    }
    return branch.push_op(pipeline::PipelineOp::Crop{left, upper, right, lower});
}

Result<Image> crop_float_box(const Image& image, std::optional<std::array<double, 4>> box) {
    if (!box) return crop(image, std::nullopt);
    const auto [left, upper, right, lower] = *box;
    if (right < left) return std::unexpected(error::value_error("Coordinate 'right' is less than 'left'"));
    if (lower < upper) return std::unexpected(error::value_error("Coordinate 'lower' is less than 'upper'"));
    std::array<std::int64_t, 4> rounded{};
    for (std::size_t i = 0; i < 4; ++i) rounded[i] = ZV_TRY(zarvel_round((*box)[i]));
    const bool fits = std::all_of(rounded.begin(), rounded.end(), [](std::int64_t v) {
        return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    });
    if (fits) {
        return crop(image, std::array<std::int32_t, 4>{
                               static_cast<std::int32_t>(rounded[0]), static_cast<std::int32_t>(rounded[1]),
                               static_cast<std::int32_t>(rounded[2]), static_cast<std::int32_t>(rounded[3])});
    }
    return crop_signed(image, rounded);
}

}  // namespace zarvel::ops::crop
