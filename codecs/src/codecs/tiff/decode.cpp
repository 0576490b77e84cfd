// TIFF decoder: the first image directory of a classic TIFF, in strips or tiles, to one still.

#include "codecs/tiff/decode.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "codecs/tiff/inspect.hpp"

namespace tarnwick::codecs::tiff::decode {

using error::CodecError;
using error::WorkToken;
using inspect::Layout;

namespace {

using error::malformed;
// Counterpart of malformed for size errors; the unexpected value converts to whichever Result the
// calling function returns.
std::unexpected<CodecError> dimensions(const char* msg) { return std::unexpected(CodecError::dimensions(msg)); }

// A sum that would wrap sticks at the maximum, so a bounds check against the input size fails
// instead of passing on a small wrapped value.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Facts of the directory the strip and tile paths share.
struct Plan {
    std::uint32_t width = 0, height = 0;
    std::uint64_t samples = 1, bits = 1, compression = 1, rows_per_strip = 0;
    bool predictor = false;   // horizontal differencing applies to the decoded blocks
    // Rows are packed and rounded up to whole bytes, and image_size is this times the height.
    std::uint64_t row_bytes = 0;
    std::uint64_t image_size = 0;
    // Ends the last strip when the file gives no byte counts and the directory lies after that
    // strip.
    std::uint32_t ifd_offset = 0;
};

// Compressed blocks may share bytes, but a file whose blocks add up to more than it holds
// plus what they decode to is crafted to repeat work; this keeps decoding linear.
struct CompressedBudget {
    std::uint64_t left;
    // A refused request leaves the balance untouched, so it cannot wrap. With a 1000-byte file and
    // a 5000-byte image, blocks may total 6000 compressed bytes.
    [[nodiscard]] bool take(std::uint64_t n) noexcept {
        if (n > left) return false;
        left -= n;
        return true;
    }
};
constexpr const char* BLOCKS_REPEAT = "TIFF compressed blocks repeat more data than the file and image hold";

// Block errors carry the block's label and offset; a checkpoint's error passes as it came.
CodecError label_block(CodecError e, std::string_view identity, std::uint64_t offset) {
    if (e.kind == error::CodecErrorKind::Cancelled || e.kind == error::CodecErrorKind::WorkBudgetExceeded) return e;
    return CodecError::at(std::move(e), identity, offset);
}

// Entry i is a pair of 32-bit numbers, numerator first, 8 bytes in all. Missing bytes or a zero
// denominator give NaN, which callers filter with isfinite; 299 over 1000 gives 0.299.
double rational(const Directory& dir, std::span<const std::uint8_t> b, std::size_t i) {
    const auto num = dir.read_u32(b, 8 * i), den = dir.read_u32(b, 8 * i + 4);
    return !num || !den || *den == 0 ? std::nan("") : static_cast<double>(*num) / *den;
}

// Coefficients and reference range of a YCbCr image; the defaults stand in for absent or unusable tags.
YCbCrParams ycbcr_params(const Directory& dir) {
    YCbCrParams p;
    const auto* coeff = dir.opaque(tag::YCBCR_COEFFICIENTS);
    // Three rationals of 8 bytes make the 24.
    if (coeff && dir.field_type(tag::YCBCR_COEFFICIENTS) == 5 && coeff->data.size() == 24) {
        const double r = rational(dir, coeff->data, 0), g = rational(dir, coeff->data, 1),
                     b = rational(dir, coeff->data, 2);
        if (std::isfinite(r) && std::isfinite(b) && std::isfinite(g) && g > 0) {
            p.luma_red = r;
            p.luma_green = g;
            p.luma_blue = b;
        }
    }
    const auto* ref = dir.opaque(tag::REFERENCE_BLACK_WHITE);
    if (ref && dir.field_type(tag::REFERENCE_BLACK_WHITE) == 5 && ref->data.size() == 48) {
        std::array<double, 6> v{};
        bool ok = true;
        for (std::size_t i = 0; i < 6; ++i) {
            v[i] = rational(dir, ref->data, i);
            ok = ok && std::isfinite(v[i]);
        }
        // The six values form three pairs, and a pair with equal ends would span no range.
        if (ok && v[1] != v[0] && v[3] != v[2] && v[5] != v[4]) p.reference = v;
    }
    return p;
}

// Where each strip or tile lies in the file, checked before the image is allocated, so a
// small file cannot make us zero-fill an image its blocks do not hold.
struct Blocks {
    // Parallel arrays: entry i of both describes block i, in file offset and stored bytes.
    std::vector<std::uint64_t> offsets, counts;
    // Tiles only.
    std::uint64_t tile_width = 0, tile_height = 0, across = 0, pixel_bytes = 0, tile_row_bytes = 0, tile_size = 0;
};

// The decode loops cut their blocks out of the input without another check, so both plan functions
// must pass through here first.
Status check_blocks_inside(const Blocks& b, std::span<const std::uint8_t> input, std::string_view identity,
                           const char* message) {
    for (std::size_t i = 0; i < b.offsets.size(); ++i) {
        if (add_sat(b.offsets[i], b.counts[i]) > input.size())
            return std::unexpected(label_block(CodecError::need_more(message, 0), identity, b.offsets[i]));
    }
    return {};
}

// Byte counts come from one of three sources: the geometry for uncompressed data, the byte-count
// tag, or the distance between neighbouring offsets when that tag is absent or empty. Rows per
// strip must be nonzero on entry.
Result<Blocks> plan_strips(const Directory& dir, std::span<const std::uint8_t> input, const Plan& p) {
    Blocks b;
    auto offsets = dir.values(tag::STRIP_OFFSETS);
    if (!offsets) return malformed("TIFF strip offsets are missing");
    if (offsets->empty()) return malformed("TIFF strip offsets are empty");
    // Rounds up: 10 rows at 4 per strip make 3 strips. Fewer offsets than that are accepted, and
    // the rows they leave out stay zero in the image.
    const std::uint64_t geometry = (p.height + p.rows_per_strip - 1) / p.rows_per_strip;
    if (offsets->size() > geometry) return malformed("TIFF contains more strips than its geometry permits");
    b.offsets = std::move(*offsets);

    // i < geometry, so i x rows per strip stays below the height.
    const auto strip_rows = [&](std::size_t i) { return std::min(p.rows_per_strip, p.height - i * p.rows_per_strip); };
    if (p.compression == 1) {
        b.counts.resize(b.offsets.size());
        // The size follows from the rows alone; a byte-count tag in the file is not consulted
        // here.
        for (std::size_t i = 0; i < b.counts.size(); ++i) b.counts[i] = strip_rows(i) * p.row_bytes;
    } else if (auto given = dir.values(tag::STRIP_BYTE_COUNTS); given && !given->empty()) {
        if (given->size() != b.offsets.size()) return malformed("TIFF strip offset and byte-count lengths differ");
        b.counts = std::move(*given);
    } else {
        b.counts.resize(b.offsets.size());
        for (std::size_t i = 0; i < b.counts.size(); ++i) {
            // A strip runs to the next offset. The last one runs to the directory if that lies
            // behind it, otherwise to the end of the input. Offsets 100 and 400 with the directory
            // at 900 give counts of 300 and 500.
            const std::uint64_t start = b.offsets[i];
            std::uint64_t end = input.size();
            if (i + 1 < b.counts.size()) end = b.offsets[i + 1];
            else if (start < p.ifd_offset) end = p.ifd_offset;
            // Without this test the subtraction below would wrap to a huge count.
            if (end < start) return malformed("TIFF strip offsets are not monotonic");
            b.counts[i] = end - start;
        }
    }
    TW_TRY_VOID(check_blocks_inside(b, input, "tiff_strip", "TIFF strip payload is out of bounds"));
    return b;
}

// Expects blocks from plan_strips and a zero-filled image of image_size bytes. Each strip decodes
// straight into its own slot, so no scratch buffer is needed.
Status decode_strips(const Blocks& b, std::span<const std::uint8_t> input, const Plan& p, bool big_endian,
                     std::vector<std::uint8_t>& image, const WorkToken* token) {
    const auto strip_rows = [&](std::size_t i) { return std::min(p.rows_per_strip, p.height - i * p.rows_per_strip); };
    CompressedBudget budget{add_sat(input.size(), p.image_size)};
    for (std::size_t i = 0; i < b.offsets.size(); ++i) {
        const std::uint64_t offset = b.offsets[i];
        const auto wrap = [&](CodecError e) { return std::unexpected(label_block(std::move(e), "tiff_strip", offset)); };
        if (token) TW_TRY_VOID(error::check_cancelled(token));
        const auto block = input.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(b.counts[i]));
        // Strips start at full strip heights: with 4 rows per strip and 30 bytes per row, strip 2
        // starts at byte 240.
        const std::size_t start = static_cast<std::size_t>(i * p.rows_per_strip * p.row_bytes);
        const auto slot = std::span(image).subspan(start, static_cast<std::size_t>(strip_rows(i) * p.row_bytes));
        // Uncompressed strips skip the budget, since their counts already equal the rows they
        // fill, and the predictor, which is set only for some compressed formats.
        if (p.compression == 1) {
            if (auto r = copy_raw_into(slot, block, token); !r) return wrap(std::move(r).error());
            continue;
        }
        if (!budget.take(block.size())) return wrap(CodecError::malformed(BLOCKS_REPEAT));
        // Each strip keeps its own rows: a Deflate stream that ends early leaves zeros in
        // its rows rather than pulling the later strips up.
        auto n = decode_block_into(p.compression, block, slot, token);
        if (!n) return wrap(std::move(n).error());
        // Differencing is undone only over the bytes the decoder produced, not over the zeros
        // after a short stream.
        if (p.predictor) {
            auto r = reverse_horizontal_predictor_with_token(slot.first(*n), p.row_bytes, p.samples,
                                                             static_cast<std::uint32_t>(p.bits), big_endian, token);
            if (!r) return wrap(std::move(r).error());
        }
    }
    return {};
}

// Stricter than the strip plan: the number of offsets must match the grid exactly, and the
// byte-count tag must exist even for uncompressed tiles.
Result<Blocks> plan_tiles(const Directory& dir, std::span<const std::uint8_t> input, const Plan& p) {
    Blocks b;
    auto offsets = dir.values(tag::TILE_OFFSETS);
    if (!offsets) return malformed("TIFF tile offsets are missing");
    if (!dir.descriptor(tag::TILE_BYTE_COUNTS)) return malformed("TIFF tile byte counts are missing");
    const auto tw = dir.one(tag::TILE_WIDTH);
    if (!tw) return dimensions("TIFF tile width is missing");
    const auto th = dir.one(tag::TILE_LENGTH);
    if (!th) return dimensions("TIFF tile height is missing");
    if (*tw == 0 || *th == 0) return dimensions("TIFF tile dimensions must be nonzero");
    // Samples of whole bytes let each tile column start on a byte boundary in the image row.
    if (p.bits % 8 != 0) return malformed("TIFF tile sample width is invalid");
    // Both divisions round up, so partly covered edge tiles count: a width of 100 with 64-pixel
    // tiles needs 2 across.
    const std::uint64_t across = (p.width + *tw - 1) / *tw, down = (p.height + *th - 1) / *th;
    if (offsets->size() != across * down) return malformed("TIFF tile offset count does not match its geometry");

    b.tile_width = *tw;
    b.tile_height = *th;
    b.across = across;
    b.pixel_bytes = p.samples * p.bits / 8;
    if (__builtin_mul_overflow(*tw, b.pixel_bytes, &b.tile_row_bytes) ||
        __builtin_mul_overflow(b.tile_row_bytes, *th, &b.tile_size))
        return malformed("TIFF tile byte size overflows");
    // One tile is one allocation, and the tiles together cover the image padded to whole tiles,
    // which is what gets decoded: both are held to the pixel limit (the padded area with room
    // for the padding of an image near the limit).
    std::uint64_t padded = 0;
    // For a 100 x 100 image in 64 x 64 tiles the padded area is 128 x 128.
    if (*tw * *th > decode_policy::MAX_IMAGE_PIXELS || __builtin_mul_overflow(across * *tw, down * *th, &padded) ||
        padded > 2 * decode_policy::MAX_IMAGE_PIXELS)
        return dimensions("TIFF tile layout exceeds Zarvel's decompression-bomb limit");

    b.offsets = std::move(*offsets);
    if (p.compression == 1) {
        // Edge tiles are stored at full size with their padding, so each uncompressed tile has the
        // same count.
        b.counts.assign(b.offsets.size(), b.tile_size);
    } else {
        b.counts = *dir.values(tag::TILE_BYTE_COUNTS);
        if (b.counts.size() != b.offsets.size()) return malformed("TIFF tile offset and byte-count lengths differ");
    }
    TW_TRY_VOID(check_blocks_inside(b, input, "tiff_tile", "TIFF tile payload is out of bounds"));
    return b;
}

// Compressed tiles are decoded whole into a scratch buffer, then the part inside the image is
// copied out. Uncompressed tiles are copied directly from the input.
Status decode_tiles(const Blocks& b, std::span<const std::uint8_t> input, const Plan& p, bool big_endian,
                    std::vector<std::uint8_t>& image, const WorkToken* token) {
    std::vector<std::uint8_t> scratch;
    // One buffer serves all tiles in turn. After a short tile its tail may still hold bytes of an
    // earlier one, which is why only the first n bytes are used below.
    if (p.compression != 1) scratch.resize(static_cast<std::size_t>(b.tile_size));
    CompressedBudget budget{add_sat(input.size(), p.image_size)};
    for (std::size_t k = 0; k < b.offsets.size(); ++k) {
        const std::uint64_t offset = b.offsets[k];
        const auto wrap = [&](CodecError e) { return std::unexpected(label_block(std::move(e), "tiff_tile", offset)); };
        if (token) TW_TRY_VOID(error::check_cancelled(token));
        const auto block = input.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(b.counts[k]));
        // Tiles run left to right, then down. With 2 across, tile 3 sits in column 1 of row 1.
        const std::uint64_t x0 = b.tile_width * (k % b.across), y0 = b.tile_height * (k / b.across);
        TileGeometry g;
        g.tile_row_bytes = static_cast<std::size_t>(b.tile_row_bytes);
        g.image_row_bytes = static_cast<std::size_t>(p.row_bytes);
        g.y0 = static_cast<std::size_t>(y0);
        g.x0_bytes = static_cast<std::size_t>(x0 * b.pixel_bytes);
        // Clips the padding of the bottom and right edge tiles. At width 100 with 64-pixel tiles
        // of 3 bytes per pixel, the second column shows 36 pixels, or 108 bytes per row.
        g.visible_rows = static_cast<std::size_t>(std::min(p.height - y0, b.tile_height));
        g.visible_row_bytes = static_cast<std::size_t>(std::min(p.width - x0, b.tile_width) * b.pixel_bytes);
        if (p.compression == 1) {
            if (auto r = copy_raw_tile_into(image, block, g, token); !r) return wrap(std::move(r).error());
            continue;
        }
        if (!budget.take(block.size())) return wrap(CodecError::malformed(BLOCKS_REPEAT));
        auto n = decode_block_into(p.compression, block, scratch, token);
        if (!n) return wrap(std::move(n).error());
        const auto decoded = std::span(scratch).first(*n);
        if (p.predictor) {
            // Runs before clipping and with the full tile row length, because differencing
            // restarts at each tile row and the padding is part of that row.
            auto r = reverse_horizontal_predictor_with_token(decoded, g.tile_row_bytes, p.samples,
                                                             static_cast<std::uint32_t>(p.bits), big_endian, token);
            if (!r) return wrap(std::move(r).error());
        }
        // A Deflate tile that ended early fills only the rows it holds; the rest stay zero.
        (void)copy_raw_tile_into(image, decoded, g, nullptr);
    }
    return {};
}

}  // namespace

// Fields are read and checked first, then the blocks are planned, then the image is allocated,
// filled and converted. The number returned beside the image is the end of the directory, not of
// the pixel data.
Result<std::pair<types::DecodedImage, std::uint64_t>> decode_ifd(std::span<const std::uint8_t> input,
                                                                 const WorkToken* token) {
    const Header header = TW_TRY(parse_header(input));
    if (token) TW_TRY_VOID(error::check_cancelled(token));
    auto parsed = Directory::parse(input, header.first_ifd, header.big_endian);
    if (!parsed) return std::unexpected(CodecError::at(std::move(parsed).error(), "tiff_ifd", header.first_ifd));
    Directory& dir = *parsed;
    const std::uint64_t consumed = add_sat(header.first_ifd, dir.byte_length());

    for (std::uint16_t t : {tag::STRIP_OFFSETS, tag::ROWS_PER_STRIP, tag::STRIP_BYTE_COUNTS, tag::PLANAR_CONFIGURATION,
                            tag::PREDICTOR, tag::TILE_OFFSETS, tag::TILE_BYTE_COUNTS}) {
        // An absent tag passes here; defaults or later checks deal with it.
        const auto type = dir.field_type(t);
        if (type && *type != 1 && *type != 3 && *type != 4)
            return std::unexpected(
                CodecError::malformed("TIFF tag " + std::to_string(t) + " has an unsupported field type"));
    }
    Plan p;
    p.ifd_offset = header.first_ifd;
    // The size must be known before the tags below, because a missing rows-per-strip tag defaults
    // to the height and makes the image one strip.
    std::tie(p.width, p.height) = TW_TRY(inspect::validate_primary_dimensions(dir));
    p.samples = dir.one_or(tag::SAMPLES_PER_PIXEL, 1);
    if (const auto b = dir.values(tag::BITS_PER_SAMPLE)) {
        // One depth is kept for all samples, so 8, 8, 8 is accepted as 8 and 5, 6, 5 is refused.
        // Without the tag the depth stays 1.
        if (b->empty() || !std::all_of(b->begin(), b->end(), [&](std::uint64_t v) { return v == b->front(); }))
            return malformed("TIFF bits-per-sample values are invalid");
        p.bits = b->front();
    }
    if (p.bits > 255)
        return malformed("TIFF bit depth exceeds format limits: out of range integral type conversion attempted");
    p.compression = dir.one_or(tag::COMPRESSION, 1);
    const std::uint64_t photometric = dir.one_or(tag::PHOTOMETRIC, 1);
    p.rows_per_strip = dir.one_or(tag::ROWS_PER_STRIP, p.height);
    const std::uint64_t predictor = dir.one_or(tag::PREDICTOR, 1);
    const std::uint64_t planar = dir.one_or(tag::PLANAR_CONFIGURATION, 1);
    const std::uint64_t sample_format = dir.one_or(tag::SAMPLE_FORMAT, 1);
    // Rows per strip is a divisor in plan_strips, so zero has to stop here.
    if (p.rows_per_strip == 0) return dimensions("TIFF rows per strip must be nonzero");
    if ((predictor != 1 && predictor != 2) || p.samples == 0 || planar != 1)
        return malformed("TIFF sample, strip, planar, or predictor fields are invalid");

    // Must precede the row size below, whose arithmetic relies on the sample and depth limits this
    // call enforces.
    auto layout =
        TW_TRY(inspect::layout_and_palette(photometric, p.samples, p.bits, sample_format, dir.values(tag::COLOR_MAP)));
    if (layout.layout == Layout::YCbCr) {
        // Absent subsampling means 2 x 2; only full-resolution chroma is converted.
        const auto sub = dir.values(tag::YCBCR_SUBSAMPLING);
        const bool full = sub && sub->size() >= 2 && (*sub)[0] == 1 && (*sub)[1] == 1;
        if (!full) return std::unexpected(CodecError::unsupported("TIFF YCbCr chroma subsampling is unsupported"));
    }
    // With another compression or depth, a predictor of 2 is not an error; the blocks are used as
    // decoded.
    p.predictor = predictor == 2 && (p.compression == 5 || p.compression == 8 || p.compression == 32946) &&
                  (p.bits == 8 || p.bits == 16 || p.bits == 32);
    // The layout admits at most 4 samples of at most 32 bits, and the width is within the pixel limit.
    p.row_bytes = (std::uint64_t{p.width} * p.bits * p.samples + 7) / 8;
    p.image_size = p.row_bytes * p.height;

    // Either tile tag selects the tile path, so a file with only one of them gets a tile error and
    // is not read as strips.
    const bool tiled = dir.descriptor(tag::TILE_OFFSETS) || dir.descriptor(tag::TILE_BYTE_COUNTS);
    const Blocks blocks = TW_TRY(tiled ? plan_tiles(dir, input, p) : plan_strips(dir, input, p));
    // The zero fill matters: rows that short or absent blocks do not reach keep this value.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(p.image_size));
    if (tiled) TW_TRY_VOID(decode_tiles(blocks, input, p, dir.big_endian, image, token));
    else TW_TRY_VOID(decode_strips(blocks, input, p, dir.big_endian, image, token));

    ConvertInput in;
    in.width = p.width;
    in.height = p.height;
    in.layout = layout.layout;
    in.white_is_zero = layout.white_is_zero;
    in.index_bits = layout.index_bits;
    in.big_endian = dir.big_endian;
    in.palette = std::move(layout.palette);
    in.alpha = inspect::alpha_kind(dir);
    // Read while the directory is still whole, since its blocks are moved out below.
    if (layout.layout == Layout::YCbCr) in.ycbcr = ycbcr_params(dir);
    // The image buffer and the palette are handed over here and must not be used afterwards.
    types::DecodedImage img = TW_TRY(convert_pixels_for_token(std::move(in), std::move(image), token));
    // Emptying the directory comes last, after alpha_kind and ycbcr_params have read it.
    img = std::move(img).with_opaque_blocks(std::move(dir.opaque_blocks)).with_metadata(std::move(dir.metadata));
    return std::pair{std::move(img), consumed};
}

// Checks for cancellation before any parsing, then passes on the image and byte count from
// decode_ifd with the last field of the outcome left empty.
Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const WorkToken* token) {
    if (token) TW_TRY_VOID(error::check_cancelled(token));
    auto [image, consumed] = TW_TRY(decode_ifd(input, token));
    return DecodeOutcome{consumed, std::move(image), {}};
}

}  // namespace tarnwick::codecs::tiff::decode
