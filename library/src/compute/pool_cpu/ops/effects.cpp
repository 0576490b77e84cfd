#include "compute/pool_cpu/ops/effects.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "compute/pool_cpu/ops/imageops.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

bool is_byte_layout(DynamicVariant v) noexcept { return static_cast<std::uint8_t>(v) <= 3; }

// One row through a table of BANDS x 256 entries, whole pixels only.
template <std::size_t BANDS>
void lut_row(std::uint8_t* row, std::size_t pixels, const std::uint8_t* table) {
    for (std::size_t p = 0; p < pixels; ++p, row += BANDS)
        for (std::size_t b = 0; b < BANDS; ++b) row[b] = table[b * 256 + row[b]];
}

// Maps the bytes of rows in place through a per-band table (band = byte index mod bands).
void apply_lut_rows(std::span<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height, std::size_t bands,
                    std::span<const std::uint8_t> table) {
    const std::size_t row_bytes = std::size_t{width} * bands;
    const auto run = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            std::uint8_t* row = bytes.data() + y * row_bytes;
            switch (bands) {
                case 1: lut_row<1>(row, width, table.data()); break;
                case 2: lut_row<2>(row, width, table.data()); break;
                case 3: lut_row<3>(row, width, table.data()); break;
                default: lut_row<4>(row, width, table.data()); break;
            }
        }
    };
    if (std::uint64_t{width} * height < POINT_OP_PARALLEL_PIXELS) run(0, height);
    else parallel_for(height, 1, run);
}

}  // namespace

std::optional<DynamicImage> eval_native_byte_lut(const DynamicImage& image, std::span<const std::uint8_t> table) {
    if (!is_byte_layout(image.variant())) return std::nullopt;
    const std::size_t bands = image.channels();
    if (table.size() != bands * 256) return std::nullopt;
    DynamicImage out = image;
    record_pipeline_allocation(image.as_bytes().size());
    apply_lut_rows(*out.as_bytes_mut(), out.width(), out.height(), bands, table);
    return out;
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
    const auto* e = op.get_if<pipeline::PipelineOp::Eval>();
    if (e == nullptr) return std::unexpected(error::value_error("expected Eval op"));
    if (!e->lut) return op_eval(image, {});
    return op_eval(image, *e->lut);
}

}  // namespace zarvel::compute::pool_cpu::ops
