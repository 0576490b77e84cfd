#pragma once
// Placement rules of batch preparation that depend on the operation kind: the
// packed fill of a Pad, whether a resize premultiplies, the row window of a
// boxed resize, and the per-pixel geometry record of a projective Transform.
// Pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/pool_gpu/admission/estimates.hpp"
#include "compute/pool_gpu/admission/exactness.hpp"
#include "ops/vek_resize.hpp"
#include "pending_op.hpp"
#include "raster/dynamic.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

// The RGBA transport word a Pad fills with (0 for any other operation).
[[nodiscard]] std::uint32_t gpu_pad_fill(const pipeline::PipelineOp& op, ModeText mode, std::uint32_t mode_code) noexcept;
[[nodiscard]] bool gpu_resize_should_premultiply(std::uint32_t mode_code, ModeText mode, std::uint8_t filter) noexcept;
// The filter whose table a Resize samples by: a Resize to its own size returns
// its source on the CPU, so it copies through the one-tap nearest table, never
// premultiplied.
[[nodiscard]] std::uint8_t gpu_resize_table_filter(const pipeline::PipelineOp::Resize& resize, Dims in) noexcept;

// The typed routes of the resize pass pair, carried in its block's fourth word.
namespace resize_marker {
inline constexpr std::uint32_t F_CONSTANT = 2, F_UNIT_BOX = 3, F_HALVING = 4, F_SAME_SIZE = 5, F_FIXED = 6,
                               F_NEAREST = 7, F_EXACT = 9, LUMA16_EXACT = 10, I_EXACT = 11, F_ORDERED = 12,
                               F_COMPACT = 13, F_TILE_STEP = 14, F_TILE_STORE = 15;
}  // namespace resize_marker

// A Box axis reduced by a whole factor of at least 2^23: its one weight is shared
// by every tap, and no table is built for it.
[[nodiscard]] bool gpu_resize_axis_is_compact_box(std::uint32_t in_size, std::uint32_t out_size) noexcept;

// The route of a filtered Resize of (in) to (out): the marker of the first proof
// the batch's flags hold for this mode, else the byte path's premultiplication
// flag. The constant route (marker 2) changes the channels word too, so the
// block chooses it itself.
[[nodiscard]] std::uint32_t gpu_filtered_resize_marker(const FloatFlags& flags, std::uint32_t mode_code, ModeText mode,
                                                       std::uint8_t filter, Dims in, Dims out) noexcept;
// Whether a filtered Resize reads binary64 coefficient records (markers 9 to 13).
[[nodiscard]] bool gpu_resize_marker_reads_f64(std::uint32_t marker) noexcept;
// Whether the typed route's loops fit the device over every window of the
// Resize of (in) to (out): see GPU_LOOP_ITERATIONS_MAX. Byte routes are judged
// with their tables (gpu_resize_coefficients_are_safe).
[[nodiscard]] bool gpu_typed_resize_fits_loops(std::uint32_t marker, std::uint32_t mode_code, std::uint8_t filter,
                                               Dims in, Dims out);

// The source rows a boxed resize's horizontal pass covers: present when every
// non-empty vertical window lies within the source, with the windows' starts
// made relative to the first row.
struct RowWindow {
    bool present = false;
    std::uint32_t first_row = 0;
    std::uint32_t rows = 0;
};
[[nodiscard]] RowWindow resize_row_window(ops::vek_resize::FilterCoeffs& vertical, std::uint32_t source_height);

// The parameter block of an operation: the header (input size, or the output
// size for a pipeline whose binding 0 is written; the mode code; word 3), the
// operation's words and the output size. `third` is the operation's mask.
struct BlockInput {
    Dims in{};
    Dims out{};
    std::uint32_t mode_code = 0;
    ModeText mode = std::nullopt;
    bool header_is_output = false;
    std::uint32_t word3 = 0;
    const raster::dynamic::DynamicImage* third = nullptr;
    FloatFlags float_flags{};
};
[[nodiscard]] Result<std::vector<std::uint32_t>> gpu_parameter_block(const pipeline::PipelineOp& op,
                                                                     const BlockInput& in);
// Word 3 of paste.wgsl: 1 an "RGBa" mask, 4 a bilevel mask, 8 an "RGBa" mask
// whose zero weights keep the destination (the modes, and the sources of
// another mode, the CPU pastes through its RGBA rows). Big-endian 16-bit
// samples (2) never reach the device.
[[nodiscard]] Result<std::uint32_t> gpu_paste_flags(const pipeline::PipelineOp::Paste& paste, ModeText mode);

// ---- transform geometry ----

// Words per output pixel of the geometry record and the largest output it admits.
inline constexpr std::uint32_t GEOMETRY_WORDS = 13;
inline constexpr std::uint64_t GEOMETRY_PIXELS_MAX = 2'581'110;

// Records whose every sample is one source pixel: nearest maps, and "P" and "1",
// which the CPU never interpolates.
[[nodiscard]] bool gpu_transform_geometry_is_nearest(const pipeline::PipelineOp::Transform& op, ModeText mode) noexcept;
// The geometry member reads an L source packed four samples to a word, flagged
// by this bit of the parameter block's word 3.
inline constexpr std::uint32_t TRANSFORM_PACKED_LUMA_INPUT = 1u << 2;
// Filtered records of straight-alpha LA and RGBA sample premultiplied colours,
// flagged by this bit of the parameter block's word 3.
inline constexpr std::uint32_t TRANSFORM_PREMULTIPLIED = 1u << 3;
// Admitted filtered perspective maps whose denominator is exactly 1 (filtered
// affine maps and rotations) compute their positions in the shader, in the
// same emulated binary64 steps, from the six coefficients the geometry binding
// then holds in place of the record (bit 4 of word 3). They keep the record's
// output bound, which also keeps a software device's run well inside the
// mapping bound.
inline constexpr std::uint32_t TRANSFORM_POSITIONS_IN_SHADER = 1u << 4;
[[nodiscard]] bool gpu_transform_geometry_computes_positions(const pipeline::PipelineOp& op, ModeText mode,
                                                             std::uint32_t width, std::uint32_t height);
// What the geometry binding then holds: a to f as binary64, low word first.
inline constexpr std::size_t TRANSFORM_POSITION_WORDS = 12;
[[nodiscard]] std::array<std::uint32_t, TRANSFORM_POSITION_WORDS> gpu_transform_position_coefficients(
    const pipeline::PipelineOp::Transform& op);
[[nodiscard]] bool gpu_transform_geometry_premultiplies(const pipeline::PipelineOp::Transform& op, std::uint32_t mode_code,
                                                        ModeText mode) noexcept;
[[nodiscard]] bool gpu_transform_geometry_is_admitted(const pipeline::PipelineOp& op, ModeText mode,
                                                      std::uint32_t width, std::uint32_t height);
// A filtered projective Transform of bytes or F samples: the
// shader repeats the CPU's double-precision fused steps in emulated binary64.
[[nodiscard]] bool gpu_transform_geometry_filtered_is_exact(const pipeline::PipelineOp& op,
                                                            raster::dynamic::DynamicVariant storage, ModeText mode,
                                                            std::uint32_t sw, std::uint32_t sh);
// The 13 words of output pixel (column, row) sampling (sx, sy) of a sw x sh source.
void gpu_transform_geometry_words(std::span<std::uint32_t> record, const pipeline::PipelineOp::Transform& op,
                                  ModeText mode, std::uint32_t sw, std::uint32_t sh, std::uint32_t column,
                                  std::uint32_t row, bool fill_flag, double sx, double sy);
// The record's word count; ValueError "GPU transform geometry exceeds bounded
// storage or sample layout" when not admitted.
[[nodiscard]] Result<std::size_t> gpu_transform_geometry_record_words(const pipeline::PipelineOp& op, ModeText mode,
                                                                      std::uint32_t sw, std::uint32_t sh);
// The whole record of a projective Transform of a sw x sh source, written into
// `record` (zeroed, exactly the record's size) with rows spread over the CPU
// back end's pool; the same ValueError when not admitted.
[[nodiscard]] Status gpu_transform_geometry_record_into(std::span<std::uint32_t> record, const pipeline::PipelineOp& op,
                                                        ModeText mode, std::uint32_t sw, std::uint32_t sh);
// The same record as a new vector.
[[nodiscard]] Result<std::vector<std::uint32_t>> gpu_transform_geometry_record(const pipeline::PipelineOp& op,
                                                                               ModeText mode, std::uint32_t sw,
                                                                               std::uint32_t sh);

}  // namespace zarvel::compute::pool_gpu
