#pragma once
// Image construction (new, effect_noise_from_size), opening, saving and raw bytes: Image.new, open,
// validate_open_source, validate_open_inputs, save, frombytes, tobytes_encoded, seek.

#include "binding/binding.hpp"

namespace zarvel::_core {

PyObject* image_new(PyObject* cls, const binding::Args& args);
PyObject* image_effect_noise_from_size(PyObject* cls, const binding::Args& args);
PyObject* image_open(PyObject* cls, const binding::Args& args);
PyObject* image_validate_open_source(PyObject* cls, const binding::Args& args);
PyObject* image_validate_open_inputs(PyObject* cls, const binding::Args& args);
PyObject* image_save(PyObject* self, const binding::Args& args);
PyObject* image_frombytes(PyObject* cls, const binding::Args& args);
PyObject* image_tobytes_encoded(PyObject* self, const binding::Args& args);
PyObject* image_seek(PyObject* self, const binding::Args& args);

}  // namespace zarvel::_core
