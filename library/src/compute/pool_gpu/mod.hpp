#pragma once
// The GPU back end. No device is acquired yet: `supports` answers false for
// every operation, so planning never chooses it unless it is pinned, and a batch
// it is given is computed by the CPU back end with the hand-off recorded.

#include "compute/mod.hpp"

namespace zarvel::compute::pool_gpu {

// The reason recorded when a batch leaves the GPU back end for want of a device.
inline constexpr std::string_view GPU_UNAVAILABLE_REASON = "GPU device unavailable";

class GpuPool final : public BackendImpl {
public:
    [[nodiscard]] Backend name() const override { return Backend::Gpu; }
    [[nodiscard]] std::uint8_t priority() const override { return 100; }
    [[nodiscard]] Result<bool> supports(const pipeline::PipelineOp& op) const override;
    [[nodiscard]] Result<raster::dynamic::DynamicImage> execute_batch(OpSpan ops,
                                                                      const raster::dynamic::DynamicImage& image,
                                                                      ModeName mode) const override;
    [[nodiscard]] Result<raster::dynamic::DynamicImage> execute_batch_strict(
        OpSpan ops, const raster::dynamic::DynamicImage& image, ModeName mode) const override;
};

}  // namespace zarvel::compute::pool_gpu
