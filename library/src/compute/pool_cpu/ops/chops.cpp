// CPU executors of the channel operations built so far: the two-image Multiply and Screen (which
// the batch executor may fuse), and the one-image Constant, Duplicate and InvertChops.

#include "compute/pool_cpu/ops/chops.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "checked_dims.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using raster::dynamic::DynamicImage;
using pipeline::PipelineOp;

error::VekError wrong_kind(std::string_view key) {
    return error::value_error("expected " + std::string(key) + " op");
}

// The frame of a two-image operation: the top-left overlap of both images, each
// row read at its own image's width (times the common channel count), every
// sample through `rule`, and the result handed back in the first image's storage.
template <class Rule>
Result<DynamicImage> binary_frame(const DynamicImage& first, const pipeline::SharedImage& second_image, Rule rule) {
    if (!second_image) return std::unexpected(error::internal_error("channel operation without a second image"));
    const image::SharedDynamic second = ZV_TRY(second_image->materialized_shared());
    const std::uint32_t w = std::min(first.width(), second->width());
    const std::uint32_t h = std::min(first.height(), second->height());
    const std::size_t c = std::min(first.channels(), second->channels());
    std::vector<std::uint8_t> out;
    if (w != 0 && h != 0) {
        const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(w, h, static_cast<std::uint8_t>(c)));
        out = dims.alloc_buffer();
        record_pipeline_allocation(out.size());
    }
    const auto a = first.as_bytes();
    const auto b = second->as_bytes();
    const std::size_t row = std::size_t{w} * c;
    const std::size_t stride_a = std::size_t{first.width()} * c;
    const std::size_t stride_b = std::size_t{second->width()} * c;
    const auto rows = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            const std::uint8_t* ra = a.data() + y * stride_a;
            const std::uint8_t* rb = b.data() + y * stride_b;
            std::uint8_t* ro = out.data() + y * row;
            for (std::size_t i = 0; i < row; ++i) ro[i] = rule(ra[i], rb[i]);
        }
    };
    if (std::uint64_t{w} * h * c < CHOPS_PARALLEL_BYTES) {
        rows(0, h);
    } else {
        constexpr std::size_t BAND = 32;
        parallel_for((h + BAND - 1) / BAND, 1, [&](std::size_t b0, std::size_t b1) {
            rows(b0 * BAND, std::min<std::size_t>(h, b1 * BAND));
        });
    }
    auto img = raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), c, true);
    if (!img) return std::unexpected(error::value_error("channel_op_binary buffer error"));
    return image::preserve_mode(first.variant(), std::move(*img));
}

}  // namespace

Result<DynamicImage> cpu_execute_multiply(const DynamicImage& image, const PipelineOp& op,
                                          std::optional<std::string_view>) {
    const auto* m = op.get_if<PipelineOp::Multiply>();
    if (m == nullptr) return std::unexpected(wrong_kind("Multiply"));
    return binary_frame(image, m->image, [](unsigned a, unsigned b) { return multiply_sample(a, b); });
}

Result<DynamicImage> cpu_execute_screen(const DynamicImage& image, const PipelineOp& op,
                                        std::optional<std::string_view>) {
    const auto* s = op.get_if<PipelineOp::Screen>();
    if (s == nullptr) return std::unexpected(wrong_kind("Screen"));
    return binary_frame(image, s->image, [](unsigned a, unsigned b) { return screen_sample(a, b); });
}

Result<DynamicImage> cpu_execute_constant(const DynamicImage& image, const PipelineOp& op,
                                          std::optional<std::string_view>) {
    const auto* k = op.get_if<PipelineOp::Constant>();
    if (k == nullptr) return std::unexpected(wrong_kind("Constant"));
    return DynamicImage(ZV_TRY(raster::buffer::Luma8Buffer::from_pixel(image.width(), image.height(), {{k->value}})));
}

Result<DynamicImage> cpu_execute_duplicate(const DynamicImage& image, const PipelineOp& op,
                                           std::optional<std::string_view>) {
    if (op.get_if<PipelineOp::Duplicate>() == nullptr) return std::unexpected(wrong_kind("Duplicate"));
    record_pipeline_allocation(image.as_bytes().size());
    return image;
}

Result<DynamicImage> cpu_execute_invert_chops(const DynamicImage& image, const PipelineOp& op,
                                              std::optional<std::string_view>) {
    if (op.get_if<PipelineOp::InvertChops>() == nullptr) return std::unexpected(wrong_kind("InvertChops"));
    // Every sample of the 8-bit layouts; wider storage keeps its layout with every
    // byte complemented, as Invert does.
    DynamicImage out = image;
    record_pipeline_allocation(image.as_bytes().size());
    std::visit(
        [](auto& b) {
            auto s = b.inner_pixels_mut();
            auto* p = reinterpret_cast<std::uint8_t*>(s.data());
            for (std::size_t i = 0; i < s.size_bytes(); ++i) p[i] = static_cast<std::uint8_t>(~p[i]);
        },
        out.storage_mut());
    return out;
}

}  // namespace zarvel::compute::pool_cpu::ops
