#pragma once
// Transpose: the method checks and the Transpose record.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "image/image.hpp"
#include "result.hpp"

namespace zarvel::ops::transpose {

struct TransposeName {
    std::string name;
};
struct TransposeForeignType {
    std::string type_name;
};

// A transpose method: a number, a name, or the type name of anything else.
using TransposeInput = std::variant<std::int64_t, TransposeName, TransposeForeignType>;

// Method names in record order: 0 FLIP_LEFT_RIGHT ... 6 TRANSVERSE.
inline constexpr std::array<std::string_view, 7> METHOD_NAMES{
    "FLIP_LEFT_RIGHT", "FLIP_TOP_BOTTOM", "ROTATE_90", "ROTATE_180", "ROTATE_270", "TRANSPOSE", "TRANSVERSE"};

// Appends Transpose for an exact method name, else the unknown-method ValueError.
[[nodiscard]] Result<image::Image> transpose(const image::Image& image, std::string_view method);

// The method name of an input: numbers 0 to 6 by record order, names unchanged.
[[nodiscard]] Result<std::string> normalize_transpose_input(const TransposeInput& input);

// Appends Transpose for a number 0 to 6 or an exact method name.
[[nodiscard]] Result<image::Image> transpose_with_input(const image::Image& image, const TransposeInput& input);

// The method name of a number: 1 to 6 by record order, every other value FLIP_LEFT_RIGHT.
[[nodiscard]] std::string_view transpose_name_from_int(std::int64_t value) noexcept;

}  // namespace zarvel::ops::transpose
