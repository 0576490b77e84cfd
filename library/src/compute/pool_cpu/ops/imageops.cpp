// CPU executors of the image operations (invert, flip, mirror, posterize and solarize in
// imageops.cpp.

#include "compute/pool_cpu/ops/imageops.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/ops/rows.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using pipeline::PipelineOp;

// Applies `rows(span)` to bands of whole rows of `row_bytes` bytes, over the pool when the
// image has POINT_OP_PARALLEL_PIXELS pixels or more. Each row is independent.
template <class F>
void map_rows(std::span<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height, std::size_t row_bytes,
              F rows) {
    const auto run = [&](std::size_t y0, std::size_t y1) {
        const std::size_t from = std::min(y0 * row_bytes, bytes.size());
        const std::size_t to = std::min(y1 * row_bytes, bytes.size());
        rows(bytes.subspan(from, to - from));
    };
    if (std::uint64_t{width} * height < POINT_OP_PARALLEL_PIXELS) run(0, height);
    else parallel_for(height, 1, run);
}

// A fresh copy of `image`'s bytes with `f` applied to each, each result byte written once,
// in pieces over the pool.
template <class F>
std::vector<std::uint8_t> map_bytes(const DynamicImage& image, F f) {
    const auto src = image.as_bytes();
    record_pipeline_allocation(src.size());
    return huge_written_bytes(src.size(), 1, [&](std::uint8_t* piece, std::size_t off, std::size_t len) {
        const std::uint8_t* in = src.data() + off;
        std::size_t i = 0;
        // Fixed blocks through a local buffer: no aliasing and a known trip count, so the
        // vectoriser takes them even at its cheapest setting.
        for (; i + 32 <= len; i += 32) {
            std::uint8_t block[32];
            for (std::size_t k = 0; k < 32; ++k) block[k] = f(in[i + k]);
            std::memcpy(piece + i, block, 32);
        }
        for (; i < len; ++i) piece[i] = f(in[i]);
    });
}

// Rebuilds an 8-bit image of `like`'s size and channel count from `bytes`.
Result<DynamicImage> wrap8(const DynamicImage& like, std::vector<std::uint8_t> bytes, bool allow_empty) {
    return raster::image_utils::raw_bytes_to_image_with_empty(
        like.width(), like.height(), std::move(bytes), like.channels(),
                                                      allow_empty);
}

// The Rgb8 road of posterize and solarize for every layout without a direct path.
template <class F>
Result<DynamicImage> via_rgb8(const DynamicImage& image, F rows) {
    auto rgb = image.to_rgb8();
    map_rows(rgb.inner_pixels_mut(), rgb.width(), rgb.height(), std::size_t{rgb.width()} * 3, rows);
    return image::preserve_mode(image.variant(), DynamicImage(std::move(rgb)));
}

}  // namespace

Result<DynamicImage> cpu_execute_invert(const DynamicImage& image, const PipelineOp& op,
                                        std::optional<std::string_view>) {
    ZV_TRY(expect_record<PipelineOp::Invert>(op, "Invert"));
    // Every byte of the storage is complemented. Wider samples keep their layout:
    // complementing both bytes of a 16-bit sample is 65535 - v.
    const auto src = image.as_bytes();
    record_pipeline_allocation(src.size());
    if (image.sample_bytes() == 1) {
        return wrap8(image, huge_written_bytes(src.size(), 1, [&](std::uint8_t* piece, std::size_t off, std::size_t len) {
                         pool_simd::ops::rows::invert_row(src.data() + off, piece, len);
                     }),
                     true);
    }
    DynamicImage out = image;
    std::visit(
        [&](auto& b) {
            auto s = b.inner_pixels_mut();
            map_rows({reinterpret_cast<std::uint8_t*>(s.data()), s.size_bytes()}, image.width(), image.height(),
                     std::size_t{image.width()} * image.channels() * image.sample_bytes(),
                     [](std::span<std::uint8_t> rows) { pool_simd::ops::rows::invert_row(rows.data(), rows.data(), rows.size()); });
        },
        out.storage_mut());
    return out;
}

Result<DynamicImage> cpu_execute_flip(const DynamicImage& image, const PipelineOp& op,
                                      std::optional<std::string_view> mode) {
    ZV_TRY(expect_record<PipelineOp::Flip>(op, "Flip"));
    // The byte layouts whose mode keeps its samples as they are stored move whole rows.
    const auto v = image.variant();
    const bool rows = (v == DynamicVariant::ImageLuma8 && (!mode || *mode == "1" || *mode == "L" || *mode == "P")) ||
                      (v == DynamicVariant::ImageLumaA8 && (!mode || *mode == "LA" || *mode == "PA")) ||
                      (v == DynamicVariant::ImageRgb8 && (!mode || *mode == "RGB")) ||
                      (v == DynamicVariant::ImageRgba8 && (!mode || *mode == "RGBA"));
    if (rows) {
        if (auto bytes = imageops::flip_native_rows(image.as_bytes(), image.width(), image.height(), image.channels())) {
            record_pipeline_allocation(bytes->size());
            return wrap8(image, std::move(*bytes), true);
        }
    }
    return image.flipv();
}

Result<DynamicImage> cpu_execute_mirror(const DynamicImage& image, const PipelineOp& op,
                                        std::optional<std::string_view>) {
    ZV_TRY(expect_record<PipelineOp::Mirror>(op, "Mirror"));
    return image.fliph();
}

Result<DynamicImage> cpu_execute_posterize(const DynamicImage& image, const PipelineOp& op,
                                           std::optional<std::string_view>) {
    const auto* p = ZV_TRY(expect_record<PipelineOp::Posterize>(op, "Posterize"));
    const std::uint8_t mask = posterize_mask(p->bits);
    if (image.variant() == DynamicVariant::ImageLuma8 || image.variant() == DynamicVariant::ImageRgb8) {
        return wrap8(image, map_bytes(image, [mask](std::uint8_t v) { return static_cast<std::uint8_t>(v & mask); }),
                     true);
    }
    return via_rgb8(image, [mask](std::span<std::uint8_t> rows) { imageops::posterize_rgb_rows(rows, mask); });
}

Result<DynamicImage> cpu_execute_solarize(const DynamicImage& image, const PipelineOp& op,
                                          std::optional<std::string_view>) {
    const auto* s = ZV_TRY(expect_record<PipelineOp::Solarize>(op, "Solarize"));
    const std::uint8_t t = s->threshold;
    if (image.variant() == DynamicVariant::ImageLuma8 || image.variant() == DynamicVariant::ImageRgb8) {
        return wrap8(image, map_bytes(image, [t](std::uint8_t v) { return solarize_byte(v, t); }), true);
    }
    return via_rgb8(image, [t](std::span<std::uint8_t> rows) { imageops::solarize_rgb_rows(rows, t); });
}

}  // namespace zarvel::compute::pool_cpu::ops
