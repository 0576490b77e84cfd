#pragma once
// The tiled F resize: a lone F Resize whose double-precision coefficient tables
// are too large for the ordinary shader runs as bounded tiles that carry an
// exact accumulator between dispatches. At most 8 positions of the resized axis
// and 32,768 accumulator states per tile, taps streamed 16,384 at a time, and at
// most 8 submissions in flight.

#include <array>
#include <cstdint>
#include <vector>

#include "compute/pool_gpu/batch/batch.hpp"
#include "ops/vek_resize.hpp"

namespace zarvel::compute::pool_gpu {

inline constexpr std::uint32_t TILE_GROUP_POSITIONS = 8;
inline constexpr std::uint32_t TILE_STATES = 32'768;
inline constexpr std::uint32_t TILE_TAPS = 16'384;
inline constexpr std::uint64_t TILE_STATES_BYTES = 786'432;       // 32,768 states of 6 words
inline constexpr std::uint64_t TILE_COEFFICIENT_BYTES = 2'097'408;  // the largest tile list, rounded
inline constexpr std::uint64_t TILE_PARAMETER_BYTES = 256;
inline constexpr std::uint64_t TILE_SUBMISSIONS_IN_FLIGHT = 8;

// The word list of one tap chunk of a tile: the 6-word header, 4 words per
// position and one 4-word record per tap of the chunk. InternalError "GPU tiled
// F coefficient is invalid" for an infinite, NaN or subnormal coefficient.
[[nodiscard]] Result<std::vector<std::uint32_t>> f_resize_tile_words(bool vertical,
                                                                     const ops::vek_resize::FilterCoeffsF64& table,
                                                                     std::uint32_t first_position, std::uint32_t positions,
                                                                     std::uint32_t first_line, std::uint32_t lines,
                                                                     std::uint32_t tap_start);

// The 8-word parameter block of a tile (14) or of its store pass (15).
[[nodiscard]] std::array<std::uint32_t, 8> f_resize_tile_block(Dims current, Dims target, bool store) noexcept;

// Runs the resize of the image in buffer A of `set` with `pipeline` (the
// horizontal resize variant); the outcome names the final buffer and its size.
[[nodiscard]] Result<GpuBatchOutcome> execute_tiled_f_resize(GpuInner& gpu, const PipelineHandle& pipeline,
                                                             const pipeline::PipelineOp::Resize& op, Dims size,
                                                             BufferPool& set);

}  // namespace zarvel::compute::pool_gpu
