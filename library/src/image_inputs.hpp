#pragma once
// Values callers hand to the image model: pixel values for writes and the
// inputs of opening a file, as received before the model validates them.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zarvel::image {

enum class PutPixelKind : std::uint8_t { Int = 0, Float = 1, IntTuple = 2, FloatTuple = 3 };

// The value of one pixel write; alternative i is PutPixelKind i.
using PutPixelValue = std::variant<std::int64_t, double, std::vector<std::int64_t>, std::vector<double>>;

enum class PutDataKind : std::uint8_t { Float = 0, Int = 1, IntList = 2 };

// The value of one item of a bulk write; alternative i is PutDataKind i. List
// items are held 128 bits wide so that scaling them cannot overflow.
using PutDataValue = std::variant<double, std::int64_t, std::vector<__int128>>;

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
