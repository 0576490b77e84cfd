#pragma once
// The RIFF container of a WebP file: classification (simple lossy, simple lossless, extended),
// header validation, the chunk index and the metadata chunks, without decoding pixels; and the
// animation reader that draws frames onto the canvas. The field readers here are the one place
// the container's headers are decoded; the header inspector uses them too.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/webp/native/decoding_error.hpp"
#include "codecs/webp/native/extended.hpp"

namespace tarnwick::codecs::webp::native::decoder {

struct WebPRiffChunk {
    enum class Kind : std::uint8_t { Riff, Webp, Vp8, Vp8l, Vp8x, Anim, Anmf, Alph, Iccp, Exif, Xmp, Other };
    static constexpr std::size_t RECOGNISED = 11;

    Kind kind = Kind::Other;
    std::array<std::uint8_t, 4> code{};  // the bytes, kept for every kind

    [[nodiscard]] static WebPRiffChunk from_fourcc(std::span<const std::uint8_t, 4> bytes) noexcept;
    [[nodiscard]] std::array<std::uint8_t, 4> fourcc() const noexcept { return code; }
    [[nodiscard]] bool operator==(Kind k) const noexcept { return kind == k; }
};

// Reads from the whole input; every short read is IoError.
struct Cursor {
    std::span<const std::uint8_t> input;
    std::uint64_t pos = 0;

    [[nodiscard]] DecodeResult<std::span<const std::uint8_t>> bytes(std::uint64_t n) noexcept;
    [[nodiscard]] DecodeResult<std::uint32_t> u8() noexcept;
    [[nodiscard]] DecodeResult<std::uint32_t> u16() noexcept;
    [[nodiscard]] DecodeResult<std::uint32_t> u24() noexcept;
    [[nodiscard]] DecodeResult<std::uint32_t> u32() noexcept;
};

struct ChunkHeader {
    WebPRiffChunk chunk;
    std::uint32_t size = 0;
    std::uint32_t rounded_size = 0;  // with the pad byte of an odd size, saturating
};

[[nodiscard]] DecodeResult<WebPRiffChunk> read_fourcc(Cursor& c) noexcept;
[[nodiscard]] DecodeResult<ChunkHeader> read_chunk_header(Cursor& c) noexcept;

// Field decoders over header bytes already known present.
struct Vp8lHeaderFields {
    bool signature_ok = false;  // byte 0 is 0x2F
    std::uint32_t version = 0;
    std::uint32_t width = 0, height = 0;
    bool alpha = false;
};
[[nodiscard]] Vp8lHeaderFields vp8l_header_fields(std::span<const std::uint8_t, 5> b) noexcept;

struct Vp8HeaderFields {
    bool key_frame = false;
    bool magic_ok = false;  // 9D 01 2A
    std::uint32_t first_partition_size = 0;
    std::uint32_t width = 0, height = 0;  // 14 bits each
};
[[nodiscard]] Vp8HeaderFields vp8_header_fields(std::span<const std::uint8_t, 10> b) noexcept;

struct WebPExtendedInfo {
    std::uint32_t canvas_width = 0, canvas_height = 0;  // 1..2^24 each
    bool alpha = false;
    bool animation = false;
};
[[nodiscard]] WebPExtendedInfo extended_fields(std::span<const std::uint8_t, 10> b) noexcept;
// The 10-byte VP8X payload; a canvas above 2^32 - 1 pixels is ImageTooLarge.
[[nodiscard]] DecodeResult<WebPExtendedInfo> read_extended_header(Cursor& c) noexcept;

struct AnmfFields {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;  // x and y doubled, sizes + 1
    std::uint32_t duration = 0;
    bool no_blend = false;  // flag bit 1
    bool dispose = false;   // flag bit 0
};
[[nodiscard]] AnmfFields anmf_fields(std::span<const std::uint8_t, 16> b) noexcept;

struct Range {
    std::uint64_t start = 0, end = 0;  // not clipped to the input
};

struct NamedBlock {
    std::array<std::uint8_t, 4> name{};
    std::vector<std::uint8_t> payload;
};

struct AnimationState {
    std::optional<std::vector<std::uint8_t>> canvas;  // RGBA
    std::uint64_t next_frame = 0;
    std::uint32_t frame_counter = 0;
    extended::Rect previous{};
    bool dispose_previous = true;
};

struct FrameInfo {
    std::uint32_t x = 0, y = 0, width = 0, height = 0, duration = 0;
    bool dispose = false;
    bool blend = false;
};

class WebPDecoder {
public:
    [[nodiscard]] static DecodeResult<WebPDecoder> create(std::span<const std::uint8_t> input);

    [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
    [[nodiscard]] std::uint32_t height() const noexcept { return height_; }
    [[nodiscard]] bool has_alpha() const noexcept { return has_alpha_; }
    [[nodiscard]] bool animated() const noexcept { return animated_; }
    [[nodiscard]] std::uint32_t frame_count() const noexcept { return frame_count_; }
    [[nodiscard]] std::uint16_t loop_count() const noexcept { return loop_count_; }
    [[nodiscard]] std::array<std::uint8_t, 4> background() const noexcept { return background_; }
    [[nodiscard]] std::optional<Range> chunk(WebPRiffChunk::Kind kind) const noexcept;
    // The payload of a mapped range, ending at the range end or the end of the input.
    [[nodiscard]] std::span<const std::uint8_t> payload(Range r) const noexcept;
    [[nodiscard]] const std::vector<NamedBlock>& metadata() const noexcept { return metadata_; }
    [[nodiscard]] const std::vector<NamedBlock>& opaque() const noexcept { return opaque_; }

    // The animation reader starts over at the first frame, with no canvas.
    void reset_animation() noexcept;
    // Decodes the next frame, draws it on the canvas and copies the canvas to out (4 bytes a pixel
    // with alpha, else 3). Only for animated files.
    [[nodiscard]] DecodeResult<FrameInfo> read_frame(std::span<std::uint8_t> out);

private:
    [[nodiscard]] DecodeResult<void> scan_chunks(std::uint64_t start, std::uint32_t riff_size);
    void insert(WebPRiffChunk::Kind kind, Range r) noexcept;

    std::span<const std::uint8_t> input_;
    std::array<std::optional<Range>, WebPRiffChunk::RECOGNISED> chunks_{};
    std::vector<NamedBlock> metadata_;
    std::vector<NamedBlock> opaque_;
    AnimationState anim_;
    std::uint64_t first_frame_ = 0;  // header position of the first ANMF chunk
    std::array<std::uint8_t, 4> background_{};
    std::uint32_t width_ = 0, height_ = 0;
    std::uint32_t frame_count_ = 0;
    std::uint16_t loop_count_ = 1;
    bool animated_ = false;
    bool has_alpha_ = false;
};

}  // namespace tarnwick::codecs::webp::native::decoder
