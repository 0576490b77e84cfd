// The tiled F resize: tile lists, parameter blocks and the bounded submission loop.

#include "compute/pool_gpu/batch/f_resize_tiles.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "checked_dims.hpp"
#include "compute/pool_gpu/device/arith.hpp"
#include "compute/pool_gpu/words/coeffs.hpp"
#include "compute/pool_gpu/device/context.hpp"
#include "compute/pool_gpu/device/recording.hpp"
#include "compute/shader_coverage.hpp"

namespace zarvel::compute::pool_gpu {

namespace {

namespace vr = ops::vek_resize;

constexpr std::uint32_t F_MODE_CODE = 8;

// The result is a view and copies nothing, so the words must outlive its use. The callers keep
// their vector or array in a local until write_buffer has returned.
std::span<const std::uint8_t> bytes_of(std::span<const std::uint32_t> words) {
    return {reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes()};
}

// One tile dispatch: bindings 0 to 3 whole, (1 or 0) x ceil(lines / 16) workgroups.
Status submit_f_resize_tile(GpuInner& gpu, const CachedPipeline& pipeline, const std::array<layer::Buffer, 4>& bindings,
                            std::uint32_t rows, std::uint32_t lines) {
    layer::GpuLayer& l = gpu.gpu();
    std::array<layer::BindGroupEntry, 4> entries{};
    for (std::uint32_t i = 0; i < 4; ++i) entries[i] = {i, bindings[i], 0, 0};
    const layer::BindGroup group = l.create_bind_group(gpu.device(), "gpu_f_resize_tile", pipeline.layout, entries);
    Recording recording(gpu, "gpu_f_resize_tile");
    recording.begin_pass("gpu_f_resize_tile");
    const std::uint32_t x = rows != 0 ? 1 : 0;
    // Rounding up with the remainder instead of adding 15 first cannot wrap for any line count: 33
    // lines give 2 + 1 = 3 workgroups.
    const std::uint32_t y = lines / 16 + (lines % 16 != 0 ? 1 : 0);
    const Status recorded = recording.dispatch(pipeline, group, x, y);
    // Released before the status is examined, so a failed dispatch does not leak the group.
    l.release_bind_group(group);
    ZV_TRY_VOID(recorded);
    return recording.submit("GPU tiled F resize submission");
}

}  // namespace

Result<std::vector<std::uint32_t>> f_resize_tile_words(bool vertical, const vr::FilterCoeffsF64& t,
                                                       std::uint32_t first, std::uint32_t g, std::uint32_t line,
                                                       std::uint32_t lines, std::uint32_t tap_start) {
    // The sum is taken in 64 bits so that it cannot wrap past the check. The limit on g also keeps
    // the list inside its buffer: 8 positions with full chunks need 6 + 32 + 4 * 8 * 16,384 =
    // 524,326 words, or 2,097,304 bytes.
    if (std::uint64_t{first} + g > t.xmin.size() || g > TILE_GROUP_POSITIONS) {
        return std::unexpected(error::internal_error("GPU tiled F resize group is out of its table"));
    }
    std::vector<std::uint32_t> words{vertical ? 1u : 0u, first, line, g, lines, tap_start};
    std::vector<std::uint32_t> taps(g);
    for (std::uint32_t p = 0; p < g; ++p) {
        const std::uint32_t count = t.count[first + p];
        // Comparing before subtracting keeps the unsigned difference from wrapping. A position
        // with 20,000 taps supplies 16,384 in the first chunk, 3,616 in the second and 0 in any
        // later one that a longer neighbour needs.
        taps[p] = count > tap_start ? std::min(count - tap_start, TILE_TAPS) : 0;
    }
    // Offsets count words from the start of the list. With g = 8 the first record is at word 38;
    // if that position has 100 taps here, the next one starts at 438.
    std::uint32_t offset = 6 + 4 * g;
    for (std::uint32_t p = 0; p < g; ++p) {
        words.insert(words.end(), {t.xmin[first + p], t.count[first + p], taps[p], offset});
        offset += 4 * taps[p];
    }
    // Records must follow in the same position order as the loop above, since the offsets already
    // written depend on it.
    for (std::uint32_t p = 0; p < g; ++p) {
        const std::span<const double> weights = t.weights(first + p);
        for (std::uint32_t k = 0; k < taps[p]; ++k) {
            const double w = weights[tap_start + k];
            // Zero needs its own test because std::isnormal is false for it, yet a zero weight is
            // valid.
            if (w != 0.0 && !std::isnormal(w)) {
                return std::unexpected(error::internal_error("GPU tiled F coefficient is invalid"));
            }
            const auto record = encode_f64_weight(w);
            words.insert(words.end(), record.begin(), record.end());
        }
    }
    return words;
}

std::array<std::uint32_t, 8> f_resize_tile_block(Dims current, Dims target, bool store) noexcept {
    // Both target sizes are given in either pass; the direction travels in the first word of the
    // tile list. Only the last word differs between accumulating and storing.
    return {current.first, current.second, 8, 0, target.first, target.second, 1, store ? 15u : 14u};
}

// Resizes one axis at a time. Each tile first adds its tap chunks into the states buffer, one
// submission per chunk, then a store submission writes the finished lines to the destination. If
// neither axis changes, no tile runs and buffer A is read back as uploaded.
Result<GpuBatchOutcome> execute_tiled_f_resize(GpuInner& gpu, const PipelineHandle& pipeline,
                                               const pipeline::PipelineOp::Resize& op, Dims size, BufferPool& set) {
    // These three buffers have fixed sizes whatever the image, and all tiles reuse them in turn.
    const auto& shared = gpu.gpu_shared();
    const GpuBuffer states = ZV_TRY(create_gpu_buffer(shared, gpu.device(), "gpu_f_resize_tile_states",
                                                      TILE_STATES_BYTES, STORAGE_INPUT_USAGE));
    const GpuBuffer coefficients = ZV_TRY(create_gpu_buffer(shared, gpu.device(), "gpu_f_resize_tile_coefficients",
                                                            TILE_COEFFICIENT_BYTES, STORAGE_INPUT_USAGE));
    const GpuBuffer parameters = ZV_TRY(create_gpu_buffer(shared, gpu.device(), "gpu_f_resize_tile_parameters",
                                                          TILE_PARAMETER_BYTES, PARAMS_USAGE));
    layer::GpuLayer& l = gpu.gpu();
    const Dims target{op.width, op.height};
    GpuBatchOutcome outcome;
    std::uint64_t submissions = 0;
    std::uint32_t passes = 0;
    Dims current = size;
    for (const bool vertical : {false, true}) {
        const std::uint32_t from = vertical ? current.second : current.first;
        const std::uint32_t to = vertical ? target.second : target.first;
        if (from == to) continue;
        // The CPU's own F table: its Lanczos is the wide one.
        const auto table = gpu_resize_coefficients_f64(to, from, op.filter, F_MODE_CODE);
        // The vertical pass sees the width left by the horizontal one. For 100x80 to 50x40, the
        // first pass covers 80 lines and the second 50.
        const std::uint32_t lines_total = vertical ? current.first : current.second;
        // Passes that actually ran alternate the two buffers. A skipped axis is not counted, so a
        // vertical-only resize still reads from A.
        const layer::Buffer source = passes % 2 == 0 ? set.buf_a.handle() : set.buf_b.handle();
        const layer::Buffer destination = passes % 2 == 0 ? set.buf_b.handle() : set.buf_a.handle();
        for (std::uint32_t first = 0; first < to; first += TILE_GROUP_POSITIONS) {
            const std::uint32_t g = std::min(TILE_GROUP_POSITIONS, to - first);
            // A full group of 8 gets 4,096 lines per tile. A last group of 3 gets 10,922, using
            // 32,766 states.
            const std::uint32_t per_tile = TILE_STATES / g;
            std::uint32_t most_taps = 0;
            for (std::uint32_t p = 0; p < g; ++p) most_taps = std::max(most_taps, table->count[first + p]);
            // The longest position decides the count: 40,000 taps take 2 + 1 = 3 chunks. The
            // minimum of one gives a tile without taps a dispatch before its store.
            const std::uint32_t chunks = std::max<std::uint32_t>(1, most_taps / TILE_TAPS + (most_taps % TILE_TAPS != 0));
            for (std::uint32_t line = 0; line < lines_total; line += per_tile) {
                const std::uint32_t lines = std::min(per_tile, lines_total - line);
                for (std::uint32_t k = 0; k < chunks; ++k) {
                    const std::vector<std::uint32_t> words =
                        ZV_TRY(f_resize_tile_words(vertical, *table, first, g, line, lines, k * TILE_TAPS));
                    // Both writes must precede this chunk's submission, and chunks cannot share
                    // one, because the next chunk overwrites the same buffers.
                    l.write_buffer(gpu.queue(), coefficients.handle(), 0, bytes_of(words));
                    const auto block = f_resize_tile_block(current, target, false);
                    l.write_buffer(gpu.queue(), parameters.handle(), 0, bytes_of(block));
                    ZV_TRY_VOID(submit_f_resize_tile(
                        gpu, *pipeline, {source, states.handle(), parameters.handle(), coefficients.handle()}, g, lines));
                    outcome.arena_bytes = sat_add(outcome.arena_bytes, 4 * std::uint64_t{words.size()});
                    // At most 8 submissions queued on the device, without blocking on it.
                    if (++submissions % TILE_SUBMISSIONS_IN_FLIGHT == 0) {
                        ZV_TRY_VOID(gpu.wait_for_submitted_work("GPU tiled F resize bounded queue"));
                    }
                }
                // The coefficient buffer is left alone: it still holds the last chunk's list,
                // whose header names this same tile. The states move to binding 0 and the
                // destination takes binding 1.
                const auto store = f_resize_tile_block(current, target, true);
                l.write_buffer(gpu.queue(), parameters.handle(), 0, bytes_of(store));
                ZV_TRY_VOID(submit_f_resize_tile(
                    gpu, *pipeline, {states.handle(), destination, parameters.handle(), coefficients.handle()}, g, lines));
                ++submissions;
            }
        }
        (vertical ? current.second : current.first) = to;
        ++passes;
    }
    // Both axes now have their target size, and each pixel takes 4 bytes.
    const std::uint64_t length = ZV_TRY(checked_dims::CheckedDims::new_(current.first, current.second, 4)).byte_count;
    ReadbackTarget target_buffer = ZV_TRY(gpu.prepare_readback(set.mappable, length));
    // An even number of passes leaves the result in A, an odd number in B; is_a below follows the
    // same parity.
    const layer::Buffer final_buffer = passes % 2 == 0 ? set.buf_a.handle() : set.buf_b.handle();
    if (target_buffer.staging) {
        const layer::CommandEncoder encoder = l.create_command_encoder(gpu.device(), "gpu_f_resize_tile_readback");
        l.copy_buffer(encoder, final_buffer, 0, target_buffer.staging->buffer.handle(), 0, length);
        const layer::CommandBuffer commands = l.finish(encoder, "gpu_f_resize_tile_readback");
        l.submit(gpu.queue(), std::span(&commands, 1));
        ZV_TRY_VOID(gpu.poll_device("GPU tiled F resize readback"));
    } else if (submissions == 0) {
        // The queued upload completes with an empty submission.
        l.submit(gpu.queue(), {});
        ZV_TRY_VOID(gpu.poll_device("GPU tiled F resize identity upload"));
    }
    outcome.readback = std::move(target_buffer);
    // Each tile or store submission carries one dispatch and one block of eight words, hence 32
    // bytes. The readback copy is not counted.
    outcome.param_bytes = 32 * submissions;
    outcome.dispatches = submissions;
    outcome.final_dims = current;
    outcome.is_a = passes % 2 == 0;
    return outcome;
}

}  // namespace zarvel::compute::pool_gpu
