#include "ops/filter.hpp"

#include <algorithm>
#include <array>

namespace zarvel::ops::filter {

Status validate_filter_mode(std::string_view mode, std::string_view filter_name) {
    auto wrong = [] { return std::unexpected(error::value_error("image has wrong mode")); };
    if (filter_name == "UnsharpMask") {
        constexpr std::array<std::string_view, 8> OK{"L", "LA", "La", "RGB", "RGBA", "RGBX", "RGBa", "CMYK"};
        if (std::find(OK.begin(), OK.end(), mode) == OK.end()) return wrong();
        return {};
    }
    if (mode == "F") {
        constexpr std::array<std::string_view, 4> RANK{"MedianFilter", "RankFilter", "MaxFilter", "MinFilter"};
        if (std::find(RANK.begin(), RANK.end(), filter_name) == RANK.end()) return wrong();
        return {};
    }
    if (mode == "P") {
        if (filter_name != "Mode") return std::unexpected(error::value_error("cannot filter palette images"));
        return {};
    }
    if (filter_name == "GaussianBlur" && mode == "PA") return wrong();
    return {};
}

}  // namespace zarvel::ops::filter
