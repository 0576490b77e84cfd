#pragma once
// The GPU back end's entry: GpuPool for the compute dispatch, the batch driver
// and the routing policies for batches it refuses. It alone sees every layer of
// the back end; the device context it starts (GpuInner, GpuDevice) is the
// device layer's (device/context.hpp).
//
// A batch the admission ladder refuses is computed by the CPU back end, under
// policy 1 (hand-off) or policy 0 (strict host route), from the caller's own
// records.

#include <cstdint>
#include <span>
#include <string_view>

#include "compute/mod.hpp"
#include "compute/pool_gpu/device/context.hpp"

namespace zarvel::compute::pool_gpu {

inline constexpr std::string_view EXACT_HOST_PREFIX = "exact host semantic control: ";
// The reason a batch or plan names when the device failed: "{prefix}{failure}".
inline constexpr std::string_view DEVICE_UNAVAILABLE_PREFIX = "GPU device unavailable: ";
// The registry rung's refusal: no shader of this batch can run it.
inline constexpr std::string_view NO_SHADER_CONTRACT_REASON = "no valid single-dispatch shader contract";

struct AuxiliaryImages;
struct GpuBatchFlags;
struct FloatFlags;

// The routing policy: only bit 0 counts (1 hand-off, 0 strict).
inline constexpr std::uint8_t POLICY_STRICT = 0;
inline constexpr std::uint8_t POLICY_HANDOFF = 1;

class GpuPool final : public BackendImpl {
public:
    [[nodiscard]] Backend name() const override { return Backend::Gpu; }
    [[nodiscard]] std::uint8_t priority() const override { return 100; }
    [[nodiscard]] Result<bool> supports(const pipeline::PipelineOp& op) const override;
    [[nodiscard]] Result<raster::dynamic::DynamicImage> execute_batch(OpSpan ops, BatchInput image,
                                                                      ModeName mode) const override;
    [[nodiscard]] Result<raster::dynamic::DynamicImage> execute_batch_strict(OpSpan ops, BatchInput image,
                                                                             ModeName mode) const override;
    [[nodiscard]] std::optional<std::string> unavailable_reason() const override;

    [[nodiscard]] static Result<SharedInner> ensure_init();
    [[nodiscard]] static Result<raster::dynamic::DynamicImage> execute_batch_with_policy(OpSpan ops, BatchInput image,
                                                                                         ModeName mode,
                                                                                         std::uint8_t policy);
    [[nodiscard]] static Result<raster::dynamic::DynamicImage> preflight_failure(OpSpan ops, BatchInput image,
                                                                                 ModeName mode, std::uint8_t policy,
                                                                                 std::string_view reason);
    [[nodiscard]] static Result<raster::dynamic::DynamicImage> execute_exact_host_result(OpSpan ops, BatchInput image,
                                                                                         ModeName mode,
                                                                                         std::string_view reason);
};

// The same entry over a given device (tests use a fake layer).
namespace detail {
[[nodiscard]] Result<bool> supports_in(GpuDevice& gpu, const pipeline::PipelineOp& op);
// "{DEVICE_UNAVAILABLE_PREFIX}{failure}" once the start-up or a started device
// has failed; none before the start.
[[nodiscard]] std::optional<std::string> unavailable_reason_in(const GpuDevice& gpu);
// The device only reads its input; the host road a batch takes instead is handed it as it came.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_batch_with_policy_in(GpuDevice& gpu, OpSpan ops,
                                                                                 BatchInput image, ModeName mode,
                                                                                 std::uint8_t policy);
[[nodiscard]] Result<raster::dynamic::DynamicImage> preflight_failure_in(GpuDevice& gpu, OpSpan ops, BatchInput image,
                                                                         ModeName mode, std::uint8_t policy,
                                                                         std::string_view reason);
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_exact_host_result_in(GpuDevice& gpu, OpSpan ops,
                                                                                 BatchInput image, ModeName mode,
                                                                                 std::string_view reason);
// The general path of an admitted batch: upload into buffer A, the chunked
// batch, the readback and the result in the input's layout; `capacity` is the
// batch's working-buffer capacity in pixels; `flags` choose its packed routes,
// `float_flags` the proved resize routes.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_general_path(
    GpuInner& gpu, OpSpan ops, std::span<const AuxiliaryImages> aux, const raster::dynamic::DynamicImage& image,
    ModeName mode, std::uint32_t capacity);
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_general_path(
    GpuInner& gpu, OpSpan ops, std::span<const AuxiliaryImages> aux, const raster::dynamic::DynamicImage& image,
    ModeName mode, std::uint32_t capacity, const GpuBatchFlags& flags, const FloatFlags& float_flags);
}  // namespace detail

}  // namespace zarvel::compute::pool_gpu
