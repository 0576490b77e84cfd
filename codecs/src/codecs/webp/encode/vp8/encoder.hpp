#pragma once
// The VP8 lossy pipeline: its records (frame options, plane geometry, analysis, segments and
// quantisation matrices), the key-frame header and the drivers that run the stages and wrap the
// frame in a file. See also: frame.* (colour planes), analysis.*, mode_decision.*, probability.*,
// partition.* and residual.* (the stages in their order), quant.* and dct.*.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/webp/encode/vp8/frame.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode::vp8::encoder {

using Bytes = std::vector<std::uint8_t>;

// What the frame pipeline is handed; quality and method were checked by the encode entry.
struct Vp8FrameOptions {
    const error::WorkToken* token = nullptr;  // null: no checkpoints
    std::uint8_t quality = 80;                // 0..100
    std::uint8_t method = 4;                  // 0..6
    // Test hook: receives the padded planes as a decoder rebuilds them before loop filtering.
    frame::YuvPlanes* reconstruction = nullptr;
};

// Sizes of the planes and the macroblock grid of a W x H picture.
struct PlaneGeometry {
    std::size_t width = 0;       // W
    std::size_t height = 0;      // H
    std::size_t uv_width = 0;    // ceil(W / 2)
    std::size_t uv_height = 0;   // ceil(H / 2)
    std::size_t padded_width = 0;   // W rounded up to a multiple of 16
    std::size_t padded_height = 0;  // H likewise
    std::size_t mb_w = 0;
    std::size_t mb_h = 0;
    std::size_t n_mb = 0;

    // W and H come from a validated image (each below 2^32), so no sum or product here overflows.
    [[nodiscard]] static PlaneGeometry of(std::uint32_t width, std::uint32_t height) noexcept;
};

// One macroblock's analysis, in raster order.
struct MacroblockInfo {
    std::uint8_t intra4 = 0;       // fast analysis chose 4x4 DC prediction (methods 0 and 1 only)
    std::uint8_t alpha = 0;        // final susceptibility 0..255
    std::uint8_t segment = 0;      // 0..3
    std::uint8_t chroma_mode = 0;  // 0 DC, 1 TrueMotion
    bool operator==(const MacroblockInfo&) const = default;
};

struct AnalysisResult {
    std::vector<MacroblockInfo> macroblocks;
    std::array<std::int32_t, 4> segment_alpha{};  // -127..127
    std::array<std::int32_t, 4> segment_beta{};   // 0..255
    std::int32_t uv_alpha = 0;                    // mean best chroma alpha; 0 without macroblocks
};

struct SegmentQuant {
    std::uint8_t quant = 0;            // quantiser index 0..127
    std::uint8_t filter_strength = 0;  // loop-filter level 0..63
    bool operator==(const SegmentQuant&) const = default;
};

struct SegmentParams {
    std::array<SegmentQuant, 4> segments{};
    std::size_t count = 4;     // 4 as made; 1..4 once simplified
    std::int8_t dq_uv_dc = -2;
    std::int8_t dq_uv_ac = 0;  // -4..6
};

struct QuantMatrix {
    std::array<std::uint32_t, 16> bias{};     // rounding bias, 17-bit fixed point
    std::array<std::uint32_t, 16> zthresh{};  // largest magnitude that quantises to zero
    std::array<std::uint16_t, 16> q{};        // quantiser step
    std::array<std::uint16_t, 16> iq{};       // 2^17 / q
    std::array<std::uint16_t, 16> sharpen{};  // magnitude boost; only y1 has any
    bool operator==(const QuantMatrix&) const = default;
};

struct SegmentMatrices {
    QuantMatrix y1;  // luma 4x4 blocks and the AC of 16x16 blocks
    QuantMatrix y2;  // second-order block of the 16 luma DC values
    QuantMatrix uv;  // chroma
    std::int32_t lambda_i4 = 0;
    std::int32_t lambda_i16 = 0;
    std::int32_t lambda_uv = 0;
    std::int32_t lambda_mode = 0;
    std::int32_t tlambda = 0;
    std::int32_t lambda_trellis_i4 = 0;
    std::int32_t lambda_trellis_i16 = 0;
    bool operator==(const SegmentMatrices&) const = default;
};

// The format's limits: 14-bit dimensions and a 19-bit first-partition size.
inline constexpr std::uint32_t MAX_DIMENSION = 16383;
inline constexpr std::uint32_t MAX_FIRST_PARTITION = (1u << 19) - 1;

// The 10-byte key-frame header (frame tag, start code, width, height). Dimensions above 16383
// or a first partition of 2^19 bytes or more do not fit their fields and are refused with
// Dimensions "WebP lossy dimensions are invalid" rather than written truncated. With `capacity`
// the vector is made that large, so both partitions append without reallocating.
[[nodiscard]] Result<Bytes> build_frame_header(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t first_partition_size,
                                               std::optional<std::size_t> capacity = std::nullopt);

// Width and height in 1..16383, else Dimensions "WebP lossy dimensions are invalid".
[[nodiscard]] Status check_lossy_dimensions(std::uint32_t width, std::uint32_t height);

// A plane of width x height grown to padded_width x padded_height by repeating its last column
// and row; returned unchanged when the sizes agree. `counter` counts output pixels for the
// checkpoints (one per 1024) across the planes of one frame.
[[nodiscard]] Result<Bytes> pad_plane_with_token(Bytes plane, std::size_t width, std::size_t height,
                                                 std::size_t padded_width, std::size_t padded_height,
                                                 const error::WorkToken* token, std::uint64_t& counter);

// The VP8 key frame of unpadded planes (sizes as PlaneGeometry gives them): frame header, first
// partition, token partition.
[[nodiscard]] Result<Bytes> encode_vp8_planes(frame::YuvPlanes planes, std::uint32_t width, std::uint32_t height,
                                              const Vp8FrameOptions& options);

// Complete lossy files from R, G, B (or R, G, B, A) bytes of a width x height image; the second
// wraps the frame with VP8X and the given ALPH payload. A shorter buffer is InternalError.
[[nodiscard]] Result<Bytes> encode_vp8_lossy(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                             std::uint32_t height, const Vp8FrameOptions& options);
[[nodiscard]] Result<Bytes> encode_vp8_lossy_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                  std::uint32_t height, std::span<const std::uint8_t> alpha_payload,
                                                  const Vp8FrameOptions& options);

}  // namespace tarnwick::codecs::webp::encode::vp8::encoder
