// The identity of a compute back end, shared by planning, execution, telemetry and the Python back-
// end functions.

#include "compute/backend.hpp"

#include <array>

namespace zarvel::compute {

namespace {
constexpr std::array<std::string_view, 3> DISPLAY{"Cpu", "Gpu", "Simd"};
constexpr std::array<std::string_view, 3> PYTHON{"cpu", "gpu", "simd"};
constexpr std::array<std::string_view, 3> LABEL{"CPU", "GPU", "SIMD"};
}  // namespace

std::string_view display_name(Backend b) noexcept { return DISPLAY[static_cast<std::size_t>(b)]; }
std::string_view python_name(Backend b) noexcept { return PYTHON[static_cast<std::size_t>(b)]; }
std::string_view planning_label(Backend b) noexcept { return LABEL[static_cast<std::size_t>(b)]; }

std::optional<Backend> parse_backend(std::string_view name) noexcept {
    // No character outside ASCII lowercases to one of the ASCII letters of the
    // three names, so an ASCII fold decides exactly as a full Unicode fold.
    if (name.size() > 4) return std::nullopt;
    char buf[4];
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view lower(buf, name.size());
    for (std::size_t i = 0; i < PYTHON.size(); ++i) {
        if (lower == PYTHON[i]) return static_cast<Backend>(i);
    }
    return std::nullopt;
}

std::optional<Backend> backend_from_byte(std::uint8_t b) noexcept {
    if (b >= BACKEND_NONE) return std::nullopt;
    return static_cast<Backend>(b);
}

}  // namespace zarvel::compute
