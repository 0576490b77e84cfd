#pragma once
// Image methods that read and write pixels (image_pixels.cpp), read them back or
// force evaluation (image_readback.cpp), and measure them (image_statistics.cpp).

#include "binding/binding.hpp"

namespace zarvel::_core {

// Single pixels, bulk data, bands and alpha.
PyObject* image_getpixel_formatted(PyObject* self, const binding::Args& args);
PyObject* image_putpixel_mode(PyObject* self, const binding::Args& args);
PyObject* image_putdata_formatted(PyObject* self, const binding::Args& args);
PyObject* image_getdata_formatted(PyObject* self, const binding::Args& args);
PyObject* image_getchannel(PyObject* self, const binding::Args& args);
PyObject* image_putalpha_input(PyObject* self, const binding::Args& args);

// Readback in the wrapper package's shapes, and evaluation.
PyObject* image_getbands(PyObject* self, const binding::Args& args);
PyObject* image_tobytes_unpacked(PyObject* self, const binding::Args& args);
PyObject* image_getextrema_formatted(PyObject* self, const binding::Args& args);
PyObject* image_getprojection(PyObject* self, const binding::Args& args);
PyObject* image_tobitmap(PyObject* self, const binding::Args& args);
PyObject* image_split(PyObject* self, const binding::Args& args);
PyObject* image_load(PyObject* self, const binding::Args& args);
PyObject* image_verify(PyObject* self, const binding::Args& args);

// Statistics, histogram, entropy, bounding box and colour counts; the module
// function for statistics of a given histogram.
PyObject* image_stat_formatted(PyObject* self, const binding::Args& args);
PyObject* image_histogram_with_input(PyObject* self, const binding::Args& args);
PyObject* image_entropy_with_input(PyObject* self, const binding::Args& args);
PyObject* image_getbbox(PyObject* self, const binding::Args& args);
PyObject* image_getcolors_formatted(PyObject* self, const binding::Args& args);
PyObject* module_stat_from_histogram(PyObject* module, const binding::Args& args);

}  // namespace zarvel::_core
