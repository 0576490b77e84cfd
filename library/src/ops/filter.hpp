#pragma once
// Mode checks of the filter operations, shared by every filter entry point.

#include <string_view>

#include "result.hpp"

namespace zarvel::ops::filter {

// Whether a filter named `filter_name` ("Kernel", "GaussianBlur", "BoxBlur",
// "MinFilter", "MedianFilter", "MaxFilter", "RankFilter", "Mode", "UnsharpMask",
// or any name a Python filter object gives) accepts an image of `mode`.
// Failures are ValueError "image has wrong mode" or "cannot filter palette images".
[[nodiscard]] Status validate_filter_mode(std::string_view mode, std::string_view filter_name);

}  // namespace zarvel::ops::filter
