#pragma once
// The generated images of the module: gradients and the Mandelbrot set.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* module_image_linear_gradient(PyObject* self, const binding::Args& args);
PyObject* module_image_radial_gradient(PyObject* self, const binding::Args& args);
PyObject* module_image_effect_mandelbrot(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
