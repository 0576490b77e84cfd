#pragma once
// Resize inputs as received from callers, before validation.

#include <cstdint>
#include <string>
#include <variant>

namespace zarvel::ops::resize {

// A resampling filter: absent, a filter number, or a filter name.
using ResampleInput = std::variant<std::monostate, std::int64_t, std::string>;

}  // namespace zarvel::ops::resize
