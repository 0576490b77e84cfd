#pragma once
// Rotation inputs as received from callers, before validation.

#include <string>
#include <variant>
#include <vector>

namespace zarvel::ops::rotate {

// The centre or translation argument of a rotation: absent, a list of numbers
// of any length, or an object that is neither (its type name and truth value).
struct RotatePointOther {
    std::string type_name;
    bool truth = false;
};

struct RotatePointInput {
    std::variant<std::monostate, std::vector<double>, RotatePointOther> value;
};

}  // namespace zarvel::ops::rotate
