// The RIFF container of a WebP file.

#include "codecs/webp/native/decoder.hpp"

#include <algorithm>
#include <cstring>

#include "codecs/webp/native/lossless.hpp"
#include "codecs/webp/native/vp8.hpp"
#include "decode_policy.hpp"

namespace tarnwick::codecs::webp::native::decoder {

using Kind = WebPRiffChunk::Kind;

// Gives the enumerator's own spelling as text. The switch has no default, so a compiler that warns
// about unhandled enumerators can point out a new one; the final return serves a value outside the
// enumeration.
std::string_view name(DecodingError e) noexcept {
    switch (e) {
        case DecodingError::IoError: return "IoError";
        case DecodingError::WebpSignatureInvalid: return "WebpSignatureInvalid";
        case DecodingError::ChunkMissing: return "ChunkMissing";
        case DecodingError::ChunkHeaderInvalid: return "ChunkHeaderInvalid";
        case DecodingError::InvalidAlphaPreprocessing: return "InvalidAlphaPreprocessing";
        case DecodingError::InvalidCompressionMethod: return "InvalidCompressionMethod";
        case DecodingError::ImageTooLarge: return "ImageTooLarge";
        case DecodingError::FrameOutsideImage: return "FrameOutsideImage";
        case DecodingError::LosslessSignatureInvalid: return "LosslessSignatureInvalid";
        case DecodingError::VersionNumberInvalid: return "VersionNumberInvalid";
        case DecodingError::InvalidColorCacheBits: return "InvalidColorCacheBits";
        case DecodingError::HuffmanError: return "HuffmanError";
        case DecodingError::BitStreamError: return "BitStreamError";
        case DecodingError::TransformError: return "TransformError";
        case DecodingError::Vp8MagicInvalid: return "Vp8MagicInvalid";
        case DecodingError::UnsupportedFeature: return "UnsupportedFeature";
        case DecodingError::ColorSpaceInvalid: return "ColorSpaceInvalid";
        case DecodingError::InconsistentImageSizes: return "InconsistentImageSizes";
        case DecodingError::InvalidChunkSize: return "InvalidChunkSize";
        case DecodingError::NoMoreFrames: return "NoMoreFrames";
    }
    return "IoError";
}

namespace {

// The order is significant: from_fourcc turns an index in this table straight into a Kind, so the
// rows must stay in step with the enumerators.
constexpr std::array<std::array<char, 4>, WebPRiffChunk::RECOGNISED> CODES = {{
    {'R', 'I', 'F', 'F'}, {'W', 'E', 'B', 'P'}, {'V', 'P', '8', ' '}, {'V', 'P', '8', 'L'},
    {'V', 'P', '8', 'X'}, {'A', 'N', 'I', 'M'}, {'A', 'N', 'M', 'F'}, {'A', 'L', 'P', 'H'},
    {'I', 'C', 'C', 'P'}, {'E', 'X', 'I', 'F'}, {'X', 'M', 'P', ' '},
}};

// Reads three bytes without a bounds check, so the caller must have them. The wider fields below
// are built from it by adding a fourth byte.
std::uint32_t le24(const std::uint8_t* b) noexcept {
    return b[0] | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16);
}

// Looks at the end alone, which is enough because the ranges passed here are built as start plus
// size.
bool inside(std::span<const std::uint8_t> input, Range r) noexcept { return r.end <= input.size(); }

// Needs a range that has passed inside(): unlike payload(), it does not clamp.
std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> input, Range r) {
    return {input.begin() + static_cast<std::ptrdiff_t>(r.start), input.begin() + static_cast<std::ptrdiff_t>(r.end)};
}

}  // namespace

// The raw code is stored even when no row matches, in which case kind keeps its default. That lets
// scan_chunks save an unknown chunk under its own name.
WebPRiffChunk WebPRiffChunk::from_fourcc(std::span<const std::uint8_t, 4> bytes) noexcept {
    WebPRiffChunk c;
    std::copy(bytes.begin(), bytes.end(), c.code.begin());
    for (std::size_t i = 0; i < CODES.size(); ++i)
        if (std::memcmp(CODES[i].data(), bytes.data(), 4) == 0) c.kind = static_cast<Kind>(i);
    return c;
}

// The other readers of this cursor all go through here, so this is their one bounds check. A
// cursor may be built at an offset past the end of the input; the first test catches that before
// the subtraction can wrap. On failure pos does not move.
DecodeResult<std::span<const std::uint8_t>> Cursor::bytes(std::uint64_t n) noexcept {
    if (pos > input.size() || input.size() - pos < n) return std::unexpected(DecodingError::IoError);
    const auto s = input.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(n));
    pos += n;
    return s;
}
DecodeResult<std::uint32_t> Cursor::u8() noexcept { return TW_TRY(bytes(1))[0]; }
DecodeResult<std::uint32_t> Cursor::u16() noexcept {
    const auto b = TW_TRY(bytes(2));
    return b[0] | (std::uint32_t{b[1]} << 8);
}
DecodeResult<std::uint32_t> Cursor::u24() noexcept { return le24(TW_TRY(bytes(3)).data()); }
// The top byte is widened before the shift, since as a plain int a value of 0x80 or more would be
// shifted into the sign bit.
DecodeResult<std::uint32_t> Cursor::u32() noexcept {
    const auto b = TW_TRY(bytes(4));
    return le24(b.data()) | (std::uint32_t{b[3]} << 24);
}

DecodeResult<WebPRiffChunk> read_fourcc(Cursor& c) noexcept {
    return WebPRiffChunk::from_fourcc(TW_TRY(c.bytes(4)).first<4>());
}

// Takes the eight header bytes and leaves the cursor at the payload, without checking that the
// payload is there.
DecodeResult<ChunkHeader> read_chunk_header(Cursor& c) noexcept {
    const auto b = TW_TRY(c.bytes(8));
    ChunkHeader h;
    h.chunk = WebPRiffChunk::from_fourcc(b.first<4>());
    h.size = le24(b.data() + 4) | (std::uint32_t{b[7]} << 24);
    // Chunks are padded to an even length, so size 5 becomes 6. The largest size is odd and adding
    // one would wrap it to 0, which would make a walk step over the header alone, so it is left as
    // it is.
    h.rounded_size = h.size == 0xFFFFFFFFu ? h.size : h.size + (h.size & 1);
    return h;
}

// The four bytes after the signature form one little-endian word: 14 bits of width less one, 14 of
// height less one, one alpha bit and three version bits. For 100 by 50 the low fields hold 99 and
// 49. Nothing is rejected here; callers test signature_ok and version.
Vp8lHeaderFields vp8l_header_fields(std::span<const std::uint8_t, 5> b) noexcept {
    const std::uint32_t v = le24(b.data() + 1) | (std::uint32_t{b[4]} << 24);
    return {b[0] == 0x2F, v >> 29, (v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1, ((v >> 28) & 1) != 0};
}

// A clear lowest bit in the tag marks a key frame, and the tag's top 19 bits are the first
// partition's size. The mask keeps 14 bits of each dimension and drops the two scaling bits above
// them. Dimensions are stored as they are, so zero is possible and is the caller's to refuse.
Vp8HeaderFields vp8_header_fields(std::span<const std::uint8_t, 10> b) noexcept {
    Vp8HeaderFields f;
    const std::uint32_t tag = le24(b.data());
    f.key_frame = (tag & 1) == 0;
    f.first_partition_size = tag >> 5;
    f.magic_ok = b[3] == 0x9D && b[4] == 0x01 && b[5] == 0x2A;
    f.width = (b[6] | (std::uint32_t{b[7]} << 8)) & 0x3FFF;
    f.height = (b[8] | (std::uint32_t{b[9]} << 8)) & 0x3FFF;
    return f;
}

// Canvas sides are stored less one in 24 bits, so they run from 1 to 2^24: bytes FF 03 00 give
// 1023 + 1 = 1024. The flag byte holds alpha in 0x10 and animation in 0x02.
WebPExtendedInfo extended_fields(std::span<const std::uint8_t, 10> b) noexcept {
    return {le24(b.data() + 4) + 1, le24(b.data() + 7) + 1, (b[0] & 0x10) != 0, (b[0] & 0x02) != 0};
}

DecodeResult<WebPExtendedInfo> read_extended_header(Cursor& c) noexcept {
    const WebPExtendedInfo info = extended_fields(TW_TRY(c.bytes(10)).first<10>());
    // Two sides of up to 2^24 could give a product of 2^48. Holding it under 2^32 here is what
    // read_frame's canvas arithmetic relies on.
    if (std::uint64_t{info.canvas_width} * info.canvas_height > 0xFFFFFFFFu)
        return std::unexpected(DecodingError::ImageTooLarge);
    return info;
}

// Offsets are stored halved, so a frame always starts at even coordinates: a stored 15 means 30.
// Sizes are stored less one. In the last byte, bit 1 turns blending off and bit 0 asks for the
// frame's area to be disposed of afterwards.
AnmfFields anmf_fields(std::span<const std::uint8_t, 16> b) noexcept {
    return {2 * le24(b.data()),      2 * le24(b.data() + 3),    le24(b.data() + 6) + 1, le24(b.data() + 9) + 1,
            le24(b.data() + 12), (b[15] & 2) != 0, (b[15] & 1) != 0};
}

// Unrecognised chunks have no slot in the table, so Other must be turned away before it is used as
// an index.
std::optional<Range> WebPDecoder::chunk(Kind kind) const noexcept {
    if (kind == Kind::Other) return std::nullopt;
    return chunks_[static_cast<std::size_t>(kind)];
}

// Ranges in the chunk table come from size fields and may run past the input, so both ends are
// clamped. With 100 bytes of input, 90 to 120 gives 10 bytes and 150 to 160 gives an empty span;
// the decoders then meet short data, not a bad read.
std::span<const std::uint8_t> WebPDecoder::payload(Range r) const noexcept {
    const std::uint64_t start = std::min<std::uint64_t>(r.start, input_.size());
    const std::uint64_t end = std::clamp<std::uint64_t>(r.end, start, input_.size());
    return input_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// The first chunk of a kind wins. create relies on this twice: the ANMF slot stays at the first
// frame, and that frame's inner chunks cannot displace top-level ones.
void WebPDecoder::insert(Kind kind, Range r) noexcept {
    if (kind == Kind::Other) return;
    auto& slot = chunks_[static_cast<std::size_t>(kind)];
    if (!slot) slot = r;
}

// Records where each chunk lies, counts animation frames and copies metadata, without decoding
// images. A riff_size of 12 or less makes the limit equal to start, so nothing is scanned and the
// subtraction cannot wrap.
DecodeResult<void> WebPDecoder::scan_chunks(std::uint64_t start, std::uint32_t riff_size) {
    const std::uint64_t limit = start + (riff_size > 12 ? riff_size - 12 : 0);
    Cursor c{input_, start};
    while (c.pos < limit) {
        // A tail too short for a chunk header ends the scan without an error. A last chunk with a
        // cut-off payload also ends up here, because pos then lies past the input.
        if (c.pos > input_.size() || input_.size() - c.pos < 8) break;
        const std::uint64_t at = c.pos;
        const ChunkHeader h = TW_TRY(read_chunk_header(c));
        const Range r{at + 8, at + 8 + h.size};
        // The position is set before the switch, from the padded size, so a case can leave early
        // or use its own cursor without disturbing the walk.
        c.pos = at + 8 + std::uint64_t{h.rounded_size};
        switch (h.chunk.kind) {
            case Kind::Anmf: {
                // 24 is the 16 bytes of frame fields plus the header of one inner chunk. create
                // reads that inner header later and counts on it being within the range.
                if (h.size < 24) return std::unexpected(DecodingError::InvalidChunkSize);
                Cursor sub{input_, r.start + 12};
                TW_TRY(sub.bytes(4));
                const WebPRiffChunk first = TW_TRY(read_fourcc(sub));
                insert(Kind::Anmf, r);
                // The frame counts by its first inner chunk alone. read_frame skips frames by the
                // same three kinds, and the two tests must agree, or its frame counter would never
                // match frame_count_ at the right moment.
                if ((first == Kind::Alph || first == Kind::Vp8 || first == Kind::Vp8l) && frame_count_ != 0xFFFFFFFFu)
                    ++frame_count_;
                break;
            }
            case Kind::Iccp:
            case Kind::Exif:
            case Kind::Xmp:
                insert(h.chunk.kind, r);
                // The table remembers the first chunk of each kind, but metadata_ takes a copy of
                // each one, in file order, provided its payload is complete.
                if (inside(input_, r)) metadata_.push_back({h.chunk.code, copy_of(input_, r)});
                break;
            case Kind::Other:
                // Unrecognised chunks are kept under their raw code, since the table has no place
                // for them.
                if (inside(input_, r)) opaque_.push_back({h.chunk.code, copy_of(input_, r)});
                break;
            default: insert(h.chunk.kind, r); break;
        }
    }
    return {};
}

// Parses the headers and builds the chunk table; no pixels are decoded. The first chunk decides
// the layout: VP8 or VP8L is a simple file, VP8X leads to the scan, and anything else is refused.
// The decoder keeps a view of `input`, not a copy, so those bytes must outlive it.
DecodeResult<WebPDecoder> WebPDecoder::create(std::span<const std::uint8_t> input) {
    WebPDecoder d;
    d.input_ = input;
    Cursor c{input, 0};
    const WebPRiffChunk riff = TW_TRY(read_fourcc(c));
    const std::uint32_t riff_size = TW_TRY(c.u32());
    if (riff != Kind::Riff) return std::unexpected(DecodingError::ChunkHeaderInvalid);
    if (TW_TRY(read_fourcc(c)) != Kind::Webp) return std::unexpected(DecodingError::WebpSignatureInvalid);
    const ChunkHeader first = TW_TRY(read_chunk_header(c));
    // The RIFF header takes 12 bytes and the first chunk's header 8, so its payload starts at 20.
    const Range payload{20, 20 + std::uint64_t{first.size}};
    switch (first.chunk.kind) {
        case Kind::Vp8: {
            const auto tag = TW_TRY(c.bytes(3));
            // A set lowest bit means a frame that depends on an earlier one, which a still image
            // cannot have.
            if ((tag[0] & 1) != 0) return std::unexpected(DecodingError::UnsupportedFeature);
            const auto magic = TW_TRY(c.bytes(3));
            if (magic[0] != 0x9D || magic[1] != 0x01 || magic[2] != 0x2A)
                return std::unexpected(DecodingError::Vp8MagicInvalid);
            d.width_ = TW_TRY(c.u16()) & 0x3FFF;
            d.height_ = TW_TRY(c.u16()) & 0x3FFF;
            // The 14-bit fields can hold zero, unlike those of VP8L, which are stored less one.
            if (d.width_ == 0 || d.height_ == 0) return std::unexpected(DecodingError::InconsistentImageSizes);
            d.insert(Kind::Vp8, payload);
            break;
        }
        case Kind::Vp8l: {
            if (TW_TRY(c.u8()) != 0x2F) return std::unexpected(DecodingError::LosslessSignatureInvalid);
            const std::uint32_t v = TW_TRY(c.u32());
            if ((v >> 29) != 0) return std::unexpected(DecodingError::VersionNumberInvalid);
            d.width_ = (v & 0x3FFF) + 1;
            d.height_ = ((v >> 14) & 0x3FFF) + 1;
            d.has_alpha_ = ((v >> 28) & 1) != 0;
            d.insert(Kind::Vp8l, payload);
            break;
        }
        case Kind::Vp8x: {
            const WebPExtendedInfo info = TW_TRY(read_extended_header(c));
            d.width_ = info.canvas_width;
            d.height_ = info.canvas_height;
            d.has_alpha_ = info.alpha;
            d.animated_ = info.animation;
            // Starts after VP8X's padded payload, whatever length it declares, not after the ten
            // bytes just read.
            TW_TRY_VOID(d.scan_chunks(payload.start + first.rounded_size, riff_size));
            if (d.animated_) {
                const auto anim = d.chunk(Kind::Anim);
                const auto anmf = d.chunk(Kind::Anmf);
                if (!anim || !anmf) return std::unexpected(DecodingError::ChunkMissing);
                // Four bytes of background colour and two of loop count are read below.
                if (anim->end - anim->start < 6) return std::unexpected(DecodingError::InvalidChunkSize);
                Cursor a{input, anim->start};
                const auto bgra = TW_TRY(a.bytes(4));
                // The file stores blue, green, red, alpha; the canvas is RGBA, so the first and
                // third bytes change places.
                d.background_ = {bgra[2], bgra[1], bgra[0], bgra[3]};
                d.loop_count_ = static_cast<std::uint16_t>(TW_TRY(a.u16()));
                // The range starts at the payload. Stepping back 8 gives the chunk header, which
                // is where read_frame begins.
                d.first_frame_ = anmf->start - 8;
            } else if (d.chunk(Kind::Vp8).has_value() == d.chunk(Kind::Vp8l).has_value()) {
                return std::unexpected(DecodingError::ChunkMissing);
            }
            if (const auto anmf = d.chunk(Kind::Anmf)) {
                // The first frame's sub-chunks join the map, so a still reader finds them too.
                Cursor s{input, anmf->start + 16};
                const std::uint64_t sub_at = s.pos;
                const ChunkHeader h = TW_TRY(read_chunk_header(s));
                d.insert(h.chunk.kind, {sub_at + 8, sub_at + 8 + h.size});
                // A frame with transparency holds ALPH and then VP8, so a second inner chunk is
                // added when its header still fits inside the ANMF range.
                const std::uint64_t second_at = sub_at + 8 + std::uint64_t{h.rounded_size};
                if (second_at + 8 <= anmf->end) {
                    Cursor s2{input, second_at};
                    const ChunkHeader h2 = TW_TRY(read_chunk_header(s2));
                    d.insert(h2.chunk.kind, {second_at + 8, second_at + 8 + h2.size});
                }
            }
            // An ANMF chunk alone is not enough: its first inner chunk may not be an image, which
            // leaves the count at zero.
            if (d.animated_ && d.frame_count_ == 0) return std::unexpected(DecodingError::ChunkMissing);
            break;
        }
        default: return std::unexpected(DecodingError::ChunkHeaderInvalid);
    }
    // Must come after first_frame_ is set, because the reset copies it.
    d.reset_animation();
    return d;
}

// Drops the canvas along with the counters, so the next read_frame starts at the first frame on a
// fresh background.
void WebPDecoder::reset_animation() noexcept {
    anim_ = AnimationState{};
    anim_.next_frame = first_frame_;
}

// Decodes the next frame, composites it onto the kept canvas and copies the whole canvas to `out`,
// at four bytes per pixel when has_alpha_ is set and three otherwise. A decoding error leaves the
// canvas and the counter as they were.
DecodeResult<FrameInfo> WebPDecoder::read_frame(std::span<std::uint8_t> out) {
    if (anim_.frame_counter == frame_count_) return std::unexpected(DecodingError::NoMoreFrames);
    const std::uint64_t canvas_pixels = std::uint64_t{width_} * height_;  // below 2^32 (checked in create)
    // Checked before the canvas is allocated below at four bytes per pixel.
    if (canvas_pixels > decode_policy::MAX_IMAGE_PIXELS) return std::unexpected(DecodingError::ImageTooLarge);
    for (;;) {
        Cursor c{input_, anim_.next_frame};
        const ChunkHeader anmf = TW_TRY(read_chunk_header(c));
        if (anmf.chunk != Kind::Anmf || anmf.size < 32) return std::unexpected(DecodingError::ChunkHeaderInvalid);
        const AnmfFields f = anmf_fields(TW_TRY(c.bytes(16)).first<16>());
        const std::uint64_t sub_at = c.pos;
        const ChunkHeader sub = TW_TRY(read_chunk_header(c));
        // The inner chunk has to fit beside the 16 bytes of frame fields and its own 8-byte
        // header: with a padded size of 100, the ANMF chunk must declare at least 124.
        if (std::uint64_t{sub.rounded_size} + 24 > anmf.size) return std::unexpected(DecodingError::ChunkHeaderInvalid);
        const std::uint64_t skip = std::uint64_t{anmf.size} + 8;
        // Such a frame was left out of frame_count_ by the scan, so it is passed over without
        // advancing frame_counter.
        if (sub.chunk != Kind::Vp8 && sub.chunk != Kind::Vp8l && sub.chunk != Kind::Alph) {
            anim_.next_frame += skip;
            continue;
        }
        const Range sub_range{sub_at + 8, sub_at + 8 + sub.size};
        std::vector<std::uint8_t> frame;
        bool frame_alpha = false;
        extended::Rect rect{f.x, f.y, f.width, f.height};
        if (sub.chunk == Kind::Vp8) {
            // The frame's own size counts; it must fit the canvas before its planes exist.
            const auto fits = [&](std::uint32_t w, std::uint32_t h) -> DecodeResult<void> {
                if (std::uint64_t{f.x} + w > width_ || std::uint64_t{f.y} + h > height_)
                    return std::unexpected(DecodingError::FrameOutsideImage);
                return {};
            };
            const vp8::Frame vf = TW_TRY(vp8::Vp8Decoder::decode_frame(payload(sub_range), fits));
            // From here on the bitstream's size replaces the one in the ANMF fields, for the
            // buffer, for compositing and in the returned FrameInfo.
            rect.width = vf.width;
            rect.height = vf.height;
            frame.assign(std::size_t{vf.width} * vf.height * 3, 0);
            vf.fill_rgb(frame);
        } else {
            // VP8L sizes are 14-bit fields stored less one, so 16384 is the largest they can
            // express, while the ANMF fields go up to 2^24.
            if (f.width > 16384 || f.height > 16384) return std::unexpected(DecodingError::ImageTooLarge);
            // The rectangle is checked before the frame is decoded, so no buffer outgrows the canvas.
            if (std::uint64_t{f.x} + f.width > width_ || std::uint64_t{f.y} + f.height > height_)
                return std::unexpected(DecodingError::FrameOutsideImage);
            if (sub.chunk == Kind::Vp8l) {
                lossless::LosslessDecoder dec(payload(sub_range));
                // The VP8X flag, not the frame's own alpha bit, chooses between four and three
                // bytes per pixel, and the buffer, the decode call and the compositing must all
                // follow that choice.
                frame_alpha = has_alpha_;
                const auto sized = [&] {
                    frame.assign(std::size_t{f.width} * f.height * (frame_alpha ? 4 : 3), 0);
                    return std::span(frame);
                };
                if (frame_alpha) TW_TRY_VOID(dec.decode_frame(f.width, f.height, sized));
                else TW_TRY_VOID(dec.decode_frame_rgb(f.width, f.height, sized));
            } else {
                // 32 is the frame fields (16) plus two chunk headers: that of ALPH and that of the
                // image after it.
                if (std::uint64_t{sub.rounded_size} + 32 > anmf.size)
                    return std::unexpected(DecodingError::ChunkHeaderInvalid);
                const extended::AlphaChunk alpha =
                    TW_TRY(extended::read_alpha_chunk(payload(sub_range), f.width, f.height));
                const std::uint64_t next_at = sub_at + 8 + std::uint64_t{sub.rounded_size};
                Cursor n{input_, next_at};
                const ChunkHeader next = TW_TRY(read_chunk_header(n));
                if (std::uint64_t{sub.size} + next.size + 32 > anmf.size)
                    return std::unexpected(DecodingError::ChunkHeaderInvalid);
                // The alpha plane is read at the size in the ANMF fields and shares one buffer
                // with the colour, so here the sizes must match exactly. A VP8 frame without ALPH
                // may differ.
                const auto same = [&](std::uint32_t w, std::uint32_t h) -> DecodeResult<void> {
                    if (w != f.width || h != f.height) return std::unexpected(DecodingError::InconsistentImageSizes);
                    return {};
                };
                const vp8::Frame vf = TW_TRY(
                    vp8::Vp8Decoder::decode_frame(payload({next_at + 8, next_at + 8 + next.size}), same));
                frame.assign(std::size_t{f.width} * f.height * 4, 0);
                vf.fill_rgba(frame);
                // Works on the buffer that fill_rgba has just filled, so the two calls must stay
                // in this order.
                extended::unfilter_alpha(alpha, f.width, f.height, frame);
                frame_alpha = true;
            }
        }
        // Created on the first frame and kept between calls, because later frames are drawn over
        // the earlier result. It is RGBA even when the output is RGB.
        if (!anim_.canvas) {
            anim_.canvas.emplace(static_cast<std::size_t>(canvas_pixels) * 4);
            for (std::size_t i = 0; i < canvas_pixels; ++i)
                std::memcpy(anim_.canvas->data() + 4 * i, background_.data(), 4);
        }
        // Disposal is put off until now: the flag and rectangle belong to the frame before, whose
        // area gets the background colour before this one is drawn.
        extended::composite_frame(*anim_.canvas, width_, height_,
                                  anim_.dispose_previous ? std::optional(background_) : std::nullopt, frame, rect,
                                  frame_alpha, !f.no_blend, anim_.previous);
        // Updated after compositing, which still needed the old values; the next call will see
        // this frame as the previous one.
        anim_.previous = rect;
        anim_.dispose_previous = f.dispose;
        anim_.next_frame += skip;
        ++anim_.frame_counter;
        const auto& canvas = *anim_.canvas;
        if (has_alpha_) {
            std::copy_n(canvas.begin(), std::min(out.size(), canvas.size()), out.begin());
        } else {
            // Counts whole pixels, so a short `out` gets as many as fit and no partial one. The
            // canvas's alpha byte is dropped.
            const std::size_t n = std::min<std::size_t>(out.size() / 3, canvas_pixels);
            for (std::size_t i = 0; i < n; ++i) std::memcpy(out.data() + 3 * i, canvas.data() + 4 * i, 3);
        }
        return FrameInfo{f.x, f.y, rect.width, rect.height, f.duration, f.dispose, !f.no_blend};
    }
}

}  // namespace tarnwick::codecs::webp::native::decoder
