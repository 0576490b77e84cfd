#pragma once
// The Python drawing classes `ImageDraw` and `Outline`.

#include "binding/python.hpp"

namespace zarvel::_core {

[[nodiscard]] PyObject* image_draw_class() noexcept;
[[nodiscard]] PyObject* outline_class() noexcept;

}  // namespace zarvel::_core
