// Point tables: a byte table of 256 entries per band applied to every sample.

#include "compute/pool_cpu/ops/effects.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/ops/byte_lut.hpp"
#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// Maps rows through a per-band table (band = byte index mod bands), in one pass from `src`
// to `dst` (which may be the same bytes).
void apply_lut_rows(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint32_t width,
                    std::uint32_t height, std::size_t bands, std::span<const std::uint8_t> table) {
    run_byte_lut_rows(ByteLut(table, bands), src.data(), dst.data(), std::size_t{width} * bands, height,
                      std::uint64_t{width} * height >= POINT_OP_PARALLEL_PIXELS);
}

void apply_lut_rows(std::span<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height, std::size_t bands,
                    std::span<const std::uint8_t> table) {
    apply_lut_rows(bytes, bytes, width, height, bands, table);
}

}  // namespace

std::optional<DynamicImage> eval_native_byte_lut(const DynamicImage& image, std::span<const std::uint8_t> table) {
    if (!is_byte_layout(image.variant())) return std::nullopt;
    const std::size_t bands = image.channels();
    if (table.size() != bands * 256) return std::nullopt;
    const auto src = image.as_bytes();
    if (src.size() < std::uint64_t{image.width()} * image.height() * bands) return std::nullopt;
    std::vector<std::uint8_t> out = byte_lut_bytes(ByteLut(table, bands), src);
    record_pipeline_allocation(out.size());
    auto result = raster::image_utils::raw_bytes_to_image_with_empty(image.width(), image.height(), std::move(out),
                                                                     bands, true);
    if (!result) return std::nullopt;
    return std::move(*result);
}

Result<DynamicImage> op_eval(const DynamicImage& image, std::span<const std::uint8_t> table) {
    if (auto native = eval_native_byte_lut(image, table)) return std::move(*native);
    const std::size_t bands = image.channels();
    // Callers build 256 entries per band; anything shorter is a broken invariant, never read.
    if (table.size() < bands * 256) {
        return std::unexpected(error::internal_error("point table has " + std::to_string(table.size()) +
                                                     " entries, need " + std::to_string(bands * 256)));
    }
    if (bands == 1) {
        auto l = image.to_luma8();
        apply_lut_rows(l.inner_pixels_mut(), l.width(), l.height(), 1, table);
        return DynamicImage(std::move(l));
    }
    // Through RGBA: R, G and B use bands 0, 1 and min(a, 2), alpha uses band a,
    // a being the index of the storage's last band.
    const std::size_t a = bands - 1;
    std::vector<std::uint8_t> t4(1024);
    for (std::size_t v = 0; v < 256; ++v) {
        t4[v] = table[v];
        t4[256 + v] = table[256 + v];
        t4[512 + v] = table[256 * std::min<std::size_t>(a, 2) + v];
        t4[768 + v] = table[256 * a + v];
    }
    auto rgba = image.to_rgba8();
    apply_lut_rows(rgba.inner_pixels_mut(), rgba.width(), rgba.height(), 4, t4);
    return image::preserve_mode(image.variant(), DynamicImage(std::move(rgba)));
}

Result<DynamicImage> cpu_execute_eval(const DynamicImage& image, const pipeline::PipelineOp& op,
                                      std::optional<std::string_view>) {
    const auto* e = ZV_TRY(expect_record<pipeline::PipelineOp::Eval>(op, "Eval"));
    if (!e->lut) return op_eval(image, {});
    return op_eval(image, *e->lut);
}

}  // namespace zarvel::compute::pool_cpu::ops
