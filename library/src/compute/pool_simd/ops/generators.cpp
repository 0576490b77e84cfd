// The generated images on the SIMD back end: the 256 x 256 linear and radial gradients and
// the Mandelbrot set, each the CPU generator's bytes.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "checked_dims.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/pool_simd/vec128.hpp"
#include "compute/telemetry.hpp"
#include "ops/generated.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_simd::ops::adapters {

namespace {

using raster::dynamic::DynamicImage;
using u8 = std::uint8_t;

// One row of the Mandelbrot image: its imaginary part, the real start and step.
struct MandelbrotRow {
    // Column x of the row lies at x0 + dx * x, so one record serves all the groups of eight in
    // that row.
    double x0, dx, ci;
    std::int32_t quality;
    double eps;
};

#define ZV_KERNEL_FILE "compute/pool_simd/ops/generators_kernels.inc"
#include "compute/pool_simd/ops/kernel_builds.inc"

// The low 8 bits of (255 k wrapped to 32 bits) / q.
u8 escape_value(std::int64_t k, std::int32_t q) noexcept {
    // The product is formed in 64 bits and only then cut to 32, so a large k wraps without signed
    // overflow: k = 8421505 gives 2147483775, which becomes -2147483521.
    const auto wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(255 * k)));
    // The division truncates towards zero and needs a non-zero q, which the quality check in
    // simd_mandelbrot_generate ensures. For k = 50 and q = 100, 12750 / 100 gives 127.
    return static_cast<u8>(static_cast<std::uint32_t>(wrapped / q));
}

// Every row of 16-byte stores of one repeated pattern per row.
template <class Row>
std::vector<u8> rows_of(std::size_t pixel_bytes, Row row) {
    std::vector<u8> out(256 * 256 * pixel_bytes);
    for (std::size_t y = 0; y < 256; ++y) {
        u8 block[16];
        // pixel_bytes must divide 16, or the last pixel would run past the block; the callers here
        // pass 1 or 4.
        for (std::size_t k = 0; k < 16; k += pixel_bytes) row(y, block + k);
        for (std::size_t x = 0; x < 256 * pixel_bytes; x += 16) std::memcpy(out.data() + y * 256 * pixel_bytes + x, block, 16);
    }
    return out;
}

}  // namespace

Result<DynamicImage> simd_linear_gradient_generate(std::string_view mode) {
    const bool wide = mode == "I" || mode == "F";
    if (!(mode == "L" || mode == "P" || mode == "1" || wide)) return std::unexpected(unsupported("LinearGradient"));
    const std::size_t c = wide ? 4 : 1;
    auto bytes = rows_of(c, [&](std::size_t y, u8* px) {
        if (mode == "I") {
            const auto v = static_cast<std::int32_t>(y);
            // px points into a byte array, so the value is copied bytewise, in the machine's own
            // byte order, rather than stored through a cast pointer.
            std::memcpy(px, &v, 4);
        } else if (mode == "F") {
            const auto v = static_cast<float>(y);
            std::memcpy(px, &v, 4);
        } else {
            *px = mode == "1" ? (y == 0 ? 0 : 255) : static_cast<u8>(y);
        }
    });
    // 65536 / 16 = 4096 blocks for one-byte pixels, 16384 for four-byte ones.
    record_pipeline_operation_vector_blocks(bytes.size() / 16);
    return raster::image_utils::raw_bytes_to_image_with_empty(256, 256, std::move(bytes), c, false);
}

Result<DynamicImage> simd_radial_gradient_generate() {
    const auto t = ::zarvel::ops::module_fns::radial_gradient_l_template();
    record_pipeline_operation_vector_blocks(t.size() / 16);
    return raster::image_utils::raw_bytes_to_image_with_empty(256, 256, std::vector<u8>(t.begin(), t.end()), 1, false);
}

Result<DynamicImage> simd_mandelbrot_generate(std::uint32_t width, std::uint32_t height, const std::array<double, 4>& extent,
                                              std::int32_t quality) {
    const auto [x0, y0, x1, y1] = extent;
    // An extent with equal ends passes and gives a step of 0; only a reversed one is declined.
    if (x1 - x0 < 0 || y1 - y0 < 0 || quality < 2) return std::unexpected(unsupported("Mandelbrot"));
    // Widened before multiplying so that two large sides cannot wrap past the limit check, which
    // has to come before the allocation.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    std::vector<u8> buf(static_cast<std::size_t>(pixels), 0);
    record_pipeline_allocation(buf.size());
    // A side of 1 divides by zero: that axis's coordinates are not numbers.
    const double dx = (x1 - x0) / static_cast<double>(width - 1u);
    // Dividing by the side less one puts the last row on y1: from -1 to 1 over 5 rows the step is
    // 0.5.
    const double dy = (y1 - y0) / static_cast<double>(height - 1u);
    // Adding 1 as unsigned keeps the largest quality from overflowing.
    const double q1 = static_cast<double>(static_cast<std::uint32_t>(quality) + 1u);
    const double eps = q1 * q1 * 0x1p-45;
    const std::size_t groups = width / 8;
    std::atomic<std::uint64_t> steps{0};
    // Tasks write disjoint rows of buf, so the shared step count is all that needs an atomic,
    // added to once per range.
    pool_cpu::parallel_for(height, 1, [&](std::size_t r0, std::size_t r1) {
        std::uint64_t local = 0;
        for (std::size_t y = r0; y < r1; ++y) {
            const double ci = y0 + dy * static_cast<double>(y);
            u8* row = buf.data() + y * width;
            const MandelbrotRow r{x0, dx, ci, quality, eps};
            for (std::size_t g = 0; g < groups; ++g) local += ZV_DISPATCH(mandelbrot_group(r, 8 * g, row + 8 * g, escape_value));
            // A width of 20 has two groups, leaving columns 16 to 19 to the scalar function with
            // the same coordinate formula and eps.
            for (std::size_t x = 8 * groups; x < width; ++x)
                row[x] = ::zarvel::ops::module_fns::mandelbrot_pixel(x0 + dx * static_cast<double>(x), ci, quality, eps);
        }
        steps += local;
    });
    // This count is summed from what the groups return, so it depends on the image's content and
    // not just its size.
    record_pipeline_operation_vector_blocks(steps.load());
    record_pipeline_operation_scalar_tail(std::uint64_t{width % 8} * height);
    return raster::image_utils::raw_bytes_to_image_with_empty(width, height, std::move(buf), 1, false);
}

}  // namespace zarvel::compute::pool_simd::ops::adapters
