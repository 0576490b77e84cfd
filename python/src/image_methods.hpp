#pragma once
// The methods and getters of the Python class `Image`.

#include <vector>

#include "binding/binding.hpp"

namespace zarvel::_core {

[[nodiscard]] PyMethodDef* image_method_defs();
[[nodiscard]] std::vector<binding::GetterDef> image_getters();

}  // namespace zarvel::_core
