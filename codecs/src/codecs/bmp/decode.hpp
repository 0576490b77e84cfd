#pragma once
// BMP decoder: core and info headers, uncompressed and bit-field pixels of every depth, and
// RLE8/RLE4. Gray palettes decode to gray images, other palettes stay indexed.

#include <cstdint>
#include <span>
#include <vector>

#include "codecs.hpp"
#include "codecs/bmp/bmp.hpp"
#include "codecs/error.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::bmp::decode {

enum class BmpBitDepth : std::uint8_t { Bits1 = 1, Bits4 = 4, Bits8 = 8, Bits16 = 16, Bits24 = 24, Bits32 = 32 };
[[nodiscard]] Result<BmpBitDepth> bmp_bit_depth_from_raw(std::uint16_t bits);

enum class RleKind : std::uint8_t { Rle8, Rle4 };

// Little-endian field reads at a position that advance it; short input is NeedMore in "bmp_field".
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data, std::uint64_t position = 0) noexcept
        : data_(data), pos_(position) {}
    [[nodiscard]] std::uint64_t position() const noexcept { return pos_; }
    void seek(std::uint64_t position) noexcept { pos_ = position; }
    [[nodiscard]] std::span<const std::uint8_t> data() const noexcept { return data_; }
    [[nodiscard]] Result<std::uint16_t> read_u16_le();
    [[nodiscard]] Result<std::uint32_t> read_u32_le();
    [[nodiscard]] Result<std::int32_t> read_i32_le();

private:
    [[nodiscard]] Result<std::uint32_t> read(unsigned n, const char* message);
    std::span<const std::uint8_t> data_;
    std::uint64_t pos_;
};

// Exactly `count` entries of 3 or 4 bytes (blue, green, red[, unused]).
[[nodiscard]] Result<std::vector<Rgb>> read_palette(Reader& reader, std::uint64_t count, unsigned entry_size);

// The `byte_count` bytes at the reader's position, with a checkpoint per 1 KiB.
[[nodiscard]] Result<std::span<const std::uint8_t>> read_raw_pixels(std::span<const std::uint8_t> input,
                                                                    std::uint64_t position, std::uint64_t byte_count,
                                                                    const error::WorkToken* token);

// width x height palette indices, bottom-up rows. `pixel_offset` places `data` in the file (for
// the minimum of a short read and for the even alignment after literal runs).
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_rle(std::span<const std::uint8_t> data, std::uint32_t width,
                                                           std::uint32_t height, RleKind kind,
                                                           std::uint64_t pixel_offset, const error::WorkToken* token);

// Bottom-up rows become top-down unless they already are.
void orient_index_rows(std::span<std::uint8_t> rows, std::uint32_t width, bool top_down);

// The channel under `mask` scaled to eight bits.
[[nodiscard]] std::uint8_t extract_channel(std::uint32_t value, std::uint32_t mask) noexcept;

[[nodiscard]] Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token);

}  // namespace tarnwick::codecs::bmp::decode
