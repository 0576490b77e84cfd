#pragma once
// Conversion, quantisation and palette methods of Image (convert, quantize,
// putpalette, getpalette_with_input, indexed_color_table, remap_palette,
// color_transparency, converted_compatibility_info) and the tone functions
// ops_colorize, ops_grayscale, ops_posterize, ops_solarize and ops_autocontrast.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* image_convert(PyObject* self, const binding::Args& args);
PyObject* image_quantize(PyObject* self, const binding::Args& args);
PyObject* image_putpalette(PyObject* self, const binding::Args& args);
PyObject* image_remap_palette(PyObject* self, const binding::Args& args);
PyObject* image_color_transparency(PyObject* self, const binding::Args& args);
PyObject* image_getpalette_with_input(PyObject* self, const binding::Args& args);
PyObject* image_indexed_color_table(PyObject* self, const binding::Args& args);
PyObject* image_converted_compatibility_info(PyObject* self, const binding::Args& args);

PyObject* module_ops_colorize(PyObject* self, const binding::Args& args);
PyObject* module_ops_grayscale(PyObject* self, const binding::Args& args);
PyObject* module_ops_posterize(PyObject* self, const binding::Args& args);
PyObject* module_ops_solarize(PyObject* self, const binding::Args& args);
PyObject* module_ops_autocontrast(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
