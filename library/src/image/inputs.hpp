#pragma once
// The inputs of opening a file, as received before the model validates them.

#include <string>
#include <variant>
#include <vector>

namespace zarvel::image {

// The `mode` of an open call: absent, a text, or the str() of another object.
struct OpenModeNotText {
    std::string text;
};
using OpenModeInput = std::variant<std::monostate, std::string, OpenModeNotText>;

// The `formats` of an open call: absent, a list of names, or the type name of
// an argument that is not a list or tuple of texts.
struct OpenFormatsForeignType {
    std::string type_name;
};
using OpenFormatsInput = std::variant<std::monostate, std::vector<std::string>, OpenFormatsForeignType>;

}  // namespace zarvel::image
