#pragma once
// Transpose inputs as received from callers, before validation.

#include <cstdint>
#include <string>
#include <variant>

namespace zarvel::ops::transpose {

struct TransposeName {
    std::string name;
};
struct TransposeForeignType {
    std::string type_name;
};

// A transpose method: a number, a name, or the type name of anything else.
using TransposeInput = std::variant<std::int64_t, TransposeName, TransposeForeignType>;

}  // namespace zarvel::ops::transpose
