// CPU executors of the records that write or extract pixel data wholesale: one packed pixel, a
// block of raw bytes, a constant or image alpha, one band as a grey image.

#include "compute/pool_cpu/ops/pixels.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "checked_dims.hpp"
#include "color/kernels.hpp"
#include "compute/mod.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/telemetry.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using pipeline::PipelineOp;
using pipeline::PixelMode;
using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
namespace rb = raster::buffer;


// PutData per mode code: bytes per pixel and the storage written. Any other mode
// (code 12) counts one byte per pixel yet writes RGBA storage.
struct PutDataLayout {
    std::uint32_t bytes;
    DynamicVariant storage;
};
constexpr std::array<PutDataLayout, 13> PUT_DATA_LAYOUTS{{
    {1, DynamicVariant::ImageLuma8},   // L
    {2, DynamicVariant::ImageLumaA8},  // LA
    {3, DynamicVariant::ImageRgb8},    // RGB
    {4, DynamicVariant::ImageRgba8},   // RGBA
    {1, DynamicVariant::ImageLuma8},   // P
    {2, DynamicVariant::ImageLumaA8},  // PA
    {4, DynamicVariant::ImageRgba8},   // CMYK
    {1, DynamicVariant::ImageLuma8},   // 1
    {3, DynamicVariant::ImageRgb8},    // YCbCr
    {3, DynamicVariant::ImageRgb8},    // HSV
    {4, DynamicVariant::ImageRgba8},   // I
    {4, DynamicVariant::ImageRgba8},   // F
    {1, DynamicVariant::ImageRgba8},   // any other mode
}};
static_assert(PUT_DATA_LAYOUTS.size() == static_cast<std::size_t>(PixelMode::Other) + 1);

const PutDataLayout& put_data_layout(PixelMode code) noexcept {
    const auto i = static_cast<std::size_t>(code);
    return PUT_DATA_LAYOUTS[i < PUT_DATA_LAYOUTS.size() ? i : PUT_DATA_LAYOUTS.size() - 1];
}

DynamicImage converted_to(const DynamicImage& image, DynamicVariant storage) {
    switch (storage) {
        case DynamicVariant::ImageLuma8: return image.to_luma8();
        case DynamicVariant::ImageLumaA8: return image.to_luma_alpha8();
        case DynamicVariant::ImageRgb8: return image.to_rgb8();
        default: return image.to_rgba8();
    }
}

// A new image of `Out` layout, pixel i made by `put(dst, i)` for the first `count`
// pixels; the rest stay zero.
template <class Out, class Put>
Result<DynamicImage> build(std::uint32_t w, std::uint32_t h, std::size_t count, Put put) {
    Out out = ZV_TRY(Out::new_(w, h));
    auto dst = out.inner_pixels_mut();
    record_pipeline_allocation(dst.size());
    count = std::min(count, dst.size() / Out::CHANNELS);
    for (std::size_t i = 0; i < count; ++i) put(dst.data() + i * Out::CHANNELS, i);
    return DynamicImage(std::move(out));
}

// Grey (or first channel) plus alpha, from the grey plane `l` and alpha source.
template <class Alpha>
Result<DynamicImage> la_from(std::span<const std::uint8_t> l, std::size_t l_stride, std::uint32_t w, std::uint32_t h,
                             std::size_t count, Alpha alpha) {
    count = std::min(count, l.size() / l_stride);
    return build<rb::LumaA8Buffer>(w, h, count, [&](std::uint8_t* d, std::size_t i) {
        d[0] = l[i * l_stride];
        d[1] = alpha(i);
    });
}

template <class Alpha>
Result<DynamicImage> rgba_from(std::span<const std::uint8_t> rgb, std::size_t stride, std::uint32_t w, std::uint32_t h,
                               std::size_t count, Alpha alpha) {
    count = std::min(count, rgb.size() / stride);
    return build<rb::Rgba8Buffer>(w, h, count, [&](std::uint8_t* d, std::size_t i) {
        std::memcpy(d, rgb.data() + i * stride, 3);
        d[3] = alpha(i);
    });
}

// Sets every `stride`-th byte from `at` onwards, for the first `count` pixels.
template <class Alpha>
void set_alpha(std::span<std::uint8_t> bytes, std::size_t stride, std::size_t count, Alpha alpha) {
    count = std::min(count, bytes.size() / stride);
    for (std::size_t i = 0; i < count; ++i) bytes[i * stride + stride - 1] = alpha(i);
}

// Whether the alpha rules below keep `image`'s storage for `code`: they then set its alpha where
// it lies (a constant into "LA" storage, or anything into RGBA storage through its own copy).
bool alpha_keeps_storage(const DynamicImage& image, PixelMode code, bool constant) {
    if (code == PixelMode::CMYK || code == PixelMode::P || code == PixelMode::PA) return false;
    const DynamicVariant v = image.variant();
    if (constant) return (code == PixelMode::LA && v == DynamicVariant::ImageLumaA8) || v == DynamicVariant::ImageRgba8;
    return false;  // alpha from an image: only PutAlphaData's direct RGBA row, below
}

// The rules shared by PutAlpha and PutAlphaData, in their order, after the rows
// that only one of them has. `alpha(i)` is the alpha of pixel i, `count` how many
// pixels receive one.
template <class Alpha>
Result<DynamicImage> put_alpha_rules(const DynamicImage& image, PixelMode code, std::size_t count, Alpha alpha,
                                     bool constant) {
    const auto [w, h] = image.dimensions();
    if (code == PixelMode::CMYK) {
        const DynamicImage rgb = color::cmyk_to_rgb(image);
        return rgba_from(rgb.as_bytes(), 3, w, h, count, alpha);
    }
    if (code == PixelMode::P || code == PixelMode::PA) {
        const rb::Luma8Buffer l = image.to_luma8();
        return la_from(l.samples(), 1, w, h, count, alpha);
    }
    const DynamicVariant v = image.variant();
    if (alpha_keeps_storage(image, code, constant)) {
        DynamicImage out = writable_copy(image);
        record_pipeline_allocation(out.as_bytes().size());
        set_alpha(*out.as_bytes_mut(), out.channels(), count, alpha);
        return out;
    }
    if (constant) {
        switch (v) {
            case DynamicVariant::ImageLuma8: return la_from(image.as_bytes(), 1, w, h, count, alpha);
            case DynamicVariant::ImageLumaA8: {
                // Through RGBA, keeping the first channel.
                const rb::Rgba8Buffer rgba = image.to_rgba8();
                return la_from(rgba.samples(), 4, w, h, count, alpha);
            }
            case DynamicVariant::ImageRgb8: return rgba_from(image.as_bytes(), 3, w, h, count, alpha);
            default: break;
        }
        // Wider storage: through RGBA bytes.
        rb::Rgba8Buffer rgba = image.to_rgba8();
        record_pipeline_allocation(rgba.samples().size());
        set_alpha(rgba.inner_pixels_mut(), 4, count, alpha);
        return DynamicImage(std::move(rgba));
    }
    // Alpha from an image: every wider storage (from Rgb8 on, in variant order)
    // goes through RGBA; the zeroed output keeps pixels past the alpha plane clear.
    if (static_cast<std::uint8_t>(v) >= static_cast<std::uint8_t>(DynamicVariant::ImageRgb8)) {
        const rb::Rgba8Buffer rgba = image.to_rgba8();
        return rgba_from(rgba.samples(), 4, w, h, count, alpha);
    }
    if (v == DynamicVariant::ImageLumaA8) {
        const rb::LumaA8Buffer la = image.to_luma_alpha8();
        return la_from(la.samples(), 2, w, h, count, alpha);
    }
    return la_from(image.as_bytes(), 1, w, h, count, alpha);
}

// Whether a PutPixel writes into `image` where it lies: bytes, or 16-bit grey samples, exactly
// w x h pixels of them.
bool put_pixel_storage(const DynamicImage& image) noexcept {
    const std::size_t pixels = std::size_t{image.width()} * image.height();
    if (const auto* grey16 = image.as<rb::Luma16Buffer>()) return grey16->samples().size() == pixels;
    return is_byte_layout(image.variant()) && image.as_bytes().size() == pixels * image.channels();
}

// One packed pixel written where it lies: an image put_pixel_storage takes and a pixel inside it
// (op_put_pixel's checks). 16-bit grey takes the value's low 16 bits as its sample.
void put_pixel_bytes(DynamicImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t value) {
    const auto byte = [value](unsigned i) { return static_cast<std::uint8_t>(value >> (8 * i)); };
    record_pipeline_allocation(image.as_bytes().size());
    if (auto* grey16 = image.as_mut<rb::Luma16Buffer>()) {
        grey16->inner_pixels_mut()[std::size_t{y} * image.width() + x] = static_cast<std::uint16_t>(value);
        return;
    }
    const std::span<std::uint8_t> bytes = *image.as_bytes_mut();
    const std::size_t c = image.channels();
    // Inside the image, so (y * width + x + 1) * c <= the buffer length.
    std::uint8_t* p = bytes.data() + (std::size_t{y} * image.width() + x) * c;
    switch (c) {
        case 1: p[0] = byte(0); break;
        case 2: p[0] = byte(0); p[1] = byte(3); break;
        default:
            for (std::size_t i = 0; i < c; ++i) p[i] = byte(static_cast<unsigned>(i));
            break;
    }
}

// The bytes a PutData record writes over an image of the storage it writes into.
void put_data_bytes(DynamicImage& image, const PipelineOp::PutData& r) {
    const std::span<const std::uint8_t> data = r.data ? std::span<const std::uint8_t>(*r.data)
                                                      : std::span<const std::uint8_t>{};
    // A stored image holds at most 2^28 pixels, so n stays far below 2^64.
    const std::uint64_t n = std::uint64_t{image.width()} * image.height() * put_data_layout(r.source_mode).bytes;
    const std::span<std::uint8_t> bytes = *image.as_bytes_mut();
    record_pipeline_allocation(bytes.size());
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>({n, data.size(), bytes.size()}));
    std::copy_n(data.begin(), count, bytes.begin());
}

// The alpha a PutAlphaData record's direct RGBA row reads, when it applies to `image`: a grey
// plane of the image's size over RGBA storage, under the RGBA source code.
const DynamicImage* rgba_alpha_plane(const DynamicImage& image, const PipelineOp::PutAlphaData& r) {
    const DynamicImage* a = r.alpha.get();
    if (a == nullptr || a->variant() != DynamicVariant::ImageLuma8 || a->dimensions() != image.dimensions() ||
        r.source_mode != PixelMode::RGBA || image.variant() != DynamicVariant::ImageRgba8 ||
        image.as_bytes().size() != 4 * a->as_bytes().size()) {
        return nullptr;
    }
    return a;
}

}  // namespace

bool pixel_write_keeps_storage(const DynamicImage& image, const PipelineOp& op) {
    if (const auto* r = op.get_if<PipelineOp::PutPixel>()) {
        return put_pixel_storage(image) && r->x < image.width() && r->y < image.height();
    }
    if (const auto* r = op.get_if<PipelineOp::PutData>()) {
        return image.variant() == put_data_layout(r->source_mode).storage;
    }
    if (const auto* r = op.get_if<PipelineOp::PutAlpha>()) return alpha_keeps_storage(image, r->source_mode, true);
    if (const auto* r = op.get_if<PipelineOp::PutAlphaData>()) return rgba_alpha_plane(image, *r) != nullptr;
    return false;
}

void write_pixels_in_place(DynamicImage& image, const PipelineOp& op) {
    if (const auto* r = op.get_if<PipelineOp::PutPixel>()) {
        put_pixel_bytes(image, r->x, r->y, r->value);
    } else if (const auto* r = op.get_if<PipelineOp::PutData>()) {
        put_data_bytes(image, *r);
    } else if (const auto* r = op.get_if<PipelineOp::PutAlpha>()) {
        record_pipeline_allocation(image.as_bytes().size());
        const std::uint8_t v = r->alpha;
        set_alpha(*image.as_bytes_mut(), image.channels(), std::size_t{image.width()} * image.height(),
                  [v](std::size_t) { return v; });
    } else if (const auto* r = op.get_if<PipelineOp::PutAlphaData>()) {
        const auto a = rgba_alpha_plane(image, *r)->as_bytes();
        record_pipeline_allocation(image.as_bytes().size());
        set_alpha(*image.as_bytes_mut(), 4, std::min(std::size_t{image.width()} * image.height(), a.size()),
                  [a](std::size_t i) { return a[i]; });
    }
}

std::uint32_t put_data_pixel_bytes(PixelMode code) noexcept { return put_data_layout(code).bytes; }
DynamicVariant put_data_storage(PixelMode code) noexcept { return put_data_layout(code).storage; }

Result<DynamicImage> op_put_pixel(const DynamicImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t value) {
    if (!put_pixel_storage(image)) {
        return std::unexpected(error::not_implemented("putpixel not supported for this image type"));
    }
    if (x >= image.width() || y >= image.height()) {
        return std::unexpected(error::VekError(error::VekErrorKind::IndexError, "image index out of range"));
    }
    DynamicImage out = writable_copy(image);
    put_pixel_bytes(out, x, y, value);
    return out;
}

Result<DynamicImage> cpu_execute_put_pixel(const DynamicImage& image, const PipelineOp& op,
                                           std::optional<std::string_view>) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::PutPixel>(op, "PutPixel"));
    return op_put_pixel(image, r->x, r->y, r->value);
}

Result<DynamicImage> cpu_execute_put_data(const DynamicImage& image, const PipelineOp& op,
                                          std::optional<std::string_view>) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::PutData>(op, "PutData"));
    const std::span<const std::uint8_t> data = r->data ? std::span<const std::uint8_t>(*r->data)
                                                       : std::span<const std::uint8_t>{};
    const PutDataLayout& layout = put_data_layout(r->source_mode);
    const auto [w, h] = image.dimensions();
    // A stored image holds at most 2^28 pixels, so n stays far below 2^64.
    const std::uint64_t n = std::uint64_t{w} * h * layout.bytes;

    // The data already has the image's own layout: the data is the new image.
    if (static_cast<std::uint32_t>(r->source_mode) <= 3 && image.variant() == layout.storage && n > 0 &&
        data.size() >= n) {
        std::vector<std::uint8_t> bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        record_pipeline_allocation(bytes.size());
        return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(bytes), layout.bytes, true);
    }

    if (image.variant() == layout.storage) {
        DynamicImage out = writable_copy(image);
        put_data_bytes(out, *r);
        return out;
    }
    DynamicImage out = converted_to(image, layout.storage);
    const std::span<std::uint8_t> bytes = *out.as_bytes_mut();
    record_pipeline_allocation(bytes.size());
    if (bytes.size() < std::uint64_t{w} * h * out.channels() || out.dimensions() != image.dimensions()) {
        return std::unexpected(error::value_error("putdata: buffer error"));
    }
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>({n, data.size(), bytes.size()}));
    std::copy_n(data.begin(), count, bytes.begin());
    return out;
}

Result<DynamicImage> cpu_execute_put_alpha(const DynamicImage& image, const PipelineOp& op,
                                           std::optional<std::string_view>) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::PutAlpha>(op, "PutAlpha"));
    const std::uint8_t v = r->alpha;
    const std::size_t pixels = std::size_t{image.width()} * image.height();
    return put_alpha_rules(image, r->source_mode, pixels, [v](std::size_t) { return v; }, true);
}

Result<DynamicImage> cpu_execute_put_alpha_data(const DynamicImage& image, const PipelineOp& op,
                                                std::optional<std::string_view>) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::PutAlphaData>(op, "PutAlphaData"));
    if (!r->alpha) return std::unexpected(error::internal_error("PutAlphaData record without an alpha image"));
    if (rgba_alpha_plane(image, *r) != nullptr) {
        DynamicImage out = writable_copy(image);
        write_pixels_in_place(out, op);
        return out;
    }
    const DynamicImage& alpha_image = *r->alpha;
    const bool alpha_is_grey = alpha_image.variant() == DynamicVariant::ImageLuma8;
    rb::Luma8Buffer converted;
    if (!alpha_is_grey) converted = alpha_image.to_luma8();
    const std::span<const std::uint8_t> a = alpha_is_grey ? alpha_image.as_bytes() : converted.samples();
    const auto alpha = [a](std::size_t i) { return a[i]; };

    const auto [w, h] = image.dimensions();
    const std::size_t pixels = std::size_t{w} * h;
    const std::size_t count = std::min(pixels, a.size());
    const PixelMode code = r->source_mode;
    const DynamicVariant v = image.variant();
    // The direct rows need the alpha plane to match the image exactly.
    const bool matches = alpha_is_grey && alpha_image.dimensions() == image.dimensions();
    if (matches && code == PixelMode::RGB && v == DynamicVariant::ImageRgb8 &&
        image.as_bytes().size() == 3 * a.size()) {
        return rgba_from(image.as_bytes(), 3, w, h, count, alpha);
    }
    return put_alpha_rules(image, code, count, alpha, false);
}

Result<DynamicImage> cpu_execute_extract_band(const DynamicImage& image, const PipelineOp& op,
                                              std::optional<std::string_view>) {
    const auto* r = ZV_TRY(expect_record<PipelineOp::ExtractBand>(op, "ExtractBand"));
    const auto [w, h] = image.dimensions();
    const std::uint64_t pixels = std::uint64_t{w} * h;
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    const std::size_t n = static_cast<std::size_t>(pixels);
    const std::size_t k = r->band;

    std::vector<std::uint8_t> plane(n);
    record_pipeline_allocation(plane.size());
    const auto gather = [&](std::span<const std::uint8_t> src, std::size_t stride, std::size_t offset) {
        const std::size_t m = std::min(n, src.size() / stride);
        for (std::size_t i = 0; i < m; ++i) plane[i] = src[i * stride + offset];
    };
    switch (image.variant()) {
        case DynamicVariant::ImageLuma8:
            if (k < 3) gather(image.as_bytes(), 1, 0);
            else std::fill(plane.begin(), plane.end(), std::uint8_t{255});
            break;
        case DynamicVariant::ImageRgb8:
            if (k < 3) gather(image.as_bytes(), 3, k);
            else std::fill(plane.begin(), plane.end(), std::uint8_t{255});
            break;
        case DynamicVariant::ImageLumaA8: gather(image.as_bytes(), 2, k == 0 ? 0 : 1); break;
        case DynamicVariant::ImageRgba8: gather(image.as_bytes(), 4, std::min<std::size_t>(k, 3)); break;
        default: {
            const rb::Rgba8Buffer rgba = image.to_rgba8();
            gather(rgba.samples(), 4, std::min<std::size_t>(k, 3));
            break;
        }
    }
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(plane), 1, true);
}

template <std::size_t Stride, std::size_t Channel>
GatheredChannel gather_native_channel(std::span<const std::uint8_t> bytes) {
    static_assert((Stride == 2 || Stride == 4) && Channel < Stride);
    constexpr std::size_t BLOCK = 16;
    GatheredChannel out;
    const std::size_t n = bytes.size() / Stride;
    out.bytes.resize(n);  // no larger than the input it comes from
    out.blocks = bytes.size() / (BLOCK * Stride);
    out.tail = n - BLOCK * out.blocks;
    const std::uint8_t* src = bytes.data();
    std::uint8_t* dst = out.bytes.data();
    // Fixed-width groups the compiler turns into shuffles.
    for (std::size_t b = 0; b < out.blocks; ++b, src += BLOCK * Stride, dst += BLOCK) {
        for (std::size_t i = 0; i < BLOCK; ++i) dst[i] = src[i * Stride + Channel];
    }
    for (std::size_t i = 0; i < out.tail; ++i) dst[i] = src[i * Stride + Channel];
    return out;
}

template GatheredChannel gather_native_channel<2, 0>(std::span<const std::uint8_t>);
template GatheredChannel gather_native_channel<2, 1>(std::span<const std::uint8_t>);
template GatheredChannel gather_native_channel<4, 0>(std::span<const std::uint8_t>);
template GatheredChannel gather_native_channel<4, 1>(std::span<const std::uint8_t>);
template GatheredChannel gather_native_channel<4, 2>(std::span<const std::uint8_t>);
template GatheredChannel gather_native_channel<4, 3>(std::span<const std::uint8_t>);

}  // namespace zarvel::compute::pool_cpu::ops
