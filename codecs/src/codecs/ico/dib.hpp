#pragma once
// What ICO decoding and ICO inspection share: the header and directory walk, the bitmap
// geometry of an icon entry and the BMP file a cursor bitmap is wrapped in.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick_result.hpp"

namespace tarnwick::codecs::ico::detail {

inline constexpr std::uint32_t MAX_SIDE = 16384;
inline constexpr std::uint32_t MAX_HEIGHT_FIELD = 32769;  // colour rows plus mask rows

// Error texts of the header walk, which decoding and inspection word differently.
struct HeaderTexts {
    const char* reserved;
    const char* container;
    const char* count;
};

struct Directory {
    bool cursor = false;
    std::uint16_t count = 0;
    std::uint16_t chosen = 0;  // the entry with the largest area, the first of equals
};

// Header, directory length and the choice of entry; a checkpoint per entry with a token.
[[nodiscard]] Result<Directory> read_directory(std::span<const std::uint8_t> input, const HeaderTexts& texts,
                                               const error::WorkToken* token);

struct EntryPayload {
    std::span<const std::uint8_t> bytes;
    std::uint32_t offset = 0;
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
};

// The size and offset checks of a directory entry and its payload slice.
[[nodiscard]] Result<EntryPayload> entry_payload(std::span<const std::uint8_t> input, std::uint16_t index);

[[nodiscard]] bool is_png(std::span<const std::uint8_t> payload) noexcept;

// The fields of a 40-byte bitmap info header that icon and cursor bitmaps use. NeedMore when
// fewer than 40 bytes are present (callers check first, with their own texts).
struct DibFields {
    std::uint32_t header_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height_field = 0;  // colour rows plus mask rows
    std::uint16_t bit_count = 0;
    std::uint32_t colors_used = 0;
};
[[nodiscard]] Result<DibFields> read_dib_fields(std::span<const std::uint8_t> payload);

// Pixel-data offset of a cursor bitmap (header size h at least 40, payload at least h bytes).
[[nodiscard]] Result<std::uint32_t> cursor_pixel_offset(std::span<const std::uint8_t> payload);

// "BM" file header, then the payload with its height field halved (the mask rows dropped).
[[nodiscard]] Result<std::vector<std::uint8_t>> cursor_bmp_file(std::span<const std::uint8_t> payload,
                                                                std::uint32_t pixel_offset);

// Every index of the stored 1- or 4-bit rows is below `entries`.
[[nodiscard]] bool indices_in_palette(std::span<const std::uint8_t> rows, std::uint64_t stride, std::uint32_t width,
                                      std::uint32_t row_count, unsigned bits, std::uint64_t entries) noexcept;

}  // namespace tarnwick::codecs::ico::detail
