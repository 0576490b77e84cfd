#pragma once
// Image.point: a byte table, a callable, or a float table for "F" results.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* image_point(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
