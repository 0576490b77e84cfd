#include "codecs/ico/dib.hpp"

#include <algorithm>

#include "byte_cursor.hpp"

namespace tarnwick::codecs::ico::detail {

using error::CodecError;

namespace {
std::unexpected<CodecError> fail_at(CodecError e, std::string_view identity, std::uint64_t offset) {
    return std::unexpected(CodecError::at(std::move(e), identity, offset));
}
}  // namespace

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) noexcept {
    return ByteCursor::load_u32le(b.subspan(at).first<4>());
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

Result<Directory> read_directory(std::span<const std::uint8_t> input, const HeaderTexts& texts,
                                 const error::WorkToken* token) {
    if (input.size() < 6) return fail_at(CodecError::need_more("truncated ICO header", 6), "ico_header", 0);
    if (le16(input, 0) != 0) return fail_at(CodecError::malformed(texts.reserved), "ico_header", 0);
    const std::uint16_t type = le16(input, 2);
    if (type != 1 && type != 2) return fail_at(CodecError::malformed(texts.container), "ico_header", 2);
    const std::uint16_t count = le16(input, 4);
    if (count == 0 || count > 255) return fail_at(CodecError::malformed(texts.count), "ico_header", 4);
    const std::size_t dir_end = 6 + 16 * std::size_t{count};
    if (input.size() < dir_end)
        return fail_at(CodecError::need_more("truncated ICO directory", dir_end), "ico_directory", 6);
    Directory d;
    d.cursor = type == 2;
    d.count = count;
    std::uint32_t best = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        TW_TRY_VOID(error::check_cancelled(token));
        const std::size_t e = 6 + 16 * std::size_t{i};
        const std::uint32_t w = input[e] == 0 ? 256 : input[e];
        const std::uint32_t h = input[e + 1] == 0 ? 256 : input[e + 1];
        if (w * h > best) {
            best = w * h;
            d.chosen = i;
        }
    }
    return d;
}

Result<EntryPayload> entry_payload(std::span<const std::uint8_t> input, std::uint16_t index) {
    const std::size_t e = 6 + 16 * std::size_t{index};
    if (input.size() < e + 16)
        return fail_at(CodecError::need_more("truncated ICO directory", e + 16), "ico_directory", 6);
    const std::uint32_t size = le32(input, e + 8);
    const std::uint32_t offset = le32(input, e + 12);
    if (size == 0) return fail_at(CodecError::malformed("ICO directory entry has an empty size"), "ico_entry", e + 8);
    if (offset == 0)
        return fail_at(CodecError::malformed("ICO directory entry has an empty offset"), "ico_entry", e + 12);
    auto bytes = error::need_slice(input, offset, std::uint64_t{offset} + size, "ICO entry payload is out of bounds");
    if (!bytes) return fail_at(std::move(bytes).error(), "ico_entry", offset);
    return EntryPayload{*bytes, offset, le16(input, e + 4), le16(input, e + 6)};
}

bool is_png(std::span<const std::uint8_t> payload) noexcept {
    return payload.size() > 7 && payload[0] == 0x89 && payload[1] == 0x50 && payload[2] == 0x4E && payload[3] == 0x47;
}

Result<std::uint32_t> cursor_pixel_offset(std::span<const std::uint8_t> payload) {
    const std::uint32_t h = le32(payload, 0);
    const std::uint16_t bits = le16(payload, 14);
    const std::uint32_t used = le32(payload, 32);
    const std::uint64_t entries = bits <= 8 ? (used != 0 ? used : std::uint64_t{1} << bits) : 0;
    const std::uint64_t offset = 14 + std::uint64_t{h} + 4 * entries;  // < 2^35: no wrap
    if (offset > 0xFFFF'FFFFu) return std::unexpected(CodecError::unsupported("unsupported CUR BMP palette size"));
    return static_cast<std::uint32_t>(offset);
}

std::vector<std::uint8_t> cursor_bmp_file(std::span<const std::uint8_t> payload, std::uint32_t pixel_offset) {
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
    file.insert(file.end(), payload.begin(), payload.end());
    const auto height = static_cast<std::int32_t>(le32(payload, 8));
    const auto half = static_cast<std::uint32_t>(height / 2);  // toward zero; keeps top-down bitmaps top-down
    for (int i = 0; i < 4; ++i) file[14 + 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(half >> (8 * i));
    return file;
}

bool indices_in_palette(std::span<const std::uint8_t> rows, std::uint64_t stride, std::uint32_t width,
                        std::uint32_t row_count, unsigned bits, std::uint64_t entries) noexcept {
    if (entries >= (std::uint64_t{1} << bits)) return true;
    for (std::uint32_t y = 0; y < row_count; ++y) {
        const auto row = rows.subspan(static_cast<std::size_t>(stride * y));
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned v = bits == 1 ? (row[x / 8] >> (7 - x % 8)) & 1 : (x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 15);
            if (v >= entries) return false;
        }
    }
    return true;
}

}  // namespace tarnwick::codecs::ico::detail
