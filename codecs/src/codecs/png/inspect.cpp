// PNG header inspection: size, mode, palette and APNG frame count from the chunks before IDAT.

#include "codecs/png/inspect.hpp"

#include <algorithm>
#include <limits>

#include "byte_cursor.hpp"
#include "codecs/compression/crc32.hpp"
#include "codecs/png/decode.hpp"

namespace tarnwick::codecs::png::inspect {

using error::CodecError;
using types::ImageMode;

namespace {

using error::malformed;

// The array bound of 5 is four letters plus the terminator, so a chunk name of another length does
// not compile.
bool is(const std::array<std::uint8_t, 4>& t, const char (&s)[5]) { return t == decode::chunk_type(s); }

}  // namespace

// The position must be that of the chunk's length field. Input that is too short gives need_more
// with the total size wanted, while bad content gives malformed. The returned data is a view that
// owns no bytes, and next is the position just past the CRC.
Result<ChunkRef> read_chunk(std::span<const std::uint8_t> input, std::size_t position) {
    ByteCursor cur(input, position);
    // The first test keeps the subtraction in the second from wrapping when the position lies past
    // the end.
    if (position > input.size() || input.size() - position < 8)
        return std::unexpected(CodecError::need_more("truncated PNG chunk header", std::uint64_t{position} + 8));
    const std::uint32_t len = TW_TRY(cur.u32be("truncated PNG chunk header"));
    const auto type = TW_TRY(cur.bytes(4, "truncated PNG chunk header"));
    // The 12 bytes are length, type and CRC. An IHDR at position 8 with 13 data bytes ends at 8 +
    // 13 + 12 = 33.
    const std::uint64_t end = std::uint64_t{position} + len + 12;  // < 2^64: position < 2^63
    if (end <= std::uint64_t{position} + 8) return malformed("truncated PNG chunk payload");
    if (end > input.size()) return std::unexpected(CodecError::need_more("truncated PNG chunk payload", end));
    ChunkRef c;
    c.data = TW_TRY(cur.bytes(len, "truncated PNG chunk payload"));
    c.length = len;
    std::copy(type.begin(), type.end(), c.type.begin());
    c.next = static_cast<std::size_t>(end);
    const std::uint32_t stored = TW_TRY(cur.u32be("truncated PNG chunk payload"));
    // The CRC covers the type and the data but not the length field. IDAT skips the hash, yet its
    // payload and CRC bytes must still be present, because the size check above has already run.
    if (!is(c.type, "IDAT")) {
        const std::uint32_t crc = compression::crc32::update(compression::crc32::crc32(type), c.data);
        if (crc != stored) return malformed("PNG chunk CRC mismatch");
    }
    return c;
}

// Several depths share one mode: grey at 2, 4 or 8 bits becomes L8, and 16-bit colour is reported
// as Rgb8 or Rgba8. The file's own depth survives in ImageInfo::bits. A depth that does not suit
// its colour type breaks out to the common error at the end.
Result<ImageMode> png_mode(std::uint8_t ct, std::uint8_t depth) {
    switch (ct) {
        case 0:
            if (depth == 1) return ImageMode::L1;
            if (depth == 2 || depth == 4 || depth == 8) return ImageMode::L8;
            if (depth == 16) return ImageMode::L16;
            break;
        case 2:
            if (depth == 8 || depth == 16) return ImageMode::Rgb8;
            break;
        case 3:
            if (depth == 1 || depth == 2 || depth == 4 || depth == 8) return ImageMode::P8;
            break;
        case 4:
            if (depth == 8) return ImageMode::La8;
            // Grey with alpha at 16 bits goes to Rgba8, not to La8 as at 8 bits.
            if (depth == 16) return ImageMode::Rgba8;
            break;
        case 6:
            if (depth == 8 || depth == 16) return ImageMode::Rgba8;
            break;
        default: break;
    }
    return malformed("invalid PNG color type and bit-depth combination");
}

// The expected number moves on only after a match. Starting from 0, the numbers 0, 1, 2 pass,
// while a repeat or a gap fails and leaves the counter as it was.
Status consume_sequence(std::uint32_t sequence, std::uint32_t& expected) {
    if (sequence != expected) return malformed("PNG animation frame sequence is invalid");
    // The largest value is refused because adding 1 would wrap the counter to 0.
    if (sequence == std::numeric_limits<std::uint32_t>::max()) return malformed("PNG animation sequence number overflows");
    expected = sequence + 1;
    return {};
}

// The signature and IHDR are settled first, since the frame and transparency checks in the loop
// need the size and colour type. The loop then gathers palette, alpha and frame count, and
// ImageInfo is filled at the end.
Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input) {
    if (input.size() < 8) return std::unexpected(CodecError::need_more("truncated PNG signature", 8));
    if (!std::equal(decode::SIGNATURE.begin(), decode::SIGNATURE.end(), input.begin()))
        return malformed("invalid PNG signature");
    auto first = read_chunk(input, 8);
    if (!first) return std::unexpected(CodecError::at(std::move(first).error(), "png_chunk", 8));
    if (!is(first->type, "IHDR") || first->length != 13) return malformed("PNG must begin with a 13-byte IHDR chunk");
    const decode::IhdrFields ihdr = TW_TRY(decode::read_ihdr_fields(first->data));
    const std::uint32_t width = ihdr.width, height = ihdr.height;
    if (width == 0 || height == 0) return malformed("PNG dimensions must be nonzero");
    // The product is taken in 64 bits; in 32 bits 65536 x 65536 would wrap to 0 and pass.
    if (std::uint64_t{width} * height > decode_policy::MAX_IMAGE_PIXELS)
        return std::unexpected(CodecError::dimensions("PNG dimensions exceed Zarvel's decompression-bomb limit"));
    if (ihdr.filter != 0) return malformed("invalid PNG filter method");
    const std::uint8_t depth = ihdr.bit_depth, ct = ihdr.color_type;
    const ImageMode mode = TW_TRY(png_mode(ct, depth));

    std::size_t pos = first->next;
    if (pos >= input.size())
        return std::unexpected(CodecError::need_more("PNG ends immediately after its IHDR chunk", std::uint64_t{pos} + 8));

    std::optional<types::Bytes> plte;
    std::optional<types::Bytes> trns;
    bool actl_seen = false;
    bool animation = false;
    bool fctl_before_data = false;
    std::uint32_t frames = 1;
    std::uint32_t expected_seq = 0;
    while (pos < input.size()) {
        auto c = read_chunk(input, pos);
        if (!c) return std::unexpected(CodecError::at(std::move(c).error(), "png_chunk", pos));
        const auto& t = c->type;
        if (is(t, "PLTE")) {
            // The first usable PLTE wins. The length is cut to whole triples and to 256 entries,
            // so 10 bytes keep 9 and 800 bytes keep 768.
            if (!plte && c->length >= 3) {
                const std::size_t n = std::min<std::size_t>(c->length / 3, 256) * 3;
                plte = types::Bytes(c->data.begin(), c->data.begin() + static_cast<std::ptrdiff_t>(n));
            }
        } else if (is(t, "tRNS")) {
            // For other colour types a tRNS chunk is passed over and has no effect on the result.
            if (ct == 3 && !trns) trns = types::Bytes(c->data.begin(), c->data.end());
        } else if (is(t, "acTL")) {
            if (c->length < 8) return malformed("invalid PNG animation control chunk");
            if (actl_seen) {
                // A second animation control cancels the animation.
                frames = 1;
                animation = false;
            } else {
                actl_seen = true;
                const std::uint32_t n = TW_TRY(ByteCursor(c->data).u32be("invalid PNG animation control chunk"));
                // A count outside this range does not fail the file; it stays a single-frame
                // image.
                if (n >= 1 && n <= 2147483648u) {
                    frames = n;
                    animation = true;
                }
            }
        } else if (is(t, "fcTL")) {
            if (c->length <= 25) return malformed("invalid PNG frame control chunk");
            const decode::FrameControlFields fc = TW_TRY(decode::read_frame_control_fields(c->data));
            TW_TRY_VOID(consume_sequence(fc.sequence, expected_seq));
            // Widened to 64 bits so that offset plus size cannot wrap and slip under the image
            // bounds.
            const std::uint64_t fw = fc.width, fh = fc.height, fx = fc.x, fy = fc.y;
            if (fx + fw > width || fy + fh > height) return malformed("PNG animation frame rectangle is invalid");
            fctl_before_data = true;
        } else if (is(t, "IDAT")) {
            // Without an fcTL ahead of it, the IDAT picture is not part of the animation and
            // counts as one more frame: an acTL count of 3 then gives 4.
            if (animation && !fctl_before_data && frames != std::numeric_limits<std::uint32_t>::max()) frames += 1;
            break;
        } else if (is(t, "IEND")) {
            break;
        }
        pos = c->next;
    }

    types::ImageInfo info;
    info.width = width;
    info.height = height;
    info.mode = mode;
    info.bits = depth;
    info.frame_count = frames;
    info.animated = frames > 1;
    info.complete = true;
    info.format = types::ImageFormat::Png;
    if (mode == ImageMode::P8 && plte) {
        types::ImagePalette p;
        p.rgb = std::move(*plte);
        if (trns) {
            // Alpha is cut to the number of palette entries but not padded, so it may be shorter
            // than the palette.
            trns->resize(std::min(trns->size(), p.entries()));
            p.alpha = std::move(*trns);
        }
        info.palette = std::move(p);
    }
    // The optional still holds a value after its bytes were moved into the palette, so this test
    // remains valid.
    if (ct == 4 || ct == 6 || (ct == 3 && trns))
        info.source.transparency_kind = types::TransparencyKind::UnassociatedAlpha;
    return info;
}

}  // namespace tarnwick::codecs::png::inspect
