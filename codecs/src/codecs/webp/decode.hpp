#pragma once
// WebP decode driver: the WebP branch of the decode dispatcher. The bitstream decoders are not
// part of the library yet, so after the container checks it answers NotImplemented at the
// bitstream it would decode.

#include <cstdint>
#include <optional>
#include <span>

#include "codecs.hpp"
#include "codecs/error.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::decode {

// Runs its own checkpoint after the container checks; the dispatcher's branch checkpoint is
// not included.
[[nodiscard]] Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token);

// The RIFF size field + 8, or the input length when it is shorter than 8 bytes.
[[nodiscard]] std::uint64_t consumed_length(std::span<const std::uint8_t> input) noexcept;

// Where a bitstream failure is reported: the first ANMF chunk header of an animated file, else
// the VP8L payload, else the VP8 payload (absent when the walk finds none).
[[nodiscard]] std::optional<std::uint64_t> bitstream_location(std::span<const std::uint8_t> input);

}  // namespace tarnwick::codecs::webp::decode
