#pragma once
// Operation admission: the GPU back end runs an operation only where its shader
// gives the CPU back end's bytes exactly. Pure predicates of the operations,
// the image's storage and its mode; an error met while checking counts as not
// admitted.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compute/pool_gpu/admission/estimates.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

// A shader family found not bit-exact with the CPU back end on a device: the
// family is refused wherever the condition holds (an absent field matches
// everything). Each refusal is listed by the issue that writes the family.
struct ExactnessRefusal {
    std::string_view file;
    std::string_view finding;
    std::optional<std::uint32_t> mode_code = std::nullopt;
    std::string_view marker = {};  // empty: any
    std::optional<std::uint8_t> filter = std::nullopt;
};
[[nodiscard]] std::span<const ExactnessRefusal> exactness_refusals() noexcept;
// The marker of resize_nearest.wgsl's direct index map (no operation carries it).
inline constexpr std::string_view NEAREST_DIRECT_INDEX_MAP = "direct index map";
// "GPU shader {file} is not bit-exact with the CPU back end: {finding}" for the
// first entry of `table` that matches, else none.
[[nodiscard]] std::optional<std::string> exactness_refusal(std::span<const ExactnessRefusal> table,
                                                           std::string_view file,
                                                           std::optional<std::uint32_t> mode_code,
                                                           std::string_view marker,
                                                           std::optional<std::uint8_t> filter);
// The refusal of the operation's own shader file by the process's table.
[[nodiscard]] std::optional<std::string> operation_exactness_refusal(const pipeline::PipelineOp& op);

// The parameter safety test.
[[nodiscard]] bool gpu_operation_is_safe(const pipeline::PipelineOp& op);
// ValueError "GPU operation '{}' exceeds the bounded shader safety limits" naming the first failing key.
[[nodiscard]] Status validate_gpu_operations(std::span<const pipeline::PipelineOp> ops,
                                             const raster::dynamic::DynamicImage& image, ModeText mode);
[[nodiscard]] bool gpu_shader_contract_is_supported(const pipeline::PipelineOp& op);
// The registry rung: modes no Merge shader writes, the shader contract, then
// whether the key carries embedded WGSL. Only the registry's build error fails.
[[nodiscard]] Result<bool> gpu_registry_supports(const pipeline::PipelineOp& op);

// The f32 accumulation of a 3x3 or 5x5 kernel cannot overflow.
[[nodiscard]] bool gpu_filter_kernel_is_exact(std::span<const float> kernel, float scale, float offset);
// Every product, multiply-add and sum of the f32 accumulation over byte samples
// is exact: all are multiples of the smallest weight unit 2^e (the 0.5 of the
// start included), 2^e is normal and 255 x sum |k| + |offset + 0.5| stays below
// 2^(e + 24). Then the device's own float arithmetic gives the CPU's bits,
// whatever its rounding and fusing.
[[nodiscard]] bool gpu_filter_f32_sums_are_exact(std::span<const float> kernel, float scale, float offset);
// The first denominator d in 1..512 that makes every kernel value an exact
// fraction n/d within the shader's integer bounds; none when there is none.
[[nodiscard]] std::optional<std::uint32_t> gpu_filter_rational_denominator(std::span<const float> kernel, float scale,
                                                                           float offset);

[[nodiscard]] bool gpu_int_filter_is_supported(std::span<const pipeline::PipelineOp> ops,
                                               const raster::dynamic::DynamicImage& image);
[[nodiscard]] bool gpu_int_filter_resize_chain_is_supported(std::span<const pipeline::PipelineOp> ops,
                                                            const raster::dynamic::DynamicImage& image);
// `resize_proven`: the batch's verdict on a smoothing 16-bit resize (its float
// flags), so the per-sample proof runs once a batch; none runs the proof here.
[[nodiscard]] bool gpu_luma16_geometry_is_supported(std::span<const pipeline::PipelineOp> ops,
                                                    const raster::dynamic::DynamicImage& image, ModeText mode,
                                                    std::optional<bool> resize_proven = std::nullopt);
[[nodiscard]] bool gpu_luma16_convert_is_supported(std::span<const pipeline::PipelineOp> ops,
                                                   raster::dynamic::DynamicVariant storage);
// The test of 16-bit luma storage at both the logical-mode and the wide-storage
// rungs: the geometry test, else one conversion to an 8-bit layout among pure
// relocations, else a single Paste.
[[nodiscard]] bool gpu_luma16_chain_is_supported(std::span<const pipeline::PipelineOp> ops,
                                                 const raster::dynamic::DynamicImage& image, ModeText mode,
                                                 std::optional<bool> resize_proven = std::nullopt);
[[nodiscard]] bool gpu_palette_first_rgb_merge_is_supported(const pipeline::PipelineOp& op, ModeText mode);

// What the driver knows of an F batch before the logical-mode test.
struct LogicalModeFacts {
    bool float_constant = false;  // the F source is one repeated sample
    bool f_trailing_pad = false;  // an F list ending in a Pad is proven exact
    std::optional<bool> luma16_resize_proven;  // the batch's verdict on a smoothing 16-bit resize
};
// Whether every operation keeps the CPU's meaning under the logical mode on
// the GPU's byte and word layouts. No mode: yes.
[[nodiscard]] bool gpu_logical_mode_is_supported(std::span<const pipeline::PipelineOp> ops,
                                                 const raster::dynamic::DynamicImage& image, ModeText mode,
                                                 const LogicalModeFacts& facts = {});

}  // namespace zarvel::compute::pool_gpu
