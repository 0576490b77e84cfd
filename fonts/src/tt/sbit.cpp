// Embedded bitmap strikes ('CBLC'/'CBDT', 'EBLC'/'EBDT', 'bloc'/'bdat', one layout) and the
// decoding of one glyph's image at one strike.

#include "sbit.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "../be_reader.hpp"

namespace glyphmill::tt::sbit {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Strikes are parsed once and glyph images are decoded on demand. parse_sbit copies the location
// and data tables and lists the strikes. For a glyph, find_image asks locate for a byte range and
// hands it to image_found_or_missing, which decodes it. Compound images call find_image again for
// each component with depth + 1, and the depth limit ends reference loops. Metrics are held as
// pixels times 64, while the bitmaps' width and rows stay in whole pixels.
FontError bad(const char* message) { return FontError::invalid_truetype_font(message); }

// Depth 0 is the glyph the caller asked for, where no image is an ordinary outcome. Deeper down a
// compound image refers to something absent, which makes the compound itself invalid.
FontError not_found(std::uint32_t depth) {
    return FontError(depth == 0 ? FontErrorKind::MissingBitmap : FontErrorKind::InvalidComposite);
}

// Big metrics (height, width, horiBearingX, horiBearingY, horiAdvance, vertBearingX,
// vertBearingY, vertAdvance) in the glyph's order, 26.6.
SbitMetrics big_metrics(Bytes b) {
    // The stored order is height then width, so the first two bytes are swapped. Sizes and
    // advances are unsigned, bearings signed. A width byte of 12 becomes 768. There is no length
    // check here: callers must pass at least 8 bytes.
    return {b[1] * 64,
            b[0] * 64,
            static_cast<std::int8_t>(b[2]) * 64,
            static_cast<std::int8_t>(b[3]) * 64,
            b[4] * 64,
            static_cast<std::int8_t>(b[5]) * 64,
            static_cast<std::int8_t>(b[6]) * 64,
            b[7] * 64};
}

std::optional<std::uint32_t> checked_add(std::uint32_t a, std::uint32_t b) {
    // Comparing against the maximum minus b keeps the test itself from wrapping.
    if (a > std::numeric_limits<std::uint32_t>::max() - b) return std::nullopt;
    return a + b;
}
std::optional<std::uint32_t> checked_mul(std::uint32_t a, std::uint32_t b) {
    // The 64-bit product of two 32-bit values cannot overflow, so the range test sees the true
    // result.
    const std::uint64_t p = std::uint64_t{a} * b;
    if (p > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(p);
}

// The location of `glyph` in the strike's index subtables, or none.
Result<std::optional<SbitLocation>> locate(const SbitStrike& strike, Bytes location, std::uint16_t glyph) {
    const BeReader r(location, {});
    const std::uint64_t array = strike.index_subtable_array_offset;
    // Checking the whole array of 8-byte entries once is what allows the reads of first, last and
    // offset in the loop to be dereferenced without a test.
    if (!r.has(array, std::uint64_t{strike.index_subtable_count} * 8)) return std::nullopt;
    for (std::uint64_t i = 0; i < strike.index_subtable_count; ++i) {
        const std::uint16_t first = *r.u16(array + 8 * i);
        const std::uint16_t last = *r.u16(array + 8 * i + 2);
        // The first entry whose inclusive range holds the glyph decides the result. If its
        // subtable is truncated or lacks the glyph, later entries are not tried.
        if (glyph < first || glyph > last) continue;
        // Subtable offsets count from the start of the array, not of the table. The sum is 64-bit
        // so that a large offset fails the bounds check instead of wrapping.
        const std::uint64_t sub = array + *r.u32(array + 8 * i + 4);
        if (!r.has(sub, 8)) return std::nullopt;
        const std::uint32_t k = glyph - first;
        SbitLocation loc;
        loc.image_format = *r.u16(sub + 2);
        loc.image_data_offset = *r.u32(sub + 4);
        // For subtables where all images have one size and share one set of metrics. Image j
        // covers size * j up to size * (j + 1): with size 20, image 3 is 60 to 80. The caller must
        // have checked the subtable up to byte 20. Overflow is reported as an error, not as a
        // missing glyph.
        const auto fixed_size = [&](std::uint32_t j) -> Result<bool> {
            const std::uint32_t size = *r.u32(sub + 8);
            const auto start = checked_mul(size, j);
            const auto end = start ? checked_add(*start, size) : std::nullopt;
            if (!end) return std::unexpected(bad("embedded bitmap image offset overflow"));
            loc.image_start = *start;
            loc.image_end = *end;
            loc.index_metrics = big_metrics(*r.bytes(sub + 12, 8));
            return true;
        };
        switch (*r.u16(sub)) {
            // Offsets are 32-bit and indexed by k. An image ends where the next one starts, so two
            // neighbouring entries must fit. Equal offsets mean an empty image, which
            // image_found_or_missing reports as not found.
            case 1:
                if (!r.has(sub + 8 + 4 * std::uint64_t{k}, 8)) return std::nullopt;
                loc.image_start = *r.u32(sub + 8 + 4 * std::uint64_t{k});
                loc.image_end = *r.u32(sub + 12 + 4 * std::uint64_t{k});
                return loc;
            // The same scheme as format 1 with 16-bit offsets, so the pair takes 4 bytes instead
            // of 8.
            case 3:
                if (!r.has(sub + 8 + 2 * std::uint64_t{k}, 4)) return std::nullopt;
                loc.image_start = *r.u16(sub + 8 + 2 * std::uint64_t{k});
                loc.image_end = *r.u16(sub + 10 + 2 * std::uint64_t{k});
                return loc;
            case 2:
                if (!r.has(sub, 20)) return std::nullopt;
                GM_TRY(fixed_size(k));
                return loc;
            // A sparse list of (glyph, offset) pairs, 4 bytes each. One extra pair follows the n
            // real ones so that the last glyph also has an end offset, hence n + 1 in the check.
            // The offset at 18 + 4 * j belongs to the following pair.
            case 4: {
                if (!r.has(sub, 12)) return std::nullopt;
                const std::uint64_t n = *r.u32(sub + 8);
                if (!r.has(sub + 12, (n + 1) * 4)) return std::nullopt;
                for (std::uint64_t j = 0; j < n; ++j) {
                    if (*r.u16(sub + 12 + 4 * j) != glyph) continue;
                    loc.image_start = *r.u16(sub + 14 + 4 * j);
                    loc.image_end = *r.u16(sub + 18 + 4 * j);
                    return loc;
                }
                return std::nullopt;
            }
            // A sparse list of glyphs with equally sized images. The position in the list picks
            // the image, not the distance from first: in a list 5, 9, 12, glyph 9 uses image 1.
            case 5: {
                if (!r.has(sub, 24)) return std::nullopt;
                const std::uint64_t n = *r.u32(sub + 20);
                if (!r.has(sub + 24, n * 2)) return std::nullopt;
                for (std::uint64_t j = 0; j < n; ++j) {
                    if (*r.u16(sub + 24 + 2 * j) != glyph) continue;
                    GM_TRY(fixed_size(static_cast<std::uint32_t>(j)));
                    return loc;
                }
                return std::nullopt;
            }
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// ORs `bits` bits of `src` into `dst` starting at bit `at`, most significant bit first.
void or_bits(std::uint8_t* dst, std::uint64_t at, const std::uint8_t* src, std::uint64_t bits) {
    // The source starts on a byte boundary while the target may start at any bit: with at = 3,
    // source bit 0 lands on mask 0x10 of the first byte. Bits already set in dst stay set, and the
    // caller must ensure that both ranges fit.
    for (std::uint64_t i = 0; i < bits; ++i)
        if ((src[i / 8] >> (7 - i % 8)) & 1) dst[(at + i) / 8] |= static_cast<std::uint8_t>(0x80 >> ((at + i) % 8));
}

}  // namespace

Result<std::tuple<std::int32_t, SbitPixelMode, std::uint16_t>> bitmap_layout_for_bit_depth(std::uint8_t bit_depth,
                                                                                           std::uint32_t width) {
    // Bytes per row, rounded up: 10 pixels take (10 + 7) / 8 = 2 bytes at depth 1, 3 bytes at
    // depth 2 and 40 bytes at depth 32.
    const auto pitch = [&](std::uint64_t per_byte_num, std::uint64_t per_byte_den) {
        return static_cast<std::int32_t>((std::uint64_t{width} * per_byte_num + per_byte_den - 1) / per_byte_den);
    };
    switch (bit_depth) {
        case 1: return std::tuple{pitch(1, 8), SbitPixelMode::Mono, std::uint16_t{2}};
        case 2: return std::tuple{pitch(1, 4), SbitPixelMode::Gray2, std::uint16_t{4}};
        case 4: return std::tuple{pitch(1, 2), SbitPixelMode::Gray4, std::uint16_t{16}};
        case 8: return std::tuple{pitch(1, 1), SbitPixelMode::Gray, std::uint16_t{256}};
        case 32: return std::tuple{pitch(4, 1), SbitPixelMode::Bgra, std::uint16_t{256}};
        default:
            return std::unexpected(
                FontError::invalid_truetype_font("unsupported embedded bitmap bit depth " + std::to_string(bit_depth)));
    }
}

Result<SbitMetrics> read_small_metrics(Bytes b) {
    // Longer input is fine, as only the first 5 bytes are used, so callers can pass a whole image
    // record.
    if (b.size() < 5) return std::unexpected(bad("embedded bitmap small metrics missing"));
    return SbitMetrics{b[1] * 64, b[0] * 64, static_cast<std::int8_t>(b[2]) * 64, static_cast<std::int8_t>(b[3]) * 64,
                       b[4] * 64, 0, 0, 0};
}

std::optional<SbitTable> parse_sbit(std::span<const TableRecord> records, Bytes font_data) {
    std::optional<Bytes> location;
    std::optional<Bytes> data;
    bool is_color = false;
    // Tags are tried in order and the first table present wins. The colour flag follows from the
    // location tag alone.
    for (const std::uint32_t t : {tag("CBLC"), tag("EBLC"), tag("bloc")}) {
        if ((location = find_table_bytes(font_data, records, t))) {
            is_color = t == tag("CBLC");
            break;
        }
    }
    for (const std::uint32_t t : {tag("CBDT"), tag("EBDT"), tag("bdat")})
        if ((data = find_table_bytes(font_data, records, t))) break;
    // The 8 header bytes checked here are what the two dereferenced reads below rely on.
    if (!location || !data || data->empty() || location->size() < 8) return std::nullopt;
    const BeReader r(*location, {});
    const std::uint32_t version = *r.u32(0);
    // A version passes if its upper half is 2 or 3, or if its lower half is 512 or 768.
    if ((version >> 16) != 2 && (version >> 16) != 3 && (version & 0xFFFF) != 512 && (version & 0xFFFF) != 768)
        return std::nullopt;
    const std::uint32_t num_sizes = *r.u32(4);
    if (num_sizes >= 65536) return std::nullopt;
    // The declared count is capped by the 48-byte records that fit, so a truncated table keeps its
    // leading strikes: 108 bytes hold (108 - 8) / 48 = 2.
    const std::size_t count = std::min<std::size_t>(num_sizes, (location->size() - 8) / 48);
    SbitTable t;
    t.is_color = is_color;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes b = location->subspan(8 + 48 * i, 48);
        const auto i8 = [&](std::size_t at) { return static_cast<std::int8_t>(b[at]); };
        SbitStrike s;
        s.index_subtable_array_offset = *r.u32(8 + 48 * i);
        s.index_subtable_count = *r.u32(8 + 48 * i + 8);
        s.ascender = i8(16);
        s.descender = i8(17);
        s.width_max = b[18];
        s.min_origin_sb = i8(22);
        s.min_advance_sb = i8(23);
        s.max_before_bl = i8(24);
        s.min_after_bl = i8(25);
        s.ppem_x = b[44];
        s.ppem_y = b[45];
        s.bit_depth = b[46];
        t.strikes.push_back(s);
    }
    // The whole table is copied because the strikes' array offsets count from its first byte. The
    // copies also let the result outlive font_data.
    t.location_data.assign(location->begin(), location->end());
    t.bitmap_data.assign(data->begin(), data->end());
    return t;
}

Result<SbitGlyph> SbitStrike::find_image(const SbitStrike& strike, Bytes location_data, Bytes bitmap_data,
                                         std::uint16_t glyph_index, std::uint32_t depth) {
    // Tested before any lookup so that components referring to each other stop. Depth 16 is still
    // decoded, 17 is not.
    if (depth > MAX_COMPOUND_DEPTH) return std::unexpected(FontError(FontErrorKind::InvalidComposite));
    const auto loc = GM_TRY(locate(strike, location_data, glyph_index));
    if (!loc) return std::unexpected(not_found(depth));
    return image_found_or_missing(strike, location_data, bitmap_data, *loc, depth);
}

Result<SbitGlyph> image_found_or_missing(const SbitStrike& strike, Bytes location_data, Bytes bitmap_data,
                                         const SbitLocation& loc, std::uint32_t depth) {
    if (loc.image_start >= loc.image_end) return std::unexpected(not_found(depth));
    const std::uint16_t format = loc.image_format;
    if (format != 1 && format != 5 && format != 8 && format != 9)
        return std::unexpected(
            FontError::invalid_truetype_font("unsupported embedded bitmap image format " + std::to_string(format)));
    const auto begin = checked_add(loc.image_data_offset, loc.image_start);
    // Start and end are relative to the subtable's data offset. Since start is below end and
    // neither sum may wrap, the subspan below has a positive length.
    const auto end = checked_add(loc.image_data_offset, loc.image_end);
    if (!begin || !end) return std::unexpected(bad("embedded bitmap image offset overflow"));
    if (*end > bitmap_data.size()) return std::unexpected(bad("embedded bitmap image exceeds data"));
    const Bytes image = bitmap_data.subspan(*begin, *end - *begin);
    const std::size_t length = image.size();

    SbitGlyph g;
    auto& bm = g.bitmap;
    // Sets every bitmap field except the buffer. It must run before rows and pitch are used to
    // size the buffer, and it fails on an unsupported bit depth.
    const auto set_layout = [&](std::uint32_t width, std::uint32_t rows) -> Status {
        const auto [pitch, mode, grays] = GM_TRY(bitmap_layout_for_bit_depth(strike.bit_depth, width));
        bm.width = width;
        bm.rows = rows;
        bm.pitch = pitch;
        bm.pixel_mode = static_cast<std::uint8_t>(mode);
        bm.num_grays = grays;
        return {};
    };

    if (format == 1) {
        // Only the height and width bytes are needed for the layout; read_small_metrics then
        // checks for all 5.
        if (length < 2) return std::unexpected(bad("embedded bitmap small metrics missing"));
        GM_TRY_VOID(set_layout(image[1], image[0]));
        g.metrics = GM_TRY(read_small_metrics(image));
        const std::size_t size = std::size_t{bm.rows} * static_cast<std::size_t>(bm.pitch);  // at most 255 x 1020
        // Pixel rows follow the 5 metric bytes and are already padded to whole bytes, so they are
        // copied as they are. Extra bytes at the end are ignored.
        if (5 + size > length) return std::unexpected(bad("embedded bitmap image data truncated"));
        bm.buffer.assign(image.begin() + 5, image.begin() + 5 + static_cast<std::ptrdiff_t>(size));
        return g;
    }
    if (format == 5) {
        // This format stores no metrics with the image. They come from the index subtable, and
        // only index formats 2 and 5 supply them.
        if (!loc.index_metrics) return std::unexpected(bad("embedded bitmap bit-aligned metrics missing"));
        g.metrics = *loc.index_metrics;
        GM_TRY_VOID(set_layout(static_cast<std::uint32_t>(g.metrics[0] / 64), static_cast<std::uint32_t>(g.metrics[1] / 64)));
        const std::uint64_t row_bits = std::uint64_t{bm.width} * strike.bit_depth;
        const std::uint64_t bits = row_bits * bm.rows;
        // Width 5 at depth 1 with 3 rows is 15 bits, so 2 bytes of source are enough, while the
        // padded target takes 3 bytes.
        if ((bits + 7) / 8 > length) return std::unexpected(bad("embedded bitmap bit-aligned image data truncated"));
        bm.buffer.assign(std::size_t{bm.rows} * static_cast<std::size_t>(bm.pitch), 0);
        // Rows are packed without padding: source bit i is row i / row_bits.
        for (std::uint64_t i = 0; i < bits; ++i) {
            // In that example source bit 7 is row 1, column 2, mask 0x20. Clear bits are skipped
            // because the buffer starts at zero. With a width of 0 there are no bits, so the
            // divisions by row_bits are never reached.
            if (((image[i / 8] >> (7 - i % 8)) & 1) == 0) continue;
            const std::uint64_t col = i % row_bits;
            bm.buffer[(i / row_bits) * static_cast<std::size_t>(bm.pitch) + col / 8] |=
                static_cast<std::uint8_t>(0x80 >> (col % 8));
        }
        return g;
    }

    // Compound images: components ORed into a blank target.
    const bool big = format == 9;
    if (!big && length <= 4) return std::unexpected(bad("embedded bitmap small metrics missing"));
    if (big && length <= 7) return std::unexpected(bad("embedded bitmap big metrics missing"));
    // Dereferencing the small metrics is allowed because the checks above leave at least 5 bytes.
    g.metrics = big ? big_metrics(image) : *read_small_metrics(image);
    // The component count follows the 8 big metric bytes directly, but after the 5 small ones a
    // byte is skipped.
    const std::size_t count_at = big ? 8 : 6;
    if (length < count_at + 2) return std::unexpected(bad("embedded bitmap compound count missing"));
    const std::size_t count = (std::size_t{image[count_at]} << 8) | image[count_at + 1];
    if (length < count_at + 2 + 4 * count) return std::unexpected(bad("embedded bitmap compound record truncated"));
    GM_TRY_VOID(set_layout(image[1], image[0]));
    if (bm.pitch < 0) return std::unexpected(bad("embedded bitmap target pitch invalid"));
    bm.buffer.assign(std::size_t{bm.rows} * static_cast<std::size_t>(bm.pitch), 0);
    for (std::size_t c = 0; c < count; ++c) {
        const Bytes rec = image.subspan(count_at + 2 + 4 * c, 4);
        const auto component_glyph = static_cast<std::uint16_t>((rec[0] << 8) | rec[1]);
        const auto x = static_cast<std::int8_t>(rec[2]);
        const auto y = static_cast<std::int8_t>(rec[3]);
        // Components come from the same strike, so they share the target's bit depth. A failing
        // component fails the whole image.
        const SbitGlyph part =
            GM_TRY(SbitStrike::find_image(strike, location_data, bitmap_data, component_glyph, depth + 1));
        const auto& pb = part.bitmap;
        // The copy below writes without bounds checks and depends on this test. Placing an 8 pixel
        // wide component at x = 10 in a 16 pixel target gives 18 and is rejected.
        if (x < 0 || y < 0 || std::uint64_t(x) + pb.width > bm.width || std::uint64_t(y) + pb.rows > bm.rows)
            return std::unexpected(bad("embedded bitmap compound component outside target"));
        if (pb.pitch < 0) return std::unexpected(bad("embedded bitmap component pitch invalid"));
        const auto dst_pitch = static_cast<std::size_t>(bm.pitch);
        const auto src_pitch = static_cast<std::size_t>(pb.pitch);
        for (std::uint32_t r = 0; r < pb.rows; ++r) {
            std::uint8_t* dst = bm.buffer.data() + (std::size_t(y) + r) * dst_pitch;
            const std::uint8_t* src = pb.buffer.data() + std::size_t{r} * src_pitch;
            // Pixels of 8 or 32 bits start on whole bytes, so rows are combined bytewise. Smaller
            // pixels may start inside a byte, and counting bits by width keeps row padding out of
            // the target.
            if (strike.bit_depth >= 8) {
                const std::size_t at = std::size_t(x) * (strike.bit_depth / 8);
                for (std::size_t i = 0; i < src_pitch; ++i) dst[at + i] |= src[i];
            } else {
                or_bits(dst, std::uint64_t(x) * strike.bit_depth, src, std::uint64_t{pb.width} * strike.bit_depth);
            }
        }
    }
    return g;
}

Status SbitBitmap::flatten_bgra_to_gray() {
    if (pixel_mode != static_cast<std::uint8_t>(SbitPixelMode::Bgra)) return {};
    if (pitch < 0) return std::unexpected(bad("embedded bitmap pitch invalid"));
    // The width becomes the signed pitch of the gray image, so it has to fit.
    if (width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(bad("embedded grayscale pitch too large"));
    std::vector<std::uint8_t> gray(std::size_t{rows} * width);
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = buffer.data() + std::size_t{y} * static_cast<std::size_t>(pitch);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t b = row[4 * x];
            const std::uint32_t g = row[4 * x + 1];
            const std::uint32_t r = row[4 * x + 2];
            const std::uint32_t a = row[4 * x + 3];
            std::uint32_t v = 0;
            // The weights add up to 65536, so the shift yields a weighted mean of the squared
            // channels. Opaque black gives 255 and opaque white 255 - 65025 / 255 = 0. The largest
            // sum, 65536 * 65025, still fits 32 bits. Alpha 0 gives 0 without dividing.
            if (a != 0) v = a - ((4731 * b * b + 46868 * g * g + 13937 * r * r) >> 16) / a;
            gray[std::size_t{y} * width + x] = static_cast<std::uint8_t>(v);
        }
    }
    buffer = std::move(gray);
    pitch = static_cast<std::int32_t>(width);
    pixel_mode = static_cast<std::uint8_t>(SbitPixelMode::Gray);
    num_grays = 256;
    return {};
}

std::optional<StrikeMetrics> SbitTable::strike_metrics_for_ppem(std::span<const SbitStrike> strikes,
                                                                std::uint16_t x_ppem, std::uint16_t y_ppem) {
    // Both sizes must match exactly; no nearest strike is chosen, and the first match wins.
    const auto it = std::find_if(strikes.begin(), strikes.end(),
                                 [&](const SbitStrike& s) { return s.ppem_x == x_ppem && s.ppem_y == y_ppem; });
    if (it == strikes.end()) return std::nullopt;
    const SbitStrike& s = *it;
    std::int32_t a = s.ascender;
    std::int32_t d = s.descender;
    // A positive descender is taken as having the wrong sign when min_after_bl is negative: 3
    // becomes -3.
    if (d > 0 && s.min_after_bl < 0) d = -d;
    if (d <= 0 && a == 0 && d == 0) {
        // With ascender and descender both 0, the baseline extents stand in for them. If those are
        // 0 too, the full ppem goes above the baseline.
        if (s.max_before_bl == 0 && s.min_after_bl == 0) {
            a = s.ppem_y;
            d = 0;
        } else {
            a = s.max_before_bl;
            d = s.min_after_bl;
        }
    }
    StrikeMetrics m;
    std::int32_t descender = d;
    std::int32_t height = a - d;
    // A zero height is replaced by the ppem: a = d = 5 at ppem 12 gives height 12 and descender
    // -7.
    if (a - d == 0) {
        height = s.ppem_y;
        descender = a - s.ppem_y;
    }
    m.ascender = a * 64;
    m.descender = descender * 64;
    m.max_advance = (std::int32_t{s.width_max} + s.min_origin_sb + s.min_advance_sb) * 64;
    m.x_ppem = x_ppem;
    m.y_ppem = y_ppem;
    m.height = static_cast<std::uint16_t>(height);
    return m;
}

}  // namespace glyphmill::tt::sbit
