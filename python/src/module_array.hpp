#pragma once
// Module functions around images: fromarray, ops_exif_transpose, exif_compat_fields,
// imaging_core_to_bytes and align_row_to_32.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* module_fromarray(PyObject* self, const binding::Args& args);
PyObject* module_ops_exif_transpose(PyObject* self, const binding::Args& args);
PyObject* module_exif_compat_fields(PyObject* self, const binding::Args& args);
PyObject* module_imaging_core_to_bytes(PyObject* self, const binding::Args& args);
PyObject* module_align_row_to_32(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
