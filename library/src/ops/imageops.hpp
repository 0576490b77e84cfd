#pragma once
// Colour inputs of the imageops family as received from callers, before they
// are resolved for an image's mode.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zarvel::ops::imageops {

struct ImageopsColorUnconvertible {};

// Absent, a colour text, an integer, a list of integers, or something else.
using ImageopsColorInput =
    std::variant<std::monostate, std::string, std::int64_t, std::vector<std::int64_t>, ImageopsColorUnconvertible>;

}  // namespace zarvel::ops::imageops
