#pragma once
// Image methods that read and write pixels (image_pixels.cpp), read them back or
// force evaluation (image_readback.cpp), and measure them (image_statistics.cpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "binding/binding.hpp"

namespace zarvel::_core {

// The 16-bit grey modes.
[[nodiscard]] inline bool is_i16_family(std::string_view mode) {
    return mode == "I;16" || mode == "I;16L" || mode == "I;16B" || mode == "I;16N";
}

// The little-endian 32-bit word at byte `at` (a sample of an "I" or "F" image).
[[nodiscard]] inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= std::uint32_t{bytes[at + k]} << (8 * k);
    return v;
}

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
