#pragma once
// WebP header inspection: the RIFF container, the simple lossy and lossless headers and the
// extended (VP8X) chunk walk with its animation frames.

#include <array>
#include <cstdint>
#include <span>

#include "tarnwick_result.hpp"
#include "types.hpp"
#include "decode_policy.hpp"

namespace tarnwick::codecs::webp::inspect {

struct Chunk {
    std::span<const std::uint8_t> payload;
    std::uint32_t size = 0;
    std::array<std::uint8_t, 4> fourcc{};
    std::uint64_t next = 0;  // after the payload and its pad byte
};

struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    types::ImageMode mode = types::ImageMode::Rgb8;
};

[[nodiscard]] Result<types::ImageInfo> inspect(std::span<const std::uint8_t> input);

// The chunk whose header is at `position`; errors are wrapped in "webp_chunk" there.
[[nodiscard]] Result<Chunk> read_chunk(std::span<const std::uint8_t> input, std::uint64_t position);
[[nodiscard]] Result<Frame> inspect_vp8(std::span<const std::uint8_t> payload);
[[nodiscard]] Result<Frame> inspect_vp8l(std::span<const std::uint8_t> payload);
[[nodiscard]] Result<types::ImageInfo> inspect_extended(std::span<const std::uint8_t> input,
                                                        std::span<const std::uint8_t> vp8x, std::uint64_t next);
[[nodiscard]] Result<types::ImageInfo> still_info(std::uint32_t width, std::uint32_t height, types::ImageMode mode);

[[nodiscard]] constexpr std::array<std::uint8_t, 4> fourcc(const char (&s)[5]) {
    return {static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]), static_cast<std::uint8_t>(s[2]),
            static_cast<std::uint8_t>(s[3])};
}

}  // namespace tarnwick::codecs::webp::inspect
