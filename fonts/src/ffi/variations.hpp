#pragma once
// Variation calls of the handle interface: design coordinates, named instances and the
// Multiple Master axes of Type 1 faces. Every call returns a FreeType code (0 success).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "handles.hpp"

namespace glyphmill::ffi::handles {

struct FT_Var_Axis {
    const std::string* name = nullptr;  // the face record's axis name
    std::int64_t minimum = 0;           // 16.16
    std::int64_t def = 0;
    std::int64_t maximum = 0;
    std::uint64_t tag = 0;  // all ones for an unknown name
    std::uint32_t strid = 0xFFFFFFFF;
};
struct FT_MM_Var {
    std::uint32_t num_axis = 0;
    std::uint32_t num_designs = 0;
    std::uint32_t num_namedstyles = 0;
    FT_Var_Axis* axis = nullptr;
    const void* namedstyle = nullptr;
};

// `coordinates` are 16.16; the first `count` must fit in 32 bits.
[[nodiscard]] std::int32_t FT_Set_Var_Design_Coordinates(FT_Face& face, std::uint32_t count,
                                                         std::optional<std::span<const std::int64_t>> coordinates);
[[nodiscard]] std::int32_t FT_Set_Named_Instance(FT_Face& face, std::uint32_t instance);
[[nodiscard]] std::int32_t FT_Get_MM_Var(const FT_FaceRec& face, FT_MM_Var& header, FT_Var_Axis* axes,
                                         std::size_t capacity);

}  // namespace glyphmill::ffi::handles
