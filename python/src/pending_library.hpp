#pragma once
// Library calls the Python layer makes whose library side is not built yet.
// Each stands in for exactly one library function and fails with
// NotImplementedError naming it; replace the body by the call once it exists.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image.hpp"
#include "image_inputs.hpp"
#include "result.hpp"

namespace zarvel::_core::pending_library {


}  // namespace zarvel::_core::pending_library
