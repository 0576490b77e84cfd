#pragma once
// The WebP writer: its entry (options, pixel preparation by mode, the choice of road), its shared
// records (prepared pixels, per-call buffers) and the RIFF container: chunk writing, the image
// forms of the lossy writer and the metadata stage that rebuilds a file around its image chunks
// with VP8X, ICCP, EXIF and XMP. See also: vp8/ (the lossy encoder).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "capabilities.hpp"
#include "codecs/error.hpp"
#include "codecs/webp/native/encoder/frame.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::encode {

using Bytes = std::vector<std::uint8_t>;

// The pixels every road consumes: borrowed (Rgb8, Rgba8) or converted and owned.
struct PreparedPixels {
    std::variant<std::span<const std::uint8_t>, Bytes> storage;
    std::uint8_t layout = 0;  // 0: R, G, B; 1: R, G, B, A; rows packed, top row first

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        if (const auto* owned = std::get_if<Bytes>(&storage)) return *owned;
        return std::get<std::span<const std::uint8_t>>(storage);
    }

    // True at the first alpha byte below 255 (layout 1; trailing bytes past whole pixels are
    // ignored). With a token, one checkpoint after every 1024 pixels examined.
    [[nodiscard]] Result<bool> has_nonopaque_alpha_with_token(const error::WorkToken* token) const;
};

// Buffers of one encode call, released when it returns.
struct WebPEncoder {
    // The lossless encoder's state, built on first use (lossless road and ALPH payload).
    std::unique_ptr<native::encoder::EncoderScratch> lossless_scratch;
};

inline constexpr std::uint8_t VP8X_ICC = 0x20;
inline constexpr std::uint8_t VP8X_ALPHA = 0x10;
inline constexpr std::uint8_t VP8X_EXIF = 0x08;
inline constexpr std::uint8_t VP8X_XMP = 0x04;

// Chunk identifiers as little-endian words of their four bytes.
[[nodiscard]] constexpr std::uint32_t fourcc(const char (&s)[5]) noexcept {
    return std::uint32_t{static_cast<std::uint8_t>(s[0])} | std::uint32_t{static_cast<std::uint8_t>(s[1])} << 8 |
           std::uint32_t{static_cast<std::uint8_t>(s[2])} << 16 | std::uint32_t{static_cast<std::uint8_t>(s[3])} << 24;
}

// 8 + size + (size mod 2), or absent when that is not representable.
[[nodiscard]] std::optional<std::size_t> chunk_total(std::size_t payload) noexcept;
// 30 + icc_total, or Dimensions "WebP metadata exceeds addressable size".
[[nodiscard]] Result<std::size_t> webp_metadata_start(std::size_t icc_total);
// a + b, or Dimensions "WebP chunk payload exceeds addressable size".
[[nodiscard]] Result<std::size_t> webp_chunk_payload_len(std::size_t a, std::size_t b);

// One whole chunk at `cursor` of a buffer already sized for it; advances `cursor`.
[[nodiscard]] Status write_chunk_in_place(std::span<std::uint8_t> buffer, std::size_t& cursor, std::uint32_t identifier,
                                          std::span<const std::uint8_t> payload);
// Appends bytes in pieces of at most 1024, one checkpoint after each full piece.
[[nodiscard]] Status extend_with_output_checkpoint(Bytes& out, std::span<const std::uint8_t> bytes,
                                                   const error::WorkToken* token);
// Appends a chunk header, its payload (checkpointed) and the pad byte of an odd payload.
[[nodiscard]] Status write_chunk_with_prefix(Bytes& out, std::uint32_t identifier,
                                             std::span<const std::uint8_t> payload, const error::WorkToken* token);
// The Exif payload without a leading "Exif\0\0", or absent when it does not start so.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> strip_prefix(std::span<const std::uint8_t> exif) noexcept;
// Writes the riff size (length - 8); Dimensions when it does not fit 32 bits.
[[nodiscard]] Result<Bytes> finish_riff_with_options(Bytes buffer);

// A simple lossy file: the RIFF header and one "VP8 " chunk whose size field holds the padded
// length (the one chunk that does).
[[nodiscard]] Result<Bytes> simple_lossy_file(std::span<const std::uint8_t> frame);
// The lossy file with transparency: VP8X (alpha flag), ALPH, then "VP8 " as above.
[[nodiscard]] Result<Bytes> lossy_file_with_alpha(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> alpha_payload,
                                                  std::span<const std::uint8_t> frame);

// The metadata stage: a new extended container with VP8X, ICCP, the encoder's image chunks
// (its own VP8X dropped), EXIF and XMP. Both roads (with and without a token) write the same bytes.
[[nodiscard]] Result<Bytes> add_metadata_chunks(Bytes encoded, std::uint32_t width, std::uint32_t height,
                                                bool has_alpha, const capabilities::WebPEncodeOptions& options,
                                                const error::WorkToken* token);

// The pixels of a supported mode as 8-bit RGB (layout 0) or RGBA (layout 1): Rgb8 and Rgba8
// borrowed, the others converted; P8 and La8 keep their alpha only when some of it is below 255.
// La16 and the wider modes: Unsupported "WebP encoder does not support this image mode", before
// any pixel is read. With a token, one checkpoint per 1024 pixels converted.
[[nodiscard]] Result<PreparedPixels> prepare_pixels(const types::DecodedImage& image, const error::WorkToken* token);

struct EncodedPixels {
    Bytes file;              // a complete WebP file without metadata
    bool has_alpha = false;  // the file carries alpha: lossy, some byte below 255; lossless, an RGBA layout
};

// The pixel stage: quality 80 and method 4 when absent; lossless when asked, else lossy, with an
// ALPH chunk when some alpha byte is below 255.
[[nodiscard]] Result<EncodedPixels> encode_pixels(const types::DecodedImage& image,
                                                  const capabilities::WebPEncodeOptions& options, WebPEncoder& state,
                                                  const error::WorkToken* token);

// The entry of the format dispatcher: checks quality (0..100) and method (0..6), encodes, then
// adds the ICC, Exif and XMP chunks the options carry.
[[nodiscard]] Result<Bytes> encode_with_token(const types::DecodedImage& image,
                                              const capabilities::WebPEncodeOptions& options,
                                              const error::WorkToken* token);

}  // namespace tarnwick::codecs::webp::encode
