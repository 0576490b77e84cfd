#pragma once
// Lookup tables the host computes once per operation so that a shader's result
// is the CPU back end's by construction: the packed 256-word table (byte k of
// word i is band k's output for input i), the byte point table (256 bytes per
// band, band after band) and the signed 16-bit Color3DLut words (1.0 = 16,320).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pending_op.hpp"
#include "result.hpp"

namespace zarvel::compute::pool_gpu {

using PackedLut = std::array<std::uint32_t, 256>;

// For "Eval", "Colorize" and "RemapPalette"; none for other keys and for an
// Eval table whose length does not match the mode code (0 L ... 4 CMYK).
[[nodiscard]] std::optional<PackedLut> extract_lut(const pipeline::PipelineOp& op, std::uint32_t mode_code);
// For "Invert", "InvertChops", "Posterize", "Solarize" and "Eval": 256 bytes per
// band of mode code `mode_code` (1, 2, 3 or 4 bands for 0, 1, 2 and 3 or more).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> gpu_point_lut(const pipeline::PipelineOp& op,
                                                                     std::uint32_t mode_code);
// ValueError "GPU Color3DLut table contains a non-finite value" at the first NaN or infinity.
[[nodiscard]] Result<std::vector<std::uint32_t>> color3dlut_table_words(std::span<const double> values);

}  // namespace zarvel::compute::pool_gpu
