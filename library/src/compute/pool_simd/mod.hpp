#pragma once
// The SIMD back end. Its adapters are not built yet: it supports nothing, so
// planning never chooses it unless it is pinned, and a pinned batch fails with
// the not-implemented error naming the first operation.

#include "compute/mod.hpp"

namespace zarvel::compute::pool_simd {

class SimdPool final : public BackendImpl {
public:
    [[nodiscard]] Backend name() const override { return Backend::Simd; }
    [[nodiscard]] std::uint8_t priority() const override { return 50; }
    [[nodiscard]] Result<bool> supports(const pipeline::PipelineOp& op) const override;
    [[nodiscard]] Result<bool> supports_for_image(const pipeline::PipelineOp& op,
                                                  const raster::dynamic::DynamicImage& image,
                                                  ModeName mode) const override;
    [[nodiscard]] Result<raster::dynamic::DynamicImage> execute_batch(OpSpan ops,
                                                                      const raster::dynamic::DynamicImage& image,
                                                                      ModeName mode) const override;
};

// Whether an image may be passed on unchanged when a run of transposes composes to
// the identity: at most 268,435,456 pixels and exactly w x h x pixel bytes.
[[nodiscard]] bool transpose_identity_can_reuse(const raster::dynamic::DynamicImage& image) noexcept;

}  // namespace zarvel::compute::pool_simd
