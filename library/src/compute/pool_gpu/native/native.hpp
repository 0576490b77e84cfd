#pragma once
// Single operations run in the image's own byte layout: one upload, one
// dispatch, one output buffer and a checked readback, instead of the RGBA word
// transport of the general path. The shared frame (ranged bindings, readback,
// staging, telemetry) and the executors built on it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compute/pool_gpu/device/buffers.hpp"
#include "compute/pool_gpu/admission/planners.hpp"
#include "compute/telemetry.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

class GpuInner;

// Why an unpinned batch stayed on the host although the device could run it.
inline constexpr std::string_view DEVICE_SLOWER_REASON = "batch costs less on the host than on this device";

// While the road of an unpinned batch runs on this thread: the pixels its host run
// touches. The general path weighs the plan its encoder records against them, and
// a native executor the variant and grid it dispatches, before either writes
// anything to the device; where the host costs less the road goes there under
// DEVICE_SLOWER_REASON. None outside, or for a pinned batch, which runs on the
// device whatever it costs.
// Every variant a native executor dispatches, from the executors' own tables; the
// weighing refuses any other, so a new executor cannot leave the list.
[[nodiscard]] std::span<const std::string_view> native_executor_variants() noexcept;

class HostCostScope {
public:
    explicit HostCostScope(std::optional<std::uint64_t> host_pixels) noexcept;
    ~HostCostScope();
    HostCostScope(const HostCostScope&) = delete;
    HostCostScope& operator=(const HostCostScope&) = delete;
    [[nodiscard]] static std::optional<std::uint64_t> current() noexcept;
    // Whether the host costs less than `invocations` and `transfer_bytes` on this
    // device; false outside a scope. The invocations weighed are kept for the thread.
    [[nodiscard]] static bool host_costs_less(const GpuInner& gpu, std::uint64_t invocations,
                                              std::uint64_t transfer_bytes) noexcept;
    // The invocations this thread's last weighing counted (tests compare them with the dispatches').
    [[nodiscard]] static std::optional<std::uint64_t> last_weighed() noexcept;
    // The variant a native executor last weighed in this thread's current scope; none
    // where the scope's road took the general path.
    [[nodiscard]] static std::optional<std::string_view> last_weighed_native_variant() noexcept;

private:
    std::optional<std::uint64_t> before_;
};

// One binding of a native dispatch: [0, size) of `buffer`.
struct NativeBinding {
    layer::Buffer buffer{};
    std::uint64_t size = 0;
};

// What a native executor dispatches and reads back.
struct NativeDispatch {
    std::string_view label{};    // bind group, encoder and pass
    std::string_view variant{};  // an internal variant, or a registry key with its file
    std::string_view file{};     // empty for an internal variant
    std::span<const NativeBinding> bindings{};  // in binding order
    Grid grid{};
    layer::Buffer output{};
    std::uint64_t padded_output = 0;  // the mapped and copied length
    std::uint64_t exact_output = 0;   // the bytes kept
    std::string_view submission = "GPU native submission";  // the stage its submission's wait and poll name
    std::string_view readback_mismatch{};          // InternalError text of a wrong mapped length
};

// The kept bytes and the number of staging copies made.
struct NativeOutput {
    std::vector<std::uint8_t> bytes;
    std::uint64_t staging_copies = 0;
};

// Resolves the variant, records one dispatch and reads [0, padded) of the
// output back (through a staging copy unless the set is mappable). The
// staging buffer is recycled on success and released on failure.
[[nodiscard]] Result<NativeOutput> run_native_dispatch(GpuInner& gpu, const BufferPool& set,
                                                       const NativeDispatch& dispatch);

// The padded bytes a native executor moved.
struct NativeTransfer {
    std::uint64_t upload = 0;
    std::uint64_t readback = 0;
    std::uint64_t auxiliary = 0;
    std::uint64_t parameters = 0;
    std::uint64_t fused_operations = 0;
    bool mapped_upload = false;  // written in place, not copied
};
// Replaces the thread's resource record (when telemetry is on) and sets one
// dispatch; the copies are the upload (unless mapped) and the staging copy, if any.
void record_native_telemetry(const BufferPool& set, const NativeOutput& out, const NativeTransfer& transfer);

// A lone Transpose of packed RGB bytes; the result is RGB.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_native_rgb_transpose(
    GpuInner& gpu, const pipeline::PipelineOp& op, const raster::dynamic::DynamicImage& source,
    const PackedRgbLayout& layout, BufferPool& set);

// A lone Transpose (any method) of RGBA, whose words are already the
// transport: the registry's Transpose shader. `mapped` writes the pixels into
// the set's mapped input buffer (devices with mappable storage) instead of
// queueing a copy into buffer A.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_native_rgba_transpose(
    GpuInner& gpu, std::uint8_t method, const raster::dynamic::DynamicImage& source, BufferPool& set, bool mapped);

// A lone vertical Flip of one- or two-byte pixels (formats 0 to 4), in the source's storage.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_native_byte_flip(
    GpuInner& gpu, const raster::dynamic::DynamicImage& source, std::uint8_t format, const NativeFlipPlan& plan,
    BufferPool& set);

// A Crop inside an RGB image on its packed bytes.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_native_rgb_crop(GpuInner& gpu,
                                                                           const raster::dynamic::DynamicImage& image,
                                                                           std::uint32_t left, std::uint32_t top,
                                                                           const NativeRgbCropPlan& plan,
                                                                           BufferPool& set);

// A lone Merge of three L bands into RGB: band 0 is the image, `others` the
// host's one-row L image of bands 1 and 2 back to back.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_native_rgb_luma_merge(
    GpuInner& gpu, const raster::dynamic::DynamicImage& band0, const raster::dynamic::DynamicImage& others,
    const NativeRgbMergePlan& plan, BufferPool& set);

// An alpha put giving RGBA: a constant `alpha` on an RGB image (no mask), or
// an L mask's bytes on an RGB or RGBA image.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_native_put_alpha(
    GpuInner& gpu, const raster::dynamic::DynamicImage& image, const raster::dynamic::DynamicImage* mask,
    std::uint8_t alpha, const NativePutAlphaPlan& plan, BufferPool& set);

// A Pad of an "HSV" image that only adds rows of fill; the result is its RGB storage.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_native_hsv_pad(GpuInner& gpu,
                                                                          const raster::dynamic::DynamicImage& image,
                                                                          const NativeHsvPadPlan& plan,
                                                                          BufferPool& set);

// One per-sample operation (or Multiply fused with the Screen after it) on the
// stored bytes, four samples to a word; the result keeps the input's storage.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_native_byte_op(
    GpuInner& gpu, const pipeline::PipelineOp& op, const raster::dynamic::DynamicImage& image,
    const raster::dynamic::DynamicImage* second, std::uint8_t channels, bool fused, BufferPool& set);

// CompositeModule of two images of one layout through a mask of their size:
// image 1 where the mask is 255, image 2 where it is 0. The result has the
// images' layout.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_native_composite(
    GpuInner& gpu, const raster::dynamic::DynamicImage& image, const raster::dynamic::DynamicImage& second,
    const raster::dynamic::DynamicImage& mask, const NativeCompositeLayout& layout, BufferPool& set);

// A lone Paste of a whole image on the stored bytes, in any of the planned
// forms; the result has the destination's storage.
[[nodiscard]] Result<raster::dynamic::DynamicImage> execute_native_paste(
    GpuInner& gpu, const raster::dynamic::DynamicImage& destination, const raster::dynamic::DynamicImage& source,
    const raster::dynamic::DynamicImage* mask, const NativePastePlan& plan, BufferPool& set);

}  // namespace zarvel::compute::pool_gpu
