#pragma once
// The CPU back end: accepts every operation that has a registry executor and
// runs a batch through the registry, merging neighbours where one pass gives the
// same bytes as several (composed transposes, a shared drawing canvas, Multiply
// then Screen on one operand, folded point tables). Every operation keeps its
// own telemetry record, merged or not.

#include <functional>
#include <optional>

#include "compute/mod.hpp"
#include "compute/registry.hpp"

namespace zarvel::compute::pool_cpu {

class CpuPool final : public BackendImpl {
public:
    [[nodiscard]] Backend name() const override { return Backend::Cpu; }
    [[nodiscard]] std::uint8_t priority() const override { return 0; }
    [[nodiscard]] Result<bool> supports(const pipeline::PipelineOp& op) const override;
    [[nodiscard]] Result<raster::dynamic::DynamicImage> execute_batch(OpSpan ops, BatchInput image,
                                                                      ModeName mode) const override;
};

// A record's write into an image of the layout it was prepared for, in place: the executor's
// bytes and telemetry, without its copy. Everything the write needs is made when it is prepared,
// so it cannot fail once called; a run of drawing records writes them one by one, each whole
// (its allocations made before its first span), telling `progress` as each ends, and may stop
// between two of them.
using InPlaceWrite = std::function<void(raster::dynamic::DynamicImage& image, const BatchInput& progress)>;

// What the batch executor calls for single operations and drawing runs; the
// back end uses the registry and the drawing batch, tests may substitute.
struct CpuBatchHooks {
    Result<raster::dynamic::DynamicImage> (*execute)(const pipeline::PipelineOp& op,
                                                     const raster::dynamic::DynamicImage& image, ModeName mode);
    Result<raster::dynamic::DynamicImage> (*draw_batch)(const raster::dynamic::DynamicImage& image, OpSpan ops,
                                                        ModeName mode);
    // A Crop and the Resize after it in one step, or absent where that step declines
    // (then they run one by one); null runs them one by one always.
    std::optional<Result<raster::dynamic::DynamicImage>> (*crop_resize)(const raster::dynamic::DynamicImage& image,
                                                                        const pipeline::PipelineOp::Crop& crop,
                                                                        const pipeline::PipelineOp::Resize& resize,
                                                                        ModeName mode) = nullptr;
    // For records that write into the image they run on (one, or a run of drawing records):
    // their write in place where their result keeps the image's storage and size, none where
    // it does not (they then run as above), or their executor's error. Null: never in place.
    Result<std::optional<InPlaceWrite>> (*in_place)(const raster::dynamic::DynamicImage& image, OpSpan ops,
                                                    ModeName mode) = nullptr;
};
[[nodiscard]] const CpuBatchHooks& registry_hooks() noexcept;

[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_cpu_batch(OpSpan ops, BatchInput image, ModeName mode,
                                                                      const CpuBatchHooks& hooks);

// The transposition group: code = axes swapped x 4 + vertical flip x 2 + horizontal
// flip. Methods 0..6 as in Image.transpose, 7 the identity.
[[nodiscard]] std::uint8_t transpose_code(std::uint8_t method) noexcept;
[[nodiscard]] std::uint8_t transpose_method(std::uint8_t code) noexcept;
// The single method equal to applying `first`, then `next`.
[[nodiscard]] std::uint8_t compose_transpose(std::uint8_t first, std::uint8_t next) noexcept;

}  // namespace zarvel::compute::pool_cpu
