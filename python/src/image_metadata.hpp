#pragma once
// Image metadata and transparency methods: compatibility_info, getexif,
// palette_mode, has_transparency_data, apply_transparency.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* image_compatibility_info(PyObject* self, const binding::Args& args);
PyObject* image_getexif(PyObject* self, const binding::Args& args);
PyObject* image_palette_mode(PyObject* self, const binding::Args& args);
PyObject* image_has_transparency_data(PyObject* self, const binding::Args& args);
PyObject* image_apply_transparency(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
