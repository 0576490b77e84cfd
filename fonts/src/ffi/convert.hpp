#pragma once
// Conversions at the handle interface: FreeType load flags into the engine's flag set, and
// engine errors into FreeType's public error numbers, with the messages that word them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "../glyphmill_error.hpp"

namespace glyphmill::ffi::convert {

struct FtErrorMessage {
    std::uint64_t code;
    std::string_view message;
};

// FreeType's 94 error messages, in ascending code order (code 0 has none).
[[nodiscard]] std::span<const FtErrorMessage> ft_error_messages() noexcept;
// The message of a code; none for 0 and for codes not in the table.
[[nodiscard]] std::optional<std::string_view> ft_error_message(std::int64_t code) noexcept;

// The FreeType code of an engine error.
[[nodiscard]] std::int32_t error_to_ft(error::FontError error);

// Engine load flags, or the FreeType code 19 for a render request with an unknown target.
[[nodiscard]] std::expected<std::uint32_t, std::int32_t> load_flags_to_core(std::uint32_t freetype_flags) noexcept;

}  // namespace glyphmill::ffi::convert
