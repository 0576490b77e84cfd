#pragma once
// The 3D colour-table functions of the module and the `Image.color3dlut` filter:
// argument conversion, the lattice walks that call back into Python, and the
// operations layer's table checks.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* module_color3dlut_check_size(PyObject* self, const binding::Args& args);
PyObject* module_color3dlut_new(PyObject* self, const binding::Args& args);
PyObject* module_color3dlut_repr(PyObject* self, const binding::Args& args);
PyObject* module_color3dlut_generate(PyObject* self, const binding::Args& args);
PyObject* module_color3dlut_transform(PyObject* self, const binding::Args& args);
PyObject* image_color3dlut(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
