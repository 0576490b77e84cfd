#pragma once
// JPEG header check and inspection: the marker walk up to the first scan, on the marker search
// of the JPEG parser (decode/parser.hpp) with the header check's own messages.

#include <cstdint>
#include <optional>
#include <span>

#include "tarnwick_result.hpp"
#include "types.hpp"

namespace tarnwick::codecs::jpeg::inspect {

struct FrameHeader {
    std::size_t position = 0;  // of the payload, after the length field
    std::size_t length = 0;
};

// The first SOF0/SOF2 payload before the first scan, none when a scan starts first.
[[nodiscard]] Result<std::optional<FrameHeader>> verify_header(std::span<const std::uint8_t> input);
[[nodiscard]] Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input);

}  // namespace tarnwick::codecs::jpeg::inspect
