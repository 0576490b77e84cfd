#pragma once
// The VP8 key-frame decoder: frame header, partitions, macroblock modes and tokens, intra
// prediction and reconstruction, and the loop filter, into padded Y, U and V planes; and the
// conversion of a Frame to RGB or RGBA.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "codecs/huge_pages.hpp"
#include "codecs/webp/native/decoding_error.hpp"
#include "codecs/webp/native/vp8_arithmetic_decoder.hpp"

namespace tarnwick::codecs::webp::native::vp8 {

using decoder::DecodeResult;
using vp8_arithmetic_decoder::ArithmeticDecoder;
using vp8_arithmetic_decoder::ProbTreeNode;

// The decoder writes every sample of the planes before a frame is returned, so they start unset.
struct Frame {
    std::vector<std::uint8_t> y_plane;  // 16 * mb_width samples a row, 16 * mb_height rows
    std::vector<std::uint8_t> u_plane;  // 8 * mb_width samples a row, 8 * mb_height rows
    std::vector<std::uint8_t> v_plane;
    std::uint16_t width = 0, height = 0;  // 14 bits each
    bool key_frame = false;
    bool show_frame = false;
    bool filter_type = false;  // true: the simple loop filter
    std::uint8_t version = 0;
    std::uint8_t clamping_type = 0;
    std::uint8_t loop_filter_level = 0;
    std::uint8_t sharpness_level = 0;

    [[nodiscard]] std::size_t luma_stride() const noexcept { return (std::size_t{width} + 15) / 16 * 16; }
    // Interleaved rows of width pixels: 3 bytes a pixel, or 4 with the alpha bytes left as they are.
    void fill_rgb(std::span<std::uint8_t> out) const;
    void fill_rgba(std::span<std::uint8_t> out) const;
};

enum class YMode : std::uint8_t { DC_PRED = 0, V_PRED = 1, H_PRED = 2, TM_PRED = 3, B_PRED = 4 };
enum class UvMode : std::uint8_t { DC_PRED = 0, V_PRED = 1, H_PRED = 2, TM_PRED = 3 };
enum class SubBlockMode : std::uint8_t {
    B_DC_PRED = 0,
    B_TM_PRED = 1,
    B_VE_PRED = 2,
    B_HE_PRED = 3,
    B_LD_PRED = 4,
    B_RD_PRED = 5,
    B_VR_PRED = 6,
    B_VL_PRED = 7,
    B_HD_PRED = 8,
    B_HU_PRED = 9,
};

struct MacroBlockInfo {
    bool coefficients_skipped = false;
    bool nonzero_residual = false;
    UvMode uv_mode = UvMode::DC_PRED;
    YMode y_mode = YMode::DC_PRED;
    std::array<SubBlockMode, 16> subblock_modes{};
    std::array<std::uint8_t, 9> nonzero_flags{};  // [0] Y2, [1..4] Y, [5..6] U, [7..8] V
    std::uint8_t segment_id = 0;
};

struct SegmentParams {
    std::int16_t y_dc_factor = 0, y_ac_factor = 0, y2_dc_factor = 0, y2_ac_factor = 0, uv_dc_factor = 0,
                 uv_ac_factor = 0;
    std::int8_t quantizer_level = 0;
    std::int8_t filter_level = 0;
    bool delta_mode = false;
};

// Dequantisation factors of quantiser index q with the five header deltas (y_dc, y2_dc, y2_ac,
// uv_dc, uv_ac); indices are clamped to 0..127.
[[nodiscard]] SegmentParams quantizer_factors(std::int32_t q, const std::array<std::int32_t, 5>& deltas) noexcept;

// The loop filter's per-macroblock values for a level 1..63 and a sharpness 0..7.
struct FilterParams {
    std::uint8_t interior_limit = 1;  // 1..63
    std::uint8_t hev_threshold = 0;   // 0..2
    std::uint8_t mb_edge_limit = 0;
    std::uint8_t sub_edge_limit = 0;
};
[[nodiscard]] FilterParams filter_params(std::int32_t level, std::int32_t sharpness) noexcept;

// The coefficient token reader: Plain walks the probability tree node by node, one checked read
// a decision; Fast reads a whole block on unrolled branches with one check. Same results.
enum class TokenKernel : std::uint8_t { Plain = 0, Fast = 1 };
// Forces a reader (tests). Returns the reader now in use.
TokenKernel force_token_kernel(TokenKernel kernel) noexcept;

// Called with the key frame's size as soon as it is read, before any plane is allocated.
using SizeCheck = std::function<DecodeResult<void>(std::uint32_t width, std::uint32_t height)>;

class Vp8Decoder {
public:
    // Decodes the payload of one "VP8 " chunk (ending at the chunk's end or the input's).
    [[nodiscard]] static DecodeResult<Frame> decode_frame(std::span<const std::uint8_t> payload,
                                                          const SizeCheck& check = {});

private:
    explicit Vp8Decoder(std::span<const std::uint8_t> payload) noexcept : reader_(payload) {}
    [[nodiscard]] DecodeResult<Frame> decode_frame_(const SizeCheck& check) &&;
    [[nodiscard]] DecodeResult<void> read_frame_header(const SizeCheck& check);
    [[nodiscard]] DecodeResult<void> read_quantization_indices();
    [[nodiscard]] DecodeResult<void> update_token_probabilities();
    [[nodiscard]] DecodeResult<void> read_partitions();
    [[nodiscard]] DecodeResult<std::span<const std::uint8_t>> read_bytes(std::size_t n) noexcept;

    [[nodiscard]] DecodeResult<MacroBlockInfo> read_macroblock_header(std::size_t mbx);
    [[nodiscard]] DecodeResult<bool> read_residual_data(MacroBlockInfo& mb, std::size_t mbx, std::size_t p,
                                                        std::span<std::int32_t, 384> coeffs);
    [[nodiscard]] bool read_coefficients_fast(std::span<std::int32_t, 16> block, std::size_t p, unsigned plane,
                                              unsigned complexity, std::int32_t dc_factor, std::int32_t ac_factor,
                                              bool& any);
    [[nodiscard]] DecodeResult<bool> read_coefficients(std::span<std::int32_t, 16> block, std::size_t p,
                                                       unsigned plane, unsigned complexity, std::int32_t dc_factor,
                                                       std::int32_t ac_factor);
    void intra_predict_luma(std::size_t mbx, std::size_t mby, const MacroBlockInfo& mb,
                            std::span<std::int32_t, 384> coeffs);
    void intra_predict_chroma(std::size_t mbx, std::size_t mby, const MacroBlockInfo& mb,
                              std::span<std::int32_t, 384> coeffs);
    [[nodiscard]] DecodeResult<void> decode_row(std::size_t mby, std::span<std::int32_t, 384> coeffs);
    void loop_filter_row(std::size_t mby);

    Frame frame_;
    std::vector<MacroBlockInfo> macroblock_infos_;
    std::vector<MacroBlockInfo> above_infos_;
    MacroBlockInfo left_info_;
    std::vector<std::uint8_t> above_row_y_, left_column_y_, above_row_u_, left_column_u_, above_row_v_,
        left_column_v_;
    std::array<SegmentParams, 4> segments_{};
    std::span<const std::uint8_t> reader_;
    std::size_t read_pos_ = 0;
    ArithmeticDecoder first_partition_;
    std::array<ArithmeticDecoder, 8> token_partitions_;
    std::array<std::array<std::array<std::array<ProbTreeNode, 11>, 3>, 8>, 4> coefficient_probabilities_;
    // The same probabilities by plane, coefficient position (band resolved) and context.
    std::array<std::array<std::array<std::array<std::uint8_t, 11>, 3>, 16>, 4> token_probabilities_{};
    std::uint32_t written_blocks_ = 0;  // bit k: coefficient block k holds values to clear
    std::array<std::int32_t, 4> ref_lf_deltas_{}, mode_lf_deltas_{};
    std::array<ProbTreeNode, 3> segment_tree_;
    int prob_skip_false_ = -1;  // none
    std::uint16_t mb_width_ = 0, mb_height_ = 0;
    bool segmentation_enabled_ = false;
    bool update_mb_segmentation_map_ = false;
    bool loop_filter_adj_enable_ = false;
    std::uint8_t token_partition_count_ = 1;
};

// ceil(width / 16) default records.
[[nodiscard]] std::vector<MacroBlockInfo> init_top_macroblocks(std::uint32_t width);

// The DC prediction of a size x size block inside a work area whose row 0 and column 0 are the edges.
void predict_dcpred(std::span<std::uint8_t> area, std::size_t size, std::size_t stride, bool above,
                    bool left) noexcept;

// One 4x4 sub-block prediction at `at` inside a luma work area of stride LUMA_WORK_STRIDE, whose
// edges (8 above, 4 left and the corner) are already in place; the encoder's tests compare with it.
inline constexpr std::size_t LUMA_WORK_STRIDE = 21;
void predict_luma_subblock(std::uint8_t* at, SubBlockMode mode) noexcept;

}  // namespace tarnwick::codecs::webp::native::vp8
