// The generated images of the module: gradients and the Mandelbrot set.

#include "generated.hpp"

#include <array>
#include <string>

#include "binding/extract.hpp"
#include "convert_io.hpp"
#include "errors.hpp"
#include "ops/generated.hpp"
#include "py_image.hpp"

namespace zarvel::_core {

using binding::Args;
using binding::noted;

PyObject* module_image_linear_gradient(PyObject*, const Args& args) {
    // The mode is only converted to text here; whether it names a usable mode is left to the
    // library, whose error comes back through `image_result`.
    const auto mode = noted(binding::to_str(args[0]), "mode");
    if (!mode) return nullptr;
    return image_result(ops::module_fns::linear_gradient(*mode));
}

PyObject* module_image_radial_gradient(PyObject*, const Args& args) {
    const auto mode = noted(binding::to_str(args[0]), "mode");
    if (!mode) return nullptr;
    return image_result(ops::module_fns::radial_gradient(*mode));
}

PyObject* module_image_effect_mandelbrot(PyObject*, const Args& args) {
    // The arguments are converted as size, quality, extent, so when several are bad, the size is
    // reported first and the extent last.
    const auto size = noted(size_from_python(args[0]), "size");
    if (!size) return nullptr;
    const auto quality = noted(binding::to_i32(args[2]), "quality");
    if (!quality) return nullptr;
    PyObject* extent_obj = args[1];
    // Read ahead of the conversion, because the message for a bad extent needs the type's name.
    const auto type = binding::type_name(extent_obj);
    if (!type) return nullptr;
    std::optional<std::vector<double>> extent;
    // A str is a sequence too, so it is kept away from the conversion and gets the same message as
    // a non-sequence.
    if (!PyUnicode_Check(extent_obj)) extent = binding::to_f64_list(extent_obj);
    if (!extent) {
        // The conversion's own error is dropped for the one fixed message, so a list with a text
        // item is also reported by the list's type.
        PyErr_Clear();
        return map_error(error::type_error("argument 2 must be 4-item sequence, not " + *type));
    }
    if (extent->size() != 4) {
        return map_error(
            error::type_error("argument 2 must be sequence of length 4, not " + std::to_string(extent->size())));
    }
    // The length test above makes these four indices valid.
    const std::array<double, 4> e{(*extent)[0], (*extent)[1], (*extent)[2], (*extent)[3]};
    return image_result(ops::module_fns::effect_mandelbrot(size->first, size->second, e, *quality));
}

}  // namespace zarvel::_core
