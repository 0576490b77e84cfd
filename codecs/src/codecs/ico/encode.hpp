#pragma once
// ICO encoder: one directory entry of the image's own size, holding a PNG file
// (the default) or a bitmap with a doubled height field and an AND mask.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "capabilities.hpp"
#include "codecs/error.hpp"
#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::ico::encode {

using capabilities::IcoEncodeOptions;

// The whole file, or the error.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_with_token(const types::DecodedImage& image,
                                                                  const IcoEncodeOptions& options,
                                                                  const error::WorkToken* token);

// The entry size: the image's, which sizes may only repeat.
[[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>> source_entry_size(
    std::uint32_t width, std::uint32_t height, std::span<const std::pair<std::uint16_t, std::uint16_t>> sizes);

// Header, the one entry and the payload.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_directory(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> payload,
                                                                 std::uint16_t bits_per_pixel,
                                                                 const error::WorkToken* token);

}  // namespace tarnwick::codecs::ico::encode
