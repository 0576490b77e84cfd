#pragma once
// GPU buffers the back end owns: the owning handle, the grow-only slot, the
// lendable working-buffer set and the readback staging buffer. The pools that
// keep them between batches are GpuInner's (mod.hpp, buffers.cpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "compute/pool_gpu/device/layer.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

// Usages of the pooled buffers.
inline constexpr std::uint32_t WORKING_USAGE = layer::usage::STORAGE | layer::usage::COPY_DST | layer::usage::COPY_SRC;
inline constexpr std::uint32_t STORAGE_INPUT_USAGE = layer::usage::STORAGE | layer::usage::COPY_DST;
inline constexpr std::uint32_t PARAMS_USAGE = layer::usage::STORAGE | layer::usage::COPY_DST;
inline constexpr std::uint32_t MAPPED_INPUT_USAGE = layer::usage::STORAGE | layer::usage::MAP_WRITE;
inline constexpr std::uint32_t STAGING_USAGE = layer::usage::MAP_READ | layer::usage::COPY_DST;
static_assert(WORKING_USAGE == 0x8C && STORAGE_INPUT_USAGE == 0x88 && PARAMS_USAGE == 0x88 &&
              MAPPED_INPUT_USAGE == 0x82 && STAGING_USAGE == 0x9);

// The words of one dispatch band (`banded_wgsl`).
inline constexpr std::uint64_t DISPATCH_BAND_BYTES = 32;

// The bounds of what the pools keep.
inline constexpr std::uint64_t POOL_RETAINED_BYTES_MAX = 134'217'728;
inline constexpr std::size_t POOL_SETS_MAX = 4;
inline constexpr std::uint64_t STAGING_RETAINED_BYTES_MAX = 67'108'864;
inline constexpr std::size_t STAGING_BUFFERS_MAX = 2;

// One GPU buffer, destroyed when its owner lets go.
class GpuBuffer {
public:
    GpuBuffer() = default;
    GpuBuffer(std::shared_ptr<layer::GpuLayer> gpu, layer::Buffer handle, std::uint64_t size) noexcept
        : layer_(std::move(gpu)), handle_(handle), size_(size) {}
    GpuBuffer(GpuBuffer&& other) noexcept { *this = std::move(other); }
    GpuBuffer& operator=(GpuBuffer&& other) noexcept;
    GpuBuffer(const GpuBuffer&) = delete;
    GpuBuffer& operator=(const GpuBuffer&) = delete;
    ~GpuBuffer() { reset(); }

    void reset() noexcept;
    [[nodiscard]] layer::Buffer handle() const noexcept { return handle_; }
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
    [[nodiscard]] explicit operator bool() const noexcept { return layer_ != nullptr; }

private:
    std::shared_ptr<layer::GpuLayer> layer_;
    layer::Buffer handle_{};
    std::uint64_t size_ = 0;
};

// A recorded command buffer, released unsubmitted (with what its commands hold)
// when its owner lets go; a submission, which releases it, takes it first.
class GpuCommandBuffer {
public:
    GpuCommandBuffer() = default;
    GpuCommandBuffer(std::shared_ptr<layer::GpuLayer> gpu, layer::CommandBuffer handle) noexcept
        : layer_(std::move(gpu)), handle_(handle) {}
    GpuCommandBuffer(GpuCommandBuffer&& other) noexcept { *this = std::move(other); }
    GpuCommandBuffer& operator=(GpuCommandBuffer&& other) noexcept;
    GpuCommandBuffer(const GpuCommandBuffer&) = delete;
    GpuCommandBuffer& operator=(const GpuCommandBuffer&) = delete;
    ~GpuCommandBuffer() { reset(); }

    void reset() noexcept;
    // The handle, no longer owned: a submission releases it.
    [[nodiscard]] layer::CommandBuffer take() noexcept;
    [[nodiscard]] layer::CommandBuffer handle() const noexcept { return handle_; }

private:
    std::shared_ptr<layer::GpuLayer> layer_;
    layer::CommandBuffer handle_{};
};

namespace testing {
// Called on the thread that destroys a GPU buffer, after each destruction (tests: which thread
// destroys them, and holding what); null for none. Returns the hook it replaces.
using BufferDestroyedHook = void (*)() noexcept;
BufferDestroyedHook set_buffer_destroyed_hook(BufferDestroyedHook hook) noexcept;
}  // namespace testing

// A new buffer, not mapped at creation; ValueError "GPU buffer creation failed: {}" with the layer's text.
[[nodiscard]] Result<GpuBuffer> create_gpu_buffer(const std::shared_ptr<layer::GpuLayer>& gpu, layer::Device device,
                                                  std::string_view label, std::uint64_t size, std::uint32_t usage);

// A slot that only grows; it keeps the usage it was created with.
struct ReusableGpuBuffer {
    GpuBuffer buffer;
    std::uint64_t capacity = 0;

    // Grows to max(requested, 1) rounded up to max(alignment, 4) when that is
    // above the capacity; the replaced buffer is released.
    [[nodiscard]] Status ensure_capacity(const std::shared_ptr<layer::GpuLayer>& gpu, layer::Device device,
                                         std::string_view label, std::uint32_t usage, std::uint64_t requested,
                                         std::uint64_t alignment);
};

// The capacity `ensure_capacity` grows to, or none when it does not fit 64 bits.
[[nodiscard]] std::optional<std::uint64_t> reusable_capacity_for(std::uint64_t requested,
                                                                 std::uint64_t alignment) noexcept;

// One lendable working-buffer set, for images of up to `capacity` pixels.
struct BufferPool {
    GpuBuffer buf_a;   // "gpu_buf_a"
    GpuBuffer buf_b;   // "gpu_buf_b"
    GpuBuffer img2;    // "gpu_buf_img2"
    GpuBuffer img3;    // "gpu_buf_img3"
    GpuBuffer lut;     // "gpu_lut"
    GpuBuffer histogram;  // "gpu_histogram"
    ReusableGpuBuffer batch_params;  // "gpu_batch_params"
    ReusableGpuBuffer batch_img2;    // "gpu_batch_img2"
    ReusableGpuBuffer batch_img3;    // "gpu_batch_img3"
    ReusableGpuBuffer batch_lut;     // "gpu_batch_lut"
    std::optional<ReusableGpuBuffer> mapped_transpose_input;  // "gpu_mapped_transpose_input"
    std::uint32_t capacity = 0;
    bool mappable = false;  // the working buffers carry MAP_READ

    [[nodiscard]] static Result<BufferPool> new_(const std::shared_ptr<layer::GpuLayer>& gpu, layer::Device device,
                                                 std::uint32_t capacity, bool mappable_storage);
    // Bytes the set holds on the device, saturating.
    [[nodiscard]] std::uint64_t retained_bytes() const noexcept;
};

struct StagingBuffer {
    GpuBuffer buffer;  // "gpu_readback_staging", MAP_READ | COPY_DST
    [[nodiscard]] std::uint64_t size() const noexcept { return buffer.size(); }
};

// Where a result is read from: a staging copy, or (none) the result buffer itself.
struct ReadbackTarget {
    std::optional<StagingBuffer> staging;
    std::uint64_t size = 0;
};

}  // namespace zarvel::compute::pool_gpu
