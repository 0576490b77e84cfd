#pragma once
// Colour and palette functions of the module: getrgb, getcolor, palette_to_text,
// palette_save_to_file, palette_getcolor_validate.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* module_getrgb(PyObject* self, const binding::Args& args);
PyObject* module_getcolor(PyObject* self, const binding::Args& args);
PyObject* module_palette_to_text(PyObject* self, const binding::Args& args);
PyObject* module_palette_save_to_file(PyObject* self, const binding::Args& args);
PyObject* module_palette_getcolor_validate(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
