#pragma once
// The SIMD back end: batches run through the registered SIMD adapters with the
// mode label kept in step; transpose runs compose into one transpose (or none).
// Whatever an adapter cannot compute exactly it refuses with a NotImplementedError
// beginning "SIMD ", and the dispatch reruns the batch on the CPU back end.

#include <string_view>

#include "compute/mod.hpp"
#include "compute/registry.hpp"

namespace zarvel::compute::pool_simd {

// Where the pool finds its adapters: the registry, or fakes in tests that drive
// the batch walk before real adapters exist.
struct AdapterSource {
    Result<bool> (*has)(const pipeline::PipelineOp& op);
    Result<registry::SimdAdapter> (*find)(std::string_view key);
};
// The registry's adapters: "SIMD: unknown op {}" and "SIMD: no native impl for {}".
[[nodiscard]] AdapterSource registry_adapters() noexcept;

class SimdPool final : public BackendImpl {
public:
    SimdPool() noexcept : source_(registry_adapters()) {}
    explicit SimdPool(AdapterSource source) noexcept : source_(source) {}
    [[nodiscard]] Backend name() const override { return Backend::Simd; }
    [[nodiscard]] std::uint8_t priority() const override { return 50; }
    [[nodiscard]] Result<bool> supports(const pipeline::PipelineOp& op) const override;
    [[nodiscard]] Result<bool> supports_for_image(const pipeline::PipelineOp& op,
                                                  const raster::dynamic::DynamicImage& image,
                                                  ModeName mode) const override;
    [[nodiscard]] Result<raster::dynamic::DynamicImage> execute_batch(OpSpan ops, BatchInput image,
                                                                      ModeName mode) const override;

private:
    AdapterSource source_;
};

// Whether a SIMD batch's error hands the batch to the CPU back end: a NotImplementedError whose
// text begins "SIMD ".
[[nodiscard]] bool hands_back(const error::VekError& e);

// A result labelled "P" becomes Luma8 and one labelled "PA" LumaA8 (red, and red
// plus alpha, of each pixel) unless it already has that consistent layout.
[[nodiscard]] Result<raster::dynamic::DynamicImage> normalize_palette_result(raster::dynamic::DynamicImage image,
                                                                             ModeName label);

// Whether an image may be passed on unchanged when a run of transposes composes to
// the identity: at most 268,435,456 pixels and exactly w x h x pixel bytes.
[[nodiscard]] bool transpose_identity_can_reuse(const raster::dynamic::DynamicImage& image) noexcept;

}  // namespace zarvel::compute::pool_simd
