#pragma once
// ICO and CUR decoder: the entry with the largest declared area, decoded as PNG, as a cursor
// bitmap through the BMP decoder, or as an icon bitmap with its transparency mask.

#include <cstdint>
#include <span>

#include "codecs.hpp"
#include "codecs/error.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::ico::decode {

// Header, directory and the chosen entry; a cursor's image carries the entry's hotspot. Runs one
// checkpoint of its own first. No consumed count, no diagnostics.
[[nodiscard]] Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token);

// One directory entry of the whole input; `cursor` for container type 2.
[[nodiscard]] Result<types::DecodedImage> decode_entry(std::span<const std::uint8_t> input, std::uint16_t entry_index,
                                                       bool cursor, const error::WorkToken* token);

// The labels of the three payload paths: terminal errors wrapped at the payload offset.
[[nodiscard]] error::CodecError dib_error(error::CodecError e, std::uint64_t payload_offset);
[[nodiscard]] error::CodecError cursor_error(error::CodecError e, std::uint64_t payload_offset);
[[nodiscard]] error::CodecError png_error(error::CodecError e, std::uint64_t payload_offset);

// The icon bitmap reader: colour bitmap and AND mask to Rgba8.
[[nodiscard]] Result<types::DecodedImage> decode_icon_bitmap(std::span<const std::uint8_t> payload,
                                                             const error::WorkToken* token);

}  // namespace tarnwick::codecs::ico::decode
