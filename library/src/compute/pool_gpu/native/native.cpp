// The native executors' frame, and the transpose and flip executors.

#include "compute/pool_gpu/native/native.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>

#include "checked_dims.hpp"
#include "compute/pool_gpu/device/arith.hpp"
#include "compute/pool_gpu/device/context.hpp"
#include "compute/pool_gpu/device/recording.hpp"
#include "compute/pool_gpu/words/params.hpp"
#include "compute/pool_gpu/device/readback.hpp"
#include "compute/pool_gpu/shaders/shaders.hpp"
#include "compute/pool_gpu/device/transport.hpp"
#include "compute/shader_coverage.hpp"
#include "image/image.hpp"
#include "raster/image_utils.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

using raster::dynamic::DynamicImage;
using raster::dynamic::DynamicVariant;

// The variants the executors below dispatch that no table of theirs names.
constexpr std::string_view TRANSPOSE_RGB = "__internal_transpose_rgb", TRANSPOSE_RGB_TILED = "__internal_transpose_rgb_tiled",
                           TRANSPOSE_RGBA = "Transpose", FLIP_BYTE_ROWS = "__internal_flip_native_byte_rows",
                           CROP_RGB = "__internal_crop_native_rgb", MERGE_RGB_LUMA = "__internal_merge_native_rgb_luma",
                           PAD_HSV_RGB = "__internal_pad_hsv_native_rgb", COMPOSITE = "__internal_composite_native";

// The eight u32 words of the parameter block that both transpose executors write. The binding
// covers exactly this many bytes, so the constant has to move together with the length of their
// params arrays.
constexpr std::uint64_t TRANSPOSE_PARAM_BYTES = 32;
// Four u32 words, the length of the params array in execute_native_byte_flip, which also binds and
// reports this size.
constexpr std::uint64_t FLIP_PARAM_BYTES = 16;
// The first value that no longer fits a u32 parameter word. Sizes are compared with it in 64 bits
// before they are narrowed.
constexpr std::uint64_t U32_LIMIT = std::uint64_t{1} << 32;

// Methods 2, 4, 5 and 6 exchange width and height, so a 640 by 480 source gives a 480 by 640
// output; every other method keeps the sides. The callers size the output by this answer, so it
// must agree with what the shaders do for the same method number.
bool swaps_sides(std::uint8_t method) { return method == 2 || method == 4 || method == 5 || method == 6; }

// Counts the groups of 16 needed to cover n, rounding up: 16 gives 1, 17 gives 2 and 0 gives 0.
// The sum is made in 64 bits so that an n close to the u32 maximum does not wrap to a tiny count.
std::uint64_t ceil16(std::uint32_t n) { return (std::uint64_t{n} + 15) / 16; }

// Puts one dispatch's parameter words at the start of the set's parameter buffer, growing it first
// if needed. The buffer is shared by the executors and may be longer than the block, which is why
// they bind the block's own size and not the buffer's. Its handle has to be taken after this call,
// since growth may put another buffer in its place.
Status write_params(GpuInner& gpu, BufferPool& set, std::string_view label, std::span<const std::uint32_t> words) {
    ZV_TRY_VOID(set.batch_params.ensure_capacity(gpu.gpu_shared(), gpu.device(), label, PARAMS_USAGE,
                                                 words.size_bytes(), gpu.limits().min_storage_buffer_offset_alignment));
    gpu.gpu().write_buffer(gpu.queue(), set.batch_params.buffer.handle(), 0, word_bytes(words));
    return {};
}

// Writes `data` from `offset` (a whole word) and zeroes the rest of its last word.
Status upload_padded(GpuInner& gpu, layer::Buffer target, std::span<const std::uint8_t> data, std::string_view empty,
                     std::uint64_t offset = 0) {
    // Empty data is refused with the caller's own text, so a binding never rests on an upload that
    // wrote nothing.
    if (data.empty()) return std::unexpected(error::internal_error(std::string(empty)));
    // WebGPU queue writes must have a size that is a multiple of four, so the data goes in two
    // parts. For 10 bytes the first write carries 8, and the second carries the last 2 followed by
    // two zeros at offset + 8.
    const std::size_t whole = data.size() / 4 * 4;
    if (whole != 0) gpu.gpu().write_buffer(gpu.queue(), target, offset, data.first(whole));
    if (whole != data.size()) {
        // The array starts zeroed, so the pad bytes of the last word are zero and do not carry
        // over what an earlier batch left in the buffer.
        std::array<std::uint8_t, 4> tail{};
        std::ranges::copy(data.subspan(whole), tail.begin());
        gpu.gpu().write_buffer(gpu.queue(), target, offset + whole, tail);
    }
    return {};
}

// The names and texts of one paste form.
struct PasteTexts {
    // The fields are filled by position, here and in execute_native_paste, and they share one
    // type. A field that is inserted or moved shifts the later texts without a compile error, and
    // `variant` is among them, so the wrong shader name could be looked up.
    std::string_view label, variant, source_label, params_label, layout, limits, empty, readback, submission;
};

// Used when source and destination have the same channel count and there is no mask, so that bytes
// are pasted as they are.
constexpr PasteTexts BYTE_PASTE{"gpu_native_byte_paste", "__internal_paste_native_bytes",
                                "gpu_paste_native_byte_source", "gpu_paste_native_byte_params",
                                "GPU native Paste layout mismatch", "GPU native Paste exceeds adapter buffer limits",
                                "GPU native Paste upload is empty", "GPU native Paste readback length mismatch",
                                "GPU native Paste submission"};
// Used when a three-channel source without a mask goes onto a destination with the plan's channel
// count. The source's byte count is then worked out with 3 channels instead of the destination's.
constexpr PasteTexts RGB_TO_RGBA_PASTE{
    "gpu_native_rgb_to_rgba_paste", "__internal_paste_native_rgb_to_rgba", "gpu_paste_native_rgb_to_rgba_source",
    "gpu_paste_native_rgb_to_rgba_params", "GPU native RGB-to-RGBA Paste layout mismatch",
    "GPU native RGB-to-RGBA Paste exceeds adapter buffer limits", "GPU native Paste upload is empty",
    "GPU native RGB-to-RGBA Paste readback length mismatch", "GPU native RGB-to-RGBA Paste submission"};

// One masked paste shader, chosen by the mode text in the plan. The label and the variant differ
// by mode; the remaining texts are shared and are filled in by execute_native_paste.
struct MaskedPasteShader {
    std::string_view mode, label, variant;
};
// Searched by mode in execute_native_paste, where a mode without a row is refused.
// native_executor_variants collects the variants from this table, so a new row is listed there
// without another edit.
constexpr std::array<MaskedPasteShader, 5> MASKED_PASTE_SHADERS{{
    {"L", "gpu_native_masked_l_paste", "__internal_paste_native_masked_l"},
    {"LA", "gpu_native_masked_la_paste", "__internal_paste_native_masked_la"},
    {"PA", "gpu_native_masked_pa_paste", "__internal_paste_native_masked_pa"},
    {"RGB", "gpu_native_masked_rgb_paste", "__internal_paste_native_masked_rgb"},
    {"RGBA", "gpu_native_masked_rgba_paste", "__internal_paste_native_masked_rgba"},
}};

}  // namespace

namespace {
// The host's cost in pixels for the work now being tried on this thread. No value means that no
// weighing is wanted, and then the device is never refused for being slower.
thread_local std::optional<std::uint64_t> host_cost_pixels;
// The invocation count of the latest weighing on this thread. It is written only while a host cost
// is set, and a new scope does not clear it, so it can date from an earlier scope.
thread_local std::optional<std::uint64_t> last_weighed_invocations;
// The variant most recently handed to weigh_native_dispatch on this thread. Opening a
// HostCostScope clears it, so a value read after that names a dispatch from within the scope.
thread_local std::optional<std::string_view> last_weighed_variant;
}  // namespace

// Without a host cost in force the answer is false and nothing is recorded. Otherwise the count is
// stored before the comparison, so last_weighed reports it whichever side wins. The verdict itself
// comes from the device's speed figures, given the host's pixels, the invocations and the bytes
// moved.
bool HostCostScope::host_costs_less(const GpuInner& gpu, std::uint64_t invocations,
                                    std::uint64_t transfer_bytes) noexcept {
    if (!host_cost_pixels) return false;
    last_weighed_invocations = invocations;
    return gpu.speed().host_costs_less(*host_cost_pixels, invocations, transfer_bytes);
}
std::optional<std::uint64_t> HostCostScope::last_weighed() noexcept { return last_weighed_invocations; }

std::optional<std::string_view> HostCostScope::last_weighed_native_variant() noexcept { return last_weighed_variant; }

// Saves the outer scope's cost so that scopes can nest. Passing no value turns the weighing off
// inside this scope even if the outer one had it on.
HostCostScope::HostCostScope(std::optional<std::uint64_t> host_pixels) noexcept : before_(host_cost_pixels) {
    host_cost_pixels = host_pixels;
    last_weighed_variant.reset();
}
// Puts the outer cost back. The state is per thread, so a scope must end on the thread that opened
// it, and nested scopes must end in reverse order. The last variant and count are left alone, so
// they can still be read after the scope has closed.
HostCostScope::~HostCostScope() { host_cost_pixels = before_; }
std::optional<std::uint64_t> HostCostScope::current() noexcept { return host_cost_pixels; }

namespace {

// The shader of a native dispatch: an internal variant, or a registry key with its file.
Result<ShaderVariant> native_shader(std::string_view variant, std::string_view file) {
    // An empty file name means that the variant is looked up among the internal shaders. Otherwise
    // the key and the file are taken as given and the text comes from the embedded WGSL. The
    // caller's choice of file therefore decides which of the two name spaces the variant belongs
    // to.
    const std::optional<ShaderVariant> shader =
        file.empty() ? internal_variant(variant) : std::optional(ShaderVariant{variant, file, embedded_wgsl(file)});
    // Two cases end here: an internal name that is not known, and a shader whose text is empty.
    // Both are turned away before a pipeline is asked for.
    if (!shader || shader->wgsl.empty()) {
        return std::unexpected(error::value_error("GPU operation '" + std::string(variant) +
                                                  "' has no validated executable pipeline"));
    }
    return *shader;
}

// Weighs the one dispatch an executor is about to make (its variant and grid, as it
// hands them to run_native_dispatch, and the padded bytes it moves) before it writes
// anything: DEVICE_SLOWER_REASON where the host costs less.
Status weigh_native_dispatch(const GpuInner& gpu, std::string_view variant, std::string_view file, Grid grid,
                             std::uint64_t transfer) {
    // Keeps native_executor_variants complete: a dispatch whose variant is not listed fails at
    // once, whether or not a host cost is set. An executor with a new shader therefore does not
    // run until the name is in that list.
    if (std::ranges::find(native_executor_variants(), variant) == native_executor_variants().end()) {
        return std::unexpected(error::internal_error("GPU native executor variant is not in its list"));
    }
    // Set ahead of the shader lookup and the comparison, so the name is known even when the
    // dispatch is then refused, and also when no host cost is in force.
    last_weighed_variant = variant;
    const ShaderVariant shader = ZV_TRY(native_shader(variant, file));
    // Workgroups in the grid times the invocations that the shader's own text declares for each
    // workgroup. A 4 by 3 grid with 256 invocations per group weighs 3072. The product saturates,
    // since a wrapped count would make a huge dispatch look cheap.
    const std::uint64_t invocations =
        sat_mul(std::uint64_t{grid.x} * grid.y, layer::wgsl_workgroup_invocations(shader.wgsl));
    if (HostCostScope::host_costs_less(gpu, invocations, transfer)) {
        return std::unexpected(error::value_error(std::string(DEVICE_SLOWER_REASON)));
    }
    return {};
}

}  // namespace

// Runs one compute pass over buffers the caller has already filled and returns the output bytes
// without their tail padding. It resolves the pipeline, binds, records, submits and reads back, in
// that order. The caller must have uploaded its inputs and written its parameters first, because
// nothing here touches their contents.
Result<NativeOutput> run_native_dispatch(GpuInner& gpu, const BufferPool& set, const NativeDispatch& d) {
    const std::optional<ShaderVariant> shader = ZV_TRY(native_shader(d.variant, d.file));
    const PipelineHandle pipeline = ZV_TRY(gpu.resolve_pipeline(shader->variant, shader->file, shader->wgsl));
    // The final resize may only cut padding. An exact size above the padded one would instead
    // append zero bytes that the shader never wrote, and a zero size would leave nothing to bind
    // or read back.
    if (d.exact_output > d.padded_output || d.padded_output == 0) {
        return std::unexpected(error::internal_error("GPU native output does not match its plan"));
    }
    layer::GpuLayer& l = gpu.gpu();
    // Five is the most an executor here uses: the composite binds two images, a mask, the output
    // and the parameters. A longer list is refused before the loop could write past the array.
    std::array<layer::BindGroupEntry, 5> entries{};
    if (d.bindings.size() > entries.size()) {
        return std::unexpected(error::internal_error("GPU native dispatch has too many bindings"));
    }
    // A binding's number is its position in the caller's list, so that order has to match the
    // shader's declarations. Each range starts at 0 and ends at the given size, not at the
    // buffer's end; the buffers are reused and may be larger, and a runtime-sized WGSL array takes
    // its length from the bound range.
    for (std::size_t i = 0; i < d.bindings.size(); ++i) {
        entries[i] = ZV_TRY(ranged_binding(d.bindings[i].buffer, ByteRange{0, d.bindings[i].size}));
        entries[i].binding = static_cast<std::uint32_t>(i);
    }
    // Done before the bind group exists, so a failure here leaves no group to release. A target
    // without a staging buffer means that the output buffer itself is read.
    ReadbackTarget target = ZV_TRY(gpu.prepare_readback(set.mappable, d.padded_output));
    const layer::BindGroup group =
        l.create_bind_group(gpu.device(), d.label, pipeline->layout, std::span(entries).first(d.bindings.size()));
    Recording recording(gpu, d.label);
    recording.begin_pass(d.label);
    // The status is held back until the group has been released. Returning straight from a failed
    // dispatch would leak the group.
    const Status recorded = recording.dispatch(*pipeline, group, d.grid.x, d.grid.y);
    l.release_bind_group(group);
    ZV_TRY_VOID(recorded);
    recording.end_pass();
    // WebGPU does not allow a buffer copy while a compute pass is open on the encoder, so the copy
    // follows end_pass. It goes into the same recording as the dispatch and hence sees the
    // shader's finished output. The padded size is copied because copy sizes must be multiples of
    // four.
    if (target.staging) {
        l.copy_buffer(recording.encoder(), d.output, 0, target.staging->buffer.handle(), 0, d.padded_output);
    }
    ZV_TRY_VOID(recording.submit(d.submission));
    // Has to match the choice made when recording: the staging copy if there is one, else the
    // output buffer itself.
    const layer::Buffer source = target.staging ? target.staging->buffer.handle() : d.output;
    std::vector<std::uint8_t> bytes = ZV_TRY(readback_bytes(gpu, d.padded_output, source));
    // Compared with the padded size before trimming. After the resize a short readback would have
    // the right length and its missing end would be zeros.
    if (bytes.size() != d.padded_output) return std::unexpected(error::internal_error(std::string(d.readback_mismatch)));
    // Drops the padding at the very end only. A 3 by 3 RGB image has 27 bytes, 28 are read and the
    // last one goes. Padding inside the data, such as the flip's row padding, is the caller's to
    // remove.
    bytes.resize(static_cast<std::size_t>(d.exact_output));
    record_pipeline_allocation(d.exact_output);
    // The 1 or 0 is the number of staging copies, which record_native_telemetry adds to its count
    // of full-frame copies.
    NativeOutput out{std::move(bytes), target.staging ? 1u : 0u};
    // The staging buffer goes back for reuse only here, once its contents are in `bytes`. The
    // error returns above do not recycle it.
    if (target.staging) gpu.recycle_staging(*std::move(target.staging));
    return out;
}

// Stores the byte counts of one finished dispatch, and does nothing while telemetry is off. The
// executors call it after the readback has succeeded, so a refused or failed batch leaves the
// earlier record in place.
void record_native_telemetry(const BufferPool& set, const NativeOutput& out, const NativeTransfer& transfer) {
    if (!pipeline_telemetry_enabled()) return;
    PipelineResourceTelemetry record;
    record.upload_bytes = transfer.upload;
    record.readback_bytes = transfer.readback;
    record.auxiliary_bytes = transfer.auxiliary;
    record.parameter_bytes = transfer.parameters;
    record.retained_cache_bytes = set.retained_bytes();
    // The upload counts as one full-frame copy unless the host wrote straight into mapped memory,
    // and a staging readback counts as another. A queue upload with a staging readback gives 2; a
    // mapped upload read back directly gives 0.
    record.full_frame_copy_count = (transfer.mapped_upload ? 0 : 1) + out.staging_copies;
    record.fused_operation_count = transfer.fused_operations;
    store_pipeline_resource_telemetry(record);
    store_pipeline_dispatch_count(1);
}

// Transposes or rotates one RGB image held as packed three-byte pixels. The caller supplies the
// transfer layout and this function works out the output size again and compares the two, so a
// layout made for another image is refused before anything is uploaded. Pixels go into buffer A,
// the shader writes buffer B, and B is read back.
Result<DynamicImage> execute_native_rgb_transpose(GpuInner& gpu, const pipeline::PipelineOp& op,
                                                  const DynamicImage& source, const PackedRgbLayout& layout,
                                                  BufferPool& set) {
    const auto* transpose = op.get_if<pipeline::PipelineOp::Transpose>();
    if (!transpose) return std::unexpected(error::internal_error("GPU native dispatch requires one transpose"));
    if (source.variant() != DynamicVariant::ImageRgb8) {
        return std::unexpected(error::internal_error("GPU native transpose storage variant mismatch"));
    }
    const std::uint8_t method = transpose->method;
    const std::uint32_t sw = source.width(), sh = source.height();
    const std::uint32_t ow = swaps_sides(method) ? sh : sw, oh = swaps_sides(method) ? sw : sh;
    const std::uint64_t out_bytes = ZV_TRY(checked_dims::CheckedDims::new_(ow, oh, 3)).byte_count;
    // Moving pixels around never changes their number, so the output must have exactly the
    // source's byte count. The same figure sizes both bindings, which is why a difference stops
    // the run.
    if (out_bytes != source.as_bytes().size()) {
        return std::unexpected(error::internal_error("GPU native transpose output differs from its checked source size"));
    }
    if (out_bytes != layout.bytes) {
        return std::unexpected(error::internal_error("GPU packed RGB output differs from its checked transfer size"));
    }
    const layer::Limits& limits = gpu.limits();
    const std::uint32_t max_groups = limits.max_compute_workgroups_per_dimension;
    // Tiles read source rows and write whole output words, when the output
    // width lets every tile row start on a word.
    const bool tiled = ow % 4 == 0 && swaps_sides(method) && ceil16(ow) <= max_groups && ceil16(oh) <= max_groups;
    // A packed row takes 3 * ow bytes, which is a whole number of words only when ow is a multiple
    // of 4. At ow = 480 each row has 360 words and a 16-pixel tile has 12, so no two tiles write
    // the same word. At ow = 478 a row has 1434 bytes and the next one starts in the middle of a
    // word, so the untiled variant is used.
    const std::string_view variant = tiled ? TRANSPOSE_RGB_TILED : TRANSPOSE_RGB;
    // The tiled variant uses one workgroup per 16 by 16 block of output, so 480 by 640 takes a 30
    // by 40 grid. The other variant takes the layout's workgroups in a single row.
    const Grid grid = tiled ? Grid{static_cast<std::uint32_t>(ceil16(ow)), static_cast<std::uint32_t>(ceil16(oh))}
                            : Grid{layout.workgroups, 1};
    // Only the untiled variant can fail here, because `tiled` already required both of its group
    // counts to be within the limit.
    if (grid.x > max_groups || grid.y > max_groups) {
        return std::unexpected(error::value_error("GPU native transpose exceeds adapter workgroup limit"));
    }
    const std::uint64_t transfer = layout.padded;
    // The working buffers hold four bytes per pixel of capacity, and A and B both have to hold the
    // whole transfer. The product is made in 64 bits so that a large capacity cannot wrap. The
    // device's own limits are separate and are checked as well, since the bindings cover
    // `transfer` bytes.
    if (transfer < out_bytes || transfer > 4 * std::uint64_t{set.capacity} ||
        transfer > limits.max_storage_buffer_binding_size || transfer > limits.max_buffer_size) {
        return std::unexpected(error::value_error("GPU native transpose exceeds adapter buffer limits"));
    }
    // Twice the transfer, because the padded pixels go up once and come back once.
    ZV_TRY_VOID(weigh_native_dispatch(gpu, variant, {}, grid, 2 * transfer));
    // This block begins with the output size. The block in execute_native_rgba_transpose begins
    // with the source size and has the output size in words 5 and 6, so the two arrays cannot
    // stand in for each other although they are equally long.
    const std::array<std::uint32_t, 8> params{ow, oh, 2, 0, method, 0, 0, 0};
    ZV_TRY_VOID(write_params(gpu, set, "gpu_batch_params", params));
    ZV_TRY_VOID(upload_packed_rgb(gpu, set, source.as_bytes(), layout.bytes, transfer));
    const std::array<NativeBinding, 3> bindings{NativeBinding{set.buf_a.handle(), transfer},
                                                NativeBinding{set.buf_b.handle(), transfer},
                                                NativeBinding{set.batch_params.buffer.handle(), TRANSPOSE_PARAM_BYTES}};
    NativeOutput out = ZV_TRY(run_native_dispatch(
        gpu, set,
        NativeDispatch{.label = "gpu_native_transpose",
                       .variant = variant,
                       .bindings = bindings,
                       .grid = grid,
                       .output = set.buf_b.handle(),
                       .padded_output = transfer,
                       .exact_output = out_bytes,
                       .submission = "GPU native transpose submission",
                       .readback_mismatch = "GPU native transpose readback has an unexpected byte length"}));
    record_native_telemetry(set, out, {.upload = transfer, .readback = transfer, .parameters = TRANSPOSE_PARAM_BYTES});
    // The sides are those of the output, already exchanged where the method asks for it. With the
    // source's sides the byte count would still fit, but the rows would break in the wrong places.
    auto image = raster::image_utils::raw_bytes_to_image_with_empty(ow, oh, std::move(out.bytes), 3, false);
    if (!image) return std::unexpected(error::internal_error("bad native transpose readback shape"));
    return image;
}

// Transposes or rotates one RGBA image. Each pixel is a whole word, so there is no padding and no
// condition on the output width, and the tiled shader serves every method. `mapped` changes only
// how the pixels reach the device and which buffer is bound as input.
Result<DynamicImage> execute_native_rgba_transpose(GpuInner& gpu, std::uint8_t method, const DynamicImage& source,
                                                   BufferPool& set, bool mapped) {
    const auto* rgba = source.as<raster::buffer::Rgba8Buffer>();
    if (!rgba) return std::unexpected(error::internal_error("native RGBA Flip admission did not match RGBA storage"));
    const std::uint32_t w = source.width(), h = source.height();
    const std::uint32_t ow = swaps_sides(method) ? h : w, oh = swaps_sides(method) ? w : h;
    const std::uint64_t bytes = ZV_TRY(checked_dims::CheckedDims::new_(ow, oh, 4)).byte_count;
    if (bytes != source.as_bytes().size()) {
        return std::unexpected(error::internal_error("GPU native transpose output differs from its checked source size"));
    }
    const layer::Limits& limits = gpu.limits();
    // One workgroup per 16 by 16 block of output pixels, counted on the sides after the exchange.
    // A 100 by 50 source that is turned gives a 50 by 100 output and a 4 by 7 grid.
    const Grid grid{static_cast<std::uint32_t>(ceil16(ow)), static_cast<std::uint32_t>(ceil16(oh))};
    if (grid.x > limits.max_compute_workgroups_per_dimension || grid.y > limits.max_compute_workgroups_per_dimension) {
        return std::unexpected(error::value_error("GPU native transpose exceeds adapter workgroup limit"));
    }
    if (bytes > 4 * std::uint64_t{set.capacity} || bytes > limits.max_storage_buffer_binding_size ||
        bytes > limits.max_buffer_size) {
        return std::unexpected(error::value_error("GPU native transpose exceeds adapter buffer limits"));
    }
    // The same two transfers are weighed whether the upload is mapped or queued.
    ZV_TRY_VOID(weigh_native_dispatch(gpu, TRANSPOSE_RGBA, "transpose.wgsl", grid, 2 * bytes));
    // transpose.wgsl's block: source size, mode code 3 (RGBA), the method, output size.
    const std::array<std::uint32_t, 8> params{w, h, 3, 0, method, ow, oh, 0};
    ZV_TRY_VOID(write_params(gpu, set, "gpu_batch_params", params));
    // Buffer A is the input unless the mapped path below replaces it. The binding list is built
    // after that choice, so it names the buffer that was really filled.
    layer::Buffer input = set.buf_a.handle();
    if (mapped) {
        // The device reads the pixels where the host wrote them: no queue copy.
        ZV_TRY_VOID(upload_native_transpose_mapped(gpu, source.as_bytes(), bytes, bytes, set));
        // The mapped upload leaves its buffer in the set instead of returning it. Its presence is
        // checked before the optional is dereferenced.
        if (!set.mapped_transpose_input) {
            return std::unexpected(error::internal_error("GPU mapped transpose upload left no input buffer"));
        }
        input = set.mapped_transpose_input->buffer.handle();
    } else {
        ZV_TRY_VOID(upload_rgba(gpu, set, *rgba));
    }
    const std::array<NativeBinding, 3> bindings{NativeBinding{input, bytes}, NativeBinding{set.buf_b.handle(), bytes},
                                                NativeBinding{set.batch_params.buffer.handle(), TRANSPOSE_PARAM_BYTES}};
    NativeOutput out = ZV_TRY(run_native_dispatch(
        gpu, set,
        NativeDispatch{.label = "gpu_native_transpose",
                       .variant = TRANSPOSE_RGBA,
                       .file = "transpose.wgsl",
                       .bindings = bindings,
                       .grid = grid,
                       .output = set.buf_b.handle(),
                       .padded_output = bytes,
                       .exact_output = bytes,
                       .submission = "GPU native transpose submission",
                       .readback_mismatch = "GPU native transpose readback has an unexpected byte length"}));
    // The flag reaches the copy count: a mapped upload is not counted as a full-frame copy, though
    // its bytes are still reported.
    record_native_telemetry(
        set, out, {.upload = bytes, .readback = bytes, .parameters = TRANSPOSE_PARAM_BYTES, .mapped_upload = mapped});
    return raster::image_utils::raw_bytes_to_image_with_empty(ow, oh, std::move(out.bytes), 4, false);
}

// Flips an image of one or two bytes per pixel by moving rows of whole words. The shader gets the
// row layout and no direction. Rows whose length is not a multiple of four are widened on the host
// before the upload and narrowed again after the readback, so the caller sees tight rows on both
// sides.
Result<DynamicImage> execute_native_byte_flip(GpuInner& gpu, const DynamicImage& source, std::uint8_t format,
                                              const NativeFlipPlan& plan, BufferPool& set) {
    if (format > 4) return std::unexpected(error::internal_error("GPU native Flip format is not a byte layout"));
    // Formats 0 to 2 take one byte per pixel, 3 and 4 take two. The storage variant required next
    // follows from that width and not from the exact format.
    const std::uint8_t bpp = format <= 2 ? 1 : 2;
    const DynamicVariant want = bpp == 1 ? DynamicVariant::ImageLuma8 : DynamicVariant::ImageLumaA8;
    if (source.variant() != want) return std::unexpected(error::internal_error("GPU native Flip storage variant mismatch"));
    const std::uint32_t w = source.width(), h = source.height();
    const std::uint64_t bytes = ZV_TRY(checked_dims::CheckedDims::new_(w, h, bpp)).byte_count;
    const std::uint64_t row_bytes = std::uint64_t{w} * bpp;
    // The row length rounded up to whole words. Five L pixels take 5 bytes and a stride of 8,
    // three LA pixels take 6 bytes and also 8, and four L pixels take 4 with no padding.
    const std::uint64_t stride = 4 * ((row_bytes + 3) / 4);
    const std::uint64_t transfer = stride * h;  // below 2^64: both factors are below 2^33
    const layer::Limits& limits = gpu.limits();
    const std::uint32_t max_groups = limits.max_compute_workgroups_per_dimension;
    const std::span<const std::uint8_t> src = source.as_bytes();
    // The plan was made elsewhere, so its figures are compared with those worked out here. The
    // copies below depend on this check: they step through `src` by row_bytes and through the
    // staging rows by stride, and a plan for another image would make the shader's row length
    // disagree with the bytes uploaded.
    if (src.size() != bytes || bytes != h * row_bytes || plan.row_bytes != row_bytes || transfer != plan.transfer_bytes ||
        transfer != 4 * std::uint64_t{plan.word_count} || plan.grid.x > max_groups || plan.grid.y > max_groups ||
        transfer > 4 * std::uint64_t{set.capacity} || transfer > limits.max_storage_buffer_binding_size ||
        transfer > limits.max_buffer_size) {
        return std::unexpected(error::internal_error("GPU native Flip does not match its checked row layout"));
    }
    // Placed after the layout check, so an empty image whose plan agrees is reported as an empty
    // input and not as a mismatch. It also keeps a zero-length range out of the bindings.
    if (transfer == 0) return std::unexpected(error::value_error("GPU native Flip input is empty"));
    ZV_TRY_VOID(weigh_native_dispatch(gpu, FLIP_BYTE_ROWS, {}, plan.grid, 2 * transfer));
    const std::array<std::uint32_t, 4> params{h, plan.row_words, plan.word_count, plan.grid.x};
    ZV_TRY_VOID(write_params(gpu, set, "gpu_native_flip_params", params));
    // Rows that already end on a word are laid out as the shader reads them, so the source is
    // written directly without a staging copy.
    if (stride == row_bytes) {
        gpu.gpu().write_buffer(gpu.queue(), set.buf_a.handle(), 0, src);
    } else {
        // Rows at a whole-word stride; the pad bytes stay zero.
        std::vector<std::uint8_t> rows;
        // This function reports failures through its Result, so running out of memory for the
        // staging rows is turned into an error value here and does not leave as an exception.
        try {
            rows.assign(static_cast<std::size_t>(transfer), 0);
        } catch (const std::bad_alloc&) {
            return std::unexpected(error::memory_error("GPU native Flip staging allocation failed"));
        }
        // Spreads the tight rows out to the stride. With w = 5 and h = 3 at one byte per pixel,
        // the rows at source bytes 0, 5 and 10 go to bytes 0, 8 and 16 of a 24-byte buffer.
        for (std::uint64_t y = 0; y < h; ++y) std::memcpy(&rows[y * stride], &src[y * row_bytes], row_bytes);
        gpu.gpu().write_buffer(gpu.queue(), set.buf_a.handle(), 0, rows);
    }
    const std::array<NativeBinding, 3> bindings{NativeBinding{set.buf_a.handle(), transfer},
                                                NativeBinding{set.buf_b.handle(), transfer},
                                                NativeBinding{set.batch_params.buffer.handle(), FLIP_PARAM_BYTES}};
    // The exact size is given as the whole transfer, because the padding sits at the end of each
    // row. Trimming to `bytes` here would keep the padding of the first rows and cut off pixels of
    // the last.
    NativeOutput out = ZV_TRY(run_native_dispatch(gpu, set,
                                                  NativeDispatch{.label = "gpu_native_byte_flip",
                                                                 .variant = FLIP_BYTE_ROWS,
                                                                 .bindings = bindings,
                                                                 .grid = plan.grid,
                                                                 .output = set.buf_b.handle(),
                                                                 .padded_output = transfer,
                                                                 .exact_output = transfer,
                                                                 .submission = "GPU native Flip submission",
                                                                 .readback_mismatch = "GPU native Flip readback length mismatch"}));
    std::vector<std::uint8_t> pixels;
    // Undoes the widening with the same test as the upload. If the two tests differed, padding
    // would end up among the pixels.
    if (stride == row_bytes) {
        pixels = std::move(out.bytes);
    } else {
        pixels.resize(static_cast<std::size_t>(bytes));
        for (std::uint64_t y = 0; y < h; ++y) std::memcpy(&pixels[y * row_bytes], &out.bytes[y * stride], row_bytes);
    }
    if (pixels.size() != bytes) return std::unexpected(error::internal_error("GPU native Flip omitted a source row"));
    record_native_telemetry(set, out, {.upload = transfer, .readback = transfer, .parameters = FLIP_PARAM_BYTES});
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(pixels), bpp, false);
}

namespace {

// Ties an operation to its shader. The kind is what the table is searched by; the key names the
// variant for the pipeline and the weighing, and the file supplies the WGSL text. Several kinds
// can share one file, and the parameter words then tell them apart.
struct ByteOpShader {
    pipeline::PipelineOpKind kind;
    std::string_view key;
    std::string_view file;
};

using BK = pipeline::PipelineOpKind;
// Invert and InvertChops are Solarize at threshold 0.
constexpr std::array BYTE_OP_SHADERS{
    ByteOpShader{BK::Invert, "InvertNativeBytes", "solarize.wgsl"},
    ByteOpShader{BK::InvertChops, "InvertNativeBytes", "solarize.wgsl"},
    ByteOpShader{BK::Posterize, "PosterizeNativeBytes", "posterize.wgsl"},
    ByteOpShader{BK::Solarize, "Solarize", "solarize.wgsl"},
    ByteOpShader{BK::Multiply, "Multiply", "multiply.wgsl"},
    ByteOpShader{BK::Screen, "Screen", "screen.wgsl"},
    ByteOpShader{BK::Darker, "Darker", "darker.wgsl"},
    ByteOpShader{BK::Lighter, "Lighter", "lighter.wgsl"},
    ByteOpShader{BK::Difference, "Difference", "difference.wgsl"},
    ByteOpShader{BK::Overlay, "Overlay", "overlay.wgsl"},
    ByteOpShader{BK::HardLight, "HardLight", "hard_light.wgsl"},
    ByteOpShader{BK::SoftLight, "SoftLight", "soft_light.wgsl"},
    ByteOpShader{BK::AddModulo, "AddModulo", "add_modulo.wgsl"},
    ByteOpShader{BK::SubtractModulo, "SubtractModulo", "subtract_modulo.wgsl"},
    ByteOpShader{BK::LogicalAnd, "LogicalAnd", "logical_and.wgsl"},
    ByteOpShader{BK::LogicalOr, "LogicalOr", "logical_or.wgsl"},
    ByteOpShader{BK::LogicalXor, "LogicalXor", "logical_xor.wgsl"},
    ByteOpShader{BK::Duplicate, "DuplicateNativeBytes", "duplicate.wgsl"},
    ByteOpShader{BK::Brightness, "BrightnessNativeBytes", "brightness_native.wgsl"},
    ByteOpShader{BK::AlphaComposite, "AlphaComposite", "alpha_composite.wgsl"},
    ByteOpShader{BK::BlendModule, "BlendModule", "blend_module.wgsl"},
    ByteOpShader{BK::PutAlpha, "PutAlphaNativeLA", "put_alpha_native_la.wgsl"},
};
// The same shader under the key of a "PA" image.
constexpr ByteOpShader PA_PUT_ALPHA{BK::PutAlpha, "PutAlphaNativePA", "put_alpha_native_la.wgsl"};
// Kept outside the table, since a search for Multiply must find the plain shader. Only the
// caller's `fused` flag selects this one.
constexpr ByteOpShader FUSED_MULTIPLY_SCREEN{BK::Multiply, "__internal_multiply_screen", "multiply_screen.wgsl"};

// Lists the operations that take no second image; PutAlpha is among them because its alpha is a
// single parameter. execute_native_byte_op requires a second image for every kind not named here,
// so a new one-image row in the table needs an entry in this list too.
bool is_unary_byte_op(BK k) {
    return k == BK::Invert || k == BK::Posterize || k == BK::Solarize || k == BK::Duplicate || k == BK::InvertChops ||
           k == BK::Brightness || k == BK::PutAlpha;
}

}  // namespace

// Applies one operation to an image treated as a plain run of bytes packed four to a word, without
// regard to pixel borders. That lets one path serve images with different channel counts. What
// changes between operations is the shader, the tail of the parameter block and whether a second
// image is uploaded.
Result<DynamicImage> execute_native_byte_op(GpuInner& gpu, const pipeline::PipelineOp& op, const DynamicImage& image,
                                            const DynamicImage* second, std::uint8_t channels, bool fused,
                                            BufferPool& set) {
    const BK kind = op.kind();
    const auto layout_mismatch = [] {
        return std::unexpected(error::internal_error("GPU native byte operation layout mismatch"));
    };
    const std::uint32_t w = image.width(), h = image.height();
    const std::uint64_t bytes = ZV_TRY(checked_dims::CheckedDims::new_(w, h, channels)).byte_count;
    if (bytes != image.as_bytes().size()) return layout_mismatch();
    // The comparison is true in two bad cases: a one-image operation that was given a second
    // image, and a two-image operation that was not. After it `second` is known to be present
    // wherever it is dereferenced without a test. A fused run must also be a Multiply.
    const bool unary = is_unary_byte_op(kind);
    if (unary == (second != nullptr) || (fused && kind != BK::Multiply)) return layout_mismatch();
    // Both images are bound with the same padded length and read at the same byte positions, so
    // size, variant and byte count all have to agree.
    if (second && (second->width() != w || second->height() != h || second->variant() != image.variant() ||
                   second->as_bytes().size() != bytes)) {
        return layout_mismatch();
    }
    // Rounds up to whole words, so 10 bytes become 12 and 3 words. The extra bytes are uploaded as
    // zeros and cut off again after the readback.
    const std::uint64_t padded = (bytes + 3) / 4 * 4;
    if (padded > 4 * std::uint64_t{set.capacity}) {
        return std::unexpected(error::internal_error("GPU native byte operation exceeds its working set"));
    }
    if (padded > gpu.limits().max_storage_buffer_binding_size || padded > gpu.limits().max_buffer_size) {
        return std::unexpected(error::value_error("GPU native byte operation exceeds adapter buffer limits"));
    }
    const std::uint64_t words = padded / 4;
    if (words >= (std::uint64_t{1} << 32)) {
        return std::unexpected(error::value_error("GPU native binary operation is too large"));
    }
    // Folds the word list into rows of at most 1024. A 100 by 100 L image has 10000 bytes and 2500
    // words, which makes 1024 columns, 3 rows and a grid of 64 by 1. The rectangle holds 3072
    // words, more than there are, so the true word count travels in the fourth parameter word.
    const auto columns = static_cast<std::uint32_t>(std::min<std::uint64_t>(words, 1024));
    const auto rows = static_cast<std::uint32_t>((words + columns - 1) / columns);
    const Grid grid{static_cast<std::uint32_t>(ceil16(columns)), static_cast<std::uint32_t>(ceil16(rows))};
    const std::uint32_t max_groups = gpu.limits().max_compute_workgroups_per_dimension;
    if (grid.x > max_groups || grid.y > max_groups) {
        return std::unexpected(error::value_error("GPU native byte operation exceeds adapter workgroup limit"));
    }
    // Null for every other operation. The PutAlpha case of the switch below can use it without a
    // test because the kind has already matched.
    const auto* put_alpha = op.get_if<pipeline::PipelineOp::PutAlpha>();
    const bool pa = put_alpha && put_alpha->source_mode == pipeline::PixelMode::PA;
    // The two special shaders are chosen before the table is searched. A search by kind could not
    // reach the "PA" one, since the table's PutAlpha row has the same kind.
    const auto* shader = fused ? &FUSED_MULTIPLY_SCREEN
                         : pa  ? &PA_PUT_ALPHA
                               : std::ranges::find(BYTE_OP_SHADERS, kind, &ByteOpShader::kind);
    // Only the search can give the end position, so a kind without a row is refused here, before
    // its shader is weighed or a buffer is written.
    if (shader == BYTE_OP_SHADERS.end()) {
        return std::unexpected(error::internal_error("unsupported native binary GPU operation"));
    }
    // A two-image operation moves the padded size three times, up twice and back once. A one-image
    // operation moves it twice.
    ZV_TRY_VOID(weigh_native_dispatch(gpu, shader->key, shader->file, grid, (second ? 3 : 2) * padded));
    // The head that the shaders share; the switch appends what its kind needs. Kinds that reach
    // the default case add nothing, so a plain Multiply has a block of 16 bytes. The length is
    // part of the binding, hence the zeros that fill up some of the tails.
    std::vector<std::uint32_t> params{columns, rows, 9, static_cast<std::uint32_t>(words)};
    switch (kind) {
        case BK::Posterize: params.insert(params.end(), {op.get_if<pipeline::PipelineOp::Posterize>()->bits, 0, 0}); break;
        case BK::Solarize: params.insert(params.end(), {op.get_if<pipeline::PipelineOp::Solarize>()->threshold, 0, 0}); break;
        case BK::Invert: case BK::InvertChops: case BK::Duplicate: params.insert(params.end(), {0, 0, 0}); break;
        case BK::PutAlpha: params.insert(params.end(), {put_alpha->alpha, 0, 0}); break;
        case BK::BlendModule:
            // The factor is a float, so its bit pattern is what goes into the u32 list. Converting
            // the value would drop the fraction: 0.5 would arrive as 0.
            params.insert(params.end(), {finite_f32_bits(op.get_if<pipeline::PipelineOp::BlendModule>()->alpha), 0, 0, 0});
            break;
        // RGBA bytes are already the transport; the source size words are not read.
        case BK::AlphaComposite:
            // Replaces the third head word for four-channel images only; other channel counts keep
            // the general value.
            params[2] = channels == 4 ? 3 : 9;
            params.insert(params.end(), {0, 0});
            break;
        case BK::Brightness: {
            // The shader takes the brightness factor as an integer. A factor for which the
            // conversion gives no result is refused here, and nothing has been written to the
            // device yet.
            const std::optional<std::uint32_t> factor =
                gpu_brightness_factor_int(op.get_if<pipeline::PipelineOp::Brightness>()->factor);
            if (!factor) return std::unexpected(error::value_error("GPU native brightness factor is not exact"));
            // The byte count itself goes into a parameter word. The earlier test bounds only the
            // word count, which allows up to four times as many bytes.
            if (bytes >= (std::uint64_t{1} << 32)) {
                return std::unexpected(error::value_error("GPU native brightness input is too large"));
            }
            // LA keeps its alpha byte.
            const std::uint32_t scaled = image.variant() == DynamicVariant::ImageLumaA8 ? 1 : channels;
            // Brightness needs to know where pixels begin, so the third head word becomes the
            // channel count. An LA image sends 2 channels of which 1 is scaled, while an RGB image
            // sends 3 and 3.
            params[2] = channels;
            params.insert(params.end(), {*factor, static_cast<std::uint32_t>(bytes), scaled, 0});
            break;
        }
        default: break;
    }
    ZV_TRY_VOID(write_params(gpu, set, "gpu_batch_params", params));
    const auto upload = [&](layer::Buffer target, std::span<const std::uint8_t> data) {
        return upload_padded(gpu, target, data, "GPU native byte operation upload is empty");
    };
    // Taken after the switch, because the block's length depends on the kind: 16 bytes for
    // Multiply, 24 for AlphaComposite, 28 for Posterize and 32 for BlendModule.
    const std::uint64_t param_bytes = 4 * std::uint64_t{params.size()};
    // The order of this list gives the binding numbers. One-image operations have input, output,
    // parameters. Two-image ones have the second image at 1, which moves the output to 2 and the
    // parameters to 3.
    std::vector<NativeBinding> bindings{NativeBinding{set.buf_a.handle(), padded}};
    if (kind == BK::AlphaComposite) {
        // The source is composited over the image, which the shader updates in place.
        ZV_TRY_VOID(upload(set.buf_a.handle(), second->as_bytes()));
        // Buffer B holds an input here as well as the result, so no third pixel buffer is bound.
        // Exchanging the two uploads would composite the image over the source.
        ZV_TRY_VOID(upload(set.buf_b.handle(), image.as_bytes()));
    } else {
        ZV_TRY_VOID(upload(set.buf_a.handle(), image.as_bytes()));
        if (second) {
            // The buffer is grown before its handle is read for the upload and the binding, so
            // that both refer to the same buffer.
            ZV_TRY_VOID(set.batch_img2.ensure_capacity(gpu.gpu_shared(), gpu.device(), "gpu_batch_img2",
                                                       STORAGE_INPUT_USAGE, padded, 4));
            ZV_TRY_VOID(upload(set.batch_img2.buffer.handle(), second->as_bytes()));
            bindings.push_back(NativeBinding{set.batch_img2.buffer.handle(), padded});
        }
    }
    bindings.push_back(NativeBinding{set.buf_b.handle(), padded});
    bindings.push_back(NativeBinding{set.batch_params.buffer.handle(), param_bytes});
    NativeOutput out = ZV_TRY(run_native_dispatch(gpu, set,
                                                  NativeDispatch{.label = "gpu_native_byte_op",
                                                                 .variant = shader->key,
                                                                 .file = shader->file,
                                                                 .bindings = bindings,
                                                                 .grid = grid,
                                                                 .output = set.buf_b.handle(),
                                                                 .padded_output = padded,
                                                                 .exact_output = bytes,
                                                                 .submission = "GPU native byte operation submission",
                                                                 .readback_mismatch =
                                                                     "GPU native byte operation readback length mismatch"}));
    record_native_telemetry(set, out,
                            {.upload = padded,
                             .readback = padded,
                             .auxiliary = second ? padded : 0,
                             .parameters = param_bytes,
                             .fused_operations = fused ? 2u : 0u});
    DynamicImage result = ZV_TRY(raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out.bytes), channels, false));
    // The bytes were turned into an image by channel count alone, so the input's variant is handed
    // on here to keep the result in the mode it came in.
    return image::preserve_mode(image.variant(), std::move(result));
}

// Cuts a rectangle out of a packed RGB image. The whole source goes up and only the rectangle
// comes back, so the upload and the readback have different sizes. The corner comes from the
// arguments and the rectangle's size from the plan.
Result<DynamicImage> execute_native_rgb_crop(GpuInner& gpu, const DynamicImage& image, std::uint32_t left,
                                             std::uint32_t top, const NativeRgbCropPlan& plan, BufferPool& set) {
    if (image.variant() != DynamicVariant::ImageRgb8) {
        return std::unexpected(error::internal_error("GPU native RGB Crop storage variant mismatch"));
    }
    const std::uint32_t w = image.width(), h = image.height(), ow = plan.output_width, oh = plan.output_height;
    const std::uint64_t source_bytes = ZV_TRY(checked_dims::CheckedDims::new_(w, h, 3)).byte_count;
    const std::uint64_t output_bytes = ZV_TRY(checked_dims::CheckedDims::new_(ow, oh, 3)).byte_count;
    // Tested in 64 bits so that the 32-bit sums in the next check cannot wrap. With left =
    // 4294967290 and a width of 10 the 32-bit sum would be 4, which would pass as lying inside the
    // image.
    if (std::uint64_t{left} + ow > UINT32_MAX || std::uint64_t{top} + oh > UINT32_MAX) {
        return std::unexpected(error::value_error("GPU native RGB Crop coordinate overflow"));
    }
    if (source_bytes != plan.source_bytes || source_bytes != image.as_bytes().size() ||
        output_bytes != plan.output_bytes || left + ow > w || top + oh > h) {
        return std::unexpected(error::internal_error("GPU native RGB Crop layout mismatch"));
    }
    const layer::Limits& limits = gpu.limits();
    // The source has to fit buffer A and the output buffer B. They are checked one by one because
    // their sizes come from separate fields of the plan.
    for (const std::uint64_t padded : {plan.source_padded, plan.output_padded}) {
        if (padded > 4 * std::uint64_t{set.capacity} || padded > limits.max_storage_buffer_binding_size ||
            padded > limits.max_buffer_size) {
            return std::unexpected(error::value_error("GPU native RGB Crop exceeds adapter buffer limits"));
        }
    }
    // The padded source size goes into a 32-bit parameter word below, so it has to fit before the
    // cast.
    if (plan.source_padded >= (std::uint64_t{1} << 32)) {
        return std::unexpected(error::value_error("GPU native RGB Crop source buffer is too large"));
    }
    const std::array<std::uint32_t, 12> params{w, h, left, top, ow, oh, static_cast<std::uint32_t>(plan.source_padded),
                                               plan.output_words, plan.output_groups, 0, 0, 0};
    // Source up and rectangle back. A 100 by 100 cut from 1000 by 1000 counts 3000000 plus 30000
    // bytes, so the upload dominates small crops.
    ZV_TRY_VOID(weigh_native_dispatch(gpu, CROP_RGB, {}, Grid{plan.workgroups, 1},
                                      plan.source_padded + plan.output_padded));
    ZV_TRY_VOID(write_params(gpu, set, "gpu_crop_native_rgb_params", params));
    ZV_TRY_VOID(upload_packed_rgb(gpu, set, image.as_bytes(), source_bytes, plan.source_padded));
    const std::array<NativeBinding, 3> bindings{NativeBinding{set.buf_a.handle(), plan.source_padded},
                                                NativeBinding{set.buf_b.handle(), plan.output_padded},
                                                NativeBinding{set.batch_params.buffer.handle(), 4 * params.size()}};
    NativeOutput out = ZV_TRY(run_native_dispatch(gpu, set,
                                                  NativeDispatch{.label = "gpu_native_rgb_crop",
                                                                 .variant = CROP_RGB,
                                                                 .bindings = bindings,
                                                                 .grid = Grid{plan.workgroups, 1},
                                                                 .output = set.buf_b.handle(),
                                                                 .padded_output = plan.output_padded,
                                                                 .exact_output = output_bytes,
                                                                 .readback_mismatch =
                                                                     "GPU native RGB Crop readback length mismatch"}));
    record_native_telemetry(
        set, out, {.upload = plan.source_padded, .readback = plan.output_padded, .parameters = 4 * params.size()});
    return raster::image_utils::raw_bytes_to_image_with_empty(ow, oh, std::move(out.bytes), 3, false);
}

// Interleaves three L planes into one RGB image. The first plane is its own image and goes into
// buffer A; the other two arrive as one L image of twice the length and go into the auxiliary
// buffer. Weaving the bytes together is left to the shader.
Result<DynamicImage> execute_native_rgb_luma_merge(GpuInner& gpu, const DynamicImage& band0, const DynamicImage& others,
                                                   const NativeRgbMergePlan& plan, BufferPool& set) {
    if (band0.variant() != DynamicVariant::ImageLuma8) {
        return std::unexpected(error::internal_error("GPU native RGB Merge requires a native L first band"));
    }
    const std::uint32_t w = band0.width(), h = band0.height();
    const checked_dims::CheckedDims dims = ZV_TRY(checked_dims::CheckedDims::new_(w, h, 3));
    const std::uint64_t p = dims.pixel_count;
    // Each plane has one byte per pixel, so pixel count and plane size must be the same number,
    // and the output three times that. The plan's word count is checked against its padded size
    // because the shader is told the words while the binding uses the bytes.
    if (p != plan.pixels || band0.as_bytes().size() != plan.plane_bytes || p != plan.plane_bytes ||
        dims.byte_count != plan.output_bytes || 4 * std::uint64_t{plan.output_words} != plan.output_padded) {
        return std::unexpected(error::internal_error("GPU native RGB Merge input layout mismatch"));
    }
    if (others.variant() != DynamicVariant::ImageLuma8) {
        return std::unexpected(error::internal_error("GPU native RGB Merge auxiliary bands must stay in L mode"));
    }
    // Two planes back to back in a single buffer. Only the byte count is tested, not the sides, so
    // the image may have its planes stacked in whatever shape gives 2p bytes.
    if (others.as_bytes().size() != 2 * p) {
        return std::unexpected(error::internal_error("GPU native RGB Merge auxiliary layout mismatch"));
    }
    const layer::Limits& limits = gpu.limits();
    const std::uint64_t most = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
    // A plane and the output live in the working buffers A and B, so they are held to the set's
    // capacity. The pair of planes has a buffer that is grown to fit below, so only the device's
    // limits apply to it.
    if (plan.plane_padded > 4 * std::uint64_t{set.capacity} || plan.output_padded > 4 * std::uint64_t{set.capacity} ||
        plan.planes_padded > most || plan.plane_padded > most || plan.output_padded > most) {
        return std::unexpected(error::value_error("GPU native RGB Merge exceeds adapter buffer limits"));
    }
    ZV_TRY_VOID(weigh_native_dispatch(gpu, MERGE_RGB_LUMA, {}, plan.grid,
                                      plan.plane_padded + plan.planes_padded + plan.output_padded));
    ZV_TRY_VOID(set.batch_img2.ensure_capacity(gpu.gpu_shared(), gpu.device(), "gpu_merge_native_rgb_luma_auxiliary",
                                               STORAGE_INPUT_USAGE, plan.planes_padded,
                                               limits.min_storage_buffer_offset_alignment));
    constexpr std::uint32_t NATIVE_RGB_FROM_L = 0x4D524742;
    const std::array<std::uint32_t, 8> params{plan.row_invocations, plan.groups, NATIVE_RGB_FROM_L, plan.output_words,
                                              plan.pixels, 0, 0, 0};
    ZV_TRY_VOID(write_params(gpu, set, "gpu_merge_native_rgb_luma_params", params));
    constexpr std::string_view EMPTY = "GPU native RGB Merge upload is empty";
    ZV_TRY_VOID(upload_padded(gpu, set.buf_a.handle(), band0.as_bytes(), EMPTY));
    // Only the end of the pair is padded, and the second of its planes starts right at byte p.
    // With p = 5 that is byte 5, in the middle of a word, and the 10 bytes are followed by two
    // zeros.
    ZV_TRY_VOID(upload_padded(gpu, set.batch_img2.buffer.handle(), others.as_bytes(), EMPTY));
    const std::uint64_t param_bytes = 4 * params.size();
    const std::array<NativeBinding, 4> bindings{NativeBinding{set.buf_a.handle(), plan.plane_padded},
                                                NativeBinding{set.batch_img2.buffer.handle(), plan.planes_padded},
                                                NativeBinding{set.buf_b.handle(), plan.output_padded},
                                                NativeBinding{set.batch_params.buffer.handle(), param_bytes}};
    NativeOutput out = ZV_TRY(run_native_dispatch(gpu, set,
                                                  NativeDispatch{.label = "gpu_native_rgb_luma_merge",
                                                                 .variant = MERGE_RGB_LUMA,
                                                                 .bindings = bindings,
                                                                 .grid = plan.grid,
                                                                 .output = set.buf_b.handle(),
                                                                 .padded_output = plan.output_padded,
                                                                 .exact_output = plan.output_bytes,
                                                                 .readback_mismatch =
                                                                     "GPU native RGB Merge readback length mismatch"}));
    record_native_telemetry(set, out,
                            {.upload = plan.plane_padded,
                             .readback = plan.output_padded,
                             .auxiliary = plan.planes_padded,
                             .parameters = param_bytes});
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out.bytes), 3, false);
}

namespace {

// The names and texts of one alpha-put form.
struct PutAlphaTexts {
    // Filled by position from strings of one type, in an order that differs from PasteTexts.
    // Moving a field changes which text is used as the shader variant without a compile error.
    std::string_view storage, layout, empty, mask_label, params_label, variant, label, submission, readback;
};
// The form with one alpha value for the whole image. Its two mask texts are left blank, as they
// are read only when a mask is given.
constexpr PutAlphaTexts RGB_PUT_ALPHA{
    "GPU native RGB PutAlpha requires ImageRgb8 storage", "GPU native RGB PutAlpha layout mismatch", "", "",
    "gpu_put_alpha_native_rgb_params", "PutAlphaNativeRGB", "gpu_put_alpha_native_rgb",
    "GPU native RGB PutAlpha submission", "GPU native RGB PutAlpha readback length mismatch"};
// The form that takes the alpha of an RGB image from an L mask.
constexpr PutAlphaTexts RGB_PUT_ALPHA_DATA{
    "GPU native RGB PutAlphaData requires RGB and L storage", "GPU native RGB PutAlphaData layout mismatch",
    "GPU native RGB PutAlphaData mask is empty", "gpu_put_alpha_data_native_rgb_mask",
    "gpu_put_alpha_data_native_rgb_params", "PutAlphaDataNativeRGB", "gpu_put_alpha_data_native_rgb",
    "GPU native RGB PutAlphaData submission", "GPU native RGB PutAlphaData readback length mismatch"};
// The form for an image that already has an alpha channel, with the new alpha taken from an L
// mask.
constexpr PutAlphaTexts RGBA_PUT_ALPHA_DATA{
    "GPU native RGBA PutAlphaData requires RGBA and L storage", "GPU native RGBA PutAlphaData layout mismatch",
    "GPU native RGBA PutAlphaData mask is empty", "gpu_put_alpha_data_native_rgba_mask",
    "gpu_put_alpha_data_native_rgba_params", "PutAlphaDataNativeRGBA", "gpu_put_alpha_data_native_rgba",
    "GPU native RGBA PutAlphaData submission", "GPU native RGBA PutAlphaData readback length mismatch"};

}  // namespace

// Gives an image an alpha channel and always returns RGBA. Without a mask the one `alpha` value is
// used; with a mask `alpha` is ignored and the mask supplies one byte per pixel. Image and mask
// decide together which of three shaders runs and how its parameters are laid out.
Result<DynamicImage> execute_native_put_alpha(GpuInner& gpu, const DynamicImage& image, const DynamicImage* mask,
                                              std::uint8_t alpha, const NativePutAlphaPlan& plan, BufferPool& set) {
    const bool rgba = image.variant() == DynamicVariant::ImageRgba8;
    const PutAlphaTexts& texts = !mask ? RGB_PUT_ALPHA : rgba ? RGBA_PUT_ALPHA_DATA : RGB_PUT_ALPHA_DATA;
    // Three combinations pass: RGB alone, RGB with an L mask, and RGBA with an L mask. RGBA
    // without a mask is refused, as there is no shader for it here.
    if ((image.variant() != DynamicVariant::ImageRgb8 && !(rgba && mask)) ||
        (mask && mask->variant() != DynamicVariant::ImageLuma8)) {
        return std::unexpected(error::internal_error(std::string(texts.storage)));
    }
    const std::uint8_t channels = rgba ? 4 : 3;
    const std::uint32_t w = image.width(), h = image.height();
    const std::uint64_t p = ZV_TRY(checked_dims::CheckedDims::new_(w, h, 1)).pixel_count;
    const std::uint64_t output = ZV_TRY(checked_dims::CheckedDims::new_(w, h, 4)).byte_count;
    // The mask must have the image's sides and not just the same pixel count; a 2 by 8 mask on a 4
    // by 4 image would otherwise pass with its rows in the wrong places. The output is four bytes
    // per pixel, so it is the larger transfer for an RGB source and the one compared with the
    // capacity.
    if (image.as_bytes().size() != channels * p || plan.source_bytes != channels * p || plan.output_bytes != output ||
        (mask && (mask->dimensions() != image.dimensions() || mask->as_bytes().size() != p || plan.mask_bytes != p)) ||
        output > 4 * std::uint64_t{set.capacity}) {
        return std::unexpected(error::internal_error(std::string(texts.layout)));
    }
    ZV_TRY_VOID(weigh_native_dispatch(gpu, texts.variant, {}, plan.grid,
                                      plan.source_padded + plan.mask_padded + plan.output_bytes));
    ZV_TRY_VOID(upload_native_channel_bytes_with_la_patch(gpu, set, w, h, channels, image.as_bytes(), std::nullopt));
    // The plan keeps p and 4p below 2^32.
    const auto n = static_cast<std::uint32_t>(p);
    // Each shader has its own order for the last two words. For a 10 by 10 image they are alpha
    // and 300 without a mask, 100 and 0 for RGBA with a mask, and 300 and 100 for RGB with a mask.
    // The number 300 is the source's byte count.
    const std::array<std::uint32_t, 4> params = !mask ? std::array{w, h, std::uint32_t{alpha}, 3 * n}
                                                : rgba ? std::array{w, h, n, 0u}
                                                       : std::array{w, h, 3 * n, n};
    std::vector<NativeBinding> bindings{NativeBinding{set.buf_a.handle(), plan.source_padded}};
    if (mask) {
        // Stops a zero-length mask before it would be given a buffer and an empty bound range.
        if (plan.mask_padded == 0) return std::unexpected(error::value_error(std::string(texts.empty)));
        ZV_TRY_VOID(set.batch_img3.ensure_capacity(gpu.gpu_shared(), gpu.device(), texts.mask_label,
                                                   STORAGE_INPUT_USAGE, plan.mask_padded, 4));
        ZV_TRY_VOID(upload_padded(gpu, set.batch_img3.buffer.handle(), mask->as_bytes(), texts.empty));
        // The mask takes binding 1, which moves the output to 2 and the parameters to 3. Without a
        // mask they stay at 1 and 2.
        bindings.push_back(NativeBinding{set.batch_img3.buffer.handle(), plan.mask_padded});
    }
    ZV_TRY_VOID(write_params(gpu, set, texts.params_label, params));
    const std::uint64_t param_bytes = 4 * params.size();
    bindings.push_back(NativeBinding{set.buf_b.handle(), output});
    bindings.push_back(NativeBinding{set.batch_params.buffer.handle(), param_bytes});
    // Exact and padded size are the same, because RGBA pixels are whole words and leave no tail to
    // trim.
    NativeOutput out = ZV_TRY(run_native_dispatch(gpu, set,
                                                  NativeDispatch{.label = texts.label,
                                                                 .variant = texts.variant,
                                                                 .bindings = bindings,
                                                                 .grid = plan.grid,
                                                                 .output = set.buf_b.handle(),
                                                                 .padded_output = output,
                                                                 .exact_output = output,
                                                                 .submission = texts.submission,
                                                                 .readback_mismatch = texts.readback}));
    record_native_telemetry(set, out,
                            {.upload = plan.source_padded,
                             .readback = output,
                             .auxiliary = plan.mask_padded,
                             .parameters = param_bytes});
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out.bytes), 4, false);
}

// Pads an image of three-byte pixels to the plan's target size. The data is in RGB storage and its
// bytes go to the shader as they are, with no colour conversion on the host. Source and output
// have different sizes, so each has its own padded length.
Result<DynamicImage> execute_native_hsv_pad(GpuInner& gpu, const DynamicImage& image, const NativeHsvPadPlan& plan,
                                            BufferPool& set) {
    if (image.variant() != DynamicVariant::ImageRgb8) {
        return std::unexpected(error::internal_error("GPU native HSV Pad requires ImageRgb8 storage"));
    }
    const std::uint32_t w = image.width(), h = image.height();
    const std::uint64_t bytes = ZV_TRY(checked_dims::CheckedDims::new_(w, h, 3)).byte_count;
    const std::uint64_t output_bytes =
        ZV_TRY(checked_dims::CheckedDims::new_(plan.target_width, plan.target_height, 3)).byte_count;
    // The target's byte count is worked out here and must not exceed the padded output, since
    // run_native_dispatch can only trim what it reads back. Source and output are each held to the
    // capacity, because either can be the larger one.
    if (image.as_bytes().size() != plan.source_bytes || bytes != plan.source_bytes ||
        plan.source_padded > 4 * std::uint64_t{set.capacity} ||
        plan.output.padded_bytes > 4 * std::uint64_t{set.capacity} || output_bytes > plan.output.padded_bytes) {
        return std::unexpected(error::internal_error("GPU native HSV Pad layout exceeds its checked buffers"));
    }
    ZV_TRY_VOID(weigh_native_dispatch(gpu, PAD_HSV_RGB, {}, Grid{plan.output.x, plan.output.y},
                                      plan.source_padded + plan.output.padded_bytes));
    ZV_TRY_VOID(upload_native_channel_bytes_with_la_patch(gpu, set, w, h, 3, image.as_bytes(), std::nullopt));
    // The shader reads the block by position. The source size stands in words 0 and 1 and again in
    // 4 and 5, the target size in 8 and 9, the fill in 10 and the vertical offset in 12. No
    // horizontal offset is taken from the plan.
    const std::array<std::uint32_t, 16> params{w, h, 2, 0, w, h, 3, 0, plan.target_width, plan.target_height,
                                               plan.fill, 0, plan.offset_y, 0, 0, 0};
    ZV_TRY_VOID(write_params(gpu, set, "gpu_pad_hsv_native_rgb_params", params));
    const std::uint64_t param_bytes = 4 * params.size();
    const std::array<NativeBinding, 3> bindings{NativeBinding{set.buf_a.handle(), plan.source_padded},
                                                NativeBinding{set.buf_b.handle(), plan.output.padded_bytes},
                                                NativeBinding{set.batch_params.buffer.handle(), param_bytes}};
    NativeOutput out = ZV_TRY(run_native_dispatch(gpu, set,
                                                  NativeDispatch{.label = "gpu_pad_hsv_native_rgb",
                                                                 .variant = PAD_HSV_RGB,
                                                                 .bindings = bindings,
                                                                 .grid = Grid{plan.output.x, plan.output.y},
                                                                 .output = set.buf_b.handle(),
                                                                 .padded_output = plan.output.padded_bytes,
                                                                 .exact_output = output_bytes,
                                                                 .readback_mismatch =
                                                                     "GPU native HSV Pad readback length mismatch"}));
    record_native_telemetry(
        set, out, {.upload = plan.source_padded, .readback = plan.output.padded_bytes, .parameters = param_bytes});
    return raster::image_utils::raw_bytes_to_image_with_empty(plan.target_width, plan.target_height,
                                                              std::move(out.bytes), 3, false);
}

// Blends two images of the same layout under a mask. The mask may have several channels, of which
// one is used, so it has its own byte count and padding. The first image is in buffer A, the
// second image and the mask are in auxiliary buffers, and the result is read from B.
Result<DynamicImage> execute_native_composite(GpuInner& gpu, const DynamicImage& image, const DynamicImage& second,
                                              const DynamicImage& mask, const NativeCompositeLayout& layout,
                                              BufferPool& set) {
    const auto too_large = [] { return std::unexpected(error::value_error("GPU native composite is too large")); };
    const std::uint32_t w = image.width(), h = image.height();
    const checked_dims::CheckedDims dims = ZV_TRY(checked_dims::CheckedDims::new_(w, h, layout.channels));
    const std::uint64_t p = dims.pixel_count, b = dims.byte_count;
    // The zero test comes first because the second test divides by the same number. The division
    // shows whether p * mask_channels would pass 64 bits without doing the product.
    if (layout.mask_channels == 0 || p > UINT64_MAX / layout.mask_channels) return too_large();
    const std::uint64_t mask_bytes = p * layout.mask_channels;
    // Both images and the mask must have the same sides, and the chosen mask channel must exist:
    // for a mask of 4 channels the index runs from 0 to 3. An index of 4 would read the next
    // pixel's first channel.
    if (b != image.as_bytes().size() || second.width() != w || second.height() != h ||
        second.as_bytes().size() != b || mask.width() != w || mask.height() != h ||
        mask.as_bytes().size() != mask_bytes || layout.mask_channel >= layout.mask_channels) {
        return std::unexpected(error::internal_error("GPU native composite layout mismatch"));
    }
    // Leaves room for the + 3 in the rounding below. Without it a count near the 64-bit maximum
    // would round to almost nothing and pass the size checks.
    if (b > UINT64_MAX - 3 || mask_bytes > UINT64_MAX - 3) return too_large();
    const std::uint64_t image_padded = (b + 3) / 4 * 4, mask_padded = (mask_bytes + 3) / 4 * 4;
    // Every binding is checked: one beyond the device's limits would fail the
    // device for the whole process.
    const layer::Limits& limits = gpu.limits();
    const auto fits = [&](std::uint64_t n) {
        return n <= limits.max_storage_buffer_binding_size && n <= limits.max_buffer_size;
    };
    // The mask is compared with the device's limits only, as its buffer is grown to fit. The
    // image's size also covers the second image and the output, which have the same padded length.
    if (image_padded > 4 * std::uint64_t{set.capacity} || !fits(image_padded) || !fits(mask_padded)) {
        return std::unexpected(error::value_error("GPU native composite exceeds adapter buffer limits"));
    }
    const std::uint64_t words = image_padded / 4;
    // One workgroup takes 64 words. A 10000 by 10000 L image has 25000000 words and so 390625
    // groups, too many for one row if the limit is 65535. The grid is then 65535 wide and 6 high.
    const std::uint64_t groups = (words + 63) / 64;
    const std::uint32_t max_groups = limits.max_compute_workgroups_per_dimension;
    const std::uint64_t x = std::min<std::uint64_t>(max_groups, groups);
    // The order of the tests matters: x is zero when there are no groups or the limit is zero, and
    // the last test divides by it. The grid can hold a few groups more than needed, so the word
    // count is passed to the shader too.
    if (words == 0 || x == 0 || (groups + x - 1) / x > max_groups) {
        return std::unexpected(error::value_error("GPU native composite exceeds adapter workgroup grid limit"));
    }
    // The shader indexes bytes of the image and the mask in 32 bits.
    if (b >= U32_LIMIT || mask_bytes >= U32_LIMIT) return too_large();
    const Grid grid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>((groups + x - 1) / x)};
    // Image, second image and readback are of one size, which gives the factor 3; the mask is
    // added with its own size.
    ZV_TRY_VOID(weigh_native_dispatch(gpu, COMPOSITE, {}, grid, 3 * image_padded + mask_padded));
    ZV_TRY_VOID(set.batch_img2.ensure_capacity(gpu.gpu_shared(), gpu.device(), "gpu_composite_native_img2",
                                               STORAGE_INPUT_USAGE, image_padded, 4));
    ZV_TRY_VOID(set.batch_img3.ensure_capacity(gpu.gpu_shared(), gpu.device(), "gpu_composite_native_mask",
                                               STORAGE_INPUT_USAGE, mask_padded, 4));
    // Both the byte count and the word count go in, since the last word may be only partly pixels.
    // The grid's width is passed because a grid of several rows cannot be numbered in one sequence
    // without it.
    const std::array<std::uint32_t, 8> params{layout.channels, layout.mask_channels, layout.mask_channel,
                                              static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(words),
                                              grid.x, 0, 0};
    ZV_TRY_VOID(write_params(gpu, set, "gpu_composite_native_params", params));
    constexpr std::string_view EMPTY = "GPU native composite upload is empty";
    ZV_TRY_VOID(upload_padded(gpu, set.buf_a.handle(), image.as_bytes(), EMPTY));
    ZV_TRY_VOID(upload_padded(gpu, set.batch_img2.buffer.handle(), second.as_bytes(), EMPTY));
    ZV_TRY_VOID(upload_padded(gpu, set.batch_img3.buffer.handle(), mask.as_bytes(), EMPTY));
    const std::uint64_t param_bytes = 4 * params.size();
    // This list uses all five entries that run_native_dispatch has room for, so another input
    // would need that array enlarged.
    const std::array<NativeBinding, 5> bindings{NativeBinding{set.buf_a.handle(), image_padded},
                                                NativeBinding{set.batch_img2.buffer.handle(), image_padded},
                                                NativeBinding{set.batch_img3.buffer.handle(), mask_padded},
                                                NativeBinding{set.buf_b.handle(), image_padded},
                                                NativeBinding{set.batch_params.buffer.handle(), param_bytes}};
    NativeOutput out = ZV_TRY(run_native_dispatch(gpu, set,
                                                  NativeDispatch{.label = "gpu_native_composite",
                                                                 .variant = COMPOSITE,
                                                                 .bindings = bindings,
                                                                 .grid = grid,
                                                                 .output = set.buf_b.handle(),
                                                                 .padded_output = image_padded,
                                                                 .exact_output = b,
                                                                 .submission = "GPU native composite submission",
                                                                 .readback_mismatch =
                                                                     "GPU native composite readback length mismatch"}));
    record_native_telemetry(set, out,
                            {.upload = image_padded,
                             .readback = image_padded,
                             .auxiliary = image_padded + mask_padded,
                             .parameters = param_bytes});
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out.bytes), layout.channels, false);
}

// Pastes a source image onto a destination of the plan's channel count, in one of three forms:
// same layout, RGB onto RGBA, or through a mask. Source and mask share one auxiliary buffer, the
// mask starting at the plan's mask_offset. The result has the destination's size and is read from
// buffer B, so the caller's destination is left unchanged.
Result<DynamicImage> execute_native_paste(GpuInner& gpu, const DynamicImage& destination, const DynamicImage& source,
                                          const DynamicImage* mask, const NativePastePlan& plan, BufferPool& set) {
    // The masked form also starts from the second set of texts here, but the branch below replaces
    // the whole struct before it is read.
    PasteTexts texts = plan.form == NativePasteForm::Bytes ? BYTE_PASTE : RGB_TO_RGBA_PASTE;
    if (plan.form == NativePasteForm::Masked) {
        const auto shader = std::ranges::find(MASKED_PASTE_SHADERS, plan.mode, &MaskedPasteShader::mode);
        if (shader == MASKED_PASTE_SHADERS.end()) {
            return std::unexpected(error::internal_error("GPU native masked Paste has an unsupported logical mode"));
        }
        // The label and variant come from the mode's row and the other texts are the same for the
        // five masked modes, including the parameter buffer's label.
        texts = {shader->label, shader->variant, "gpu_paste_native_masked_source_mask",
                 "gpu_paste_native_masked_l_params", "GPU native masked Paste layout mismatch",
                 "GPU native masked Paste exceeds adapter buffer limits", "GPU native masked Paste upload is empty",
                 "GPU native masked Paste readback length mismatch", "GPU native masked Paste submission"};
    }
    const bool masked = plan.form == NativePasteForm::Masked;
    // Only the RGB-to-RGBA form has a source with fewer channels than the destination. Using the
    // plan's count there would expect 4 bytes per source pixel where 3 are stored.
    const std::uint8_t source_channels = plan.form == NativePasteForm::RgbToRgba ? 3 : plan.channels;
    const std::uint32_t w = destination.width(), h = destination.height();
    const checked_dims::CheckedDims d = ZV_TRY(checked_dims::CheckedDims::new_(w, h, plan.channels));
    const checked_dims::CheckedDims s =
        ZV_TRY(checked_dims::CheckedDims::new_(source.width(), source.height(), source_channels));
    // A mask must be present exactly when the form is the masked one, and has one byte per source
    // pixel. The offset rules keep the mask clear of the source and on a word: a 3 by 3 RGB source
    // has 27 bytes, so its mask can start at byte 28 at the earliest. The rules for offset and
    // upload size hold for plans without a mask too.
    if (d.byte_count != plan.destination_bytes || d.byte_count != destination.as_bytes().size() ||
        s.byte_count != plan.source_bytes || s.byte_count != source.as_bytes().size() ||
        d.pixel_count != plan.destination_pixels || masked != (mask != nullptr) ||
        (mask && (mask->width() != source.width() || mask->height() != source.height() ||
                  mask->as_bytes().size() != plan.mask_bytes || plan.mask_bytes != s.pixel_count)) ||
        plan.mask_offset < plan.source_bytes || plan.mask_padded < plan.mask_bytes ||
        plan.upload != plan.mask_offset + plan.mask_padded || plan.mask_offset % 4 != 0) {
        return std::unexpected(error::internal_error(std::string(texts.layout)));
    }
    const layer::Limits& limits = gpu.limits();
    const std::uint64_t most = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
    // The destination's size counts for A and B alike and is held to the capacity. The shared
    // source and mask buffer is grown to fit, so only the device's limits bound it.
    if (plan.destination_padded > 4 * std::uint64_t{set.capacity} || plan.destination_padded > most ||
        plan.upload > most) {
        return std::unexpected(error::value_error(std::string(texts.limits)));
    }
    // The masked shader gets the offset in words, so it is the offset divided by four that has to
    // fit 32 bits.
    if (plan.mask_offset / 4 >= U32_LIMIT) {
        return std::unexpected(error::value_error("GPU native masked Paste mask offset is too large"));
    }
    // The destination goes up and comes back, which gives the factor 2. The source and the mask go
    // up once as a single upload.
    ZV_TRY_VOID(weigh_native_dispatch(gpu, texts.variant, {}, plan.grid, 2 * plan.destination_padded + plan.upload));
    ZV_TRY_VOID(set.batch_img2.ensure_capacity(gpu.gpu_shared(), gpu.device(), texts.source_label, STORAGE_INPUT_USAGE,
                                               plan.upload, 4));
    // Carries a signed position in a u32 word without changing its bits: -1 becomes 4294967295,
    // which a shader can turn back into a signed number. A paste position may be negative when the
    // source starts left of or above the destination.
    const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
    // Six words are set here and the other six start at zero. The switch then places what each
    // form adds.
    std::array<std::uint32_t, 12> params{w, h, source.width(), source.height(), plan.destination_pixels,
                                         plan.word_count};
    // The three shaders expect the position in different words: 8 and 9 for Bytes, 6 and 7 for the
    // other two. RgbToRgba also replaces the word count in word 5 with the grid's width, whereas
    // the masked form keeps the word count and puts the width in word 9.
    switch (plan.form) {
        case NativePasteForm::Bytes: params[6] = plan.channels; params[8] = u(plan.x); params[9] = u(plan.y); break;
        case NativePasteForm::Masked:
            params[6] = u(plan.x);
            params[7] = u(plan.y);
            params[8] = static_cast<std::uint32_t>(plan.mask_offset / 4);
            params[9] = plan.grid.x;
            break;
        case NativePasteForm::RgbToRgba: params[5] = plan.grid.x; params[6] = u(plan.x); params[7] = u(plan.y); break;
    }
    ZV_TRY_VOID(write_params(gpu, set, texts.params_label, params));
    ZV_TRY_VOID(upload_padded(gpu, set.buf_a.handle(), destination.as_bytes(), texts.empty));
    const layer::Buffer aux = set.batch_img2.buffer.handle();
    // The source lies at the start of the shared buffer. Only its last word is filled up with
    // zeros, so if the plan leaves a gap before the mask, the bytes in it are not written.
    ZV_TRY_VOID(upload_padded(gpu, aux, source.as_bytes(), texts.empty));
    // Goes into the same buffer behind the source. The offset is a whole word, as the layout check
    // requires, because queue writes must start at a multiple of four.
    if (mask) ZV_TRY_VOID(upload_padded(gpu, aux, mask->as_bytes(), texts.empty, plan.mask_offset));
    const std::uint64_t param_bytes = 4 * params.size();
    const std::array<NativeBinding, 4> bindings{NativeBinding{set.buf_a.handle(), plan.destination_padded},
                                                NativeBinding{aux, plan.upload},
                                                NativeBinding{set.buf_b.handle(), plan.destination_padded},
                                                NativeBinding{set.batch_params.buffer.handle(), param_bytes}};
    NativeOutput out = ZV_TRY(run_native_dispatch(gpu, set,
                                                  NativeDispatch{.label = texts.label,
                                                                 .variant = texts.variant,
                                                                 .bindings = bindings,
                                                                 .grid = plan.grid,
                                                                 .output = set.buf_b.handle(),
                                                                 .padded_output = plan.destination_padded,
                                                                 .exact_output = plan.destination_bytes,
                                                                 .submission = texts.submission,
                                                                 .readback_mismatch = texts.readback}));
    record_native_telemetry(set, out,
                            {.upload = plan.destination_padded,
                             .readback = plan.destination_padded,
                             .auxiliary = plan.upload,
                             .parameters = param_bytes});
    // Size and channels are the destination's. The part of the source that lies outside does not
    // make the result larger.
    return raster::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(out.bytes), plan.channels, false);
}

// The names that weigh_native_dispatch accepts. The list is put together at compile time from the
// single constants and the two shader tables. A row added to either table is included without
// further work, while a new single constant has to be added to `named` by hand, or its executor is
// refused.
std::span<const std::string_view> native_executor_variants() noexcept {
    static constexpr auto VARIANTS = [] {
        constexpr std::array named{TRANSPOSE_RGB, TRANSPOSE_RGB_TILED, TRANSPOSE_RGBA, FLIP_BYTE_ROWS,
                                   CROP_RGB,      MERGE_RGB_LUMA,      PAD_HSV_RGB,    COMPOSITE,
                                   PA_PUT_ALPHA.key, FUSED_MULTIPLY_SCREEN.key, BYTE_PASTE.variant,
                                   RGB_TO_RGBA_PASTE.variant, RGB_PUT_ALPHA.variant, RGB_PUT_ALPHA_DATA.variant,
                                   RGBA_PUT_ALPHA_DATA.variant};
        // The length is the sum of the three parts, so the copies below fill the array exactly and
        // leave no blank name. A key that two rows share, such as "InvertNativeBytes", appears
        // twice, which a search does not mind.
        std::array<std::string_view, named.size() + BYTE_OP_SHADERS.size() + MASKED_PASTE_SHADERS.size()> all{};
        auto at = std::ranges::copy(named, all.begin()).out;
        at = std::ranges::transform(BYTE_OP_SHADERS, at, &ByteOpShader::key).out;
        std::ranges::transform(MASKED_PASTE_SHADERS, at, &MaskedPasteShader::variant);
        return all;
    }();
    // The array has static storage, so the returned span stays valid for as long as the program
    // runs.
    return VARIANTS;
}

}  // namespace zarvel::compute::pool_gpu
