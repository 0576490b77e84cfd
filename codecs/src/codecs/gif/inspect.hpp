#pragma once
// GIF header inspection: walks the block stream without decoding LZW data. The reads and the
// header, descriptor and graphic-control parsers here are shared with the decoder, so the two
// never disagree about what a valid block is.

#include <cstdint>
#include <optional>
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
    // The data bytes of sub-blocks up to the zero length byte, length bytes left out.
    [[nodiscard]] Result<types::Bytes> read_sub_blocks();
    [[nodiscard]] std::size_t position() const { return cur_.position(); }
    [[nodiscard]] bool at_end() const { return cur_.at_end(); }

private:
    ByteCursor cur_;
};

// A colour table of 3 x 2^((packed & 7) + 1) bytes.
[[nodiscard]] Result<types::Bytes> read_color_table(Input& in, std::uint8_t packed);
// Every entry opaque except the transparent index, which must be below the entry count.
[[nodiscard]] types::ImagePalette palette_with_alpha(types::Bytes rgb, bool transparent, std::uint8_t index);

struct GraphicControl {
    bool transparent = false;
    std::uint8_t transparent_index = 0;
    std::uint16_t delay = 0;
    std::uint8_t disposal = 0;
    bool surplus = false;        // the terminator byte was not zero: more sub-blocks were skipped
    bool size_mismatch = false;  // the block-size byte was not 4
};
// Called just after the 0xF9 label; the fields are read at fixed places whatever the block size says.
[[nodiscard]] Result<GraphicControl> read_graphic_control(Input& in);

struct ImageDescriptor {
    std::uint16_t left = 0, top = 0, width = 0, height = 0;
    std::uint8_t packed = 0;
    std::optional<types::Bytes> local_table;
};
// Called just after the 0x2C separator: position and size only, so a decoder can refuse the
// size before reading on.
[[nodiscard]] Result<ImageDescriptor> read_placement(Input& in);
// The packed byte and the local colour table that follow the placement.
[[nodiscard]] Status read_descriptor_tail(Input& in, ImageDescriptor& d);

[[nodiscard]] Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input);

}  // namespace tarnwick::codecs::gif::inspect
