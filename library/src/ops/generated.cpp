// Images made from parameters: the 256 x 256 linear and radial gradients and the Mandelbrot set,
// computed at once into one buffer.

#include "ops/generated.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "checked_dims.hpp"
#include "compute/mod.hpp"
#include "compute/pool_cpu/parallel.hpp"
#include "compute/pool_simd/ops/kernels.hpp"
#include "compute/telemetry.hpp"
#include "once_cell.hpp"

namespace zarvel::ops::module_fns {

namespace {

bool is_gradient_mode(std::string_view m) { return m == "1" || m == "F" || m == "I" || m == "L" || m == "P"; }

// The values laid out for `mode`: "L"/"P" one byte, "1" one bit (MSB first, set
// when `bit(v)`), "I" and "F" four little-endian bytes.
template <class Value, class Bit>
std::vector<std::uint8_t> gradient_buffer(std::string_view mode, Value value, Bit bit) {
    std::vector<std::uint8_t> out;
    if (mode == "1") {
        // A row of 256 one-bit pixels fills 32 bytes. Pixel x sits in byte x / 8 under the mask
        // 0x80 >> (x % 8): x = 10 sets 0x20 in byte 1 of its row. The buffer starts at zero, so
        // pixels whose `bit` is false need no write.
        out.assign(256 * 32, 0);
        for (std::uint32_t y = 0; y < 256; ++y)
            for (std::uint32_t x = 0; x < 256; ++x)
                if (bit(value(x, y))) out[y * 32 + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        return out;
    }
    if (mode == "I" || mode == "F") {
        out.resize(256 * 256 * 4);
        for (std::uint32_t y = 0; y < 256; ++y)
            for (std::uint32_t x = 0; x < 256; ++x) {
                const std::uint32_t v = value(x, y);
                // "I" stores the integer itself and "F" the bit pattern of the same number as a
                // float. The shifts below fix the byte order whatever the host's: 255 is written
                // FF 00 00 00 for "I" and 00 00 7F 43 for "F".
                const std::uint32_t bits = mode == "I" ? v : std::bit_cast<std::uint32_t>(static_cast<float>(v));
                for (int b = 0; b < 4; ++b) out[(y * 256 + x) * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
            }
        return out;
    }
    // The cast keeps just the low eight bits, so `value` has to stay within 0 to 255. Both callers
    // do: a row number is below 256 and radial_value stops at 255.
    out.resize(256 * 256);
    for (std::uint32_t y = 0; y < 256; ++y)
        for (std::uint32_t x = 0; x < 256; ++x) out[y * 256 + x] = static_cast<std::uint8_t>(value(x, y));
    return out;
}

// The active set as the generators read it: whether SIMD, or any back end but the CPU, is in it.
struct ActiveSet {
    bool simd = false, other = false;
    // Nanoseconds spent on reading the set, 0 while telemetry is off. offer_simd reports it as the
    // route time.
    std::uint64_t read_ns = 0;
};
Result<ActiveSet> read_active_set() {
    const bool timed = compute::pipeline_telemetry_enabled();
    const std::uint64_t t0 = timed ? compute::monotonic_ns() : 0;
    const auto set = ZV_TRY(compute::active_backends());
    ActiveSet a;
    for (const compute::Backend b : set) {
        a.simd = a.simd || b == compute::Backend::Simd;
        a.other = a.other || b != compute::Backend::Cpu;
    }
    if (timed) a.read_ns = compute::monotonic_ns() - t0;
    return a;
}

// The SIMD generator's image when SIMD is active; none when it is not or when it declines
// (a NotImplementedError beginning "SIMD "). With telemetry on the attempt is one operation
// record under `name` and one pipeline record; `resource` adds the radial gradient's buffer.
template <class Generate>
Result<std::optional<image::Image>> offer_simd(const ActiveSet& set, std::string_view name, std::string_view mode,
                                               Generate generate, bool resource = false) {
    // Leaves before telemetry is touched, so an inactive SIMD back end adds no record.
    if (!set.simd) return std::optional<image::Image>{};
    const bool timed = compute::pipeline_telemetry_enabled();
    std::uint64_t t0 = 0;
    if (timed) {
        compute::reset_pipeline_operation_telemetry();
        compute::begin_pipeline_operation_telemetry(name);
        t0 = compute::monotonic_ns();
    }
    // The result is held rather than unwrapped with ZV_TRY, because the operation record opened
    // above has to be finished on failure too.
    Result<raster::dynamic::DynamicImage> r = generate();
    if (timed) {
        const std::uint64_t spent = compute::monotonic_ns() - t0;
        if (!r) compute::record_pipeline_operation_path("unsupported");
        compute::finish_pipeline_operation_telemetry();
        compute::PipelineTelemetry p;
        p.actual_backend = r ? compute::Backend::Simd : compute::Backend::Cpu;
        p.operation_count = 1;
        p.route_ns = set.read_ns;
        p.backend_ns = spent;
        if (r && resource) {
            const std::uint64_t b = r->as_bytes().size();
            const compute::PipelineResourceCounters alloc = compute::take_pipeline_resource_counters();
            compute::PipelineResourceTelemetry res;
            res.host_buffer_count = b != 0 ? 1 : 0;
            res.host_buffer_bytes = res.peak_live_host_bytes = b;
            res.allocation_count = alloc.allocations;
            res.allocation_bytes = alloc.allocated_bytes;
            p.resource = res;
        }
        compute::record_pipeline_telemetry(std::move(p));
    }
    if (r) return std::optional<image::Image>(image::Image::from_generated_dynamic(std::move(*r), mode));
    // A declining error becomes an empty optional, which sends the caller on to its CPU code. The
    // kind and the prefix must both match; any other error goes back to the caller.
    if (r.error().kind() == error::VekErrorKind::NotImplementedError && r.error().message().starts_with("SIMD "))
        return std::optional<image::Image>{};
    return std::unexpected(std::move(r).error());
}

// Distance from (128, 128) scaled by the square root of 2 and cut to a whole number. The corner
// (0, 0) gives sqrt(65536) = 256 and is held at 255, (128, 0) gives 181 and the centre 0.
std::uint32_t radial_value(std::uint32_t x, std::uint32_t y) noexcept {
    const double dx = static_cast<double>(x) - 128.0, dy = static_cast<double>(y) - 128.0;
    const auto v = static_cast<std::uint32_t>(std::sqrt(2.0 * (dx * dx + dy * dy)));  // at most 256
    return v > 254 ? 255 : v;
}

}  // namespace

namespace {
constinit once_cell::Lazy<std::vector<std::uint8_t>> g_radial_template;
}  // namespace

// The span points into g_radial_template and owns nothing; radial_gradient copies it into a vector
// for its image.
std::span<const std::uint8_t> radial_gradient_l_template() {
    return g_radial_template.get([] {
        std::vector<std::uint8_t> t(256 * 256);
        for (std::uint32_t y = 0; y < 256; ++y)
            for (std::uint32_t x = 0; x < 256; ++x) t[y * 256 + x] = static_cast<std::uint8_t>(radial_value(x, y));
        return t;
    });
}

Result<image::Image> linear_gradient(std::string_view mode) {
    if (!is_gradient_mode(mode)) return std::unexpected(error::value_error("image has wrong mode"));
    const ActiveSet set = ZV_TRY(read_active_set());
    auto simd = ZV_TRY(offer_simd(set, "LinearGradient", mode, [&] {
        return compute::pool_simd::ops::adapters::simd_linear_gradient_generate(mode);
    }));
    if (simd) return std::move(*simd);
    // The value is the row number, so each row is uniform, from 0 at the top to 255 at the bottom.
    // In mode "1" row 0 alone stays clear.
    auto buf = gradient_buffer(mode, [](std::uint32_t, std::uint32_t y) { return y; },
                               [](std::uint32_t v) { return v != 0; });
    return image::Image::frombytes_with_data(mode, 256, 256, std::move(buf));
}

Result<image::Image> radial_gradient(std::string_view mode) {
    if (!is_gradient_mode(mode)) return std::unexpected(error::value_error("image has wrong mode"));
    // "L" alone is offered to SIMD and served from the shared template; the other four modes are
    // computed afresh below without reading the active set.
    if (mode == "L") {
        const ActiveSet set = ZV_TRY(read_active_set());
        auto simd = ZV_TRY(offer_simd(
            set, "RadialGradient", "L", [] { return compute::pool_simd::ops::adapters::simd_radial_gradient_generate(); },
            true));
        if (simd) return std::move(*simd);
        const auto t = radial_gradient_l_template();
        return image::Image::frombytes_with_data("L", 256, 256, std::vector<std::uint8_t>(t.begin(), t.end()));
    }
    // In mode "1" the pixel (128, 128) alone is clear: its direct neighbours already give sqrt(2),
    // cut to 1.
    auto buf = gradient_buffer(mode, radial_value, [](std::uint32_t v) { return v != 0; });
    return image::Image::frombytes_with_data(mode, 256, 256, std::move(buf));
}

std::uint8_t mandelbrot_pixel(double cr, double ci, std::int32_t q, double eps) noexcept {
    // 255 * k wrapped to 32 bits and divided by q, computed without signed overflow:
    // k <= q + 1 <= 2^31, so the product fits 64 bits before the reduction.
    const auto value = [q](std::int64_t k) {
        // With q = 100, an escape at k = 10 gives 2550 / 100 = 25.
        const auto wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(255 * k)));
        return static_cast<std::uint8_t>(static_cast<std::uint32_t>(wrapped / q));
    };
    // Points well inside the two largest regions of the set return 0 without iterating: the main
    // cardioid, where p * (p + a) is below ci2 / 4, and the disc of radius 1/4 around -1. The eps
    // terms pull both limits inwards, so points near an edge are left to the loop. For c = 0, a =
    // -0.25 and p = 0.0625 make t about -0.0117, which is below A.
    const double a = cr - 0.25;
    const double ci2 = ci * ci;
    const double p = a * a + ci2;
    const double t = p * (p + a);
    const double A = ci2 / 4.0 - eps * (std::fabs(ci2 / 4.0) + std::fabs(t) + 1.0);
    const double b = (cr + 1.0) * (cr + 1.0) + ci2;
    const double B = 1.0 / 16.0 - eps * (std::fabs(b) + 1.0);
    if (t < A || b < B) return 0;
    double zr = cr, zi = ci;
    // k = 1 stands for z = c itself. The limit is compared with the squared magnitude, so the
    // escape radius is 10.
    if (zr * zr + zi * zi > 100.0) return value(1);
    for (std::int64_t k = 1;;) {
        // Not escaping within the limit gives 0. Comparisons with NaN are false, so a NaN
        // coordinate passes the shortcuts and ends here after q steps.
        if (k > q) return 0;
        ++k;
        // Both new parts come from the old zr and zi, so neither may be stored before both are
        // computed.
        const double nzi = ci + zi * (zr + zr);
        const double nzr = cr + (zr * zr - zi * zi);
        zr = nzr;
        zi = nzi;
        if (zr * zr + zi * zi > 100.0) return value(k);
    }
}

Result<image::Image> effect_mandelbrot(std::uint32_t width, std::uint32_t height, const std::array<double, 4>& extent,
                                       std::int32_t quality) {
    if (width == 0 || height == 0) return image::Image::new_(width, height, "L", 0xFF000000u);
    const auto [x0, y0, x1, y1] = extent;
    if (quality < 2 || x1 - x0 < 0 || y1 - y0 < 0) {
        return std::unexpected(error::value_error("unrecognized argument value"));
    }
    const ActiveSet set = ZV_TRY(read_active_set());
    if (width >= 8) {
        auto simd = ZV_TRY(offer_simd(set, "EffectMandelbrot", "L", [&] {
            return compute::pool_simd::ops::adapters::simd_mandelbrot_generate(width, height, extent, quality);
        }));
        if (simd) return std::move(*simd);
    }
    // Widened before multiplying, since the product of two 32-bit sides can exceed 32 bits; the
    // limit is tested before the buffer is allocated.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    compute::EagerTelemetryState telemetry;
    telemetry.enabled = compute::pipeline_telemetry_enabled();
    if (set.other) telemetry.reason = "eager EffectMandelbrot has no active non-CPU implementation";
    if (telemetry.enabled) {
        telemetry.start_ns = compute::monotonic_ns();
        compute::begin_pipeline_operation_telemetry("EffectMandelbrot");
    }
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(pixels), 0);
    compute::record_pipeline_allocation(buf.size());
    // A side of 1 divides by zero: that axis's coordinates are not numbers.
    const double dx = (x1 - x0) / static_cast<double>(width - 1);
    const double dy = (y1 - y0) / static_cast<double>(height - 1);
    // The tolerance grows with the square of the iteration limit: quality 100 gives 101 * 101 /
    // 2^45, about 2.9e-10. Adding 1 after the cast to unsigned keeps the largest quality from
    // overflowing.
    const double q1 = static_cast<double>(static_cast<std::uint32_t>(quality) + 1u);
    const double eps = q1 * q1 * 0x1p-45;
    // Each row is written through its own slice of the buffer, and coordinates come from the index
    // rather than a running sum, so a pixel does not depend on how the rows are split.
    compute::pool_cpu::parallel_for(height, 1, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t y = r0; y < r1; ++y) {
            const double ci = y0 + dy * static_cast<double>(y);
            std::uint8_t* row = buf.data() + y * width;
            for (std::size_t x = 0; x < width; ++x) {
                row[x] = mandelbrot_pixel(x0 + dx * static_cast<double>(x), ci, quality, eps);
            }
        }
    });
    auto image = image::Image::frombytes_with_data("L", width, height, std::move(buf));
    compute::finish_eager_cpu_mandelbrot_telemetry(std::move(telemetry), width, height);
    return image;
}

}  // namespace zarvel::ops::module_fns
