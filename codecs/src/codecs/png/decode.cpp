// PNG and APNG decoder: the chunk walk, its diagnostics, and the image data to pixels.

#include "codecs/png/decode.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "byte_cursor.hpp"
#include "codecs/compression/crc32.hpp"
#include "codecs/compression/deflate.hpp"

namespace tarnwick::codecs::png::decode {

using error::CodecError;
using error::CodecErrorKind;
using error::WorkToken;
using types::ColorType;
using types::DecodeDiagnostic;
using types::ImageFormat;
using types::ImageMode;

namespace {

// In bytes, 1 MiB: the output limit passed when compressed metadata is inflated as a test.
constexpr std::uint64_t TEXT_LIMIT = 1'048'576;

using error::malformed;

DecodeDiagnostic diag(std::optional<std::uint64_t> offset, std::string_view name, std::uint8_t kind = 0) {
    DecodeDiagnostic d;
    d.offset = offset;
    d.name = name;
    d.kind = kind;
    d.format = ImageFormat::Png;
    return d;
}

// The array of 5 is four letters and the terminator, so a literal of another length does not
// compile.
bool is(const ChunkType& t, const char (&s)[5]) { return t == chunk_type(s); }

// In a lenient walk only an IDAT, or a chunk behind the first IDAT, gets this far with a wrong
// CRC; Chunks::read turns the others into errors. That is why the fallback name can speak of
// chunks after the image data.
std::string_view crc_diagnostic(const ChunkType& t) {
    if (is(t, "IDAT")) return "png_IDAT_crc";
    if (is(t, "IEND")) return "png_IEND_crc";
    if (is(t, "acTL")) return "png_acTL_crc";
    if (is(t, "fcTL")) return "png_fcTL_crc";
    if (is(t, "fdAT")) return "png_fdAT_crc";
    return "png_post_idat_crc";
}

// The byte index of the first zero at or after `from`, if any.
std::optional<std::size_t> find_zero(std::span<const std::uint8_t> d, std::size_t from) {
    // A `from` at or past the end simply finds nothing, so callers may pass an index one past
    // their last match.
    for (std::size_t i = from; i < d.size(); ++i)
        if (d[i] == 0) return i;
    return std::nullopt;
}

// Tells only whether the stream inflates within the limit; the output is thrown away. It runs
// without a token, so a cancellation is noticed only after it returns.
bool inflates(std::span<const std::uint8_t> z) {
    return compression::deflate::decompress_zlib_with_limit_and_token(z, TEXT_LIMIT, nullptr).has_value();
}

types::Bytes to_bytes(std::span<const std::uint8_t> s) { return types::Bytes(s.begin(), s.end()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Chunk iterator

Result<std::optional<Chunk>> Chunks::next() {
    // Input that ends exactly on a chunk boundary is a normal end and gives an empty value,
    // whereas a chunk cut short is an error. After an error `done_` makes later calls report a
    // normal end, so a caller must stop at the first error.
    if (done_ || offset_ >= input_.size()) return std::optional<Chunk>{};
    auto r = read();
    if (!r) {
        done_ = true;
        // `offset_` still points at the start of the failed chunk, because read() moves it only on
        // success.
        return std::unexpected(CodecError::at(std::move(r).error(), "png_chunk", offset_));
    }
    return r;
}

Result<std::optional<Chunk>> Chunks::read() {
    const std::uint64_t p = offset_;
    ByteCursor cur(input_, offset_);
    const std::uint32_t len = TW_TRY(cur.u32be("PNG chunk length is truncated"));
    const auto type_bytes = TW_TRY(cur.bytes(4, "PNG chunk type is truncated"));
    // p < 2^63 and len < 2^32: the end cannot overflow 64 bits, but say so where it is formed.
    const std::uint64_t data_end = p + 8 + len;
    if (data_end < p) return std::unexpected(CodecError::dimensions("PNG chunk byte range overflows"));
    const auto data = TW_TRY(cur.bytes(len, "PNG chunk payload is truncated"));
    const std::uint32_t stored = TW_TRY(cur.u32be("PNG chunk CRC is truncated"));

    Chunk c;
    // The payload stays a view into the input, which must outlive the chunk and whatever keeps its
    // span.
    c.data = data;
    c.offset = p;
    std::copy(type_bytes.begin(), type_bytes.end(), c.type.begin());
    // The CRC covers the type and the payload but not the length field, so it starts on the four
    // type bytes and is continued over the data.
    const std::uint32_t crc = compression::crc32::update(compression::crc32::crc32(type_bytes), data);
    if (crc != stored) {
        // A mismatch is fatal in strict mode, and otherwise for chunks other than IDAT before the
        // first image data. From there on the chunk is passed on with `crc_ok` cleared and the
        // walk records a diagnostic.
        if (strict_ || !(seen_image_data_ || is(c.type, "IDAT")))
            return std::unexpected(CodecError::malformed("PNG chunk CRC does not match"));
        c.crc_ok = false;
    }
    offset_ = cur.position();
    if (is(c.type, "IDAT")) seen_image_data_ = true;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Header and chunk walk

Result<IhdrFields> read_ihdr_fields(std::span<const std::uint8_t> data) {
    // Only splits the bytes into fields; ranges and combinations are checked in read_ihdr.
    ByteCursor cur(data);
    IhdrFields f;
    f.width = TW_TRY(cur.u32be("PNG IHDR chunk is truncated"));
    f.height = TW_TRY(cur.u32be("PNG IHDR chunk is truncated"));
    f.bit_depth = TW_TRY(cur.u8("PNG IHDR chunk is truncated"));
    f.color_type = TW_TRY(cur.u8("PNG IHDR chunk is truncated"));
    f.compression = TW_TRY(cur.u8("PNG IHDR chunk is truncated"));
    f.filter = TW_TRY(cur.u8("PNG IHDR chunk is truncated"));
    f.interlace = TW_TRY(cur.u8("PNG IHDR chunk is truncated"));
    return f;
}

// Reads the first 20 bytes of the chunk. The delay, dispose and blend fields behind them are not
// read, though parse_frame_control still demands the full 26 bytes.
Result<FrameControlFields> read_frame_control_fields(std::span<const std::uint8_t> data) {
    ByteCursor cur(data);
    FrameControlFields f;
    f.sequence = TW_TRY(cur.u32be("APNG contains a truncated fcTL chunk"));
    f.width = TW_TRY(cur.u32be("APNG contains a truncated fcTL chunk"));
    f.height = TW_TRY(cur.u32be("APNG contains a truncated fcTL chunk"));
    f.x = TW_TRY(cur.u32be("APNG contains a truncated fcTL chunk"));
    f.y = TW_TRY(cur.u32be("APNG contains a truncated fcTL chunk"));
    return f;
}

// Gives the samples per pixel as stored in the file and the colour type of the result, or nothing
// for a combination PNG does not allow. Palette images count as one channel, since their samples
// are indices.
std::optional<std::pair<std::uint8_t, ColorType>> ihdr_layout(std::uint8_t color_type, std::uint8_t bit_depth) {
    switch (color_type) {
        case 0:
            if (bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8) return std::pair{1, ColorType::L8};
            if (bit_depth == 16) return std::pair{1, ColorType::L16};
            return std::nullopt;
        case 2:
            if (bit_depth == 8 || bit_depth == 16) return std::pair{3, ColorType::Rgb8};
            return std::nullopt;
        case 3:
            if (bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8) return std::pair{1, ColorType::L8};
            return std::nullopt;
        case 4:
            if (bit_depth == 8) return std::pair{2, ColorType::La8};
            // Here the two halves differ: the file has two samples per pixel while the result type
            // has four channels. Neither may be derived from the other.
            if (bit_depth == 16) return std::pair{2, ColorType::Rgba8};
            return std::nullopt;
        case 6:
            if (bit_depth == 8 || bit_depth == 16) return std::pair{4, ColorType::Rgba8};
            return std::nullopt;
        default: return std::nullopt;
    }
}

// `next_sequence` is both the number expected and, on return, the one after it. It has already
// advanced when the rectangle is refused, so it is of no further use after an error.
Status parse_frame_control(std::span<const std::uint8_t> data, std::uint32_t canvas_width,
                           std::uint32_t canvas_height, std::uint32_t& next_sequence) {
    if (data.size() < 26) return malformed("APNG contains a truncated fcTL chunk");
    const FrameControlFields f = TW_TRY(read_frame_control_fields(data));
    if (f.sequence != next_sequence) return malformed("APNG frame sequence numbers are not continuous");
    // The largest number has no successor; adding one would wrap to 0 and let the count start
    // over.
    if (f.sequence == std::numeric_limits<std::uint32_t>::max()) return malformed("APNG sequence number overflows");
    next_sequence = f.sequence + 1;
    // Widened to 64 bits so the sums cannot wrap: x = 4294967295 with w = 2 gives 4294967297 and
    // is refused, where 32 bits would give 1 and pass.
    const std::uint64_t w = f.width, h = f.height, x = f.x, y = f.y;
    if (w == 0 || h == 0) return std::unexpected(CodecError::dimensions("APNG frame dimensions must be non-zero"));
    if (x + w > canvas_width || y + h > canvas_height) return malformed("APNG contains an invalid frame rectangle");
    return {};
}

// True tells the caller to keep the chunk, false to drop it, with the diagnostic already recorded.
// Chunks too short or too oddly built to hold a compressed stream count as true, as do types that
// are never compressed.
Result<bool> record_invalid_compressed_metadata(const Chunk& chunk, std::vector<DecodeDiagnostic>& diagnostics) {
    const auto d = chunk.data;
    const bool ztxt = is(chunk.type, "zTXt");
    if (ztxt || is(chunk.type, "iCCP")) {
        const std::string_view name = ztxt ? "png_zTXt" : "png_iCCP";
        const auto k = find_zero(d, 0);
        // The layout is keyword, zero, method byte, zlib stream. Without a keyword or a method
        // byte there is nothing to test: for the two bytes "a" and zero, k is 1 and k + 1 reaches
        // the size 2.
        if (!k || *k == 0 || *k + 1 >= d.size()) return true;
        if (d[*k + 1] != 0)
            return std::unexpected(CodecError::at(
                CodecError::malformed("PNG " + std::string(name) + " compression method is unsupported"), "png_chunk",
                chunk.offset));
        if (inflates(d.subspan(*k + 2))) return true;
        diagnostics.push_back(diag(chunk.offset, name, 1));
        return false;
    }
    if (!is(chunk.type, "iTXt")) return true;
    const auto k = find_zero(d, 0);
    if (!k || *k == 0 || *k + 2 >= d.size()) return true;
    // The byte after the keyword's zero is the compression flag, followed by the method. With a
    // flag other than 1 the text is plain and needs no test.
    if (d[*k + 1] != 1 || *k + 3 >= d.size()) return true;
    const std::uint8_t method = d[*k + 2];
    // Language tag and translated keyword each end in a zero, and the text starts behind the
    // second one.
    const auto lang_end = find_zero(d, *k + 3);
    if (!lang_end) return true;
    const auto key_end = find_zero(d, *lang_end + 1);
    if (!key_end) return true;
    // An unknown method only costs the iTXt block here, while in zTXt and iCCP it fails the whole
    // decode.
    if (method != 0 || !inflates(d.subspan(*key_end + 1))) {
        diagnostics.push_back(diag(chunk.offset, "png_iTXt", 1));
        return false;
    }
    return true;
}

// The first well-formed chunk of each kind fills its field in `color`. One that is a duplicate or
// has an unexpected size or value falls through to the last line and is kept as raw metadata, so
// nothing handed in is lost.
void retain_color_chunk(const ChunkType& type, std::span<const std::uint8_t> data, types::SourceColor& color,
                        std::vector<types::MetadataBlock>& metadata) {
    if (is(type, "cHRM") && data.size() == 32 && !color.chromaticities) {
        ByteCursor cur(data);
        std::array<std::uint32_t, 8> v{};
        for (auto& value : v) value = *cur.u32be("PNG cHRM chunk is truncated");  // 32 bytes checked above
        color.chromaticities = v;
        return;
    }
    if (is(type, "gAMA") && data.size() == 4 && !color.gamma) {
        color.gamma = *ByteCursor(data).u32be("PNG gAMA chunk is truncated");  // 4 bytes checked above
        return;
    }
    if (is(type, "iCCP") && !color.icc_profile) {
        const auto k = find_zero(data, 0);
        if (k && *k > 0 && *k + 1 < data.size()) {
            // The first half is the profile name without its zero. The second starts at the
            // compression method byte, so it is still compressed, and a reader has to skip that
            // byte before inflating.
            color.icc_profile = std::pair{to_bytes(data.first(*k)), to_bytes(data.subspan(*k + 1))};
            return;
        }
    }
    if (is(type, "sRGB") && data.size() == 1 && data[0] <= 3 && !color.srgb_intent) {
        color.srgb_intent = data[0];
        return;
    }
    metadata.push_back({types::Bytes(type.begin(), type.end()), to_bytes(data)});
}

// Only records what is odd about the palette and never fails.
void record_palette_shape_diagnostics(const Ihdr& ihdr, const PaletteFacts& f, std::vector<DecodeDiagnostic>& d) {
    if (ihdr.color_type != 3) return;
    if (f.plte) {
        const std::size_t len = f.plte->size();
        if (len == 0) d.push_back(diag(f.plte_offset, "png_empty_plte"));
        else if (len % 3 != 0) d.push_back(diag(f.plte_offset, "png_partial_plte"));
        // Only whole entries count: a PLTE of 7 bytes has 2, so a tRNS of 3 bytes is overlong, in
        // addition to the partial palette noted above.
        if (f.trns && f.trns->size() > len / 3) d.push_back(diag(f.trns_offset, "png_trns_overlong"));
        return;
    }
    // With no PLTE to point at, the diagnostic takes the offset of the tRNS chunk, even an empty
    // one, then that of the first IDAT. An empty tRNS is still reported as a missing palette.
    const std::optional<std::uint64_t> at = f.trns ? std::optional<std::uint64_t>(f.trns_offset) : f.first_idat;
    d.push_back(diag(at, f.trns && !f.trns->empty() ? "png_trns_without_plte" : "png_missing_plte"));
}

void record_oversized_scanline_diagnostic(std::optional<std::uint64_t> first_idat, std::vector<DecodeDiagnostic>& d) {
    d.push_back(diag(first_idat, "png_oversized_scanline"));
}

namespace {

// IHDR as decoding accepts it: checked fields, the pixel limit, and the sample layout.
Result<Ihdr> read_ihdr(const Chunk& first) {
    if (!is(first.type, "IHDR") || first.data.size() != 13)
        return malformed("PNG IHDR chunk has an invalid type or length");
    const IhdrFields f = TW_TRY(read_ihdr_fields(first.data));
    if (f.interlace > 1 || f.filter != 0 || f.width == 0 || f.height == 0) return malformed("PNG IHDR fields are invalid");
    // Multiplied in 64 bits, because 65536 x 65536 would be 0 in 32 bits and slip under the limit.
    if (std::uint64_t{f.width} * f.height > decode_policy::MAX_IMAGE_PIXELS)
        return std::unexpected(CodecError::dimensions("PNG dimensions exceed Zarvel's decompression-bomb limit"));
    const auto layout = ihdr_layout(f.color_type, f.bit_depth);
    if (!layout) return malformed("PNG color type and bit depth are incompatible");
    Ihdr ihdr;
    ihdr.width = f.width;
    ihdr.height = f.height;
    ihdr.bit_depth = f.bit_depth;
    ihdr.color_type = f.color_type;
    ihdr.interlace = f.interlace;
    ihdr.channels = layout->first;
    ihdr.code = layout->second;
    return ihdr;
}

// What the walk over the chunks after IHDR collects.
struct ChunkWalk {
    std::vector<DecodeDiagnostic> diags;
    std::vector<std::span<const std::uint8_t>> image_data;  // the IDAT payloads, read in place
    // Summed over all IDAT chunks, so that image data made up of empty chunks alone is recognised
    // as none.
    std::uint64_t image_data_size = 0;
    PaletteFacts pal;
    bool iend = false;
    types::SourceColor color;
    std::vector<types::MetadataBlock> metadata;
    std::vector<types::OpaqueBlock> opaque;
    // Just past the last chunk read, which is IEND when `iend` is set.
    std::uint64_t end_offset = 0;
};

// APNG state while walking: the frame controls before the default image are checked in full,
// later ones only for their sequence numbers.
struct AnimationWalk {
    bool actl_seen = false;
    // Set by an fcTL behind the image data. From then on walk_chunks leaves the fdAT sequence
    // numbers unchecked.
    bool fctl_after_data = false;
    // fcTL and fdAT chunks share this one count.
    std::uint32_t next_seq = 0;
};

// Position, repetition, surplus bytes and a frame count of zero are only noted; a payload under 8
// bytes is an error. A chunk that is both late and repeated is reported as late.
Status record_animation_control(const Chunk& c, bool data_seen, AnimationWalk& anim, ChunkWalk& walk) {
    if (anim.actl_seen || data_seen)
        walk.diags.push_back(diag(c.offset, data_seen ? "png_actl_after_idat" : "png_duplicate_actl"));
    if (c.data.size() > 8) walk.diags.push_back(diag(c.offset, "png_actl_overlong"));
    if (c.data.size() < 8) return malformed("PNG acTL chunk has an invalid length");
    const std::uint32_t frames = TW_TRY(ByteCursor(c.data).u32be("PNG acTL chunk has an invalid length"));
    if (frames == 0) walk.diags.push_back(diag(c.offset, "png_apng_zero_frames"));
    else if (frames > 2147483648u) walk.diags.push_back(diag(c.offset, "png_apng_frame_count_out_of_range"));
    anim.actl_seen = true;
    return {};
}

// Continues the count that parse_frame_control began and has the same rule for the largest number.
Status check_frame_data_sequence(const Chunk& c, AnimationWalk& anim) {
    if (c.data.size() < 4) return malformed("APNG contains a truncated fdAT chunk");
    const std::uint32_t seq = TW_TRY(ByteCursor(c.data).u32be("APNG contains a truncated fdAT chunk"));
    if (seq != anim.next_seq) return malformed("APNG frame sequence numbers are not continuous");
    if (seq == std::numeric_limits<std::uint32_t>::max()) return malformed("APNG sequence number overflows");
    anim.next_seq = seq + 1;
    return {};
}

// The first chunk wins. A later one leaves slot and offset untouched and is recorded at its own
// position.
template <class T>
void keep_first(std::optional<T>& slot, std::uint64_t& slot_offset, const Chunk& c, std::string_view duplicate,
                std::vector<DecodeDiagnostic>& diags) {
    if (slot) {
        diags.push_back(diag(c.offset, duplicate));
        return;
    }
    slot = c.data;
    slot_offset = c.offset;
}

// Each chunk first gets the diagnostics that follow from its CRC, type letters and position, then
// is handled by type. The loop ends at IEND, or with `iend` false when the input stops on a chunk
// boundary.
Result<ChunkWalk> walk_chunks(Chunks& chunks, const Ihdr& ihdr, const WorkToken* token) {
    ChunkWalk walk;
    AnimationWalk anim;
    bool data_seen = false;
    for (;;) {
        auto next = chunks.next();
        // Asked before the chunk result is looked at, so a cancellation takes precedence over a
        // chunk error.
        if (token) TW_TRY_VOID(error::check_cancelled(token));
        if (!next) return std::unexpected(std::move(next).error());
        if (!*next) break;
        const Chunk& c = **next;
        const ChunkType& t = c.type;
        // Bit 0x20 is what makes an ASCII letter lower case, and PNG keeps a property in the case
        // of each type letter. A lower-case first letter means ancillary: 't' is 0x74 and has the
        // bit, 'I' is 0x49 and has not.
        const bool ancillary = t[0] & 0x20;

        if (!c.crc_ok) walk.diags.push_back(diag(c.offset, crc_diagnostic(t)));
        if (t[2] & 0x20) walk.diags.push_back(diag(c.offset, "png_reserved_bit"));
        // The animation chunks are left out because fcTL and fdAT belong after the image data, and
        // a late acTL gets a diagnostic of its own.
        if (ancillary && data_seen && !is(t, "fdAT") && !is(t, "fcTL") && !is(t, "acTL"))
            walk.diags.push_back(diag(c.offset, "png_ancillary_after_idat"));

        if (is(t, "acTL")) {
            TW_TRY_VOID(record_animation_control(c, data_seen, anim, walk));
        } else if (is(t, "IDAT")) {
            if (!walk.pal.first_idat) walk.pal.first_idat = c.offset;
            walk.image_data.push_back(c.data);
            walk.image_data_size += c.data.size();
            data_seen = true;
        } else if (is(t, "IEND")) {
            walk.iend = true;
            break;
        } else if (is(t, "PLTE")) {
            keep_first(walk.pal.plte, walk.pal.plte_offset, c, "png_duplicate_plte", walk.diags);
        } else if (is(t, "tRNS")) {
            keep_first(walk.pal.trns, walk.pal.trns_offset, c, "png_duplicate_trns", walk.diags);
        } else if (is(t, "fcTL")) {
            // Before the image data the rectangle and the sequence number are checked in full;
            // afterwards the chunk only sets the flag.
            if (!data_seen) TW_TRY_VOID(parse_frame_control(c.data, ihdr.width, ihdr.height, anim.next_seq));
            else anim.fctl_after_data = true;
        } else if (is(t, "fdAT")) {
            // An fdAT ahead of any IDAT is passed over without a check.
            if (data_seen && !anim.fctl_after_data) TW_TRY_VOID(check_frame_data_sequence(c, anim));
        } else if (is(t, "cHRM") || is(t, "gAMA") || is(t, "iCCP") || is(t, "sRGB")) {
            // On false the chunk is dropped, and an unsupported compression method ends the walk
            // here with its error.
            if (TW_TRY(record_invalid_compressed_metadata(c, walk.diags)))
                retain_color_chunk(t, c.data, walk.color, walk.metadata);
        } else if (is(t, "bKGD") || is(t, "tIME") || is(t, "sBIT") || is(t, "hIST") || is(t, "eXIf") ||
                   is(t, "pHYs") || is(t, "tEXt") || is(t, "iTXt") || is(t, "zTXt")) {
            if (TW_TRY(record_invalid_compressed_metadata(c, walk.diags)))
                walk.metadata.push_back({types::Bytes(t.begin(), t.end()), to_bytes(c.data)});
        } else if (ancillary) {
            // Ancillary chunks without a branch of their own are kept whole. The flag is the case
            // of the fourth letter, which PNG uses for chunks that may be copied by a program that
            // does not know them. Unknown critical chunks reach no branch and are not kept.
            walk.opaque.push_back({types::Bytes(t.begin(), t.end()), to_bytes(c.data), (t[3] & 0x20) != 0});
        }
    }
    walk.end_offset = chunks.offset();
    return walk;
}

// Inflates and unfilters the collected image data and attaches what the walk retained.
Result<DecodeOutcome> finish_image(const Ihdr& ihdr, ChunkWalk walk, std::uint64_t input_size,
                                   const WorkToken* token) {
    record_palette_shape_diagnostics(ihdr, walk.pal, walk.diags);
    if (walk.image_data_size == 0) {
        if (walk.iend) return malformed("PNG contains no image data");
        // Without IEND more input may still bring image data. The extra 8 bytes are the length and
        // type fields of the next chunk.
        return std::unexpected(CodecError::need_more("PNG contains no image data", walk.end_offset + 8));
    }
    const std::span<const std::uint8_t> no_trns;
    auto pixels = decode_image_data_with_status(ihdr, walk.image_data, walk.pal.plte,
                                                walk.pal.trns ? *walk.pal.trns : no_trns, token);
    if (!pixels) {
        CodecError e = std::move(pixels).error();
        if (e.kind == CodecErrorKind::NeedMore) {
            // Once IEND has been seen further input cannot help, so a shortage of image data
            // becomes a malformed file. Otherwise the minimum, which the image decoder cannot know
            // in terms of the file, is replaced by the next chunk's header.
            if (walk.iend) return std::unexpected(CodecError::malformed(std::move(e.message)));
            e.minimum = walk.end_offset + 8;
        }
        return std::unexpected(std::move(e));
    }
    auto [image, oversized] = std::move(*pixels);
    if (oversized) record_oversized_scanline_diagnostic(walk.pal.first_idat, walk.diags);

    auto& color = walk.color;
    // An image with none of the four colour facts gets no source colour at all rather than an
    // empty one.
    const bool has_color = color.icc_profile || color.gamma || color.chromaticities || color.srgb_intent;
    image = std::move(image)
                .with_opaque_blocks(std::move(walk.opaque))
                .with_metadata(std::move(walk.metadata))
                .with_source_color(has_color ? std::optional(std::move(color)) : std::nullopt);
    if (!walk.iend) walk.diags.push_back(diag(input_size, "png_missing_iend"));

    DecodeOutcome out;
    // Bytes behind IEND are not counted, so a caller can tell where the PNG ended.
    out.consumed = walk.iend ? walk.end_offset : input_size;
    out.image = std::move(image);
    out.diagnostics = std::move(walk.diags);
    return out;
}

}  // namespace

Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const WorkToken* token) {
    if (token) TW_TRY_VOID(error::check_cancelled(token));
    if (input.size() < 8 || !std::equal(SIGNATURE.begin(), SIGNATURE.end(), input.begin()))
        return malformed("PNG signature is missing or invalid");

    // Starts behind the 8 signature bytes, with strict CRC checking off.
    Chunks chunks(input, 8, false);
    const auto first = TW_TRY(chunks.next());
    // A bare signature stands at offset 8 and so asks for 16 bytes in total, enough for the length
    // and type of the first chunk.
    if (!first) return std::unexpected(CodecError::need_more("PNG is missing its IHDR chunk", chunks.offset() + 8));
    const Ihdr ihdr = TW_TRY(read_ihdr(*first));
    ChunkWalk walk = TW_TRY(walk_chunks(chunks, ihdr, token));
    return finish_image(ihdr, std::move(walk), input.size(), token);
}

}  // namespace tarnwick::codecs::png::decode
