// The font utility functions: bounding boxes, the layout engine, and transposed fonts.

#include "font_utils.hpp"

#include <array>
#include <optional>
#include <string>

#include "binding/extract.hpp"
#include "convert.hpp"
#include "convert_io.hpp"
#include "ops/transpose.hpp"

namespace zarvel::_core {

namespace {

// The four items of a 4-tuple, each converted by `convert`; the argument error names "bbox".
template <class T, class F>
std::optional<std::array<T, 4>> bbox_items(PyObject* obj, F convert) {
    // The length is checked before any item is read, so the indices 0 to 3 below stay within the
    // tuple.
    if (!tuple_of_length(obj, 4)) return binding::noted(std::optional<std::array<T, 4>>(), "bbox");
    std::array<T, 4> out{};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        auto v = convert(PyTuple_GetItem(obj, i));
        // The first item that won't convert ends the call. The error is noted with the name of the
        // whole argument, not with the item's index.
        if (!v) return binding::noted(std::optional<std::array<T, 4>>(), "bbox");
        out[static_cast<std::size_t>(i)] = *v;
    }
    return out;
}

// None, or the orientation's name; anything but a str is the argument error for `orientation`.
bool orientation_argument(PyObject* obj, std::optional<std::string>& out) {
    // `out` stays empty and the call still succeeds, so "no orientation" can be told from a
    // failure, which is the false return with an error set.
    if (obj == nullptr || obj == Py_None) return true;
    out = binding::noted(binding::to_str(obj), "orientation");
    return out.has_value();
}

// An empty optional compares unequal to both names, so no orientation means no swap. Other texts,
// ROTATE_180 or an unknown word alike, leave the sides as they are.
bool swaps_sides(const std::optional<std::string>& orientation) {
    return orientation == "ROTATE_90" || orientation == "ROTATE_270";
}

}  // namespace

PyObject* module_imagefont_normalize_bbox(PyObject*, const binding::Args& args) {
    // The four numbers are converted to float and otherwise left alone: their order isn't checked,
    // and (1, 2, 3, 4) gives (1.0, 2.0, 3.0, 4.0).
    const auto box = bbox_items<double>(args[0], [](PyObject* o) { return binding::to_f64(o); });
    if (!box) return nullptr;
    return Py_BuildValue("(dddd)", (*box)[0], (*box)[1], (*box)[2], (*box)[3]);
}

PyObject* module_imagefont_normalize_layout_engine(PyObject*, const binding::Args& args) {
    // The answer is "BASIC" for every argument; the value only decides whether to warn. Something
    // that isn't an integer has its error cleared and is ignored, as the empty `v` never equals 1.
    if (args[0] != nullptr && args[0] != Py_None) {
        const auto v = binding::to_i64(args[0]);
        if (!v) PyErr_Clear();
        // PyErr_WarnEx returns a negative number when the warning filters turn the warning into an
        // exception. That exception is then set and must be passed on with a null return.
        if (v == 1 && PyErr_WarnEx(PyExc_UserWarning,
                                   "Raqm layout was requested, but Raqm is not available. Falling back to basic layout.",
                                   3) < 0) {
            return nullptr;
        }
    }
    return PyUnicode_FromString("BASIC");
}

PyObject* module_transposed_font_orientation(PyObject*, const binding::Args& args) {
    if (args[0] == nullptr || args[0] == Py_None) Py_RETURN_NONE;
    const auto input = transpose_input_from_python(args[0]);
    if (!input) return nullptr;
    const auto name = ops::transpose::normalize_transpose_input(*input);
    // A transpose the library gives no name for becomes None, just as a missing argument does.
    if (!name) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size()));
}

PyObject* module_transposed_font_bbox(PyObject*, const binding::Args& args) {
    const auto box = bbox_items<std::int32_t>(args[0], [](PyObject* o) { return binding::to_i32(o); });
    if (!box) return nullptr;
    std::optional<std::string> orientation;
    if (!orientation_argument(args[1], orientation)) return nullptr;
    // Sides wrap in 32 bits as the box's own arithmetic does.
    const auto side = [](std::int32_t a, std::int32_t b) {
        // The subtraction is unsigned because signed overflow is undefined in C++. From
        // -2147483648 to 1 the side is 2147483649, which wraps to -2147483647.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a));
    };
    const std::int32_t w = side((*box)[0], (*box)[2]), h = side((*box)[1], (*box)[3]);
    // The box is moved to the origin and only its size is kept. (10, 20, 110, 50) has w = 100 and
    // h = 30, so ROTATE_90 gives (0, 0, 30, 100).
    return swaps_sides(orientation) ? Py_BuildValue("(iiii)", 0, 0, h, w) : Py_BuildValue("(iiii)", 0, 0, w, h);
}

PyObject* module_validate_transposed_font_length(PyObject*, const binding::Args& args) {
    std::optional<std::string> orientation;
    if (!orientation_argument(args[0], orientation)) return nullptr;
    if (swaps_sides(orientation)) {
        binding::raise(PyExc_ValueError, "text length is undefined for text rotated by 90 or 270 degrees");
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace zarvel::_core
