#pragma once
// Geometry admission: which geometric operations (Rotate, Transform, Thumbnail,
// a boxed Resize, Fit) the GPU may run. The CPU back end samples positions in
// double precision or in 16.16 fixed point; a shader lands on other pixels
// unless the host proves the arithmetic agrees, so everything here is a proof
// on the host. Pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "compute/pool_gpu/admission/estimates.hpp"
#include "compute/pool_gpu/admission/exactness.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"

namespace zarvel::compute::pool_gpu {

// A storage's place in the variant order: bytes (L, LA, RGB, RGBA) come first.
[[nodiscard]] inline std::uint8_t storage_code(raster::dynamic::DynamicVariant v) noexcept {
    return static_cast<std::uint8_t>(v);
}

// The texts a batch under exact host semantic control records.
namespace geometry_reason {
inline constexpr std::string_view BOXED_TABLES = "ResizeBoxed coefficient tables exceed the GPU contract";
inline constexpr std::string_view BOXED_VERTICAL_FIRST = "ResizeBoxed requires Zarvel vertical-first pass order";
inline constexpr std::string_view BOXED_TYPED = "ResizeBoxed typed ordered arithmetic is not proven";
inline constexpr std::string_view BOXED_STRAIGHT_ALPHA = "ResizeBoxed straight-alpha pass dependency is not proven";
inline constexpr std::string_view BOXED_BOUNDS = "ResizeBoxed float32 bounds are outside the source image";
inline constexpr std::string_view FIT = "Fit boxed-resize layout or pass dependency is not proven";
inline constexpr std::string_view F_RESIZE_VERTICAL_FIRST = "F Resize requires Zarvel vertical-first pass order";
inline constexpr std::string_view TRANSFORM_TYPED = "Transform typed-sample arithmetic is not proven";
inline constexpr std::string_view ROTATE_TYPED = "Rotate typed-sample arithmetic is not proven";
inline constexpr std::string_view ROTATE_EDGE = "Rotate sample position at the source edge is not proven";
inline constexpr std::string_view TRANSFORM_PROJECTIVE =
    "Transform projective sample layout or geometry storage exceeds the native contract";
inline constexpr std::string_view THUMBNAIL = "Thumbnail reducing-gap or typed arithmetic is not proven";
inline constexpr std::string_view RESIZE_TYPED = "Resize typed ordered arithmetic or coefficient storage is not proven";
}  // namespace geometry_reason

// What the caller has proven about the batch's F, I and 16-bit resizes.
struct GeometryVerdicts {
    bool float_resize_proven = false;
    bool int_resize_proven = false;
    bool luma16_resize_proven = false;
};

// Every mode other than the four 8-bit layouts on their own storage; without a
// mode, any storage wider than 8 bits.
[[nodiscard]] bool gpu_mode_is_typed(raster::dynamic::DynamicVariant storage, ModeText mode) noexcept;

// How far from 0, 90, 180 or 270 degrees a rotation still counts as that angle (2^-52).
inline constexpr double RIGHT_ANGLE_EPSILON = 2.220446049250313e-16;

// A Rotate by a right angle that is exactly a transpose of this w x h image.
[[nodiscard]] bool gpu_rotate_has_exact_transpose_lowering(const pipeline::PipelineOp& op, ModeText mode,
                                                           std::uint32_t width, std::uint32_t height) noexcept;

// A filtered rotation of 8-bit storage that samples a position the perspective
// map of its matrix fills: the CPU tests a rotation of bytes on each position less
// half a pixel, so a position in [-2^-54, 0), which that rounds to -0.5, is inside
// for it and outside for the map (which tests the position; so do "F" and "I"
// rotations). The upper bounds agree: less half a pixel, a position of 0.5 or more
// is exact. An output past MAX_PIXELS samples nothing (the CPU refuses it) and is
// not searched; otherwise the search costs a few positions per line of the
// output's shorter side.
[[nodiscard]] bool gpu_rotate_samples_below_map_edge(const pipeline::PipelineOp::Rotate& op,
                                                     raster::dynamic::DynamicVariant storage, ModeText mode,
                                                     std::uint32_t width, std::uint32_t height);

// The 16.16 steps of a nearest affine walk: x step per column, per row, origin; then y.
using FixedAffine = std::array<std::int64_t, 6>;
[[nodiscard]] std::optional<FixedAffine> gpu_nearest_affine_fixed(const pipeline::PipelineOp::Transform& t);
// The plan of an affine Transform the CPU samples through its 16.16 walk (8-bit
// storage, nearest or "1"/"P"), when the shader's 32-bit walk holds every step.
[[nodiscard]] std::optional<FixedAffine> gpu_transform_nearest_plan(const pipeline::PipelineOp& op, ModeText mode);
// An affine Transform whose nearest 16.16 walk lands on the CPU's pixels.
[[nodiscard]] bool gpu_nearest_affine_is_exact(const pipeline::PipelineOp& op, raster::dynamic::DynamicVariant storage,
                                               ModeText mode, std::uint32_t width, std::uint32_t height);

// True when the host must compute the Thumbnail.
[[nodiscard]] bool gpu_thumbnail_requires_exact_host_control(const pipeline::PipelineOp& op, std::uint32_t width,
                                                             std::uint32_t height,
                                                             const raster::dynamic::DynamicImage& image, ModeText mode);

// A projective Transform (perspective, quad, mesh) whose f32 map provably picks
// the CPU's pixels: the mode and filter gates, then the constant maps and unit
// relocations. Maps that would need a per-pixel simulation are not admitted.
[[nodiscard]] bool gpu_projective_uniform_is_exact(const pipeline::PipelineOp& op, ModeText mode, std::uint32_t width,
                                                   std::uint32_t height);
[[nodiscard]] bool gpu_projective_nearest_is_exact(const pipeline::PipelineOp& op,
                                                   raster::dynamic::DynamicVariant storage, ModeText mode,
                                                   std::uint32_t width, std::uint32_t height);
// An affine Transform every output pixel of which maps well outside the source.
[[nodiscard]] bool gpu_transform_all_fill_is_exact(const pipeline::PipelineOp& op, std::uint32_t width,
                                                   std::uint32_t height);

// The batch's float flags, computed only where a filtered Resize or a Pad meets
// samples wider than a byte (no other batch takes a typed resize route).
[[nodiscard]] FloatFlags gpu_batch_float_flags(std::span<const pipeline::PipelineOp> ops,
                                               const raster::dynamic::DynamicImage& image, ModeText mode);
// Which filtered resizes of the batch run on a route the flags prove.
[[nodiscard]] GeometryVerdicts gpu_resize_verdicts(const FloatFlags& flags, std::span<const pipeline::PipelineOp> ops,
                                                   const raster::dynamic::DynamicImage& image, ModeText mode);

// The first reason the chain must stay under exact host semantic control, or none.
[[nodiscard]] std::optional<std::string_view> gpu_geometry_host_control_reason(
    std::span<const pipeline::PipelineOp> ops, const raster::dynamic::DynamicImage& image, ModeText mode,
    const GeometryVerdicts& verdicts);

}  // namespace zarvel::compute::pool_gpu
