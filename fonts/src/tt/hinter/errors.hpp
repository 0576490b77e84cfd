#pragma once
// The interpreter's errors, and the walk over one instruction with its inline data.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "../../glyphmill_result.hpp"

namespace glyphmill::tt::hinter::errors {

inline std::unexpected<FontError> of(FontErrorKind kind) { return std::unexpected(FontError(kind)); }
inline std::unexpected<FontError> too_few_arguments() { return of(FontErrorKind::TooFewArguments); }
inline std::unexpected<FontError> code_overflow() { return of(FontErrorKind::CodeOverflow); }
inline std::unexpected<FontError> invalid_reference() { return of(FontErrorKind::InvalidReference); }
inline std::unexpected<FontError> bad_argument() { return of(FontErrorKind::BadArgument); }
inline std::unexpected<FontError> too_long() { return of(FontErrorKind::ExecutionTooLong); }
inline std::unexpected<FontError> outline(const char* message) {
    return std::unexpected(FontError::invalid_outline(message));
}

// The offset after the instruction at `pos` and its inline data; past the end is an error.
[[nodiscard]] inline Result<std::uint64_t> skip_instruction(const std::vector<std::uint8_t>& code, std::uint64_t pos) {
    const std::uint8_t op = code[pos];
    std::uint64_t next = pos + 1;
    if (op == 0x40 || op == 0x41) {
        if (next >= code.size()) return code_overflow();
        next += 1 + std::uint64_t{code[next]} * (op == 0x40 ? 1 : 2);
    } else if (op >= 0xB0 && op <= 0xB7) {
        next += op - 0xB0 + 1;
    } else if (op >= 0xB8 && op <= 0xBF) {
        next += 2 * (op - 0xB8 + 1);
    } else {
        return next;
    }
    if (next > code.size()) return code_overflow();
    return next;
}

}  // namespace glyphmill::tt::hinter::errors
