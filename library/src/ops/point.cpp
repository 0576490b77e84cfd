// Point tables: a byte table per band appended as an Eval record, and the affine point transform (x
// * scale + offset) applied at once to wide-sample images.

#include "ops/point.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <immintrin.h>

#include "compute/cpu_features.hpp"
#include "compute/pool_cpu/huge_pages.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "pending_op.hpp"

namespace zarvel::ops::module_fns {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// Holds two separate routes to a changed image. Table route: eval_replicated_for_image counts the
// bands, eval_replicated brings the table to one 256-entry block per band, and eval records it
// without touching pixels. Affine route: eval_point_transform checks the mode, materialises the
// pixels and computes at once. There, "F" storage of the exact expected size goes through
// f_transform into a new buffer; other input is copied and rewritten in place by for_samples, with
// to_i32 or to_u16 narrowing the integer modes.
bool is_transform_mode(std::string_view m) {
    return m == "I" || m == "F" || m == "I;16" || m == "I;16L" || m == "I;16B" || m == "I;16N";
}

// The tests must come before the cast, since converting NaN or an out-of-range double to an
// integer is undefined in C++. So 3e9 gives 2147483647 and -3.7 gives -3.
std::int32_t to_i32(double y) noexcept {
    if (std::isnan(y)) return 0;
    if (y >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (y <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(y);  // truncation toward zero
}

// The negated comparison is what catches NaN, for which y > 0.0 is false; a plain y <= 0.0 would
// let it reach the cast. 65534.9 truncates to 65534.
std::uint16_t to_u16(double y) noexcept {
    if (!(y > 0.0)) return 0;  // negative and NaN
    if (y >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(y);
}

// Below 262144 samples the work stays on the calling thread. A 512 x 512 image has exactly that
// many and already takes the parallel path.
constexpr std::size_t PARALLEL_SAMPLES = 1 << 18;

// Calls f once per index, possibly from several threads at a time, so f may write only what
// belongs to sample i.
template <class F>
void for_samples(std::size_t n, F&& f) {
    const auto run = [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) f(i);
    };
    if (n < PARALLEL_SAMPLES) run(0, n);
    else compute::pool_cpu::parallel_for(n, 4096, run);
}

// offset + x * scale in double, stored as float, for n samples of src into dst.
void f_samples_plain(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, double scale, double offset) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        float v;
        // memcpy reads the float without assuming that the byte pointer is aligned or typed as
        // float.
        std::memcpy(&v, src + 4 * i, 4);
        // The multiply and the add are separate steps: the build forbids contraction.
        const float y = static_cast<float>(offset + static_cast<double>(v) * scale);
        std::memcpy(dst + 4 * i, &y, 4);
    }
}

// The same steps four doubles at a time. Only for scale and offset that are not NaN: a
// NaN sample then is the only NaN operand, so its payload travels as in the scalar steps.
[[gnu::target("avx2")]] void f_samples_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, double scale,
                                            double offset) noexcept {
    const __m256d k = _mm256_set1_pd(scale), c = _mm256_set1_pd(offset);
    std::size_t i = 0;
    // Each round takes eight floats, widens them as two halves of four doubles and narrows both
    // back. Loads and stores are the unaligned kind, as a run may start at any sample.
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(src + 4 * i));
        const __m256d lo = _mm256_add_pd(c, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), k));
        const __m256d hi = _mm256_add_pd(c, _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), k));
        _mm256_storeu_ps(reinterpret_cast<float*>(dst + 4 * i),
                         _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo)));
    }
    // The plain loop finishes the remainder: with n = 19, two rounds cover 16 samples and this
    // call does the last 3.
    f_samples_plain(src + 4 * i, dst + 4 * i, n - i, scale, offset);
}

// The "F" transform of a whole image into a fresh output the pool faulted in, in one pass.
DynamicImage f_transform(const raster::buffer::Rgba8Buffer& in, double scale, double offset) {
    const auto src = in.samples();
    // The bytes start uninitialised, so the runs below must cover the whole buffer; they do
    // because its size is a multiple of 4.
    std::vector<std::uint8_t> out = compute::pool_cpu::huge_uninitialized_bytes_prefaulted(src.size());
    // The CPU test has to pass before f_samples_avx2 is called, since its AVX2 instructions fault
    // on a processor without them. A NaN scale or offset takes the plain loop for the operand rule
    // stated there.
    const bool wide = compute::cpu_features::has_avx2_fma() && !std::isnan(scale) && !std::isnan(offset);
    const std::size_t n = src.size() / 4;
    const auto run = [&](std::size_t a, std::size_t b) {
        if (wide) f_samples_avx2(src.data() + 4 * a, out.data() + 4 * a, b - a, scale, offset);
        else f_samples_plain(src.data() + 4 * a, out.data() + 4 * a, b - a, scale, offset);
    };
    if (n < PARALLEL_SAMPLES) run(0, n);
    else compute::pool_cpu::parallel_for(n, 4096, run);
    // The unchecked dereference relies on eval_point_transform having verified that the input
    // holds exactly width * height * 4 bytes.
    return DynamicImage(std::move(*raster::buffer::Rgba8Buffer::from_raw(in.width(), in.height(), std::move(out))));
}

}  // namespace

// The record owns its bytes through the shared pointer, so the caller's span may end after the
// return, as the local table in eval_replicated does.
image::Image eval(const image::Image& image, std::span<const std::uint8_t> table) {
    return image.push_op(pipeline::PipelineOp::Eval{
        std::make_shared<const std::vector<std::uint8_t>>(table.begin(), table.end())});
}

Result<image::Image> eval_replicated(const image::Image& image, std::span<const std::uint8_t> table,
                                     std::size_t bands) {
    if (bands < 1 || bands > 4) return std::unexpected(error::value_error("invalid band count"));
    if (table.size() == bands * 256) return eval(image, table);
    if (table.size() == 256) {
        std::vector<std::uint8_t> full;
        full.reserve(bands * 256);
        // Entries for band b start at b * 256, so three bands give 768 bytes holding the same
        // block three times. A single band never gets here: its 256 entries already matched the
        // test above.
        for (std::size_t b = 0; b < bands; ++b) full.insert(full.end(), table.begin(), table.end());
        return eval(image, full);
    }
    return std::unexpected(error::value_error("wrong number of lut entries: expected 256 or " +
                                              std::to_string(bands * 256) + " got " + std::to_string(table.size())));
}

Result<image::Image> eval_replicated_for_image(const image::Image& image, std::span<const std::uint8_t> table) {
    const auto bands = ZV_TRY(image.getbands());
    return eval_replicated(image, table, bands.size());
}

Result<image::Image> eval_point_transform(const image::Image& image, double scale, double offset) {
    const std::string mode = ZV_TRY(image.mode());
    if (!is_transform_mode(mode)) {
        return std::unexpected(error::value_error("point operation not supported for this mode"));
    }
    const auto shared = ZV_TRY(image.materialized_shared());
    // Shortcut that reads the shared pixels directly and saves the copy made below. Widening the
    // width to size_t first keeps the product from wrapping in 32 bits, as 40000 x 40000 x 4
    // would.
    if (mode == "F" && shared->variant() == DynamicVariant::ImageRgba8 &&
        shared->as_bytes().size() == std::size_t{shared->width()} * shared->height() * 4) {
        return image::Image::from_dynamic(
            f_transform(*shared->as<raster::buffer::Rgba8Buffer>(), scale, offset), mode);
    }
    // The loops below write in place, so they work on this copy and not on the shared pixels.
    DynamicImage pixels = *shared;
    if (mode == "I" || mode == "F") {
        // "I" and "F" both keep one sample in the four bytes of an RGBA pixel. Other storage is
        // refused, because reading it in groups of four bytes would mix samples.
        if (pixels.variant() != DynamicVariant::ImageRgba8) {
            return std::unexpected(error::internal_error(mode + " image has no four-byte scalar storage"));
        }
        auto* buf = pixels.as_mut<raster::buffer::Rgba8Buffer>();
        std::uint8_t* bytes = buf->inner_pixels_mut().data();
        const std::size_t n = buf->inner_pixels_mut().size() / 4;
        const bool is_int = mode == "I";
        for_samples(n, [&](std::size_t i) {
            std::uint32_t bits;
            std::memcpy(&bits, bytes + 4 * i, 4);
            // The multiply and the add are separate steps: the build forbids contraction.
            if (is_int) {
                // A double holds each 32-bit integer exactly, so precision is not lost before the
                // arithmetic. With scale 0.5 and offset 10, sample 7 gives 13.5 and is stored as
                // 13.
                const double x = static_cast<double>(std::bit_cast<std::int32_t>(bits));
                bits = std::bit_cast<std::uint32_t>(to_i32(offset + x * scale));
            } else {
                const double x = static_cast<double>(std::bit_cast<float>(bits));
                bits = std::bit_cast<std::uint32_t>(static_cast<float>(offset + x * scale));
            }
            std::memcpy(bytes + 4 * i, &bits, 4);
        });
    } else {
        if (pixels.variant() != DynamicVariant::ImageLuma16) {
            return std::unexpected(error::internal_error("I;16 image has no 16-bit scalar storage"));
        }
        auto samples = pixels.as_mut<raster::buffer::Luma16Buffer>()->inner_pixels_mut();
        for_samples(samples.size(), [&](std::size_t i) {
            // With scale 2 and offset 0, sample 40000 gives 80000 and is stored as 65535.
            samples[i] = to_u16(offset + static_cast<double>(samples[i]) * scale);
        });
    }
    // The mode is passed on because storage alone does not tell "I" from "F", or one "I;16" name
    // from another.
    return image::Image::from_dynamic(std::move(pixels), mode);
}

}  // namespace zarvel::ops::module_fns
