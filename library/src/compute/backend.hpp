#pragma once
// The identity of a compute back end, shared by planning, execution, telemetry
// and the Python back-end functions. A byte holding an optional back end uses
// BACKEND_NONE for "none".

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarvel::compute {

enum class Backend : std::uint8_t { Cpu = 0, Gpu = 1, Simd = 2 };
inline constexpr std::uint8_t BACKEND_NONE = 3;

// "Cpu", "Gpu", "Simd": the diagnostic text ("Backend {} not available").
[[nodiscard]] std::string_view display_name(Backend b) noexcept;
// "cpu", "gpu", "simd".
[[nodiscard]] std::string_view python_name(Backend b) noexcept;
// "CPU", "GPU", "SIMD": used only in planning messages.
[[nodiscard]] std::string_view planning_label(Backend b) noexcept;

// Lowercases the whole text and compares it exactly with "cpu", "gpu" and "simd".
[[nodiscard]] std::optional<Backend> parse_backend(std::string_view name) noexcept;

// The back end held in an optional-back-end byte; absent for BACKEND_NONE and beyond.
[[nodiscard]] std::optional<Backend> backend_from_byte(std::uint8_t b) noexcept;

}  // namespace zarvel::compute
