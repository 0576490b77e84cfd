#pragma once
// The font utility functions the wrapper package calls around its font objects:
// bounding boxes, the layout engine, and transposed (rotated or flipped) fonts.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* module_imagefont_normalize_bbox(PyObject* self, const binding::Args& args);
PyObject* module_imagefont_normalize_layout_engine(PyObject* self, const binding::Args& args);
PyObject* module_transposed_font_orientation(PyObject* self, const binding::Args& args);
PyObject* module_transposed_font_bbox(PyObject* self, const binding::Args& args);
PyObject* module_validate_transposed_font_length(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
