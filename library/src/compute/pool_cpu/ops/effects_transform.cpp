// The transform kernel: dispatch by storage, mode, method and filter; the
// premultiplication around filtered sampling of alpha layouts; the affine paths
// (the 16.16 fixed-point nearest plan shared with rotation, the floating-point
// nearest and filtered paths, the "F" path); the 16-bit route; the executor.

#include <string>

#include "checked_dims.hpp"
#include "compute/pool_cpu/ops/effects.hpp"
#include "compute/pool_cpu/ops/internal.hpp"
#include "compute/pool_cpu/ops/effects_transform_internal.hpp"
#include "compute/pool_cpu/ops/geometry_internal.hpp"
#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "ops/vek_resize.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_cpu::ops {

namespace effects {

using namespace detail;
using raster::dynamic::DynamicVariant;

// --- The nearest plan ---

NearestFixedPlan affine_nearest_fixed_steps(const std::array<double, 6>& m) noexcept {
    // Rounds to the nearest 1/65536, halves upwards: 0.5 becomes 32768. The fused step rounds
    // once, and the cast saturates for values beyond 64 bits.
    const auto fix = [](double v) { return pr::saturate_cast<std::int64_t>(std::floor(std::fma(65536.0, v, 0.5))); };
    const auto [a, b, c, d, e, f] = m;
    // The third and sixth entries are the source position of the centre of output pixel (0, 0),
    // hence the halves of a, b, d and e. For the identity, a is 65536 and x0 is 32768, so column 3
    // lands on 229376, which shifted right by 16 is 3.
    return {fix(a), fix(b), fix(b * 0.5 + (a * 0.5 + c)), fix(d), fix(e), fix(e * 0.5 + (d * 0.5 + f))};
}

// Decides whether the fixed-point plan may serve this map; width and height are those of the
// output. On nullopt the caller goes on to the floating-point path.
std::optional<NearestFixedPlan> affine_nearest_fixed(const std::array<double, 6>& m, std::uint32_t width,
                                                     std::uint32_t height) {
    const auto [a, b, c, d, e, f] = m;
    // Without cross terms the map is a plain scale and shift, which is left to the floating-point
    // path.
    if (b == 0.0 && d == 0.0) return std::nullopt;
    const double W = width, H = height;
    const double corners[4][2] = {{0.0, 0.0}, {W, 0.0}, {0.0, H}, {W, H}};
    // An affine map takes its extreme values over a rectangle at the corners, so testing these
    // four bounds each pixel in between.
    for (const auto& [X, Y] : corners) {
        const double x = c + std::fma(a, X, b * Y);
        const double y = f + std::fma(d, X, e * Y);
        // Written as a negated less-than so that a NaN coordinate is refused as well.
        if (!(std::fabs(x) < 32768.0) || !(std::fabs(y) < 32768.0)) return std::nullopt;
    }
    return affine_nearest_fixed_steps(m);
}

namespace {

// Coordinates step in wrapping 64-bit arithmetic, so that plans of any size
// (rotation does not range-check its plan) cannot overflow.
template <std::size_t P>
void nearest_fixed_rows_n(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* dst,
                          std::uint32_t dst_width, const NearestFixedPlan& plan, const std::uint8_t* fill,
                          std::size_t y0, std::size_t y1, std::size_t x0, std::size_t x1) {
    const auto a = static_cast<std::uint64_t>(plan.a), b = static_cast<std::uint64_t>(plan.b);
    const auto d = static_cast<std::uint64_t>(plan.d), e = static_cast<std::uint64_t>(plan.e);
    for (std::size_t y = y0; y < y1; ++y) {
        // The start is computed from y and x0 alone, not carried over from a neighbouring tile, so
        // the output does not depend on how the area is cut into tiles or shared among threads.
        std::uint64_t xx = static_cast<std::uint64_t>(plan.x0) + y * b + x0 * a;
        std::uint64_t yy = static_cast<std::uint64_t>(plan.y0) + y * e + x0 * d;
        std::uint8_t* out = dst + (y * dst_width + x0) * P;
        for (std::size_t x = x0; x < x1; ++x, out += P, xx += a, yy += d) {
            // Back to signed, so that positions left of or above the source show up as negative.
            const auto sx = static_cast<std::int64_t>(xx), sy = static_cast<std::int64_t>(yy);
            // The shift drops the 16 fraction bits. With w = 4, 262143 reads column 3, while
            // 262144 gives 4 and takes the fill.
            if (sx < 0 || sy < 0 || (sx >> 16) >= w || (sy >> 16) >= h) std::memcpy(out, fill, P);
            else std::memcpy(out, src + (static_cast<std::size_t>(sy >> 16) * w + static_cast<std::size_t>(sx >> 16)) * P, P);
        }
    }
}

}  // namespace

// Draws the rectangle [x0, x1) by [y0, y1) of the output. dst is the start of the whole output,
// not of the rectangle, and fill must hold at least bpp bytes. Sizes other than 1 to 3 are handled
// as 4.
void affine_nearest_fixed_rows(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::size_t bpp,
                               std::uint8_t* dst, std::uint32_t dst_width, const NearestFixedPlan& plan,
                               const std::uint8_t* fill, std::size_t y0, std::size_t y1, std::size_t x0,
                               std::size_t x1) {
    switch (bpp) {
        case 1: nearest_fixed_rows_n<1>(src, w, h, dst, dst_width, plan, fill, y0, y1, x0, x1); break;
        case 2: nearest_fixed_rows_n<2>(src, w, h, dst, dst_width, plan, fill, y0, y1, x0, x1); break;
        case 3: nearest_fixed_rows_n<3>(src, w, h, dst, dst_width, plan, fill, y0, y1, x0, x1); break;
        default: nearest_fixed_rows_n<4>(src, w, h, dst, dst_width, plan, fill, y0, y1, x0, x1); break;
    }
}

// --- Samplers for other back ends ---

std::int32_t sample_transform_i32(std::span<const std::uint8_t> samples, std::uint32_t w, std::uint32_t h,
                                  std::uint8_t filter, double x, double y) noexcept {
    // Samples take four bytes each. An empty source or a span too short for w * h samples yields
    // 0, so nothing is read past its end.
    if (w == 0 || h == 0 || samples.size() / 4 < std::uint64_t{w} * h) return 0;
    const Src<std::uint8_t> s{samples.data(), w, h};
    // Filter 2 selects the bicubic sampler; any other value, 0 included, gets the bilinear one.
    return filter == 2 ? sample_i32<2>(s, x, y) : sample_i32<1>(s, x, y);
}

// The float twin of sample_transform_i32, with the same length test and the same choice of filter.
float sample_transform_f32(std::span<const std::uint8_t> samples, std::uint32_t w, std::uint32_t h,
                           std::uint8_t filter, double x, double y) noexcept {
    if (w == 0 || h == 0 || samples.size() / 4 < std::uint64_t{w} * h) return 0.0f;
    const Src<std::uint8_t> s{samples.data(), w, h};
    return filter == 2 ? sample_f32<2>(s, x, y) : sample_f32<1>(s, x, y);
}

// Tells whether colours must be weighted by alpha before they are blended. This needs real
// filtering and a storage with an alpha channel.
bool premultiplies_around_sampling(DynamicVariant storage, std::uint8_t filter,
                                   std::optional<std::string_view> mode) noexcept {
    if (filter != 1 && filter != 2) return false;
    if (storage != DynamicVariant::ImageLumaA8 && storage != DynamicVariant::ImageRgba8) return false;
    // These labels share the two storages but have no plain alpha to weight by: "I" and "F" keep
    // one 32-bit sample in the four bytes, "La" and "RGBa" are already premultiplied, "RGBX" and
    // "CMYK" have no alpha, and the "PA" index must not be scaled.
    return !geometry::detail::mode_in(mode, {"I", "F", "PA", "La", "RGBa", "RGBX", "CMYK"});
}

// Stores 1 or 0 to force the choice and -1 when no value is given. The relaxed store orders no
// other memory, so it must not be used to publish data to other threads.
void force_transform_fma(std::optional<bool> fused) noexcept {
    FORCED_FMA.store(fused ? (*fused ? 1 : 0) : -1, std::memory_order_relaxed);
}

namespace {

using geometry::detail::guard_alloc;
using geometry::detail::mode_in;
using geometry::detail::mode_is;

// Width in columns of a tile on the planned affine path, also handed to parallel_for with the row
// count. Narrow tiles keep a rotated walk through the source from straying over many rows at a
// time.
constexpr std::size_t TILE = 64;

// Calls f.template operator()<N>() with the byte pixel size of the storage (1 to 4).
template <class F>
decltype(auto) with_pixel_size(std::size_t n, F&& f) {
    // Turns the run-time size into a template argument, so the pixel loops are compiled for a
    // fixed size. Any value other than 1 to 3 is taken as 4.
    switch (n) {
        case 1: return f.template operator()<1>();
        case 2: return f.template operator()<2>();
        case 3: return f.template operator()<3>();
        default: return f.template operator()<4>();
    }
}

// Calls f.template operator()<Sampler>() with the nearest, bilinear or bicubic sampler.
template <class T, std::size_t N, class F>
decltype(auto) with_sampler(std::uint8_t filter, F&& f) {
    // Each branch instantiates f for another sampler type, so all of them must return the same
    // type. Values above 2 would fall to bicubic; op_transform refuses them beforehand.
    switch (filter) {
        case 0: return f.template operator()<NearestCopy<T, N>>();
        case 1: return f.template operator()<ChannelSampler<T, N, 1>>();
        default: return f.template operator()<ChannelSampler<T, N, 2>>();
    }
}

// Copies the first n values and leaves the rest zero. There is no length check here: the caller
// must have made sure that data holds n values.
Coeffs coeffs_of(std::span<const double> data, std::size_t n) {
    Coeffs c{};
    for (std::size_t i = 0; i < n; ++i) c.c[i] = data[i];
    return c;
}

// The perspective form of an affine map: g = h = 0 makes the denominator exactly 1.
Coeffs affine_as_perspective(std::span<const double> data) { return coeffs_of(data, 6); }

// The guard is passed on inverted, because the last argument of the callee says that an empty
// image is allowed.
Result<DynamicImage> bytes_to_image(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> out, std::size_t n,
                                    bool size_guard) {
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out), n, !size_guard);
}

// A whole output through ProjectJob: filled with `fill`, then sampled.
template <class Sampler, MapKind KIND, bool BYTES>
std::vector<typename Sampler::Elem> project(const Src<typename Sampler::Elem>& src, std::uint32_t w,
                                            std::uint32_t h, const Coeffs& m,
                                            const std::array<typename Sampler::Elem, Sampler::CH>& fill) {
    using E = typename Sampler::Elem;
    // The job below is given no fill value, so pixels that map outside the source must hold it
    // already.
    std::vector<E> out = filled<E, Sampler::CH>(std::size_t{w} * h, fill);
    record_pipeline_allocation(out.size() * sizeof(E));
    const ProjectJob<Sampler, KIND, BYTES> job{src, out.data(), w, m};
    run_rows(job, h, std::uint64_t{w} * h);
    return out;
}

// Mesh records in order over an output filled with `fill`; each record's box is
// clamped to the output and sampled relative to the clamped corner.
template <class Sampler>
struct MeshJob {
    using E = typename Sampler::Elem;
    static constexpr std::size_t CH = Sampler::CH;
    Src<E> src;
    E* out;
    std::uint32_t width;
    Coeffs q;
    // The clamped box in output pixels: columns xs to xe, end excluded, and the first row ys. The
    // row numbers given to rows() count from ys.
    std::int64_t xs, xe, ys;
    // When set, pixels that map outside the source are zeroed. Otherwise they keep what is there,
    // either the fill or the work of an earlier record.
    bool clear;

    // Each output row belongs to one value of r, so separate row ranges write to separate memory
    // and can run at the same time.
    [[gnu::always_inline]] void rows(std::size_t b, std::size_t e) const {
        const double sw = src.w, sh = src.h;
        for (std::size_t r = b; r < e; ++r) {
            // Sampling is done at pixel centres, hence the half added here and to the column.
            const double yin = static_cast<double>(r) + 0.5;
            E* dst = out + ((static_cast<std::size_t>(ys) + r) * width + static_cast<std::size_t>(xs)) * CH;
            for (std::int64_t col = xs; col < xe; ++col, dst += CH) {
                const double xin = static_cast<double>(col - xs) + 0.5;
                // The first four coefficients give the source x, the next four the source y.
                const double x = quad_fused(q.c, xin, yin), y = quad_fused(q.c + 4, xin, yin);
                if constexpr (Sampler::NEAREST) {
                    // The sign is tested before the cast, since a value such as -0.3 would
                    // otherwise become 0 and pass for the first column. Infinite and NaN positions
                    // become -1 and count as outside.
                    const std::int64_t ix = x >= 0.0 && std::isfinite(x) ? pr::saturate_cast<std::int64_t>(x) : -1;
                    const std::int64_t iy = y >= 0.0 && std::isfinite(y) ? pr::saturate_cast<std::int64_t>(y) : -1;
                    if (ix >= 0 && iy >= 0 && ix < std::int64_t{src.w} && iy < std::int64_t{src.h}) {
                        Sampler::copy(src, static_cast<std::size_t>(ix), static_cast<std::size_t>(iy), dst);
                        continue;
                    }
                } else if (x >= 0.0 && x < sw && y >= 0.0 && y < sh) {
                    // Reached when x and y lie within the source; a NaN fails those comparisons.
                    // The continue skips the clearing below.
                    Sampler::sample(src, x, y, dst);
                    continue;
                }
                // Zeroes all channels, alpha included.
                if (clear) std::memset(dst, 0, CH * sizeof(E));
            }
        }
    }
};

// A record is 12 numbers: the output box as left, top, right and bottom, then the 8 values of its
// source quadrilateral. Where boxes overlap, the later record draws over the earlier one.
template <class Sampler>
std::vector<typename Sampler::Elem> mesh(const Src<typename Sampler::Elem>& src, std::uint32_t w, std::uint32_t h,
                                         std::span<const double> data, bool clear,
                                         const std::array<typename Sampler::Elem, Sampler::CH>& fill) {
    using E = typename Sampler::Elem;
    std::vector<E> out = filled<E, Sampler::CH>(std::size_t{w} * h, fill);
    record_pipeline_allocation(out.size() * sizeof(E));
    const auto trunc = [](double v) { return pr::saturate_cast<std::int64_t>(v); };
    // The box edges may be saturated, so their difference can overflow. A right edge at the 64-bit
    // maximum less a left edge of -1 gives the maximum instead of wrapping to a negative size.
    const auto sat_sub = [](std::int64_t a, std::int64_t b) {
        std::int64_t r;
        return __builtin_sub_overflow(a, b, &r) ? (a < 0 ? std::numeric_limits<std::int64_t>::min()
                                                         : std::numeric_limits<std::int64_t>::max())
                                                : r;
    };
    // An incomplete record at the end is ignored, and empty data leaves the plain fill.
    for (std::size_t r = 0; r + 12 <= data.size(); r += 12) {
        const std::int64_t bx0 = trunc(data[r]), by0 = trunc(data[r + 1]);
        const std::int64_t bx1 = trunc(data[r + 2]), by1 = trunc(data[r + 3]);
        // Empty and reversed boxes are skipped, which also keeps the sizes given to quad_coeffs
        // positive.
        if (!(bx0 < bx1 && by0 < by1)) continue;
        const auto clampw = [](std::int64_t v, std::uint32_t n) { return std::min<std::int64_t>(std::max<std::int64_t>(v, 0), n); };
        // On an output 20 wide, a box from 10 to 30 is drawn from column 10 to 20.
        const std::int64_t xs = clampw(bx0, w), xe = clampw(bx1, w), ys = clampw(by0, h), ye = clampw(by1, h);
        if (!(xs < xe && ys < ye)) continue;
        // The scale comes from the box before clamping. A box from -10 to 10 is still 20 wide
        // here, yet its drawing starts at column 0 with xin = 0.5, as if that were the first
        // column of the box.
        const Coeffs q = quad_coeffs(data.subspan(r + 4, 8), static_cast<double>(sat_sub(bx1, bx0)),
                                     static_cast<double>(sat_sub(by1, by0)));
        const MeshJob<Sampler> job{src, out.data(), w, q, xs, xe, ys, clear};
        run_rows(job, static_cast<std::size_t>(ye - ys), static_cast<std::uint64_t>(xe - xs) * static_cast<std::uint64_t>(ye - ys));
    }
    return out;
}

// The byte paths of the perspective, quadrilateral and mesh methods and of the
// filtered and unplanned affine method, over T samples of N channels.
template <class T, std::size_t N>
std::vector<T> byte_paths(const Src<T>& src, std::uint32_t w, std::uint32_t h, std::uint8_t method,
                          std::span<const double> data, std::uint8_t filter, std::uint32_t fill, bool clear) {
    // The packed fill is unpacked once for this sample type and channel count, then shared by the
    // method chosen below.
    const auto fpx = fill_pixel<T, N>(fill);
    // Sampler and method are both settled here, outside the pixel loops. Callers must have checked
    // the length of data: 6 values for method 0 and 8 for methods 1 and 2; the mesh copes with any
    // length.
    return with_sampler<T, N>(filter, [&]<class S>() -> std::vector<T> {
        switch (method) {
            case 0: return project<S, MapKind::Affine, true>(src, w, h, coeffs_of(data, 6), fpx);
            case 1: return project<S, MapKind::Perspective, true>(src, w, h, coeffs_of(data, 8), fpx);
            case 2: return project<S, MapKind::QuadUnfused, true>(src, w, h, quad_coeffs(data, w, h), fpx);
            default: return mesh<S>(src, w, h, data, clear, fpx);
        }
    });
}

// The 32-bit drivers of "I" and "F" samples: perspective, quadrilateral, affine
// (for "F" only; "I" takes it as a perspective) and mesh.
template <class S>
Result<DynamicImage> scalar32(const DynamicImage& image, std::uint32_t w, std::uint32_t h, std::uint8_t method,
                              std::span<const double> data, std::uint8_t filter, std::uint32_t fill, bool clear) {
    const std::string what = method == 0 ? "F affine" : method == 3 ? "Scalar32 mesh" : "Scalar32 projective";
    const auto [sw, sh] = image.dimensions();
    // A 32-bit sample is kept as the four bytes of an RGBA pixel, so any other storage would be
    // misread.
    if (image.variant() != DynamicVariant::ImageRgba8) {
        return std::unexpected(error::internal_error(what + " transform requires four-byte storage"));
    }
    const auto bytes = image.as_bytes();
    if (bytes.size() / 4 != std::uint64_t{sw} * sh) {
        return std::unexpected(error::internal_error(what + " source buffer shape mismatch"));
    }
    const Src<std::uint8_t> src{bytes.data(), sw, sh};
    const auto fpx = fill_pixel<std::uint8_t, 4>(fill);
    auto run = [&]<int F>() -> std::vector<std::uint8_t> {
        using Sampler = ScalarSampler<S, F>;
        switch (method) {
            case 0: return project<Sampler, MapKind::Affine, false>(src, w, h, coeffs_of(data, 6), fpx);
            case 1: return project<Sampler, MapKind::Perspective, false>(src, w, h, coeffs_of(data, 8), fpx);
            case 2: {
                // An empty output has no pixel to map, so quad_coeffs is not called with a zero
                // size and the coefficients stay zero.
                const Coeffs q = w != 0 && h != 0 ? quad_coeffs(data, w, h) : Coeffs{};
                return project<Sampler, MapKind::QuadFused, false>(src, w, h, q, fpx);
            }
            default: return mesh<Sampler>(src, w, h, data, clear, fpx);
        }
    };
    // There is no nearest variant here: any filter other than 2 runs as bilinear.
    std::vector<std::uint8_t> out = filter == 2 ? run.template operator()<2>() : run.template operator()<1>();
    return bytes_to_image(w, h, std::move(out), 4, false);
}

// "I;16" images: one numeric 16-bit sample per pixel, interpolated whole. A
// nearest affine map samples as a perspective, never through the fixed-point plan.
Result<DynamicImage> transform_luma16(const DynamicImage& image, std::uint32_t w, std::uint32_t h,
                                      std::uint8_t method, std::span<const double> data, std::uint8_t filter,
                                      std::uint32_t fill, bool clear) {
    const auto* buf = image.as<raster::buffer::Luma16Buffer>();
    const auto [sw, sh] = image.dimensions();
    // Covers both an image of another storage and a buffer with fewer samples than its dimensions
    // claim.
    if (buf == nullptr || buf->samples().size() < std::uint64_t{sw} * sh) {
        return std::unexpected(error::internal_error("I;16 transform source shape"));
    }
    // The size check applies to the mesh alone; its result is not kept, just its error.
    if (method == 3) ZV_TRY(checked_dims::CheckedDims::new_(w, h, 2));
    const Src<std::uint16_t> src{buf->samples().data(), sw, sh};
    std::vector<std::uint16_t> out;
    // Filtered affine maps and the other methods go through byte_paths below, with whole 16-bit
    // samples in place of bytes.
    if (method == 0 && filter == 0) {
        const auto fpx = fill_pixel<std::uint16_t, 1>(fill);
        out = project<NearestCopy<std::uint16_t, 1>, MapKind::Perspective, true>(src, w, h,
                                                                                 affine_as_perspective(data), fpx);
    } else {
        out = byte_paths<std::uint16_t, 1>(src, w, h, method, data, filter, fill, clear);
    }
    auto result = raster::buffer::Luma16Buffer::from_raw(w, h, std::move(out));
    if (!result) return std::unexpected(error::internal_error("I;16 transform output shape"));
    return DynamicImage(std::move(*result));
}

// Nearest affine with a fixed-point plan: the size guard refuses empty outputs.
Result<DynamicImage> affine_nearest_planned(const DynamicImage& image, std::uint32_t w, std::uint32_t h,
                                            const NearestFixedPlan& plan, std::uint32_t fill) {
    const std::size_t n = image.channels();
    // Checks the size and then allocates from the same object, so the buffer always matches w, h
    // and n.
    const auto dims = ZV_TRY(checked_dims::CheckedDims::new_(w, h, static_cast<std::uint8_t>(n)));
    std::vector<std::uint8_t> out = dims.alloc_buffer();
    record_pipeline_allocation(out.size());
    const auto src = image.as_bytes();
    const auto [sw, sh] = image.dimensions();
    std::uint8_t fpx[4];
    // The lowest byte of the fill is channel 0. 0xFF0000C8 unpacks to 200, 0, 0, 255, of which a
    // one-channel image uses just the 200.
    for (std::size_t k = 0; k < 4; ++k) fpx[k] = static_cast<std::uint8_t>(fill >> (8 * k));
    auto rows = [&](std::size_t b, std::size_t e) {
        // Goes across the rows b to e in strips of TILE columns; the last strip is cut off at w.
        for (std::size_t x0 = 0; x0 < w; x0 += TILE)
            affine_nearest_fixed_rows(src.data(), sw, sh, n, out.data(), w, plan, fpx, b, e, x0,
                                      std::min<std::size_t>(w, x0 + TILE));
    };
    // Small outputs are drawn on the calling thread. Larger ones are split by rows, and since each
    // range writes its own rows the workers need no lock.
    if (std::uint64_t{w} * h < PARALLEL_PIXELS) rows(0, h);
    else parallel_for(h, TILE, rows);
    return bytes_to_image(w, h, std::move(out), n, true);
}

// The order of the tests matters. Filtered "I" and "F" leave first, because their four bytes are
// one number and must not be blended byte by byte. Then nearest affine tries the fixed-point plan,
// and the rest is sampled per byte, between premultiplication and its reversal where alpha calls
// for it.
Result<DynamicImage> transform_bytes(const DynamicImage& image, std::uint32_t w, std::uint32_t h,
                                     std::uint8_t method, std::span<const double> data, std::uint8_t filter,
                                     std::uint32_t fill, bool clear, std::optional<std::string_view> mode) {
    const bool filtered = filter == 1 || filter == 2;
    const bool is_f = mode_is(mode, "F");
    if (mode_is(mode, "I") && filtered) {
        if (method == 0) {
            // g = h = 0: the perspective denominator is exactly 1.
            std::array<double, 8> eight{};
            // The last two values stay zero, so the map can go through the perspective path as
            // method 1.
            std::copy_n(data.begin(), 6, eight.begin());
            return scalar32<std::int32_t>(image, w, h, 1, eight, filter, fill, clear);
        }
        return scalar32<std::int32_t>(image, w, h, method, data, filter, fill, clear);
    }
    if (is_f && filtered) return scalar32<float>(image, w, h, method, data, filter, fill, clear);
    if (method == 3) ZV_TRY(checked_dims::CheckedDims::new_(w, h, image.channels()));
    // Filtering "1" would leave greys under a bilevel label: its pixels are sampled as they
    // stand, whichever road kept the filter (an opened file does).
    const bool nearest = filter == 0 || mode_is(mode, "1") || (method == 0 && mode_in(mode, {"P", "I"}));
    // From here on the filter in force is sampling, not filter. For an affine map of "P" it is
    // nearest, since a blend of two palette indexes would be an unrelated index.
    const std::uint8_t sampling = nearest ? 0 : filter;
    if (method == 0 && nearest) {
        // If no plan is returned, the map goes on to byte_paths and is sampled as nearest in
        // floating point.
        if (auto plan = affine_nearest_fixed({data[0], data[1], data[2], data[3], data[4], data[5]}, w, h)) {
            return affine_nearest_planned(image, w, h, *plan, fill);
        }
    }
    // Asked with the filter in force, so pixels that are merely copied are not premultiplied.
    const bool premultiplied = premultiplies_around_sampling(image.variant(), sampling, mode);
    DynamicImage premul;
    const DynamicImage* source = &image;
    if (premultiplied) {
        // Without this, the hidden colour of transparent pixels would bleed into the edges.
        // Halfway between an opaque 200 and a transparent 0, the weighted colour is 100 at half
        // alpha, which divides back to about 200; unweighted it would stay 100. premul is declared
        // outside the block because source points to it until sampling is done.
        premul = zarvel::ops::vek_resize::premultiply_alpha(image);
        source = &premul;
    }
    const auto [sw, sh] = source->dimensions();
    const auto bytes = source->as_bytes();
    const std::size_t n = source->channels();
    // The samplers get a bare pointer with the dimensions, so the length has to be verified before
    // they run.
    if (bytes.size() < std::uint64_t{sw} * sh * n) {
        return std::unexpected(error::internal_error("transform source buffer shape mismatch"));
    }
    std::vector<std::uint8_t> out = with_pixel_size(n, [&]<std::size_t N>() {
        const Src<std::uint8_t> src{bytes.data(), sw, sh};
        return byte_paths<std::uint8_t, N>(src, w, h, method, data, sampling, fill, clear);
    });
    // Only the mesh asks for the size guard; for the other methods an empty output is allowed.
    DynamicImage result = ZV_TRY(bytes_to_image(w, h, std::move(out), n, method == 3));
    // Runs over the whole output, fill pixels included, and must come after sampling, while the
    // colours are still weighted by alpha.
    if (premultiplied) zarvel::ops::vek_resize::unpremultiply_alpha_in_place(result);
    return zarvel::image::preserve_mode(image.variant(), std::move(result));
}

}  // namespace

template <class Sample>
Result<DynamicImage> transform_projective_scalar32(const DynamicImage& image, std::uint32_t width,
                                                   std::uint32_t height, std::span<const double> data,
                                                   std::uint8_t filter, std::optional<std::uint32_t> fill, bool quad) {
    // Both projective forms read 8 values without a further check, so a shorter span is refused
    // here.
    if (data.size() < 8) return std::unexpected(error::internal_error("projective transform needs 8 values"));
    return guard_alloc([&] {
        // An absent fill means zero bytes. The last argument matters to the mesh alone, so false
        // has no effect here.
        return scalar32<Sample>(image, width, height, quad ? 2 : 1, data, filter, fill.value_or(0), false);
    });
}
// The template is defined in this source file, so other translation units can link just the two
// sample types instantiated here.
template Result<DynamicImage> transform_projective_scalar32<std::int32_t>(const DynamicImage&, std::uint32_t,
                                                                          std::uint32_t, std::span<const double>,
                                                                          std::uint8_t, std::optional<std::uint32_t>,
                                                                          bool);
template Result<DynamicImage> transform_projective_scalar32<float>(const DynamicImage&, std::uint32_t, std::uint32_t,
                                                                   std::span<const double>, std::uint8_t,
                                                                   std::optional<std::uint32_t>, bool);

// Projective transform of byte images with the channels sampled as stored: no mode is taken into
// account and no premultiplication is done, so a caller that needs either must see to it.
Result<DynamicImage> transform_projective_generic(const DynamicImage& image, std::uint32_t width,
                                                  std::uint32_t height, std::span<const double> data,
                                                  std::uint8_t filter, std::optional<std::uint32_t> fill, bool quad) {
    if (data.size() < 8) return std::unexpected(error::internal_error("projective transform needs 8 values"));
    if (!raster::dynamic::is_byte_layout(image.variant())) return std::unexpected(error::value_error("image has wrong mode"));
    return guard_alloc([&]() -> Result<DynamicImage> {
        const auto [sw, sh] = image.dimensions();
        const std::size_t n = image.channels();
        const auto bytes = image.as_bytes();
        std::vector<std::uint8_t> out = with_pixel_size(n, [&]<std::size_t N>() {
            const Src<std::uint8_t> src{bytes.data(), sw, sh};
            return byte_paths<std::uint8_t, N>(src, width, height, quad ? 2 : 1, data, filter, fill.value_or(0),
                                               false);
        });
        return bytes_to_image(width, height, std::move(out), n, false);
    });
}

// Mesh over float samples. The data length is not checked, because incomplete records are ignored
// and no records at all give an image of plain fill.
Result<DynamicImage> transform_mesh_scalar32(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                                             std::span<const double> data, std::optional<std::uint32_t> fill,
                                             bool clear_outside, std::uint8_t filter) {
    return guard_alloc([&] {
        return scalar32<float>(image, width, height, 3, data, filter, fill.value_or(0), clear_outside);
    });
}

// Validates what the kernels take for granted, namely the method, the filter, the data length, the
// pixel count and the storage, and then picks the 16-bit or the byte route.
Result<DynamicImage> op_transform(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                                  std::uint8_t method, std::span<const double> data, std::uint8_t filter,
                                  std::optional<std::uint32_t> fill, bool clear_outside,
                                  std::optional<std::string_view> mode) {
    if (method > 3) return std::unexpected(error::internal_error("unknown transform method " + std::to_string(method)));
    if (filter > 2) return std::unexpected(error::internal_error("unknown transform filter " + std::to_string(filter)));
    // The mesh needs no minimum, as its records are counted while they are drawn.
    const std::size_t need = method == 0 ? 6 : method < 3 ? 8 : 0;
    if (data.size() < need) {
        return std::unexpected(error::internal_error("transform data holds " + std::to_string(data.size()) +
                                                     " values, the method needs " + std::to_string(need)));
    }
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // Tested before an output buffer is allocated, so an oversized request fails with an error and
    // takes no memory for pixels.
    if (pixels > checked_dims::MAX_PIXELS) return std::unexpected(checked_dims::max_pixels_error(pixels));
    const std::uint32_t f = fill.value_or(0);
    const bool luma16 = image.variant() == DynamicVariant::ImageLuma16;
    // Wider samples read as bytes would mean nothing.
    if (!luma16 && !raster::dynamic::is_byte_layout(image.variant())) {
        return std::unexpected(error::value_error("image has wrong mode"));
    }
    // When this yields an image it is the final result and no kernel runs. It comes after the
    // checks above, so bad arguments are reported for such images too.
    if (auto empty = image.empty_result(width, height)) return std::move(*empty);
    return guard_alloc([&]() -> Result<DynamicImage> {
        // The mode is not passed on, since 16-bit storage is treated in one way.
        if (luma16) return transform_luma16(image, width, height, method, data, filter, f, clear_outside);
        return transform_bytes(image, width, height, method, data, filter, f, clear_outside, mode);
    });
}

}  // namespace effects

Result<raster::dynamic::DynamicImage> cpu_execute_transform(const raster::dynamic::DynamicImage& image,
                                                            const pipeline::PipelineOp& op,
                                                            std::optional<std::string_view> mode) {
    const auto* t = ZV_TRY(expect_record<pipeline::PipelineOp::Transform>(op, "Transform"));
    // A palette fill is the index itself on the index plane.
    const std::optional<std::uint32_t> fill =
        t->fill_index ? std::optional<std::uint32_t>(0xFF000000u | *t->fill_index) : t->fill;
    // The span points into the operation's own data, so nothing is copied. Absent data becomes an
    // empty span, which op_transform refuses for the methods that need values.
    const std::span<const double> data = t->data ? std::span<const double>(*t->data) : std::span<const double>();
    // With index 7 the fill is 0xFF000007, whose lowest byte puts 7 on a one-byte plane.
    // fillcolor_absent becomes clear_outside, so without a fill colour the mesh zeroes pixels that
    // map outside the source.
    return effects::op_transform(image, t->width, t->height, t->method, data, t->filter, fill, t->fillcolor_absent,
                                 mode);
}

}  // namespace zarvel::compute::pool_cpu::ops
