// The GPU back end.

#include "compute/pool_gpu/mod.hpp"

#include <string>

#include "compute/pool_cpu/mod.hpp"
#include "compute/telemetry.hpp"

namespace zarvel::compute::pool_gpu {

Result<bool> GpuPool::supports(const pipeline::PipelineOp&) const { return false; }

Result<raster::dynamic::DynamicImage> GpuPool::execute_batch(OpSpan ops, const raster::dynamic::DynamicImage& image,
                                                             ModeName mode) const {
    record_pipeline_backend_fallback(std::string(GPU_UNAVAILABLE_REASON));
    return pool_cpu::CpuPool{}.execute_batch(ops, image, mode);
}

Result<raster::dynamic::DynamicImage> GpuPool::execute_batch_strict(OpSpan ops,
                                                                    const raster::dynamic::DynamicImage& image,
                                                                    ModeName mode) const {
    // The strict policy computes a refused batch on the host as well; only the
    // recorded reason says that it was kept under host control.
    record_pipeline_backend_fallback("exact host semantic control: " + std::string(GPU_UNAVAILABLE_REASON));
    return pool_cpu::CpuPool{}.execute_batch(ops, image, mode);
}

}  // namespace zarvel::compute::pool_gpu
