// WebP header inspection: the RIFF container, the simple lossy and lossless headers and the
// extended (VP8X) chunk walk with its animation frames.

#include "codecs/webp/inspect.hpp"

#include <algorithm>
#include <cstdint>

#include "byte_cursor.hpp"
#include "codecs/webp/native/decoder.hpp"

namespace tarnwick::codecs::webp::inspect {

using error::CodecError;
using types::ImageMode;
namespace container = native::decoder;

namespace {

// Puts the byte offset and the part being read into the error and hands it back as
// std::unexpected, so a function returning any Result type can return it directly.
std::unexpected<CodecError> fail_at(CodecError e, std::string_view identity, std::uint64_t offset) {
    return std::unexpected(CodecError::at(std::move(e), identity, offset));
}

// Keeps the innermost position: an error that read_chunk or the chunk walk has already placed
// passes through unchanged, and only a bare one is placed at `position`. Without the test, a fault
// deep in the file would be reported again at the outer chunk.
CodecError wrap_unless_wrapped(CodecError e, std::uint64_t position) {
    if (e.kind == error::CodecErrorKind::At) return e;
    return CodecError::at(std::move(e), "webp_chunk", position);
}

// Handles a file whose first chunk is the image itself. The size comes from the image header, and
// still_info applies the zero and pixel-count checks that the header readers leave out.
Result<types::ImageInfo> simple(const Chunk& chunk) {
    const bool lossless = chunk.fourcc == fourcc("VP8L");
    const Frame f = TW_TRY(lossless ? inspect_vp8l(chunk.payload) : inspect_vp8(chunk.payload));
    types::ImageInfo info = TW_TRY(still_info(f.width, f.height, f.mode));
    // Mode is Rgba8 here only when a VP8L header has its alpha bit set, since inspect_vp8 always
    // reports Rgb8.
    if (f.mode == ImageMode::Rgba8) info.source.transparency_kind = types::TransparencyKind::UnassociatedAlpha;
    return info;
}

// The first inner chunk of an animation frame counts it when it holds a lossy or lossless image.
Result<bool> anmf_counts(std::span<const std::uint8_t> payload, std::uint32_t canvas_w, std::uint32_t canvas_h) {
    if (payload.size() < 16) return std::unexpected(CodecError::malformed("truncated WebP animation-frame header"));
    const container::AnmfFields f = container::anmf_fields(payload.first<16>());
    // Offsets and sizes are added in 64 bits so that the sum cannot wrap. A frame may touch the
    // canvas edge: x 60 with width 40 fits a canvas 100 wide, and width 42 does not.
    if (std::uint64_t{f.x} + f.width > canvas_w || std::uint64_t{f.y} + f.height > canvas_h)
        return std::unexpected(CodecError::malformed("WebP animation frame lies outside the canvas"));
    // The frame's fixed fields take 16 bytes, so its first inner chunk starts there. Positions
    // passed to read_chunk here are relative to the ANMF payload, not to the file.
    auto inner = read_chunk(payload, 16);
    // An ALPH chunk comes before the image it belongs to, so the chunk after it decides whether
    // the frame counts.
    if (inner && inner->fourcc == fourcc("ALPH")) inner = read_chunk(payload, inner->next);
    // The inner chunk is bounded by an ANMF payload that is already complete, so a shortage in
    // here cannot be mended by supplying more of the file.
    if (!inner) return std::unexpected(error::terminalize(std::move(inner).error()));
    const auto& p = inner->payload;
    if (inner->fourcc == fourcc("VP8L")) {
        if (p.size() <= 4) return std::unexpected(CodecError::malformed("truncated animated WebP VP8L header"));
        const container::Vp8lHeaderFields h = container::vp8l_header_fields(p.first<5>());
        if (!h.signature_ok || h.version != 0)
            return std::unexpected(CodecError::malformed("invalid animated WebP VP8L header"));
        return true;
    }
    if (inner->fourcc == fourcc("VP8 ")) {
        if (p.size() <= 9) return std::unexpected(CodecError::malformed("truncated animated WebP VP8 header"));
        if (!container::vp8_header_fields(p.first<10>()).magic_ok)
            return std::unexpected(CodecError::malformed("invalid animated WebP VP8 keyframe"));
        return true;
    }
    // An unknown inner chunk is not an error; the frame is just left out of the count.
    return false;
}

}  // namespace

Result<Chunk> read_chunk(std::span<const std::uint8_t> input, std::uint64_t position) {
    // The first test must come first: with `position` past the end, the unsigned subtraction would
    // wrap and look like plenty of room. The figure given to need_more is the total input length
    // required, not the number of missing bytes.
    if (position > input.size() || input.size() - position < 8)
        return fail_at(CodecError::need_more("truncated WebP chunk header", position + 8), "webp_chunk", position);
    container::Cursor cursor{input, position};
    const auto header = container::read_chunk_header(cursor);  // eight bytes are present
    Chunk c;
    c.fourcc = header->chunk.fourcc();
    c.size = header->size;
    // position < 2^64 - 2^33 for any real input: the sum cannot wrap.
    const std::uint64_t end = position + 8 + c.size + (c.size & 1);
    const auto at = static_cast<std::size_t>(position);
    // `end` includes the pad byte, so an odd-sized chunk at the end of the input fails when its
    // pad is absent. At position 12 with size 5, end is 12 + 8 + 5 + 1 = 26, while the payload is
    // bytes 20 to 24.
    if (end > input.size())
        return fail_at(CodecError::need_more("truncated WebP chunk payload", end), "webp_chunk", position);
    c.payload = input.subspan(at + 8, c.size);
    c.next = end;
    return c;
}

// Reads only the header and never decodes. A zero width or height is passed on: still_info rejects
// it for a simple file, and in an extended file it cannot equal the canvas, which is at least 1 by
// 1.
Result<Frame> inspect_vp8(std::span<const std::uint8_t> p) {
    if (p.size() < 10) return std::unexpected(CodecError::malformed("truncated WebP VP8 header"));
    const container::Vp8HeaderFields f = container::vp8_header_fields(p.first<10>());
    if (!f.key_frame || !f.magic_ok) return std::unexpected(CodecError::malformed("invalid WebP VP8 keyframe"));
    // The first partition follows the 10 header bytes and must be wholly present, so a header that
    // promises more data than the chunk holds is refused.
    if (p.size() < 10 + std::uint64_t{f.first_partition_size})
        return std::unexpected(CodecError::malformed("truncated WebP VP8 first partition"));
    return Frame{f.width, f.height, ImageMode::Rgb8};
}

// Signature and version are tested separately so that each has its own message. Width and height
// are stored less one, so neither can be zero here.
Result<Frame> inspect_vp8l(std::span<const std::uint8_t> p) {
    if (p.size() < 5) return std::unexpected(CodecError::malformed("truncated WebP VP8L header"));
    const container::Vp8lHeaderFields f = container::vp8l_header_fields(p.first<5>());
    if (!f.signature_ok) return std::unexpected(CodecError::malformed("invalid WebP VP8L signature"));
    if (f.version != 0) return std::unexpected(CodecError::malformed("invalid WebP VP8L version"));
    return Frame{f.width, f.height, f.alpha ? ImageMode::Rgba8 : ImageMode::Rgb8};
}

// Shared limits and fixed fields for a file holding one image. The product is taken in 64 bits,
// where two 32-bit factors cannot overflow.
Result<types::ImageInfo> still_info(std::uint32_t width, std::uint32_t height, ImageMode mode) {
    if (width == 0 || height == 0) return std::unexpected(CodecError::malformed("WebP dimensions must be nonzero"));
    if (std::uint64_t{width} * height > decode_policy::MAX_IMAGE_PIXELS)
        return std::unexpected(CodecError::malformed("WebP dimensions exceed decoder limits"));
    types::ImageInfo info;
    info.width = width;
    info.height = height;
    info.mode = mode;
    info.bits = 8;
    info.frame_count = 1;
    info.complete = true;
    info.animated = false;
    info.format = types::ImageFormat::WebP;
    return info;
}

// Walks the chunks from `next`, the position just after VP8X, to the end of the input. Size and
// alpha in the result come from the VP8X fields; the walk checks the images against them and
// counts frames. An error raised before the walk carries no position, and inspect adds it.
Result<types::ImageInfo> inspect_extended(std::span<const std::uint8_t> input, std::span<const std::uint8_t> vp8x,
                                          std::uint64_t next) {
    if (vp8x.size() < 10) return std::unexpected(CodecError::malformed("truncated WebP VP8X header"));
    const container::WebPExtendedInfo x = container::extended_fields(vp8x.first<10>());
    const std::uint32_t canvas_w = x.canvas_width, canvas_h = x.canvas_height;
    if (std::uint64_t{canvas_w} * canvas_h > decode_policy::MAX_IMAGE_PIXELS)
        return std::unexpected(CodecError::malformed("WebP dimensions exceed decoder limits"));
    const bool alpha = x.alpha;
    const bool animated = x.animation;

    bool image_seen = false, anim_seen = false;
    std::uint32_t frames = 0;
    std::uint64_t p = next;
    while (p < input.size()) {
        const Chunk c = TW_TRY(read_chunk(input, p));
        if (c.fourcc == fourcc("VP8 ") || c.fourcc == fourcc("VP8L")) {
            const bool lossless = c.fourcc == fourcc("VP8L");
            auto f = lossless ? inspect_vp8l(c.payload) : inspect_vp8(c.payload);
            if (!f) return std::unexpected(wrap_unless_wrapped(std::move(f).error(), p));
            // A top-level image has to fill the canvas exactly, whereas an animation frame only
            // has to lie inside it.
            if (f->width != canvas_w || f->height != canvas_h)
                return fail_at(CodecError::malformed(lossless ? "WebP VP8L dimensions disagree with the canvas"
                                                              : "WebP VP8 dimensions disagree with the canvas"),
                               "webp_chunk", p);
            image_seen = true;
            frames = 1;
        } else if (c.fourcc == fourcc("ANIM")) {
            if (c.payload.size() < 6)
                return fail_at(CodecError::malformed("invalid WebP animation control chunk"), "webp_chunk", p);
            anim_seen = true;
        } else if (c.fourcc == fourcc("ANMF")) {
            auto counted = anmf_counts(c.payload, canvas_w, canvas_h);
            if (!counted) return fail_at(std::move(counted).error(), "webp_chunk", p);
            // The count stops at its maximum instead of wrapping to zero, which would read as
            // having no frames.
            if (*counted && frames != UINT32_MAX) ++frames;
        }
        p = c.next;
    }
    // An animated file needs an ANIM chunk and a counted frame; a still one needs a top-level
    // image. The walk has used up the input by now, so the error asks for room for one more chunk
    // header.
    if (animated ? (frames == 0 || !anim_seen) : !image_seen)
        return fail_at(CodecError::need_more(animated ? "animated WebP lacks animation control or frames"
                                                      : "extended WebP contains no image chunk",
                                             p + 8),
                       "webp_chunk", p);

    types::ImageInfo info;
    info.width = canvas_w;
    info.height = canvas_h;
    info.mode = alpha ? ImageMode::Rgba8 : ImageMode::Rgb8;
    if (alpha) info.source.transparency_kind = types::TransparencyKind::UnassociatedAlpha;
    info.bits = 8;
    info.frame_count = frames;
    // Decided by the count, not by the VP8X flag: a file flagged as animated with one counted
    // frame is reported as not animated.
    info.animated = frames > 1;
    info.complete = true;
    info.format = types::ImageFormat::WebP;
    return info;
}

// Checks the 12-byte RIFF header, then lets the first chunk choose the path: VP8X goes to the
// chunk walk, and VP8 or VP8L to the simple reader.
Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input) {
    if (input.size() < 12)
        return fail_at(CodecError::need_more("truncated WebP RIFF header", 12), "webp_header", 0);
    const auto riff = fourcc("RIFF"), webp = fourcc("WEBP");
    if (!std::equal(riff.begin(), riff.end(), input.begin()) || !std::equal(webp.begin(), webp.end(), input.begin() + 8))
        return fail_at(CodecError::malformed("invalid WebP signature"), "webp_header", 0);
    const Chunk first = TW_TRY(read_chunk(input, 12));
    Result<types::ImageInfo> r;
    if (first.fourcc == fourcc("VP8X")) r = inspect_extended(input, first.payload, first.next);
    else if (first.fourcc == fourcc("VP8L") || first.fourcc == fourcc("VP8 ")) r = simple(first);
    else r = std::unexpected(CodecError::malformed("WebP contains no recognized image header"));
    // The first chunk's header is at 12, so errors without a position of their own are placed
    // there; those from the walk keep theirs.
    if (!r) return std::unexpected(wrap_unless_wrapped(std::move(r).error(), 12));
    return r;
}

}  // namespace tarnwick::codecs::webp::inspect
