#pragma once
// Point tables: a byte table of 256 entries per band applied to every sample.
// The transform kernel (affine, perspective, quadrilateral and mesh maps with
// nearest, bilinear and bicubic sampling) and the random effects (noise and
// spread) that draw from the one process-wide generator.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compute/registry.hpp"

namespace zarvel::compute::pool_cpu::ops {

// Band k of the image maps through table[k*256 .. k*256+255]. A table shorter
// than 256 entries per band of the storage is an InternalError rather than
// read past its end.
[[nodiscard]] Result<raster::dynamic::DynamicImage> op_eval(const raster::dynamic::DynamicImage& image,
                                                            std::span<const std::uint8_t> table);

// The byte layouts with a table of exactly their band count x 256 entries; absent
// when not applicable.
[[nodiscard]] std::optional<raster::dynamic::DynamicImage> eval_native_byte_lut(
    const raster::dynamic::DynamicImage& image, std::span<const std::uint8_t> table);

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_eval(const raster::dynamic::DynamicImage& image,
                                                                     const pipeline::PipelineOp& op,
                                                                     std::optional<std::string_view> mode);

[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_transform(const raster::dynamic::DynamicImage& image,
                                                                          const pipeline::PipelineOp& op,
                                                                          std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_effect_spread(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);
[[nodiscard]] Result<raster::dynamic::DynamicImage> cpu_execute_effect_noise(
    const raster::dynamic::DynamicImage& image, const pipeline::PipelineOp& op, std::optional<std::string_view> mode);

namespace effects {

using raster::dynamic::DynamicImage;

// --- Transform ---

// The 16.16 fixed-point stepping plan of nearest affine sampling: output pixel
// (col, row) reads source (X >> 16, Y >> 16) with X = x0 + col*a + row*b and
// Y = y0 + col*d + row*e; negative or out-of-range values select the fill.
struct NearestFixedPlan {
    std::int64_t a, b, x0, d, e, y0;
};

// The plan of the affine map (a, b, c, d, e, f) from output to source for an
// output of width x height, or none when the map has no rotation or shear, or an
// output corner maps outside +-32768 (also for NaN): such maps sample in floating point.
[[nodiscard]] std::optional<NearestFixedPlan> affine_nearest_fixed(const std::array<double, 6>& m,
                                                                   std::uint32_t width, std::uint32_t height);
// The same steps without the range checks (a rotation steps in fixed point at any size).
[[nodiscard]] NearestFixedPlan affine_nearest_fixed_steps(const std::array<double, 6>& m) noexcept;
// Samples output rows [y0, y1), columns [x0, x1) of an output `dst_width` pixels
// wide through a plan; pixels of `bpp` (1 to 4) bytes, source packed w x h.
void affine_nearest_fixed_rows(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::size_t bpp,
                               std::uint8_t* dst, std::uint32_t dst_width, const NearestFixedPlan& plan,
                               const std::uint8_t* fill, std::size_t y0, std::size_t y1, std::size_t x0,
                               std::size_t x1);

// The transform kernel. method: 0 affine, 1 perspective, 2 quadrilateral,
// 3 mesh; filter: 0 nearest, 1 bilinear, 2 bicubic. `clear_outside` makes mesh
// pixels that map outside the source zero instead of leaving them.
[[nodiscard]] Result<DynamicImage> op_transform(const DynamicImage& image, std::uint32_t width, std::uint32_t height,
                                                std::uint8_t method, std::span<const double> data,
                                                std::uint8_t filter, std::optional<std::uint32_t> fill,
                                                bool clear_outside, std::optional<std::string_view> mode);

// Perspective (quad false) or quadrilateral (quad true) maps of "I" (Sample
// std::int32_t) and "F" (float) samples in four-byte storage; data holds at
// least 8 values.
template <class Sample>
[[nodiscard]] Result<DynamicImage> transform_projective_scalar32(const DynamicImage& image, std::uint32_t width,
                                                                 std::uint32_t height, std::span<const double> data,
                                                                 std::uint8_t filter,
                                                                 std::optional<std::uint32_t> fill, bool quad);
extern template Result<DynamicImage> transform_projective_scalar32<std::int32_t>(
    const DynamicImage&, std::uint32_t, std::uint32_t, std::span<const double>, std::uint8_t,
    std::optional<std::uint32_t>, bool);
extern template Result<DynamicImage> transform_projective_scalar32<float>(const DynamicImage&, std::uint32_t,
                                                                          std::uint32_t, std::span<const double>,
                                                                          std::uint8_t, std::optional<std::uint32_t>,
                                                                          bool);
// Perspective or quadrilateral maps of byte layouts.
[[nodiscard]] Result<DynamicImage> transform_projective_generic(const DynamicImage& image, std::uint32_t width,
                                                                std::uint32_t height, std::span<const double> data,
                                                                std::uint8_t filter, std::optional<std::uint32_t> fill,
                                                                bool quad);
// The mesh of "F" samples with filter 1 or 2.
[[nodiscard]] Result<DynamicImage> transform_mesh_scalar32(const DynamicImage& image, std::uint32_t width,
                                                           std::uint32_t height, std::span<const double> data,
                                                           std::optional<std::uint32_t> fill, bool clear_outside,
                                                           std::uint8_t filter);

// Samplers of one four-byte little-endian sample at a source position inside
// the w x h source: filter 2 bicubic, other values bilinear.
[[nodiscard]] std::int32_t sample_transform_i32(std::span<const std::uint8_t> samples, std::uint32_t w,
                                                std::uint32_t h, std::uint8_t filter, double x, double y) noexcept;
[[nodiscard]] float sample_transform_f32(std::span<const std::uint8_t> samples, std::uint32_t w, std::uint32_t h,
                                         std::uint8_t filter, double x, double y) noexcept;

// Whether a filtered transform or rotation of this storage samples premultiplied
// colours (straight-alpha LA and RGBA; not the layouts whose fourth byte is not
// a straight alpha). Filter 0 never premultiplies.
[[nodiscard]] bool premultiplies_around_sampling(raster::dynamic::DynamicVariant storage, std::uint8_t filter,
                                                 std::optional<std::string_view> mode) noexcept;

// Pins the transform loops to the hardware-fused build (true), the plain build
// (false) or the processor's choice (none). Both give the same bits.
void force_transform_fma(std::optional<bool> fused) noexcept;

// --- Random effects ---

// The Park-Miller generator every random effect draws from: created with state 1,
// never reseeded. A kernel that fails while holding the lock poisons it.
struct EffectRng {
    std::mutex mutex;
    std::uint32_t state = 1;
    bool poisoned = false;
};
extern constinit EffectRng PROCESS_RNG;

// One draw: x * 16807 mod (2^31 - 1).
[[nodiscard]] constexpr std::uint32_t park_miller_next(std::uint32_t x) noexcept {
    return static_cast<std::uint32_t>(std::uint64_t{x} * 16807u % 2147483647u);
}

// The generator's state now.
[[nodiscard]] Result<std::uint32_t> effect_rng_state();
// Puts the generator back to `before` if it still stands at `after`, for draws made for
// work another route then runs, drawing again; draws anyone else made since are kept.
[[nodiscard]] Status rewind_effect_rng(std::uint32_t after, std::uint32_t before);
// Moves the generator on as 2 x width x height draws would, in O(log) steps.
[[nodiscard]] Status effect_spread_advance_identity_rng(std::uint32_t width, std::uint32_t height);
// One source pixel index per output pixel, row-major.
[[nodiscard]] Result<std::vector<std::uint32_t>> effect_spread_mapping(std::uint32_t width, std::uint32_t height,
                                                                       std::uint32_t distance);
// width x height bytes of Gaussian noise around 128.
[[nodiscard]] Result<std::vector<std::uint8_t>> effect_noise_values(std::uint32_t width, std::uint32_t height,
                                                                    double sigma);

}  // namespace effects

}  // namespace zarvel::compute::pool_cpu::ops
