#pragma once
// The JPEG encoder's whole-image building blocks: quantisation divisors, the per-component
// coefficient records, the forward DCT of a plane, the encoder-side colour conversion and
// downsampling with checkpoints, the general baseline entropy coder and the raw scan writer.
// Files: mod.cpp (divisors, fdct_quantize), color.cpp (rgb_to_ycbcr, downsample), entropy.cpp
// (baseline coder). See also: fdct.*, huffman.*, marker.*, and ../color_encode.* (the kernels).

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "capabilities.hpp"
#include "codecs/error.hpp"
#include "codecs/jpeg/color_encode.hpp"
#include "codecs/jpeg/encode/huffman.hpp"
#include "codecs/jpeg/tables.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::jpeg::encode {

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::int16_t, 64>;  // quantised coefficients, natural order

using tables::ZIGZAG;  // natural index of zigzag position i (T.81 Figure A.6)

// The largest |coefficient| of the forward transform of level-shifted samples: the DC term of a
// block of -128 (every AC term stays below it).
inline constexpr std::uint32_t COEFFICIENT_MAX = 8192;

// Divisor k = 8 x quantiser k (undoing the transform's scale); reciprocal = ceil(2^32 / divisor).
// The 16-bit form, eight copies of each position's constants: for |c| + half < 2^15,
// floor((|c| + half) / divisor) = mulhi16(mulhi16(|c| + half, mul), post); fits16 when every
// coefficient of the transform qualifies.
struct QuantDivisors {
    std::array<std::uint32_t, 64> divisors{};
    std::array<std::uint32_t, 64> reciprocals{};
    std::array<std::array<std::uint16_t, 8>, 64> half16{}, mul16{}, post16{};
    bool fits16 = false;
};

// Quantisers 1..255 (natural order); a zero quantiser is a caller fault.
[[nodiscard]] QuantDivisors make_quant_divisors(std::span<const std::uint16_t, 64> quantisers);

// c / d rounded to nearest, halves away from zero, through the reciprocal.
[[nodiscard]] inline std::int16_t quantize_coefficient(std::int32_t c, std::uint32_t d, std::uint32_t reciprocal) {
    const std::uint32_t a = static_cast<std::uint32_t>(c < 0 ? -c : c) + (d >> 1);
    auto q = static_cast<std::uint32_t>((std::uint64_t{a} * reciprocal) >> 32);
    if (std::uint64_t{q} * d > a) --q;
    if (std::uint64_t{q + 1} * d <= a) ++q;
    const auto s = static_cast<std::int32_t>(q);
    return static_cast<std::int16_t>(c < 0 ? -s : s);
}

// Coefficient blocks of one plane: blocks_per_row x block_rows blocks, row by row.
struct FdctBlocks {
    std::vector<Block> blocks;
    std::size_t blocks_per_row = 0;
    std::size_t block_rows = 0;
};

// One frame component of the whole-image path.
struct CompData {
    std::vector<Block> blocks;
    std::size_t blocks_per_row = 0;
    std::size_t block_rows = 0;
    std::uint8_t h_factor = 1;
    std::uint8_t v_factor = 1;
    std::uint8_t quant_table = 0;
    std::uint8_t component_id = 0;
    std::uint8_t dc_table = 0;
    std::uint8_t ac_table = 0;
};

// Level-shifted samples of block (bx, by); past the plane's edge the last column and row repeat.
void load_fdct_samples(std::span<std::int32_t, 64> out, std::span<const std::uint8_t> plane, std::size_t width,
                       std::size_t height, std::size_t bx, std::size_t by);

// Four blocks' quantised coefficients, coefficient-major: position k of block b at 4k + b.
using PackedBlocks = std::array<std::int16_t, 256>;

// Four blocks as the streamed coders read them: coefficients by zigzag position (position z of
// block b at 4z + b) and, per block, the mask of its non-zero AC positions (bit z, 1..63).
struct StreamGroup {
    PackedBlocks zigzag;
    std::array<std::uint64_t, 4> nonzero;
};

// Blocks 0 .. count - 1 of block row `by` into ceil(count / 4) groups; columns past the plane
// repeat its last column.
void fdct_quantize_stream_row(std::span<StreamGroup> out, std::span<const std::uint8_t> plane, std::size_t width,
                              std::size_t height, std::size_t by, std::size_t count, const QuantDivisors& divisors);

// The first out.size() blocks of block row `by`, four at a time through the packed transform;
// columns past the plane repeat its last column.
void fdct_quantize_block_row(std::span<Block> out, std::span<const std::uint8_t> plane, std::size_t width,
                             std::size_t height, std::size_t by, const QuantDivisors& divisors);

// Transforms and quantises a plane of width x height samples (stride = width). With a token:
// one checkpoint per block row and one per block.
[[nodiscard]] Result<FdctBlocks> fdct_quantize(std::span<const std::uint8_t> plane, std::size_t width,
                                               std::size_t height, const QuantDivisors& divisors,
                                               const error::WorkToken* token);

// ---- Colour conversion and downsampling (color.cpp) ----------------------------------

using YCbCrPlanes = kernels::YCbCrPlanes;

// Three full-size planes; with a token, a checkpoint per row and one per 1024 pixels.
[[nodiscard]] Result<YCbCrPlanes> rgb_to_ycbcr(std::span<const std::uint8_t> pixels, std::size_t width,
                                               std::size_t height, const error::WorkToken* token);

// Reduces a width x height plane by H x V (1x1, 2x1, 2x2 or 1x2) into out_w x out_h samples,
// repeating the last source row and column past the edge.
[[nodiscard]] Result<Bytes> downsample(std::span<const std::uint8_t> plane, std::size_t width, std::size_t height,
                                       std::size_t out_w, std::size_t out_h, unsigned h_factor, unsigned v_factor,
                                       const error::WorkToken* token);

// ---- Baseline entropy coder (entropy.cpp) --------------------------------------------

// The Huffman tables a scan uses, by table id.
struct ScanTables {
    std::array<const huffman::DerivedHuffmanTable*, 2> dc{};
    std::array<const huffman::DerivedHuffmanTable*, 2> ac{};
};

// Checkpoint countdowns of one scan; the caller starts with {token, 0, 1024, 1024}.
struct ScanCheckpoint {
    const error::WorkToken* token = nullptr;
    std::uint64_t bytes_seen = 0;
    std::uint64_t bytes_until_check = 1024;
    std::uint64_t mcus_until_check = 1024;
};

// Appends one interleaved baseline scan of the components (1..4, the first with h_max x v_max).
// A failed checkpoint leaves `out` empty and returns its error.
[[nodiscard]] Status encode_baseline_entropy(Bytes& out, std::span<const CompData> components, std::uint8_t h_max,
                                             std::uint8_t v_max, const ScanTables& tables,
                                             std::uint16_t restart_interval, ScanCheckpoint& checkpoint);

// The same bytes without checkpoints.
void encode_baseline_without_token(Bytes& out, std::span<const CompData> components, std::uint8_t h_max,
                                   std::uint8_t v_max, const ScanTables& tables, std::uint16_t restart_interval);

// Symbol counts of one baseline scan: DC table 0, DC table 1, AC table 0, AC table 1.
struct BaselineFrequencies {
    std::array<std::array<std::uint64_t, 256>, 4> counts{};
    [[nodiscard]] std::span<const std::uint64_t, 256> dc(std::size_t id) const { return counts[id]; }
    [[nodiscard]] std::span<const std::uint64_t, 256> ac(std::size_t id) const { return counts[2 + id]; }
};

// Counts the symbols the baseline coder will write for these components, walking the MCUs the
// same way (restarts reset the predictors, dummy blocks count difference 0 and EOB). With a
// token: a checkpoint per MCU row and one per 1024 AC positions examined.
[[nodiscard]] Result<BaselineFrequencies> baseline_frequencies(std::span<const CompData> components,
                                                               std::uint8_t h_max, std::uint8_t v_max,
                                                               std::uint16_t restart_interval,
                                                               const error::WorkToken* token);

// The bit writer of the specialised coders and the streaming encoders, over the caller's buffer.
class RawScanWriter {
public:
    explicit RawScanWriter(Bytes& out) : out_(out) {}
    // Called per coefficient: a call here costs more than the common path's few instructions.
    [[gnu::always_inline]] void put_bits(std::uint64_t value, unsigned count) { bits_.put(out_, value, count); }
    // Pads the last byte with 1-bits and writes it (before a restart marker and at the end);
    // the writer is empty afterwards.
    void finish() { bits_.flush(out_); }
    // For a hot loop: the pending bits to put through in a local (which stays in registers, where
    // this writer's own state would be stored and loaded again at every code), then given back.
    [[nodiscard]] huffman::detail::BitAccumulator take() const { return bits_; }
    void give(const huffman::detail::BitAccumulator& bits) { bits_ = bits; }
    [[nodiscard]] Bytes& output() { return out_; }

private:
    Bytes& out_;
    huffman::detail::BitAccumulator bits_;
};

// ---- Specialised baseline coders (entropy_independent.cpp) -----------------------------
// For three YCbCr records whose fixed MCU layout (Y 2x2, 2x1 or 1x1; Cb, Cr 1x1) covers the
// frame without dummy blocks, with the standard tables and no restart interval: the bytes of
// encode_baseline_without_token, coded through the ready AC entries. Other record counts write
// nothing.

[[nodiscard]] bool baseline_420_independent_entropy_is_compatible(std::span<const CompData> components,
                                                                  std::uint8_t h_max, std::uint8_t v_max);
[[nodiscard]] bool baseline_422_independent_entropy_is_compatible(std::span<const CompData> components,
                                                                  std::uint8_t h_max, std::uint8_t v_max);
[[nodiscard]] bool baseline_444_independent_entropy_is_compatible(std::span<const CompData> components,
                                                                  std::uint8_t h_max, std::uint8_t v_max);
void encode_baseline_420_independent_entropy(Bytes& out, std::span<const CompData> components,
                                             const huffman::DerivedHuffmanTable& dc_luma,
                                             const huffman::DerivedHuffmanTable& dc_chroma,
                                             const huffman::DerivedHuffmanTable& ac_luma,
                                             const huffman::DerivedHuffmanTable& ac_chroma);
void encode_baseline_422_independent_entropy(Bytes& out, std::span<const CompData> components,
                                             const huffman::DerivedHuffmanTable& dc_luma,
                                             const huffman::DerivedHuffmanTable& dc_chroma,
                                             const huffman::DerivedHuffmanTable& ac_luma,
                                             const huffman::DerivedHuffmanTable& ac_chroma);
void encode_baseline_444_independent_entropy(Bytes& out, std::span<const CompData> components,
                                             const huffman::DerivedHuffmanTable& dc_luma,
                                             const huffman::DerivedHuffmanTable& dc_chroma,
                                             const huffman::DerivedHuffmanTable& ac_luma,
                                             const huffman::DerivedHuffmanTable& ac_chroma);


// ---- Encoder entry (encode_entry.cpp) ------------------------------------------------

using QuantTable = std::array<std::uint16_t, 64>;  // natural order

// The given quality clamped to 1..100, or 75.
[[nodiscard]] std::uint8_t effective_quality(const capabilities::JpegEncodeOptions& options);
// Annex K tables scaled by the quality: luminance, then chrominance when asked for.
[[nodiscard]] std::vector<QuantTable> quality_tables(std::uint8_t quality, bool with_chroma);

// Restart interval in MCUs from the option (a count of MCUs, or of MCU rows of mcus_per_row).
[[nodiscard]] Result<std::uint16_t> restart_interval_mcus(const capabilities::JpegRestartInterval& setting,
                                                          std::uint64_t mcus_per_row);

// Which route an encode takes; the streamed routes write the whole-image path's bytes.
enum class EncodePath : std::uint8_t {
    WholeImage = 0,
    Stream420Rgb = 1,     // 4:2:0 converted per MCU row from the RGB bytes
    Stream420Planes = 2,  // 4:2:0 from the planes of rgb_to_ycbcr_420_batch
    StreamGrayscale = 3,
    StreamCmyk = 4,
    Stream422 = 5,
    Stream444 = 6,
};

// The route for an accepted mode (L1, L8, Rgb8, Cmyk8); a test hook as much as a helper.
[[nodiscard]] EncodePath choose_encode_path(types::ImageMode mode, std::uint32_t width, std::uint32_t height,
                                            const capabilities::JpegEncodeOptions& options, bool has_token);

// One image to a complete JPEG stream.
[[nodiscard]] Result<Bytes> encode_with_token(const types::DecodedImage& image,
                                              const capabilities::JpegEncodeOptions& options,
                                              const error::WorkToken* token);

// ---- Streaming 4:2:0 encoder (encode_stream420.cpp) ------------------------------------

struct Rgb420Source {
    std::span<const std::uint8_t> rgb;  // w x h pixels of 3 bytes
};
struct Plane420Source {
    std::span<const std::uint8_t> y, cb, cr;  // w x h, and cw x ch each
    std::size_t cw = 0, ch = 0;
};

// A baseline 4:2:0 file with the standard tables in one pass over MCU rows of 16 pixel rows.
// `tables` holds the luminance and chrominance quantisation tables.
[[nodiscard]] Result<Bytes> encode_baseline_420_mcu_row_streaming(
    const std::variant<Rgb420Source, Plane420Source>& source, std::size_t width, std::size_t height,
    std::span<const QuantTable> tables, const QuantDivisors& luma, const QuantDivisors& chroma,
    const capabilities::JpegEncodeOptions& options);

// ---- Streamed block-row encoders (encode_stream_rows.cpp) -------------------------------
// Baseline files with the standard tables in one pass over block rows; the bytes of the
// whole-image path for the same image. Grayscale reads the entry's plane (stride = plane width);
// CMYK inverts the w x h pixels (4 bytes each), 4:4:4 and 4:2:2 convert the w x h RGB pixels
// (3 bytes each), a block row at a time.

[[nodiscard]] Result<Bytes> encode_baseline_grayscale_block_row_streaming(
    std::span<const std::uint8_t> plane, std::size_t width, std::size_t height, const QuantTable& table,
    const QuantDivisors& divisors, const capabilities::JpegEncodeOptions& options);
[[nodiscard]] Result<Bytes> encode_baseline_cmyk_block_row_streaming(
    std::span<const std::uint8_t> cmyk, std::size_t width, std::size_t height, const QuantTable& table,
    const QuantDivisors& divisors, const capabilities::JpegEncodeOptions& options);
[[nodiscard]] Result<Bytes> encode_baseline_444_block_row_streaming(
    std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height, std::span<const QuantTable> tables,
    const QuantDivisors& luma, const QuantDivisors& chroma, const capabilities::JpegEncodeOptions& options);
// Chroma of 8 ceil(w / 16) x h samples.
[[nodiscard]] Result<Bytes> encode_baseline_422_block_row_streaming(
    std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height, std::span<const QuantTable> tables,
    const QuantDivisors& luma, const QuantDivisors& chroma, const capabilities::JpegEncodeOptions& options);

}  // namespace tarnwick::codecs::jpeg::encode
