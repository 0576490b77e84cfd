// JPEG header check and inspection: the marker walk up to the first scan, on the marker search of
// the JPEG parser (decode/parser.hpp) with the header check's own messages.

#include "codecs/jpeg/inspect.hpp"

#include "codecs/jpeg/decode/parser.hpp"

namespace tarnwick::codecs::jpeg::inspect {

using error::CodecError;

namespace {

using error::malformed;
// `minimum` is a total input length counted from the first byte, not a number of further bytes.
std::unexpected<CodecError> need(const char* msg, std::uint64_t minimum) {
    return std::unexpected(CodecError::need_more(msg, minimum));
}

}  // namespace

// `pos` is where the next marker search starts and `p` the byte after the marker code. The walk
// ends in an error or at the first SOS; there is no other way out, so input without a scan never
// yields a value.
Result<std::optional<FrameHeader>> verify_header(std::span<const std::uint8_t> in) {
    using decode::parser::MarkerSearch;
    const std::size_t n = in.size();
    if (n < 2) return need("truncated JPEG signature", 2);
    if (in[0] != 0xFF || in[1] != 0xD8) return malformed("invalid JPEG signature");
    std::optional<FrameHeader> frame;
    std::size_t pos = 2;
    for (;;) {
        const auto hit = decode::parser::next_marker(in, pos);
        switch (hit.status) {
            // No marker in all n bytes, so one byte more is the least that could change the
            // result.
            case MarkerSearch::Ended: return need("truncated JPEG marker stream", std::uint64_t{n} + 1);
            case MarkerSearch::CodeCut:
                return need(hit.after_fill ? "truncated JPEG fill marker" : "truncated JPEG marker code", hit.offset + 2);
            case MarkerSearch::Found: break;
        }
        const std::uint8_t code = hit.code;
        const std::size_t p = static_cast<std::size_t>(hit.next);
        if (code == 0x01 || code == 0xD9) return malformed("JPEG reached EOI or TEM before a scan");
        // Restart markers D0 to D7 and a repeated SOI carry no length field, so the search goes on
        // right behind the code.
        if (code >= 0xD0 && code <= 0xD8) {
            pos = p;
            continue;
        }
        if (n - p < 2) return need("truncated JPEG 16-bit field", std::uint64_t{p} + 2);
        // The length is big-endian and counts its own two bytes: 00 11 is 17, which leaves 15
        // bytes of payload.
        const std::size_t len = (std::size_t{in[p]} << 8) | in[p + 1];
        // A length of 0 or 1 cannot cover its own field. Outside SOS the walk steps over the two
        // bytes and searches again, so `len - 2` below cannot wrap.
        if (len < 2) {
            if (code == 0xDA) return malformed("JPEG SOS marker has an invalid length");
            pos = p + 2;
            continue;
        }
        const std::size_t end = p + len;  // p < n and len < 2^16: no overflow
        if (end > n) return need("truncated JPEG marker payload", end);
        if ((code == 0xC0 || code == 0xC2) && !frame) frame = FrameHeader{p + 2, len - 2};
        // Tested after the length check, so the SOS header must be complete too before the frame
        // is returned.
        if (code == 0xDA) return frame;
        pos = end;
    }
}

Result<types::ImageInfo> inspect(std::span<const std::uint8_t> in) {
    const auto frame = TW_TRY(verify_header(in));
    if (!frame) return malformed("JPEG reached SOS before a frame header");
    // Within the input, because verify_header refused a segment whose end lies past it.
    const auto f = in.subspan(frame->position, frame->length);
    const std::size_t h = f.size();
    if (h == 0) return malformed("truncated JPEG frame header");
    if (f[0] != 8) return malformed("unsupported JPEG sample precision");
    if (h <= 2) return need("truncated JPEG 16-bit field", std::uint64_t{frame->position} + 3);
    if (h <= 4) return need("truncated JPEG 16-bit field", std::uint64_t{frame->position} + 5);
    // Byte 0 is the precision, then height comes before width, both big-endian: 01 E0 gives 480.
    const std::uint32_t height = (std::uint32_t{f[1]} << 8) | f[2];
    const std::uint32_t width = (std::uint32_t{f[3]} << 8) | f[4];
    if (height == 0 || width == 0) return malformed("JPEG frame dimensions must be nonzero");
    if (h == 5) return malformed("truncated JPEG component count");
    types::ImageInfo info;
    switch (f[5]) {
        case 1: info.mode = types::ImageMode::L8; break;
        case 3: info.mode = types::ImageMode::Rgb8; break;
        case 4: info.mode = types::ImageMode::Cmyk8; break;
        default: return malformed("unsupported JPEG frame component count");
    }
    info.width = width;
    info.height = height;
    info.bits = 8;
    info.frame_count = 1;
    info.complete = true;
    info.animated = false;
    info.format = types::ImageFormat::Jpeg;
    return info;
}

}  // namespace tarnwick::codecs::jpeg::inspect
