#pragma once
// Compositing and enhancement from Python: Image.paste, Image.alpha_composite, the
// enhancers and their degenerate images, and the module functions image_merge,
// image_composite and image_alpha_composite.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* image_paste(PyObject* self, const binding::Args& args);
PyObject* image_alpha_composite(PyObject* self, const binding::Args& args);
PyObject* image_enhance_brightness(PyObject* self, const binding::Args& args);
PyObject* image_enhance_contrast(PyObject* self, const binding::Args& args);
PyObject* image_enhance_color(PyObject* self, const binding::Args& args);
PyObject* image_enhance_sharpness(PyObject* self, const binding::Args& args);
PyObject* image_contrast_degenerate(PyObject* self, const binding::Args& args);
PyObject* image_color_degenerate(PyObject* self, const binding::Args& args);

PyObject* module_image_merge(PyObject* self, const binding::Args& args);
PyObject* module_image_composite(PyObject* self, const binding::Args& args);
PyObject* module_image_alpha_composite(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
