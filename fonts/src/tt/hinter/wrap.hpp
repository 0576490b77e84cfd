/*
 * Computes through unsigned values, where overflow wraps instead of being undefined, so extreme
 * operands still give a defined result.
 */
#pragma once
// Two's-complement arithmetic of the interpreter's 32-bit values, without signed overflow.

#include <cstdint>

namespace glyphmill::tt::hinter::wrapping {

constexpr std::int32_t wrap(std::uint32_t v) noexcept { return static_cast<std::int32_t>(v); }
constexpr std::uint32_t u(std::int32_t v) noexcept { return static_cast<std::uint32_t>(v); }
constexpr std::int32_t add(std::int32_t a, std::int32_t b) noexcept { return wrap(u(a) + u(b)); }
constexpr std::int32_t sub(std::int32_t a, std::int32_t b) noexcept { return wrap(u(a) - u(b)); }
constexpr std::int32_t neg(std::int32_t v) noexcept { return wrap(0U - u(v)); }
// The lowest 32-bit value has no positive counterpart and comes back negative.
constexpr std::int32_t abs32(std::int32_t v) noexcept { return v < 0 ? neg(v) : v; }
// Unsigned, so even the lowest 64-bit value has its magnitude.
constexpr std::uint64_t mag(std::int64_t v) noexcept {
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

}  // namespace glyphmill::tt::hinter::wrapping
