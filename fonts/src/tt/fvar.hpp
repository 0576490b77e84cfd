#pragma once
// The 'fvar' table: the design axes and named instances of a variable font.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../glyphmill_result.hpp"

namespace glyphmill::tt::fvar {

struct FvarAxis {
    std::uint32_t tag = 0;  // 'wght' = 0x77676874
    std::int32_t minimum = 0;  // 16.16; no order between the three is checked
    std::int32_t default_ = 0;
    std::int32_t maximum = 0;
    std::uint16_t flags = 0;  // bit 0: hidden
    std::uint16_t name_id = 0;
    friend bool operator==(const FvarAxis&, const FvarAxis&) = default;
};

struct FvarInstance {
    std::vector<std::int32_t> coordinates;  // 16.16, one per axis
    std::optional<std::uint16_t> postscript_name_id;
    std::uint16_t subfamily_name_id = 0;
    friend bool operator==(const FvarInstance&, const FvarInstance&) = default;
};

struct FvarTable {
    std::vector<FvarAxis> axes;
    std::vector<FvarInstance> instances;
    std::uint16_t axis_count = 0;
    std::uint16_t instance_count = 0;
    friend bool operator==(const FvarTable&, const FvarTable&) = default;
};

[[nodiscard]] Result<FvarTable> parse_fvar(std::span<const std::uint8_t> bytes);

}  // namespace glyphmill::tt::fvar
