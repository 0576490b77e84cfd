#pragma once
// The filter methods of `Image` and the module function that checks kernel
// coefficients: argument conversion, then the operations layer's filter entries.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* image_filter(PyObject* self, const binding::Args& args);
PyObject* image_filter_name(PyObject* self, const binding::Args& args);
PyObject* image_validate_filter(PyObject* self, const binding::Args& args);
PyObject* image_kernel_filter(PyObject* self, const binding::Args& args);
PyObject* image_gaussian_blur(PyObject* self, const binding::Args& args);
PyObject* image_box_blur(PyObject* self, const binding::Args& args);
PyObject* image_min_filter(PyObject* self, const binding::Args& args);
PyObject* image_max_filter(PyObject* self, const binding::Args& args);
PyObject* image_median_filter(PyObject* self, const binding::Args& args);
PyObject* image_rank_filter(PyObject* self, const binding::Args& args);
PyObject* image_effect_spread(PyObject* self, const binding::Args& args);
PyObject* image_mode_filter(PyObject* self, const binding::Args& args);
PyObject* image_unsharp_mask(PyObject* self, const binding::Args& args);

// The module function `kernel_validate_coefficients(kernel, size)`.
PyObject* kernel_validate_coefficients(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
