// GIF decoder.

#include "codecs/gif/decode.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace tarnwick::codecs::gif::decode {

using error::CodecError;
using types::Bytes;

namespace {

// LSB-first codes of up to 12 bits.
class CodeReader {
public:
    // Keeps only a view, so the data must outlive the reader.
    explicit CodeReader(std::span<const std::uint8_t> data) : data_(data) {}
    [[nodiscard]] Result<std::uint16_t> read(unsigned width) {
        // Whole bytes are added above the bits still waiting. With width 3, the byte 0x8C (binary
        // 10001100) gives 4, then 1, and leaves the two bits 10 as the low part of the next code.
        while (nbits_ < width) {
            // Leftover bits too few for a code count as truncation. This is Malformed and not
            // NeedMore, because the reader is given the complete data of a frame.
            if (next_ == data_.size()) return std::unexpected(CodecError::malformed("truncated GIF LZW bitstream"));
            acc_ |= std::uint32_t{data_[next_++]} << nbits_;
            nbits_ += 8;
        }
        const auto code = static_cast<std::uint16_t>(acc_ & ((1u << width) - 1));
        acc_ >>= width;
        nbits_ -= width;
        return code;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t next_ = 0;
    std::uint32_t acc_ = 0;  // holds at most 12 + 7 bits
    unsigned nbits_ = 0;
};

// The dictionary. Each entry keeps its string length and first byte beside the prefix link,
// so a code's first byte needs no walk and a frame that is only checked needs no walk at all.
struct Dictionary {
    // Root codes keep prefix 0. The walks in PixelSink are bounded by string length, so the link
    // of a root is loaded after its byte is written but not followed.
    std::array<std::uint16_t, LZW_TABLE_SIZE> prefix{};
    std::array<std::uint8_t, LZW_TABLE_SIZE> suffix{};
    std::array<std::uint16_t, LZW_TABLE_SIZE> length{};
    std::array<std::uint8_t, LZW_TABLE_SIZE> first{};
    // Holds one full string when only its beginning fits into the frame.
    std::array<std::uint8_t, LZW_TABLE_SIZE> scratch{};
};

// Writes strings into the index buffer, never past `expected` bytes.
struct PixelSink {
    Bytes& out;
    std::uint64_t expected;
    [[nodiscard]] std::uint64_t produced() const { return out.size(); }
    // The links run from a string's last byte to its first, so both branches fill backwards. The
    // subtraction requires that out is not already longer than expected; run_lzw() keeps this by
    // stopping as soon as the count is reached.
    void append(Dictionary& d, std::uint16_t code, std::uint16_t len) {
        const std::size_t at = out.size();
        // Strings are at most 4,096 bytes; `expected` bounds the buffer.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, expected - at));
        if (n == len) {
            out.resize(at + n);
            for (std::size_t i = n; i-- > 0;) {
                out[at + i] = d.suffix[code];
                code = d.prefix[code];
            }
        } else {
            // The bytes that fit are the string's first ones, which the walk reaches last, so the
            // whole string is unpacked before it is cut. With 8 of 10 pixels written and a string
            // of 5, only its first 2 bytes are copied.
            for (std::size_t i = len; i-- > 0;) {
                d.scratch[i] = d.suffix[code];
                code = d.prefix[code];
            }
            out.insert(out.end(), d.scratch.begin(), d.scratch.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
};

// Counts what PixelSink would write.
struct CountSink {
    std::uint64_t count = 0;
    std::uint64_t expected;
    [[nodiscard]] std::uint64_t produced() const { return count; }
    // Applies the same clipping as PixelSink, so run_lzw() accepts and rejects the same streams
    // with either sink.
    void append(Dictionary&, std::uint16_t, std::uint16_t len) { count += std::min<std::uint64_t>(len, expected - count); }
};

// Decodes one frame's codes into the sink and succeeds once exactly expected pixels are produced;
// data after that point is not read. The token is checked before each code and again within long
// strings.
template <class Sink>
Status run_lzw(std::span<const std::uint8_t> data, std::uint8_t m, std::uint64_t expected, Sink& sink,
               const error::WorkToken* token) {
    // The bounds also protect the setup below: the root values fit in a byte, and the first code
    // width lies between 3 and 9 bits.
    if (m < 2 || m > 8) return std::unexpected(CodecError::malformed("invalid GIF LZW minimum code size"));
    Dictionary d;
    const std::uint16_t clear = static_cast<std::uint16_t>(1u << m);
    // The two codes after the roots are reserved, so new entries start at clear + 2. With m = 2
    // the roots are 0 to 3, clear is 4, end is 5 and the first new entry is 6.
    const std::uint16_t end = clear + 1;
    for (std::uint16_t i = 0; i < clear; ++i) {
        d.suffix[i] = static_cast<std::uint8_t>(i);
        d.first[i] = static_cast<std::uint8_t>(i);
        d.length[i] = 1;
    }
    std::uint16_t next = clear + 2;
    unsigned width = m + 1u;
    // Starts true, so a stream may begin without a clear code.
    bool first_code = true;
    std::uint16_t prev = 0;
    CodeReader reader(data);
    for (;;) {
        TW_TRY_VOID(error::check_cancelled(token));
        const std::uint16_t code = TW_TRY(reader.read(width));
        // Old entries need no erasing. Resetting next puts them out of reach, because a code above
        // next is rejected and the entry at next is rewritten before it is used.
        if (code == clear) {
            width = m + 1u;
            next = clear + 2;
            first_code = true;
            continue;
        }
        if (code == end) {
            // A filled frame returns at the bottom of the loop without waiting for its end code.
            // Arriving here with the count met therefore happens only when expected is 0.
            if (sink.produced() == expected) return {};
            return std::unexpected(CodecError::malformed("GIF LZW stream ended before filling the frame"));
        }
        if (first_code) {
            // The first code after a start or clear has no predecessor to extend, so it must be a
            // root and adds no entry. The second test rejects pixel data when expected is 0.
            if (code >= clear || sink.produced() >= expected)
                return std::unexpected(CodecError::malformed("invalid first GIF LZW code"));
            first_code = false;
        } else {
            // A code equal to next is legal: it names the entry this very step creates. With m =
            // 2, codes 1 then 6 store entry 6 as the string 1,1 and append it, giving three pixels
            // of value 1.
            if (code > next)
                return std::unexpected(CodecError::malformed("GIF LZW code references a future dictionary entry"));
            // For code == next the new entry is the string being appended: store it first.
            const std::uint8_t fb = code < next ? d.first[code] : d.first[prev];
            // When the table is full, decoding goes on with the existing entries and the current
            // width until a clear code arrives.
            if (next < LZW_TABLE_SIZE) {
                d.prefix[next] = prev;
                d.suffix[next] = fb;
                d.length[next] = static_cast<std::uint16_t>(d.length[prev] + 1);  // at most 4,096
                d.first[next] = d.first[prev];
                ++next;
                // The width grows as soon as the next free entry no longer fits. With m = 2,
                // storing entry 7 makes next 8, so the following code is read with 4 bits instead
                // of 3. It stops at 12 bits.
                if (next == (1u << width) && width < 12) ++width;
            }
        }
        const std::uint16_t len = d.length[code];
        sink.append(d, code, len);
        // Adds one check for each full 1,024 bytes of string length, so one long string cannot
        // hide its work: a length of 2,500 costs two extra checks.
        for (std::uint16_t k = 1024; k <= len; k += 1024) TW_TRY_VOID(error::check_cancelled(token));
        prev = code;
        // This test comes after each append, which keeps produced() from passing expected and
        // makes the sinks' subtractions valid.
        if (sink.produced() == expected) return {};
    }
}

// True when entry i is the color (i, i, i) throughout, so that an index already equals its gray
// level. A table of black and white, 0,0,0 then 255,255,255, fails at entry 1.
bool is_gray_ramp(const Bytes& table) {
    if (table.size() % 3 != 0) return false;
    for (std::size_t i = 0; i < table.size() / 3; ++i)
        if (table[3 * i] != i || table[3 * i + 1] != i || table[3 * i + 2] != i) return false;
    return true;
}

// One image descriptor; later frames (`keep` false) are checked without a pixel buffer and
// come back with an empty image.
Result<DecodedFrameImage> read_frame(Input& in, const std::optional<Bytes>& global_table, bool transparent,
                                     std::uint8_t transparent_index, decode_policy::SequenceDecodeBudget* budget,
                                     const error::WorkToken* token, bool keep) {
    inspect::ImageDescriptor d = TW_TRY(inspect::read_placement(in));
    if (d.width == 0 || d.height == 0)
        return std::unexpected(CodecError::dimensions("GIF frame dimensions must be nonzero"));
    // Both factors are widened to 64 bits before multiplying. The size is refused here, before the
    // color table and pixel data are read or a buffer is reserved.
    if (std::uint64_t{d.width} * d.height > decode_policy::MAX_IMAGE_PIXELS)
        return std::unexpected(CodecError::dimensions("GIF frame expands beyond Zarvel's decompression-bomb limit"));
    TW_TRY_VOID(inspect::read_descriptor_tail(in, d));
    // A local table replaces the global one entirely for this frame.
    const std::optional<Bytes>& table = d.local_table ? d.local_table : global_table;
    // A transparent frame with a table keeps its palette even if the table is a gray ramp, because
    // the palette's alpha is where the transparent index is marked.
    const bool gray = !transparent && table && is_gray_ramp(*table);
    // The reservation is made before the frame's data is collected and decoded, so a refused frame
    // costs no decoding. A null budget means that nothing is reserved.
    if (budget)
        if (auto r = budget->reserve_later_frame(d.width, d.height); !r)
            return std::unexpected(CodecError::from_image_error(r.error()));
    const std::uint8_t min_code_size = TW_TRY(in.u8());
    const Bytes data = TW_TRY(in.read_sub_blocks());
    const std::uint64_t expected = std::uint64_t{d.width} * d.height;  // within the pixel limit
    // The codes are still run in full, so a damaged later frame fails the decode just as a damaged
    // first one does.
    if (!keep) {
        CountSink sink{0, expected};
        TW_TRY_VOID(run_lzw(data, min_code_size, expected, sink, token));
        DecodedFrameImage f{{}, d.left, d.top, static_cast<std::uint8_t>((d.packed >> 6) & 1)};
        f.image.width = d.width;  // the canvas grows to hold every frame
        f.image.height = d.height;
        return f;
    }
    Bytes pixels = TW_TRY(decode_lzw_with_token(data, min_code_size, expected, token));
    const bool interlaced = (d.packed & 0x40) != 0;
    // Rows are put in display order here, so the code that places the image can treat them as
    // running from top to bottom.
    if (interlaced) pixels = deinterlace(pixels, d.width, d.height);

    DecodedFrameImage f;
    f.left = d.left;
    f.top = d.top;
    f.interlace = interlaced ? 1 : 0;
    types::DecodedImage& img = f.image;
    img.width = d.width;
    img.height = d.height;
    img.color_type = types::ColorType::L8;
    // Without a table, or with a gray ramp, the indices serve directly as gray levels and no
    // palette is stored.
    if (!table || gray) {
        img.mode = types::ImageMode::L8;
    } else {
        img.mode = types::ImageMode::P8;
        const std::uint8_t largest = pixels.empty() ? 0 : *std::max_element(pixels.begin(), pixels.end());
        // The palette is enlarged to cover the largest index in use. A table of 4 colors with a
        // pixel of value 9 gets 10 entries, or 30 bytes.
        const std::size_t entries = std::max<std::size_t>(table->size() / 3, std::size_t{largest} + 1);
        types::ImagePalette p;
        p.rgb = *table;
        p.rgb.resize(3 * entries, 0);  // indices past the table are black
        // A transparent index at or beyond the palette's end is used by no pixel, since entries
        // exceeds the largest one. The alpha list then stays empty, which place_on_canvas() takes
        // as a sign not to fill with that index.
        if (transparent && transparent_index < entries) {
            p.alpha.assign(entries, 0xFF);
            p.alpha[transparent_index] = 0;
        }
        img.palette = std::move(p);
    }
    if (transparent) img.source.transparency_kind = types::TransparencyKind::TransparentIndex;
    img.pixels = std::move(pixels);
    return f;
}

// The first image placed at its offset on the canvas that holds the screen and every frame (the
// size inspection reports), so decoding never changes an image's size. The rest of the canvas
// is the frame's transparent index when its palette makes it transparent, else index 0.
Status place_on_canvas(types::DecodedImage& img, std::uint16_t left, std::uint16_t top, std::uint64_t canvas_w,
                       std::uint64_t canvas_h, bool transparent, std::uint8_t transparent_index) {
    if (canvas_w == img.width && canvas_h == img.height) return {};  // then the offset is 0 too
    // Repeats the pixel limit for the canvas, because a small frame with a large offset or screen
    // can need far more room than the frame itself. It must come before the allocation.
    if (canvas_w * canvas_h > decode_policy::MAX_IMAGE_PIXELS)
        return std::unexpected(CodecError::dimensions("GIF frame expands beyond Zarvel's decompression-bomb limit"));
    const bool fill_transparent =
        transparent && (img.mode == types::ImageMode::L8 || (img.palette && !img.palette->alpha.empty()));
    const std::size_t cw = static_cast<std::size_t>(canvas_w);
    Bytes canvas(cw * static_cast<std::size_t>(canvas_h), fill_transparent ? transparent_index : 0);
    // The canvas must be at least left + width by top + height, or the copies would leave the
    // buffer; decode_sequence() grows it that way. For a frame at left 2, top 5 on a canvas 10
    // wide, row 0 lands at byte 52.
    for (std::size_t y = 0; y < img.height; ++y)
        std::memcpy(canvas.data() + (top + y) * cw + left, img.pixels.data() + y * img.width, img.width);
    img.pixels = std::move(canvas);
    img.width = static_cast<std::uint32_t>(canvas_w);
    img.height = static_cast<std::uint32_t>(canvas_h);
    return {};
}

// Copies the half-open range from..to, so the stored blocks do not depend on the input buffer.
// Both offsets must lie within the input, with from not after to.
Bytes block_bytes(std::span<const std::uint8_t> input, std::size_t from, std::size_t to) {
    return Bytes(input.begin() + static_cast<std::ptrdiff_t>(from), input.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

Result<Bytes> decode_lzw(std::span<const std::uint8_t> data, std::uint8_t min_code_size, std::uint64_t expected) {
    return decode_lzw_with_token(data, min_code_size, expected, nullptr);
}

Result<Bytes> decode_lzw_with_token(std::span<const std::uint8_t> data, std::uint8_t min_code_size,
                                    std::uint64_t expected, const error::WorkToken* token) {
    Bytes out;
    // Reserving the full size once avoids regrowing the buffer as strings are appended. It is
    // skipped for a code size that run_lzw() is about to reject.
    if (min_code_size >= 2 && min_code_size <= 8) out.reserve(static_cast<std::size_t>(expected));
    PixelSink sink{out, expected};
    TW_TRY_VOID(run_lzw(data, min_code_size, expected, sink, token));
    return out;
}

// Validates a stream with the same rules as decoding but stores no pixels, so its memory use does
// not grow with the frame.
Status check_lzw(std::span<const std::uint8_t> data, std::uint8_t min_code_size, std::uint64_t expected,
                 const error::WorkToken* token) {
    CountSink sink{0, expected};
    return run_lzw(data, min_code_size, expected, sink, token);
}

// Rows are stored in four passes, each given as first row and step. For a height of 8 the stored
// order is 0, 4, 2, 6, 1, 3, 5, 7. The pixels must amount to width * height bytes, as output rows
// are addressed by their final position.
Bytes deinterlace(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
    Bytes out(pixels.size());
    const std::size_t w = width;
    std::size_t src = 0;
    static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 4> passes = {{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
    for (const auto& [start, step] : passes)
        for (std::uint32_t y = start; y < height && (src + 1) * w <= pixels.size(); y += step, ++src)
            std::memcpy(out.data() + y * w, pixels.data() + src * w, w);
    return out;
}

Result<DecodedFrameImage> decode_image(Input& in, const std::optional<Bytes>& global_table, bool transparent,
                                       std::uint8_t transparent_index, decode_policy::SequenceDecodeBudget* budget,
                                       const error::WorkToken* token) {
    return read_frame(in, global_table, transparent, transparent_index, budget, token, true);
}

Result<DecodeOutcome> decode_sequence(std::span<const std::uint8_t> input, decode_policy::SequenceDecodeBudget& budget,
                                      const error::WorkToken* token) {
    // The length test comes first so that the signature comparison reads only bytes that exist.
    // Short input is NeedMore and a wrong signature is Malformed.
    if (input.size() < 6) return std::unexpected(CodecError::need_more("truncated GIF field", 6));
    if (std::memcmp(input.data(), "GIF89a", 6) != 0 && std::memcmp(input.data(), "GIF87a", 6) != 0)
        return std::unexpected(CodecError::malformed("invalid GIF signature"));
    Input in(input, 6);
    const std::uint16_t screen_w = TW_TRY(in.u16());
    const std::uint16_t screen_h = TW_TRY(in.u16());
    const std::uint8_t packed = TW_TRY(in.u8());
    TW_TRY(in.u8());  // background index
    TW_TRY_VOID(in.skip(1));  // pixel aspect ratio
    std::optional<Bytes> global;
    if (packed & 0x80) global = TW_TRY(inspect::read_color_table(in, packed));

    bool transparent = false;
    std::uint8_t transparent_index = 0;
    // Set by a graphic control with surplus bytes. Unknown markers are then skipped one byte at a
    // time until an image is read or another graphic control resets the flag.
    bool tolerate_stray = false;
    std::optional<DecodedFrameImage> first;
    bool first_transparent = false;
    std::uint8_t first_transparent_index = 0;
    // The canvas starts as the logical screen and only grows, so its final size is known when the
    // trailer is reached and not before.
    std::uint64_t canvas_w = screen_w, canvas_h = screen_h;
    std::vector<types::MetadataBlock> metadata;
    std::vector<types::OpaqueBlock> opaque;
    std::vector<types::DecodeDiagnostic> diagnostics;

    for (;;) {
        TW_TRY_VOID(error::check_cancelled(token));
        // The marker's own offset, used both for a failed marker read and for graphic control
        // diagnostics. Errors inside an image instead report the offset just after the marker.
        const std::size_t at = in.position();
        auto marker = in.u8();
        if (!marker) return std::unexpected(CodecError::at(std::move(marker).error(), "gif_block", at));
        switch (*marker) {
            case 0x2C: {
                const std::size_t image_at = in.position();
                // The first frame is kept and passes no budget; each later one is charged to the
                // budget and only checked.
                auto frame = read_frame(in, global, transparent, transparent_index, first ? &budget : nullptr, token,
                                        !first);
                if (!frame) return std::unexpected(CodecError::at(std::move(frame).error(), "gif_image", image_at));
                canvas_w = std::max<std::uint64_t>(canvas_w, std::uint64_t{frame->left} + frame->image.width);
                canvas_h = std::max<std::uint64_t>(canvas_h, std::uint64_t{frame->top} + frame->image.height);
                if (!first) {
                    first = std::move(*frame);
                    // Saved because the current transparency is cleared below and may be set again
                    // for later frames, while the canvas fill must follow the first frame.
                    first_transparent = transparent;
                    first_transparent_index = transparent_index;
                }
                transparent = false;  // a graphic control applies to the next image only
                tolerate_stray = false;
                break;
            }
            case 0x21: {
                const std::uint8_t label = TW_TRY(in.u8());
                const std::size_t body = in.position();
                if (label == 0xF9) {
                    const GraphicControl gc = TW_TRY(read_graphic_control(in));
                    transparent = gc.transparent;
                    transparent_index = gc.transparent_index;
                    tolerate_stray = gc.surplus;
                    if (gc.size_mismatch)
                        diagnostics.push_back({at, "gif_graphic_control", 0, std::nullopt, types::ImageFormat::Gif});
                } else if (label == 0xFE || label == 0x01) {
                    TW_TRY_VOID(in.skip_sub_blocks());
                    // The stored bytes begin after the label and run through the end of the
                    // sub-blocks, with length bytes included, so the block can be written back
                    // behind the same label.
                    metadata.push_back({Bytes{label}, block_bytes(input, body, in.position())});
                } else if (label == 0xFF) {
                    const std::uint8_t n = TW_TRY(in.u8());
                    const auto id = TW_TRY(in.bytes(n));
                    TW_TRY_VOID(in.skip_sub_blocks());
                    // The length is compared first, so the 11-byte comparison never reads beyond a
                    // shorter identifier. The looping extension is consumed but not kept as
                    // metadata; other application blocks are.
                    const bool loop = n == 11 && std::memcmp(id.data(), "NETSCAPE2.0", 11) == 0;
                    if (!loop) metadata.push_back({Bytes{label}, block_bytes(input, body, in.position())});
                } else {
                    TW_TRY_VOID(in.skip_sub_blocks());
                    opaque.push_back({Bytes{label}, block_bytes(input, body, in.position()), true});
                }
                break;
            }
            case 0x3B: {
                if (!first) return std::unexpected(CodecError::malformed("GIF contains no image frame"));
                DecodeOutcome out;
                // Ends just past the trailer, so a caller can tell where the GIF stops when more
                // bytes follow.
                out.consumed = in.position();
                out.image = std::move(first->image);
                // Placement waits for the trailer because any later frame may have enlarged the
                // canvas. Moving the image out of first leaves its left and top offsets usable
                // here.
                TW_TRY_VOID(place_on_canvas(out.image, first->left, first->top, canvas_w, canvas_h, first_transparent,
                                            first_transparent_index));
                out.image.metadata = std::move(metadata);
                out.image.opaque_blocks = std::move(opaque);
                out.diagnostics = std::move(diagnostics);
                return out;
            }
            default:
                if (!tolerate_stray) return std::unexpected(CodecError::malformed("unknown GIF block marker"));
                break;
        }
    }
}

// Runs the sequence decoder with an unlimited budget, so later frames are still validated. The
// check before it lets a call that is already cancelled stop before the signature is examined.
Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token) {
    auto budget = decode_policy::SequenceDecodeBudget::unlimited(types::ImageFormat::Gif);
    TW_TRY_VOID(error::check_cancelled(token));
    return decode_sequence(input, budget, token);
}

}  // namespace tarnwick::codecs::gif::decode
