#pragma once
// Separable resampling: filter kernels, per-axis coefficient tables (fixed point
// with 22 fraction bits, and double precision), the two process-wide table
// caches, and the two-pass resampler for every storage layout.

#include <array>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "raster/dynamic.hpp"
#include "raster/traits/primitive.hpp"
#include "result.hpp"

namespace zarvel::ops::vek_resize {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;
using ModeName = std::optional<std::string_view>;

// Resampling filter codes, one byte in every record.
inline constexpr std::uint8_t FILTER_NEAREST = 0;
inline constexpr std::uint8_t FILTER_BILINEAR = 1;
inline constexpr std::uint8_t FILTER_BICUBIC = 2;
inline constexpr std::uint8_t FILTER_LANCZOS = 3;
inline constexpr std::uint8_t FILTER_BOX = 4;
inline constexpr std::uint8_t FILTER_HAMMING = 5;

// The filter the fit family resamples `mode` with: "P" indices and "1" levels are taken
// from the nearest pixel whatever the record asks, since a blend of two means neither.
[[nodiscard]] constexpr std::uint8_t sampling_filter(std::uint8_t filter, ModeName mode) noexcept {
    return mode && (*mode == "P" || *mode == "1") ? FILTER_NEAREST : filter;
}

// One fixed-point weight of 1.0.
inline constexpr std::int64_t COEFF_ONE = std::int64_t{1} << 22;

using Kernel = double (*)(double);

[[nodiscard]] double kernel_box(double x) noexcept;
[[nodiscard]] double kernel_triangle(double x) noexcept;
[[nodiscard]] double kernel_catrom(double x) noexcept;
[[nodiscard]] double kernel_lanczos3(double x) noexcept;
[[nodiscard]] double kernel_hamming(double x) noexcept;

struct FilterSpec {
    double support;
    Kernel kernel;
};
// Support and kernel of a filter code; codes above 5 read as nearest (box).
[[nodiscard]] FilterSpec filter_from_resample(std::uint8_t filter) noexcept;

// Weights of one axis in fixed point: for output pixel i, `count[i]` weights
// starting at `coeffs[offset[i]]` apply to input pixels xmin[i], xmin[i] + 1, ...
// Per output pixel: its first input index, its tap count and where its taps start in one
// contiguous list. Indices fit 32 bits: sides are at most MAX_PIXELS (2^28), and a table holds
// at most 2 x support + 2 taps per output pixel plus 2 x support per input pixel (support <= 3),
// so fewer than 2^32 taps; the builders refuse a larger table as memory (std::bad_alloc).
struct FilterCoeffs {
    std::vector<std::uint32_t> xmin;
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> offset;
    std::vector<std::int64_t> coeffs;
};

struct FilterCoeffsF64 {
    std::vector<std::uint32_t> xmin;
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> offset;
    std::vector<double> taps;

    [[nodiscard]] std::span<const double> weights(std::size_t i) const noexcept {
        return {taps.data() + offset[i], count[i]};
    }
};

// Cached builders: the same key returns the same shared table while it is cached
// (at most 16 entries and 8 MiB per cache, least recently used evicted first).
[[nodiscard]] std::shared_ptr<const FilterCoeffs> precompute_coeffs(std::uint32_t out_size, std::uint32_t in_size,
                                                                    std::uint8_t filter);
[[nodiscard]] std::shared_ptr<const FilterCoeffsF64> precompute_coeffs_f64(std::uint32_t out_size,
                                                                          std::uint32_t in_size, Kernel kernel,
                                                                          double support);
// Hits and misses of both caches on the calling thread while its pipeline
// telemetry is on (saturating); taking them resets them.
struct ResizeCacheStats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};
[[nodiscard]] ResizeCacheStats take_resize_cache_stats() noexcept;

// The uncached table for the input range [box_start, box_end) of the axis (the passes
// build theirs through vek_resize_tiles.hpp).
[[nodiscard]] FilterCoeffs precompute_coeffs_boxed(std::uint32_t out_size, std::uint32_t in_size, Kernel kernel,
                                                   double box_start, double box_end, double support);

// Row kernels of the 8-bit passes. `src` holds one row of in-width pixels of
// `channels` bytes; `dst` one row of out-width pixels. The alpha forms
// premultiply colours by the last channel while reading.
void horizontal_pass_row(std::span<const std::uint8_t> src, std::size_t channels, const FilterCoeffs& coeffs,
                         std::uint32_t out_width, std::span<std::uint8_t> dst);
void horizontal_pass_row_alpha(std::span<const std::uint8_t> src, std::size_t channels, const FilterCoeffs& coeffs,
                               std::uint32_t out_width, std::span<std::uint8_t> dst);

// The 8-bit resampler. Filtered alpha layouts are resampled premultiplied unless
// the mode names the last band as plain ("CMYK", "RGBa", "RGBX", "La", "PA", "F",
// "I"). Wider layouts are resized through their 8-bit conversion (16-bit L through
// vek_resize_luma16). Fails only when the output exceeds MAX_PIXELS.
[[nodiscard]] Result<DynamicImage> vek_resize(const DynamicImage& src, std::uint32_t out_width,
                                              std::uint32_t out_height, std::uint8_t filter, ModeName mode);

// 16-bit greyscale, in double precision, on the stored values: every 16-bit mode stores
// values, so the mode name plays no part (byte order matters only to raw bytes in and out).
// Sums above 65,535 clamp to 65,535, below 0 to 0.
struct ResizeBox {
    double left, upper, right, lower;
};
// A 16-bit sum as stored: rounded half away from zero, clamped to 0..65535.
[[nodiscard]] std::uint16_t luma16_resample_value(double sum) noexcept;
// Whether a 16-bit mode's resampled samples are written high byte first: never,
// since storage holds values whatever the mode's byte order.
[[nodiscard]] constexpr bool luma16_resample_big_endian(ModeName /*mode*/) noexcept { return false; }
// The stored sample's two bytes, high then low when big-endian.
[[nodiscard]] std::array<std::uint8_t, 2> luma16_resample_write(bool big_endian, double sum) noexcept;
[[nodiscard]] Result<DynamicImage> vek_resize_luma16(const DynamicImage& src, std::uint32_t out_width,
                                                     std::uint32_t out_height, std::uint8_t filter, ModeName mode,
                                                     std::optional<ResizeBox> box);

// Resizes the source box onto the output size. Passes over fewer than
// `pixel_threshold` output pixels run on the calling thread. "F" images are
// resampled as floats; "I" images must go to the integer resize instead.
[[nodiscard]] Result<DynamicImage> vek_resize_boxed_with_parallel_pixel_threshold(
    const DynamicImage& src, std::uint32_t out_width, std::uint32_t out_height, std::uint8_t filter, ModeName mode,
    std::uint64_t pixel_threshold, double left, double upper, double right, double lower);

// Resizes the window of `width` x `height` pixels at (left, upper) of an 8-bit image
// exactly as `vek_resize` resizes the image a crop to that window gives, reading the
// window where it lies. Absent, with nothing done, where that resize takes another road
// (wider layouts, nearest, "F", "I" and "1", an unchanged size, an empty side, a window
// reaching outside): the caller crops first.
[[nodiscard]] std::optional<Result<DynamicImage>> vek_resize_window(const DynamicImage& src, std::uint32_t left,
                                                                    std::uint32_t upper, std::uint32_t width,
                                                                    std::uint32_t height, std::uint32_t out_width,
                                                                    std::uint32_t out_height, std::uint8_t filter,
                                                                    ModeName mode);

// Resizes a four-byte image into `dst` (exactly out_width x out_height x 4 bytes),
// all four bytes as plain channels. False, with `dst` untouched, when it declines.
[[nodiscard]] bool vek_resize_rgbx_into_window(const DynamicImage& src, std::uint32_t out_width,
                                               std::uint32_t out_height, std::uint8_t filter,
                                               std::span<std::uint8_t> dst);

// Bytes to the 8-bit layout of `channels` (1 L, 2 LA, 3 RGB, otherwise RGBA); a short
// buffer is replaced by zeros. Fails only above MAX_PIXELS.
[[nodiscard]] Result<DynamicImage> raw_to_dynamic_owned(std::vector<std::uint8_t> bytes, std::uint32_t width,
                                                        std::uint32_t height, std::size_t channels);

// Zeroed room for the samples of a width x height four-byte ("I" or "F") image, advised for
// huge pages; four_byte_image fills it.
[[nodiscard]] std::vector<std::uint8_t> four_byte_room(std::uint32_t width, std::uint32_t height);

// A four-byte image whose samples fill(T*) writes into the buffer the image then keeps (those it
// skips are 0), so the result is never copied. The buffer is written only as T before it is
// handed over as bytes. MAX_PIXELS is the caller's to check before the room is made.
template <class T, class Fill>
[[nodiscard]] Result<DynamicImage> four_byte_image(std::uint32_t width, std::uint32_t height, Fill&& fill) {
    std::vector<std::uint8_t> bytes = four_byte_room(width, height);
    fill(reinterpret_cast<T*>(bytes.data()));
    return raw_to_dynamic_owned(std::move(bytes), width, height, 4);
}

// Premultiplied and straight alpha of LumaA8 and Rgba8 pixels; other layouts are copied.
[[nodiscard]] DynamicImage premultiply_alpha(const DynamicImage& image);
[[nodiscard]] DynamicImage unpremultiply_alpha(const DynamicImage& image);
// The same on an image the caller owns, without a copy.
void unpremultiply_alpha_in_place(DynamicImage& image);
// A colour sample premultiplied by its alpha.
[[nodiscard]] constexpr std::uint8_t premultiplied(std::uint32_t c, std::uint32_t a) noexcept {
    return static_cast<std::uint8_t>((a * c + 127) / 255);
}
// `pixels` pixels of `ch` bytes, alpha last, back to straight alpha in place; a pixel whose
// alpha is 0 keeps its colours.
void unpremultiply_row(std::uint8_t* px, std::size_t pixels, std::size_t ch);

// The horizontal sum of the float resize: taps below the last multiple of 16 add
// rounded products, the rest are fused (the order the output is defined by). `s` is a
// `const float*` or an image's bytes read in place (`ByteWords<float>`).
template <class S>
[[gnu::always_inline]] inline double f_sum_h(std::span<const double> w, S s) {
    double sum = 0.0;
    const std::size_t m = w.size() / 16 * 16;
    std::size_t k = 0;
    for (; k < m; ++k) {
        const double prod = w[k] * static_cast<double>(s[k]);
        sum = sum + prod;
    }
    for (; k < w.size(); ++k) sum = std::fma(w[k], static_cast<double>(s[k]), sum);
    return sum;
}

// Test only: the size up to which the 8-bit AVX2 pass keeps its horizontal
// weights arranged per group (8 MiB); wider tables take the compact layout.
// Returns the previous limit. Not for use while kernels run.
std::size_t set_arranged_weights_limit_for_testing(std::size_t bytes) noexcept;

// Test only: holds both table caches' locks, as a lookup does.
[[nodiscard]] std::pair<std::unique_lock<std::mutex>, std::unique_lock<std::mutex>> lock_coeff_caches_for_testing();

// Test only: outputs per stripe of an axis whose weights (or nearest map) are built a
// stripe at a time (65,536; longer axes are striped; see vek_resize_tiles.hpp). Returns
// the previous value. Not for use while kernels run.
std::uint32_t set_stripe_outputs_for_testing(std::uint32_t outputs) noexcept;

// Test only: output rows per band of the two-pass resizes (0, the default, sizes bands
// from the row width). Returns the previous value. Not for use while kernels run.
std::size_t set_band_rows_for_testing(std::size_t rows) noexcept;

// The order of a double-precision sum over a window: every tap a rounded
// product added in turn (16-bit images), f_sum_h's order, or every tap fused.
enum class SumRule : std::uint8_t { Rounded, FloatH, Fused };

// Four-lane forms of those sums (AVX2 with FMA; `four_lane_sums()` says whether
// they may run). Each lane keeps one output's order, so the bits equal the
// one-output loops. h_sums4: sums[4 * (x - x0) + r] is row r's sum for output
// x in [x0, x1) (+0.0 for an empty window); `scratch` holds the rows' columns as
// doubles, at most 2048 columns or one window at a time. Callers take outputs in
// blocks of SUM_BLOCK, so no buffer grows with the width. v_sums: sums[x] = the sum over taps k of
// w[k] * src[k * stride + x], for x < n.
[[nodiscard]] bool four_lane_sums() noexcept;
inline constexpr std::size_t SUM_BLOCK = 1024;
void h_sums4(const std::uint16_t* const rows[4], const FilterCoeffsF64& t, std::size_t x0, std::size_t x1, SumRule rule,
             double* sums, std::vector<double>& scratch);
void h_sums4(const float* const rows[4], const FilterCoeffsF64& t, std::size_t x0, std::size_t x1, SumRule rule,
             double* sums, std::vector<double>& scratch);
void h_sums4(const std::int32_t* const rows[4], const FilterCoeffsF64& t, std::size_t x0, std::size_t x1,
             SumRule rule, double* sums, std::vector<double>& scratch);
// Rows of an "F" or "I" image's storage, read in place.
void h_sums4(const raster::traits::primitive::ByteWords<float> rows[4], const FilterCoeffsF64& t, std::size_t x0,
             std::size_t x1, SumRule rule, double* sums, std::vector<double>& scratch);
void h_sums4(const raster::traits::primitive::ByteWords<std::int32_t> rows[4], const FilterCoeffsF64& t,
             std::size_t x0, std::size_t x1, SumRule rule, double* sums, std::vector<double>& scratch);
void v_sums(const std::uint16_t* src, std::size_t stride, std::span<const double> w, std::size_t n, SumRule rule,
            double* sums);
void v_sums(const float* src, std::size_t stride, std::span<const double> w, std::size_t n, SumRule rule,
            double* sums);
void v_sums(const std::int32_t* src, std::size_t stride, std::span<const double> w, std::size_t n, SumRule rule,
            double* sums);
void v_sums(raster::traits::primitive::ByteWords<float> src, std::size_t stride, std::span<const double> w,
            std::size_t n, SumRule rule, double* sums);
void v_sums(raster::traits::primitive::ByteWords<std::int32_t> src, std::size_t stride, std::span<const double> w,
            std::size_t n, SumRule rule, double* sums);
// out[i] = raster::traits::primitive::f64_to_f32(in[i]) for i < n, four at a time.
void narrow_sums(const double* in, float* out, std::size_t n);

}  // namespace zarvel::ops::vek_resize
