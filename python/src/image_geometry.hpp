#pragma once
// Geometry callables: the Image methods resize, reduce, transpose, transform,
// crop, rotate and thumbnail, and the module functions transpose_from_int,
// ops_fit, ops_contain, ops_cover, ops_crop_border and ops_mirror.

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

}  // namespace zarvel::_core
