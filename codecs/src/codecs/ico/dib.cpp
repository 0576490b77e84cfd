// What ICO decoding and ICO inspection share: the header and directory walk, the bitmap geometry of
// an icon entry and the BMP file a cursor bitmap is wrapped in.

#include "codecs/ico/dib.hpp"

#include <algorithm>

#include "byte_cursor.hpp"

namespace tarnwick::codecs::ico::detail {

using error::CodecError;

namespace {
// Splits an ICO or CUR container into its parts and prepares bitmap payloads for their readers.
// read_directory validates the header and yields an entry index, and entry_payload turns an index
// into a slice of the input. The payload helpers then work on that slice: cursor_pixel_offset
// supplies the offset that cursor_bmp_file writes, and indices_in_palette scans rows whose length
// the caller has already checked. Container errors get an identity and an input offset through
// fail_at, while the payload helpers return theirs bare for the caller to label. Nothing is kept
// between calls.
std::unexpected<CodecError> fail_at(CodecError e, std::string_view identity, std::uint64_t offset) {
    return std::unexpected(CodecError::at(std::move(e), identity, offset));
}
}  // namespace

// Walks the header strictly in order, so each skip is what puts the next field at its place:
// bit_count at byte 14, colors_used at byte 32. Values are returned as stored; ranges are the
// caller's business.
Result<DibFields> read_dib_fields(std::span<const std::uint8_t> payload) {
    ByteCursor cur(payload);
    constexpr std::string_view short_header = "truncated ICO DIB header";
    DibFields f;
    f.header_size = TW_TRY(cur.u32le(short_header));
    f.width = TW_TRY(cur.u32le(short_header));
    f.height_field = TW_TRY(cur.u32le(short_header));
    TW_TRY_VOID(cur.skip(2, short_header));  // planes
    f.bit_count = TW_TRY(cur.u16le(short_header));
    TW_TRY_VOID(cur.skip(16, short_header));  // compression, image size, resolutions
    f.colors_used = TW_TRY(cur.u32le(short_header));
    // Nothing is read after this skip, yet it makes the function insist on the full 40 bytes.
    TW_TRY_VOID(cur.skip(4, short_header));  // important colours
    return f;
}

namespace {

// One 16-byte directory entry: the sizes, the hotspot (planes and depth in an icon), the payload.
struct DirectoryEntry {
    // In both side fields 0 stands for 256, which a byte cannot hold; read_directory does the
    // translation.
    std::uint8_t width = 0;
    std::uint8_t height = 0;
    // This field and the next leave entry_payload as hotspot_x and hotspot_y for both container
    // types, so they mean a hotspot just when the container is a cursor.
    std::uint16_t field4 = 0;
    std::uint16_t field6 = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

// `at` is the entry's position in the whole input. The reads and the skip add up to 16 bytes, and
// both callers check that length beforehand.
Result<DirectoryEntry> read_entry(std::span<const std::uint8_t> input, std::size_t at) {
    ByteCursor cur(input, at);
    constexpr std::string_view short_entry = "truncated ICO directory";
    DirectoryEntry e;
    e.width = TW_TRY(cur.u8(short_entry));
    e.height = TW_TRY(cur.u8(short_entry));
    TW_TRY_VOID(cur.skip(2, short_entry));  // colour count, reserved
    e.field4 = TW_TRY(cur.u16le(short_entry));
    e.field6 = TW_TRY(cur.u16le(short_entry));
    e.size = TW_TRY(cur.u32le(short_entry));
    e.offset = TW_TRY(cur.u32le(short_entry));
    return e;
}

}  // namespace

// Rejects a bad header before asking for more input, so a wrong type is reported even when the
// directory is cut short. Payloads are not looked at: the choice rests on the declared sides
// alone.
Result<Directory> read_directory(std::span<const std::uint8_t> input, const HeaderTexts& texts,
                                 const error::WorkToken* token) {
    if (input.size() < 6) return fail_at(CodecError::need_more("truncated ICO header", 6), "ico_header", 0);
    ByteCursor header(input);
    const std::uint16_t reserved = TW_TRY(header.u16le("truncated ICO header"));
    const std::uint16_t type = TW_TRY(header.u16le("truncated ICO header"));
    const std::uint16_t count = TW_TRY(header.u16le("truncated ICO header"));
    if (reserved != 0) return fail_at(CodecError::malformed(texts.reserved), "ico_header", 0);
    if (type != 1 && type != 2) return fail_at(CodecError::malformed(texts.container), "ico_header", 2);
    if (count == 0 || count > 255) return fail_at(CodecError::malformed(texts.count), "ico_header", 4);
    // NeedMore carries the total length wanted from the start of the input: 3 entries need 6 + 48
    // = 54 bytes.
    const std::size_t dir_end = 6 + 16 * std::size_t{count};
    if (input.size() < dir_end)
        return fail_at(CodecError::need_more("truncated ICO directory", dir_end), "ico_directory", 6);
    Directory d;
    d.cursor = type == 2;
    d.count = count;
    // The smallest possible area is 1, so the first entry always beats this start value and
    // `chosen` is valid on return.
    std::uint32_t best = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        TW_TRY_VOID(error::check_cancelled(token));
        const DirectoryEntry entry = TW_TRY(read_entry(input, 6 + 16 * std::size_t{i}));
        const std::uint32_t w = entry.width == 0 ? 256 : entry.width;
        const std::uint32_t h = entry.height == 0 ? 256 : entry.height;
        // The strict comparison keeps the earlier of two equal entries. A 16 by 16 entry scores
        // 256; a following 0 by 0 entry scores 65536 and replaces it.
        if (w * h > best) {
            best = w * h;
            d.chosen = i;
        }
    }
    return d;
}

// The returned span is a view into the input, which must outlive it. Errors point at the field
// concerned: for index 1 the entry starts at 22, so its size field is at 30 and its offset field
// at 34.
Result<EntryPayload> entry_payload(std::span<const std::uint8_t> input, std::uint16_t index) {
    const std::size_t e = 6 + 16 * std::size_t{index};
    if (input.size() < e + 16)
        return fail_at(CodecError::need_more("truncated ICO directory", e + 16), "ico_directory", 6);
    const DirectoryEntry entry = TW_TRY(read_entry(input, e));
    const std::uint32_t size = entry.size;
    const std::uint32_t offset = entry.offset;
    if (size == 0) return fail_at(CodecError::malformed("ICO directory entry has an empty size"), "ico_entry", e + 8);
    if (offset == 0)
        return fail_at(CodecError::malformed("ICO directory entry has an empty offset"), "ico_entry", e + 12);
    // The end is summed in 64 bits; in 32 bits an offset of 0xFFFFFFF0 plus a size of 0x20 would
    // wrap to 0x10 and appear to lie in front of the start.
    auto bytes = error::need_slice(input, offset, std::uint64_t{offset} + size, "ICO entry payload is out of bounds");
    if (!bytes) return fail_at(std::move(bytes).error(), "ico_entry", offset);
    return EntryPayload{*bytes, offset, entry.field4, entry.field6};
}

// Asks for eight bytes but compares four. The length test comes first so that the indexing stays
// in range.
bool is_png(std::span<const std::uint8_t> payload) noexcept {
    return payload.size() > 7 && payload[0] == 0x89 && payload[1] == 0x50 && payload[2] == 0x4E && payload[3] == 0x47;
}

// Adds the 14-byte file header, the info header and the palette. A 40-byte header at 8 bits with a
// colour count of 0 gives 14 + 40 + 4 * 256 = 1078.
Result<std::uint32_t> cursor_pixel_offset(std::span<const std::uint8_t> payload) {
    const DibFields f = TW_TRY(read_dib_fields(payload));
    const std::uint32_t h = f.header_size;
    const std::uint16_t bits = f.bit_count;
    const std::uint32_t used = f.colors_used;
    const std::uint64_t entries = bits <= 8 ? (used != 0 ? used : std::uint64_t{1} << bits) : 0;
    const std::uint64_t offset = 14 + std::uint64_t{h} + 4 * entries;  // < 2^35: no wrap
    // The BMP field is 32 bits wide, and a large declared colour count can pass it, so the sum is
    // tested before the cast.
    if (offset > 0xFFFF'FFFFu) return std::unexpected(CodecError::unsupported("unsupported CUR BMP palette size"));
    return static_cast<std::uint32_t>(offset);
}

Result<std::vector<std::uint8_t>> cursor_bmp_file(std::span<const std::uint8_t> payload, std::uint32_t pixel_offset) {
    // Parsing first also proves the payload has 40 bytes, which the height patch at the end relies
    // on. The signed type preserves a negative, top-down height.
    const auto height = static_cast<std::int32_t>(TW_TRY(read_dib_fields(payload)).height_field);
    std::vector<std::uint8_t> file;
    file.reserve(payload.size() + 14);
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    file.push_back('B');
    file.push_back('M');
    put32(static_cast<std::uint32_t>(payload.size() + 14));  // informational; wraps like the field does
    put32(0);
    put32(pixel_offset);
    // The payload goes in whole, so any mask rows remain as trailing bytes; the smaller height is
    // what excludes them.
    file.insert(file.end(), payload.begin(), payload.end());
    const auto half = static_cast<std::uint32_t>(height / 2);  // toward zero; keeps top-down bitmaps top-down
    // The height is at byte 8 of the info header, behind the 14-byte file header, so bytes 22 to
    // 25 are replaced. A stored 64 becomes 32, and -64 becomes -32.
    for (int i = 0; i < 4; ++i) file[14 + 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(half >> (8 * i));
    return file;
}

bool indices_in_palette(std::span<const std::uint8_t> rows, std::uint64_t stride, std::uint32_t width,
                        std::uint32_t row_count, unsigned bits, std::uint64_t entries) noexcept {
    // A palette that covers the depth's whole range cannot be missed, so the scan is spared: 16
    // entries at 4 bits, or 2 at 1 bit.
    if (entries >= (std::uint64_t{1} << bits)) return true;
    for (std::uint32_t y = 0; y < row_count; ++y) {
        const auto row = rows.subspan(static_cast<std::size_t>(stride * y));
        // Stops at the width, so padding bits at a row's end may hold anything.
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned v = bits == 1 ? (row[x / 8] >> (7 - x % 8)) & 1 : (x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 15);
            // With 10 entries, the byte 0x9A passes on its first pixel (9) and fails on its second
            // (10).
            if (v >= entries) return false;
        }
    }
    return true;
}

}  // namespace tarnwick::codecs::ico::detail
