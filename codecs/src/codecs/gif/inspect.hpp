#pragma once
// GIF header inspection: walks the block stream without decoding LZW data.

#include <cstdint>
#include <span>

#include "byte_cursor.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::gif::inspect {

// The GIF reads over the shared cursor, with the GIF texts for short input.
class Input {
public:
    explicit Input(std::span<const std::uint8_t> data, std::size_t position = 0) : cur_(data, position) {}
    [[nodiscard]] Result<std::uint16_t> u16() { return cur_.u16le("truncated GIF field"); }
    [[nodiscard]] Result<std::uint8_t> u8() { return cur_.u8("truncated GIF byte field"); }
    [[nodiscard]] Status skip(std::uint64_t n) { return cur_.skip(n, "truncated GIF field"); }
    [[nodiscard]] Result<std::span<const std::uint8_t>> bytes(std::uint64_t n) { return cur_.bytes(n, "truncated GIF field"); }
    [[nodiscard]] Status skip_sub_blocks();
    [[nodiscard]] std::size_t position() const { return cur_.position(); }
    [[nodiscard]] bool at_end() const { return cur_.at_end(); }

private:
    ByteCursor cur_;
};

// A colour table of 3 x 2^((packed & 7) + 1) bytes.
[[nodiscard]] Result<types::Bytes> read_color_table(Input& in, std::uint8_t packed);
// Every entry opaque except the transparent index, which must be below the entry count.
[[nodiscard]] types::ImagePalette palette_with_alpha(types::Bytes rgb, bool transparent, std::uint8_t index);

[[nodiscard]] Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input);

}  // namespace tarnwick::codecs::gif::inspect
