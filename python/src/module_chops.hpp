/*
 * Gives these module functions one common shape, so a single function pointer type can hold any of
 * them: a Python object as `self`, the arguments as a const reference to `binding::Args`, and a
 * `PyObject*` as the result. It holds declarations alone, with no types, state or inline code, and
 * takes both `PyObject` and `Args` from binding.hpp.
 */
#pragma once
// The channel-operation functions of the module (chops_add to chops_offset), image_blend and
// palette_getcolor_append.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* module_chops_add(PyObject* self, const binding::Args& args);
PyObject* module_chops_subtract(PyObject* self, const binding::Args& args);
PyObject* module_chops_multiply(PyObject* self, const binding::Args& args);
PyObject* module_chops_screen(PyObject* self, const binding::Args& args);
PyObject* module_chops_darker(PyObject* self, const binding::Args& args);
PyObject* module_chops_lighter(PyObject* self, const binding::Args& args);
PyObject* module_chops_difference(PyObject* self, const binding::Args& args);
PyObject* module_chops_duplicate(PyObject* self, const binding::Args& args);
PyObject* module_chops_invert(PyObject* self, const binding::Args& args);
PyObject* module_chops_add_modulo(PyObject* self, const binding::Args& args);
PyObject* module_chops_subtract_modulo(PyObject* self, const binding::Args& args);
PyObject* module_chops_constant(PyObject* self, const binding::Args& args);
PyObject* module_chops_hard_light(PyObject* self, const binding::Args& args);
PyObject* module_chops_soft_light(PyObject* self, const binding::Args& args);
PyObject* module_chops_overlay(PyObject* self, const binding::Args& args);
PyObject* module_chops_logical_and(PyObject* self, const binding::Args& args);
PyObject* module_chops_logical_or(PyObject* self, const binding::Args& args);
PyObject* module_chops_logical_xor(PyObject* self, const binding::Args& args);
PyObject* module_chops_offset(PyObject* self, const binding::Args& args);
PyObject* module_image_blend(PyObject* self, const binding::Args& args);
// Not to be confused with `color::palette_getcolor_append`, the library function that
// `module_palette_getcolor_validate` in module_colour.cpp calls directly with separate channel
// values.
PyObject* module_palette_getcolor_append(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
