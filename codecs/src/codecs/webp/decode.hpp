#pragma once
// The WebP branch of the decode dispatcher and the one mapping of the WebP decoder's errors
// into the codec library's.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "codecs.hpp"
#include "codecs/error.hpp"
#include "codecs/webp/native/decoding_error.hpp"
#include "tarnwick_result.hpp"

namespace tarnwick::codecs::webp::decode {

struct ErrorContext {
    std::uint64_t offset = 0;
    std::string_view label;  // static text
};

// IoError is NeedMore (minimum input length + 1); every other failure is Malformed
// "WebP decoder failure: <variant>"; with a context, wrapped in At.
[[nodiscard]] error::CodecError decode_error(native::decoder::DecodingError e, std::uint64_t input_length,
                                             std::optional<ErrorContext> context);

// Runs its own checkpoint after the container is read; the dispatcher's branch checkpoint is
// not included.
[[nodiscard]] Result<DecodeOutcome> decode(std::span<const std::uint8_t> input, const error::WorkToken* token);

// The container check behind verify().
[[nodiscard]] Status verify(std::span<const std::uint8_t> input);

// The RIFF size field + 8 (at most the input length), or the input length below 8 bytes.
[[nodiscard]] std::uint64_t consumed_length(std::span<const std::uint8_t> input) noexcept;

}  // namespace tarnwick::codecs::webp::decode
