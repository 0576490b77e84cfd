// TIFF header inspection: size, mode, palette and page count of a classic TIFF without decoding.

#include "codecs/tiff/inspect.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace tarnwick::codecs::tiff::inspect {

using decode::Directory;
using error::CodecError;
using types::ImageMode;
namespace tag = decode::tag;

namespace {

using error::malformed;

}  // namespace

// Answers what a TIFF holds from its directories alone, without unpacking any pixel data. The
// inspection parses the header and first directory, checks size, compression and block tags, then
// reduces photometric, sample count and bit depth to one layout, from which the image mode
// follows. Only after those checks does it walk the chain of further directories to count pages. A
// separate walk over the same chain adds up strip and tile bytes to find how much of the file is
// something else. Both walks remember visited offsets and stop once the directories span more
// bytes than the input, so loops and overlaps end them.
ImageMode layout_mode(Layout l) noexcept {
    switch (l) {
        case Layout::Bilevel: return ImageMode::L1;
        case Layout::Gray2:
        case Layout::Gray4:
        case Layout::Gray8: return ImageMode::L8;
        case Layout::Gray16: return ImageMode::L16;
        case Layout::Gray32I: return ImageMode::I32;
        case Layout::Gray32F: return ImageMode::F32;
        case Layout::Palette: return ImageMode::P8;
        case Layout::GrayAlpha: return ImageMode::La8;
        case Layout::Rgb:
        case Layout::YCbCr: return ImageMode::Rgb8;
        case Layout::Rgba: return ImageMode::Rgba8;
        case Layout::Cmyk: return ImageMode::Cmyk8;
    }
    // Reached only by a value outside the enumerators, since the switch names each of them.
    return ImageMode::L8;
}

Result<std::pair<std::uint32_t, std::uint32_t>> validate_primary_dimensions(const Directory& dir) {
    const auto w = dir.one(tag::IMAGE_WIDTH);
    if (!w) return malformed("TIFF width is missing");
    const auto h = dir.one(tag::IMAGE_LENGTH);
    if (!h) return malformed("TIFF height is missing");
    if (*w == 0 || *h == 0) return malformed("TIFF dimensions must be nonzero");
    // SHORT or LONG values (the directory refuses other types), so the product fits in 64 bits.
    if (*w * *h > decode_policy::MAX_IMAGE_PIXELS)
        return std::unexpected(CodecError::dimensions("TIFF dimensions exceed Zarvel's decompression-bomb limit"));
    // The directory admits only SHORT and LONG here, so narrowing to 32 bits loses nothing.
    return std::pair{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

// Tries single-sample gray, then palette, then the 8-bit multi-sample layouts; a combination none
// of them takes ends in the same malformed error. One gray sample of 12 bits, for example, leaves
// the switch through its default and reaches the last line.
Result<LayoutAndPalette> layout_and_palette(std::uint64_t photometric, std::uint64_t samples, std::uint64_t bits,
                                            std::uint64_t sample_format,
                                            const std::optional<std::vector<std::uint64_t>>& color_map) {
    LayoutAndPalette out;
    const bool gray = photometric == 0 || photometric == 1;
    if (samples == 1 && gray) {
        out.white_is_zero = photometric == 0;
        switch (bits) {
            case 1: out.layout = Layout::Bilevel; return out;
            case 2: out.layout = Layout::Gray2; return out;
            case 4: out.layout = Layout::Gray4; return out;
            case 8: out.layout = Layout::Gray8; return out;
            case 16: out.layout = Layout::Gray16; return out;
            case 32:
                // Signed and unsigned integers share one layout. The sample format is consulted at
                // this depth only.
                if (sample_format == 1 || sample_format == 2) out.layout = Layout::Gray32I;
                else if (sample_format == 3) out.layout = Layout::Gray32F;
                else return malformed("unsupported TIFF sample format");
                return out;
            default: break;
        }
    } else if (samples == 1 && photometric == 3 && (bits == 1 || bits == 2 || bits == 4 || bits == 8)) {
        if (!color_map) return malformed("indexed TIFF contains no color map");
        out.layout = Layout::Palette;
        out.index_bits = static_cast<std::uint8_t>(bits);
        const std::size_t n = std::size_t{1} << bits;
        // The map holds all reds, then all greens, then all blues, as 16-bit values whose high
        // byte is kept. With 4 bits n is 16, so 48 values are needed and index 5 takes its color
        // from m[5], m[21] and m[37]. A shorter map is no error: the layout stays Palette and
        // `palette` stays empty.
        if (color_map->size() >= 3 * n) {
            types::ImagePalette pal;
            pal.rgb.resize(3 * n);
            const auto& m = *color_map;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < 3; ++c)
                    pal.rgb[3 * i + c] = static_cast<std::uint8_t>((m[i + c * n] >> 8) & 0xFF);
            out.palette = std::move(pal);
        }
        return out;
    } else if (bits == 8) {
        if (samples == 2 && photometric == 1) out.layout = Layout::GrayAlpha;
        else if (samples == 3 && photometric == 2) out.layout = Layout::Rgb;
        else if (samples == 3 && photometric == 6) out.layout = Layout::YCbCr;
        else if (samples == 4 && photometric == 2) out.layout = Layout::Rgba;
        else if (samples == 4 && photometric == 5) out.layout = Layout::Cmyk;
        else return malformed("unsupported TIFF photometric/sample layout");
        return out;
    }
    return malformed("unsupported TIFF photometric/sample layout");
}

DirectoryCount count_directories(std::span<const std::uint8_t> input, const Directory& first,
                                 std::uint32_t first_offset) {
    // The first directory is already in the count, the visited set and the spanned bytes, so a
    // chain that points back to it stops at once with a count of 1.
    DirectoryCount out{1, true};
    std::unordered_set<std::uint32_t> seen{first_offset};
    // Directories that do not overlap cannot together span more than the file; a chain that
    // does is crafted, and stopping there keeps the walk linear in the input length.
    std::uint64_t spanned = first.byte_length();
    std::uint32_t next = first.next_ifd;
    // Meeting a visited offset ends the walk normally, so a looping chain is still reported as
    // complete.
    while (next != 0 && !seen.contains(next)) {
        seen.insert(next);
        out.count += 1;
        auto dir = decode::detail::parse_directory(input, next, first.big_endian, false);
        // The count went up before the parse, so a first directory followed by an unreadable one
        // gives 2 with `complete` false.
        if (!dir) {
            out.complete = false;
            return out;
        }
        spanned += dir->byte_length();
        if (spanned > input.size()) {
            out.complete = false;
            return out;
        }
        next = dir->next_ifd;
    }
    return out;
}

std::optional<types::TransparencyKind> alpha_kind(const Directory& dir) noexcept {
    // Only the first ExtraSamples value decides, and a missing or empty tag counts as 0.
    switch (dir.one_or(tag::EXTRA_SAMPLES, 0)) {
        case 1: return types::TransparencyKind::AssociatedAlpha;
        case 2: return types::TransparencyKind::UnassociatedAlpha;
        default: return std::nullopt;
    }
}

Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input) {
    const decode::Header header = TW_TRY(decode::parse_header(input));
    auto parsed = Directory::parse(input, header.first_ifd, header.big_endian);
    // A first offset of 0 is refused by this parse: the marker II then reads as 18,761 entries and
    // MM as 19,789, both above the limit of 4,096.
    if (!parsed) return std::unexpected(CodecError::at(std::move(parsed).error(), "tiff_ifd", header.first_ifd));
    const Directory& dir = *parsed;

    const auto [width, height] = TW_TRY(validate_primary_dimensions(dir));
    if (dir.descriptor(tag::COMPRESSION)) {
        const std::uint64_t c = dir.one_or(tag::COMPRESSION, 1);
        // No tag means uncompressed. Apart from 1, this list matches the methods
        // decode_block_into() handles, so a new method has to be added in both places.
        if (c != 1 && c != 5 && c != 8 && c != 32773 && c != 32946) return malformed("unsupported TIFF compression tag");
    }
    const auto* strips = dir.descriptor(tag::STRIP_OFFSETS);
    const auto* tiles = dir.descriptor(tag::TILE_OFFSETS);
    if ((strips && strips->count == 0) || (tiles && tiles->count == 0))
        return malformed("TIFF strip or tile offsets are empty");
    // Either tile tag makes the image tiled, and a tiled image must carry both tile dimensions;
    // otherwise strip offsets are required.
    if (!tiles && !dir.descriptor(tag::TILE_BYTE_COUNTS)) {
        if (!strips) return malformed("TIFF strip offsets are missing");
    } else if (!dir.one(tag::TILE_WIDTH) || !dir.one(tag::TILE_LENGTH)) {
        return std::unexpected(CodecError::dimensions("TIFF tile dimensions are missing"));
    }

    const std::uint64_t samples = dir.one_or(tag::SAMPLES_PER_PIXEL, 1);
    std::uint64_t bits = 1;
    if (const auto b = dir.values(tag::BITS_PER_SAMPLE)) {
        // One depth has to serve all samples: 8, 8, 8 gives 8, while 5, 6, 5 is refused. Without
        // the tag the depth stays 1.
        if (b->empty() || !std::all_of(b->begin(), b->end(), [&](std::uint64_t v) { return v == b->front(); }))
            return malformed("invalid TIFF bits-per-sample values");
        bits = b->front();
    }
    const auto layout = TW_TRY(layout_and_palette(dir.one_or(tag::PHOTOMETRIC, 1), samples, bits,
                                                  dir.one_or(tag::SAMPLE_FORMAT, 1), dir.values(tag::COLOR_MAP)));
    const DirectoryCount pages = count_directories(input, dir, header.first_ifd);

    types::ImageInfo info;
    info.width = width;
    info.height = height;
    info.mode = layout_mode(layout.layout);
    info.palette = layout.palette;
    info.bits = static_cast<std::uint8_t>(bits);  // the layout admits 1 to 32 only
    // A partial count is not published as the frame count, yet it is enough to tell that there is
    // more than one page. An unreadable second directory gives `animated` true, `complete` false
    // and no frame count.
    if (pages.complete) info.frame_count = pages.count;
    info.animated = pages.count > 1;
    info.complete = pages.complete;
    info.format = types::ImageFormat::Tiff;
    info.source.byte_order = header.big_endian ? types::ByteOrder::BigEndian : types::ByteOrder::LittleEndian;
    info.source.transparency_kind = alpha_kind(dir);
    return info;
}

// Takes the larger of the end of the directory walked last and the end of the furthest block, then
// subtracts the block bytes. A 1,000-byte strip at offset 8, followed at 1,008 by a directory of
// 10 entries (126 bytes), gives 1,134 - 1,000 = 134. Blocks that share bytes are added once per
// reference, so the sum can pass the end; the result is then 0.
Result<std::uint64_t> metadata_bytes(std::span<const std::uint8_t> input) {
    const decode::Header header = TW_TRY(decode::parse_header(input));
    if (header.first_ifd == 0) return malformed("TIFF contains no image directory");
    const auto add_sat = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    std::unordered_set<std::uint32_t> seen;
    std::uint64_t pixels = 0, furthest = 0, last_end = 0, spanned = 0;
    for (std::uint32_t offset = header.first_ifd; offset != 0 && !seen.contains(offset);) {
        seen.insert(offset);
        auto dir = decode::detail::parse_directory(input, offset, header.big_endian, false);
        if (!dir) return std::unexpected(CodecError::at(std::move(dir).error(), "tiff_ifd", offset));
        for (auto [o, c] : {std::pair{tag::STRIP_OFFSETS, tag::STRIP_BYTE_COUNTS},
                            std::pair{tag::TILE_OFFSETS, tag::TILE_BYTE_COUNTS}}) {
            const auto offsets = dir->values(o);
            const auto counts = dir->values(c);
            // A pair with a missing list or unequal lengths adds to neither total; the other pair
            // is still counted.
            if (!offsets || !counts || offsets->size() != counts->size()) continue;
            for (std::size_t i = 0; i < offsets->size(); ++i) {
                pixels = add_sat(pixels, (*counts)[i]);
                furthest = std::max(furthest, (*offsets)[i] + (*counts)[i]);  // u32 + u32
            }
        }
        last_end = offset + dir->byte_length();
        // Overlapping directories are crafted; stop before the walk turns quadratic.
        spanned += dir->byte_length();
        // Not an error: the result is built from what has been walked so far, this directory
        // included.
        if (spanned > input.size()) break;
        offset = dir->next_ifd;
    }
    const std::uint64_t end = std::max(last_end, furthest);
    return end > pixels ? end - pixels : 0;
}

}  // namespace tarnwick::codecs::tiff::inspect
