#pragma once
// Exact conversions of the float, integer and 16-bit resize proofs: a value given
// as an integer times 2^e, rounded as the CPU's arithmetic would round it. Pure
// host functions; none touches the GPU.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ops/vek_resize.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::compute::pool_gpu {

using U128 = unsigned __int128;
using I128 = __int128;

// m x 2^e (with the sign) rounded to f32 bits, nearest with ties to even:
// infinities beyond the range, subnormals in units of 2^-149, a signed zero far
// below. None when the exponent arithmetic would leave 32 bits.
[[nodiscard]] std::optional<std::uint32_t> gpu_f64_u128_integer_to_f32(U128 m, bool negative, std::int32_t e) noexcept;
// v x 2^e to f32 bits (+0 for zero); none for v = -2^127.
[[nodiscard]] std::optional<std::uint32_t> gpu_f64_integer_to_f32(I128 v, std::int32_t e) noexcept;
// v x 2^e rounded to an integer with ties away from zero; none outside i32 or for
// v = -2^127 or a left shift of 128 bits or more.
[[nodiscard]] std::optional<std::int32_t> gpu_i_f64_integer_to_i32(I128 v, std::int32_t e) noexcept;


// A binary64 value as the ordered shaders carry it in integer limbs: magnitude x
// 2^exponent (at most 53 significant bits) with its sign and kind. `cannot` marks
// a step whose exponents left the emulated range; such a sample is unprovable.
struct F64Emulated {
    enum class Kind : std::uint8_t { Finite, Infinite, NaN };
    U128 magnitude = 0;
    std::int32_t exponent = 0;
    Kind kind = Kind::Finite;
    bool negative = false;
    bool cannot = false;
};

// m x 2^e correctly rounded to binary64 (nearest even, gradual underflow); zero is +0.
[[nodiscard]] F64Emulated gpu_f64_ordered_round(U128 m, bool negative, std::int32_t e) noexcept;
// acc + w x x with the exact product p = m x 2^e: rounded first when `unfused`, as
// the CPU's unfused taps do, else added exactly and rounded once.
[[nodiscard]] F64Emulated gpu_f64_ordered_add_product(const F64Emulated& acc, U128 m, std::int32_t e, bool negative,
                                                      bool unfused) noexcept;
// The state narrowed to f32 bits; NaN is the quiet 0x7FC00000.
[[nodiscard]] std::optional<std::uint32_t> gpu_f64_ordered_state_to_f32(const F64Emulated& state) noexcept;

// --- Binary64 on IEEE bit patterns ------------------------------------------
// The geometry shader's double arithmetic, as its integer limbs compute it: one
// rounding per step (nearest even, gradual underflow). NaN operands are returned
// quieted in the order signalling addend, signalling left, signalling right,
// quiet addend, quiet left, quiet right; infinity times zero and an infinite
// product against the opposite infinity give 0x7FF8000000000000. A sum or
// product is the fused step with the neutral operand (x + y = x * 1 + y,
// x * y = x * y + -0), so it keeps that NaN order.
[[nodiscard]] std::uint64_t gpu_f64_fma_bits(std::uint64_t left, std::uint64_t right, std::uint64_t addend) noexcept;
[[nodiscard]] std::uint64_t gpu_f64_add_bits(std::uint64_t a, std::uint64_t b) noexcept;
[[nodiscard]] std::uint64_t gpu_f64_sub_bits(std::uint64_t a, std::uint64_t b) noexcept;
[[nodiscard]] std::uint64_t gpu_f64_mul_bits(std::uint64_t a, std::uint64_t b) noexcept;
// f32 bits widened exactly (a NaN keeps its payload, quieted).
[[nodiscard]] std::uint64_t gpu_f64_of_f32_bits(std::uint32_t f) noexcept;
// Rounded to f32 bits, nearest even; a NaN keeps its top payload bits, quieted.
[[nodiscard]] std::uint32_t gpu_f64_bits_to_f32(std::uint64_t d) noexcept;
// The store of an unsigned sample of 1 to 16 bits: 0 for NaN, zero or below,
// 2^bits - 1 for infinity or from 2^bits up, else truncation.
[[nodiscard]] std::uint32_t gpu_f64_bits_to_unsigned(std::uint64_t d, unsigned bits) noexcept;
// The byte store (8 bits).
[[nodiscard]] std::uint32_t gpu_f64_bits_to_byte(std::uint64_t d) noexcept;

// --- Per-sample proofs and passes -------------------------------------------
// Samples are row-major; a horizontal pass reads along rows, a vertical one down
// columns. A sample function answers the proved output, or none when the GPU's
// arithmetic cannot be shown to give the CPU's bits. A pass answers every output
// row-major, or none when one sample is unprovable or there are over 2^24 outputs.

enum class ResizeAxis : std::uint8_t { Horizontal, Vertical };
using F64Coeffs = ops::vek_resize::FilterCoeffsF64;

// F: the exact 128-bit sum of products, rounded once (windows of up to 32 taps).
[[nodiscard]] std::optional<std::uint32_t> gpu_f_resize_f64_sample_bits(std::span<const float> data,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        const F64Coeffs& t, std::uint32_t index,
                                                                        ResizeAxis axis, std::uint32_t other) noexcept;
[[nodiscard]] std::optional<std::vector<std::uint32_t>> gpu_f_resize_f64_pass_bits(std::span<const float> data,
                                                                                   std::uint32_t width,
                                                                                   std::uint32_t height,
                                                                                   const F64Coeffs& t, ResizeAxis axis);
// F: binary64 accumulation in the CPU's own order, emulated.
[[nodiscard]] std::optional<std::uint32_t> gpu_f_resize_f64_ordered_sample_bits(
    std::span<const float> data, std::uint32_t width, std::uint32_t height, const F64Coeffs& t, std::uint32_t index,
    ResizeAxis axis, std::uint32_t other) noexcept;
[[nodiscard]] std::optional<std::vector<std::uint32_t>> gpu_f_resize_f64_ordered_pass_bits(
    std::span<const float> data, std::uint32_t width, std::uint32_t height, const F64Coeffs& t, ResizeAxis axis);
// F Box reduction of an axis by a whole factor n: every tap weighs 1/n, emulated
// in the CPU's order without a table.
[[nodiscard]] std::optional<std::uint32_t> gpu_f_resize_compact_box_sample_bits(
    std::span<const float> data, std::uint32_t width, std::uint32_t height, std::uint32_t in_length,
    std::uint32_t out_length, ResizeAxis axis, std::uint32_t index, std::uint32_t other) noexcept;
[[nodiscard]] std::optional<std::vector<std::uint32_t>> gpu_f_resize_compact_box_pass_bits(
    std::span<const float> data, std::uint32_t width, std::uint32_t height, std::uint32_t in_length,
    std::uint32_t out_length, ResizeAxis axis);
// F with 22-bit fixed-point weights: the exact integer sum scaled once to f32,
// where it equals the CPU's sum over the same weights as doubles.
[[nodiscard]] std::optional<std::uint32_t> gpu_f_resize_integer_sample_bits(std::span<const float> data,
                                                                            std::uint32_t width, std::uint32_t height,
                                                                            const ops::vek_resize::FilterCoeffs& t,
                                                                            std::uint32_t index, ResizeAxis axis,
                                                                            std::uint32_t other) noexcept;
[[nodiscard]] std::optional<std::vector<std::uint32_t>> gpu_f_resize_integer_pass_bits(
    std::span<const float> data, std::uint32_t width, std::uint32_t height, const ops::vek_resize::FilterCoeffs& t,
    ResizeAxis axis);
// I: the exact sum, rounded half away from zero.
[[nodiscard]] std::optional<std::int32_t> gpu_i_resize_f64_sample_bits(std::span<const std::int32_t> data,
                                                                       std::uint32_t width, std::uint32_t height,
                                                                       const F64Coeffs& t, std::uint32_t index,
                                                                       ResizeAxis axis, std::uint32_t other) noexcept;
[[nodiscard]] std::optional<std::vector<std::int32_t>> gpu_i_resize_f64_pass_bits(std::span<const std::int32_t> data,
                                                                                  std::uint32_t width,
                                                                                  std::uint32_t height,
                                                                                  const F64Coeffs& t, ResizeAxis axis);
// 16-bit luma: the exact sum rounded to f32, then stored as the CPU stores it.
[[nodiscard]] std::optional<std::uint16_t> gpu_luma16_f64_sample(std::span<const std::uint16_t> data,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 const F64Coeffs& t, std::uint32_t index,
                                                                 ResizeAxis axis, std::uint32_t other,
                                                                 bool big_endian) noexcept;
[[nodiscard]] std::optional<std::vector<std::uint16_t>> gpu_luma16_f64_pass(std::span<const std::uint16_t> data,
                                                                            std::uint32_t width, std::uint32_t height,
                                                                            const F64Coeffs& t, ResizeAxis axis,
                                                                            bool big_endian);

// --- Predicates ---------------------------------------------------------------

// The common bits of an F image whose samples are all the same finite value other than -0.
[[nodiscard]] std::optional<std::uint32_t> gpu_f_source_constant_bits(const raster::dynamic::DynamicImage& image);
// Whether a thumbnail of a constant F image keeps the constant on both back ends.
[[nodiscard]] bool gpu_f_thumbnail_constant_is_exact(const pipeline::PipelineOp& op, std::uint32_t width,
                                                     std::uint32_t height, const raster::dynamic::DynamicImage& image);
// One filtered F resize whose every output the ordered emulation reproduces.
[[nodiscard]] bool gpu_f_resize_ordered_is_exact(std::span<const pipeline::PipelineOp> ops,
                                                 const raster::dynamic::DynamicImage& image,
                                                 std::optional<std::string_view> mode);
// One F Box resize reducing one axis by a whole factor of at least 2^23, proved
// without that axis's table: horizontally (the other axis then by the ordered
// proof), or vertically with the width kept.
[[nodiscard]] bool gpu_f_resize_compact_box_is_exact(std::span<const pipeline::PipelineOp> ops,
                                                     const raster::dynamic::DynamicImage& image,
                                                     std::optional<std::string_view> mode);
// One filtered I resize whose every output the exact sums reproduce.
[[nodiscard]] bool gpu_i_resize_f64_is_exact(std::span<const pipeline::PipelineOp> ops,
                                             const raster::dynamic::DynamicImage& image,
                                             std::optional<std::string_view> mode);
// One filtered 16-bit luma resize whose every output the exact sums reproduce.
[[nodiscard]] bool gpu_luma16_resize_f64_is_exact(std::span<const pipeline::PipelineOp> ops,
                                                  const raster::dynamic::DynamicImage& image,
                                                  std::optional<std::string_view> mode);
// One filtered F resize whose double-precision weights are the fixed-point ones
// and whose every output the integer sums reproduce.
[[nodiscard]] bool gpu_f_resize_integer_is_exact(std::span<const pipeline::PipelineOp> ops,
                                                 const raster::dynamic::DynamicImage& image,
                                                 std::optional<std::string_view> mode);
// A chain of Resize and F PutData operations on dyadic samples (zero or powers of
// two of one sign, exponents from -80 spanning at most 16) whose tables make every
// sum exact or rounded once on both back ends: Box windows of 1 to 64 taps (a power
// of two) within 23 bits of sum, or, for one resize, windows of one or two taps.
[[nodiscard]] bool gpu_f_resize_dyadic_is_exact(std::span<const pipeline::PipelineOp> ops,
                                                const raster::dynamic::DynamicImage& image,
                                                std::optional<std::string_view> mode);
// One filtered F resize (or a chain of it with moves and F data) whose every output
// the exact sums (up to 32 taps) reproduce.
[[nodiscard]] bool gpu_f_resize_f64_is_exact(std::span<const pipeline::PipelineOp> ops,
                                             const raster::dynamic::DynamicImage& image,
                                             std::optional<std::string_view> mode);

// The first value that is not exactly a 16.16 fixed-point number (v x 65,536 an
// integer within i32), or none when every value is.
[[nodiscard]] std::optional<double> gpu_first_non_fixed_16_16(std::span<const double> values) noexcept;

// The float and wide-sample routes a batch may take on the GPU, each set only
// where the host has shown the route gives the CPU's bits.
struct FloatFlags {
    std::optional<std::uint32_t> float_constant_bits;
    // Box enlargements of finite samples: each output is its window's first sample,
    // the taps after it weighing 0.
    bool float_box_upscale_copy = false;
    bool float_same_size_identity = false;
    bool float_box_halving = false;
    bool float_integer_exact = false;
    bool wide_resize_f64_exact = false;
    bool float_resize_ordered_bounded = false;
};
[[nodiscard]] FloatFlags gpu_float_flags(std::span<const pipeline::PipelineOp> ops,
                                         const raster::dynamic::DynamicImage& image,
                                         std::optional<std::string_view> mode);

}  // namespace zarvel::compute::pool_gpu
