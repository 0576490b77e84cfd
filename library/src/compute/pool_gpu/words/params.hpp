#pragma once
// Shader parameter words: what the host computes from an operation for the
// words after the four-word head of a shader's parameter block (width, height,
// GPU mode code, a shader-specific word). Floating-point parameters become the
// exact integer or fixed-point values the shaders need; where the shader's
// integer arithmetic could differ from the CPU back end for some byte, there is
// no value and the operation is not admitted.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "pending_op.hpp"

namespace zarvel::compute::pool_gpu {

// Fixed point of the blur weights: 1.0 = 2^24.
inline constexpr std::uint32_t BLUR_ONE = 16'777'216;

// A separable box pass: integer radius, centre-tap weight and the weight of the
// two fractional edge taps.
struct BlurTriple {
    std::uint32_t radius = 0;
    std::uint32_t weight = BLUR_ONE;
    std::uint32_t edge_weight = 0;
    friend bool operator==(const BlurTriple&, const BlurTriple&) = default;
};

// The operation words of `op` (empty for operations without parameters and for drawing).
[[nodiscard]] std::vector<std::uint32_t> extract_params(const pipeline::PipelineOp& op);

// The extended box radius of the three-pass approximation of a Gaussian; the
// identity triple for a non-finite sigma or a radius out of range.
[[nodiscard]] BlurTriple separable_gaussian_blur_params(float sigma) noexcept;
[[nodiscard]] std::optional<std::uint32_t> separable_gaussian_blur_radius(float sigma) noexcept;
// The extended radius itself (as f32), or none when it is out of range.
[[nodiscard]] std::optional<float> gaussian_extended_radius(float sigma) noexcept;
[[nodiscard]] std::optional<BlurTriple> separable_box_blur_params_f32(float radius) noexcept;

// The Add (or Subtract) table: byte i of the 128 words is the clamped,
// truncated ((i - b) / scale + offset) in f32, b = 255 for Subtract.
[[nodiscard]] std::array<std::uint32_t, 128> gpu_chops_affine_lut(bool subtract, double scale, double offset) noexcept;

// factor x 1000 when the shader's integer arithmetic equals the CPU's for every byte.
[[nodiscard]] std::optional<std::uint32_t> gpu_brightness_factor_int(double factor) noexcept;
[[nodiscard]] std::optional<std::uint32_t> gpu_sharpness_factor_int(double factor) noexcept;

// Whether blend_module.wgsl's f32 x + alpha (y - x) gives the CPU's fused bytes for
// every byte pair at this alpha, whether the device fuses the multiply-add or not
// (checked over all 65,536 pairs; 0.6 and 0.8 are among the alphas that fail).
[[nodiscard]] bool gpu_blend_alpha_is_exact(double alpha) noexcept;

// The filter offset as the shader's signed word: 0 unless integral and in i32 range.
[[nodiscard]] std::int32_t filter_offset_word(float offset) noexcept;
// An f64 parameter as f32 bits, 0.0 when it is not finite or its f32 is infinite.
[[nodiscard]] std::uint32_t finite_f32_bits(double value) noexcept;
// Whether a double is finite and stays finite when rounded to f32.
[[nodiscard]] bool finite_in_f32(double value) noexcept;

}  // namespace zarvel::compute::pool_gpu
