// GIF header inspection: walks the block stream without decoding LZW data.

#include "codecs/gif/inspect.hpp"

#include <algorithm>
#include <limits>

#include "decode_policy.hpp"

namespace tarnwick::codecs::gif::inspect {

using error::CodecError;

// Each sub-block is a length byte followed by that many data bytes, and a zero length ends the
// chain: 3, a, b, c, 0 is one block of three bytes. Input that stops before the zero is an error.
Status Input::skip_sub_blocks() {
    for (;;) {
        const std::uint8_t len = TW_TRY(u8());
        if (len == 0) return {};
        TW_TRY_VOID(skip(len));
    }
}

// If the input ends early the error is returned and the bytes gathered so far are dropped.
Result<types::Bytes> Input::read_sub_blocks() {
    types::Bytes out;
    for (;;) {
        const std::uint8_t len = TW_TRY(u8());
        if (len == 0) return out;
        const auto block = TW_TRY(bytes(len));
        out.insert(out.end(), block.begin(), block.end());
    }
}

Result<GraphicControl> read_graphic_control(Input& in) {
    GraphicControl gc;
    const std::uint8_t size = TW_TRY(in.u8());
    const std::uint8_t packed = TW_TRY(in.u8());
    gc.delay = TW_TRY(in.u16());
    gc.transparent_index = TW_TRY(in.u8());
    const std::uint8_t terminator = TW_TRY(in.u8());
    gc.transparent = (packed & 1) != 0;
    // Bit 0 is the transparency flag and bits 2 to 4 the disposal: packed 0x09 gives transparent
    // and disposal 2.
    gc.disposal = static_cast<std::uint8_t>((packed >> 2) & 7);
    gc.size_mismatch = size != 4;
    if (terminator != 0) {
        // Taken as one more sub-block; writers that do this leave stray bytes behind.
        TW_TRY_VOID(in.skip(terminator));
        TW_TRY_VOID(in.skip_sub_blocks());
        gc.surplus = true;
    }
    return gc;
}

Result<ImageDescriptor> read_placement(Input& in) {
    ImageDescriptor d;
    d.left = TW_TRY(in.u16());
    d.top = TW_TRY(in.u16());
    d.width = TW_TRY(in.u16());
    d.height = TW_TRY(in.u16());
    return d;
}

Status read_descriptor_tail(Input& in, ImageDescriptor& d) {
    d.packed = TW_TRY(in.u8());
    if (d.packed & 0x80) d.local_table = TW_TRY(read_color_table(in, d.packed));
    return {};
}

Result<types::Bytes> read_color_table(Input& in, std::uint8_t packed) {
    // The low three bits set the size: 0x80 means 2 entries in 6 bytes, 0x87 means 256 entries in
    // 768 bytes. Callers test bit 7, which says whether a table is present, before calling.
    const auto t = TW_TRY(in.bytes(3u << ((packed & 7) + 1)));
    return types::Bytes(t.begin(), t.end());
}

types::ImagePalette palette_with_alpha(types::Bytes rgb, bool transparent, std::uint8_t index) {
    types::ImagePalette p;
    p.rgb = std::move(rgb);
    // With an index past the table, such as 7 for 4 entries, alpha stays empty and the palette
    // counts as opaque.
    if (transparent && index < p.entries()) {
        p.alpha.assign(p.entries(), 0xFF);
        p.alpha[index] = 0;
    }
    return p;
}

Result<types::ImageInfo> inspect(std::span<const std::uint8_t> data) {
    Input in(data, 6);  // the signature was matched by detection
    const std::uint16_t screen_w = TW_TRY(in.u16());
    const std::uint16_t screen_h = TW_TRY(in.u16());
    const std::uint8_t packed = TW_TRY(in.u8());
    // Background colour index and pixel aspect ratio, neither of which affects the result.
    TW_TRY_VOID(in.skip(2));
    std::optional<types::Bytes> global;
    if (packed & 0x80) global = TW_TRY(read_color_table(in, packed));

    bool transparent = false;
    std::uint8_t transparent_index = 0;
    bool tolerate_stray = false;
    std::uint32_t frames = 0;
    std::uint64_t right = 0, bottom = 0;
    std::optional<types::ImagePalette> palette;
    types::ImageMode mode = types::ImageMode::L8;
    std::uint8_t bits = 8;
    bool complete = false;

    while (!in.at_end()) {
        const std::uint8_t marker = TW_TRY(in.u8());
        if (marker == 0x21) {
            const std::uint8_t label = TW_TRY(in.u8());
            if (label == 0xF9) {
                const GraphicControl gc = TW_TRY(read_graphic_control(in));
                // These values wait for the next image and are cleared once it has been read. A
                // second graphic control before that image replaces the first one's transparency.
                transparent = gc.transparent;
                transparent_index = gc.transparent_index;
                if (gc.surplus) tolerate_stray = true;
            } else {
                TW_TRY_VOID(in.skip_sub_blocks());
            }
        } else if (marker == 0x2C) {
            ImageDescriptor d = TW_TRY(read_placement(in));
            TW_TRY_VOID(read_descriptor_tail(in, d));
            const std::uint16_t left = d.left, top = d.top, w = d.width, h = d.height;
            const std::uint8_t local_packed = d.packed;
            const std::optional<types::Bytes>& local = d.local_table;
            // Only the first frame decides mode, bit depth and palette, and its local table wins
            // over the global one. A local packed byte of 0x82 gives 3 bits and 8 entries. With no
            // table at all the image is reported as L8 with 8 bits.
            if (frames == 0) {
                if (local) bits = static_cast<std::uint8_t>((local_packed & 7) + 1);
                else if (global) bits = static_cast<std::uint8_t>((packed & 7) + 1);
                else bits = 8;
                if (local || global) {
                    mode = types::ImageMode::P8;
                    palette = palette_with_alpha(local ? *local : *global, transparent, transparent_index);
                }
            }
            // Frames may reach past the declared screen, and the canvas grows to hold them: a 100
            // wide screen with a frame at left 90 and width 20 becomes 110 wide. The sums are
            // 64-bit because left + width can exceed 16 bits.
            right = std::max<std::uint64_t>(right, std::uint64_t{left} + w);
            bottom = std::max<std::uint64_t>(bottom, std::uint64_t{top} + h);
            // Both sides are below 2^17: the product fits easily.
            const std::uint64_t canvas =
                std::max<std::uint64_t>(screen_w, right) * std::max<std::uint64_t>(screen_h, bottom);
            if (canvas > decode_policy::MAX_IMAGE_PIXELS)
                return std::unexpected(
                    CodecError::dimensions("GIF frame expands beyond Zarvel's decompression-bomb limit"));
            TW_TRY_VOID(in.skip(1));  // LZW minimum code size
            // Stops at the maximum, since wrapping to 0 would make the next image look like the
            // first and overwrite the palette.
            if (frames != std::numeric_limits<std::uint32_t>::max()) ++frames;
            transparent = false;
            tolerate_stray = false;
            // The frame is already counted, so a file cut inside its first image still yields its
            // size and palette, with complete left false.
            if (!in.skip_sub_blocks()) break;  // image data cut short: the walk ends incomplete
        } else if (marker == 0x3B) {
            complete = true;
            // Anything after the trailer is ignored.
            break;
        } else if (!tolerate_stray) {
            return std::unexpected(CodecError::malformed("unknown GIF block marker"));
        }
    }
    // A stream with no frame and no trailer asks for at least one byte beyond what was read. A
    // trailer without frames passes and reports a frame count of 0.
    if (!complete && frames == 0)
        return std::unexpected(CodecError::need_more("GIF contains no image frame", std::uint64_t{in.position()} + 1));

    types::ImageInfo info;
    info.width = static_cast<std::uint32_t>(std::max<std::uint64_t>(screen_w, right));
    info.height = static_cast<std::uint32_t>(std::max<std::uint64_t>(screen_h, bottom));
    info.mode = mode;
    info.bits = bits;
    info.palette = palette;
    // Left unset when the walk stopped early, because more frames may follow; animated can still
    // be true once two have been seen.
    if (complete) info.frame_count = frames;
    info.animated = frames > 1;
    info.complete = complete;
    info.format = types::ImageFormat::Gif;
    if (palette && std::any_of(palette->alpha.begin(), palette->alpha.end(), [](std::uint8_t a) { return a != 0xFF; }))
        info.source.transparency_kind = types::TransparencyKind::TransparentIndex;
    return info;
}

}  // namespace tarnwick::codecs::gif::inspect
