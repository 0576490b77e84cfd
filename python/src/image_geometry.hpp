#pragma once
// Geometry callables: the Image methods resize, reduce, transpose, transform,
// crop, rotate and thumbnail, and the module functions transpose_from_int,
// the ImageOps functions ops_fit, ops_contain, ops_cover, ops_pad, ops_scale, ops_expand,
// ops_crop_border, ops_mirror, ops_flip, ops_invert, ops_equalize and
// ops_validate_deform_resample.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* image_resize(PyObject* self, const binding::Args& args);
PyObject* image_reduce(PyObject* self, const binding::Args& args);
PyObject* image_transpose(PyObject* self, const binding::Args& args);
PyObject* image_transform(PyObject* self, const binding::Args& args);
PyObject* image_crop(PyObject* self, const binding::Args& args);
PyObject* image_rotate(PyObject* self, const binding::Args& args);
PyObject* image_thumbnail(PyObject* self, const binding::Args& args);

PyObject* module_transpose_from_int(PyObject* self, const binding::Args& args);
PyObject* module_ops_fit(PyObject* self, const binding::Args& args);
PyObject* module_ops_contain(PyObject* self, const binding::Args& args);
PyObject* module_ops_cover(PyObject* self, const binding::Args& args);
PyObject* module_ops_crop_border(PyObject* self, const binding::Args& args);
PyObject* module_ops_mirror(PyObject* self, const binding::Args& args);
PyObject* module_ops_scale(PyObject* self, const binding::Args& args);
PyObject* module_ops_pad(PyObject* self, const binding::Args& args);
PyObject* module_ops_expand(PyObject* self, const binding::Args& args);
PyObject* module_ops_flip(PyObject* self, const binding::Args& args);
PyObject* module_ops_invert(PyObject* self, const binding::Args& args);
PyObject* module_ops_equalize(PyObject* self, const binding::Args& args);
PyObject* module_ops_validate_deform_resample(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
